// Registration of korvelv1 with R, and the glue between the library's output
// and R's console.
//
// This is the only file that knows R. It registers the routines that the
// package's R code calls through .C (and one through .Call), turns dynamic
// lookup off, and installs two hooks of the library (korvel_set_output) when R
// loads the package:
//   - write: progress lines (channel 0) go through Rprintf, so that sink(),
//     capture.output() and GUI consoles see them, unless korvel(verbose = FALSE)
//     switched them off; error lines (channel 1) go through REprintf, or, while
//     korvel() runs, into a buffer that korvel() turns into the message of its
//     R error;
//   - interrupted: tells the library whether the user asked R to stop (Ctrl-C,
//     the GUI's stop button).
// While korvel() shows a progress bar, a third hook (korvel_set_progress)
// hands the fit's progress to an R function, at most a few times a second,
// and the bootstraps' replicate hook does the same for their replicates.
// The wrappers of the exact and the empirical-Bayes fits and of the
// bootstraps turn R's vectors into the library's option and result records.
// R's own functions may end in a long jump (an error, an interrupt); the hooks
// are called from inside the library's C++ frames, so every call into R that
// might jump runs under R_ToplevelExec, which stops the jump at its own
// boundary. No long jump ever crosses a C++ frame.
// State: the verbose and capture switches, the captured error text and the
// progress function, process-wide. The library writes and polls on the calling thread, which is
// R's; text that should ever come from another thread is held (under a mutex)
// until the next write on R's thread, since R may be called only from its own.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#define R_NO_REMAP
#include <R.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
#include <Rinternals.h>

#include "korvelv1.h"

namespace {

bool g_verbose = true;
bool g_capture = false;
std::string g_errors;
std::thread::id g_r_thread;

bool on_r_thread() { return std::this_thread::get_id() == g_r_thread; }

struct ConsoleText {
  int channel;
  const char* text;
};

void write_console(void* data) {
  const ConsoleText* t = static_cast<const ConsoleText*>(data);
  if (t->channel == KORVEL_CHANNEL_OUT) {
    Rprintf("%s", t->text);
    R_FlushConsole();
  } else {
    REprintf("%s", t->text);
  }
}

void write_r(int channel, const char* text) {
  if (channel == KORVEL_CHANNEL_OUT) {
    if (!g_verbose) return;
  } else if (g_capture) {
    g_errors += text;
    return;
  }
  ConsoleText t{channel, text};
  // A failing sink() connection raises an R error inside Rprintf; it ends here.
  R_ToplevelExec(write_console, &t);
}

// Text written on a thread other than R's, kept for the next write on R's
// thread: R may be called only from its own thread.
std::mutex g_pending_mutex;
std::string g_pending[2];

void write_hook(int channel, const char* text) {
  const int c = channel == KORVEL_CHANNEL_OUT ? 0 : 1;
  if (!on_r_thread()) {
    std::lock_guard<std::mutex> lock(g_pending_mutex);
    g_pending[c] += text;
    return;
  }
  std::string pending[2];
  {
    std::lock_guard<std::mutex> lock(g_pending_mutex);
    pending[0].swap(g_pending[0]);
    pending[1].swap(g_pending[1]);
  }
  for (int k = 0; k < 2; ++k) {
    if (!pending[k].empty()) write_r(k, pending[k].c_str());
  }
  write_r(c, text);
}

void check_user_interrupt(void*) { R_CheckUserInterrupt(); }

// Set when a call into R from the progress hook ended in a jump: the R
// function catches its own errors, so the jump was an interrupt, which R has
// consumed; the next poll of the interrupt hook passes it on.
bool g_interrupt_seen = false;

// R_CheckUserInterrupt jumps when an interrupt is pending; under
// R_ToplevelExec the jump ends at its boundary and R_ToplevelExec answers
// FALSE. R has then consumed the interrupt, and korvel() raises it again once
// the library has unwound (korvel_status gives KORVEL_INTERRUPTED).
int interrupt_hook() {
  if (!on_r_thread()) return 0;
  if (g_interrupt_seen) return 1;
  return R_ToplevelExec(check_user_interrupt, nullptr) ? 0 : 1;
}

// --- Progress -----------------------------------------------------------------
//
// The joint fit reports after every evaluation of its objective, which can be
// thousands of times a second on small data. The R function (korvel()'s
// progress bar) is called on the first evaluation of every start and then at
// most every kProgressInterval, so that drawing costs nothing measurable.

constexpr auto kProgressInterval = std::chrono::milliseconds(200);

SEXP g_progress_fn = R_NilValue;  // preserved while set
int g_progress_start = -1;
std::chrono::steady_clock::time_point g_progress_last{};

struct ProgressCall {
  int start, starts, evaluations;
  double value, best;
};

void call_progress(void* data) {
  const ProgressCall* c = static_cast<const ProgressCall*>(data);
  SEXP args = PROTECT(Rf_allocVector(REALSXP, 5));
  double* a = REAL(args);
  a[0] = c->start;
  a[1] = c->starts;
  a[2] = c->evaluations;
  a[3] = c->value;
  a[4] = c->best;
  SEXP call = PROTECT(Rf_lang2(g_progress_fn, args));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(2);
}

void progress_hook(int start, int starts, int evaluations, double value, double best) {
  if (g_progress_fn == R_NilValue || !on_r_thread() || g_interrupt_seen) return;
  const auto now = std::chrono::steady_clock::now();
  if (start == g_progress_start && now - g_progress_last < kProgressInterval) return;
  g_progress_start = start;
  g_progress_last = now;
  ProgressCall c{start, starts, evaluations, value, best};
  if (!R_ToplevelExec(call_progress, &c)) g_interrupt_seen = true;
}

// A bootstrap's progress: fn(c(done, replicates)) after the first replicate,
// the last, and otherwise at most every kProgressInterval.
void call_replicates(void* data) {
  const int* c = static_cast<const int*>(data);
  SEXP args = PROTECT(Rf_allocVector(REALSXP, 2));
  REAL(args)[0] = c[0];
  REAL(args)[1] = c[1];
  SEXP call = PROTECT(Rf_lang2(g_progress_fn, args));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(2);
}

std::chrono::steady_clock::time_point g_replicates_last{};

void replicate_hook(int done, int replicates) {
  if (g_progress_fn == R_NilValue || !on_r_thread() || g_interrupt_seen) return;
  const auto now = std::chrono::steady_clock::now();
  if (done > 1 && done < replicates && now - g_replicates_last < kProgressInterval) return;
  g_replicates_last = now;
  int c[2] = {done, replicates};
  if (!R_ToplevelExec(call_replicates, c)) g_interrupt_seen = true;
}

KorvelReplicateFn replicate_progress() {
  return g_progress_fn == R_NilValue ? nullptr : replicate_hook;
}

// .Call(C_korvel_r_progress, fn): from now on the fit's progress goes to
// fn(c(start, starts, evaluations, value, best)), start 0-based, and a
// bootstrap's to fn(c(done, replicates)); NULL turns both off. Returns NULL.
SEXP korvel_r_progress(SEXP fn) {
  if (g_progress_fn != R_NilValue) R_ReleaseObject(g_progress_fn);
  g_progress_fn = R_NilValue;
  g_progress_start = -1;
  if (Rf_isFunction(fn)) {
    R_PreserveObject(fn);
    g_progress_fn = fn;
    korvel_set_progress(progress_hook);
  } else {
    korvel_set_progress(nullptr);
  }
  return R_NilValue;
}

// *seen: 1 when an interrupt ended a call of the progress function since the
// last call of this routine. A run may complete before the library polls for
// it again; korvel() then raises the interrupt itself.
void korvel_r_take_interrupt(int* seen) {
  *seen = g_interrupt_seen ? 1 : 0;
  g_interrupt_seen = false;
}

// --- Runs -------------------------------------------------------------------

// One decimal word of the generator state, all of it digits and at most
// 2^64 - 1 (korvel() has checked both; this only refuses to guess).
bool parse_word(const char* text, std::uint64_t* word) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  *word = static_cast<std::uint64_t>(v);
  return true;
}

// The three generator words from decimal strings; false when one is not.
bool parse_words(char** seed_words, std::uint64_t* words) {
  for (int k = 0; k < 3; ++k) {
    if (!parse_word(seed_words[k], &words[k])) return false;
  }
  return true;
}

// korvelft_seeded with the generator words as decimal strings, as R holds
// them: R's doubles are exact only up to 2^53, and .C has no 64-bit integer
// type. *parsed is 0, and nothing runs, when a word is not a decimal number
// of 64 bits.
void korvel_r_fit(const double* data, const int* groups, const int* n_samples,
                  const int* n_genes, const int* bits, const int* matched, const int* method,
                  const double* ref, const int* nstart, const int* human, double* pi_out,
                  double* result, char** seed_words, int* parsed) {
  std::uint64_t words[3];
  *parsed = parse_words(seed_words, words) ? 1 : 0;
  if (*parsed == 0) return;
  korvelft_seeded(data, groups, n_samples, n_genes, bits, matched, method, ref, nstart, human,
                  pi_out, result, words);
}

// The maximum-likelihood fit's settings, as R holds them: ints (starts,
// moderate, alternations, max_newton, screen_genes, screen_steps), doubles (purity_lower,
// purity_upper, normal_var_floor, tumor_var_floor, ratio_lower, ratio_upper,
// ratio_start, tolerance) and the starts' purities; R's kMlIntOptions and
// kMlDoubleOptions name them in this order.
KorvelMlOptions ml_options(const int* ints, const double* doubles, const double* start_purity) {
  KorvelMlOptions o;
  korvel_ml_default_options(&o);
  o.starts = ints[0];
  o.moderate = ints[1];
  o.alternations = ints[2];
  o.max_newton = ints[3];
  o.screen_genes = ints[4];
  o.screen_steps = ints[5];
  o.purity_lower = doubles[0];
  o.purity_upper = doubles[1];
  o.normal_var_floor = doubles[2];
  o.tumor_var_floor = doubles[3];
  o.ratio_lower = doubles[4];
  o.ratio_upper = doubles[5];
  o.ratio_start = doubles[6];
  o.tolerance = doubles[7];
  o.start_purity = start_purity;
  return o;
}

// The library's default settings in that layout; the starts' purities, at
// most *capacity of them, into start_purity, and *capacity becomes their
// number.
void korvel_r_ml_defaults(int* ints, double* doubles, double* start_purity, int* capacity) {
  KorvelMlOptions o;
  korvel_ml_default_options(&o);
  const int in[] = {o.starts,     o.moderate,    o.alternations,
                    o.max_newton, o.screen_genes, o.screen_steps};
  const double dn[] = {o.purity_lower, o.purity_upper, o.normal_var_floor, o.tumor_var_floor,
                       o.ratio_lower,  o.ratio_upper,  o.ratio_start,      o.tolerance};
  std::copy(in, in + 6, ints);
  std::copy(dn, dn + 8, doubles);
  const int n = std::min(*capacity, o.starts);
  std::copy(o.start_purity, o.start_purity + n, start_purity);
  *capacity = o.starts;
}

// The result record of korvel_r_ml_fit and korvel_r_eb_fit over R's vectors.
KorvelMlResult ml_result(double* purity, double* purity_se, int* at_bound, double* normal_mean,
                         double* normal_var, double* tumor_mean, double* tumor_var,
                         double* post_mean, double* post_sd, double* start_loglik,
                         int* start_iterations, int* start_evaluations, double* start_gradient,
                         int* start_converged, int* start_stop) {
  KorvelMlResult r{};
  r.purity = purity;
  r.purity_se = purity_se;
  r.at_bound = at_bound;
  r.normal_mean = normal_mean;
  r.normal_var = normal_var;
  r.tumor_mean = tumor_mean;
  r.tumor_var = tumor_var;
  r.tumor_post_mean = post_mean;
  r.tumor_post_sd = post_sd;
  r.start_loglik = start_loglik;
  r.start_iterations = start_iterations;
  r.start_evaluations = start_evaluations;
  r.start_gradient = start_gradient;
  r.start_converged = start_converged;
  r.start_stop = start_stop;
  return r;
}

// The record's scalars: fit_doubles loglik, gradient_norm, prior_df,
// prior_var, matched_ratio; fit_ints chosen, iterations, evaluations,
// converged, screened_genes, reason, singular_genes, stop.
void ml_scalars(const KorvelMlResult& r, double* fit_doubles, int* fit_ints) {
  const double d[] = {r.loglik, r.gradient_norm, r.prior_df, r.prior_var, r.matched_ratio};
  const int i[] = {r.chosen,         r.iterations, r.evaluations,   r.converged,
                   r.screened_genes, r.reason,     r.singular_genes, r.stop};
  std::copy(d, d + 5, fit_doubles);
  std::copy(i, i + 8, fit_ints);
}

// korvel_ml_fit with every output of the result record (ml_scalars' layout);
// status the returned code.
void korvel_r_ml_fit(const double* data, const int* groups, const int* n_samples,
                     const int* n_genes, const int* matched, const int* option_ints,
                     const double* option_doubles, const double* start_purity, double* purity,
                     double* purity_se, int* at_bound, double* normal_mean, double* normal_var,
                     double* tumor_mean, double* tumor_var, double* post_mean, double* post_sd,
                     double* start_loglik, int* start_iterations, int* start_evaluations,
                     double* start_gradient, int* start_converged, int* start_stop,
                     double* fit_doubles, int* fit_ints, int* status) {
  const KorvelMlOptions o = ml_options(option_ints, option_doubles, start_purity);
  KorvelMlResult r = ml_result(purity, purity_se, at_bound, normal_mean, normal_var, tumor_mean,
                               tumor_var, post_mean, post_sd, start_loglik, start_iterations,
                               start_evaluations, start_gradient, start_converged, start_stop);
  *status = korvel_ml_fit(data, groups, *n_samples, *n_genes, *matched, &o, &r);
  ml_scalars(r, fit_doubles, fit_ints);
}

// korvel_eb_fit: korvel_r_ml_fit's arguments, then the report: eb_doubles
// shift_mean, shift_var, var_df, var_scale, objective, offset_sd,
// strength_sd, normal_offset_sd, shared_normal_offset, variance_factor;
// eb_ints iterations, evaluations, converged, fallback; and per sample
// laplace_se, tumor_offset, tumor_strength, normal_offset.
void korvel_r_eb_fit(const double* data, const int* groups, const int* n_samples,
                     const int* n_genes, const int* matched, const int* option_ints,
                     const double* option_doubles, const double* start_purity, double* purity,
                     double* purity_se, int* at_bound, double* normal_mean, double* normal_var,
                     double* tumor_mean, double* tumor_var, double* post_mean, double* post_sd,
                     double* start_loglik, int* start_iterations, int* start_evaluations,
                     double* start_gradient, int* start_converged, int* start_stop,
                     double* fit_doubles, int* fit_ints, int* status, double* eb_doubles,
                     int* eb_ints, double* laplace_se, double* tumor_offset,
                     double* tumor_strength, double* normal_offset) {
  const KorvelMlOptions o = ml_options(option_ints, option_doubles, start_purity);
  KorvelMlResult r = ml_result(purity, purity_se, at_bound, normal_mean, normal_var, tumor_mean,
                               tumor_var, post_mean, post_sd, start_loglik, start_iterations,
                               start_evaluations, start_gradient, start_converged, start_stop);
  KorvelEbReport e{};
  e.laplace_se = laplace_se;
  e.tumor_offset = tumor_offset;
  e.tumor_strength = tumor_strength;
  e.normal_offset = normal_offset;
  *status = korvel_eb_fit(data, groups, *n_samples, *n_genes, *matched, &o, &r, &e);
  ml_scalars(r, fit_doubles, fit_ints);
  const double d[] = {e.shift_mean,  e.shift_var,        e.var_df,
                      e.var_scale,   e.objective,        e.offset_sd,
                      e.strength_sd, e.normal_offset_sd, e.shared_normal_offset,
                      e.variance_factor};
  const int i[] = {e.iterations, e.evaluations, e.converged, e.fallback};
  std::copy(d, d + 10, eb_doubles);
  std::copy(i, i + 4, eb_ints);
}

// korvel_profile_loglik with the settings of korvel_r_ml_fit; status the
// returned code.
void korvel_r_profile_loglik(const double* data, const int* groups, const int* n_samples,
                             const int* n_genes, const int* matched, const int* option_ints,
                             const double* option_doubles, const double* start_purity,
                             const double* purity, double* loglik, int* status) {
  const KorvelMlOptions o = ml_options(option_ints, option_doubles, start_purity);
  *status = korvel_profile_loglik(data, groups, *n_samples, *n_genes, *matched, purity, &o, loglik);
}

// korvel_bootstrap with korvelft's pointer arguments and the generator words
// as decimal strings (*parsed 0, and nothing runs, when they are not);
// *status the returned code. The replicates' progress goes to the progress
// function, if one is set.
void korvel_r_bootstrap(const double* data, const int* groups, const int* n_samples,
                        const int* n_genes, const int* matched, const int* method,
                        const double* ref, const int* nstart, const int* human,
                        char** seed_words, const int* replicates, double* purity, int* parsed,
                        int* status) {
  std::uint64_t words[3];
  *parsed = parse_words(seed_words, words) ? 1 : 0;
  if (*parsed == 0) return;
  *status = korvel_bootstrap(data, groups, *n_samples, *n_genes, *matched, *method, ref,
                             *nstart, *human, words, *replicates, replicate_progress(), purity);
}

// korvel_bootstrap_ml, or with *eb nonzero korvel_bootstrap_eb, with the
// settings of korvel_r_ml_fit.
void korvel_r_bootstrap_exact(const double* data, const int* groups, const int* n_samples,
                              const int* n_genes, const int* matched, const int* option_ints,
                              const double* option_doubles, const double* start_purity,
                              char** seed_words, const int* replicates, const int* eb,
                              double* purity, int* parsed, int* status) {
  std::uint64_t words[3];
  *parsed = parse_words(seed_words, words) ? 1 : 0;
  if (*parsed == 0) return;
  const KorvelMlOptions o = ml_options(option_ints, option_doubles, start_purity);
  *status = (*eb != 0 ? korvel_bootstrap_eb : korvel_bootstrap_ml)(
      data, groups, *n_samples, *n_genes, *matched, &o, words, *replicates, replicate_progress(),
      purity);
}

// Percentile intervals of every column of an n x columns matrix (R's
// column-major layout): lower[j] and upper[j] for column j.
void korvel_r_percentile_intervals(const double* values, const int* n, const int* columns,
                                   const double* level, double* lower, double* upper) {
  for (int j = 0; j < *columns; ++j) {
    korvel_percentile_interval(values + static_cast<std::size_t>(j) * static_cast<std::size_t>(*n),
                               *n, 1, *level, lower + j, upper + j);
  }
}

// --- Rules the front ends share ------------------------------------------------
//
// The library's rules, with every argument a pointer and the answer written
// back, as .C needs them.

// The default start purities of *n starts under the settings of
// korvel_r_ml_fit (whose start purities are not read).
void korvel_r_ml_start_purities(const int* option_ints, const double* option_doubles,
                                const int* n, double* purity) {
  const KorvelMlOptions o = ml_options(option_ints, option_doubles, purity);
  korvel_ml_start_purities(&o, *n, purity);
}

// *name: the first setting out of its range, or "".
void korvel_r_ml_bad_option(const int* option_ints, const double* option_doubles,
                            const double* start_purity, char** name) {
  const KorvelMlOptions o = ml_options(option_ints, option_doubles, start_purity);
  const char* bad = korvel_ml_bad_option(&o);
  *name = const_cast<char*>(bad != nullptr ? bad : "");
}

// q[i] = korvel_chisq_quantile(p[i], df[i]) for i < *n.
void korvel_r_chisq_quantile(const double* p, const double* df, const int* n, double* q) {
  for (int i = 0; i < *n; ++i) q[i] = korvel_chisq_quantile(p[i], df[i]);
}

void korvel_r_rule_threshold(const int* rule, double* value) {
  *value = korvel_rule_threshold(*rule);
}

void korvel_r_joint_starts_disagree(const int* starts, const int* samples,
                                    const double* start_purity, const int* start_capped,
                                    const int* chosen, const int* groups, double* spread,
                                    int* apart) {
  korvel_joint_starts_disagree(*starts, *samples, start_purity, start_capped, *chosen, groups,
                               spread, apart);
}

void korvel_r_ml_starts_disagree(const int* starts, const double* start_loglik,
                                 const int* start_stop, const int* chosen, const int* tumors,
                                 int* apart) {
  korvel_ml_starts_disagree(*starts, start_loglik, start_stop, *chosen, *tumors, apart);
}

void korvel_r_bootstrap_too_few(const int* replicates, const double* level, int* too_few) {
  *too_few = korvel_bootstrap_too_few(*replicates, *level);
}

// *advised: korvel_bootstrap_advised(*level).
void korvel_r_bootstrap_advised(const double* level, int* advised) {
  *advised = korvel_bootstrap_advised(*level);
}

// korvel_bootstrap_checks on replicates x samples purities of tumor samples
// only; *found: its mask.
void korvel_r_bootstrap_checks(const double* replicate_purity, const int* replicates,
                               const int* samples, const double* purity, const double* lower,
                               const double* upper, const double* level, int* missing,
                               int* outside, int* least, int* found) {
  *found = korvel_bootstrap_checks(replicate_purity, *replicates, *samples, nullptr, purity,
                                   lower, upper, *level, missing, outside, least);
}

void korvel_r_information_interval(const int* n, const double* purity, const double* se,
                                   const double* level, double* lower, double* upper) {
  korvel_information_interval(*n, purity, se, *level, lower, upper);
}

// korvel_without_interval of tumor samples only; *count: its number.
void korvel_r_without_interval(const int* samples, const double* purity, const double* se,
                               const int* at_bound, int* none, int* count) {
  *count = korvel_without_interval(*samples, nullptr, purity, se, at_bound, none);
}

// korvel_zero_variance with no gene left out; *count: its number.
void korvel_r_zero_variance(const int* genes, const double* normal_var, const double* tumor_var,
                            int* zero, int* count) {
  *count = korvel_zero_variance(*genes, normal_var, tumor_var, nullptr, zero);
}

void korvel_r_unpaired_tumor(const int* groups, const int* samples, int* column) {
  *column = korvel_unpaired_tumor(groups, *samples);
}

void korvel_r_few_informative(const int* informative, const int* mixed_cells, int* few) {
  *few = korvel_few_informative(*informative, *mixed_cells);
}

// *per_purity: KORVEL_ML_MIN_GENES_PER_PURITY, for the warning's words.
void korvel_r_ml_too_few_genes(const double* data, const int* groups, const int* n_samples,
                               const int* n_genes, int* informative, int* least, int* few,
                               int* per_purity) {
  *few = korvel_ml_too_few_genes(data, groups, *n_samples, *n_genes, informative, least);
  *per_purity = KORVEL_ML_MIN_GENES_PER_PURITY;
}

// *status: korvel_pair_by_patient's (patient "" for none).
void korvel_r_pair_by_patient(const int* groups, const char** patient, const int* samples,
                              int* order, int* count, int* at, int* status) {
  *status = korvel_pair_by_patient(groups, patient, *samples, order, count, at);
}

// *status: korvel_reference_columns's.
void korvel_r_reference_columns(const char** names, const int* n, int* kind, int* mean,
                                int* variance, int* status) {
  *status = korvel_reference_columns(names, *n, kind, mean, variance);
}

// *problems: korvel_fit_problems's mask, remedies its three entries.
void korvel_r_fit_problems(const int* eb, const int* converged, const int* stop,
                           const int* eb_converged, const int* fallback, int* remedies,
                           int* problems) {
  *problems = korvel_fit_problems(*eb, *converged, *stop, *eb_converged, *fallback, remedies);
}

void korvel_r_constant_genes(const double* data, const int* groups, const int* n_samples,
                             const int* n_genes, int* constant, double* normal_mean,
                             double* normal_var) {
  korvel_constant_genes(data, groups, *n_samples, *n_genes, constant, normal_mean, normal_var);
}

// *verdict: korvel_degenerate_data's.
void korvel_r_degenerate_data(const double* data, const int* groups, const int* n_samples,
                              const int* n_genes, const int* matched, double* statistic,
                              double* limit, int* genes, int* verdict) {
  *verdict = korvel_degenerate_data(data, groups, *n_samples, *n_genes, *matched, statistic, limit,
                                    genes);
}

// korvel_expression_scale: ints gets scale and refuse, doubles largest, skew,
// centred_share, bound and spread.
void korvel_r_expression_scale(const double* data, const int* groups, const int* n_samples,
                               const int* n_genes, int* ints, double* doubles) {
  KorvelScale s{};
  korvel_expression_scale(data, groups, *n_samples, *n_genes, &s);
  ints[0] = s.scale;
  ints[1] = s.refuse;
  const double d[] = {s.largest, s.skew, s.centred_share, s.bound, s.spread};
  std::copy(d, d + 5, doubles);
}

// The counts' rules: korvel_counts_problem (*problem, *at), the library
// sizes, log2 counts per million and the low-count genes (*count of them).
void korvel_r_counts_problem(const double* counts, const int* n_samples, const int* n_genes,
                             int* problem, int* at) {
  *problem = korvel_counts_problem(counts, *n_samples, *n_genes, at);
}

void korvel_r_library_sizes(const double* counts, const int* n_samples, const int* n_genes,
                            double* size) {
  korvel_library_sizes(counts, *n_samples, *n_genes, size);
}

void korvel_r_tmm_factors(const double* counts, const int* n_samples, const int* n_genes,
                          const double* library_size, double* factor) {
  korvel_tmm_factors(counts, *n_samples, *n_genes, library_size, factor);
}

void korvel_r_log_cpm(const double* counts, const int* n_samples, const int* n_genes,
                      const double* library_size, double* log_cpm) {
  korvel_log_cpm(counts, *n_samples, *n_genes, library_size, log_cpm);
}

void korvel_r_low_count_genes(const double* counts, const int* groups, const int* n_samples,
                              const int* n_genes, const double* library_size, int* low,
                              int* count) {
  *count = korvel_low_count_genes(counts, groups, *n_samples, *n_genes, library_size, low);
}

// korvel_select_genes: report gets the record's seven counts in its order,
// *count the returned number.
void korvel_r_select_genes(const double* data, const int* groups, const int* n_samples,
                           const int* n_genes, const int* matched, const int* eligible,
                           double* statistic, double* p_value, int* direction, int* selected,
                           int* report, int* count) {
  KorvelSelection r{};
  *count = korvel_select_genes(data, groups, *n_samples, *n_genes, *matched, eligible, statistic,
                               p_value, direction, selected, &r);
  const int v[] = {r.outcome,        r.candidates,    r.informative_up, r.informative_down,
                   r.selected_up,    r.selected_down, r.selected};
  std::copy(v, v + 7, report);
}

// korvel_ml_genes_at_purity with the settings of korvel_r_ml_fit, the
// per-gene outputs and the cells' posterior moments, ml_scalars' layout;
// *bad_option the setting refused, "" for none.
void korvel_r_ml_genes_at_purity(const double* data, const int* groups, const int* n_samples,
                                 const int* n_genes, const int* matched, const int* option_ints,
                                 const double* option_doubles, const double* start_purity,
                                 const double* purity, const double* ratio, double* normal_mean,
                                 double* normal_var, double* tumor_mean, double* tumor_var,
                                 double* post_mean, double* post_sd, double* fit_doubles,
                                 int* fit_ints, int* status, char** bad_option) {
  const KorvelMlOptions o = ml_options(option_ints, option_doubles, start_purity);
  KorvelMlResult r = ml_result(nullptr, nullptr, nullptr, normal_mean, normal_var, tumor_mean,
                               tumor_var, post_mean, post_sd, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr);
  *status = korvel_ml_genes_at_purity(data, groups, *n_samples, *n_genes, *matched, purity,
                                      *ratio, &o, &r);
  ml_scalars(r, fit_doubles, fit_ints);
  *bad_option = const_cast<char*>(r.bad_option != nullptr ? r.bad_option : "");
}


void korvel_r_far_from_observed(const double* deconvolved, const double* data, const int* groups,
                                const int* n_samples, const int* n_genes, int* per_sample,
                                int* far) {
  *far = korvel_far_from_observed(deconvolved, data, groups, *n_samples, *n_genes, per_sample);
}

// *name: the method the front ends fit by default in the design *matched.
void korvel_r_default_method(const int* matched, char** name) {
  const char* m = korvel_default_method(*matched);
  *name = const_cast<char*>(m != nullptr ? m : "");
}

// Switches for korvel(): *verbose (progress lines on or off) and *capture
// (error lines into the buffer, which is cleared, instead of R's error
// stream). On return both hold the previous settings.
void korvel_r_console(int* verbose, int* capture) {
  const int old_verbose = g_verbose ? 1 : 0;
  const int old_capture = g_capture ? 1 : 0;
  g_verbose = *verbose != 0;
  g_capture = *capture != 0;
  if (g_capture) g_errors.clear();
  *verbose = old_verbose;
  *capture = old_capture;
}

// The error lines captured since capture was switched on, as one string.
// .C makes its R string from the pointer on return, while the buffer still
// holds the text; nothing here allocates R memory (which could jump).
void korvel_r_errors(char** text) { *text = const_cast<char*>(g_errors.c_str()); }

// A routine's address as R's generic function pointer type; the detour
// through void (*)() says that the types differ on purpose.
template <class F>
DL_FUNC routine(F* f) {
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(f));
}

R_NativePrimitiveArgType korvelft_types[] = {REALSXP, INTSXP, INTSXP, INTSXP,
                                             INTSXP,  INTSXP, INTSXP, REALSXP,
                                             INTSXP,  INTSXP, REALSXP, REALSXP};
R_NativePrimitiveArgType fit_types[] = {REALSXP, INTSXP,  INTSXP,  INTSXP, INTSXP,
                                        INTSXP,  INTSXP,  REALSXP, INTSXP, INTSXP,
                                        REALSXP, REALSXP, STRSXP,  INTSXP};
R_NativePrimitiveArgType report_types[] = {INTSXP, REALSXP, INTSXP, REALSXP,
                                           INTSXP, INTSXP,  REALSXP, INTSXP};
R_NativePrimitiveArgType four_double_types[] = {REALSXP, REALSXP, REALSXP, REALSXP};
R_NativePrimitiveArgType one_int_types[] = {INTSXP};
R_NativePrimitiveArgType two_int_types[] = {INTSXP, INTSXP};
R_NativePrimitiveArgType one_string_types[] = {STRSXP};
R_NativePrimitiveArgType ml_defaults_types[] = {INTSXP, REALSXP, REALSXP, INTSXP};
R_NativePrimitiveArgType ml_fit_types[] = {
    REALSXP, INTSXP,  INTSXP,  INTSXP,  INTSXP,  INTSXP,  REALSXP, REALSXP, REALSXP,
    REALSXP, INTSXP,  REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP,
    INTSXP,  INTSXP,  REALSXP, INTSXP,  INTSXP,  REALSXP, INTSXP,  INTSXP};
R_NativePrimitiveArgType bootstrap_types[] = {REALSXP, INTSXP, INTSXP, INTSXP, INTSXP,
                                              INTSXP,  REALSXP, INTSXP, INTSXP, STRSXP,
                                              INTSXP,  REALSXP, INTSXP, INTSXP};
R_NativePrimitiveArgType eb_fit_types[] = {
    REALSXP, INTSXP,  INTSXP,  INTSXP,  INTSXP,  INTSXP,  REALSXP, REALSXP, REALSXP, REALSXP,
    INTSXP,  REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, INTSXP,  INTSXP,
    REALSXP, INTSXP,  INTSXP,  REALSXP, INTSXP,  INTSXP,  REALSXP, INTSXP,  REALSXP, REALSXP,
    REALSXP, REALSXP};
R_NativePrimitiveArgType profile_types[] = {REALSXP, INTSXP,  INTSXP,  INTSXP,  INTSXP, INTSXP,
                                            REALSXP, REALSXP, REALSXP, REALSXP, INTSXP};
R_NativePrimitiveArgType bootstrap_exact_types[] = {REALSXP, INTSXP,  INTSXP, INTSXP, INTSXP,
                                                    INTSXP,  REALSXP, REALSXP, STRSXP, INTSXP,
                                                    INTSXP,  REALSXP, INTSXP,  INTSXP};
R_NativePrimitiveArgType percentile_types[] = {REALSXP, INTSXP, INTSXP, REALSXP, REALSXP,
                                               REALSXP};
R_NativePrimitiveArgType start_purities_types[] = {INTSXP, REALSXP, INTSXP, REALSXP};
R_NativePrimitiveArgType bad_option_types[] = {INTSXP, REALSXP, REALSXP, STRSXP};
R_NativePrimitiveArgType chisq_types[] = {REALSXP, REALSXP, INTSXP, REALSXP};
R_NativePrimitiveArgType threshold_types[] = {INTSXP, REALSXP};
R_NativePrimitiveArgType joint_disagree_types[] = {INTSXP, INTSXP, REALSXP, INTSXP,
                                                   INTSXP, INTSXP, REALSXP, INTSXP};
R_NativePrimitiveArgType ml_disagree_types[] = {INTSXP, REALSXP, INTSXP, INTSXP, INTSXP, INTSXP};
R_NativePrimitiveArgType too_few_types[] = {INTSXP, REALSXP, INTSXP};
R_NativePrimitiveArgType three_int_types[] = {INTSXP, INTSXP, INTSXP};
R_NativePrimitiveArgType advised_types[] = {REALSXP, INTSXP};
R_NativePrimitiveArgType bootstrap_checks_types[] = {REALSXP, INTSXP,  INTSXP, REALSXP,
                                                     REALSXP, REALSXP, REALSXP, INTSXP,
                                                     INTSXP,  INTSXP,  INTSXP};
R_NativePrimitiveArgType information_types[] = {INTSXP,  REALSXP, REALSXP,
                                                REALSXP, REALSXP, REALSXP};
R_NativePrimitiveArgType without_interval_types[] = {INTSXP, REALSXP, REALSXP,
                                                     INTSXP, INTSXP,  INTSXP};
R_NativePrimitiveArgType zero_variance_types[] = {INTSXP, REALSXP, REALSXP, INTSXP, INTSXP};
R_NativePrimitiveArgType too_few_genes_types[] = {REALSXP, INTSXP, INTSXP, INTSXP,
                                                  INTSXP,  INTSXP, INTSXP, INTSXP};
R_NativePrimitiveArgType far_types[] = {REALSXP, REALSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP};
R_NativePrimitiveArgType default_method_types[] = {INTSXP, STRSXP};
R_NativePrimitiveArgType pair_types[] = {INTSXP, STRSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP};
R_NativePrimitiveArgType reference_types[] = {STRSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP};
R_NativePrimitiveArgType constant_types[] = {REALSXP, INTSXP, INTSXP, INTSXP,
                                             INTSXP,  REALSXP, REALSXP};
R_NativePrimitiveArgType problems_types[] = {INTSXP, INTSXP, INTSXP, INTSXP,
                                             INTSXP, INTSXP, INTSXP};
R_NativePrimitiveArgType expression_scale_types[] = {REALSXP, INTSXP, INTSXP,
                                                     INTSXP,  INTSXP, REALSXP};
R_NativePrimitiveArgType counts_problem_types[] = {REALSXP, INTSXP, INTSXP, INTSXP, INTSXP};
R_NativePrimitiveArgType library_sizes_types[] = {REALSXP, INTSXP, INTSXP, REALSXP};
R_NativePrimitiveArgType log_cpm_types[] = {REALSXP, INTSXP, INTSXP, REALSXP, REALSXP};
R_NativePrimitiveArgType low_count_types[] = {REALSXP, INTSXP,  INTSXP, INTSXP,
                                              REALSXP, INTSXP, INTSXP};
R_NativePrimitiveArgType select_types[] = {REALSXP, INTSXP,  INTSXP,  INTSXP, INTSXP, INTSXP,
                                           REALSXP, REALSXP, INTSXP, INTSXP, INTSXP, INTSXP};
R_NativePrimitiveArgType genes_at_purity_types[] = {
    REALSXP, INTSXP,  INTSXP,  INTSXP,  INTSXP,  INTSXP,  REALSXP, REALSXP, REALSXP, REALSXP,
    REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, INTSXP,  INTSXP,  STRSXP};
R_NativePrimitiveArgType degenerate_types[] = {REALSXP, INTSXP,  INTSXP,  INTSXP, INTSXP,
                                               REALSXP, REALSXP, INTSXP, INTSXP};

// Every routine that the R code calls through .C or .Call; with dynamic
// lookup off, nothing else is callable. korvelft stays callable for hosts
// that use the seed file.
const R_CMethodDef c_methods[] = {
    {"korvelft", routine(&korvelft), 12, korvelft_types},
    {"korvel_r_fit", routine(&korvel_r_fit), 14, fit_types},
    {"korvel_fit_report", routine(&korvel_fit_report), 8, report_types},
    {"korvel_estimates", routine(&korvel_estimates), 4, four_double_types},
    {"korvel_status", routine(&korvel_status), 1, one_int_types},
    {"korvel_set_threads", routine(&korvel_set_threads), 1, one_int_types},
    {"korvel_r_console", routine(&korvel_r_console), 2, two_int_types},
    {"korvel_r_errors", routine(&korvel_r_errors), 1, one_string_types},
    {"korvel_r_take_interrupt", routine(&korvel_r_take_interrupt), 1, one_int_types},
    {"korvel_r_ml_defaults", routine(&korvel_r_ml_defaults), 4, ml_defaults_types},
    {"korvel_r_ml_fit", routine(&korvel_r_ml_fit), 26, ml_fit_types},
    {"korvel_r_bootstrap", routine(&korvel_r_bootstrap), 14, bootstrap_types},
    {"korvel_r_eb_fit", routine(&korvel_r_eb_fit), 32, eb_fit_types},
    {"korvel_r_profile_loglik", routine(&korvel_r_profile_loglik), 11, profile_types},
    {"korvel_r_bootstrap_exact", routine(&korvel_r_bootstrap_exact), 14, bootstrap_exact_types},
    {"korvel_r_percentile_intervals", routine(&korvel_r_percentile_intervals), 6,
     percentile_types},
    {"korvel_r_ml_start_purities", routine(&korvel_r_ml_start_purities), 4,
     start_purities_types},
    {"korvel_r_ml_bad_option", routine(&korvel_r_ml_bad_option), 4, bad_option_types},
    {"korvel_r_chisq_quantile", routine(&korvel_r_chisq_quantile), 4, chisq_types},
    {"korvel_r_rule_threshold", routine(&korvel_r_rule_threshold), 2, threshold_types},
    {"korvel_r_joint_starts_disagree", routine(&korvel_r_joint_starts_disagree), 8,
     joint_disagree_types},
    {"korvel_r_ml_starts_disagree", routine(&korvel_r_ml_starts_disagree), 6,
     ml_disagree_types},
    {"korvel_r_bootstrap_too_few", routine(&korvel_r_bootstrap_too_few), 3, too_few_types},
    {"korvel_r_bootstrap_advised", routine(&korvel_r_bootstrap_advised), 2, advised_types},
    {"korvel_r_bootstrap_checks", routine(&korvel_r_bootstrap_checks), 11,
     bootstrap_checks_types},
    {"korvel_r_information_interval", routine(&korvel_r_information_interval), 6,
     information_types},
    {"korvel_r_without_interval", routine(&korvel_r_without_interval), 6,
     without_interval_types},
    {"korvel_r_zero_variance", routine(&korvel_r_zero_variance), 5, zero_variance_types},
    {"korvel_r_unpaired_tumor", routine(&korvel_r_unpaired_tumor), 3, three_int_types},
    {"korvel_r_few_informative", routine(&korvel_r_few_informative), 3, three_int_types},
    {"korvel_r_ml_too_few_genes", routine(&korvel_r_ml_too_few_genes), 8, too_few_genes_types},
    {"korvel_r_far_from_observed", routine(&korvel_r_far_from_observed), 7, far_types},
    {"korvel_r_default_method", routine(&korvel_r_default_method), 2, default_method_types},
    {"korvel_r_pair_by_patient", routine(&korvel_r_pair_by_patient), 7, pair_types},
    {"korvel_r_reference_columns", routine(&korvel_r_reference_columns), 6, reference_types},
    {"korvel_r_constant_genes", routine(&korvel_r_constant_genes), 7, constant_types},
    {"korvel_r_fit_problems", routine(&korvel_r_fit_problems), 7, problems_types},
    {"korvel_r_expression_scale", routine(&korvel_r_expression_scale), 6,
     expression_scale_types},
    {"korvel_r_counts_problem", routine(&korvel_r_counts_problem), 5, counts_problem_types},
    {"korvel_r_library_sizes", routine(&korvel_r_library_sizes), 4, library_sizes_types},
    {"korvel_r_log_cpm", routine(&korvel_r_log_cpm), 5, log_cpm_types},
    {"korvel_r_tmm_factors", routine(&korvel_r_tmm_factors), 5, log_cpm_types},
    {"korvel_r_low_count_genes", routine(&korvel_r_low_count_genes), 7, low_count_types},
    {"korvel_r_select_genes", routine(&korvel_r_select_genes), 12, select_types},
    {"korvel_r_ml_genes_at_purity", routine(&korvel_r_ml_genes_at_purity), 20,
     genes_at_purity_types},
    {"korvel_r_degenerate_data", routine(&korvel_r_degenerate_data), 9, degenerate_types},
    {nullptr, nullptr, 0, nullptr}};

const R_CallMethodDef call_methods[] = {
    {"korvel_r_progress", routine(&korvel_r_progress), 1},
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" {

attribute_visible void R_init_korvelv1(DllInfo* dll) {
  R_registerRoutines(dll, c_methods, call_methods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  g_r_thread = std::this_thread::get_id();
  korvel_set_output(write_hook, interrupt_hook);
}

}  // extern "C"
