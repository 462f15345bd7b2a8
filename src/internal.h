// Internal cross-file interface of the library (namespace korvel).
//
// Every exported routine X of korvelv1.h is a one-line wrapper around korvel::X,
// so internal code calls korvel::X and never an exported name: with
// -Bsymbolic-functions and hidden visibility every call binds inside the library.
// The wrappers catch every exception (guard below); the korvel:: functions may
// throw std::bad_alloc (allocation failure) and korvel::Interrupted (the host's
// interrupt hook asked the run to stop).
#ifndef KORVEL_INTERNAL_H
#define KORVEL_INTERNAL_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include "korvelv1.h"

namespace korvel {

// --- Platform checks: the records cross the C boundary as plain memory. ----
static_assert(std::numeric_limits<double>::is_iec559, "IEEE 754 doubles required");
static_assert(sizeof(int) == 4, "32-bit int required");
static_assert(std::is_standard_layout_v<KissState> && sizeof(KissState) == 24,
              "KissState must be three packed 64-bit words");
static_assert(offsetof(KissState, cong) == 0 && offsetof(KissState, xsh) == 8 &&
                  offsetof(KissState, sreg) == 16,
              "KissState field order");
static_assert(std::is_standard_layout_v<ParamSet> && sizeof(ParamSet) == 11 * sizeof(void*),
              "ParamSet must be eleven pointers");
static_assert(offsetof(ParamSet, muN) == 0 && offsetof(ParamSet, pi) == 7 * sizeof(void*) &&
                  offsetof(ParamSet, spareGI) == 10 * sizeof(void*),
              "ParamSet field order");
static_assert(std::is_standard_layout_v<BootRef> && sizeof(BootRef) == 3 * sizeof(void*),
              "BootRef must be three pointers");

// --- Output (output.cpp): the only place that writes to a stream. ----------

// Thrown by check_interrupt when the host's interrupt hook asks to stop.
struct Interrupted : std::exception {
  const char* what() const noexcept override { return "interrupted"; }
};

void print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void print_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void flush_all();
void set_output(KorvelWriteFn write, KorvelInterruptFn interrupted);
// Asks the host's interrupt hook (calling thread only, at most about every
// 50 ms) and throws Interrupted if it answers yes.
void check_interrupt();
void set_progress(KorvelProgressFn progress);
// While one lives, the progress lines (channel KORVEL_CHANNEL_OUT) and the
// progress hook are silent on the thread that made it (worker threads never
// report progress); error lines still go out. For runs made inside the
// library, such as bootstrap replicates.
class QuietOutput {
 public:
  QuietOutput();
  ~QuietOutput();
  QuietOutput(const QuietOutput&) = delete;
  QuietOutput& operator=(const QuietOutput&) = delete;
};
// Forwards one evaluation of the joint fit to the host's progress hook, if any.
void report_progress(int start, int starts, int evaluations, double value, double best);

// --- Threads (parallel.cpp) ------------------------------------------------

// Sets the number of threads of the per-cell loops (0 or less: every core the
// process may use; at most 1024) and returns the number in effect.
int set_threads(int requested);
int threads();
// Runs task(b) for b = 0 .. blocks - 1, block 0 on the calling thread and each
// other block on a thread of its own; returns when all are done and rethrows
// the exception of the block that failed first. Inside a block of another
// loop, every block runs on the calling thread. Only the calling thread may
// print or poll the interrupt hook.
void run_blocks(int blocks, const std::function<void(int)>& task);
// Whether this thread is a worker of a loop (not the thread that called the
// library), and whether another block of its loop has failed.
bool on_worker_thread();
bool loop_stopped();
// The number of blocks for items of the given work each, in units of one grid
// point of the likelihood: one per thread, but none with too little work, so
// that small loops stay on the calling thread; one inside a block of a loop.
int block_count(std::size_t items, double work_per_item);
// Runs body(begin, end) over block_count(n, work_per_item) contiguous parts of
// [0, n).
void parallel_for(std::size_t n, double work_per_item,
                  const std::function<void(std::size_t, std::size_t)>& body);
// Sets the least work of a block (tests set it tiny to split every loop, and
// back to kDefaultBlockWork).
void set_min_block_work(double work);
// The least work of a block, in units of one grid point of the likelihood
// (about 20 ns), so that starting its thread (some 30 us) is paid for many
// times over.
constexpr double kDefaultBlockWork = 20000;

// --- Allocation ------------------------------------------------------------

// A zero-filled heap array of n elements from std::calloc, released with
// std::free. Throws std::bad_alloc on failure; n == 0 gives a valid pointer.
template <class T>
T* zalloc(std::size_t n) {
  void* q = std::calloc(n == 0 ? 1 : n, sizeof(T));
  if (q == nullptr) throw std::bad_alloc();
  return static_cast<T*>(q);
}

// --- The exception wall of the exported wrappers ---------------------------

void report_exception(const char* routine) noexcept;

template <class R, class F>
R guard(const char* routine, R fallback, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    report_exception(routine);
  }
  return fallback;
}

template <class F>
void guard_void(const char* routine, F&& body) noexcept {
  try {
    body();
  } catch (...) {
    report_exception(routine);
  }
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// ln 2 and 1 / ln 2 as doubles (M = exp(-bits * ln 2) uses the first, so M is
// deliberately not an exact power of two; the exact likelihood converts between
// log2 and natural logs with both).
constexpr double kLn2 = 0.6931471805599453;
constexpr double kInvLn2 = 1.4426950408889634;

// --- KISS step, uniform and index (unmatched2.cpp's draws, the joint fits'
// starts on the run's state and the bootstrap's resampled genes on a stream of
// its own use them). ----------------------------------------------------------

inline std::uint64_t kiss_step(KissState& s) {
  s.cong = 69069u * s.cong + 23606797u;
  std::uint64_t t = s.xsh ^ (s.xsh << 17);
  s.xsh = t ^ (t >> 15);
  std::uint64_t w = (s.sreg ^ (s.sreg << 18)) & 0x7fffffffu;
  s.sreg = w ^ (w >> 13);
  return s.cong + s.xsh + s.sreg;
}

// The uniform of a step: its output as the nearest double, times scale (M,
// or a caller's exact 2^-64).
inline double kiss_uniform(KissState& s, double scale) {
  return static_cast<double>(kiss_step(s)) * scale;
}
inline double kiss_uniform(KissState& s) { return kiss_uniform(s, ::M); }

// floor(u * n) for a uniform u; u = 1 (or just above) gives n, which is
// taken back to n - 1, and so is any product of n or more (an M far above
// 2^-64, from a run with fewer than 64 bits).
inline int uniform_index(double u, int n) {
  const double f = std::floor(u * n);
  return f < n ? static_cast<int>(f) : n - 1;
}

// --- Run state (run_state.cpp) ---------------------------------------------

void initialSet(ParamSet* ps);
void ReSet(ParamSet* ps);
// Allocates the arrays of a run, zero-filled and in this order: the parameter
// record, the row arrays of FD and CD, each sample's FD row then CD row, use,
// caluse, Dgroup. Reads nS and nG. The caller has released the previous run.
void allocate_run_state();
// The mixed samples (group code 1), in sample order.
std::vector<int> mixed_samples();
// Allocates Y and tY (nG rows of intx doubles each), for the loader.
void allocate_loader_rows();
// Releases every array of the run state and clears the pointers; nS, nG,
// fNorm and intx are set to 0. Safe on a partly allocated state.
void release_run_state();

// --- Entry point (korvelv1.cpp) --------------------------------------------

void korvelft(const double* data, const int* groups, const int* n_samples, const int* n_genes,
              const int* bits, const int* matched, const int* method, const double* ref,
              const int* nstart, const int* human, double* pi_out, double* result) noexcept;
void korvelft_seeded(const double* data, const int* groups, const int* n_samples,
                     const int* n_genes, const int* bits, const int* matched, const int* method,
                     const double* ref, const int* nstart, const int* human, double* pi_out,
                     double* result, const std::uint64_t* seed_words) noexcept;
// The process's one run slot, taken for the lifetime of the object if no run
// holds it: the run state is process-wide, so runs never overlap.
class RunSlot {
 public:
  RunSlot();
  ~RunSlot();
  RunSlot(const RunSlot&) = delete;
  RunSlot& operator=(const RunSlot&) = delete;
  bool acquired() const { return acquired_; }

 private:
  bool acquired_;
};
// One whole run from the generator words, for a caller that holds the run
// slot: refuses bad settings (one error line, KORVEL_REFUSED), otherwise
// performs the run and sets the status to KORVEL_DONE. Throws what the run
// throws (std::bad_alloc, Interrupted), leaving the state to the caller.
void run_from_words(const double* data, const int* groups, const int* n_samples,
                    const int* n_genes, const int* bits, const int* matched, const int* method,
                    const double* ref, const int* nstart, const int* human, double* pi_out,
                    double* result, const KissState& words);
// The calling thread's status, as korvel_status reports it.
void set_status(int status);
void korvel_estimates(double* normal_mean, double* normal_var, double* tumor_mean,
                      double* tumor_var);
int status();

// --- Fit report (fit_report.cpp) -------------------------------------------

// One start of the joint fit: minus its final value, its evaluations, whether
// the minimiser stopped at its step cap, and the purity of every sample at its
// best vertex (NaN where the sample is not mixed).
struct StartRecord {
  double loglik = kNaN;
  int evaluations = 0;
  bool capped = false;
  std::vector<double> purity;
};

struct FitReport {
  int method = -1;  // 0 joint, 1 reference, -1 no completed run
  int chosen = -1;
  int informative = 0;
  long long mixed_cells = 0;
  int evaluations = 0;
  bool flat = true;  // every evaluation so far had the bits of the first
  double first_value = 0.0;
  std::vector<StartRecord> starts;
  std::vector<int> at_bound;  // per sample: KORVEL_INSIDE, _AT_LOWER, _AT_UPPER
};

// The report of the run in progress, which the fits fill.
FitReport& report_in_progress();
// Opens the report of a new run of the given number of samples; the last
// run's report is gone from here on.
void report_begin_run(int samples);
// One evaluation of the joint fit's objective with the value it computed.
void report_evaluation(double value);
// Publishes the report of the run that completed.
void report_completed_run(int method, int informative, long long mixed_cells);
// The run did not complete: there is no report.
void report_failed_run();
void korvel_fit_report(int* summary, double* loglik, const int* capacity, double* start_loglik,
                       int* start_evaluations, int* start_capped, double* start_purity,
                       int* at_bound);

// --- Rules of the front ends (front_end_rules.cpp) -------------------------

double rule_threshold(int rule);
// korvel_data_scale and korvel_far_from_observed.
int data_scale(const double* data, long values, double* largest, double* skew);
int far_from_observed(const double* deconvolved, const double* data, const int* groups,
                      int samples, int genes, int* per_sample);
// The default method of a design, "eb" or "ml" (korvel_default_method).
const char* default_method(int matched);
int joint_starts_disagree(int starts, int samples, const double* start_purity,
                          const int* start_capped, int chosen, const int* groups, double* spread,
                          int* apart);
int ml_starts_disagree(int starts, const double* start_loglik, const int* start_stop, int chosen,
                       int tumors, int* apart);
int bootstrap_too_few(int replicates, double level);
int unpaired_tumor(const int* groups, int samples);
int pair_by_patient(const int* groups, const char* const* patient, int samples, int* order,
                    int* count, int* at);
int reference_columns(const char* const* names, int n, int* kind, int* mean, int* variance);
int constant_genes(const double* data, const int* groups, int samples, int genes, int* constant,
                   double* normal_mean, double* normal_var);
int ml_too_few_genes(const double* data, const int* groups, int samples, int genes,
                     int* informative, int* least);
int few_informative(int informative, int mixed_cells);
int fit_problems(int eb, int converged, int stop, int eb_converged, int fallback, int* remedies);

// --- Bootstrap (bootstrap.cpp) ---------------------------------------------

// The gene indices of every replicate, replicate b's at b * genes, each
// uniform on 0 ... genes - 1, from the bootstrap's own stream of words (the
// first XOR 0x9e3779b97f4a7c15).
std::vector<int> resampled_genes(const std::uint64_t* words, int genes, int replicates);

int bootstrap_specified(const double* data, const int* groups, int samples, int genes,
                        int matched, int method, const double* ref, int nstart, int human,
                        const std::uint64_t* words, int replicates, KorvelReplicateFn progress,
                        double* purity);
// The exact fit's bootstrap, or with eb the empirical-Bayes fit's.
int bootstrap_ml(const double* data, const int* groups, int samples, int genes, int matched,
                 const KorvelMlOptions* options, const std::uint64_t* words, int replicates,
                 KorvelReplicateFn progress, double* purity, bool eb);
void percentile_interval(const double* values, int n, int stride, double level, double* lower,
                         double* upper);

// --- Loading and output (io.cpp) -------------------------------------------

// Reads "seed.dat" of the working directory into the three words; false when
// the file cannot be opened.
bool read_seed_file(KissState& state);

void load_data(const double* data, const int* groups, const double* ref);
void saveFiles(double* pi_out, double* result);

// --- Component estimates (components.cpp) ----------------------------------

void getnormal_raw();
void getnormal_log();
void gettumor_raw(int matched);
void gettumor_log();

// --- Likelihoods (likelihood.cpp) ------------------------------------------

double tdensity(int sample, int gene, double x);
double tdistval();
// The grid rule of tdistval for a mixed cell of the given gene with observed
// linear value y (log2_y its log2), at the current run state: false when the
// cell is skipped; otherwise true and *points its grid points. Fixed grid
// (nHuman 1): 50 points for a gene in use with an informative cell. Adaptive
// grid: a cell whose |log2 y - muN| lies strictly between 1 and 5 gets the
// nearest integer to m y, m = 16, 12, 8, 4, 2, 1 for |y| below 8, 16, 64, 256,
// 512 and above (beyond the 32-bit range, the most negative int); a count of 0
// or less integrates nothing.
bool cell_grid_points(int gene, double y, double log2_y, int* points);
// Releases the likelihood's per-run cache of grid values.
void release_likelihood_cache();
// Sets the cache's memory bound in bytes (SIZE_MAX: the default bound).
void set_likelihood_cache_budget(std::size_t bytes);
double ndensity(int sample, int gene);
double normdistval();

// --- Proportion estimation (proportions.cpp) -------------------------------

// The proportion of logit x, e^x / (1 + e^x), as both joint fits map it.
double logistic(double x);
// The start whose final value supplies the proportions of the main fit, and
// whether the second start wins in the log-scale fit (a, b: final values).
// A start whose final value is not below this bar is never chosen (both joint
// fits).
constexpr double kStartBar = 1e8;
int best_start(const double* finals, int n);
// The same choice made one start at a time: offer each start's final value in
// start order; offer says whether that start is now the chosen one.
class StartChoice {
 public:
  bool offer(int start, double final_value);
  int chosen() const { return chosen_; }

 private:
  double best_ = kStartBar;
  int chosen_ = 0;
};
bool second_start_wins(double a, double b);
void check_joint_nelder();
double nelder_ft(double* x, int n);
void check_joint_nelder_log2();
double nelder_ft_log2(double* x, int n);
double golden(int sample, int mode);
// golden, also telling where the search ended: KORVEL_AT_LOWER when the lower
// end of the bracket never moved, KORVEL_AT_UPPER when the upper end never
// moved, KORVEL_INSIDE otherwise.
double golden(int sample, int mode, int* where);
void getpi();
double transpi(int sample, double x);
double btranspi(int sample, double x);

// --- Pure-expression deconvolution (deconvolution.cpp) ---------------------

void GetPures(int mode, int matched);
double golden2(int sample, int gene, int scale, CellObjectiveFn objective);
double transpi2(int sample, int gene, double x);
double transpi3(int sample, int gene, double x);
void shft3(double* a, double* b, double* d, double value);
void shft2(double* a, double* b, double value);

// --- Nelder-Mead minimiser and its steps (nelder.cpp) ----------------------
// The same contracts as the exported names. amoeba and the steps let every
// exception of the objective pass through and leak nothing on the way.

double amoeba(double* start, int n, ObjectiveFn objective, double ftol);
// What one minimisation did: its passes, and whether the step cap ended it
// before the stop test was met.
struct AmoebaTrace {
  int passes = 0;
  bool capped = false;
};
// amoeba, recording into *trace (which may be null); the same calls and bits.
double amoeba(double* start, int n, ObjectiveFn objective, double ftol, AmoebaTrace* trace);
double** make_simplex(const double* start, int n);
double* alloc_vector(int n);
double** alloc_matrix(int rows, int columns);
void free_vector(double* v);
void free_matrix(double** m);
int check_tol(double a, double b, double ftol);
void evaluate_simplex(double** simplex, int n, double* values, ObjectiveFn objective);
void simplex_extreme(const double* values, int n, int* hi, int* lo, int* nh);
void simplex_bearings(double** simplex, int n, double* centroid, double* direction,
                      const int* hi);
int update_simplex(double* vertex, int n, double* value, const double* centroid,
                   const double* direction, ObjectiveFn objective, double coefficient);
void contract_simplex(double** simplex, int n, double* values, const int* lo,
                      ObjectiveFn objective);

// --- Random generator, samplers and numeric helpers (unmatched2.cpp) -------

double kiss(KissState* state);
int runiform_n(int n, KissState* state);
double runif_atob(KissState* state, double a, double b);
double rexp(KissState* state, double rate);
int rpois(KissState* state, double lambda);
std::int64_t rmultinomial(const double* cum, std::int64_t n, KissState* state);
std::int64_t rmultinomial2(const double* prob, std::int64_t n, KissState* state);
void permute_sample(double* v, int n, KissState* state);
void permute_sample_int(int* v, int n, KissState* state);
double snorm(KissState* state);
double snorm2(KissState* state);
double sgamma(KissState* state, double a);
double rnorm(KissState* state, double mu, double sigma);
double rgamma(KissState* state, double shape, double rate);
double rinverse_gamma(KissState* state, double a, double b);
double rbeta(KissState* state, double a, double b);
double* rdirichlet(const double* alpha, int n, KissState* state);
double fsign(double num, double sign);
double fact_ln(int n);
int fact(int n);
int choose(int n, int k);
void adjust_acceptance(double* p, double a, double b);
double qnorm(double x);
double phinorm(double x, double v, double truncated, double lo, double hi);

}  // namespace korvel

#endif  // KORVEL_INTERNAL_H
