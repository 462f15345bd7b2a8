// Fuzz target: whole runs through korvel's own code, its readers and checks
// (read_inputs) and its run of the library (run_fit).
//
// The input steers a small data set drawn from the model by the project's
// generator (synth/model_data.h): 2 to 6 normal and 2 to 6 tumor samples, 1
// to 8 genes, the generator's seed, and the samples' order (normal samples
// first, the matched design's pairs, or any order). Then it spoils the draw:
// values replaced by NaN, infinities, values too large or too small for the
// linear scale, values below 0, huge and tiny ones that still fit, zeros and
// subnormals; genes whose values are all equal, and genes with no variance
// among the normal or the tumor samples. It picks the design, the method
// (joint fit; reference fit, the reference being the draw's true tumor means
// and variances with spoilt variances of its own; or, one input in four, the
// maximum-likelihood fit, whose fits take longer), the integration mode, 1
// or 2 threads, the seed of the starts and, for one input in eight, a
// bootstrap of two replicates; the matched design takes the reference or the
// maximum-likelihood fit, as korvel refuses the joint fit there.
//
// The data are written as korvel's input text and read back through
// read_inputs. They must be refused exactly when a value is out of the log2
// range, not finite, or (but for the maximum-likelihood fit) below 0, a
// reference variance is negative or not finite, or the design does not hold.
// Accepted data are run by run_fit, with the library's messages discarded
// (its error lines kept). Then:
//   - the run ends with KORVEL_DONE and no error line;
//   - every output entry the run must write is written, and no other;
//   - a tumor sample's purity lies in [0, 1] or is NaN, and so do its
//     bootstrap replicates; its intervals lie in [0, 1], the information
//     interval holding it (none at a bound);
//   - the result columns of the normal samples give back their input values
//     (the joint and reference fits);
//   - the fit report is the run's: its method, one start;
//   - the files korvel writes have their shapes, and its warnings name
//     exactly the samples and genes whose values are not finite numbers;
//   - for one input in eight: the run on two threads with the loops cut into
//     the smallest blocks gives the same bits; and the run once more after
//     that gives them too and leaves no more heap in use than it found.
// Runs follow one another in one process, so this also exercises repeated
// runs with changing sizes and settings, and LeakSanitizer at exit.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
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
#include "inputs.h"
#include "internal.h"
#include "korvelv1.h"
#include "model_data.h"
#include "results.h"
#include "session.h"

namespace {

using korvel_cli::Method;
using korvel_fuzz::fail;
using korvel_fuzz::kExprFile;
using korvel_fuzz::kGroupsFile;
using korvel_fuzz::kReferenceFile;
using korvel_fuzz::require;
using korvel_fuzz::same_bits;

// --- A run as korvel makes it ------------------------------------------------

// What the run leaves in an entry it must not write, and finds in one it did
// not write: a NaN with a payload that no computation makes.
double unwritten() {
  const std::uint64_t bits = 0x7ff8dead0000beefULL;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

struct Run {
  korvel_cli::RunOutcome outcome;
  // The progress hook's calls: one start, counted evaluations.
  int progress_calls = 0;
  bool progress_broken = false;
};

long long live_bytes() {
#ifdef KORVEL_FUZZ_LIVE_BYTES
  return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
  return 0;
#endif
}

Run run(const korvel_cli::Inputs& inputs, korvel_cli::RunSettings settings, int threads) {
  settings.threads = threads;
  settings.unwritten = unwritten();
  Run r;
  int last = 0;
  int replicates_done = -1;
  korvel_cli::RunHooks hooks;
  hooks.progress = [&](int start, int starts, int evaluations, double, double) {
    if (start != 0 || starts != 1 || evaluations != last + 1 || replicates_done >= 0) {
      r.progress_broken = true;
    }
    last = evaluations;
    ++r.progress_calls;
  };
  // The bootstrap's replicates count up from 0 to all, after the fit.
  hooks.replicates = [&](int done, int replicates) {
    if (replicates != settings.bootstrap || done < replicates_done || done > replicates) {
      r.progress_broken = true;
    }
    replicates_done = done;
  };
  r.outcome = korvel_cli::run_fit(inputs, settings, hooks);
  require(r.outcome.threads == threads, "the library did not take the thread count");
  if (settings.bootstrap > 0 && r.outcome.end == korvel_cli::RunEnd::kDone &&
      korvel_cli::unfitted(r.outcome.results).empty() && replicates_done != settings.bootstrap) {
    r.progress_broken = true;
  }
  return r;
}

// --- The data set --------------------------------------------------------------

// The library's default least work of a block of a parallel loop, restored
// after the runs with small blocks.
constexpr double kDefaultBlockWork = 20000;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Log2 values past the model's: not finite, too large or too small for the
// linear scale, below 0, huge and tiny ones that fit, zeros and subnormals.
//
// With adaptive integration a cell's grid has about 2^v points, and a cell
// whose count leaves the int range (v above 31) is skipped; so there the
// model's values are halved (at most about 2^7 points a cell) and the
// specials that fit are at most 7.5 or above 31: values between make a run
// last seconds to hours, as the method's grid asks.
const double kSpecialFixed[] = {kNaN, kInf, -kInf, 1024,    1e308,  -1075,   -1e308, 20.5,
                                40,   200,  1000,  1023.99, -1074,  -1073.5, -1060,  -1022,
                                -200, 0,    -0.0,  1e-300,  5e-324, -1e-300, 13.75,  0.5};
const double kSpecialAdaptive[] = {kNaN, kInf, -kInf, 1024,    1e308,  -1075,   -1e308, 32,
                                   40,   200,  1000,  1023.99, -1074,  -1073.5, -1060,  -1022,
                                   -200, 0,    -0.0,  1e-300,  5e-324, -1e-300, 7.5,    0.5};
constexpr std::size_t kSpecials = sizeof kSpecialFixed / sizeof kSpecialFixed[0];
static_assert(kSpecials == sizeof kSpecialAdaptive / sizeof kSpecialAdaptive[0], "");

// The model's value v, or one value in rate out of 256 from the special list.
double spoilt(FuzzedDataProvider& in, double v, int rate, bool adaptive) {
  if (in.ConsumeIntegral<std::uint8_t>() < rate) {
    const std::size_t k = in.ConsumeIntegralInRange<std::size_t>(0, kSpecials - 1);
    return adaptive ? kSpecialAdaptive[k] : kSpecialFixed[k];
  }
  return v;
}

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

// The lines of a file's text, which must end in a newline.
std::vector<std::string> lines_of(const korvel_cli::OutputFile& f) {
  const std::string text = korvel_cli::render(f);
  require(!text.empty() && text.back() == '\n', f.name + " does not end in a newline");
  return split(text.substr(0, text.size() - 1), '\n');
}

// The names of samples and genes that a warning lists: its quoted words that
// are names of this data set.
std::set<std::string> names_in(const std::string& warning, const std::set<std::string>& names) {
  std::set<std::string> found;
  for (std::size_t open = warning.find('"'); open != std::string::npos;) {
    const std::size_t close = warning.find('"', open + 1);
    if (close == std::string::npos) break;
    const std::string word = warning.substr(open + 1, close - open - 1);
    if (names.count(word) != 0) found.insert(word);
    open = warning.find('"', close + 1);
  }
  return found;
}

std::string joined(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

void check_outputs(const korvel_cli::Inputs& in, const korvel_cli::RunSettings& settings,
                   const Run& run) {
  const korvel_cli::Expression& expr = in.expr;
  const std::vector<int>& groups = in.groups;
  const korvel_cli::Results& r = run.outcome.results;
  const korvel_cli::Intervals& iv = r.intervals;
  const std::size_t ns = expr.samples.size();
  const std::size_t ng = expr.genes.size();
  const bool ml = settings.method == Method::kMaximumLikelihood;
  const bool unfitted = !korvel_cli::unfitted(r).empty();
  const int replicates = unfitted ? 0 : settings.bootstrap;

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
  require(r.tumor_sd.size() == (ml ? r.matrix.size() : 0u),
          "posterior sds of another method than the maximum-likelihood fit's");
  for (double v : r.tumor_sd) require(!same_bits(v, unwritten()), "a posterior sd was not written");

  // The intervals lie in [0, 1]; the information interval holds the purity
  // (and there is none at a bound), the bootstrap's may miss a purity that
  // the replicates centre away from.
  require(iv.se.empty() != ml && iv.information_lower.empty() != ml,
          "an information interval of another method than the maximum-likelihood fit's");
  require(iv.replicates == replicates &&
              iv.replicate_purity.size() == static_cast<std::size_t>(replicates) * ns &&
              iv.bootstrap_lower.size() == (replicates > 0 ? ns : 0u),
          "the bootstrap's replicates are not the ones asked for");
  for (std::size_t s = 0; s < ns; ++s) {
    const bool tumor = groups[s] == korvel_cli::kTumor;
    for (int b = 0; b < replicates; ++b) {
      const double p = iv.replicate_purity[static_cast<std::size_t>(b) * ns + s];
      require(tumor ? std::isnan(p) || (p >= 0.0 && p <= 1.0) : std::isnan(p),
              "a replicate's purity outside [0, 1] that is a number, or one of a normal sample");
    }
    if (!tumor) continue;
    if (replicates > 0) {
      const double lo = iv.bootstrap_lower[s], hi = iv.bootstrap_upper[s];
      require((std::isnan(lo) && std::isnan(hi)) || (0.0 <= lo && lo <= hi && hi <= 1.0),
              "a bootstrap interval outside [0, 1] or upside down");
    }
    if (!ml) continue;
    require(!same_bits(iv.se[s], unwritten()), "a tumor sample's standard error was not written");
    const double lo = iv.information_lower[s], hi = iv.information_upper[s];
    const double p = r.purity[s];
    if (r.fit.at_bound[s] != KORVEL_INSIDE) {
      require(std::isnan(iv.se[s]) && std::isnan(lo) && std::isnan(hi),
              "an information interval of a purity at a bound");
    } else if (std::isfinite(iv.se[s])) {
      // (A bound more than some 37 standard errors out on the logit scale
      // rounds to 0 or 1.)
      require(0.0 <= lo && lo <= p && p <= hi && hi <= 1.0,
              "an information interval outside [0, 1] or without its purity");
    }
  }

  // A normal sample's result is log2 of 2 to its input, which gives the input
  // back unless 2 to it is subnormal (and so rounded to fewer bits). (The
  // maximum-likelihood fit writes NaN there.)
  for (std::size_t g = 0; g < ng && !ml; ++g) {
    for (std::size_t s = 0; s < ns; ++s) {
      if (groups[s] != korvel_cli::kNormal) continue;
      const double v = expr.values[s * ng + g];
      const double out = r.matrix[g * ns + s];
      if (std::exp2(v) < std::numeric_limits<double>::min()) continue;
      require(std::fabs(out - v) <= 1e-12 * std::fmax(1.0, std::fabs(v)),
              "a normal sample's result is not its input: " + korvel_cli::format_number(v) +
                  " gave " + korvel_cli::format_number(out));
    }
  }

  // The fit report is this run's.
  const korvel_cli::FitReport& f = r.fit;
  require(f.method == (ml ? 2 : in.reference.empty() ? 0 : 1),
          "the fit report names another method");
  require(f.at_bound.size() == ns, "the fit report has not one bound flag per sample");
  if (f.method != 1) {
    require(f.starts == 1 && f.chosen == 0 && f.start_evaluations[0] == run.progress_calls,
            "the fit report does not show the one start that ran");
  }

  // The files korvel writes, and the warnings it prints with them.
  const std::vector<std::string> warnings =
      korvel_cli::result_warnings(expr, groups, r, settings.matched);
  const std::vector<korvel_cli::OutputFile> files = korvel_cli::result_files(expr, groups, r);
  if (std::getenv("KORVEL_FUZZ_SHOW") != nullptr) {
    const std::string why = korvel_cli::unfitted(r);
    if (!why.empty()) std::fprintf(stderr, "korvel: %s\n", why.c_str());
    for (const std::string& w : warnings) std::fprintf(stderr, "korvel: warning: %s\n", w.c_str());
  }
  std::vector<std::string> names{"purity.tsv", "tumor_expression.tsv"};
  if (ml) names.push_back("tumor_sd.tsv");
  names.push_back("genes.tsv");
  if (f.method != 1) names.push_back("fit.tsv");
  if (replicates > 0) names.push_back("bootstrap.tsv");
  std::vector<std::string> written;
  for (const korvel_cli::OutputFile& file : files) written.push_back(file.name);
  require(written == names, "korvel's output files are not those of the method");
  std::vector<std::size_t> tumors;
  for (std::size_t s = 0; s < ns; ++s) {
    if (groups[s] == korvel_cli::kTumor) tumors.push_back(s);
  }

  const std::vector<std::string> purity = lines_of(files[0]);
  const std::size_t purity_fields = (ml ? 6 : 3) + (replicates > 0 ? 2 : 0);
  require(purity.size() == tumors.size() + 1 &&
              split(purity[0], '\t').size() == purity_fields,
          "purity.tsv has not a header of its method and a line per tumor sample");
  for (std::size_t i = 0; i < tumors.size(); ++i) {
    const std::vector<std::string> fields = split(purity[i + 1], '\t');
    require(fields.size() == purity_fields && fields[0] == expr.samples[tumors[i]] &&
                fields[1] == korvel_cli::format_number(r.purity[tumors[i]]),
            "purity.tsv line " + std::to_string(i + 2) + " is not the sample and its purity");
  }
  for (std::size_t k = 1; k < (ml ? 3u : 2u); ++k) {
    const std::vector<std::string> cells = lines_of(files[k]);
    require(cells.size() == ng + 1, files[k].name + " has not a header and a line per gene");
    for (const std::string& line : cells) {
      require(split(line, '\t').size() == tumors.size() + 1,
              files[k].name + " has a line without a field per tumor sample");
    }
  }
  if (replicates > 0) {
    const std::vector<std::string> lines = lines_of(files.back());
    require(lines.size() == static_cast<std::size_t>(replicates) + 1,
            "bootstrap.tsv has not a header and a line per replicate");
    for (const std::string& line : lines) {
      require(split(line, '\t').size() == tumors.size() + 1,
              "bootstrap.tsv has a line without a field per tumor sample");
    }
  }
  const std::vector<std::string> genes = lines_of(files[ml ? 3 : 2]);
  require(genes.size() == ng + 1, "genes.tsv has not a header and a line per gene");
  for (const std::string& line : genes) {
    require(split(line, '\t').size() == 5, "genes.tsv has a line without five fields");
  }

  // Which samples and genes hold values that are not finite numbers.
  std::set<std::string> bad_purity, bad_cell_genes, bad_cell_samples, bad_estimates;
  std::set<std::string> bad_sd_genes, bad_sd_samples;
  for (std::size_t s : tumors) {
    if (!std::isfinite(r.purity[s])) bad_purity.insert(expr.samples[s]);
    for (std::size_t g = 0; g < ng; ++g) {
      if (!std::isfinite(r.matrix[g * ns + s])) {
        bad_cell_genes.insert(expr.genes[g]);
        bad_cell_samples.insert(expr.samples[s]);
      }
      if (ml && !std::isfinite(r.tumor_sd[g * ns + s])) {
        bad_sd_genes.insert(expr.genes[g]);
        bad_sd_samples.insert(expr.samples[s]);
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
  // "finite number"; korvel warns about the fit too. Each starts with the file it is
  // about.
  std::set<std::string> warned_purity, warned_cell_genes, warned_cell_samples, warned_estimates;
  std::set<std::string> warned_sd_genes, warned_sd_samples;
  bool purity_warning = false, tumor_warning = false, sd_warning = false, genes_warning = false;
  for (const std::string& w : warnings) {
    const bool finite = w.find("finite number") != std::string::npos;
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
    } else if (w.compare(0, 13, "tumor_sd.tsv:") == 0) {
      if (!finite) continue;
      sd_warning = true;
      const std::set<std::string> g = names_in(w, gene_names);
      const std::set<std::string> s = names_in(w, sample_names);
      warned_sd_genes.insert(g.begin(), g.end());
      warned_sd_samples.insert(s.begin(), s.end());
    } else if (w.compare(0, 10, "genes.tsv:") == 0) {
      if (!finite) continue;
      genes_warning = true;
      const std::set<std::string> g = names_in(w, gene_names);
      warned_estimates.insert(g.begin(), g.end());
    } else if (w.compare(0, 8, "fit.tsv:") != 0 && w.compare(0, 14, "bootstrap.tsv:") != 0) {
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
  require(sd_warning == !bad_sd_genes.empty() && warned_sd_genes == bad_sd_genes &&
              warned_sd_samples == bad_sd_samples,
          "the tumor_sd.tsv warning does not name exactly the genes (" + joined(bad_sd_genes) +
              ") and samples (" + joined(bad_sd_samples) + ") with values that are not finite" +
              shown);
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
  korvel_synth::ModelSpec spec;
  spec.normals = in.ConsumeIntegralInRange<int>(2, 6);
  spec.tumors = in.ConsumeIntegralInRange<int>(2, 6);
  spec.genes = in.ConsumeIntegralInRange<int>(1, 8);
  spec.seed = in.ConsumeIntegral<std::uint64_t>();
  // Sample order: normal samples first, the matched design's pairs, or any
  // order.
  const int order = in.ConsumeIntegralInRange<int>(0, 2);
  spec.matched = order == 1;
  if (spec.matched) spec.tumors = std::min(spec.tumors, spec.normals);
  const bool matched = in.ConsumeBool();
  const Method reference_method =
      matched || in.ConsumeBool() ? Method::kReference : Method::kJoint;
  const bool adaptive = in.ConsumeBool();
  const int threads = in.ConsumeBool() ? 2 : 1;
  const bool check_threads = in.ConsumeIntegralInRange<int>(0, 7) == 0;
  std::array<std::uint64_t, 3> seed{123456789u, 362436069u, 521288629u};
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
    for (std::uint64_t& w : seed) w = in.ConsumeIntegral<std::uint64_t>();
  }
  // Specials in one value of 64, 21, 11 or 4.
  static const int kRates[] = {4, 12, 24, 64};
  const int rate = kRates[in.ConsumeIntegralInRange<int>(0, 3)];

  const korvel_synth::ModelData model = korvel_synth::draw_model_data(spec);
  const int ns = spec.normals + spec.tumors;
  const int ng = spec.genes;
  std::vector<int> columns(static_cast<std::size_t>(ns));  // the model's column of each
  for (int s = 0; s < ns; ++s) columns[static_cast<std::size_t>(s)] = s;
  if (order == 2) {
    for (std::size_t i = columns.size(); i > 1; --i) {
      std::swap(columns[i - 1], columns[in.ConsumeIntegralInRange<std::size_t>(0, i - 1)]);
    }
  }
  std::vector<int> groups;
  std::vector<std::string> names;
  for (int c : columns) {
    groups.push_back(model.groups[static_cast<std::size_t>(c)]);
    names.push_back(model.sample_names[static_cast<std::size_t>(c)]);
  }

  // Values, gene by gene: the model's, all equal, no variance among the
  // normal samples, none among the tumor samples, or mostly special.
  const double scale = adaptive ? 0.5 : 1.0;
  std::vector<double> values(static_cast<std::size_t>(ns * ng));  // sample-major
  for (int g = 0; g < ng; ++g) {
    const int kind = in.ConsumeIntegralInRange<int>(0, 7);
    const int gene_rate = kind == 7 ? 128 : rate;
    auto model_value = [&](int s) {
      const std::size_t c = static_cast<std::size_t>(columns[static_cast<std::size_t>(s)]);
      return scale * model.expr[c * static_cast<std::size_t>(ng) + static_cast<std::size_t>(g)];
    };
    const std::size_t gi = static_cast<std::size_t>(g);
    const double normal_value = spoilt(in, scale * model.mu_n[gi], gene_rate, adaptive);
    const double tumor_value =
        kind == 4 ? normal_value : spoilt(in, scale * model.mu_t[gi], gene_rate, adaptive);
    for (int s = 0; s < ns; ++s) {
      const bool tumor = groups[static_cast<std::size_t>(s)] == korvel_cli::kTumor;
      double v = spoilt(in, model_value(s), gene_rate, adaptive);
      if (kind == 4 || (kind == 5 && !tumor)) v = normal_value;
      if (kind == 6 && tumor) v = tumor_value;
      values[static_cast<std::size_t>(s * ng + g)] = v;
    }
  }
  // The reference: the draw's tumor means and variances, spoilt.
  std::vector<double> means(static_cast<std::size_t>(ng));
  std::vector<double> variances(static_cast<std::size_t>(ng));
  for (int g = 0; g < ng; ++g) {
    const std::size_t i = static_cast<std::size_t>(g);
    means[i] = spoilt(in, scale * model.mu_t[i], rate / 2, adaptive);
    static const double kVariances[] = {0.0, -0.0, 5e-324, 1e-300, 1e300, 1e308, -1.0, kNaN, kInf};
    variances[i] = in.ConsumeIntegral<std::uint8_t>() < rate
                       ? kVariances[in.ConsumeIntegralInRange<std::size_t>(0, 8)]
                       : scale * scale * model.var_t[i];
  }

  // korvel's input files.
  std::string expr_text = "gene";
  for (const std::string& n : names) expr_text += "\t" + n;
  expr_text += "\n";
  for (int g = 0; g < ng; ++g) {
    expr_text += model.gene_names[static_cast<std::size_t>(g)];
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
    reference_text += model.gene_names[static_cast<std::size_t>(g)] + "\t" +
                      korvel_cli::format_number(means[static_cast<std::size_t>(g)]) + "\t" +
                      korvel_cli::format_number(variances[static_cast<std::size_t>(g)]) + "\n";
  }

  // The maximum-likelihood fit and the bootstrap are drawn last, so that the
  // inputs written before they came draw their data sets as they did (and,
  // once their bytes run out, take the method and no bootstrap as before).
  const Method method = in.ConsumeIntegralInRange<int>(0, 3) == 1
                            ? Method::kMaximumLikelihood
                            : reference_method;
  const bool reference_fit = method == Method::kReference;
  const int bootstrap = in.ConsumeIntegralInRange<int>(0, 7) == 1 ? 2 : 0;

  // With KORVEL_FUZZ_SHOW set, the data set and settings of each input go to
  // standard error, so that a failing input can be written down as files and
  // a korvel command line, and so do the refusal or the warnings korvel
  // would print.
  if (std::getenv("KORVEL_FUZZ_SHOW") != nullptr) {
    std::fprintf(stderr,
                 "--design %s --method %s%s --starts 1 --threads %d "
                 "--seed %" PRIu64 ",%" PRIu64 ",%" PRIu64
                 "%s%s\n"
                 "== expression.tsv\n%s== groups.tsv\n%s== reference.tsv\n%s",
                 matched ? "matched" : "unmatched", korvel_cli::method_info(method).name,
                 method == Method::kMaximumLikelihood ? ""
                 : adaptive                           ? " --integration adaptive"
                                                      : " --integration fixed",
                 threads, seed[0], seed[1], seed[2], bootstrap > 0 ? " --bootstrap 2" : "",
                 check_threads ? " (and again on 2 threads, small blocks)" : "", expr_text.c_str(),
                 groups_text.c_str(), reference_text.c_str());
  }

  // korvel's checks, in its order.
  korvel_cli::Inputs inputs;
  bool accepted = true;
  try {
    inputs = korvel_cli::read_inputs({kExprFile, &expr_text}, {kGroupsFile, &groups_text},
                                     {kReferenceFile, &reference_text}, method, matched);
  } catch (const korvel_cli::InputError& e) {
    korvel_fuzz::check_message(e.what(), {kExprFile, kGroupsFile, kReferenceFile});
    if (std::getenv("KORVEL_FUZZ_SHOW") != nullptr) std::fprintf(stderr, "korvel: %s\n", e.what());
    accepted = false;
  }
  // The joint and reference fits need log2 values of at least 0.
  bool expected = design_ok(groups, matched);
  for (double v : values) {
    expected = expected && korvel_fuzz::log2_value_ok(v) &&
               (method == Method::kMaximumLikelihood || !(v < 0.0));
  }
  if (reference_fit) {
    for (int g = 0; g < ng; ++g) {
      const double v = variances[static_cast<std::size_t>(g)];
      expected = expected && korvel_fuzz::log2_value_ok(means[static_cast<std::size_t>(g)]) &&
                 std::isfinite(v) && v >= 0.0;
    }
  }
  require(accepted == expected, accepted ? "korvel's checks let through an input they must refuse"
                                         : "korvel's checks refused a valid input");
  if (!accepted) return 0;
  require(inputs.groups == groups, "the groups read are not the groups written");
  for (std::size_t i = 0; i < values.size(); ++i) {
    require(same_bits(inputs.expr.values[i], values[i]), "a value read is not the value written");
  }

  korvel_cli::RunSettings settings;
  settings.method = method;
  settings.matched = matched;
  settings.starts = 1;
  settings.integration = adaptive ? 2 : 1;
  settings.seed = seed;
  settings.bootstrap = bootstrap;
  const Run first = run(inputs, settings, threads);
  const korvel_cli::RunOutcome& outcome = first.outcome;
  require(outcome.status == KORVEL_DONE && outcome.end == korvel_cli::RunEnd::kDone,
          "the run ended with status " + std::to_string(outcome.status) + ": " + outcome.errors);
  require(outcome.errors.empty(), "a completed run wrote error lines: " + outcome.errors);
  require(!first.progress_broken, "the progress hook's calls are out of order");
  require(reference_fit || first.progress_calls > 0, "the fit reported no evaluation");
  require(!reference_fit || first.progress_calls == 0, "the reference fit reported evaluations");
  check_outputs(inputs, settings, first);

  if (check_threads) {
    // The per-cell loops split their work only when a block is worth a
    // thread, which a data set this small never is; with blocks of any size
    // two threads share every loop, and must give the bits of the run above.
    korvel::set_min_block_work(1e-9);
    const Run split = run(inputs, settings, 2);
    korvel::set_min_block_work(kDefaultBlockWork);
    // The run above once more, after a run on the same data: it must leave no
    // more heap in use than it found, since a run releases what the run
    // before it left.
    const long long heap_before = live_bytes();
    {
      const Run again = run(inputs, settings, threads);
      for (const Run* r : {&split, &again}) {
        require(r->outcome.status == KORVEL_DONE, "a run of the same data again did not complete");
        const char* what = r == &split ? "a run on two threads with small blocks gives other bits"
                                       : "a run of the same data again gives other bits";
        const korvel_cli::Results& a = outcome.results;
        const korvel_cli::Results& b = r->outcome.results;
        require_same(a.purity, b.purity, what);
        require_same(a.matrix, b.matrix, what);
        require_same(a.normal_mean, b.normal_mean, what);
        require_same(a.normal_var, b.normal_var, what);
        require_same(a.tumor_mean, b.tumor_mean, what);
        require_same(a.tumor_var, b.tumor_var, what);
        require_same(a.fit.start_purity, b.fit.start_purity, what);
        require_same(a.tumor_sd, b.tumor_sd, what);
        require_same(a.intervals.se, b.intervals.se, what);
        require_same(a.intervals.replicate_purity, b.intervals.replicate_purity, what);
      }
    }
    const long long heap_change = live_bytes() - heap_before;
    require(heap_change <= 0, "a run of the same data again holds " +
                                  std::to_string(heap_change) + " bytes more heap");
  }
  return 0;
}
