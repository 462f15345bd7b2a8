// The output files of korvel: what each holds and how numbers and names are
// written in them.
//
// Each output file is a name and a writer of its text, so that a file of any
// size goes to disk piece by piece (result_folder.h puts the set in place).
// State: none.
#ifndef KORVEL_CLI_RESULT_FILES_H
#define KORVEL_CLI_RESULT_FILES_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "results.h"
#include "tables.h"

namespace korvel_cli {

// Takes the text of a file piece by piece.
class TextSink {
 public:
  virtual ~TextSink() = default;
  virtual void put(const char* data, std::size_t size) = 0;
  void put(const std::string& text) { put(text.data(), text.size()); }
};

struct OutputFile {
  std::string name;  // the file's name inside the output folder
  std::function<void(TextSink&)> write;
};

// The whole text of a file (tests, fuzzers).
std::string render(const OutputFile& file);

// A number as korvel writes it: "%.17g", which reads back to the same double;
// a value that is not a number as "NaN" and infinities as "Inf" and "-Inf",
// the words R reads and writes.
std::string format_number(double v);

// A name as korvel writes it in a table: as it is, or in double quotes (with
// "" for a quote inside, as R's write.table writes it) when it holds a quote,
// a tab or a line end, or blanks at an end, which a reader would otherwise
// change.
std::string format_name(const std::string& name);

// Every name korvel may write into its output folder, in the order of the
// set it writes, and their places in kResultNames.
enum ResultFile {
  kPurityFile,
  kTumorFile,
  kTumorSdFile,
  kGenesFile,
  kFitFile,
  kBootstrapFile,
  kCovarianceFile
};
extern const char* const kResultNames[7];

// Tab-separated, with a header line each:
//   purity.tsv: sample, purity, then with an interval lower and upper (the
//     information interval of the exact likelihood's fits, otherwise the
//     bootstrap's), with both bootstrap_lower and bootstrap_upper (the
//     bootstrap beside the information), for the exact likelihood's fits
//     se_logit (for a purity at a bound with a one-sided interval, that
//     bound's distance on the logit scale over the standard normal 0.95
//     quantile), for the empirical-Bayes fit the sample's fitted departures
//     tumor_offset, tumor_strength and normal_offset (NaN in the matched
//     design, whose model has none), shared_share (the share of its
//     purity's variance that goes with the error all samples share), and
//     the parts of that variance on the logit scale, which add up to
//     se_logit squared: var_genes (the genes' own noise), var_normal (the
//     normal parameters' sampling error), var_factor (what the
//     effective-genes factor adds to those two) and var_departures (what the
//     sample-level departures add); and last at_bound (none, lower or
//     upper);
//   tumor_expression.tsv (genes x tumor samples), and for the exact
//     likelihood's fits tumor_sd.tsv beside it;
//   genes.tsv: the per-gene estimates;
//   fit.tsv, for the joint fit: one row per start (start, normalised_loglik
//     (the log-likelihood divided by the informative cells times the tumor
//     samples, which the joint fit maximises),
//     evaluations, step_cap, chosen, and every tumor sample's purity at the
//     start's best point); for the maximum-likelihood fit: one row per start
//     (start, start_purity, genes, loglik, iterations, evaluations, gradient,
//     converged, stopped (converged, step_limit, no_gain or screened: why it
//     stopped), chosen, prior_df, prior_var, and on the row of the result
//     matched_ratio and singular_genes, NaN on the others) and, when the
//     starts were compared on fewer genes, the chosen start's fit on all
//     genes as a last row; for the empirical-Bayes fit the same rows, each
//     after a first column fit (exact), then a row per stage of the
//     empirical-Bayes fit (fit eb_purities: the purities with the priors;
//     eb_departures: the sample-level departures and their variances, the
//     purities held; eb_intervals: the intervals, with the profiles of
//     purities at a bound), each with the start it began from, the genes,
//     its Newton steps as iterations, its evaluations of the integrated
//     likelihood, converged, stopped (converged, step_limit or no_gain) and
//     objective (the integrated log-likelihood where it ended), and on the
//     last row the exact log-likelihood at the results, chosen and the
//     matched design's variance ratio; and the fit's columns after the exact
//     fit's, NaN on the exact rows and the same on every stage's row but
//     objective and rounds (the departures' rounds of their variances'
//     estimate): problem (none, not_finite where the exact fit's results
//     stand, not_positive where the integrated likelihood's curvature at its
//     maximum is not), the priors shift_mean, shift_var, var_df and
//     var_scale, the departures' offset_sd, strength_sd and
//     normal_offset_sd, their likelihood ratios against 0 offset_lr,
//     strength_lr and normal_offset_lr, departures_kept (the kinds their
//     tests kept in the intervals, comma-separated, or none),
//     shared_normal_offset and variance_factor; chosen is yes on the row
//     that gave the results;
//   bootstrap.tsv, with a bootstrap: one row per replicate (replicate, and
//     every tumor sample's purity);
//   covariance.tsv, for the empirical-Bayes fit: the covariance of the
//     logit purities, every part of their variance included (a row and a
//     column per tumor sample; NaN for a purity at a bound).
// The writers read expr, groups and results, which must outlive them.
std::vector<OutputFile> result_files(const Expression& expr, const std::vector<int>& groups,
                                     const Results& results);

// The word of purity.tsv's at_bound for KORVEL_INSIDE, KORVEL_AT_LOWER and
// KORVEL_AT_UPPER.
const char* bound_word(int at_bound);

}  // namespace korvel_cli

#endif  // KORVEL_CLI_RESULT_FILES_H
