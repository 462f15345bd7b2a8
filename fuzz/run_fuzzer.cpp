// Fuzz target: whole runs through korvel's validating layer.
//
// The input steers a small random data set: 2 to 6 normal and 2 to 6 tumor
// samples in one of three orders, 1 to 8 genes, values that are ordinary log2
// expression or NaN, infinities, values too large or too small for the linear
// scale, huge and tiny ones that still fit, zeros and subnormals; genes whose
// values are all equal, and genes with no variance among the normal or the
// tumor samples. It picks the design, the road (joint fit or reference fit,
// with a reference file of its own), the integration mode, one start, 1 or 2
// threads and the generator's seed.
//
// The data are written as korvel's input text and read back with korvel's
// readers and checks (expression, groups, design, reference). They must be
// refused exactly when a value is out of the log2 range or not finite, a
// reference variance is negative or not finite, or the design does not hold.
// Accepted data are run as korvel runs them: in a private folder holding the
// seed file, with the library's messages discarded (its error lines kept), on
// the chosen thread count. Then:
//   - the run ends with KORVEL_DONE and no error line;
//   - every output entry the run must write is written, and no other;
//   - a tumor sample's purity lies in [0, 1] or is NaN;
//   - the result columns of the normal samples give back their input values;
//   - the files korvel writes have their shapes, and its warnings name
//     exactly the samples and genes whose values are not finite numbers;
//   - for one input in eight: the run on two threads with the loops cut into
//     the smallest blocks gives the same bits; and the run once more after
//     that gives them too and leaves no more heap in use than it found.
// Runs follow one another in one process, so this also exercises repeated
// runs with changing sizes and settings, and LeakSanitizer at exit.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#define KORVEL_FUZZ_LIVE_BYTES 1
#endif
#endif

#include "fuzz_support.h"
#include "internal.h"
#include "korvelv1.h"
#include "results.h"
#include "tables.h"

namespace {

using korvel_fuzz::fail;
using korvel_fuzz::kExprFile;
using korvel_fuzz::kGroupsFile;
using korvel_fuzz::kReferenceFile;
using korvel_fuzz::require;
using korvel_fuzz::same_bits;

// --- The library's hooks ---------------------------------------------------

// Progress lines are dropped; error lines are kept, since a run that ends
// KORVEL_DONE must not have written any.
std::string g_errors;
extern "C" void on_text(int channel, const char* text) {
  if (channel == KORVEL_CHANNEL_ERR) g_errors += text;
}

// The progress hook's calls: one start, counted evaluations.
struct ProgressLog {
  int calls = 0;
  int last_evaluations = 0;
  bool broken = false;
};
ProgressLog g_progress;
extern "C" void on_progress(int start, int starts, int evaluations, double, double) {
  if (start != 0 || starts != 1 || evaluations != g_progress.last_evaluations + 1) {
    g_progress.broken = true;
  }
  g_progress.last_evaluations = evaluations;
  ++g_progress.calls;
}

// --- A run as korvel makes it ------------------------------------------------

// What the run leaves in an entry it must not write, and finds in one it did
// not write: a NaN with a payload that no computation makes.
double unwritten() {
  const std::uint64_t bits = 0x7ff8dead0000beefULL;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

struct Run {
  int status = -1;
  std::string errors;
  korvel_cli::Results results;
  // Heap in use after the call less heap in use before it (AddressSanitizer
  // builds; 0 elsewhere): what the run's state takes beyond the state of the
  // run before it, which the call releases.
  long long heap_change = 0;
};

long long live_bytes() {
#ifdef KORVEL_FUZZ_LIVE_BYTES
  return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
  return 0;
#endif
}

// korvel's road to the library: a fresh private folder under $TMPDIR (else
// /tmp) holding "seed.dat", the working directory for the length of the call,
// the output and progress hooks, the thread count, bits 64; the folder is
// removed afterwards.
Run run_library(const korvel_cli::Expression& expr, const std::vector<int>& groups,
                const std::vector<double>& reference, bool matched, bool reference_road,
                int integration, int threads, const std::array<std::uint64_t, 3>& seed) {
  const int ns = expr.sample_count();
  const int ng = expr.gene_count();
  Run run;
  korvel_cli::Results& r = run.results;
  const std::size_t cells = static_cast<std::size_t>(ns) * static_cast<std::size_t>(ng);
  r.purity.assign(static_cast<std::size_t>(ns), unwritten());
  r.matrix.assign(cells, unwritten());

  const char* tmp = std::getenv("TMPDIR");
  std::string folder =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/korvel-fuzz-XXXXXX";
  if (::mkdtemp(&folder[0]) == nullptr) fail(errno_text("cannot make a private folder"));
  const std::string seed_file = folder + "/seed.dat";
  char text[80];
  const int n = std::snprintf(text, sizeof text, "%" PRIu64 " %" PRIu64 " %" PRIu64 "\n", seed[0],
                              seed[1], seed[2]);
  const int fd = ::open(seed_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, text, static_cast<std::size_t>(n)) != n) {
    fail(errno_text("cannot write " + seed_file));
  }
  ::close(fd);
  const int previous = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (previous < 0 || ::chdir(folder.c_str()) != 0) fail(errno_text("cannot enter " + folder));

  int t = threads;
  korvel_set_threads(&t);
  require(t == threads, "korvel_set_threads did not take the thread count");
  g_errors.clear();
  g_progress = ProgressLog{};
  korvel_set_output(on_text, nullptr);
  korvel_set_progress(on_progress);
  const int bits = 64;
  const int matched_flag = matched ? 1 : 0;
  const int opt = reference_road ? 1 : 0;
  const int starts = 1;
  const double none = 0.0;
  const long long heap_before = live_bytes();
  korvelft(expr.values.data(), groups.data(), &ns, &ng, &bits, &matched_flag, &opt,
           reference.empty() ? &none : reference.data(), &starts, &integration, r.purity.data(),
           r.matrix.data());
  korvel_status(&run.status);
  run.heap_change = live_bytes() - heap_before;
  korvel_set_progress(nullptr);
  korvel_set_output(nullptr, nullptr);
  run.errors = g_errors;

  if (::fchdir(previous) != 0) fail(errno_text("cannot leave " + folder));
  ::close(previous);
  if (::unlink(seed_file.c_str()) != 0 || ::rmdir(folder.c_str()) != 0) {
    fail(errno_text("cannot remove " + folder));
  }

  if (run.status == KORVEL_DONE) {
    const std::size_t genes = static_cast<std::size_t>(ng);
    r.normal_mean.assign(genes, unwritten());
    r.normal_var.assign(genes, unwritten());
    r.tumor_mean.assign(genes, unwritten());
    r.tumor_var.assign(genes, unwritten());
    korvel_estimates(r.normal_mean.data(), r.normal_var.data(), r.tumor_mean.data(),
                     r.tumor_var.data());
  }
  return run;
}

// --- The data set --------------------------------------------------------------

// The library's default least work of a block of a parallel loop, restored
// after the runs with small blocks.
constexpr double kDefaultBlockWork = 20000;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Log2 values past the ordinary: not finite, too large or too small for the
// linear scale, huge and tiny ones that fit, zeros and subnormals.
//
// On the adaptive road a cell's grid has about 2^v points, and a cell whose
// count leaves the int range (v above 31) is skipped; so there the ordinary
// values stay below 7 (at most 512 points a cell) and the specials that fit
// are at most 7.5 or above 31: values between make a run last seconds to
// hours, as the method's grid asks.
const double kSpecialFixed[] = {kNaN, kInf, -kInf, 1024,    1e308,  -1075,   -1e308, 20.5,
                                40,   200,  1000,  1023.99, -1074,  -1073.5, -1060,  -1022,
                                -200, 0,    -0.0,  1e-300,  5e-324, -1e-300, 13.75,  0.5};
const double kSpecialAdaptive[] = {kNaN, kInf, -kInf, 1024,    1e308,  -1075,   -1e308, 32,
                                   40,   200,  1000,  1023.99, -1074,  -1073.5, -1060,  -1022,
                                   -200, 0,    -0.0,  1e-300,  5e-324, -1e-300, 7.5,    0.5};
constexpr std::size_t kSpecials = sizeof kSpecialFixed / sizeof kSpecialFixed[0];
static_assert(kSpecials == sizeof kSpecialAdaptive / sizeof kSpecialAdaptive[0], "");

struct Values {
  explicit Values(FuzzedDataProvider& in, bool adaptive) : in_(in), adaptive_(adaptive) {}

  // Mostly ordinary log2 expression, in [1, 11) or on the adaptive road in
  // [1, 7); one value in rate out of 256 from the special list.
  double next(int rate) {
    const int pick = in_.ConsumeIntegral<std::uint8_t>();
    if (pick < rate) {
      const std::size_t k = in_.ConsumeIntegralInRange<std::size_t>(0, kSpecials - 1);
      return adaptive_ ? kSpecialAdaptive[k] : kSpecialFixed[k];
    }
    return 1.0 + in_.ConsumeIntegral<std::uint16_t>() / (adaptive_ ? 10922.5 : 6553.6);
  }

  FuzzedDataProvider& in_;
  bool adaptive_;
};

bool design_ok(const std::vector<int>& groups, bool matched) {
  if (!matched) return true;  // two of each group are there by construction
  for (std::size_t s = 0; s < groups.size(); ++s) {
    if (groups[s] == korvel_cli::kTumor && (s == 0 || groups[s - 1] != korvel_cli::kNormal)) {
      return false;
    }
  }
  return true;
}

// --- What korvel reports --------------------------------------------------------

std::vector<std::string> split(const std::string& s, char by) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = s.find(by, start);
    out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// The lines of a file's content, which must end in a newline.
std::vector<std::string> lines_of(const korvel_cli::OutputFile& f) {
  require(!f.content.empty() && f.content.back() == '\n', f.name + " does not end in a newline");
  std::vector<std::string> lines = split(f.content.substr(0, f.content.size() - 1), '\n');
  return lines;
}

// The names of samples and genes that a warning lists: its words that are
// names of this data set (N1.., T1.., g1..; no other word of a warning is).
std::set<std::string> names_in(const std::string& warning, const std::set<std::string>& names) {
  std::set<std::string> found;
  std::string word;
  for (char c : warning + " ") {
    if (c == ' ' || c == ',' || c == '(' || c == ')' || c == ':') {
      if (names.count(word) != 0) found.insert(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return found;
}

std::string joined(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

void check_outputs(const korvel_cli::Expression& expr, const std::vector<int>& groups,
                   const Run& run) {
  const korvel_cli::Results& r = run.results;
  const std::size_t ns = expr.samples.size();
  const std::size_t ng = expr.genes.size();

  // Written where the run must write, and nowhere else.
  for (std::size_t s = 0; s < ns; ++s) {
    const bool tumor = groups[s] == korvel_cli::kTumor;
    require(same_bits(r.purity[s], unwritten()) != tumor,
            tumor ? "a tumor sample's purity was not written"
                  : "a normal sample's purity entry was written");
    if (tumor) {
      require(
          std::isnan(r.purity[s]) || (r.purity[s] >= 0.0 && r.purity[s] <= 1.0),
          "a purity outside [0, 1] that is a number: " + korvel_cli::format_number(r.purity[s]));
    }
  }
  for (double v : r.matrix) require(!same_bits(v, unwritten()), "a result entry was not written");
  for (const std::vector<double>* column :
       {&r.normal_mean, &r.normal_var, &r.tumor_mean, &r.tumor_var}) {
    for (double v : *column) require(!same_bits(v, unwritten()), "a gene estimate was not written");
  }
  // A normal sample's result is log2 of 2 to its input, which gives the input
  // back unless 2 to it is subnormal (and so rounded to fewer bits).
  for (std::size_t g = 0; g < ng; ++g) {
    for (std::size_t s = 0; s < ns; ++s) {
      if (groups[s] != korvel_cli::kNormal) continue;
      const double in = expr.values[s * ng + g];
      const double out = r.matrix[g * ns + s];
      if (std::exp2(in) < std::numeric_limits<double>::min()) continue;
      require(std::fabs(out - in) <= 1e-12 * std::fmax(1.0, std::fabs(in)),
              "a normal sample's result is not its input: " + korvel_cli::format_number(in) +
                  " gave " + korvel_cli::format_number(out));
    }
  }

  // The files korvel writes, and the warnings it prints with them.
  std::vector<std::string> warnings;
  const std::vector<korvel_cli::OutputFile> files =
      korvel_cli::format_results(expr, groups, r, warnings);
  if (std::getenv("KORVEL_FUZZ_SHOW") != nullptr) {
    for (const std::string& w : warnings) std::fprintf(stderr, "korvel: warning: %s\n", w.c_str());
  }
  require(files.size() == 3 && files[0].name == "purity.tsv" &&
              files[1].name == "tumor_expression.tsv" && files[2].name == "genes.tsv",
          "korvel's output files are not purity.tsv, tumor_expression.tsv and genes.tsv");
  std::vector<std::size_t> tumors;
  for (std::size_t s = 0; s < ns; ++s) {
    if (groups[s] == korvel_cli::kTumor) tumors.push_back(s);
  }

  const std::vector<std::string> purity = lines_of(files[0]);
  require(purity.size() == tumors.size() + 1 && purity[0] == "sample\tpurity",
          "purity.tsv has not a header and a line per tumor sample");
  for (std::size_t i = 0; i < tumors.size(); ++i) {
    require(purity[i + 1] ==
                expr.samples[tumors[i]] + "\t" + korvel_cli::format_number(r.purity[tumors[i]]),
            "purity.tsv line " + std::to_string(i + 2) + " is not the sample and its purity");
  }
  const std::vector<std::string> tumor = lines_of(files[1]);
  require(tumor.size() == ng + 1, "tumor_expression.tsv has not a header and a line per gene");
  for (const std::string& line : tumor) {
    require(split(line, '\t').size() == tumors.size() + 1,
            "tumor_expression.tsv has a line without a field per tumor sample");
  }
  const std::vector<std::string> genes = lines_of(files[2]);
  require(genes.size() == ng + 1, "genes.tsv has not a header and a line per gene");
  for (const std::string& line : genes) {
    require(split(line, '\t').size() == 5, "genes.tsv has a line without five fields");
  }

  // Which samples and genes hold values that are not finite numbers.
  std::set<std::string> bad_purity, bad_cell_genes, bad_cell_samples, bad_estimates;
  for (std::size_t s : tumors) {
    if (!std::isfinite(r.purity[s])) bad_purity.insert(expr.samples[s]);
    for (std::size_t g = 0; g < ng; ++g) {
      if (!std::isfinite(r.matrix[g * ns + s])) {
        bad_cell_genes.insert(expr.genes[g]);
        bad_cell_samples.insert(expr.samples[s]);
      }
    }
  }
  for (std::size_t g = 0; g < ng; ++g) {
    if (!std::isfinite(r.normal_mean[g]) || !std::isfinite(r.normal_var[g]) ||
        !std::isfinite(r.tumor_mean[g]) || !std::isfinite(r.tumor_var[g])) {
      bad_estimates.insert(expr.genes[g]);
    }
  }
  const std::set<std::string> sample_names(expr.samples.begin(), expr.samples.end());
  const std::set<std::string> gene_names(expr.genes.begin(), expr.genes.end());
  // The warnings about values that are not finite numbers are those that say
  // "finite"; korvel may warn about other things too (each warning starts
  // with the file it is about).
  std::set<std::string> warned_purity, warned_cell_genes, warned_cell_samples, warned_estimates;
  bool purity_warning = false, tumor_warning = false, genes_warning = false;
  for (const std::string& w : warnings) {
    const bool finite = w.find("finite") != std::string::npos;
    if (w.compare(0, 11, "purity.tsv:") == 0) {
      if (!finite) continue;
      purity_warning = true;
      const std::set<std::string> s = names_in(w, sample_names);
      warned_purity.insert(s.begin(), s.end());
    } else if (w.compare(0, 21, "tumor_expression.tsv:") == 0) {
      if (!finite) continue;
      tumor_warning = true;
      const std::set<std::string> g = names_in(w, gene_names);
      const std::set<std::string> s = names_in(w, sample_names);
      warned_cell_genes.insert(g.begin(), g.end());
      warned_cell_samples.insert(s.begin(), s.end());
    } else if (w.compare(0, 10, "genes.tsv:") == 0) {
      if (!finite) continue;
      genes_warning = true;
      const std::set<std::string> g = names_in(w, gene_names);
      warned_estimates.insert(g.begin(), g.end());
    } else {
      fail("a warning that names no output file: " + w);
    }
  }
  std::string shown = "; warnings:";
  for (const std::string& w : warnings) shown += " [" + w + "]";
  require(purity_warning == !bad_purity.empty() && warned_purity == bad_purity,
          "the purity warning does not name exactly the samples whose purity is not a number (" +
              joined(bad_purity) + ")" + shown);
  require(tumor_warning == !bad_cell_genes.empty() && warned_cell_genes == bad_cell_genes &&
              warned_cell_samples == bad_cell_samples,
          "the tumor_expression.tsv warning does not name exactly the genes (" +
              joined(bad_cell_genes) + ") and samples (" + joined(bad_cell_samples) +
              ") with values that are not finite" + shown);
  require(genes_warning == !bad_estimates.empty() && warned_estimates == bad_estimates,
          "the genes.tsv warning does not name exactly the genes whose estimates are not "
          "finite (" +
              joined(bad_estimates) + ")" + shown);
}

void require_same(const std::vector<double>& a, const std::vector<double>& b, const char* what) {
  require(a.size() == b.size(), what);
  for (std::size_t i = 0; i < a.size(); ++i) require(same_bits(a[i], b[i]), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const int normals = in.ConsumeIntegralInRange<int>(2, 6);
  const int tumors = in.ConsumeIntegralInRange<int>(2, 6);
  const int ng = in.ConsumeIntegralInRange<int>(1, 8);
  const bool matched = in.ConsumeBool();
  const bool reference_road = in.ConsumeBool();
  const int integration = in.ConsumeBool() ? 2 : 1;
  const int threads = in.ConsumeBool() ? 2 : 1;
  const bool check_threads = in.ConsumeIntegralInRange<int>(0, 7) == 0;
  std::array<std::uint64_t, 3> seed{123456789u, 362436069u, 521288629u};
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
    for (std::uint64_t& w : seed) w = in.ConsumeIntegral<std::uint64_t>();
  }
  // Specials in one value of 64, 21, 11 or 4.
  static const int kRates[] = {4, 12, 24, 64};
  const int rate = kRates[in.ConsumeIntegralInRange<int>(0, 3)];

  // Sample order: normals first, pairs (normal, tumor, normal, tumor, ...; the
  // matched design's order), or any order.
  const int ns = normals + tumors;
  std::vector<int> groups;
  std::vector<std::string> names;
  const int order = in.ConsumeIntegralInRange<int>(0, 2);
  {
    std::vector<int> pool;
    for (int i = 0; i < normals; ++i) pool.push_back(korvel_cli::kNormal);
    for (int i = 0; i < tumors; ++i) pool.push_back(korvel_cli::kTumor);
    if (order == 1) {
      pool.clear();
      for (int i = 0; i < std::max(normals, tumors); ++i) {
        if (i < normals) pool.push_back(korvel_cli::kNormal);
        if (i < tumors) pool.push_back(korvel_cli::kTumor);
      }
    } else if (order == 2) {
      for (std::size_t i = pool.size(); i > 1; --i) {
        std::swap(pool[i - 1], pool[in.ConsumeIntegralInRange<std::size_t>(0, i - 1)]);
      }
    }
    int n = 0, t = 0;
    for (int code : pool) {
      groups.push_back(code);
      names.push_back(code == korvel_cli::kTumor ? "T" + std::to_string(++t)
                                                 : "N" + std::to_string(++n));
    }
  }

  // Values, gene by gene: ordinary, all equal, no variance among the normal
  // samples, none among the tumor samples, or mostly special.
  Values next_value(in, integration == 2);
  std::vector<double> values(static_cast<std::size_t>(ns * ng));  // sample-major
  for (int g = 0; g < ng; ++g) {
    const int kind = in.ConsumeIntegralInRange<int>(0, 7);
    const int gene_rate = kind == 7 ? 128 : rate;
    const double normal_value = next_value.next(gene_rate);
    const double tumor_value = kind == 4 ? normal_value : next_value.next(gene_rate);
    for (int s = 0; s < ns; ++s) {
      const bool tumor = groups[static_cast<std::size_t>(s)] == korvel_cli::kTumor;
      double v = next_value.next(gene_rate);
      if (kind == 4 || (kind == 5 && !tumor)) v = normal_value;
      if (kind == 6 && tumor) v = tumor_value;
      values[static_cast<std::size_t>(s * ng + g)] = v;
    }
  }
  std::vector<double> means(static_cast<std::size_t>(ng));
  std::vector<double> variances(static_cast<std::size_t>(ng));
  for (int g = 0; g < ng; ++g) {
    means[static_cast<std::size_t>(g)] = next_value.next(rate / 2);
    static const double kVariances[] = {0.0, -0.0, 5e-324, 1e-300, 1e300, 1e308, -1.0, kNaN, kInf};
    const int pick = in.ConsumeIntegral<std::uint8_t>();
    variances[static_cast<std::size_t>(g)] =
        pick < rate ? kVariances[in.ConsumeIntegralInRange<std::size_t>(0, 8)]
                    : in.ConsumeIntegral<std::uint16_t>() / 16384.0;
  }

  // korvel's input files.
  std::string expr_text = "gene";
  for (const std::string& n : names) expr_text += "\t" + n;
  expr_text += "\n";
  for (int g = 0; g < ng; ++g) {
    expr_text += "g" + std::to_string(g + 1);
    for (int s = 0; s < ns; ++s) {
      expr_text += "\t" + korvel_cli::format_number(values[static_cast<std::size_t>(s * ng + g)]);
    }
    expr_text += "\n";
  }
  std::string groups_text = "sample\tgroup\n";
  for (int s = 0; s < ns; ++s) {
    groups_text +=
        names[static_cast<std::size_t>(s)] +
        (groups[static_cast<std::size_t>(s)] == korvel_cli::kTumor ? "\ttumor\n" : "\tnormal\n");
  }
  std::string reference_text = "gene\ttumor_mean\ttumor_var\n";
  for (int g = 0; g < ng; ++g) {
    reference_text += "g" + std::to_string(g + 1) + "\t" +
                      korvel_cli::format_number(means[static_cast<std::size_t>(g)]) + "\t" +
                      korvel_cli::format_number(variances[static_cast<std::size_t>(g)]) + "\n";
  }

  // With KORVEL_FUZZ_SHOW set, the data set and settings of each input go to
  // standard error, so that a failing input can be written down as files and
  // a korvel command line, and so do the refusal or the warnings korvel
  // would print.
  if (std::getenv("KORVEL_FUZZ_SHOW") != nullptr) {
    std::fprintf(stderr,
                 "--design %s --method %s --integration %s --starts 1 --threads %d "
                 "--seed %" PRIu64 ",%" PRIu64 ",%" PRIu64
                 "%s\n"
                 "== expression.tsv\n%s== groups.tsv\n%s== reference.tsv\n%s",
                 matched ? "matched" : "unmatched", reference_road ? "reference" : "joint",
                 integration == 1 ? "fixed" : "adaptive", threads, seed[0], seed[1], seed[2],
                 check_threads ? " (and again on 2 threads, small blocks)" : "", expr_text.c_str(),
                 groups_text.c_str(), reference_text.c_str());
  }

  // korvel's checks, in its order.
  korvel_cli::Expression expr;
  std::vector<int> read_groups;
  std::vector<double> reference;
  bool accepted = true;
  try {
    expr = korvel_cli::parse_expression(expr_text, kExprFile);
    read_groups = korvel_cli::parse_groups(groups_text, kGroupsFile, expr, kExprFile);
    korvel_cli::check_design(read_groups, matched, expr, kExprFile, kGroupsFile);
    if (reference_road) {
      reference = korvel_cli::parse_reference(reference_text, kReferenceFile, expr, kExprFile);
    }
  } catch (const korvel_cli::InputError& e) {
    korvel_fuzz::check_message(e.what(), {kExprFile, kGroupsFile, kReferenceFile});
    if (std::getenv("KORVEL_FUZZ_SHOW") != nullptr) std::fprintf(stderr, "korvel: %s\n", e.what());
    accepted = false;
  }
  bool expected = design_ok(groups, matched);
  for (double v : values) expected = expected && korvel_fuzz::log2_value_ok(v);
  if (reference_road) {
    for (int g = 0; g < ng; ++g) {
      const double v = variances[static_cast<std::size_t>(g)];
      expected = expected && korvel_fuzz::log2_value_ok(means[static_cast<std::size_t>(g)]) &&
                 std::isfinite(v) && v >= 0.0;
    }
  }
  require(accepted == expected, accepted ? "korvel's checks let through an input they must refuse"
                                         : "korvel's checks refused a valid input");
  if (!accepted) return 0;
  require(read_groups == groups, "the groups read are not the groups written");
  for (std::size_t i = 0; i < values.size(); ++i) {
    require(same_bits(expr.values[i], values[i]), "a value read is not the value written");
  }

  const Run run =
      run_library(expr, groups, reference, matched, reference_road, integration, threads, seed);
  require(run.status == KORVEL_DONE,
          "the run ended with status " + std::to_string(run.status) + ": " + run.errors);
  require(run.errors.empty(), "a completed run wrote error lines: " + run.errors);
  require(!g_progress.broken, "the progress hook's calls are out of order");
  require(reference_road || g_progress.calls > 0, "the joint fit reported no evaluation");
  require(!reference_road || g_progress.calls == 0, "the reference fit reported evaluations");
  check_outputs(expr, groups, run);

  if (check_threads) {
    // The per-cell loops split their work only when a block is worth a
    // thread, which a data set this small never is; with blocks of any size
    // two threads share every loop, and must give the bits of the run above.
    korvel::set_min_block_work(1e-9);
    const Run split =
        run_library(expr, groups, reference, matched, reference_road, integration, 2, seed);
    korvel::set_min_block_work(kDefaultBlockWork);
    // The run above once more, after a run on the same data: it must hold no
    // more heap after the call than before it, since a run releases what the
    // run before it left.
    const Run again =
        run_library(expr, groups, reference, matched, reference_road, integration, threads, seed);
    for (const Run* r : {&split, &again}) {
      require(r->status == KORVEL_DONE, "a run of the same data again did not complete");
      const char* what = r == &split ? "a run on two threads with small blocks gives other bits"
                                     : "a run of the same data again gives other bits";
      require_same(run.results.purity, r->results.purity, what);
      require_same(run.results.matrix, r->results.matrix, what);
      require_same(run.results.normal_mean, r->results.normal_mean, what);
      require_same(run.results.normal_var, r->results.normal_var, what);
      require_same(run.results.tumor_mean, r->results.tumor_mean, what);
      require_same(run.results.tumor_var, r->results.tumor_var, what);
    }
    require(again.heap_change <= 0, "a run of the same data again holds " +
                                        std::to_string(again.heap_change) + " bytes more heap");
  }
  return 0;
}
