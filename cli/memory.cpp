// The memory of a run of korvel (see memory.h).
//
// A fit's peak is a formula of the data's sizes whose coefficients were
// measured: bench/memory --fit runs each method at a grid of sizes, takes
// each run's peak resident memory less its inputs (and the joint fit's grid
// cache, whose size is known exactly), and fits kPeak's coefficients by
// non-negative least squares; bench/memory's table in bench/README.md sets
// the estimates against the peaks at other sizes. When a change moves what
// a fit allocates, run bench/memory --fit and replace kPeak's lines with
// those it prints.
#include "memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#include <pthread.h>
#endif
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

// A fit's peak resident memory beyond its inputs, in bytes: the sum of each
// coefficient times its term, for N normal samples, T tumor samples and G
// genes (those that set the purities): the normal cells N G and the tumor
// cells T G; for the exact fit in the matched design the tumor cells again
// (with their paired normal values); the cells E G of the empirical-Bayes
// fit's departures (E = 3 T unmatched, 2 T matched); the square D^2 of the
// dense parameters (the purities, and the departures, and the matched
// design's one more of the exact fit), whose blocks (the information's, its
// factors and inverses, the joint fit's simplex) hold at least 8, 40 and
// 62.5 bytes for the joint, the exact and the empirical-Bayes fit, as
// counted from the code (the grid's sizes are too small to tell the first
// two from the other terms, though they decide at sizes no machine holds);
// the genes G; and what every run holds (the program's own heap, its
// threads' first pages). The tool's results (the deconvolved matrix, its
// sd, the gene estimates) are part of it. Measured with 4 threads, every
// gene setting the purities (--no-select); the thread count moves the peaks
// by a few percent at most (bench/README.md).
//
// "held" is the peak of the run after such a fit where genes did not set
// the purities (the exact fits' default, which chooses at most about 2000
// that do): the other genes fitted at the purities
// (korvel_ml_genes_at_purity), beside the fit's results and both sets'
// values in the fit's layout, then the results of both put in the user's
// layout. Its terms count every gene given (G, and the paired cells in the
// matched design, of either method); measured with 40 genes setting the
// purities, so that this pass and not the fit is the peak.
struct PeakFormula {
  const char* method;
  double normal_cells, tumor_cells, paired_cells, departure_cells, dense_squared, genes, fixed;
  // The share of the fit's peak above fixed that each of the exact fits'
  // bootstrap replicates holds beside the others (those of korvelft's
  // methods run one at a time).
  double replicate;
};
constexpr PeakFormula kPeak[] = {
    // bench/memory --fit (Debian 12, GCC 12.2, glibc 2.36, x86-64):
    {"joint", 56.55, 75.12, 0, 0, 8, 272.9, 4.343e+06, 0},
    {"reference", 19.83, 43.95, 0, 0, 0, 292, 5.571e+06, 0},
    {"ml", 14.2, 88.25, 13.57, 0, 40, 504.2, 4.31e+06, 0.6542},
    {"eb", 1.421, 288.8, 0, 2.695, 62.5, 4201, 4.53e+06, 0.8832},
    {"held", 37.16, 43.46, 0, 0, 0, 237.4, 3.915e+06, 0},
};

// The joint fit's integration grid (likelihood.cpp): 50 points a cell with
// the fixed grid, each point three doubles in the cache, and each grid a
// block of the heap of its own (its header and rounding, 16 bytes).
constexpr double kFixedGridPoints = 50;
constexpr double kGridPointBytes = 24;
constexpr double kGridBlockBytes = 16;

// The share of what a run needs that a limit of the process must leave
// beyond it (run_memory).
constexpr double kProcessMargin = 0.1;

// The exact fits run bootstrap replicates side by side on the threads up to
// this many tumor cells (bootstrap.cpp).
constexpr double kSideBySideCells = 1e6;

// The points of the adaptive grid of a cell of log2 value x (likelihood.cpp's
// adaptive_points): about m y for its linear value y, m from 16 points per
// unit below 8 down to 1 from 512.
double adaptive_points(double x) {
  const double y = std::exp2(x);
  const double m = y < 8 ? 16 : y < 16 ? 12 : y < 64 ? 8 : y < 256 ? 4 : y < 512 ? 2 : 1;
  return std::max(0.0, std::round(m * y));
}

const PeakFormula& peak_formula(const std::string& name) {
  for (const PeakFormula& p : kPeak) {
    if (name == p.method) return p;
  }
  return kPeak[0];
}

const PeakFormula& peak_formula(Method method) { return peak_formula(method_info(method).name); }

// The peak of one fit of method on n normal and t tumor samples and g genes
// that set the purities, beyond its inputs (kPeak).
double fit_peak(Method method, double n, double t, double g, bool matched) {
  const PeakFormula& f = peak_formula(method);
  const double departures =
      method == Method::kEmpiricalBayes ? (matched ? 2 : 3) * t : 0;
  const double d = t + departures + (method == Method::kMaximumLikelihood && matched ? 1 : 0);
  const double paired = method == Method::kMaximumLikelihood && matched ? t : 0;
  return f.normal_cells * n * g + f.tumor_cells * t * g + f.paired_cells * paired * g +
         f.departure_cells * departures * g + f.dense_squared * d * d + f.genes * g + f.fixed;
}

// The peak of the genes' fit at the purities and of the results put in the
// user's layout after it, on n normal and t tumor samples and g genes in
// all, beyond the inputs (kPeak's "held").
double held_peak(double n, double t, double g, bool matched) {
  const PeakFormula& f = peak_formula("held");
  return f.normal_cells * n * g + f.tumor_cells * t * g + f.paired_cells * (matched ? t : 0) * g +
         f.genes * g + f.fixed;
}

// The peak of a run beyond its inputs, on n normal and t tumor samples and
// g genes of which purity_genes set the purities and held_genes are fitted
// at them after the fit: the fit (kPeak), and beside it where the fit takes
// the columns in another order or leaves genes out (own_layout), a copy of
// the values in its order and its results before they are put back in the
// user's; where genes are fitted at the purities, the larger of the fit with
// the copy of the values (both sets') and what that pass and the results'
// layout hold (kPeak's "held").
double run_peak(Method method, double n, double t, double g, double purity_genes,
                double held_genes, bool matched, bool own_layout) {
  const double fit = fit_peak(method, n, t, purity_genes, matched);
  if (held_genes > 0) return std::max(fit + kDouble * (n + t) * g, held_peak(n, t, g, matched));
  const double copies = own_layout ? (method_info(method).exact ? 3 : 2) : 0;
  return fit + kDouble * copies * (n + t) * g;
}

// The address space of a thread's stack, as glibc gives new threads (the
// stack limit, ulimit -s, or 8 MiB), with its guard page.
std::size_t thread_stack_bytes() {
  std::size_t bytes = 8 * kMiB;
#if defined(__GLIBC__)
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    std::size_t size = 0, guard = 0;
    if (pthread_attr_getstacksize(&attr, &size) == 0 && size > 0) bytes = size;
    if (pthread_attr_getguardsize(&attr, &guard) == 0) bytes += guard;
    pthread_attr_destroy(&attr);
  }
#endif
  return bytes;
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
  const double n = s - t;
  const double th = std::max(threads, 1);
  const double b = o.bootstrap;
  const bool exact = method_info(o.method).exact;
  const bool joint = o.method == Method::kJoint;

  RunMemory m;
  // The values, and each name with its line (a string of 32 bytes and what
  // a longer name keeps beside it).
  double held = kDouble * static_cast<double>(expr.values.capacity()) + 40 * (s + g);
  for (const std::string& name : expr.genes) held += name.size() > 15 ? name.size() + 1 : 0;
  m.held = bytes_of(held);

  // The genes that set the purities (every gene, where none is fitted apart)
  // and those fitted at the purities after the fit (the constant genes are
  // in neither).
  double purity_genes = g, held_genes = 0;
  if (!in.purity_genes.empty()) {
    purity_genes = 0;
    for (std::size_t k = 0; k < in.purity_genes.size(); ++k) {
      if (!in.constant_genes.empty() && in.constant_genes[k] != 0) continue;
      (in.purity_genes[k] != 0 ? purity_genes : held_genes) += 1;
    }
  }
  // The fit and what comes after it (run_peak).
  const bool own_layout = !in.fit_columns.empty() || !in.constant_genes.empty();
  const double fit = fit_peak(o.method, n, t, purity_genes, o.matched);
  const double run = run_peak(o.method, n, t, g, purity_genes, held_genes, o.matched, own_layout);
  // The bootstrap after it: each replicate's genes drawn for all replicates
  // at once (ints), its replicates' purities; then for korvelft's methods
  // one replicate at a time on a resampled copy of the values (and its
  // result), which the fit's own arrays make room for; for the exact
  // likelihood's fits replicates side by side on the threads, each beyond
  // the first its share of a fit (kPeak's replicate).
  double bootstrap = 0;
  if (b > 0) {
    const PeakFormula& f = peak_formula(o.method);
    // The exact fits' replicates resample the genes that set the purities.
    const double genes = exact ? purity_genes : g;
    const double side = exact && t * genes <= kSideBySideCells ? std::min(th, b) : 1;
    bootstrap = b * genes * sizeof(int) + kDouble * b * s +
                (exact ? (side - 1) * f.replicate * (fit - f.fixed)
                       : kDouble * (2 * s * g + 2 * g));
  }
  m.needed = bytes_of(run + bootstrap);

  // The joint fit's cache of its cells' grids, as far as its budget goes: an
  // allocation refused there leaves the cell to be integrated from its
  // formulas, so the fit runs without it.
  if (joint) {
    double points = 0, grids = 0;
    if (o.integration == 1) {
      points = kFixedGridPoints * t * g;
      grids = t * g;
    } else {
      const std::size_t ng = expr.genes.size();
      for (std::size_t k = 0; k < groups.size(); ++k) {
        if (groups[k] != kTumor) continue;
        for (std::size_t j = 0; j < ng; ++j) {
          const double p = adaptive_points(expr.values[k * ng + j]);
          points += p;
          grids += p > 0 ? 1 : 0;
        }
      }
    }
    m.optional = std::min(cache_budget, bytes_of(kGridPointBytes * points)) +
                 bytes_of(kGridBlockBytes * grids);
  }

  // Under a limit of the process (ulimit -v, -d), the address space its
  // threads reserve beyond what they touch: a stack each (the library's
  // workers and the tool's clock); glibc's per-thread heaps, which reserve
  // 64 MiB each, are kept from growing in number there (keep_heap_within).
  // And a margin for the formulas' scatter about the measured peaks (within
  // 10%, bench/README.md), so that a run that such a limit lets begin does
  // not run out of it once it has fitted.
  m.reserved = bytes_of(th * static_cast<double>(thread_stack_bytes()) +
                        kProcessMargin * static_cast<double>(m.needed + m.optional));
  return m;
}

std::vector<MemoryLimit> memory_limits() {
  std::vector<MemoryLimit> limits;
  // The machine: its memory and swap.
  const double total = read_number("/proc/meminfo", "MemTotal:");
  const double swap = read_number("/proc/meminfo", "SwapTotal:");
  if (total > 0) {
    limits.push_back({bytes_of(1024 * (total + std::max(swap, 0.0))), LimitKind::kMachine,
                      "the machine has " + memory_text(bytes_of(1024 * total)) + " of memory" +
                          (swap > 0 ? " and " + memory_text(bytes_of(1024 * swap)) + " of swap"
                                    : std::string(" and no swap"))});
  }
  const double group = control_group_limit();
  if (group > 0) {
    limits.push_back({bytes_of(group), LimitKind::kControlGroup,
                      "its control group may use " + memory_text(bytes_of(group))});
  }
  // The process's limits, less what it holds already.
  double address_space = -1, data = -1;
  process_size(&address_space, &data);
  struct rlimit r;
  if (::getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_cur != RLIM_INFINITY && address_space >= 0) {
    const double room = std::max(0.0, static_cast<double>(r.rlim_cur) - address_space);
    limits.push_back({bytes_of(room), LimitKind::kProcess,
                      "the address-space limit (ulimit -v) leaves " + memory_text(bytes_of(room))});
  }
  if (::getrlimit(RLIMIT_DATA, &r) == 0 && r.rlim_cur != RLIM_INFINITY && data >= 0) {
    const double room = std::max(0.0, static_cast<double>(r.rlim_cur) - data);
    limits.push_back({bytes_of(room), LimitKind::kProcess,
                      "the data limit (ulimit -d) leaves " + memory_text(bytes_of(room))});
  }
  return limits;
}

std::size_t address_space_now() {
  double address_space = -1, data = -1;
  process_size(&address_space, &data);
  return address_space > 0 ? bytes_of(address_space) : 0;
}

void keep_heap_within(const std::vector<MemoryLimit>& limits) {
#if defined(__GLIBC__)
  // Every thread that allocates while another does gets a heap of its own
  // from glibc, each reserving 64 MiB of address space (HEAP_MAX_SIZE), up
  // to 8 per core: more than many a limit leaves, reserved unseen. Under a
  // limit of the process the threads share one heap; the fits allocate
  // little inside their threaded loops, so that costs them little time.
  for (const MemoryLimit& l : limits) {
    if (l.kind == LimitKind::kProcess) {
      mallopt(M_ARENA_MAX, 1);
      return;
    }
  }
#else
  (void)limits;
#endif
}

std::size_t need_under(const RunMemory& need, const MemoryLimit& limit) {
  switch (limit.kind) {
    case LimitKind::kMachine: return need.held + need.needed;
    case LimitKind::kControlGroup: return need.held + need.needed + need.optional;
    case LimitKind::kProcess: return need.needed + need.optional + need.reserved;
  }
  return need.held + need.needed + need.optional + need.reserved;
}

std::string describe(const RunMemory& need) {
  return "about " + memory_text(need.needed) + " beside the " + memory_text(need.held) +
         " of its inputs" +
         (need.optional > 0 ? " (and up to " + memory_text(need.optional) +
                                  " more for its grid cache where there is room)"
                            : "");
}

std::string describe_under(const RunMemory& need, const MemoryLimit& limit) {
  if (limit.kind == LimitKind::kMachine) return describe(need);
  // The library sizes the grid cache by the machine's memory alone.
  std::string text = "about " + memory_text(need.needed) + " beside the " +
                     memory_text(need.held) + " of its inputs" +
                     (need.optional > 0 ? ", and up to " + memory_text(need.optional) +
                                              " for its grid cache, which no limit shrinks"
                                        : "");
  if (limit.kind == LimitKind::kProcess) {
    text += ", and " + memory_text(need.reserved) +
            " of address space for its threads' stacks (fewer --threads take less)";
  }
  return text;
}

std::string memory_refusal(const RunMemory& need, const std::vector<MemoryLimit>& limits,
                           int samples, int genes) {
  const MemoryLimit* l = tightest_limit(need, limits);
  if (l != nullptr && need_under(need, *l) > l->room) {
    return "not enough memory for the fit of " + std::to_string(samples) + " samples x " +
           std::to_string(genes) + " genes: it needs " + describe_under(need, *l) + ", and " +
           l->what + "; nothing was written";
  }
  return "";
}

const MemoryLimit* tightest_limit(const RunMemory& need, const std::vector<MemoryLimit>& limits) {
  const MemoryLimit* tightest = nullptr;
  double least = 0;
  for (const MemoryLimit& l : limits) {
    const double left = static_cast<double>(l.room) - static_cast<double>(need_under(need, l));
    if (tightest == nullptr || left < least) {
      tightest = &l;
      least = left;
    }
  }
  return tightest;
}

std::string memory_help() {
  // What a run of S samples (T tumors) x G genes holds at its peak, its
  // inputs and the joint fit's whole grid cache (up to its 2 GiB cap) with it.
  // For eb and ml, every gene setting the purities or, as by default, 2000.
  auto peak = [](Method method, double s, double t, double g, bool chosen = false) {
    const double purity_genes = chosen ? std::min(g, 2000.0) : g;
    double bytes = kDouble * s * g + run_peak(method, s - t, t, g, purity_genes,
                                              g - purity_genes, false, false);
    if (method == Method::kJoint) {
      bytes += std::min(0x1p31, kGridPointBytes * kFixedGridPoints * t * g) +
               kGridBlockBytes * t * g;
    }
    return memory_text(bytes_of(bytes));
  };
  char reach[32];
  std::snprintf(reach, sizeof reach, "%.0f%%", 100 * kProcessMargin);
  const std::string text =
      "Memory: before the run korvel estimates the peak of what it will hold from the data's "
      "sizes, by formulas whose coefficients were measured on each method (within 13% of the "
      "peaks at the sizes of bench/README.md), and refuses a run (exit 1, nothing written) "
      "that needs more than the machine's memory and swap, its control group's limit, or what "
      "ulimit -v or ulimit -d leave; --verbose prints the figures. The joint fit's cache of "
      "its integration grids (about 1216 bytes a tumor cell with the fixed grid, at most 2 GiB "
      "or an eighth of the machine's memory) takes what the machine has, and counts in full "
      "against a control group's limit and the process's limits; against the process's limits "
      "so do each thread's stack and a margin of " + std::string(reach) + ", and the threads "
      "share one heap there. A bootstrap of B replicates adds B x G draws of 4 bytes, and for "
      "eb and ml one fit per thread side by side up to a million tumor cells. So 20000 genes x "
      "200 samples (100 tumors) take about " + peak(Method::kJoint, 200, 100, 20000) +
      " for the joint fit, " + peak(Method::kReference, 200, 100, 20000) +
      " for the reference fit, " + peak(Method::kMaximumLikelihood, 200, 100, 20000, true) +
      " for --method ml and " + peak(Method::kEmpiricalBayes, 200, 100, 20000, true) +
      " for --method eb as they choose 2000 genes to set the purities (with --no-select, "
      "every gene: " + peak(Method::kMaximumLikelihood, 200, 100, 20000) + " and " +
      peak(Method::kEmpiricalBayes, 200, 100, 20000) + "), and 20000 genes x 1000 samples (500 "
      "tumors) " + peak(Method::kEmpiricalBayes, 1000, 500, 20000, true) + " for --method eb ("
      + peak(Method::kEmpiricalBayes, 1000, 500, 20000) + " with --no-select); a table of 100000 "
      "columns takes " + memory_text(bytes_of(8 * 50001.0 * 50000)) +
      " for the joint fit's simplex alone.";
  // Wrapped at 79 columns, as the rest of --help.
  std::string out, line;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t to = text.find(' ', from);
    if (to == std::string::npos) to = text.size();
    const std::string word = text.substr(from, to - from);
    if (!line.empty() && line.size() + 1 + word.size() > 79) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    from = to + 1;
  }
  return out + line + "\n";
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
