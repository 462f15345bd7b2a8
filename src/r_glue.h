// What the R glue's files share (namespace korvel_r): the checks of a .Call
// routine's arguments, the named lists it returns, the exact fits' settings
// read from R's list, and the declarations of every routine that init.cpp
// registers. Who may include it: init.cpp and the r_*.cpp files, the only
// files of src/ that know R (tools/lint-sources checks it); the CMake build
// and the Python package compile none of them.
//
// Every routine takes R objects, checks their types and lengths here (an R
// error that names the routine and the argument, never a crash), calls the
// library's C interface on the objects' own storage (nothing is copied, and
// nothing the caller gave is written) and returns what the library wrote as
// R vectors it allocated, zero-filled first as the library writes only some
// entries of some arrays (the tumor samples' of the per-sample ones).
//
// Long jumps: an R error and an allocation that runs out of memory leave by
// longjmp, which skips C++ destructors. So a routine keeps no object with a
// destructor in a frame that may call R: its locals are the library's C
// records, pointers and numbers, its scratch memory comes from R_alloc (freed
// by R when the call returns, however it returns), and Args and List below
// have trivial destructors. The library's entry points catch their own
// exceptions, and the hooks they call from inside their C++ frames call R only
// under R_ToplevelExec (r_console.cpp), so no jump crosses a C++ frame.
#ifndef KORVEL_R_GLUE_H
#define KORVEL_R_GLUE_H

#include <cstdint>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "korvelv1.h"

namespace korvel_r {

// Whether a double argument may hold values that are not finite numbers (NA,
// NaN, Inf): the specified run trusts its caller to give none; the library's
// other entry points take them where their comments say what becomes of them.
enum Values { kFinite, kAnyValue };

// A double matrix argument: its values (column-major) and dimensions.
struct Matrix {
  const double* values;
  int rows;
  int columns;
};

// The checks of one routine's arguments; every failure is an R error
// "ROUTINE: NAME must be ..., not ..." that names the routine and the
// argument. Integer arguments take no NA; strings may be NA (nullptr, the
// library's "none").
class Args {
 public:
  explicit Args(const char* routine) : routine_(routine) {}

  // A double matrix, genes x samples for expression data.
  Matrix matrix(SEXP x, const char* name, Values values) const;
  // A double vector of the given length (any length for kAnyLength).
  const double* doubles(SEXP x, const char* name, R_xlen_t length, Values values) const;
  // An integer vector of the given length, no NA.
  const int* integers(SEXP x, const char* name, R_xlen_t length) const;
  // A logical vector of the given length, no NA, as the library's 0 and 1.
  const int* flags(SEXP x, const char* name, R_xlen_t length) const;
  // One group code per column of data (0 normal, 1 tumor).
  const int* groups(SEXP x, const Matrix& data) const {
    return integers(x, "groups", data.columns);
  }
  int integer(SEXP x, const char* name) const;  // one integer, not NA
  int count(SEXP x, const char* name) const;    // one integer of at least 0
  int flag(SEXP x, const char* name) const;     // TRUE or FALSE (or 1 or 0): 1 or 0
  double number(SEXP x, const char* name) const;  // one double, any value
  // A character vector of the given length as the library's C strings, NA
  // as nullptr (in R_alloc's memory).
  const char* const* strings(SEXP x, const char* name, R_xlen_t length) const;
  // The generator's three words from three strings of decimal digits, each
  // at most 2^64 - 1: R's doubles are exact only up to 2^53 and R has no
  // 64-bit integer type.
  void words(SEXP x, const char* name, std::uint64_t* words) const;
  // The exact fits' settings from R's named list (ml_defaults()'s names:
  // the library's field names); starts is the length of start_purity, which
  // the record then points into. Other entries are left alone. The ranges
  // are the library's to check (korvel_ml_bad_option).
  KorvelMlOptions ml_options(SEXP x, const char* name) const;

  static constexpr R_xlen_t kAnyLength = -1;

 private:
  [[noreturn]] void fail(const char* name, const char* expected, SEXP got) const;
  // x of type and length (kAnyLength: any), or an error.
  void vector_of(SEXP x, const char* name, SEXPTYPE type, R_xlen_t length) const;
  void no_na(SEXP x, const char* name, const int* values, int na) const;
  const char* routine_;
};

// A named list built entry by entry, as a routine's result: each entry's
// vector is allocated (zero-filled) and named when it is added, so that the
// list protects it from then on. A list protects itself from its making to
// done(); lists are done in the reverse order of their making (an inner list
// before the list it goes into).
class List {
 public:
  List();
  double* doubles(const char* name, R_xlen_t length);
  int* integers(const char* name, R_xlen_t length);
  int* logicals(const char* name, R_xlen_t length);  // R's logicals are ints
  double* matrix(const char* name, int rows, int columns);
  void number(const char* name, double value);
  void integer(const char* name, int value);
  void logical(const char* name, bool value);
  void string(const char* name, const char* value);  // nullptr: NA
  // value need not be protected: it is in the list before anything else is
  // allocated.
  void set(const char* name, SEXP value);
  SEXP done();  // the list, no longer protected

  static constexpr int kCapacity = 48;

 private:
  SEXP add(const char* name, SEXP value);
  SEXP list_;   // the entries so far, of kCapacity
  SEXP names_;  // and their names
  int size_ = 0;
};

// A new vector of length zeros (type REALSXP, INTSXP or LGLSXP), unprotected.
SEXP vector(SEXPTYPE type, R_xlen_t length);

// --- The routines that init.cpp registers ------------------------------------

// The exact fits' default settings, as the list Args::ml_options reads
// (r_boundary.cpp, beside the table of the settings).
SEXP korvel_r_ml_defaults();

// The console, the interrupt and the progress (r_console.cpp).
void install_hooks();  // when the package loads
KorvelReplicateFn replicate_progress();  // the bootstraps' hook, or nullptr
SEXP korvel_r_progress(SEXP fn);
SEXP korvel_r_console(SEXP verbose, SEXP capture);
SEXP korvel_r_errors();
SEXP korvel_r_take_interrupt();
SEXP korvel_r_set_threads(SEXP n);

// The fits and their bootstraps (r_fits.cpp).
SEXP korvel_r_fit(SEXP data, SEXP groups, SEXP matched, SEXP method, SEXP ref, SEXP starts,
                  SEXP human, SEXP seed);
SEXP korvel_r_ml_fit(SEXP data, SEXP groups, SEXP matched, SEXP options);
SEXP korvel_r_eb_fit(SEXP data, SEXP groups, SEXP matched, SEXP options);
SEXP korvel_r_profile_loglik(SEXP data, SEXP groups, SEXP matched, SEXP options, SEXP purity);
SEXP korvel_r_ml_genes_at_purity(SEXP data, SEXP groups, SEXP matched, SEXP options,
                                 SEXP purity, SEXP ratio);
SEXP korvel_r_bootstrap(SEXP data, SEXP groups, SEXP matched, SEXP method, SEXP ref,
                        SEXP starts, SEXP human, SEXP seed, SEXP replicates);
SEXP korvel_r_bootstrap_exact(SEXP data, SEXP groups, SEXP matched, SEXP options, SEXP seed,
                              SEXP replicates, SEXP eb);
SEXP korvel_r_percentile_intervals(SEXP values, SEXP level);

// The rules the front ends share and what they make of a user's data
// (r_rules.cpp).
SEXP korvel_r_ml_start_purities(SEXP options, SEXP n);
SEXP korvel_r_ml_bad_option(SEXP options);
SEXP korvel_r_chisq_quantile(SEXP p, SEXP df);
SEXP korvel_r_rule_threshold(SEXP rule);
SEXP korvel_r_joint_starts_disagree(SEXP start_purity, SEXP start_capped, SEXP chosen,
                                    SEXP groups);
SEXP korvel_r_ml_starts_disagree(SEXP start_loglik, SEXP start_stop, SEXP chosen, SEXP tumors);
SEXP korvel_r_bootstrap_too_few(SEXP replicates, SEXP level);
SEXP korvel_r_bootstrap_advised(SEXP level);
SEXP korvel_r_bootstrap_checks(SEXP replicate_purity, SEXP purity, SEXP lower, SEXP upper,
                               SEXP level);
SEXP korvel_r_information_interval(SEXP purity, SEXP se, SEXP level, SEXP at_bound);
SEXP korvel_r_wide_intervals(SEXP lower, SEXP upper, SEXP parts);
SEXP korvel_r_without_interval(SEXP purity, SEXP se, SEXP at_bound);
SEXP korvel_r_zero_variance(SEXP normal_var, SEXP tumor_var);
SEXP korvel_r_unpaired_tumor(SEXP groups);
SEXP korvel_r_few_informative(SEXP informative, SEXP mixed_cells);
SEXP korvel_r_default_method(SEXP matched);
SEXP korvel_r_ml_too_few_genes(SEXP data, SEXP groups);
SEXP korvel_r_far_from_observed(SEXP deconvolved, SEXP data, SEXP groups);
SEXP korvel_r_pair_by_patient(SEXP groups, SEXP patient);
SEXP korvel_r_reference_columns(SEXP names);
SEXP korvel_r_constant_genes(SEXP data, SEXP groups);
SEXP korvel_r_degenerate_data(SEXP data, SEXP groups, SEXP matched);
SEXP korvel_r_fit_problems(SEXP eb, SEXP converged, SEXP stop, SEXP eb_converged,
                           SEXP eb_problem);
SEXP korvel_r_ratio_at_bound(SEXP ratio, SEXP options);
SEXP korvel_r_eb_limits(SEXP tumors, SEXP genes);
SEXP korvel_r_expression_scale(SEXP data, SEXP groups);
SEXP korvel_r_counts_problem(SEXP counts);
SEXP korvel_r_library_sizes(SEXP counts);
SEXP korvel_r_tmm_factors(SEXP counts, SEXP library_size);
SEXP korvel_r_log_cpm(SEXP counts, SEXP library_size);
SEXP korvel_r_low_count_genes(SEXP counts, SEXP groups, SEXP library_size);
SEXP korvel_r_select_genes(SEXP data, SEXP groups, SEXP matched, SEXP eligible);

}  // namespace korvel_r

#endif  // KORVEL_R_GLUE_H
