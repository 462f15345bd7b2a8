// Internal interface of the exact maximum-likelihood estimator (namespace
// korvel): the cell integral and its posterior moments (exact_likelihood.cpp),
// the moderated normal variances (moderated_variance.cpp), the block-arrow
// linear algebra of the Newton steps and the fit itself (ml_fit.cpp).
//
// Everything here is reentrant: all working state lives in the caller's
// objects. The functions may throw std::bad_alloc and korvel::Interrupted;
// the exported entry point korvel_ml_fit catches both.
#ifndef KORVEL_ML_FIT_H
#define KORVEL_ML_FIT_H

#include <cstddef>
#include <vector>

#include "korvelv1.h"

namespace korvel {

// --- The cell integral (exact_likelihood.cpp) ------------------------------

// One cell of a tumor sample: its observed log2 value z = log2 y with
// y = (1 - pi) 2^a + pi 2^b, a ~ Normal(mu_n, var_n) the log2 normal part and
// b ~ Normal(mu_t, var_t) the log2 tumor part. log2_pi and log2_rest are
// log2(pi) and log2(1 - pi), formed once per sample by the caller.
struct MixtureCell {
  double z;
  double log2_pi;
  double log2_rest;
  double mu_n, var_n;
  double mu_t, var_t;
};

// The cell's log-density and the posterior moments of e = a - mu_n and
// d = b - mu_t given z. Central moments are about the posterior means.
struct CellPosterior {
  double log_density = 0;  // natural log of the density of z (z on the log2 scale)
  double mean_e = 0, mean_d = 0;
  double var_e = 0, cov_ed = 0, var_d = 0;
  double m3_d = 0;      // E[(d - mean_d)^3]
  double m4_d = 0;      // E[(d - mean_d)^4]
  double c_e_d2 = 0;    // E[(e - mean_e)(d - mean_d)^2]
  // With normal moments asked for (the matched design's variance ratio):
  double m3_e = 0;      // E[(e - mean_e)^3]
  double m4_e = 0;      // E[(e - mean_e)^4]
  double c_e2_d = 0;    // E[(e - mean_e)^2 (d - mean_d)]
  double c_e2_d2 = 0;   // E[(e - mean_e)^2 (d - mean_d)^2]
  int nodes = 0;        // integrand evaluations of the quadrature
  bool converged = false;
};

// Scratch space of the quadrature (the first level of a cell that may have
// two modes); one per thread.
struct CellWorkspace {
  struct Node {
    double g, e, d;
  };
  std::vector<Node> nodes;
};

// The natural log of the density of z, and (moments true) the posterior
// moments; normal_moments adds the fourth-order moments that involve e twice.
// coarse: one trapezoid level, not refined (relative error about 1e-8 on cells
// of the usual shapes; the fit's early iterations use it).
void integrate_cell(const MixtureCell& cell, bool moments, bool normal_moments,
                    CellWorkspace& work, CellPosterior* out, bool coarse = false);

// --- Moderated variances (moderated_variance.cpp) --------------------------

double digamma(double x);
double trigamma(double x);
double tetragamma(double x);
// The y > 0 with trigamma(y) = x, for x > 0.
double trigamma_inverse(double x);

// The scaled inverse chi-square prior of the per-gene variances: df (may be
// +infinity: no spread beyond sampling) and scale var; genes the number of
// variances it was fitted to (0: no prior, every variance keeps its own value).
struct VariancePrior {
  double df = 0;
  double var = 0;
  int genes = 0;
};
// Fits the prior to sample variances s2 with df degrees of freedom each.
VariancePrior fit_variance_prior(const std::vector<double>& s2, double df);
// The posterior variance of a gene: (prior.df prior.var + df s2) / (prior.df + df).
double moderated_variance(double s2, double df, const VariancePrior& prior);

// --- The fit (ml_fit.cpp) --------------------------------------------------

// What the fit is given. Samples are columns of data (sample s, gene g at
// s * genes + g, log2); groups 0 normal, 1 tumor, anything else takes no part.
// gene_index, when not null, lists the genes to fit (gene_count entries,
// repeats allowed: the bootstrap's resampled genes); outputs then follow that
// list.
struct MlProblem {
  const double* data = nullptr;
  const int* groups = nullptr;
  int samples = 0;
  int genes = 0;
  bool matched = false;
  const int* gene_index = nullptr;
  int gene_count = 0;
};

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

// The checks of korvel_ml_fit: KORVEL_ML_OK or the reason for a refusal.
int check_ml_problem(const MlProblem& problem, const KorvelMlOptions& options);
// Fits the model; a refused problem gives status KORVEL_REFUSED and its reason.
MlFit fit_ml(const MlProblem& problem, const KorvelMlOptions& options);

// --- Pieces of the fit, for the tests and benchmarks -----------------------

// The parameters: per tumor sample the log of its purity; per gene the tumor
// mean and the log of the tumor variance; in the matched design the log of the
// variance ratio.
struct MlPoint {
  std::vector<double> theta;
  std::vector<double> mu, omega;
  double rho = 0;
};

// The block-arrow observed information (minus the Hessian of the
// log-likelihood) of a point: a dense block over the dense parameters (the
// log purities, then the log variance ratio in the matched design),
// a 2 x 2 block per gene over (tumor mean, log tumor variance), and the cross
// terms of every dense parameter with every gene.
struct BlockArrow {
  int dense = 0;
  int genes = 0;
  std::vector<double> dd;     // dense x dense, row-major
  std::vector<double> gene;   // per gene: (mu mu, mu omega, omega omega)
  std::vector<double> cross;  // gene g, dense i, k in {mu, omega} at (g * dense + i) * 2 + k
};

// The working data of a fit: tumor cells, normal parameters, the design.
struct MlData {
  int tumors = 0;
  int genes = 0;
  bool matched = false;
  std::vector<int> tumor_column;
  std::vector<double> z;     // tumor sample t, gene g at g * tumors + t
  std::vector<double> pair;  // matched: the paired normal sample's value, same layout
  std::vector<double> normal_mean, normal_var;  // per gene, log2, moderated and floored
  int normals = 0;          // normal samples
  VariancePrior prior;
  // Per gene the sampling variances of the normal parameters as estimated,
  // (mean, log variance) at 2g, 2g + 1: normal_var / normals and
  // 2 / (prior df + normals - 1), 0 for a variance at its floor. Only the
  // standard errors use them.
  std::vector<double> normal_sampling;
};
MlData prepare_ml_data(const MlProblem& problem, const KorvelMlOptions& options);

// The log-likelihood of a point, its gradient (dense parameters, then per gene
// mu and omega) and, when info is not null, its observed information.
double ml_loglik(const MlData& data, const MlPoint& point, std::vector<double>* gradient,
                 BlockArrow* info);

// One damped Newton step of the fit, nothing held: solves
// (info + lambda diag(scale)) delta = grad by the gene-block elimination and
// gives the quadratic model's increase. False when that matrix is not positive
// definite. The fit's own steps go through the same code.
bool ml_newton_step(const BlockArrow& info, const std::vector<double>& grad,
                    const std::vector<double>& scale, double lambda, std::vector<double>* delta,
                    double* increase);

// The variance of the dense parameters with the estimation of the normal
// parameters accounted for (the two-step estimator of Murphy & Topel 1985):
// S^-1 + S^-1 R S^-1, S the profiled information as below and R the
// information's cross terms with the normal parameters, profiled the same
// way, weighted by their sampling variances. normal_dense and normal_gene as
// a pass gives them (see ml_fit.cpp). Gives the standard errors (square roots
// of its diagonal); empty where profiled_standard_errors is.
std::vector<double> two_step_standard_errors(const BlockArrow& info, const std::vector<char>& held,
                                             const std::vector<double>& normal_dense,
                                             const std::vector<double>& normal_gene,
                                             const std::vector<double>& normal_sampling);

// The standard errors of the dense parameters (on their own scale, log
// purity) from the information with the gene parameters profiled out: the
// square roots of the diagonal of the inverse of the Schur complement. held
// marks, in the gradient's layout (dense parameters, then per gene mu and
// omega), parameters held at a bound: their rows and columns take no part and
// the standard errors of held dense parameters are NaN. A gene block that is
// not positive definite is left out (its gene taken as known). Empty when the
// Schur complement is not positive definite. info needs its cross terms.
std::vector<double> profiled_standard_errors(const BlockArrow& info, const std::vector<char>& held);

}  // namespace korvel

#endif  // KORVEL_ML_FIT_H
