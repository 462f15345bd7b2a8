// The results of a korvel run as the tool holds them: the library's outputs
// in its layouts, how the fit went, and the intervals of the purities. The
// output files are result_files.h's, the warnings warnings.h's.
// State: none.
#ifndef KORVEL_CLI_RESULTS_H
#define KORVEL_CLI_RESULTS_H

#include <cstddef>
#include <limits>
#include <vector>

#include "options.h"
#include "tables.h"

namespace korvel_cli {

// How the library fitted the purities: korvel_fit_report for the joint and
// reference fits; for the exact likelihood's fits the tool fills what applies
// from korvel_ml_fit's (korvel_eb_fit's) result (the method, starts, chosen, loglik, the
// per-start log-likelihoods and evaluations, at_bound).
struct FitSummary {
  bool ran = false;                // a fit completed; the fields below are its
  Method method = Method::kJoint;  // the method that fitted the purities
  int starts = 0;   // starts of the joint or maximum-likelihood fit
  int chosen = -1;  // the start that gave the purities
  int informative = 0;
  int mixed_cells = 0;
  bool flat = false;  // every evaluation of the joint fit gave the same value
  int evaluations = 0;
  // The chosen start's log-likelihood: for the joint fit the normalised one
  // that it maximises (korvel_fit_report's loglik), for the
  // maximum-likelihood fit the log-likelihood itself.
  double loglik = std::numeric_limits<double>::quiet_NaN();
  // Per start s: its log-likelihood (as loglik), its evaluations, whether the
  // minimiser stopped at its step cap, and sample j's purity at s * samples + j
  // (the joint fit's; the maximum-likelihood fit reports no per-start
  // purities).
  std::vector<double> start_loglik;
  std::vector<int> start_evaluations;
  std::vector<int> start_capped;
  std::vector<double> start_purity;
  std::vector<int> at_bound;  // per sample: KORVEL_INSIDE, KORVEL_AT_LOWER, KORVEL_AT_UPPER
};

// What else the maximum-likelihood fit reports (korvel_ml_fit), and of
// --method eb the exact fit it starts from.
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

// What the empirical-Bayes fit of --method eb reports (korvel_eb_fit's
// KorvelEbReport), beside the exact fit it starts from (MlReport).
struct EbStageReport {
  double objective = std::numeric_limits<double>::quiet_NaN();
  int steps = 0, evaluations = 0, rounds = 0;
  bool converged = false;
  int stop = -1;  // KORVEL_ML_STOP_*
};
struct EbReport {
  bool ran = false;
  // The priors of the genes' tumor parameters: muT - muN ~ Normal(shift_mean,
  // shift_var), varT ~ scaled inverse chi-square(var_df, var_scale).
  double shift_mean = std::numeric_limits<double>::quiet_NaN();
  double shift_var = std::numeric_limits<double>::quiet_NaN();
  double var_df = std::numeric_limits<double>::quiet_NaN();
  double var_scale = std::numeric_limits<double>::quiet_NaN();
  double objective = std::numeric_limits<double>::quiet_NaN();  // integrated log-likelihood
  // The exact log-likelihood at its purities, every other parameter at its
  // maximum (korvel_profile_loglik): comparable with the exact fit's.
  double loglik = std::numeric_limits<double>::quiet_NaN();
  int iterations = 0;  // Newton steps on the purities
  int evaluations = 0;
  bool converged = false;
  int stop = -1;     // KORVEL_ML_STOP_*
  int problem = 0;   // KORVEL_EB_OK or KORVEL_EB_NOT_*
  // The sample-level departures: the sds of the tumor offset, strength and
  // normal offset (NaN in the matched design), their likelihood ratios
  // against 0, the kinds kept in the intervals (bits 1, 2, 4), the offset the
  // mixtures' normal parts share, and the effective-genes factor.
  double offset_sd = std::numeric_limits<double>::quiet_NaN();
  double strength_sd = std::numeric_limits<double>::quiet_NaN();
  double normal_offset_sd = std::numeric_limits<double>::quiet_NaN();
  double offset_lr = std::numeric_limits<double>::quiet_NaN();
  double strength_lr = std::numeric_limits<double>::quiet_NaN();
  double normal_offset_lr = std::numeric_limits<double>::quiet_NaN();
  int departures_kept = 0;
  double shared_normal_offset = std::numeric_limits<double>::quiet_NaN();
  double variance_factor = std::numeric_limits<double>::quiet_NaN();
  EbStageReport stages[3];  // by KORVEL_EB_STAGE_*
  // Per sample (the tumor samples' entries): the fitted departures, the
  // share of the variance that goes with the error all samples share, the
  // parts of the variance (sample s part k at s * KORVEL_EB_PARTS + k) and
  // the covariance of the logit purities (samples x samples).
  std::vector<double> tumor_offset, tumor_strength, normal_offset, shared_share;
  std::vector<double> variance_part, purity_cov;
};

// The intervals of the purities, per sample (the tumor samples' entries are
// the results); a vector left empty means that interval was not computed.
struct Intervals {
  double level = 0.95;
  // The exact likelihood's fits: the standard error of logit(purity) and
  // the interval it gives (information_interval; one-sided for a purity at
  // a bound that has one).
  std::vector<double> se;
  std::vector<double> information_lower, information_upper;
  // Bootstrap: replicate b's purity of sample s at b * samples + s, and the
  // percentile interval of each sample's replicates.
  int replicates = 0;
  std::vector<double> replicate_purity;
  std::vector<double> bootstrap_lower, bootstrap_upper;
};

// What a run gives back, in the library's layouts.
// Whether the data can inform the purities at all (korvel_degenerate_data on
// the data as the fit took them): KORVEL_DEGENERATE_*, and its figures.
struct DataCheck {
  int verdict = 0;
  double statistic = std::numeric_limits<double>::quiet_NaN();
  double limit = std::numeric_limits<double>::quiet_NaN();
  int genes = 0;
};

struct Results {
  std::vector<double> purity;  // one per sample; tumor samples' entries are the results
  // gene g, sample s at g * samples + s, log2: the deconvolved tumor
  // expression (for the maximum-likelihood fit the posterior mean of log2 T)
  std::vector<double> matrix;
  std::vector<double> tumor_sd;  // the same layout: the posterior sd (the exact likelihood's fits)
  std::vector<double> normal_mean, normal_var, tumor_mean, tumor_var;  // one per gene, log2
  FitSummary fit;
  MlReport ml;
  EbReport eb;
  Intervals intervals;
  DataCheck data_check;
  // Per gene: 1 where the gene was left out of the fit (constant; its
  // estimates and deconvolved values are its one value, its variances 0);
  // empty: none.
  std::vector<char> left_out;
  // Per gene: 1 where the gene set the purities, 0 where it was fitted at
  // them; empty: every gene the fit takes set them.
  std::vector<char> sets_purity;
};

// The columns of the tumor samples, in order.
std::vector<std::size_t> tumor_samples(const std::vector<int>& groups);

// The interval at level of a purity from the standard error of its logit,
// one-sided at a bound (at_bound, KORVEL_*): the library's
// korvel_information_interval_bounded, which the R package's confint()
// gives too.
void information_interval(double purity, double se, int at_bound, double level, double* lower,
                          double* upper);

}  // namespace korvel_cli

#endif  // KORVEL_CLI_RESULTS_H
