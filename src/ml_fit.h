// The exact maximum-likelihood fit of the mixing model (namespace korvel,
// ml_fit.cpp): the starts, their screening and the fit from each, behind the C
// entry points korvel_ml_default_options and korvel_ml_fit. Its parts: the cell
// integral (exact_likelihood.h), the moderated normal variances
// (moderated_variance.h), the passes over the cells (ml_passes.h) and the
// block-arrow linear algebra of its Newton steps (block_arrow.h).
//
// Everything here is reentrant: all working state lives in the caller's
// objects. The functions may throw std::bad_alloc and korvel::Interrupted;
// the exported entry point korvel_ml_fit catches both.
#ifndef KORVEL_ML_FIT_H
#define KORVEL_ML_FIT_H

#include <vector>

#include "korvelv1.h"
#include "ml_passes.h"

namespace korvel {

// How one start's fit went (the counts as in KorvelMlResult).
struct MlStart {
  double start_purity = 0;
  double loglik = 0;
  int iterations = 0;
  int evaluations = 0;
  double gradient_norm = 0;
  bool converged = false;
};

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
  // The fit that gave the result: the chosen start, or, when the starts were
  // compared on fewer genes, the fit on all genes from the chosen start.
  MlStart final_fit;
};

// The exported routines' bodies.
void korvel_ml_default_options(KorvelMlOptions* options);
int korvel_ml_fit(const double* data, const int* groups, int n_samples, int n_genes, int matched,
                  const KorvelMlOptions* options, KorvelMlResult* result) noexcept;

// Copies a fit that was not refused into the caller's record (korvel_ml_fit's
// layout: per-sample entries of the tumor samples, korvelft's cell layout).
void write_ml_result(const MlFit& fit, int n_samples, int n_genes, KorvelMlResult* result);

// The checks of korvel_ml_fit: KORVEL_ML_OK or the reason for a refusal.
int check_ml_problem(const MlProblem& problem, const KorvelMlOptions& options);
// Fits the model; a refused problem gives status KORVEL_REFUSED and its reason.
MlFit fit_ml(const MlProblem& problem, const KorvelMlOptions& options);

}  // namespace korvel

#endif  // KORVEL_ML_FIT_H
