// The run of korvelft (namespace korvel): the routines of the units that
// share its process-wide run state (the exported variables nS, nG, p, FD, CD,
// M, use, ...; run_state.cpp defines them) and the record of how its fit
// went. The run's order is korvelv1.cpp's.
//
// Who may include it: the units of a run (korvelv1, run_state, io,
// components, likelihood, proportions, deconvolution, fit_report), the
// bootstrap, which performs runs, and the tests. The exact and
// empirical-Bayes fits keep their state in their own objects and include
// none of this (tools/lint-sources checks it).
#ifndef KORVEL_RUN_STATE_H
#define KORVEL_RUN_STATE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base.h"

namespace korvel {

// --- Run state (run_state.cpp) ---------------------------------------------

void initialSet(ParamSet* ps);
void ReSet(ParamSet* ps);
// Allocates the arrays of a run, zero-filled and in this order: the parameter
// record, the row arrays of FD and CD, each sample's FD row then CD row, use,
// caluse, Dgroup. Reads nS and nG. The caller has released the previous run.
void allocate_run_state();
// The mixed samples (group code 1), in sample order.
inline std::vector<int> mixed_samples() {
  std::vector<int> mixed;
  for (int s = 0; s < nS; ++s) {
    if (Dgroup[s] == 1) mixed.push_back(s);
  }
  return mixed;
}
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
// Releases everything a run leaves: the run state and the likelihood's
// cache of grid values. Every run begins with it, and a run that fails ends
// with it.
void release_run();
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

}  // namespace korvel

#endif  // KORVEL_RUN_STATE_H
