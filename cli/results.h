// The results of korvel: what its output files hold, what it says about them
// on standard error, and when a result is no result at all.
//
// Each output file is a name and a writer of its text, so that a file of any
// size goes to disk piece by piece (result_folder.h puts the set in place).
// State: none.
#ifndef KORVEL_CLI_RESULTS_H
#define KORVEL_CLI_RESULTS_H

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tables.h"

namespace korvel_cli {

// How the library fitted the purities: korvel_fit_report for the joint and
// reference fits; for the maximum-likelihood fit the tool fills what applies
// from korvel_ml_fit's result (method, starts, chosen, loglik, the per-start
// log-likelihoods and evaluations, at_bound).
struct FitReport {
  // 0 joint fit, 1 reference fit (the library's proportion mode),
  // 2 maximum-likelihood fit; -1 no run
  int method = -1;
  int starts = 0;   // starts of the joint or maximum-likelihood fit
  int chosen = -1;  // the start that gave the purities
  int informative = 0;
  long long mixed_cells = 0;
  bool flat = false;  // every evaluation of the joint fit gave the same value
  int evaluations = 0;
  double loglik = std::numeric_limits<double>::quiet_NaN();
  // Per start s: its log-likelihood, its evaluations, whether the minimiser
  // stopped at its step cap, and sample j's purity at s * samples + j (the
  // joint fit's; the maximum-likelihood fit reports no per-start purities).
  std::vector<double> start_loglik;
  std::vector<int> start_evaluations;
  std::vector<int> start_capped;
  std::vector<double> start_purity;
  std::vector<int> at_bound;  // per sample: KORVEL_INSIDE, KORVEL_AT_LOWER, KORVEL_AT_UPPER
};

// What else the maximum-likelihood fit reports (korvel_ml_fit).
struct MlReport {
  // Per start: the purity every tumor sample started from, the iterations
  // (alternation rounds and Newton steps), the largest absolute gradient
  // entry where it stopped, whether the stopping rule was met, and why it
  // stopped (KORVEL_ML_STOP_*).
  std::vector<double> start_purity;
  std::vector<int> start_iterations;
  std::vector<double> start_gradient;
  std::vector<int> start_converged;
  std::vector<int> start_stop;
  int genes = 0;           // genes of the data
  int screened_genes = 0;  // genes the starts were compared on (genes: all)
  // The fit that gave the result: the chosen start, or, when the starts were
  // compared on fewer genes, the chosen start's fit on all genes.
  int iterations = 0;
  int evaluations = 0;
  double gradient = std::numeric_limits<double>::quiet_NaN();
  bool converged = false;
  int stop = -1;
  // The prior of the normal variances (degrees of freedom, possibly infinite,
  // and scale) and, in the matched design, the variance ratio (NaN otherwise).
  double prior_df = std::numeric_limits<double>::quiet_NaN();
  double prior_var = std::numeric_limits<double>::quiet_NaN();
  double matched_ratio = std::numeric_limits<double>::quiet_NaN();
  // Genes whose block of the observed information at the result is not
  // positive definite (KorvelMlResult.singular_genes).
  int singular_genes = 0;
};

// The intervals of the purities, per sample (the tumor samples' entries are
// the results); a vector left empty means that interval was not computed.
struct Intervals {
  double level = 0.95;
  // Maximum-likelihood fit: the standard error of logit(purity) and the
  // interval it gives (information_interval).
  std::vector<double> se;
  std::vector<double> information_lower, information_upper;
  // Bootstrap: replicate b's purity of sample s at b * samples + s, and the
  // percentile interval of each sample's replicates.
  int replicates = 0;
  std::vector<double> replicate_purity;
  std::vector<double> bootstrap_lower, bootstrap_upper;
};

// What a run gives back, in the library's layouts.
struct Results {
  std::vector<double> purity;  // one per sample; tumor samples' entries are the results
  // gene g, sample s at g * samples + s, log2: the deconvolved tumor
  // expression (for the maximum-likelihood fit the posterior mean of log2 T)
  std::vector<double> matrix;
  std::vector<double> tumor_sd;  // the same layout: the posterior sd (maximum likelihood only)
  std::vector<double> normal_mean, normal_var, tumor_mean, tumor_var;  // one per gene, log2
  FitReport fit;
  MlReport ml;
  Intervals intervals;
};

// The quantile function of the standard normal distribution, for 0 < p < 1.
double normal_quantile(double p);

// The interval at level of a purity from the standard error of its logit:
// logit(purity) -/+ z se, z the (1 + level) / 2 quantile of the standard
// normal distribution, mapped back to purities, so that both bounds lie in
// (0, 1) (but that a bound some 37 or more units out on the logit scale
// rounds to 0 or 1). NaN bounds where the purity or se is not a finite
// number.
void information_interval(double purity, double se, double level, double* lower,
                          double* upper);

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

// Every name korvel may write into its output folder.
extern const char* const kResultNames[6];

// Tab-separated, with a header line each:
//   purity.tsv: sample, purity, then with an interval lower and upper (the
//     information interval of the maximum-likelihood fit, otherwise the
//     bootstrap's), with both bootstrap_lower and bootstrap_upper (the
//     bootstrap beside the information), for the maximum-likelihood fit
//     se_logit, and last at_bound;
//   tumor_expression.tsv (genes x tumor samples), and for the
//     maximum-likelihood fit tumor_sd.tsv beside it;
//   genes.tsv: the per-gene estimates;
//   fit.tsv, for the joint fit: one row per start (start, loglik,
//     evaluations, step_cap, chosen, and every tumor sample's purity at the
//     start's best point); for the maximum-likelihood fit: one row per start
//     (start, start_purity, genes, loglik, iterations, evaluations, gradient,
//     converged, stopped (converged, step_limit, no_gain or screened: why it
//     stopped), chosen, prior_df, prior_var, and on the row of the result
//     matched_ratio and singular_genes, NaN on the others) and, when the
//     starts were compared on fewer genes, the chosen start's fit on all
//     genes as a last row;
//   bootstrap.tsv, with a bootstrap: one row per replicate (replicate, and
//     every tumor sample's purity).
// The writers read expr, groups and results, which must outlive them.
std::vector<OutputFile> result_files(const Expression& expr, const std::vector<int>& groups,
                                     const Results& results);

// The line that says why the purities are no fit of the data, or "" when they
// are: the joint fit's objective was flat (every evaluation gave the same
// value, so the minimiser never moved from its random start).
std::string unfitted(const Results& results);

// What korvel warns about a fitted result, one line per problem, each opening
// with the file it concerns: the starts of the joint fit disagree or stopped
// at the step cap; the maximum-likelihood fit did not converge, or its starts
// converged to different maxima; purities at a bound of the fit; purities
// without an information interval; bootstrap intervals on few replicates, or
// that do not hold their estimate; fewer than half of the mixed cells
// informative (unmatched design); values that are not finite numbers; genes
// without variance.
std::vector<std::string> result_warnings(const Expression& expr, const std::vector<int>& groups,
                                         const Results& results, bool matched);

// The most a sample's purity may differ between the chosen start and another
// that converged before the starts are said to disagree.
constexpr double kStartSpread = 0.05;

// The most a converged start of the maximum-likelihood fit may end below the
// chosen start's log-likelihood before the starts are said to disagree: half
// the 0.95 quantile of the chi-square distribution with one degree of freedom
// per tumor sample, as the R package has it. A start that ends farther below
// lies outside the best purities' 95% likelihood-ratio region, so the data
// tell the two maxima apart, and a yet higher one may exist; maxima closer
// than that (on model data gaps of up to about 4, purities within 0.03) are
// one as far as the data can say.
double start_loglik_spread(int tumors);

}  // namespace korvel_cli

#endif  // KORVEL_CLI_RESULTS_H
