// The exact fit's gene estimates with the purities held, and its C entry
// point korvel_ml_genes_at_purity: how the genes that did not set the
// purities get their normal and tumor estimates and their deconvolved
// values.
//
// Model. The exact fit's (ml_passes.cpp): given the purities pi_j (and, in
// the matched design, the variance ratio r), the likelihood of the tumor
// cells separates over the genes, each gene's a function of its tumor mean
// mu and log variance omega alone; its normal parameters come from the
// normal samples as in the fit (their variances moderated towards a prior
// fitted to the genes given here). So these genes' estimates are the
// maximum-likelihood estimates at the purities, each gene fitted on its own:
//   1. the fit's starting values: each cell's log2 tumor value if its normal
//      part took its expected share (at least kLeastShare of the value left
//      to the tumor part), their mean and variance;
//   2. options.alternations rounds of EM (Dempster, Laird & Rubin 1977): mu
//      the mean of the cells' posterior means of log2 T, var_t the mean
//      posterior second moment about it;
//   3. trust-region Newton steps on (mu, omega) (Nocedal & Wright 2006,
//      "Numerical Optimization", 2nd ed., Springer, algorithm 4.1), the
//      step the exact fit's own for a gene block (trust_step, Moré &
//      Sorensen 1983) within a radius in the metric of the damping's scale
//      D: the observed information's diagonal, at least kScaleShare of the
//      complete-data information's. A step is taken when the gene's
//      log-likelihood rises by more than kLeastGainRatio of the model's
//      prediction; the radius doubles after a step that the model predicted
//      well and falls fourfold after one it declines.
// The gene's score and observed information in (mu, omega) are the
// posterior moments of the complete-data scores by Fisher's and Louis'
// identities (Louis 1982), as ml_passes.cpp derives them:
//   S_mu = E[d] / var_t,  S_omega = -1/2 + E[d^2] / (2 var_t),
//   I_mu,mu = 1 / var_t - Var d / var_t^2,
//   I_mu,omega = E[d] / var_t - Cov(d, d^2) / (2 var_t^2),
//   I_omega,omega = E[d^2] / (2 var_t) - Var(d^2) / (4 var_t^2).
// Stopping rule, as the fit's: the model's increase for the step is below
// tolerance per tumor cell, first with the coarse rule of the cell integral
// and then with the full one; or max_newton steps; or the radius falls below
// kRadiusMin. The posterior moments of each cell at the result are its
// deconvolved value and standard deviation, as in the fit. Bounds: those of
// the fit (box_of).
//
// Why maximum likelihood and not the empirical-Bayes fit's posterior modes:
// the empirical-Bayes priors (eb_fit.cpp) describe the genes that set the
// purities, chosen for their tumor-normal difference; the other genes are
// mostly alike in tumor and normal cells, so those priors would pull them
// towards differences they do not have.
//
// Why gene by gene: the joint fit's Newton steps would carry a dense block
// over the purities that are held, and one damping for all genes, so that
// every gene would take as many passes as the slowest; here a gene that has
// converged is not integrated again. Each gene is fitted the same way on
// whatever thread, and the log-likelihood summed in gene order: the same bits
// at every thread count.
//
// State: none beyond the caller's objects; no progress (the caller's fit has
// reported its own), interrupts through output.cpp's hook.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "ml_cell_integral.h"
#include "base.h"
#include "parallel.h"
#include "ml_fit.h"
#include "ml_passes.h"
#include "ml_start_fit.h"

namespace korvel {
namespace {

// As the exact fit's (ml_start_fit.cpp, ml_passes.cpp): the least tumor
// share of a cell's value for the starting values, the share of the
// complete-data information that the scale keeps at least, the gain ratio
// that takes a step, and the trust region's radius.
constexpr double kLeastShare = 0.05;
constexpr double kScaleShare = 1e-2;
constexpr double kLeastGainRatio = 1e-4;
constexpr double kRadiusStart = 1.0;
constexpr double kRadiusMin = 1e-4;
constexpr double kRadiusMax = 16.0;
// Cost of one gene's fit per tumor cell in the units of parallel_for: some
// ten integrals of about 50 grid points.
constexpr double kGeneCellWork = 500.0;

// One gene's cells at (mu, omega): the log-likelihood, score, observed and
// complete-data information, EM's sums and each cell's posterior mean and sd
// of log2 T.
struct GeneFit {
  double loglik = 0, g_mu = 0, g_om = 0, i_mm = 0, i_mo = 0, i_oo = 0, c_mu = 0, c_om = 0;
  double em_a = 0, em_b = 0;
  std::vector<double> post_mean, post_sd;
};

// What every gene of a problem shares: its data, the purities' log2 terms,
// the variance ratio and the bounds.
struct HeldPurities {
  const MlData& data;
  std::vector<double> lp, lq;  // log2(pi), log2(1 - pi) per tumor sample
  double ratio = 1.0;
  const Box& box;
};

void gene_cells(const HeldPurities& h, int g, double mu, double omega, bool coarse,
                CellWorkspace& ws, GeneFit* out) {
  const MlData& data = h.data;
  const std::size_t gs = static_cast<std::size_t>(g), nt = static_cast<std::size_t>(data.tumors);
  const double var_t = std::exp(omega), it = 1.0 / var_t;
  const double var_n = data.matched ? h.ratio * data.normal_var[gs] : data.normal_var[gs];
  GeneFit& o = *out;
  o.loglik = o.g_mu = o.g_om = o.i_mm = o.i_mo = o.i_oo = o.c_mu = o.c_om = o.em_a = o.em_b = 0;
  o.post_mean.resize(nt);
  o.post_sd.resize(nt);
  CellPosterior post;
  for (std::size_t j = 0; j < nt; ++j) {
    const std::size_t cell = gs * nt + j;
    const MixtureCell c{data.z[cell], h.lp[j], h.lq[j],
                        data.matched ? data.pair[cell] : data.normal_mean[gs], var_n, mu, var_t};
    integrate_cell(c, true, false, ws, &post, coarse);
    const double md = post.mean_d, vd = post.var_d;
    const double ed2 = vd + md * md;
    const double cov_d_d2 = 2 * md * vd + post.m3_d;
    const double var_d2 = 4 * md * md * vd + 4 * md * post.m3_d + post.m4_d - vd * vd;
    add_gene_cell(o, post.log_density, md, vd, ed2, cov_d_d2, var_d2, it);
    o.post_mean[j] = mu + md;
    o.post_sd[j] = std::sqrt(vd);
  }
  if (!std::isfinite(o.loglik)) o.loglik = -kInf;
}

// How one gene's fit ended.
struct GeneResult {
  double mu = 0, omega = 0, loglik = 0, gradient = 0;
  int steps = 0, evaluations = 0;
  int stop = KORVEL_ML_STOP_STEP_LIMIT;
};

// The fit's starting values of gene g (StartFit's), within the bounds.
void start_gene(const HeldPurities& h, int g, double* mu, double* omega) {
  const MlData& data = h.data;
  const std::size_t gs = static_cast<std::size_t>(g), nt = static_cast<std::size_t>(data.tumors);
  const double var_n = data.matched ? h.ratio * data.normal_var[gs] : data.normal_var[gs];
  std::vector<double> v(nt);
  for (std::size_t j = 0; j < nt; ++j) {
    const std::size_t cell = gs * nt + j;
    const double mean_n = (data.matched ? data.pair[cell] : data.normal_mean[gs]) +
                          0.5 * kLn2 * var_n;  // log2 of the normal part's mean
    const double z = data.z[cell];
    const double rest = 1.0 - std::exp2(h.lq[j] + mean_n - z);
    v[j] = z + std::log2(std::max(rest, kLeastShare)) - h.lp[j];
  }
  double mean = 0;
  for (double t : v) mean += t;
  mean /= static_cast<double>(nt);
  double ss = 0;
  for (double t : v) ss += (t - mean) * (t - mean);
  *mu = mean;
  *omega = std::log(ss / static_cast<double>(nt - 1));
}

GeneResult fit_gene(const HeldPurities& h, const KorvelMlOptions& o, int g, CellWorkspace& ws,
                    GeneFit& cur, GeneFit& trial) {
  const std::size_t at =
      static_cast<std::size_t>(dense_size(h.data)) + 2 * static_cast<std::size_t>(g);
  const double mu_lo = h.box.lo[at], mu_hi = h.box.hi[at];
  const double om_lo = h.box.lo[at + 1], om_hi = h.box.hi[at + 1];
  auto clamp = [](double v, double lo, double hi) { return std::min(std::max(v, lo), hi); };
  const double nt = h.data.tumors;
  GeneResult r;
  start_gene(h, g, &r.mu, &r.omega);
  r.mu = clamp(r.mu, mu_lo, mu_hi);
  r.omega = clamp(r.omega, om_lo, om_hi);
  bool coarse = true;
  for (int round = 0; round < o.alternations; ++round) {
    gene_cells(h, g, r.mu, r.omega, coarse, ws, &cur);
    ++r.evaluations;
    const double shift = cur.em_a / nt;
    r.mu = clamp(r.mu + shift, mu_lo, mu_hi);
    r.omega = clamp(std::log(std::max(cur.em_b / nt - shift * shift, o.tumor_var_floor)), om_lo,
                    om_hi);
  }
  gene_cells(h, g, r.mu, r.omega, coarse, ws, &cur);
  ++r.evaluations;
  const double tolerance = o.tolerance * nt;
  double radius = kRadiusStart;
  for (;;) {
    // The variance at its floor (or ceiling) with the score pointing out is
    // held there, and so is the mean at a safeguard bound.
    const bool hold_mu = (r.mu <= mu_lo && cur.g_mu <= 0) || (r.mu >= mu_hi && cur.g_mu >= 0);
    const bool hold_om =
        (r.omega <= om_lo && cur.g_om <= 0) || (r.omega >= om_hi && cur.g_om >= 0);
    r.gradient = std::max(hold_mu ? 0.0 : std::fabs(cur.g_mu), hold_om ? 0.0 : std::fabs(cur.g_om));
    ScaledBlock k;
    const double d_mu = std::max(cur.i_mm, kScaleShare * cur.c_mu);
    const double d_om = std::max(cur.i_oo, kScaleShare * cur.c_om);
    if (!hold_mu && !hold_om) {
      k.n = 2;
      k.s1 = 1.0 / std::sqrt(d_mu);
      k.s2 = 1.0 / std::sqrt(d_om);
      k.a11 = cur.i_mm * k.s1 * k.s1;
      k.a12 = cur.i_mo * k.s1 * k.s2;
      k.a22 = cur.i_oo * k.s2 * k.s2;
      k.g1 = cur.g_mu * k.s1;
      k.g2 = cur.g_om * k.s2;
    } else if (!hold_mu || !hold_om) {
      k.n = 1;
      k.free_mu = !hold_mu;
      k.s1 = 1.0 / std::sqrt(hold_mu ? d_om : d_mu);
      k.a11 = (hold_mu ? cur.i_oo : cur.i_mm) * k.s1 * k.s1;
      k.g1 = (hold_mu ? cur.g_om : cur.g_mu) * k.s1;
    }
    double step_mu = 0, step_om = 0;
    const double increase = trust_step(k, radius, &step_mu, &step_om);
    if (!(increase >= tolerance)) {
      if (coarse) {
        // Converged with the coarse rule: on with the full one from here.
        coarse = false;
        gene_cells(h, g, r.mu, r.omega, coarse, ws, &cur);
        ++r.evaluations;
        continue;
      }
      r.stop = KORVEL_ML_STOP_CONVERGED;
      break;
    }
    if (r.steps >= o.max_newton) break;
    ++r.steps;
    const double mu = clamp(r.mu + step_mu, mu_lo, mu_hi);
    const double omega = clamp(r.omega + step_om, om_lo, om_hi);
    gene_cells(h, g, mu, omega, coarse, ws, &trial);
    ++r.evaluations;
    const double gain = trial.loglik - cur.loglik;
    if (gain > kLeastGainRatio * increase) {
      r.mu = mu;
      r.omega = omega;
      std::swap(cur, trial);
      if (gain > 0.75 * increase) radius = std::min(2 * radius, kRadiusMax);
    } else {
      radius *= 0.25;
      if (radius < kRadiusMin) {
        r.stop = KORVEL_ML_STOP_NO_GAIN;
        break;
      }
    }
  }
  r.loglik = cur.loglik;
  return r;
}

// The fit's estimates of the genes of problem at the held purities (per
// sample, the tumor samples' entries read) and, matched, the variance ratio:
// status KORVEL_REFUSED with reason KORVEL_ML_BAD_OPTIONS for a purity
// outside (0, 1) or a ratio that is not a positive number (*bad names it).
MlFit genes_at_purity(const MlProblem& problem, const KorvelMlOptions& options,
                      const double* purity, double ratio, const char** bad) {
  MlFit fit;
  fit.reason = check_ml_problem(problem, options);
  if (fit.reason == KORVEL_ML_OK) {
    for (int s = 0; s < problem.samples && *bad == nullptr; ++s) {
      if (problem.groups[s] == 1 && !(purity[s] > 0 && purity[s] < 1)) *bad = "purity";
    }
    if (*bad == nullptr && problem.matched && !(ratio > 0 && std::isfinite(ratio))) {
      *bad = "matched_ratio";
    }
    if (*bad != nullptr) fit.reason = KORVEL_ML_BAD_OPTIONS;
  }
  if (fit.reason != KORVEL_ML_OK) {
    fit.status = KORVEL_REFUSED;
    return fit;
  }
  const MlData data = prepare_ml_data(problem, options);
  const Box box = box_of(data, options);
  const std::size_t nt = static_cast<std::size_t>(data.tumors);
  const std::size_t ng = static_cast<std::size_t>(data.genes);
  HeldPurities h{data, {}, {}, data.matched ? ratio : 1.0, box};
  for (std::size_t j = 0; j < nt; ++j) {
    const double p = purity[data.tumor_column[j]];
    h.lp.push_back(std::log2(p));
    h.lq.push_back(std::log2(1.0 - p));
    fit.purity.push_back(p);
  }

  fit.tumor_mean.resize(ng);
  fit.tumor_var.resize(ng);
  fit.post_mean.resize(nt * ng);
  fit.post_sd.resize(nt * ng);
  std::vector<GeneResult> genes(ng);
  const double work = kGeneCellWork * static_cast<double>(nt);
  parallel_for(ng, work, [&](std::size_t begin, std::size_t end) {
    CellWorkspace ws;
    GeneFit cur, trial;
    for (std::size_t g = begin; g < end; ++g) {
      check_interrupt();
      genes[g] = fit_gene(h, options, static_cast<int>(g), ws, cur, trial);
      fit.tumor_mean[g] = genes[g].mu;
      fit.tumor_var[g] = std::exp(genes[g].omega);
      std::copy(cur.post_mean.begin(), cur.post_mean.end(), &fit.post_mean[g * nt]);
      std::copy(cur.post_sd.begin(), cur.post_sd.end(), &fit.post_sd[g * nt]);
    }
  });

  // The record of the fit over all genes: the most steps and evaluations a
  // gene took, the largest score left, and converged only when every gene
  // has (else the first other way a gene stopped, step limit before no gain).
  MlStart& f = fit.final_fit;
  f.converged = true;
  f.stop = KORVEL_ML_STOP_CONVERGED;
  for (const GeneResult& r : genes) {
    fit.loglik += r.loglik;
    f.iterations = std::max(f.iterations, r.steps);
    f.evaluations = std::max(f.evaluations, r.evaluations);
    f.gradient_norm = std::max(f.gradient_norm, r.gradient);
    if (r.stop != KORVEL_ML_STOP_CONVERGED) {
      f.converged = false;
      if (f.stop == KORVEL_ML_STOP_CONVERGED || r.stop == KORVEL_ML_STOP_STEP_LIMIT) {
        f.stop = r.stop;
      }
    }
  }
  f.loglik = fit.loglik;
  fit.chosen = -1;
  fit.screened_genes = data.genes;
  fit.tumor_column = data.tumor_column;
  fit.prior_df = data.prior.genes > 0 ? data.prior.df : 0.0;
  fit.prior_var = data.prior.genes > 0 ? data.prior.var : kNaN;
  fit.normal_mean = data.normal_mean;
  fit.normal_var = data.normal_var;
  fit.purity_se.assign(nt, kNaN);
  fit.at_bound.assign(nt, KORVEL_INSIDE);
  fit.matched_ratio = data.matched ? ratio : kNaN;
  return fit;
}

}  // namespace

int korvel_ml_genes_at_purity(const double* data, const int* groups, int n_samples, int n_genes,
                              int matched, const double* purity, double ratio,
                              const KorvelMlOptions* options, KorvelMlResult* r) noexcept {
  return fit_status([&] {
    const KorvelMlOptions o = ml_options_or_defaults(options);
    const char* bad = nullptr;
    const MlFit fit = genes_at_purity(MlProblem{data, groups, n_samples, n_genes, matched != 0}, o,
                                      purity, ratio, &bad);
    r->reason = fit.reason;
    r->bad_option = fit.reason != KORVEL_ML_BAD_OPTIONS ? nullptr
                    : bad != nullptr                    ? bad
                                                        : ml_bad_option(o);
    if (fit.status != KORVEL_DONE) return fit.status;
    write_ml_result(fit, n_samples, n_genes, r);
    return static_cast<int>(KORVEL_DONE);
  });
}

}  // namespace korvel

extern "C" {

KORVEL_API int korvel_ml_genes_at_purity(const double* data, const int* groups, int n_samples,
                                         int n_genes, int matched, const double* purity,
                                         double ratio, const KorvelMlOptions* options,
                                         KorvelMlResult* result) {
  return korvel::korvel_ml_genes_at_purity(data, groups, n_samples, n_genes, matched, purity,
                                           ratio, options, result);
}

}  // extern "C"
