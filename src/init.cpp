// Registration of korvelv1 with R.
//
// The package's R code calls the library through the .Call routines of the
// R glue (r_glue.h; r_console.cpp, r_fits.cpp, r_rules.cpp, r_boundary.cpp),
// which take R objects, check them and return R objects. korvelft, the
// library's original entry point, stays a .C routine for hosts that call it
// as they always have (the generator state in "seed.dat", results in its
// arguments 11 and 12), with the three readers of its run that such a host
// calls after it through .C: korvel_estimates, korvel_status and
// korvel_fit_report. Dynamic lookup is off, so nothing else is callable.
// Loading also installs the library's output, interrupt and progress hooks
// (r_console.cpp).
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include "r_glue.h"

namespace {

// A routine's address as R's generic function pointer type; the detour
// through void (*)() says that the types differ on purpose.
template <class F>
DL_FUNC routine(F* f) {
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(f));
}

R_NativePrimitiveArgType korvelft_types[] = {REALSXP, INTSXP, INTSXP, INTSXP,
                                             INTSXP,  INTSXP, INTSXP, REALSXP,
                                             INTSXP,  INTSXP, REALSXP, REALSXP};
R_NativePrimitiveArgType report_types[] = {INTSXP, REALSXP, INTSXP, REALSXP,
                                           INTSXP, INTSXP,  REALSXP, INTSXP};
R_NativePrimitiveArgType four_double_types[] = {REALSXP, REALSXP, REALSXP, REALSXP};
R_NativePrimitiveArgType one_int_types[] = {INTSXP};

const R_CMethodDef c_methods[] = {
    {"korvelft", routine(&korvelft), 12, korvelft_types},
    {"korvel_estimates", routine(&korvel_estimates), 4, four_double_types},
    {"korvel_status", routine(&korvel_status), 1, one_int_types},
    {"korvel_fit_report", routine(&korvel_fit_report), 8, report_types},
    {nullptr, nullptr, 0, nullptr}};

// One .Call routine of the glue, its number of arguments read from its type.
template <class... Arguments>
R_CallMethodDef call(const char* name, SEXP (*f)(Arguments...)) {
  return {name, routine(f), static_cast<int>(sizeof...(Arguments))};
}

const R_CallMethodDef call_methods[] = {
    // The console, the interrupt and the progress (r_console.cpp).
    call("korvel_r_progress", korvel_r::korvel_r_progress),
    call("korvel_r_console", korvel_r::korvel_r_console),
    call("korvel_r_errors", korvel_r::korvel_r_errors),
    call("korvel_r_take_interrupt", korvel_r::korvel_r_take_interrupt),
    call("korvel_r_set_threads", korvel_r::korvel_r_set_threads),
    // The fits and their bootstraps (r_fits.cpp), the exact fits' defaults
    // (r_boundary.cpp).
    call("korvel_r_fit", korvel_r::korvel_r_fit),
    call("korvel_r_ml_defaults", korvel_r::korvel_r_ml_defaults),
    call("korvel_r_ml_fit", korvel_r::korvel_r_ml_fit),
    call("korvel_r_eb_fit", korvel_r::korvel_r_eb_fit),
    call("korvel_r_profile_loglik", korvel_r::korvel_r_profile_loglik),
    call("korvel_r_ml_genes_at_purity", korvel_r::korvel_r_ml_genes_at_purity),
    call("korvel_r_bootstrap", korvel_r::korvel_r_bootstrap),
    call("korvel_r_bootstrap_exact", korvel_r::korvel_r_bootstrap_exact),
    call("korvel_r_percentile_intervals", korvel_r::korvel_r_percentile_intervals),
    // The rules and the inputs (r_rules.cpp).
    call("korvel_r_ml_start_purities", korvel_r::korvel_r_ml_start_purities),
    call("korvel_r_ml_bad_option", korvel_r::korvel_r_ml_bad_option),
    call("korvel_r_chisq_quantile", korvel_r::korvel_r_chisq_quantile),
    call("korvel_r_rule_threshold", korvel_r::korvel_r_rule_threshold),
    call("korvel_r_joint_starts_disagree", korvel_r::korvel_r_joint_starts_disagree),
    call("korvel_r_ml_starts_disagree", korvel_r::korvel_r_ml_starts_disagree),
    call("korvel_r_bootstrap_too_few", korvel_r::korvel_r_bootstrap_too_few),
    call("korvel_r_bootstrap_advised", korvel_r::korvel_r_bootstrap_advised),
    call("korvel_r_bootstrap_checks", korvel_r::korvel_r_bootstrap_checks),
    call("korvel_r_information_interval", korvel_r::korvel_r_information_interval),
    call("korvel_r_wide_intervals", korvel_r::korvel_r_wide_intervals),
    call("korvel_r_without_interval", korvel_r::korvel_r_without_interval),
    call("korvel_r_zero_variance", korvel_r::korvel_r_zero_variance),
    call("korvel_r_unpaired_tumor", korvel_r::korvel_r_unpaired_tumor),
    call("korvel_r_few_informative", korvel_r::korvel_r_few_informative),
    call("korvel_r_default_method", korvel_r::korvel_r_default_method),
    call("korvel_r_ml_too_few_genes", korvel_r::korvel_r_ml_too_few_genes),
    call("korvel_r_far_from_observed", korvel_r::korvel_r_far_from_observed),
    call("korvel_r_pair_by_patient", korvel_r::korvel_r_pair_by_patient),
    call("korvel_r_reference_columns", korvel_r::korvel_r_reference_columns),
    call("korvel_r_constant_genes", korvel_r::korvel_r_constant_genes),
    call("korvel_r_degenerate_data", korvel_r::korvel_r_degenerate_data),
    call("korvel_r_fit_problems", korvel_r::korvel_r_fit_problems),
    call("korvel_r_ratio_at_bound", korvel_r::korvel_r_ratio_at_bound),
    call("korvel_r_eb_limits", korvel_r::korvel_r_eb_limits),
    call("korvel_r_expression_scale", korvel_r::korvel_r_expression_scale),
    call("korvel_r_counts_problem", korvel_r::korvel_r_counts_problem),
    call("korvel_r_library_sizes", korvel_r::korvel_r_library_sizes),
    call("korvel_r_tmm_factors", korvel_r::korvel_r_tmm_factors),
    call("korvel_r_log_cpm", korvel_r::korvel_r_log_cpm),
    call("korvel_r_low_count_genes", korvel_r::korvel_r_low_count_genes),
    call("korvel_r_select_genes", korvel_r::korvel_r_select_genes),
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" {

attribute_visible void R_init_korvelv1(DllInfo* dll) {
  R_registerRoutines(dll, c_methods, call_methods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  korvel_r::install_hooks();
}

}  // extern "C"
