// The rules of the whole-run fuzz target (see run_checks.h).
#include "run_checks.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "korvelv1.h"
#include "result_files.h"
#include "warnings.h"

namespace korvel_fuzz {
namespace {

using korvel_cli::kResultNames;
using korvel_cli::Method;

// What one check of a run looks at.
struct Run {
  const korvel_cli::Expression& expr;
  const std::vector<int>& groups;
  const korvel_cli::Results& r;
  std::size_t samples, genes;
  std::vector<std::size_t> tumors;
  bool ml;  // the exact likelihood's fits
  bool eb;
  int replicates;  // of the bootstrap that ran (none after an unfitted fit)
  double unwritten;
};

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

// A table of a header and rows lines, each of columns fields.
void check_table(const korvel_cli::OutputFile& f, std::size_t rows, std::size_t columns) {
  const std::vector<std::string> lines = lines_of(f);
  require(lines.size() == rows + 1,
          f.name + " has " + std::to_string(lines.size()) + " lines, not a header and " +
              std::to_string(rows));
  for (const std::string& line : lines) {
    require(split(line, '\t').size() == columns,
            f.name + " has a line without its " + std::to_string(columns) + " fields");
  }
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

// --- The results -------------------------------------------------------------

// Written where the run must write, and nowhere else.
void check_entries(const Run& run) {
  const korvel_cli::Results& r = run.r;
  for (std::size_t s = 0; s < run.samples; ++s) {
    const bool tumor = run.groups[s] == korvel_cli::kTumor;
    require(same_bits(r.purity[s], run.unwritten) != tumor,
            tumor ? "a tumor sample's purity was not written"
                  : "a normal sample's purity entry was written");
    if (tumor) {
      require(
          std::isnan(r.purity[s]) || (r.purity[s] >= 0.0 && r.purity[s] <= 1.0),
          "a purity outside [0, 1] that is a number: " + korvel_cli::format_number(r.purity[s]));
    }
  }
  for (double v : r.matrix) {
    require(!same_bits(v, run.unwritten), "a result entry was not written");
  }
  for (const std::vector<double>* column :
       {&r.normal_mean, &r.normal_var, &r.tumor_mean, &r.tumor_var}) {
    for (double v : *column) {
      require(!same_bits(v, run.unwritten), "a gene estimate was not written");
    }
  }
  require(r.tumor_sd.size() == (run.ml ? r.matrix.size() : 0u),
          "posterior sds of another method than the exact likelihood's fits'");
  for (double v : r.tumor_sd) {
    require(!same_bits(v, run.unwritten), "a posterior sd was not written");
  }
  // A gene left out of the fit (its values all equal among the normal or
  // among the tumor samples) holds its normal samples' mean and variance,
  // and NaN for its tumor results.
  require(r.left_out.empty() || (run.ml && r.left_out.size() == run.genes),
          "genes left out of a fit that keeps every gene");
  for (std::size_t g = 0; g < r.left_out.size(); ++g) {
    if (r.left_out[g] == 0) continue;
    bool equal[2] = {true, true};
    bool seen[2] = {false, false};
    double first[2] = {0, 0};
    double sum = 0, n = 0;
    for (std::size_t s = 0; s < run.samples; ++s) {
      const int k = run.groups[s] == korvel_cli::kTumor ? 1 : 0;
      const double v = run.expr.values[s * run.genes + g];
      if (seen[k] && v != first[k]) equal[k] = false;
      if (!seen[k]) first[k] = v;
      seen[k] = true;
      if (k == 0) {
        sum += v;
        n += 1;
      } else {
        require(std::isnan(r.matrix[g * run.samples + s]) &&
                    std::isnan(r.tumor_sd[g * run.samples + s]),
                "a gene left out with deconvolved values");
      }
    }
    require(equal[0] || equal[1], "a gene left out whose values vary in both groups");
    require(std::fabs(r.normal_mean[g] - sum / n) <= 1e-12 * std::fmax(1.0, std::fabs(sum / n)) &&
                std::isnan(r.tumor_mean[g]) && std::isnan(r.tumor_var[g]),
            "a gene left out without its normal samples' mean and NaN tumor estimates");
  }
  const std::size_t per_sample = run.eb ? run.samples : 0u;
  require(r.eb.ran == run.eb && r.eb.tumor_offset.size() == per_sample &&
              r.eb.tumor_strength.size() == per_sample && r.eb.normal_offset.size() == per_sample,
          "the empirical-Bayes report is not the run's");
}

// The intervals lie in [0, 1]; the information interval holds the purity
// (and there is none at a bound), the bootstrap's may miss a purity that
// the replicates centre away from.
void check_intervals(const Run& run) {
  const korvel_cli::Results& r = run.r;
  const korvel_cli::Intervals& iv = r.intervals;
  const std::size_t ns = run.samples;
  require(iv.se.empty() != run.ml && iv.information_lower.empty() != run.ml,
          "an information interval of another method than the exact likelihood's fits'");
  require(iv.replicates == run.replicates &&
              iv.replicate_purity.size() == static_cast<std::size_t>(run.replicates) * ns &&
              iv.bootstrap_lower.size() == (run.replicates > 0 ? ns : 0u),
          "the bootstrap's replicates are not the ones asked for");
  for (std::size_t s = 0; s < ns; ++s) {
    const bool tumor = run.groups[s] == korvel_cli::kTumor;
    for (int b = 0; b < run.replicates; ++b) {
      const double p = iv.replicate_purity[static_cast<std::size_t>(b) * ns + s];
      require(tumor ? std::isnan(p) || (p >= 0.0 && p <= 1.0) : std::isnan(p),
              "a replicate's purity outside [0, 1] that is a number, or one of a normal sample");
    }
    if (!tumor) continue;
    if (run.replicates > 0) {
      const double lo = iv.bootstrap_lower[s], hi = iv.bootstrap_upper[s];
      require((std::isnan(lo) && std::isnan(hi)) || (0.0 <= lo && lo <= hi && hi <= 1.0),
              "a bootstrap interval outside [0, 1] or upside down");
    }
    if (!run.ml) continue;
    require(!same_bits(iv.se[s], run.unwritten),
            "a tumor sample's standard error was not written");
    const double lo = iv.information_lower[s], hi = iv.information_upper[s];
    const double p = r.purity[s];
    if (r.fit.at_bound[s] != KORVEL_INSIDE && !(run.eb && std::isfinite(iv.se[s]))) {
      require(std::isnan(iv.se[s]) && std::isnan(lo) && std::isnan(hi),
              "an information interval of a purity at a bound");
    } else if (r.fit.at_bound[s] != KORVEL_INSIDE) {
      // The empirical-Bayes fit's one-sided interval reaches the bound's end.
      const bool upper = r.fit.at_bound[s] == KORVEL_AT_UPPER;
      require(upper ? hi == 1.0 && 0.0 <= lo && lo <= p : lo == 0.0 && p <= hi && hi <= 1.0,
              "a one-sided interval that does not reach its bound's end or lacks its purity");
    } else if (std::isfinite(iv.se[s])) {
      // (A bound more than some 37 standard errors out on the logit scale
      // rounds to 0 or 1.)
      require(0.0 <= lo && lo <= p && p <= hi && hi <= 1.0,
              "an information interval outside [0, 1] or without its purity");
    }
  }
}

// A normal sample's result is log2 of 2 to its input, which gives the input
// back unless 2 to it is subnormal (and so rounded to fewer bits). (The
// exact likelihood's fits write NaN there.)
void check_normal_results(const Run& run) {
  if (run.ml) return;
  for (std::size_t g = 0; g < run.genes; ++g) {
    for (std::size_t s = 0; s < run.samples; ++s) {
      if (run.groups[s] != korvel_cli::kNormal) continue;
      const double v = run.expr.values[s * run.genes + g];
      const double out = run.r.matrix[g * run.samples + s];
      if (std::exp2(v) < std::numeric_limits<double>::min()) continue;
      require(std::fabs(out - v) <= 1e-12 * std::fmax(1.0, std::fabs(v)),
              "a normal sample's result is not its input: " + korvel_cli::format_number(v) +
                  " gave " + korvel_cli::format_number(out));
    }
  }
}

// The fit report is this run's: its method, and the one start that ran.
void check_fit_summary(const Run& run, Method method, int progress_calls) {
  const korvel_cli::FitSummary& f = run.r.fit;
  require(f.ran && f.method == method, "the fit report names another method");
  require(f.at_bound.size() == run.samples, "the fit report has not one bound flag per sample");
  if (method != Method::kReference) {
    require(f.starts == 1 && f.chosen == 0 && f.start_evaluations[0] == progress_calls,
            "the fit report does not show the one start that ran");
  }
}

// --- The files ---------------------------------------------------------------

void check_purity_file(const Run& run, const korvel_cli::OutputFile& f) {
  // eb: the departures, the shared share and (where it has them) the four
  // parts of the variance beside ml's columns.
  const std::size_t eb_fields = 10 + (run.r.eb.variance_part.empty() ? 0 : KORVEL_EB_PARTS);
  const std::size_t fields =
      (run.eb ? eb_fields : run.ml ? 6 : 3) + (run.replicates > 0 ? 2 : 0);
  check_table(f, run.tumors.size(), fields);
  const std::vector<std::string> lines = lines_of(f);
  for (std::size_t i = 0; i < run.tumors.size(); ++i) {
    const std::vector<std::string> field = split(lines[i + 1], '\t');
    const std::size_t s = run.tumors[i];
    require(field[0] == run.expr.samples[s] &&
                field[1] == korvel_cli::format_number(run.r.purity[s]) &&
                field.back() == korvel_cli::bound_word(run.r.fit.at_bound[s]),
            f.name + " line " + std::to_string(i + 2) +
                " is not the sample, its purity and its bound");
  }
}

// One row per start of the joint fit (its purities after five fields), or of
// the maximum-likelihood fit (fourteen fields; no row on all genes, as the
// data have fewer than the genes the starts are screened on), and for the
// empirical-Bayes fit a row per stage after it (31 fields).
void check_fit_file(const Run& run, const korvel_cli::OutputFile& f) {
  if (run.eb) {
    check_table(f, 1 + KORVEL_EB_STAGE_INTERVALS + 1, 31);
  } else {
    check_table(f, 1, run.ml ? 14 : 5 + run.tumors.size());
  }
}

// The files of the method and bootstrap, in korvel's order, each its shape.
void check_files(const Run& run, Method method) {
  const std::vector<korvel_cli::OutputFile> files =
      korvel_cli::result_files(run.expr, run.groups, run.r);
  std::vector<std::string> expected{kResultNames[korvel_cli::kPurityFile],
                                    kResultNames[korvel_cli::kTumorFile]};
  if (run.ml) expected.push_back(kResultNames[korvel_cli::kTumorSdFile]);
  expected.push_back(kResultNames[korvel_cli::kGenesFile]);
  if (method != Method::kReference) expected.push_back(kResultNames[korvel_cli::kFitFile]);
  if (run.replicates > 0) expected.push_back(kResultNames[korvel_cli::kBootstrapFile]);
  // The empirical-Bayes fit's covariance of the purities, where it ran.
  if (run.eb && !run.r.eb.purity_cov.empty())
    expected.push_back(kResultNames[korvel_cli::kCovarianceFile]);
  std::vector<std::string> written;
  for (const korvel_cli::OutputFile& file : files) written.push_back(file.name);
  require(written == expected, "korvel's output files are not those of the method");
  const std::size_t cells = run.tumors.size() + 1;
  for (const korvel_cli::OutputFile& file : files) {
    if (file.name == kResultNames[korvel_cli::kPurityFile]) {
      check_purity_file(run, file);
    } else if (file.name == kResultNames[korvel_cli::kTumorFile] ||
               file.name == kResultNames[korvel_cli::kTumorSdFile]) {
      check_table(file, run.genes, cells);
    } else if (file.name == kResultNames[korvel_cli::kGenesFile]) {
      check_table(file, run.genes, 5);
    } else if (file.name == kResultNames[korvel_cli::kFitFile]) {
      check_fit_file(run, file);
    } else if (file.name == kResultNames[korvel_cli::kCovarianceFile]) {
      check_table(file, run.tumors.size(), cells);
    } else {
      check_table(file, static_cast<std::size_t>(run.replicates), cells);
    }
  }
}

// --- The warnings ------------------------------------------------------------

// Per file of korvel's list, the samples and genes holding values that are
// not finite numbers, found in the results or named by the warnings about
// that file (those that say "finite number"; korvel warns about the fit too).
struct NotFinite {
  std::set<std::string> samples, genes;
  bool warned = false;
};

void check_warnings(const Run& run, bool matched) {
  const korvel_cli::Results& r = run.r;
  const std::vector<std::string> warnings =
      korvel_cli::result_warnings(run.expr, run.groups, r, matched);
  if (std::getenv("KORVEL_FUZZ_SHOW") != nullptr) {
    const std::string why = korvel_cli::unfitted(r);
    if (!why.empty()) std::fprintf(stderr, "korvel: %s\n", why.c_str());
    for (const std::string& w : warnings) std::fprintf(stderr, "korvel: warning: %s\n", w.c_str());
  }
  NotFinite found[6], warned[6];
  for (std::size_t s : run.tumors) {
    const std::string& sample = run.expr.samples[s];
    if (!std::isfinite(r.purity[s])) found[korvel_cli::kPurityFile].samples.insert(sample);
    for (std::size_t g = 0; g < run.genes; ++g) {
      const std::string& gene = run.expr.genes[g];
      if (!r.left_out.empty() && r.left_out[g] != 0) continue;  // warned of as left out
      if (!std::isfinite(r.matrix[g * run.samples + s])) {
        found[korvel_cli::kTumorFile].genes.insert(gene);
        found[korvel_cli::kTumorFile].samples.insert(sample);
      }
      if (run.ml && !std::isfinite(r.tumor_sd[g * run.samples + s])) {
        found[korvel_cli::kTumorSdFile].genes.insert(gene);
        found[korvel_cli::kTumorSdFile].samples.insert(sample);
      }
    }
  }
  for (std::size_t g = 0; g < run.genes; ++g) {
    if (!r.left_out.empty() && r.left_out[g] != 0) continue;
    if (!std::isfinite(r.normal_mean[g]) || !std::isfinite(r.normal_var[g]) ||
        !std::isfinite(r.tumor_mean[g]) || !std::isfinite(r.tumor_var[g])) {
      found[korvel_cli::kGenesFile].genes.insert(run.expr.genes[g]);
    }
  }
  const std::set<std::string> sample_names(run.expr.samples.begin(), run.expr.samples.end());
  const std::set<std::string> gene_names(run.expr.genes.begin(), run.expr.genes.end());
  for (const std::string& w : warnings) {
    int file = -1;
    for (int k = 0; k < 6; ++k) {
      const std::string prefix = std::string(kResultNames[k]) + ": ";
      if (w.compare(0, prefix.size(), prefix) == 0) file = k;
    }
    require(file >= 0, "a warning that names no output file: " + w);
    if (w.find("finite number") == std::string::npos) continue;
    NotFinite& n = warned[file];
    n.warned = true;
    const std::set<std::string> samples = names_in(w, sample_names);
    const std::set<std::string> genes = names_in(w, gene_names);
    n.samples.insert(samples.begin(), samples.end());
    if (file != korvel_cli::kPurityFile) n.genes.insert(genes.begin(), genes.end());
  }
  std::string shown = "; warnings:";
  for (const std::string& w : warnings) shown += " [" + w + "]";
  for (int k = 0; k < 6; ++k) {
    const bool any = !found[k].samples.empty() || !found[k].genes.empty();
    require(warned[k].warned == any && warned[k].samples == found[k].samples &&
                warned[k].genes == found[k].genes,
            std::string("the ") + kResultNames[k] +
                " warning does not name exactly the samples (" + joined(found[k].samples) +
                ") and genes (" + joined(found[k].genes) +
                ") whose values are not finite numbers" + shown);
  }
}

}  // namespace

bool must_accept(const RunCase& c) {
  const korvel_cli::RunSettings& s = c.settings;
  const bool exact = korvel_cli::method_info(s.method).exact;
  std::vector<std::string> patients;  // "" for none
  for (const std::string& p : c.patients) patients.push_back(p == "NA" ? "" : p);
  bool ok = !s.matched ||
            (patients.empty()
                 ? korvel_unpaired_tumor(c.groups.data(), static_cast<int>(c.groups.size())) < 0
                 : pairs_by_patient_ok(c.groups, patients));
  // The joint and reference fits need log2 values of at least 0.
  for (double v : c.values) ok = ok && log2_value_ok(v) && (exact || !(v < 0.0));
  // Values on a scale that the library's rule refuses (linear, z-scored or
  // centred genes, tiny values, log10 of many genes) are refused, and so are
  // the exact likelihood's fits of constant genes alone.
  KorvelScale scale{};
  korvel_expression_scale(c.values.data(), c.groups.data(), static_cast<int>(c.groups.size()),
                          c.genes, &scale);
  ok = ok && scale.refuse == 0;
  if (exact) {
    // Some gene whose values vary among the normal and among the tumor samples.
    bool varies = false;
    const std::size_t ng = static_cast<std::size_t>(c.genes);
    for (std::size_t g = 0; g < ng; ++g) {
      bool both = true;
      for (int group : {korvel_cli::kNormal, korvel_cli::kTumor}) {
        bool seen = false, differ = false;
        double first = 0;
        for (std::size_t k = 0; k < c.groups.size(); ++k) {
          if (c.groups[k] != group) continue;
          const double v = c.values[k * ng + g];
          differ = differ || (seen && v != first);
          if (!seen) first = v;
          seen = true;
        }
        both = both && differ;
      }
      varies = varies || both;
    }
    ok = ok && varies;
  }
  if (s.method == Method::kReference) {
    for (int g = 0; g < c.genes; ++g) {
      const double v = c.variances[static_cast<std::size_t>(g)];
      ok = ok && log2_value_ok(c.means[static_cast<std::size_t>(g)]) && std::isfinite(v) &&
           v >= 0.0;
    }
  }
  return ok;
}

void check_results(const korvel_cli::Inputs& inputs, const korvel_cli::RunSettings& settings,
                   const korvel_cli::RunOutcome& outcome, int progress_calls, double unwritten) {
  const korvel_cli::Results& r = outcome.results;
  const Run run{inputs.expr,
                inputs.groups,
                r,
                inputs.expr.samples.size(),
                inputs.expr.genes.size(),
                korvel_cli::tumor_samples(inputs.groups),
                korvel_cli::method_info(settings.method).exact,
                settings.method == Method::kEmpiricalBayes,
                korvel_cli::unfitted(r).empty() ? settings.bootstrap : 0,
                unwritten};
  check_entries(run);
  check_intervals(run);
  check_normal_results(run);
  check_fit_summary(run, settings.method, progress_calls);
  check_files(run, settings.method);
  check_warnings(run, settings.matched);
}

}  // namespace korvel_fuzz
