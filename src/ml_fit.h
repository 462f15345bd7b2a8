// The exact maximum-likelihood fit of the mixing model (namespace korvel,
// ml_fit.cpp): the starts, their screening and the standard errors, behind the
// C entry points korvel_ml_default_options and korvel_ml_fit. Its parts: the
// cell integral (ml_cell_integral.h), the moderated normal variances
// (ml_moderated_variance.h), the passes over the cells (ml_passes.h), the
// block-arrow linear algebra of its Newton steps (ml_block_arrow.h) and the fit
// from one start (ml_start_fit.h).
//
// Everything here is reentrant: all working state lives in the caller's
// objects. The functions may throw std::bad_alloc and korvel::Interrupted;
// the exported entry point korvel_ml_fit catches both.
#ifndef KORVEL_ML_FIT_H
#define KORVEL_ML_FIT_H

#include <vector>

#include "base.h"
#include "korvelv1.h"
#include "ml_passes.h"
#include "ml_start_fit.h"
#include "output.h"

namespace korvel {

// The fit. Tumor samples are numbered in column order (tumor_column gives the
// column of each); genes in the order fitted (gene g of the problem's list).
struct MlFit {
  int status = KORVEL_DONE;
  int reason = KORVEL_ML_OK;
  std::vector<int> tumor_column;
  std::vector<double> purity, purity_se;  // per tumor sample; se on the logit scale
  std::vector<int> at_bound;              // KORVEL_INSIDE, _AT_LOWER, _AT_UPPER
  std::vector<double> normal_mean, normal_var, tumor_mean, tumor_var;  // per gene, log2
  std::vector<double> post_mean, post_sd;  // tumor t, gene g at g * tumors + t
  double loglik = 0;
  int chosen = -1;
  double prior_df = 0, prior_var = 0;
  double matched_ratio = 0;  // NaN in the unmatched design
  std::vector<MlStart> starts;
  int screened_genes = 0;  // genes the starts were compared on
  // Genes whose information block at the result is not positive definite
  // (two_step_standard_errors' not_positive).
  int singular_genes = 0;
  // The fit that gave the result: the chosen start, or, when the starts were
  // compared on fewer genes, the fit on all genes from the chosen start.
  MlStart final_fit;
};

// The exported routines' bodies.
void korvel_ml_default_options(KorvelMlOptions* options);
// *options, or the defaults where options is null.
KorvelMlOptions ml_options_or_defaults(const KorvelMlOptions* options);
// What a fit's body returns; KORVEL_INTERRUPTED where the user interrupted it
// and KORVEL_FAILED on any other exception (out of memory among them).
template <class F>
int fit_status(F&& body) noexcept {
  try {
    return body();
  } catch (const Interrupted&) {
    return KORVEL_INTERRUPTED;
  } catch (...) {
    return KORVEL_FAILED;
  }
}
int korvel_ml_fit(const double* data, const int* groups, int n_samples, int n_genes, int matched,
                  const KorvelMlOptions* options, KorvelMlResult* result) noexcept;

// Copies a fit that was not refused into the caller's record (korvel_ml_fit's
// layout: per-sample entries of the tumor samples, korvelft's cell layout).
void write_ml_result(const MlFit& fit, int n_samples, int n_genes, KorvelMlResult* result);

// The name of the first setting out of its range, or null.
const char* ml_bad_option(const KorvelMlOptions& options);
// The default start purities of starts starts (korvel_ml_start_purities).
void ml_start_purities(const KorvelMlOptions& options, int starts, double* purity);
// The exact log-likelihood of the tumor samples' values at the given
// purities (per sample, the tumor samples' entries read), maximised over the
// tumor parameters (and the matched design's variance ratio), the normal
// parameters as the fit estimates them: KORVEL_DONE, or KORVEL_REFUSED for a
// problem the fit refuses or a purity outside (0, 1).
int profile_loglik(const MlProblem& problem, const KorvelMlOptions& options, const double* purity,
                   double* loglik);
int korvel_profile_loglik(const double* data, const int* groups, int n_samples, int n_genes,
                          int matched, const double* purity, const KorvelMlOptions* options,
                          double* loglik) noexcept;

// The first tumor sample (group 1) that does not directly follow a normal
// sample (group 0), or -1: the matched design pairs each tumor sample with
// the sample before it (korvel_unpaired_tumor).
int unpaired_tumor(const int* groups, int samples);
// The checks of korvel_ml_fit: KORVEL_ML_OK or the reason for a refusal.
int check_ml_problem(const MlProblem& problem, const KorvelMlOptions& options);
// Fits the model; a refused problem gives status KORVEL_REFUSED and its reason.
MlFit fit_ml(const MlProblem& problem, const KorvelMlOptions& options);

}  // namespace korvel

#endif  // KORVEL_ML_FIT_H
