// The memory of a run of korvel (see memory.h).
//
// The figures count the arrays that grow with the data, in doubles (8 bytes)
// unless said otherwise, for S samples, G genes, T tumor samples and D dense
// parameters of the maximum-likelihood fit (T, and one more in the matched
// design); the library's sources named with each allocate them. They leave
// out what does not grow with the data (the program, its threads' stacks).
#include "memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>

namespace korvel_cli {
namespace {

constexpr double kDouble = sizeof(double);
constexpr std::size_t kMiB = std::size_t{1} << 20;

// The joint fit's integration grid (likelihood.cpp): 50 points a cell with
// the fixed grid, each point three doubles in the cache, and one cache entry
// (the value, its log2, the grid's pointer and size: 32 bytes) for every cell.
constexpr double kFixedGridPoints = 50;
constexpr double kGridPointBytes = 24;
constexpr double kCacheEntryBytes = 32;

// The maximum-likelihood fit compares its starts on this many genes at most
// (the library's default screen_genes, ml_fit.cpp), and runs bootstrap
// replicates side by side on the threads up to this many tumor cells
// (bootstrap.cpp).
constexpr double kScreenGenes = 2000;
constexpr double kSideBySideCells = 1e6;

// The points of the adaptive grid of a cell of log2 value x (likelihood.cpp's
// adaptive_points): about m y for its linear value y, m from 16 points per
// unit below 8 down to 1 from 512.
double adaptive_points(double x) {
  const double y = std::exp2(x);
  const double m = y < 8 ? 16 : y < 16 ? 12 : y < 64 ? 8 : y < 256 ? 4 : y < 512 ? 2 : 1;
  return std::max(0.0, std::round(m * y));
}

// Doubles of one maximum-likelihood fit on g genes (ml_passes.cpp, ml_fit.cpp,
// ml_block_arrow.cpp), at its peak, the last pass over the cells and the
// standard errors: the tumor cells (and in the matched design their paired
// normal values); the posterior mean and sd of every cell; the information's
// cross terms of every dense parameter with every gene's two, and those of
// the normal parameters; the per-chunk sums of the pass (5 a tumor per 16
// genes); the genes its starts are compared on; five dense blocks D x D (the
// information's, the Schur complement, its Cholesky factor, the factor's
// inverse and the inverse of the complement, the cross information of the
// normal parameters); some 40 doubles a gene; and per thread its cells' sums.
double ml_fit_doubles(double t, double g, bool matched, double threads) {
  const double d = t + (matched ? 1 : 0);
  const double cells = (matched ? 2 : 1) * t * g;
  const double screened = g > kScreenGenes ? (matched ? 2 : 1) * t * kScreenGenes : 0;
  return cells + 2 * t * g + 2 * d * g * 2 + 5.0 / 16 * t * g + screened + 5 * d * d + 40 * g +
         threads * (5 * t + 4 * d);
}

// Doubles of one empirical-Bayes fit beyond the exact fit it starts from
// (eb_fit.cpp), at its peak: two evaluations of the integrated likelihood
// (the current and the trial point), each with the information's cross
// terms of every dense parameter with every gene's two (2 D G), each cell's
// posterior mean and sd, score and its slopes in the sample's block (7 T G),
// and the dense block (D^2); the exact fit's result and its data kept beside
// them (some 5 T G); and the dense matrices of the steps and the intervals
// (some 5.5 D^2 more). D is b T: each tumor sample's block holds its purity
// and departures, b = 4 (3 in the matched design). Peak memory measured on
// fits of 50 and 100 tumors x 1000 and 4000 genes came within 10% of this.
double eb_fit_doubles(double t, double g, bool matched) {
  const double b = matched ? 3 : 4;
  const double d = b * t;
  return 2 * (2 * d * g + 7 * t * g) + 5 * t * g + 7.5 * d * d;
}

// Doubles of one run of korvelft (run_state.cpp, components.cpp,
// likelihood.cpp, nelder.cpp, proportions.cpp): the values and their
// deconvolution in the run state (2 S G), each gene's rows over the tumor
// samples (2 T G), the tumor component's working values (T G), some 12
// doubles a gene; for the joint fit also its likelihood's cell contributions
// (T G), the cache's entries (4 a cell), the minimiser's simplex of T + 1
// vertices of T purities and the fit report's purities of every start.
double korvelft_doubles(double s, double g, double t, bool joint, double starts) {
  double v = 2 * s * g + 3 * t * g + 12 * g;
  if (joint) v += t * g + kCacheEntryBytes / kDouble * s * g + (t + 1) * t + 6 * t + starts * s;
  return v;
}

std::size_t bytes_of(double v) {
  const double most = static_cast<double>(std::numeric_limits<std::size_t>::max() / 2);
  return v >= most ? static_cast<std::size_t>(most) : static_cast<std::size_t>(v);
}

// A number of a file of /proc or /sys, or -1.
double read_number(const std::string& path, const std::string& key = "") {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (key.empty()) {
      char* end = nullptr;
      const double v = std::strtod(line.c_str(), &end);
      return end != line.c_str() ? v : -1;
    }
    if (line.compare(0, key.size(), key) == 0) {
      return std::strtod(line.c_str() + key.size(), nullptr);
    }
  }
  return -1;
}

// The process's memory now, from /proc/self/statm: its address space and
// its data (private writable mappings), in bytes; -1 where unknown.
void process_size(double* address_space, double* data) {
  std::ifstream in("/proc/self/statm");
  double size = -1, resident = 0, shared = 0, text = 0, lib = 0, d = -1;
  if (!(in >> size >> resident >> shared >> text >> lib >> d)) size = d = -1;
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  *address_space = size < 0 ? -1 : size * page;
  *data = d < 0 ? -1 : d * page;
}

// The control group's memory limit (cgroup v2's memory.max, or v1's
// memory.limit_in_bytes), in bytes; -1 for none.
double control_group_limit() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  std::vector<std::string> files;
  while (std::getline(in, line)) {
    const std::size_t a = line.find(':');
    const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    if (controllers.empty()) files.push_back("/sys/fs/cgroup" + path + "/memory.max");
    if (controllers == "memory") {
      files.push_back("/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes");
    }
  }
  // Inside a control group namespace the group is the root of the mount.
  files.push_back("/sys/fs/cgroup/memory.max");
  files.push_back("/sys/fs/cgroup/memory/memory.limit_in_bytes");
  for (const std::string& f : files) {
    const double v = read_number(f);
    // "max", or v1's "no limit" of about 2^63, or a file that is not there.
    if (v > 0 && v < 0x1p60) return v;
    if (v > 0 || std::ifstream(f).good()) return -1;
  }
  return -1;
}

}  // namespace

std::size_t grid_cache_budget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  const std::size_t cap = std::size_t{2} << 30;
  if (pages <= 0 || page <= 0) return cap / 4;
  return std::min(cap, static_cast<std::size_t>(pages) / 8 * static_cast<std::size_t>(page));
}

RunMemory run_memory(const Inputs& in, const Options& o, int threads, std::size_t cache_budget) {
  const Expression& expr = in.expr;
  const std::vector<int>& groups = in.groups;
  const double s = expr.sample_count();
  const double g = expr.gene_count();
  double t = 0;
  for (int group : groups) t += group == kTumor ? 1 : 0;
  const double th = std::max(threads, 1);
  const double b = o.bootstrap;
  const bool ml = method_info(o.method).exact;
  const bool eb = o.method == Method::kEmpiricalBayes;
  const bool joint = o.method == Method::kJoint;

  RunMemory m;
  // The values, and each name with its line (a string of 32 bytes and what
  // a longer name keeps beside it).
  double held = kDouble * static_cast<double>(expr.values.capacity()) + 40 * (s + g);
  for (const std::string& n : expr.genes) held += n.size() > 15 ? n.size() + 1 : 0;
  m.held = bytes_of(held);

  // The tool's results: the deconvolved matrix (and for the exact
  // likelihood's fits the posterior sd beside it), per-gene estimates, the
  // fit report's purities of every start, the bootstrap's of every
  // replicate; twice the matrices where the fit takes the columns in
  // another order or leaves genes out (a copy of the values in its order,
  // and its results before they are put back in the user's).
  const bool own_layout = !in.fit_columns.empty() || !in.constant_genes.empty();
  const double matrices = (ml ? 2 : 1) * s * g;
  const double tool = matrices * (own_layout ? 2 : 1) + (own_layout ? s * g : 0) + 6 * g +
                      8 * s + o.starts * (s + 3) + b * s;
  // The fit, and the bootstrap after it: each replicate's genes drawn for all
  // replicates at once (ints), then for korvelft's methods one replicate at a
  // time on a resampled copy of the values (and its result), for the exact
  // likelihood's fits replicates side by side on the threads.
  const double one_fit =
      ml ? ml_fit_doubles(t, g, o.matched, th) + (eb ? eb_fit_doubles(t, g, o.matched) : 0)
         : 0;
  const double fit = ml ? one_fit : korvelft_doubles(s, g, t, joint, o.starts);
  double bootstrap = 0;
  if (b > 0) {
    const double drawn = b * g * sizeof(int) / kDouble;
    if (ml) {
      const double side = t * g > kSideBySideCells ? 1 : std::min(th, b);
      bootstrap = drawn + side * one_fit;
    } else {
      bootstrap = drawn + 2 * s * g + 2 * g + fit;
    }
  }
  m.needed = bytes_of(kDouble * (tool + std::max(fit, bootstrap)));

  // The joint fit's cache of its cells' grids, as far as its budget goes: an
  // allocation refused there leaves the cell to be integrated from its
  // formulas, so the fit runs without it.
  if (joint) {
    double points = 0;
    if (o.integration == 1) {
      points = kFixedGridPoints * t * g;
    } else {
      const std::size_t ng = expr.genes.size();
      for (std::size_t k = 0; k < groups.size(); ++k) {
        if (groups[k] != kTumor) continue;
        for (std::size_t j = 0; j < ng; ++j) points += adaptive_points(expr.values[k * ng + j]);
      }
    }
    m.optional = std::min(cache_budget, bytes_of(kGridPointBytes * points));
  }
  return m;
}

std::vector<MemoryLimit> memory_limits() {
  std::vector<MemoryLimit> limits;
  // The machine: its memory and swap.
  const double total = read_number("/proc/meminfo", "MemTotal:");
  const double swap = read_number("/proc/meminfo", "SwapTotal:");
  if (total > 0) {
    limits.push_back({bytes_of(1024 * (total + std::max(swap, 0.0))), true,
                      "the machine has " + memory_text(bytes_of(1024 * total)) + " of memory" +
                          (swap > 0 ? " and " + memory_text(bytes_of(1024 * swap)) + " of swap"
                                    : std::string(" and no swap"))});
  }
  const double group = control_group_limit();
  if (group > 0) {
    limits.push_back({bytes_of(group), true,
                      "its control group may use " + memory_text(bytes_of(group))});
  }
  // The process's limits, less what it holds already.
  double address_space = -1, data = -1;
  process_size(&address_space, &data);
  struct rlimit r;
  if (::getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_cur != RLIM_INFINITY && address_space >= 0) {
    const double room = std::max(0.0, static_cast<double>(r.rlim_cur) - address_space);
    limits.push_back({bytes_of(room), false,
                      "the address-space limit (ulimit -v) leaves " + memory_text(bytes_of(room))});
  }
  if (::getrlimit(RLIMIT_DATA, &r) == 0 && r.rlim_cur != RLIM_INFINITY && data >= 0) {
    const double room = std::max(0.0, static_cast<double>(r.rlim_cur) - data);
    limits.push_back(
        {bytes_of(room), false, "the data limit (ulimit -d) leaves " + memory_text(bytes_of(room))});
  }
  return limits;
}

std::string describe(const RunMemory& need) {
  return "about " + memory_text(need.needed) + " beside the " + memory_text(need.held) +
         " of its inputs" +
         (need.optional > 0 ? " (and up to " + memory_text(need.optional) +
                                  " more for its grid cache where there is room)"
                            : "");
}

std::string memory_refusal(const RunMemory& need, const std::vector<MemoryLimit>& limits,
                           int samples, int genes) {
  const MemoryLimit* l = tightest_limit(need, limits);
  if (l != nullptr && need.needed + (l->counts_held ? need.held : 0) > l->room) {
    return "not enough memory for the fit of " + std::to_string(samples) + " samples x " +
           std::to_string(genes) + " genes: it needs " + describe(need) + ", and " + l->what +
           "; nothing was written";
  }
  return "";
}

const MemoryLimit* tightest_limit(const RunMemory& need, const std::vector<MemoryLimit>& limits) {
  const MemoryLimit* tightest = nullptr;
  double least = 0;
  for (const MemoryLimit& l : limits) {
    const double left = static_cast<double>(l.room) - (l.counts_held ? static_cast<double>(need.held) : 0);
    if (tightest == nullptr || left < least) {
      tightest = &l;
      least = left;
    }
  }
  return tightest;
}

std::string memory_text(std::size_t bytes) {
  const double b = static_cast<double>(bytes);
  char text[64];
  if (b >= 0x1p40) {
    std::snprintf(text, sizeof text, "%.1f TB", b / 0x1p40);
  } else if (b >= 0x1p30 * 10) {
    std::snprintf(text, sizeof text, "%.0f GB", b / 0x1p30);
  } else if (b >= 0x1p30) {
    std::snprintf(text, sizeof text, "%.1f GB", b / 0x1p30);
  } else {
    std::snprintf(text, sizeof text, "%zu MB", (bytes + kMiB - 1) / kMiB);
  }
  return text;
}

}  // namespace korvel_cli
