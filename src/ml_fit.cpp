// The exact maximum-likelihood fit of the mixing model: the starts, their
// screening, the standard errors at the chosen point, and the C entry points
// korvel_ml_default_options and korvel_ml_fit. The model and its derivatives
// are ml_passes.cpp's, the fit from one start ml_start_fit.cpp's.
//
// Screening the starts: every start runs its alternation and screen_steps
// Newton steps; the start with the highest log-likelihood then runs to
// convergence (the first on ties). With more genes than screen_genes, the
// starts are screened on an evenly spaced subset of that many genes, and the
// winner's purities (and its parameters of the subset's genes) start the fit
// on all genes.
//
// Standard errors: those of the theta_j are the square roots of the diagonal
// of the inverse of the Schur complement of the undamped information at the
// chosen point, that is of the inverse of the full information with the gene
// parameters (and r) profiled out; the normal parameters are estimates too
// (from the normal samples), and their sampling variances enter as in a
// two-step estimator (Murphy & Topel 1985, "Estimation and inference in
// two-step econometric models", J. Business & Economic Statistics 3,
// 370-379): V = S^-1 + S^-1 R S^-1, R the profiled cross information with the
// normal parameters weighted by their sampling variances. Those of logit(pi_j)
// = theta_j - log(1 - pi_j) follow by the delta method, divided by 1 - pi_j.
// Purities at a bound have none.
//
// Reproducibility: the passes (ml_passes.cpp) and the block-arrow solver
// (ml_block_arrow.cpp) give the same bits at every thread count, and everything
// else here runs on the calling thread.
//
// State: none beyond the caller's objects. Progress and interrupts through
// output.cpp's hooks, on the calling thread.
#include "ml_fit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "base.h"
#include "ml_block_arrow.h"
#include "ml_passes.h"
#include "ml_start_fit.h"
#include "output.h"

namespace korvel {
namespace {

// The default starts: korvel_ml_start_purities for three starts.
const double kDefaultStarts[] = {0.3, 0.5, 0.7};

bool in_open_unit(double v) { return v > 0 && v < 1; }

}  // namespace

const char* ml_bad_option(const KorvelMlOptions& o) {
  if (!(o.starts >= 1)) return "starts";
  if (!in_open_unit(o.purity_lower)) return "purity_lower";
  if (!in_open_unit(o.purity_upper) || !(o.purity_lower < o.purity_upper)) return "purity_upper";
  if (!(o.normal_var_floor > 0) || !std::isfinite(o.normal_var_floor)) return "normal_var_floor";
  if (!(o.tumor_var_floor > 0) || !std::isfinite(o.tumor_var_floor)) return "tumor_var_floor";
  if (!(o.ratio_lower > 0)) return "ratio_lower";
  if (!(o.ratio_lower <= o.ratio_upper) || !std::isfinite(o.ratio_upper)) return "ratio_upper";
  if (!(o.ratio_start >= o.ratio_lower && o.ratio_start <= o.ratio_upper)) return "ratio_start";
  if (!(o.alternations >= 0)) return "alternations";
  if (!(o.max_newton >= 0)) return "max_newton";
  if (!(o.tolerance > 0) || !std::isfinite(o.tolerance)) return "tolerance";
  if (!(o.screen_genes >= 0)) return "screen_genes";
  if (!(o.screen_steps >= 0)) return "screen_steps";
  if (o.start_purity == nullptr) return "start_purity";
  for (int k = 0; k < o.starts; ++k) {
    const double v = o.start_purity[k];
    if (!(v >= o.purity_lower && v <= o.purity_upper)) return "start_purity";
  }
  return nullptr;
}

// The nearest double to (3 (n - 1) + 4 k) / (10 (n - 1)), a quotient of two
// whole numbers that doubles hold exactly, so that every start is the double
// nearest to its exact value whatever the platform.
void ml_start_purities(const KorvelMlOptions& o, int starts, double* purity) {
  for (int k = 0; k < starts; ++k) {
    const double v = starts == 1 ? 0.5
                                 : (3.0 * (starts - 1) + 4.0 * k) / (10.0 * (starts - 1));
    purity[k] = std::min(std::max(v, o.purity_lower), o.purity_upper);
  }
}

// --- Checks and the whole fit ---------------------------------------------

// Every tumor sample (group 1) must directly follow a normal sample (group
// 0), its patient's own; samples of other codes take no part but break a
// pair all the same.
int unpaired_tumor(const int* groups, int samples) {
  for (int s = 0; s < samples; ++s) {
    if (groups[s] == 1 && (s == 0 || groups[s - 1] != 0)) return s;
  }
  return -1;
}

int check_ml_problem(const MlProblem& pr, const KorvelMlOptions& o) {
  if (ml_bad_option(o) != nullptr) return KORVEL_ML_BAD_OPTIONS;
  int normals = 0, tumors = 0;
  for (int s = 0; s < pr.samples; ++s) {
    normals += pr.groups[s] == 0;
    tumors += pr.groups[s] == 1;
  }
  if (normals < 2) return KORVEL_ML_TOO_FEW_NORMALS;
  if (tumors < 2) return KORVEL_ML_TOO_FEW_TUMORS;
  const int genes = pr.gene_index != nullptr ? pr.gene_count : pr.genes;
  if (genes < 1 || pr.genes < 1) return KORVEL_ML_NO_GENES;
  if (pr.matched && unpaired_tumor(pr.groups, pr.samples) >= 0) return KORVEL_ML_UNPAIRED;
  for (int s = 0; s < pr.samples; ++s) {
    if (pr.groups[s] != 0 && pr.groups[s] != 1) continue;
    const double* col = pr.data + static_cast<std::size_t>(s) * pr.genes;
    for (int k = 0; k < genes; ++k) {
      const int g = pr.gene_index != nullptr ? pr.gene_index[k] : k;
      if (!std::isfinite(col[g])) return KORVEL_ML_NOT_FINITE;
    }
  }
  return KORVEL_ML_OK;
}

MlFit fit_ml(const MlProblem& problem, const KorvelMlOptions& options) {
  MlFit fit;
  fit.reason = check_ml_problem(problem, options);
  if (fit.reason != KORVEL_ML_OK) {
    fit.status = KORVEL_REFUSED;
    return fit;
  }
  const MlData data = prepare_ml_data(problem, options);
  const int nt = data.tumors, ng = data.genes, nd = dense_size(data);
  fit.tumor_column = data.tumor_column;
  fit.prior_df = data.prior.genes > 0 ? data.prior.df : 0.0;
  fit.prior_var = data.prior.genes > 0 ? data.prior.var : kNaN;
  fit.normal_mean = data.normal_mean;
  fit.normal_var = data.normal_var;

  // The starts, screened on all genes or on an evenly spaced subset of them.
  const Box box = box_of(data, options);
  const bool on_subset = options.screen_genes > 0 && ng > options.screen_genes;
  std::vector<int> subset;
  if (on_subset) {
    for (int k = 0; k < options.screen_genes; ++k) {
      subset.push_back(static_cast<int>(static_cast<long long>(k) * ng / options.screen_genes));
    }
  }
  const MlData sub = on_subset ? subset_of(data, subset) : MlData();
  const MlData& compared = on_subset ? sub : data;
  const Box sub_box = on_subset ? box_of(sub, options) : Box();
  const Box& compared_box = on_subset ? sub_box : box;
  const int reported = options.starts + (on_subset ? 1 : 0);
  // Every start takes screen_steps Newton steps (all it needs when
  // screen_steps is 0); the best then goes on to convergence.
  const int first_steps = options.screen_steps > 0 ? options.screen_steps : options.max_newton;
  std::vector<StartFit> fits;
  fits.reserve(static_cast<std::size_t>(options.starts));
  fit.screened_genes = compared.genes;
  for (int k = 0; k < options.starts; ++k) {
    MlPoint x;
    x.theta.assign(static_cast<std::size_t>(nt), std::log(options.start_purity[k]));
    x.log_ratio = data.matched ? std::log(options.ratio_start) : 0.0;
    fits.emplace_back(compared, options, compared_box, k, reported);
    StartFit& f = fits.back();
    f.begin(std::vector<char>(static_cast<std::size_t>(compared.genes), 0), std::move(x));
    f.steps(first_steps);
    f.suspend();
    if (fit.chosen < 0 || f.loglik() > fits[static_cast<std::size_t>(fit.chosen)].loglik()) fit.chosen = k;
  }
  StartFit& winner = fits[static_cast<std::size_t>(fit.chosen)];
  winner.steps(options.max_newton);
  winner.finish();
  for (const StartFit& f : fits) {
    fit.starts.push_back(f.record());
    fit.starts.back().start_purity = options.start_purity[fit.starts.size() - 1];
  }
  fit.final_fit = winner.record();
  MlPoint best = winner.point();
  fits.clear();
  if (on_subset) {
    // The winner on all genes: its purities, and its parameters for the genes
    // it was fitted on.
    MlPoint x;
    x.theta = best.theta;
    x.log_ratio = best.log_ratio;
    x.mu.assign(static_cast<std::size_t>(ng), 0.0);
    x.omega.assign(static_cast<std::size_t>(ng), 0.0);
    std::vector<char> given(static_cast<std::size_t>(ng), 0);
    for (std::size_t k = 0; k < subset.size(); ++k) {
      const std::size_t g = static_cast<std::size_t>(subset[k]);
      x.mu[g] = best.mu[k];
      x.omega[g] = best.omega[k];
      given[g] = 1;
    }
    StartFit all(data, options, box, options.starts, reported);
    all.begin(given, std::move(x));
    all.steps(options.max_newton);
    all.finish();
    fit.final_fit = all.record();
    fit.final_fit.start_purity = options.start_purity[fit.chosen];
    best = all.point();
  }

  // The chosen point once more: posterior moments and the information.
  fit.post_mean.assign(static_cast<std::size_t>(nt) * ng, kNaN);
  fit.post_sd.assign(static_cast<std::size_t>(nt) * ng, kNaN);
  Pass pass;
  PassRequest req;
  req.cross = true;
  req.post_mean = fit.post_mean.data();
  req.post_sd = fit.post_sd.data();
  std::vector<double> normal_dense, normal_gene;
  req.normal_dense = &normal_dense;
  req.normal_gene = &normal_gene;
  run_pass(data, best, req, &pass);
  fit.loglik = pass.loglik;

  // Purities at a bound have no standard error; every parameter at a bound
  // is held there for the others' standard errors.
  const std::vector<double> v = flatten(best, nd);
  std::vector<char> held(v.size(), 0);
  for (std::size_t i = 0; i < v.size(); ++i) held[i] = v[i] <= box.lo[i] || v[i] >= box.hi[i];
  fit.purity.resize(static_cast<std::size_t>(nt));
  fit.at_bound.resize(static_cast<std::size_t>(nt));
  for (std::size_t j = 0; j < static_cast<std::size_t>(nt); ++j) {
    const int where = v[j] <= box.lo[j] ? KORVEL_AT_LOWER : v[j] >= box.hi[j] ? KORVEL_AT_UPPER : KORVEL_INSIDE;
    fit.at_bound[j] = where;
    fit.purity[j] = where == KORVEL_AT_LOWER   ? options.purity_lower
                    : where == KORVEL_AT_UPPER ? options.purity_upper
                                               : purity_of(v[j]);
  }
  // A gene block without information in some direction (a tumor part the
  // data cannot see) takes that direction as known; one that is indefinite
  // (the point is no maximum in that gene) leaves no standard errors. Both
  // are counted for the fit report.
  const std::vector<double> se =
      two_step_standard_errors(pass.info, held, normal_dense, normal_gene, data.normal_sampling,
                               pass.scale.data(), &fit.singular_genes);
  fit.purity_se.assign(static_cast<std::size_t>(nt), kNaN);
  for (std::size_t j = 0; j < static_cast<std::size_t>(nt) && !se.empty(); ++j) {
    fit.purity_se[j] = se[j] / (1.0 - fit.purity[j]);
  }

  fit.tumor_mean = best.mu;
  fit.tumor_var.resize(static_cast<std::size_t>(ng));
  for (int g = 0; g < ng; ++g) fit.tumor_var[static_cast<std::size_t>(g)] = std::exp(best.omega[static_cast<std::size_t>(g)]);
  // A ratio at a bound is that bound, as a purity at its bound is.
  if (data.matched) {
    const double lr = v[static_cast<std::size_t>(nt)];
    fit.matched_ratio = lr <= box.lo[static_cast<std::size_t>(nt)]   ? options.ratio_lower
                        : lr >= box.hi[static_cast<std::size_t>(nt)] ? options.ratio_upper
                                                                     : std::exp(lr);
  } else {
    fit.matched_ratio = kNaN;
  }
  return fit;
}

// --- The C entry points ------------------------------------------------------

void korvel_ml_default_options(KorvelMlOptions* o) {
  o->starts = 3;
  o->start_purity = kDefaultStarts;
  o->purity_lower = 0.001;
  o->purity_upper = 0.999;
  o->normal_var_floor = 1e-4;
  o->tumor_var_floor = 1e-2;
  o->moderate = 1;
  o->ratio_lower = 0.05;
  o->ratio_upper = 4.0;
  o->ratio_start = 0.25;
  o->alternations = 1;
  o->max_newton = 100;
  o->tolerance = 1e-9;
  o->screen_genes = 2000;
  o->screen_steps = 8;
}

KorvelMlOptions ml_options_or_defaults(const KorvelMlOptions* options) {
  if (options != nullptr) return *options;
  KorvelMlOptions defaults;
  korvel::korvel_ml_default_options(&defaults);
  return defaults;
}

void write_ml_result(const MlFit& fit, int n_samples, int n_genes, KorvelMlResult* r) {
  const std::size_t ns = static_cast<std::size_t>(n_samples);
  for (std::size_t j = 0; j < fit.tumor_column.size(); ++j) {
    const std::size_t s = static_cast<std::size_t>(fit.tumor_column[j]);
    if (r->purity != nullptr) r->purity[s] = fit.purity[j];
    if (r->purity_se != nullptr) r->purity_se[s] = fit.purity_se[j];
    if (r->at_bound != nullptr) r->at_bound[s] = fit.at_bound[j];
  }
  auto copy = [](const std::vector<double>& v, double* to) {
    if (to != nullptr) std::copy(v.begin(), v.end(), to);
  };
  copy(fit.normal_mean, r->normal_mean);
  copy(fit.normal_var, r->normal_var);
  copy(fit.tumor_mean, r->tumor_mean);
  copy(fit.tumor_var, r->tumor_var);
  const std::size_t nt = fit.tumor_column.size();
  // Tumor-major per gene inside the fit; korvelft's layout outside.
  auto spread = [&](const std::vector<double>& v, double* to) {
    if (to == nullptr) return;
    std::fill(to, to + ns * static_cast<std::size_t>(n_genes), kNaN);
    for (std::size_t g = 0; g < static_cast<std::size_t>(n_genes); ++g) {
      for (std::size_t j = 0; j < nt; ++j) {
        to[g * ns + static_cast<std::size_t>(fit.tumor_column[j])] = v[g * nt + j];
      }
    }
  };
  spread(fit.post_mean, r->tumor_post_mean);
  spread(fit.post_sd, r->tumor_post_sd);
  for (std::size_t k = 0; k < fit.starts.size(); ++k) {
    const MlStart& s = fit.starts[k];
    if (r->start_loglik != nullptr) r->start_loglik[k] = s.loglik;
    if (r->start_iterations != nullptr) r->start_iterations[k] = s.iterations;
    if (r->start_evaluations != nullptr) r->start_evaluations[k] = s.evaluations;
    if (r->start_gradient != nullptr) r->start_gradient[k] = s.gradient_norm;
    if (r->start_converged != nullptr) r->start_converged[k] = s.converged ? 1 : 0;
    if (r->start_stop != nullptr) r->start_stop[k] = s.stop;
  }
  const MlStart& c = fit.final_fit;
  r->loglik = fit.loglik;
  r->chosen = fit.chosen;
  r->iterations = c.iterations;
  r->evaluations = c.evaluations;
  r->gradient_norm = c.gradient_norm;
  r->converged = c.converged ? 1 : 0;
  r->stop = c.stop;
  r->prior_df = fit.prior_df;
  r->prior_var = fit.prior_var;
  r->matched_ratio = fit.matched_ratio;
  r->screened_genes = fit.screened_genes;
  r->singular_genes = fit.singular_genes;
}

int profile_loglik(const MlProblem& problem, const KorvelMlOptions& options, const double* purity,
                   double* loglik) {
  if (check_ml_problem(problem, options) != KORVEL_ML_OK) return KORVEL_REFUSED;
  const MlData data = prepare_ml_data(problem, options);
  Box box = box_of(data, options);
  MlPoint x;
  for (std::size_t j = 0; j < data.tumor_column.size(); ++j) {
    const double p = purity[data.tumor_column[j]];
    if (!(p > 0 && p < 1)) return KORVEL_REFUSED;
    // The purity held: its bounds meet at it.
    x.theta.push_back(std::log(p));
    box.lo[j] = box.hi[j] = x.theta.back();
  }
  x.log_ratio = data.matched ? std::log(options.ratio_start) : 0.0;
  QuietOutput quiet;  // no progress lines of a fit the caller did not ask for
  StartFit fit(data, options, box, 0, 1);
  fit.begin(std::vector<char>(static_cast<std::size_t>(data.genes), 0), std::move(x));
  fit.steps(options.max_newton);
  fit.finish();
  *loglik = fit.loglik();
  return KORVEL_DONE;
}

int korvel_ml_fit(const double* data, const int* groups, int n_samples, int n_genes, int matched,
                  const KorvelMlOptions* options, KorvelMlResult* r) noexcept {
  return fit_status([&] {
    const KorvelMlOptions o = ml_options_or_defaults(options);
    const MlFit fit = fit_ml(MlProblem{data, groups, n_samples, n_genes, matched != 0}, o);
    r->reason = fit.reason;
    r->bad_option = fit.reason == KORVEL_ML_BAD_OPTIONS ? ml_bad_option(o) : nullptr;
    if (fit.status != KORVEL_DONE) return fit.status;
    write_ml_result(fit, n_samples, n_genes, r);
    return static_cast<int>(KORVEL_DONE);
  });
}

int korvel_profile_loglik(const double* data, const int* groups, int n_samples, int n_genes,
                          int matched, const double* purity, const KorvelMlOptions* options,
                          double* loglik) noexcept {
  return fit_status([&] {
    return profile_loglik(MlProblem{data, groups, n_samples, n_genes, matched != 0},
                          ml_options_or_defaults(options), purity, loglik);
  });
}

}  // namespace korvel

extern "C" {

KORVEL_API int korvel_profile_loglik(const double* data, const int* groups, int n_samples,
                                     int n_genes, int matched, const double* purity,
                                     const KorvelMlOptions* options, double* loglik) {
  return korvel::korvel_profile_loglik(data, groups, n_samples, n_genes, matched, purity, options,
                                       loglik);
}

KORVEL_API void korvel_ml_default_options(KorvelMlOptions* options) {
  korvel::korvel_ml_default_options(options);
}

KORVEL_API void korvel_ml_start_purities(const KorvelMlOptions* options, int starts,
                                         double* purity) {
  korvel::ml_start_purities(korvel::ml_options_or_defaults(options), starts, purity);
}

KORVEL_API const char* korvel_ml_bad_option(const KorvelMlOptions* options) {
  return korvel::ml_bad_option(korvel::ml_options_or_defaults(options));
}

KORVEL_API int korvel_ml_fit(const double* data, const int* groups, int n_samples, int n_genes,
                             int matched, const KorvelMlOptions* options,
                             KorvelMlResult* result) {
  return korvel::korvel_ml_fit(data, groups, n_samples, n_genes, matched, options, result);
}

}  // extern "C"
