// The empirical-Bayes fit of the mixing model (namespace korvel, eb_fit.cpp):
// the purities by the likelihood with every gene's tumor parameters
// integrated out under priors fitted across genes (Laplace's method), from
// the exact fit (ml_fit.h), behind the C entry point korvel_eb_fit.
//
// Reentrant: all working state lives in the caller's objects. The functions
// may throw std::bad_alloc and korvel::Interrupted; korvel_eb_fit catches
// both.
#ifndef KORVEL_EB_FIT_H
#define KORVEL_EB_FIT_H

#include <vector>

#include "korvelv1.h"
#include "ml_fit.h"

namespace korvel {

// The priors of the genes' tumor parameters: muT - muN ~ Normal(shift_mean,
// shift_var), varT ~ scaled inverse chi-square(var_df, var_scale); var_df 0
// leaves the variances without a prior.
struct EbPriors {
  double shift_mean = 0, shift_var = 0;
  double var_df = 0, var_scale = 0;
};

// What one stage of the fit did (KorvelEbStage): its Newton steps, its
// evaluations of the integrated likelihood, its rounds, and whether it met
// its stopping rule.
struct EbStage {
  int steps = 0;
  int evaluations = 0;
  int rounds = 0;
  bool converged = false;
};
// The stages, in their order (KORVEL_EB_STAGE_*).
enum EbStageIndex { kEbPurities = 0, kEbDepartures = 1, kEbIntervals = 2 };

// The fit: the exact fit's record with the empirical-Bayes estimates in
// place of its purities, gene parameters, posterior moments and standard
// errors (where it fell back, the exact fit's own), and what the
// empirical-Bayes step did.
struct EbFit {
  MlFit fit;
  EbPriors priors;
  double objective = 0;  // the integrated log-likelihood at the result
  int iterations = 0;    // its Newton steps on the purities
  int evaluations = 0;   // its evaluations of the integrated likelihood
  bool converged = false;
  int fallback = KORVEL_EB_KEPT;  // KORVEL_EB_KEPT or why the exact fit stands
  // Per tumor sample: the standard error of logit(purity) from the curvature
  // of the integrated likelihood (NaN where there is none).
  std::vector<double> laplace_se;
  // The sample-level departures: the standard deviations of the tumor
  // offset, strength and normal offset (NaN where not in the model: the
  // normal offset in the matched design), and per tumor sample the fitted
  // departures; the effective-genes factor of the purities' variances.
  double effect_sd[3] = {0, 0, 0};
  std::vector<double> tumor_offset, tumor_strength, normal_offset;
  double shared_normal_offset = 0.0;
  double variance_factor = 1.0;
  EbStage stages[3];
};

// Fits the model; a refused problem gives status KORVEL_REFUSED and its reason.
EbFit fit_eb(const MlProblem& problem, const KorvelMlOptions& options);

// The integrated log-likelihood F at a point of the dense parameters
// (per tumor sample its log purity and, with effects, its tumor offset,
// strength and, unmatched, normal offset; then, matched, the log variance
// ratio; then the priors' mean shift and log shift variance and, with
// variances, the log of the variances' prior scale and of its degrees of
// freedom), the departures' variances effect_var, every gene profiled from
// (mu, omega), and its gradient; minus infinity where it is not defined.
// For the tests.
double eb_objective(const MlData& data, const KorvelMlOptions& options, bool variances,
                    bool effects, const double* effect_var, const std::vector<double>& dense,
                    const std::vector<double>& mu, const std::vector<double>& omega,
                    std::vector<double>* gradient);
// The priors fitted to an exact fit of the data.
EbPriors eb_priors(const MlData& data, const MlFit& ml);

int korvel_eb_fit(const double* data, const int* groups, int n_samples, int n_genes, int matched,
                  const KorvelMlOptions* options, KorvelMlResult* result,
                  KorvelEbReport* report) noexcept;

}  // namespace korvel

#endif  // KORVEL_EB_FIT_H
