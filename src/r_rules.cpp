// The R routines of the rules that both front ends apply (the header's
// "Rules the front ends share") and of what they make of a user's data
// before a fit ("Inputs the front ends share"): each checks its arguments,
// calls the library's rule and returns its answer. Data come as R's genes x
// samples double matrix, the library's samples-major layout; flags that the
// library writes as 0 and 1 come back as logicals; indices stay the
// library's (0-based, -1 for none), which R turns into its own.
#include <cstring>

#include "r_glue.h"

namespace korvel_r {

// --- The exact fits' settings --------------------------------------------------

// The default start purities of n starts under options (whose start
// purities are not read).
SEXP korvel_r_ml_start_purities(SEXP options, SEXP n) {
  const Args a("korvel_r_ml_start_purities");
  const KorvelMlOptions o = a.ml_options(options, "options");
  const int starts = a.count(n, "n");
  SEXP purity = PROTECT(vector(REALSXP, starts));
  korvel_ml_start_purities(&o, starts, REAL(purity));
  UNPROTECT(1);
  return purity;
}

// The first setting of options out of its range, by name, or NULL.
SEXP korvel_r_ml_bad_option(SEXP options) {
  const KorvelMlOptions o = Args("korvel_r_ml_bad_option").ml_options(options, "options");
  const char* bad = korvel_ml_bad_option(&o);
  return bad != nullptr ? Rf_mkString(bad) : R_NilValue;
}

// --- Thresholds and quantiles ---------------------------------------------------

// korvel_chisq_quantile(p[i], df[i]) for every i (p and df of one length).
SEXP korvel_r_chisq_quantile(SEXP p, SEXP df) {
  const Args a("korvel_r_chisq_quantile");
  const double* pv = a.doubles(p, "p", Args::kAnyLength, kAnyValue);
  const double* dv = a.doubles(df, "df", XLENGTH(p), kAnyValue);
  SEXP q = PROTECT(vector(REALSXP, XLENGTH(p)));
  for (R_xlen_t i = 0; i < XLENGTH(p); ++i) REAL(q)[i] = korvel_chisq_quantile(pv[i], dv[i]);
  UNPROTECT(1);
  return q;
}

SEXP korvel_r_rule_threshold(SEXP rule) {
  const int r = Args("korvel_r_rule_threshold").integer(rule, "rule");
  return Rf_ScalarReal(korvel_rule_threshold(r));
}

// --- The starts -------------------------------------------------------------------

// korvel_joint_starts_disagree on start_purity (samples x starts), per start
// start_capped; chosen 0-based (-1 for none): spread and apart per sample.
SEXP korvel_r_joint_starts_disagree(SEXP start_purity, SEXP start_capped, SEXP chosen,
                                    SEXP groups) {
  const Args a("korvel_r_joint_starts_disagree");
  const Matrix p = a.matrix(start_purity, "start_purity", kAnyValue);
  const int* capped = a.flags(start_capped, "start_capped", p.columns);
  const int c = a.integer(chosen, "chosen");
  const int* g = a.integers(groups, "groups", p.rows);
  List out;
  double* spread = out.doubles("spread", p.rows);
  int* apart = out.logicals("apart", p.rows);
  korvel_joint_starts_disagree(p.columns, p.rows, p.values, capped, c, g, spread, apart);
  return out.done();
}

// korvel_ml_starts_disagree: per start whether it converged to a lower
// maximum outside the chosen start's region (start_stop KORVEL_ML_STOP_*,
// chosen 0-based, tumors the tumor samples).
SEXP korvel_r_ml_starts_disagree(SEXP start_loglik, SEXP start_stop, SEXP chosen, SEXP tumors) {
  const Args a("korvel_r_ml_starts_disagree");
  const double* loglik = a.doubles(start_loglik, "start_loglik", Args::kAnyLength, kAnyValue);
  const R_xlen_t starts = XLENGTH(start_loglik);
  const int* stop = a.integers(start_stop, "start_stop", starts);
  const int c = a.integer(chosen, "chosen");
  const int t = a.integer(tumors, "tumors");
  SEXP apart = PROTECT(vector(LGLSXP, starts));
  korvel_ml_starts_disagree(static_cast<int>(starts), loglik, stop, c, t, LOGICAL(apart));
  UNPROTECT(1);
  return apart;
}

// --- The bootstrap and the intervals -------------------------------------------

SEXP korvel_r_bootstrap_too_few(SEXP replicates, SEXP level) {
  const Args a("korvel_r_bootstrap_too_few");
  const int n = a.integer(replicates, "replicates");
  return Rf_ScalarLogical(korvel_bootstrap_too_few(n, a.number(level, "level")) != 0);
}

SEXP korvel_r_bootstrap_advised(SEXP level) {
  return Rf_ScalarInteger(
      korvel_bootstrap_advised(Args("korvel_r_bootstrap_advised").number(level, "level")));
}

// korvel_bootstrap_checks on replicate_purity (samples x replicates: the
// replicates of tumor samples only), their purities and their intervals
// [lower, upper] at level: least, too_few, and per sample missing and
// outside.
SEXP korvel_r_bootstrap_checks(SEXP replicate_purity, SEXP purity, SEXP lower, SEXP upper,
                               SEXP level) {
  const Args a("korvel_r_bootstrap_checks");
  const Matrix r = a.matrix(replicate_purity, "replicate_purity", kAnyValue);
  const double* p = a.doubles(purity, "purity", r.rows, kAnyValue);
  const double* lo = a.doubles(lower, "lower", r.rows, kAnyValue);
  const double* up = a.doubles(upper, "upper", r.rows, kAnyValue);
  const double l = a.number(level, "level");
  List out;
  int* missing = out.integers("missing", r.rows);
  int* outside = out.logicals("outside", r.rows);
  int least = 0;
  const int found = korvel_bootstrap_checks(r.values, r.columns, r.rows, nullptr, p, lo, up, l,
                                            missing, outside, &least);
  out.integer("least", least);
  out.logical("too_few", (found & KORVEL_BOOTSTRAP_TOO_FEW) != 0);
  return out.done();
}

// The information intervals at level of purities from the standard errors
// of their logits, one-sided for a purity at a bound (at_bound: KORVEL_AT_*
// per purity, or NULL for all inside; korvel_information_interval_bounded):
// an n x 2 matrix of the lower and upper bounds.
SEXP korvel_r_information_interval(SEXP purity, SEXP se, SEXP level, SEXP at_bound) {
  const Args a("korvel_r_information_interval");
  const double* p = a.doubles(purity, "purity", Args::kAnyLength, kAnyValue);
  const int n = static_cast<int>(XLENGTH(purity));
  const double* s = a.doubles(se, "se", n, kAnyValue);
  const double l = a.number(level, "level");
  const int* where = Rf_isNull(at_bound) ? nullptr : a.integers(at_bound, "at_bound", n);
  SEXP bounds = PROTECT(Rf_allocMatrix(REALSXP, n, 2));
  korvel_information_interval_bounded(n, p, s, where, l, REAL(bounds), REAL(bounds) + n);
  UNPROTECT(1);
  return bounds;
}

// korvel_wide_intervals over every sample (groups NULL), parts
// KORVEL_EB_PARTS x samples or NULL: per sample whether its interval is wide,
// their count, the dominant part and korvel_wide_intervals_why of it.
SEXP korvel_r_wide_intervals(SEXP lower, SEXP upper, SEXP parts) {
  const Args a("korvel_r_wide_intervals");
  const double* lo = a.doubles(lower, "lower", Args::kAnyLength, kAnyValue);
  const int n = static_cast<int>(XLENGTH(lower));
  const double* up = a.doubles(upper, "upper", n, kAnyValue);
  const double* v = Rf_isNull(parts)
                        ? nullptr
                        : a.doubles(parts, "parts", static_cast<R_xlen_t>(n) * KORVEL_EB_PARTS,
                                    kAnyValue);
  List out;
  int* wide = out.logicals("wide", n);
  int dominant = -1;
  out.integer("count", korvel_wide_intervals(n, nullptr, lo, up, v, wide, &dominant));
  out.integer("dominant", dominant);
  out.string("why", korvel_wide_intervals_why(dominant));
  return out.done();
}

// korvel_without_interval of tumor samples only (at_bound KORVEL_INSIDE,
// ...): per sample whether it has none.
SEXP korvel_r_without_interval(SEXP purity, SEXP se, SEXP at_bound) {
  const Args a("korvel_r_without_interval");
  const double* p = a.doubles(purity, "purity", Args::kAnyLength, kAnyValue);
  const int n = static_cast<int>(XLENGTH(purity));
  const double* s = a.doubles(se, "se", n, kAnyValue);
  const int* bound = a.integers(at_bound, "at_bound", n);
  SEXP none = PROTECT(vector(LGLSXP, n));
  korvel_without_interval(n, nullptr, p, s, bound, LOGICAL(none));
  UNPROTECT(1);
  return none;
}

// --- The genes and the samples ----------------------------------------------------

// korvel_zero_variance with no gene left out: per gene whether it has a
// variance of 0.
SEXP korvel_r_zero_variance(SEXP normal_var, SEXP tumor_var) {
  const Args a("korvel_r_zero_variance");
  const double* nv = a.doubles(normal_var, "normal_var", Args::kAnyLength, kAnyValue);
  const int n = static_cast<int>(XLENGTH(normal_var));
  const double* tv = a.doubles(tumor_var, "tumor_var", n, kAnyValue);
  SEXP zero = PROTECT(vector(LGLSXP, n));
  korvel_zero_variance(n, nv, tv, nullptr, LOGICAL(zero));
  UNPROTECT(1);
  return zero;
}

SEXP korvel_r_unpaired_tumor(SEXP groups) {
  const int* g = Args("korvel_r_unpaired_tumor").integers(groups, "groups", Args::kAnyLength);
  return Rf_ScalarInteger(korvel_unpaired_tumor(g, static_cast<int>(XLENGTH(groups))));
}

SEXP korvel_r_few_informative(SEXP informative, SEXP mixed_cells) {
  const Args a("korvel_r_few_informative");
  const int i = a.integer(informative, "informative");
  return Rf_ScalarLogical(korvel_few_informative(i, a.integer(mixed_cells, "mixed_cells")) != 0);
}

// The method the front ends fit by default in the design matched.
SEXP korvel_r_default_method(SEXP matched) {
  const int m = Args("korvel_r_default_method").flag(matched, "matched");
  const char* name = korvel_default_method(m);
  return Rf_mkString(name != nullptr ? name : "");
}

// korvel_ml_too_few_genes: informative, least (-1 for none), few, and the
// genes' worth per purity that the rule asks (KORVEL_ML_MIN_GENES_PER_PURITY).
SEXP korvel_r_ml_too_few_genes(SEXP data, SEXP groups) {
  const Args a("korvel_r_ml_too_few_genes");
  const Matrix x = a.matrix(data, "data", kFinite);
  const int* g = a.groups(groups, x);
  int informative = 0;
  int least = 0;
  const int few = korvel_ml_too_few_genes(x.values, g, x.columns, x.rows, &informative, &least);
  List out;
  out.integer("informative", informative);
  out.integer("least", least);
  out.logical("few", few != 0);
  out.integer("per_purity", KORVEL_ML_MIN_GENES_PER_PURITY);
  return out.done();
}

// korvel_far_from_observed: deconvolved (samples x genes, korvelft's
// layout) against data (genes x samples): per sample the count.
SEXP korvel_r_far_from_observed(SEXP deconvolved, SEXP data, SEXP groups) {
  const Args a("korvel_r_far_from_observed");
  const Matrix x = a.matrix(data, "data", kAnyValue);
  const Matrix d = a.matrix(deconvolved, "deconvolved", kAnyValue);
  if (d.rows != x.columns || d.columns != x.rows) {
    Rf_error("korvel_r_far_from_observed: deconvolved must be samples x genes (%d x %d), the "
             "transpose of data, not %d x %d", x.columns, x.rows, d.rows, d.columns);
  }
  const int* g = a.groups(groups, x);
  SEXP per_sample = PROTECT(vector(INTSXP, x.columns));
  korvel_far_from_observed(d.values, x.values, g, x.columns, x.rows, INTEGER(per_sample));
  UNPROTECT(1);
  return per_sample;
}

// korvel_pair_by_patient: patient per sample (NA for none); the status
// (KORVEL_PAIRS_*, -1 out of memory), the sample it names (at) and, on
// KORVEL_PAIRS_OK, the columns in the matched layout (order).
SEXP korvel_r_pair_by_patient(SEXP groups, SEXP patient) {
  const Args a("korvel_r_pair_by_patient");
  const int* g = a.integers(groups, "groups", Args::kAnyLength);
  const int n = static_cast<int>(XLENGTH(groups));
  const char* const* names = a.strings(patient, "patient", n);
  int* order = reinterpret_cast<int*>(R_alloc(n > 0 ? n : 1, sizeof(int)));
  int count = 0;
  int at = -1;
  const int status = korvel_pair_by_patient(g, names, n, order, &count, &at);
  List out;
  out.integer("status", status);
  out.integer("at", at);
  int* columns = out.integers("order", status == KORVEL_PAIRS_OK ? count : 0);
  if (status == KORVEL_PAIRS_OK) std::memcpy(columns, order, sizeof(int) * count);
  return out.done();
}

// korvel_reference_columns of the names (NA for none): the status (-1 out
// of memory), each column's kind and the columns of the means and the
// variances (-1 for none).
SEXP korvel_r_reference_columns(SEXP names) {
  const Args a("korvel_r_reference_columns");
  const char* const* n = a.strings(names, "names", Args::kAnyLength);
  const int columns = static_cast<int>(XLENGTH(names));
  List out;
  int* kind = out.integers("kind", columns);
  int mean = -1;
  int variance = -1;
  out.integer("status", korvel_reference_columns(n, columns, kind, &mean, &variance));
  out.integer("mean", mean);
  out.integer("variance", variance);
  return out.done();
}

// korvel_constant_genes: per gene whether it is constant, and for those the
// normal samples' mean and variance (0 for the others).
SEXP korvel_r_constant_genes(SEXP data, SEXP groups) {
  const Args a("korvel_r_constant_genes");
  const Matrix x = a.matrix(data, "data", kAnyValue);
  const int* g = a.groups(groups, x);
  List out;
  int* constant = out.logicals("constant", x.rows);
  double* normal_mean = out.doubles("normal_mean", x.rows);
  double* normal_var = out.doubles("normal_var", x.rows);
  korvel_constant_genes(x.values, g, x.columns, x.rows, constant, normal_mean, normal_var);
  return out.done();
}

// korvel_degenerate_data: the verdict (KORVEL_DEGENERATE_*), the mean z^2
// of the genes' rank statistics, its limit and the genes it is over.
SEXP korvel_r_degenerate_data(SEXP data, SEXP groups, SEXP matched) {
  const Args a("korvel_r_degenerate_data");
  const Matrix x = a.matrix(data, "data", kAnyValue);
  const int* g = a.groups(groups, x);
  const int m = a.flag(matched, "matched");
  double statistic = 0;
  double limit = 0;
  int genes = 0;
  const int verdict =
      korvel_degenerate_data(x.values, g, x.columns, x.rows, m, &statistic, &limit, &genes);
  List out;
  out.integer("verdict", verdict);
  out.number("statistic", statistic);
  out.number("limit", limit);
  out.integer("genes", genes);
  return out.done();
}

// korvel_fit_problems: the mask of problems and the remedies of each.
SEXP korvel_r_fit_problems(SEXP eb, SEXP converged, SEXP stop, SEXP eb_converged,
                           SEXP eb_problem) {
  const Args a("korvel_r_fit_problems");
  const int e = a.flag(eb, "eb");
  const int c = a.flag(converged, "converged");
  const int s = a.integer(stop, "stop");
  const int ec = a.flag(eb_converged, "eb_converged");
  const int f = a.integer(eb_problem, "eb_problem");
  List out;
  int* remedies = out.integers("remedies", 4);
  out.integer("problems", korvel_fit_problems(e, c, s, ec, f, remedies));
  return out.done();
}

// korvel_ratio_at_bound under the exact fits' settings options
// (KORVEL_AT_LOWER, KORVEL_AT_UPPER or KORVEL_INSIDE).
SEXP korvel_r_ratio_at_bound(SEXP ratio, SEXP options) {
  const Args a("korvel_r_ratio_at_bound");
  const double r = a.number(ratio, "ratio");
  const KorvelMlOptions o = a.ml_options(options, "options");
  return Rf_ScalarInteger(korvel_ratio_at_bound(r, &o));
}

// korvel_eb_limits: its mask and the thresholds it uses.
SEXP korvel_r_eb_limits(SEXP tumors, SEXP genes) {
  const Args a("korvel_r_eb_limits");
  const int t = a.count(tumors, "tumors");
  const int g = a.count(genes, "genes");
  List out;
  out.integer("limits", korvel_eb_limits(t, g));
  out.integer("min_tumors", KORVEL_EB_MIN_TUMORS);
  out.integer("min_genes", KORVEL_EB_MIN_GENES);
  return out.done();
}

// --- The data ----------------------------------------------------------------------

// korvel_expression_scale: the scale (KORVEL_SCALE_*), whether the front
// ends refuse it, and the figures that decided.
SEXP korvel_r_expression_scale(SEXP data, SEXP groups) {
  const Args a("korvel_r_expression_scale");
  const Matrix x = a.matrix(data, "data", kFinite);
  const int* g = a.groups(groups, x);
  KorvelScale s{};
  korvel_expression_scale(x.values, g, x.columns, x.rows, &s);
  List out;
  out.integer("scale", s.scale);
  out.logical("refuse", s.refuse == 1);
  out.number("largest", s.largest);
  out.number("skew", s.skew);
  out.number("centred_share", s.centred_share);
  out.number("bound", s.bound);
  out.number("spread", s.spread);
  return out.done();
}

// The counts' rules: korvel_counts_problem (the problem, KORVEL_COUNTS_*,
// and the value or sample at, 0-based), the library sizes, the TMM factors,
// log2 counts per million (a matrix with the counts' dimnames) and the
// low-count genes.
SEXP korvel_r_counts_problem(SEXP counts) {
  const Matrix c = Args("korvel_r_counts_problem").matrix(counts, "counts", kAnyValue);
  int at = -1;
  const int problem = korvel_counts_problem(c.values, c.columns, c.rows, &at);
  List out;
  out.integer("problem", problem);
  out.integer("at", at);
  return out.done();
}

SEXP korvel_r_library_sizes(SEXP counts) {
  const Matrix c = Args("korvel_r_library_sizes").matrix(counts, "counts", kFinite);
  SEXP size = PROTECT(vector(REALSXP, c.columns));
  korvel_library_sizes(c.values, c.columns, c.rows, REAL(size));
  UNPROTECT(1);
  return size;
}

SEXP korvel_r_tmm_factors(SEXP counts, SEXP library_size) {
  const Args a("korvel_r_tmm_factors");
  const Matrix c = a.matrix(counts, "counts", kFinite);
  const double* size = a.doubles(library_size, "library_size", c.columns, kFinite);
  SEXP factor = PROTECT(vector(REALSXP, c.columns));
  korvel_tmm_factors(c.values, c.columns, c.rows, size, REAL(factor));
  UNPROTECT(1);
  return factor;
}

SEXP korvel_r_log_cpm(SEXP counts, SEXP library_size) {
  const Args a("korvel_r_log_cpm");
  const Matrix c = a.matrix(counts, "counts", kFinite);
  const double* size = a.doubles(library_size, "library_size", c.columns, kFinite);
  SEXP log_cpm = PROTECT(Rf_allocMatrix(REALSXP, c.rows, c.columns));
  korvel_log_cpm(c.values, c.columns, c.rows, size, REAL(log_cpm));
  Rf_setAttrib(log_cpm, R_DimNamesSymbol, Rf_getAttrib(counts, R_DimNamesSymbol));
  UNPROTECT(1);
  return log_cpm;
}

SEXP korvel_r_low_count_genes(SEXP counts, SEXP groups, SEXP library_size) {
  const Args a("korvel_r_low_count_genes");
  const Matrix c = a.matrix(counts, "counts", kFinite);
  const int* g = a.groups(groups, c);
  const double* size = a.doubles(library_size, "library_size", c.columns, kFinite);
  SEXP low = PROTECT(vector(LGLSXP, c.rows));
  korvel_low_count_genes(c.values, g, c.columns, c.rows, size, LOGICAL(low));
  UNPROTECT(1);
  return low;
}

// korvel_select_genes among the genes eligible: per gene the statistic,
// p-value, direction and whether it was selected, the count (-1 out of
// memory) and the report's outcome and counts.
SEXP korvel_r_select_genes(SEXP data, SEXP groups, SEXP matched, SEXP eligible) {
  const Args a("korvel_r_select_genes");
  const Matrix x = a.matrix(data, "data", kAnyValue);
  const int* g = a.groups(groups, x);
  const int m = a.flag(matched, "matched");
  const int* e = a.flags(eligible, "eligible", x.rows);
  List out;
  double* statistic = out.doubles("statistic", x.rows);
  double* p_value = out.doubles("p_value", x.rows);
  int* direction = out.integers("direction", x.rows);
  int* selected = out.logicals("selected", x.rows);
  KorvelSelection r{};
  out.integer("count", korvel_select_genes(x.values, g, x.columns, x.rows, m, e, statistic,
                                           p_value, direction, selected, &r));
  out.integer("outcome", r.outcome);
  out.integer("candidates", r.candidates);
  out.integer("informative_up", r.informative_up);
  out.integer("informative_down", r.informative_down);
  out.integer("selected_up", r.selected_up);
  out.integer("selected_down", r.selected_down);
  out.integer("selected_total", r.selected);
  return out.done();
}

}  // namespace korvel_r
