// The R routines of the fits and their bootstraps: the joint and the
// reference fit (korvelft_seeded) with the run's estimates and fit report,
// the exact and the empirical-Bayes fit, the exact likelihood at given
// purities, the genes fitted at the purities, the bootstraps and their
// percentile intervals. Expression data come as R's genes x samples double
// matrix, which is the library's samples-major layout (sample s, gene g at
// s * genes + g); per-cell results come back in korvelft's samples x genes
// layout (gene g, sample s at g * samples + s), as plain vectors.
#include <cstddef>
#include <cstdint>

#include "r_glue.h"

namespace korvel_r {

namespace {

R_xlen_t cells(const Matrix& x) {
  return static_cast<R_xlen_t>(x.rows) * static_cast<R_xlen_t>(x.columns);
}

// korvel_fit_report of the run that just completed, for starts starts (the
// run's nstart, at least 0): the summary's counts by name, the chosen start's
// log-likelihood and, per start, its log-likelihood, evaluations, step-cap
// flag and purities (samples x starts), and per sample where its purity
// stands (KORVEL_INSIDE, ...).
SEXP fit_report(int starts, int samples) {
  const int capacity = starts > 0 ? starts : 0;
  int summary[KORVEL_REPORT_SIZE];
  double loglik = 0;
  List out;
  double* start_loglik = out.doubles("start_loglik", capacity);
  int* start_evaluations = out.integers("start_evaluations", capacity);
  int* start_capped = out.logicals("start_capped", capacity);
  double* start_purity = out.matrix("start_purity", samples, capacity);
  int* at_bound = out.integers("at_bound", samples);
  korvel_fit_report(summary, &loglik, &capacity, start_loglik, start_evaluations, start_capped,
                    start_purity, at_bound);
  out.number("loglik", loglik);
  out.integer("method", summary[KORVEL_REPORT_METHOD]);
  out.integer("starts", summary[KORVEL_REPORT_STARTS]);
  out.integer("chosen", summary[KORVEL_REPORT_CHOSEN]);
  out.integer("informative", summary[KORVEL_REPORT_INFORMATIVE]);
  out.integer("mixed_cells", summary[KORVEL_REPORT_MIXED_CELLS]);
  out.logical("flat", summary[KORVEL_REPORT_FLAT] == 1);
  out.integer("evaluations", summary[KORVEL_REPORT_EVALUATIONS]);
  return out.done();
}

// The result record of the exact fits over new vectors of out: per sample
// (all samples, the tumor samples' entries written), per gene, per cell and,
// for starts > 0, per start.
KorvelMlResult ml_record(List& out, const Matrix& x, int starts) {
  KorvelMlResult r{};
  if (starts > 0) {
    r.purity = out.doubles("purity", x.columns);
    r.purity_se = out.doubles("purity_se", x.columns);
    r.at_bound = out.integers("at_bound", x.columns);
  }
  r.normal_mean = out.doubles("normal_mean", x.rows);
  r.normal_var = out.doubles("normal_var", x.rows);
  r.tumor_mean = out.doubles("tumor_mean", x.rows);
  r.tumor_var = out.doubles("tumor_var", x.rows);
  r.tumor_post_mean = out.doubles("post_mean", cells(x));
  r.tumor_post_sd = out.doubles("post_sd", cells(x));
  if (starts > 0) {
    r.start_loglik = out.doubles("start_loglik", starts);
    r.start_iterations = out.integers("start_iterations", starts);
    r.start_evaluations = out.integers("start_evaluations", starts);
    r.start_gradient = out.doubles("start_gradient", starts);
    r.start_converged = out.logicals("start_converged", starts);
    r.start_stop = out.integers("start_stop", starts);
  }
  return r;
}

// The record's scalars, and the call's status.
void ml_scalars(List& out, const KorvelMlResult& r, int status) {
  out.integer("status", status);
  out.integer("reason", r.reason);
  out.number("loglik", r.loglik);
  out.number("gradient", r.gradient_norm);
  out.number("prior_df", r.prior_df);
  out.number("prior_var", r.prior_var);
  out.number("matched_ratio", r.matched_ratio);
  out.integer("chosen", r.chosen);
  out.integer("iterations", r.iterations);
  out.integer("evaluations", r.evaluations);
  out.logical("converged", r.converged == 1);
  out.integer("stop", r.stop);
  out.integer("screened_genes", r.screened_genes);
  out.integer("singular_genes", r.singular_genes);
}

// The exact fits' common arguments: data, groups, matched and options.
struct MlCall {
  Matrix x;
  const int* groups;
  int matched;
  KorvelMlOptions options;
};

MlCall ml_call(const Args& a, SEXP data, SEXP groups, SEXP matched, SEXP options) {
  // The library refuses values that are not finite numbers itself
  // (KORVEL_ML_NOT_FINITE).
  const Matrix x = a.matrix(data, "data", kAnyValue);
  return MlCall{x, a.groups(groups, x), a.flag(matched, "matched"),
                a.ml_options(options, "options")};
}

// korvelft's settings as korvel_r_fit and korvel_r_bootstrap take them;
// korvelft trusts its caller with its values.
struct RunCall {
  Matrix x;
  const int* groups;
  int matched;
  int method;
  const double* ref;
  int starts;
  int human;
  std::uint64_t words[3];
};

RunCall run_call(const Args& a, SEXP data, SEXP groups, SEXP matched, SEXP method, SEXP ref,
                 SEXP starts, SEXP human, SEXP seed) {
  const Matrix x = a.matrix(data, "data", kFinite);
  RunCall c{x,
            a.groups(groups, x),
            a.flag(matched, "matched"),
            a.integer(method, "method"),
            a.doubles(ref, "ref", 2 * static_cast<R_xlen_t>(x.rows), kFinite),
            a.integer(starts, "starts"),
            a.integer(human, "human"),
            {}};
  a.words(seed, "seed", c.words);
  return c;
}

}  // namespace

// The joint or the reference fit: korvelft_seeded with the generator words
// as decimal strings, and the generator's word width 64. matched nonzero:
// the matched design; method 0 the joint fit, 1 the reference fit; ref the
// genes x 2 reference (means, variances); starts the joint fit's random
// starts; human 1 the fixed integration grid, else adaptive. Returns the
// status (korvel_status) and the two outputs (purity, all samples; result,
// samples x genes) and, when the run completed, the per-gene estimates
// (korvel_estimates) and the fit report.
SEXP korvel_r_fit(SEXP data, SEXP groups, SEXP matched, SEXP method, SEXP ref, SEXP starts,
                  SEXP human, SEXP seed) {
  const RunCall c = run_call(Args("korvel_r_fit"), data, groups, matched, method, ref, starts,
                             human, seed);
  const Matrix& x = c.x;
  const int bits = 64;
  List out;
  double* purity = out.doubles("purity", x.columns);
  double* result = out.doubles("result", cells(x));
  korvelft_seeded(x.values, c.groups, &x.columns, &x.rows, &bits, &c.matched, &c.method, c.ref,
                  &c.starts, &c.human, purity, result, c.words);
  int status = KORVEL_FAILED;
  korvel_status(&status);
  out.integer("status", status);
  if (status == KORVEL_DONE) {
    double* normal_mean = out.doubles("normal_mean", x.rows);
    double* normal_var = out.doubles("normal_var", x.rows);
    double* tumor_mean = out.doubles("tumor_mean", x.rows);
    double* tumor_var = out.doubles("tumor_var", x.rows);
    korvel_estimates(normal_mean, normal_var, tumor_mean, tumor_var);
    out.set("report", fit_report(c.starts, x.columns));
  }
  return out.done();
}

// korvel_ml_fit: every output of the result record (per start the starts of
// options$start_purity), its scalars, reason and the status.
SEXP korvel_r_ml_fit(SEXP data, SEXP groups, SEXP matched, SEXP options) {
  const MlCall c = ml_call(Args("korvel_r_ml_fit"), data, groups, matched, options);
  List out;
  KorvelMlResult r = ml_record(out, c.x, c.options.starts);
  const int status =
      korvel_ml_fit(c.x.values, c.groups, c.x.columns, c.x.rows, c.matched, &c.options, &r);
  ml_scalars(out, r, status);
  return out.done();
}

// korvel_eb_fit: korvel_r_ml_fit's list and the empirical-Bayes fit's report
// as its entry eb: the priors, the objective, the steps, the stop and the
// problem, the departures (their sds, likelihood ratios and the kinds kept),
// each stage's record (stage_*: one entry per KORVEL_EB_STAGE_*), and per
// sample the Laplace standard errors, the departures, the shared share, the
// parts of the variance (variance_part: KORVEL_EB_PARTS x samples) and the
// covariance of the logit purities (purity_cov: samples x samples).
SEXP korvel_r_eb_fit(SEXP data, SEXP groups, SEXP matched, SEXP options) {
  const MlCall c = ml_call(Args("korvel_r_eb_fit"), data, groups, matched, options);
  const int n = c.x.columns;
  List out;
  KorvelMlResult r = ml_record(out, c.x, c.options.starts);
  List eb;
  KorvelEbReport e{};
  e.laplace_se = eb.doubles("laplace_se", n);
  e.tumor_offset = eb.doubles("tumor_offset", n);
  e.tumor_strength = eb.doubles("tumor_strength", n);
  e.normal_offset = eb.doubles("normal_offset", n);
  e.shared_share = eb.doubles("shared_share", n);
  e.variance_part = eb.matrix("variance_part", KORVEL_EB_PARTS, n);
  e.purity_cov = eb.matrix("purity_cov", n, n);
  double* stage_objective = eb.doubles("stage_objective", 3);
  int* stage_steps = eb.integers("stage_steps", 3);
  int* stage_evaluations = eb.integers("stage_evaluations", 3);
  int* stage_rounds = eb.integers("stage_rounds", 3);
  int* stage_converged = eb.logicals("stage_converged", 3);
  int* stage_stop = eb.integers("stage_stop", 3);
  const int status =
      korvel_eb_fit(c.x.values, c.groups, n, c.x.rows, c.matched, &c.options, &r, &e);
  eb.number("shift_mean", e.shift_mean);
  eb.number("shift_var", e.shift_var);
  eb.number("var_df", e.var_df);
  eb.number("var_scale", e.var_scale);
  eb.number("objective", e.objective);
  eb.number("offset_sd", e.offset_sd);
  eb.number("strength_sd", e.strength_sd);
  eb.number("normal_offset_sd", e.normal_offset_sd);
  eb.number("offset_lr", e.offset_lr);
  eb.number("strength_lr", e.strength_lr);
  eb.number("normal_offset_lr", e.normal_offset_lr);
  eb.integer("departures_kept", e.departures_kept);
  eb.number("shared_normal_offset", e.shared_normal_offset);
  eb.number("variance_factor", e.variance_factor);
  eb.integer("iterations", e.iterations);
  eb.integer("evaluations", e.evaluations);
  eb.logical("converged", e.converged == 1);
  eb.integer("stop", e.stop);
  eb.integer("problem", e.problem);
  for (int k = 0; k < 3; ++k) {
    const KorvelEbStage& st = e.stage[k];
    stage_objective[k] = st.objective;
    stage_steps[k] = st.steps;
    stage_evaluations[k] = st.evaluations;
    stage_rounds[k] = st.rounds;
    stage_converged[k] = st.converged == 1 ? 1 : 0;
    stage_stop[k] = st.stop;
  }
  out.set("eb", eb.done());
  ml_scalars(out, r, status);
  return out.done();
}

// korvel_profile_loglik at purity (all samples, the tumor samples' read):
// the status and loglik.
SEXP korvel_r_profile_loglik(SEXP data, SEXP groups, SEXP matched, SEXP options, SEXP purity) {
  const Args a("korvel_r_profile_loglik");
  const MlCall c = ml_call(a, data, groups, matched, options);
  const double* p = a.doubles(purity, "purity", c.x.columns, kAnyValue);
  double loglik = 0;
  const int status = korvel_profile_loglik(c.x.values, c.groups, c.x.columns, c.x.rows,
                                           c.matched, p, &c.options, &loglik);
  List out;
  out.integer("status", status);
  out.number("loglik", loglik);
  return out.done();
}

// korvel_ml_genes_at_purity at purity (all samples) and, matched, the
// variance ratio ratio: the per-gene estimates, the cells' posterior
// moments, the record's scalars, the status and the setting refused
// (bad_option, NA for none).
SEXP korvel_r_ml_genes_at_purity(SEXP data, SEXP groups, SEXP matched, SEXP options,
                                 SEXP purity, SEXP ratio) {
  const Args a("korvel_r_ml_genes_at_purity");
  const MlCall c = ml_call(a, data, groups, matched, options);
  const double* p = a.doubles(purity, "purity", c.x.columns, kAnyValue);
  const double r_held = a.number(ratio, "ratio");
  List out;
  KorvelMlResult r = ml_record(out, c.x, 0);
  const int status = korvel_ml_genes_at_purity(c.x.values, c.groups, c.x.columns, c.x.rows,
                                               c.matched, p, r_held, &c.options, &r);
  ml_scalars(out, r, status);
  out.string("bad_option", r.bad_option);
  return out.done();
}

// korvel_bootstrap with korvel_r_fit's arguments and replicates replicates:
// the status and the replicates' purities (replicate b sample s at
// b * samples + s). The replicates' progress goes to the progress function,
// if one is set.
SEXP korvel_r_bootstrap(SEXP data, SEXP groups, SEXP matched, SEXP method, SEXP ref,
                        SEXP starts, SEXP human, SEXP seed, SEXP replicates) {
  const Args a("korvel_r_bootstrap");
  const RunCall c = run_call(a, data, groups, matched, method, ref, starts, human, seed);
  const int n = a.count(replicates, "replicates");
  List out;
  double* purity = out.doubles("purity", static_cast<R_xlen_t>(n) * c.x.columns);
  out.integer("status", korvel_bootstrap(c.x.values, c.groups, c.x.columns, c.x.rows, c.matched,
                                         c.method, c.ref, c.starts, c.human, c.words, n,
                                         replicate_progress(), purity));
  return out.done();
}

// korvel_bootstrap_ml, or with eb TRUE korvel_bootstrap_eb, with
// korvel_r_ml_fit's arguments: korvel_r_bootstrap's list.
SEXP korvel_r_bootstrap_exact(SEXP data, SEXP groups, SEXP matched, SEXP options, SEXP seed,
                              SEXP replicates, SEXP eb) {
  const Args a("korvel_r_bootstrap_exact");
  const MlCall c = ml_call(a, data, groups, matched, options);
  std::uint64_t words[3];
  a.words(seed, "seed", words);
  const int n = a.count(replicates, "replicates");
  const auto bootstrap = a.flag(eb, "eb") != 0 ? korvel_bootstrap_eb : korvel_bootstrap_ml;
  List out;
  double* purity = out.doubles("purity", static_cast<R_xlen_t>(n) * c.x.columns);
  out.integer("status", bootstrap(c.x.values, c.groups, c.x.columns, c.x.rows, c.matched,
                                  &c.options, words, n, replicate_progress(), purity));
  return out.done();
}

// Percentile intervals at level of every column of values (replicates x
// samples, those that are not numbers left out): a columns x 2 matrix of
// the lower and upper bounds.
SEXP korvel_r_percentile_intervals(SEXP values, SEXP level) {
  const Args a("korvel_r_percentile_intervals");
  const Matrix v = a.matrix(values, "values", kAnyValue);
  const double l = a.number(level, "level");
  SEXP bounds = PROTECT(Rf_allocMatrix(REALSXP, v.columns, 2));
  double* lower = REAL(bounds);
  double* upper = lower + v.columns;
  for (int j = 0; j < v.columns; ++j) {
    korvel_percentile_interval(v.values + static_cast<std::size_t>(j) * v.rows, v.rows, 1, l,
                               lower + j, upper + j);
  }
  UNPROTECT(1);
  return bounds;
}

}  // namespace korvel_r
