/*
 * korvelv1: deconvolution of mixed tumor samples into tumor proportion, per-gene
 * normal and tumor expression distributions, and per-cell pure tumor expression.
 *
 * This is the library's one public header. It is plain C, readable by C and C++
 * compilers. Every routine and variable declared here is exported under exactly
 * this name; nothing else is.
 *
 * Calling conventions
 *   - A run is one call of korvelft() or korvelft_seeded(). It keeps its whole
 *     state in the exported variables below, which stay readable until the
 *     next run replaces them. All of it is process-wide: one run at a time per
 *     process (see "Threads and reentrancy").
 *   - The raw entry points trust their caller: they test no argument. The R
 *     package and the command-line tool check their inputs before they call.
 *   - No C++ exception leaves the library. A failure inside an exported routine
 *     is reported as one line on the error channel (see korvel_set_output) and
 *     the routine returns a neutral value (0, NaN or a null pointer).
 *   - Arrays that the library hands to its caller (vectors, matrices, simplices,
 *     rdirichlet's result) come from malloc/calloc. Release a vector with
 *     free_vector. A matrix or simplex is a row array whose every row is a
 *     vector of its own: free_matrix releases the row array only, so release
 *     each row with free_vector first.
 *
 * Threads and reentrancy
 *   - korvelft, korvelft_seeded and korvel_bootstrap (whose replicates are
 *     runs) may be called from any thread, but one at a time per process: a
 *     call made while another is in progress (on another thread, or from a
 *     hook of the run itself) is refused at once, touches nothing, and
 *     korvel_status then gives KORVEL_BUSY. korvel_status is kept per thread.
 *   - The run state variables, korvel_estimates and korvel_fit_report belong to
 *     the run: read them only when no run is in progress. The building blocks
 *     that read or write the run state (the loader and writer, the component
 *     estimates, the likelihoods, the proportion fits, the deconvolution) are
 *     not reentrant: call them only outside a run, from one thread at a time.
 *   - korvel_set_output, korvel_set_progress and korvel_set_threads may be
 *     called from any thread at any time, during a run as well: each setting
 *     is one atomic word, and a run in progress uses the new hook from its next
 *     line or evaluation, the new thread count from its next parallel loop. The
 *     hooks are called on the thread that called into the library (during a
 *     run, the thread that called korvelft), never on its worker threads.
 *   - The generator and the draws (kiss ... rdirichlet) read and advance only
 *     the KissState they are given and read M; the samplers keep their working
 *     values per thread. Threads may therefore draw at the same time, each from
 *     a state of its own, and get the variates they would get alone; a state
 *     shared between threads needs the caller's lock. A run writes M as it
 *     starts, so do not draw on other threads while a run is in progress.
 *   - amoeba and the simplex steps keep no state of their own: they are
 *     reentrant when the objective is. The numeric helpers (fsign ... phinorm)
 *     and korvel_percentile_interval are pure functions.
 */
#ifndef KORVELV1_H
#define KORVELV1_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(KORVEL_BUILDING)
#    define KORVEL_API __declspec(dllexport)
#  else
#    define KORVEL_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__) || defined(__clang__)
#  define KORVEL_API __attribute__((visibility("default")))
#else
#  define KORVEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Records and function shapes                                               */
/* ------------------------------------------------------------------------ */

/* State of the KISS generator: three 64-bit words, in this order. */
typedef struct KissState {
  uint64_t cong; /* congruential word */
  uint64_t xsh;  /* xorshift word */
  uint64_t sreg; /* shift-register word (below 2^31 after the first step) */
} KissState;

/* Model parameters of a run. Every field points to a heap array owned by the
 * record; per-gene arrays have nG entries, per-sample arrays nS entries. */
typedef struct ParamSet {
  double* muN;     /* normal mean per gene; linear after getnormal_raw, log2 after getnormal_log */
  double* spareG;  /* no role */
  double* muT;     /* tumor mean per gene, log2 */
  double* refT;    /* reference tumor profile per gene, linear */
  double* varN;    /* normal variance per gene, on the scale of muN */
  double* refVarT; /* copy of the reference variance input */
  double* varT;    /* tumor variance per gene, log2 */
  double* pi;      /* tumor proportion per sample (mixed samples only) */
  double* spareS;  /* no role */
  int* spareSI;    /* no role */
  int* spareGI;    /* no role */
} ParamSet;

/* Per-sample bootstrap reference arrays, indexed by gene. */
typedef struct BootRef {
  double* bootN;   /* normal profile, weighted by 1 - x */
  double* bootObs; /* observed profile */
  double* bootT;   /* tumor profile, weighted by x */
} BootRef;

/* A function of n doubles that the Nelder-Mead minimiser minimises. It may
 * change the vector it is given; the minimiser keeps what it left there. */
typedef double (*ObjectiveFn)(double* x, int n);

/* A function of one trial tumor value of cell (sample, gene); smaller is better. */
typedef double (*CellObjectiveFn)(int sample, int gene, double x);

/* ------------------------------------------------------------------------ */
/* Run state                                                                 */
/* ------------------------------------------------------------------------ */

KORVEL_API extern int nS;        /* number of samples */
KORVEL_API extern int nG;        /* number of genes */
KORVEL_API extern int fNorm;     /* number of pure normal samples (group code 0) */
KORVEL_API extern int intx;      /* nS - fNorm */
KORVEL_API extern int nMatched;  /* design: nonzero = matched, 0 = unmatched */
KORVEL_API extern int nOpt;      /* proportions: 0 = joint fit, nonzero = reference fit */
KORVEL_API extern int Nstart;    /* random starts of the joint fit */
KORVEL_API extern int nHuman;    /* likelihood integration: 1 = fixed grid, else adaptive */
KORVEL_API extern int nP;        /* set to 1 by every run */
KORVEL_API extern int nCalc;     /* informative cells of the last unmatched tumor estimate */
KORVEL_API extern int nSpace;    /* grid points of the last integrated cell */
KORVEL_API extern double M;      /* 2^-bits: maps a 64-bit generator output to [0, 1]. It is 0
                                  * until a run sets it: a host that uses the draws below
                                  * outside a run sets it first (to 2^-64, say); with M = 0
                                  * every uniform is 0 and snorm, snorm2 and sgamma never
                                  * return. */
KORVEL_API extern int nRef;      /* reference genes of the bootstrap reference fit (host-set) */
KORVEL_API extern double RefRatio; /* fraction of nRef that the bootstrap fit uses (host-set) */

KORVEL_API extern KissState* seed; /* generator state of the run */
KORVEL_API extern ParamSet* p;     /* model parameters of the run */
KORVEL_API extern double** FD;     /* nS rows of nG: observed expression, linear */
KORVEL_API extern double** CD;     /* nS rows of nG: pure tumor expression, linear (mixed rows) */
KORVEL_API extern int* Dgroup;     /* nS group codes: 0 = pure normal, 1 = mixed */
KORVEL_API extern int* use;        /* nG flags: 1 = gene enters the likelihoods */
KORVEL_API extern int* caluse;     /* nG flags: 1 = gene had an informative cell */
KORVEL_API extern double** Y;      /* nG rows of intx zeros, no role */
KORVEL_API extern double** tY;     /* nG rows of intx zeros, no role */
KORVEL_API extern int* resam;      /* resampled gene indices of the bootstrap fit (host-set) */
KORVEL_API extern BootRef** BD;    /* per-sample bootstrap records (host-set) */

/* Exported and touched by no routine. */
KORVEL_API extern double WG;
KORVEL_API extern double Yespi;
KORVEL_API extern int NREF;
KORVEL_API extern int nBoot;
KORVEL_API extern int nLog;
KORVEL_API extern int nPer;
KORVEL_API extern int nSave;
KORVEL_API extern int nVar;

/* ------------------------------------------------------------------------ */
/* Entry point, run state, loading and output                                */
/* ------------------------------------------------------------------------ */

/* One whole run. data: nS*nG log2 values, sample s gene g at s*nG + g (an
 * nG x nS column-major matrix); groups: nS codes; bits: generator word width;
 * matched, method, nstart, human: the settings (method: 0 joint fit, 1
 * reference fit; it becomes nOpt); ref: read when *method == 1, the mean of
 * gene g at g and its variance at nG + g (an nG x 2 column-major matrix).
 * Outputs: pi_out (nS; mixed samples' entries written) and result (nG*nS log2
 * values, gene g sample s at g*nS + s). Reads "seed.dat" in the working
 * directory. */
KORVEL_API void korvelft(const double* data, const int* groups, const int* n_samples,
                         const int* n_genes, const int* bits, const int* matched,
                         const int* method, const double* ref, const int* nstart,
                         const int* human, double* pi_out, double* result);

KORVEL_API void initialSet(ParamSet* ps);
KORVEL_API void ReSet(ParamSet* ps);
KORVEL_API void load_data(const double* data, const int* groups, const double* ref);
KORVEL_API void saveFiles(double* pi_out, double* result);

/* ------------------------------------------------------------------------ */
/* Component estimates                                                       */
/* ------------------------------------------------------------------------ */

KORVEL_API void getnormal_raw(void);
KORVEL_API void getnormal_log(void);
KORVEL_API void gettumor_raw(int matched);
KORVEL_API void gettumor_log(void);

/* ------------------------------------------------------------------------ */
/* Likelihoods                                                               */
/* ------------------------------------------------------------------------ */

KORVEL_API double tdensity(int sample, int gene, double x);
KORVEL_API double tdistval(void);
KORVEL_API double ndensity(int sample, int gene);
KORVEL_API double normdistval(void);

/* ------------------------------------------------------------------------ */
/* Proportion estimation                                                     */
/* ------------------------------------------------------------------------ */

KORVEL_API void check_joint_nelder(void);
KORVEL_API double nelder_ft(double* x, int n);
KORVEL_API void check_joint_nelder_log2(void);
KORVEL_API double nelder_ft_log2(double* x, int n);
KORVEL_API double golden(int sample, int mode);
KORVEL_API void getpi(void);
KORVEL_API double transpi(int sample, double x);
KORVEL_API double btranspi(int sample, double x);

/* ------------------------------------------------------------------------ */
/* Pure-expression deconvolution                                             */
/* ------------------------------------------------------------------------ */

KORVEL_API void GetPures(int mode, int matched);
KORVEL_API double golden2(int sample, int gene, int scale, CellObjectiveFn objective);
KORVEL_API double transpi2(int sample, int gene, double x);
KORVEL_API double transpi3(int sample, int gene, double x);
KORVEL_API void shft3(double* a, double* b, double* d, double value);
KORVEL_API void shft2(double* a, double* b, double value);

/* ------------------------------------------------------------------------ */
/* Nelder-Mead minimiser and its steps                                       */
/* ------------------------------------------------------------------------ */

KORVEL_API double amoeba(double* start, int n, ObjectiveFn objective, double ftol);
KORVEL_API double** make_simplex(const double* start, int n);
KORVEL_API double* alloc_vector(int n);
KORVEL_API double** alloc_matrix(int rows, int columns);
KORVEL_API void free_vector(double* v);
KORVEL_API void free_matrix(double** m);
KORVEL_API int check_tol(double a, double b, double ftol);
KORVEL_API void evaluate_simplex(double** simplex, int n, double* values, ObjectiveFn objective);
KORVEL_API void simplex_extreme(const double* values, int n, int* hi, int* lo, int* nh);
KORVEL_API void simplex_bearings(double** simplex, int n, double* centroid, double* direction,
                                 const int* hi);
KORVEL_API int update_simplex(double* vertex, int n, double* value, const double* centroid,
                              const double* direction, ObjectiveFn objective,
                              double coefficient);
KORVEL_API void contract_simplex(double** simplex, int n, double* values, const int* lo,
                                 ObjectiveFn objective);

/* ------------------------------------------------------------------------ */
/* Random generator, draws and samplers                                      */
/* ------------------------------------------------------------------------ */

KORVEL_API double kiss(KissState* state);
KORVEL_API int runiform_n(int n, KissState* state);
KORVEL_API double runif_atob(KissState* state, double a, double b);
KORVEL_API double rexp(KissState* state, double rate);
KORVEL_API int rpois(KissState* state, double lambda);
KORVEL_API int64_t rmultinomial(const double* cum, int64_t n, KissState* state);
KORVEL_API int64_t rmultinomial2(const double* prob, int64_t n, KissState* state);
KORVEL_API void permute_sample(double* v, int n, KissState* state);
KORVEL_API void permute_sample_int(int* v, int n, KissState* state);

KORVEL_API double snorm(KissState* state);
KORVEL_API double snorm2(KissState* state);
KORVEL_API double sgamma(KissState* state, double a);
KORVEL_API double rnorm(KissState* state, double mu, double sigma);
KORVEL_API double rgamma(KissState* state, double shape, double rate);
KORVEL_API double rinverse_gamma(KissState* state, double a, double b);
KORVEL_API double rbeta(KissState* state, double a, double b);
KORVEL_API double* rdirichlet(const double* alpha, int n, KissState* state);

/* ------------------------------------------------------------------------ */
/* Numeric helpers                                                           */
/* ------------------------------------------------------------------------ */

KORVEL_API double fsign(double num, double sign);
KORVEL_API double fact_ln(int n);
KORVEL_API int fact(int n);
KORVEL_API int choose(int n, int k);
KORVEL_API void adjust_acceptance(double* p, double a, double b);
KORVEL_API double qnorm(double x);
KORVEL_API double phinorm(double x, double v, double truncated, double lo, double hi);

/* ------------------------------------------------------------------------ */
/* Additions for the front ends (the R package and the command-line tool)   */
/* ------------------------------------------------------------------------ */

/* Copies the per-gene estimates of the last run (nG entries each, log2 scale
 * as the run leaves them) into the caller's arrays. All arguments are pointers
 * so that R can call it through .C right after korvelft. */
KORVEL_API void korvel_estimates(double* normal_mean, double* normal_var, double* tumor_mean,
                                 double* tumor_var);

/* Fit report of the last run that completed in this process (korvelft or
 * korvelft_seeded): how the proportions were fitted, so that a host can tell
 * a fitted result from one that is not. Reading it changes nothing. All
 * arguments are pointers so that R can call it through .C.
 *
 * summary: KORVEL_REPORT_SIZE ints, indexed by the names below.
 * loglik: one double, the log-likelihood of the chosen start as the joint fit
 *   maximises it (the convolution log-likelihood divided by the informative
 *   cells times the mixed samples, that is minus the start's final value); NaN
 *   for the reference fit and when no start ran.
 * capacity: the number of starts the caller has room for (its nstart). For
 *   every start s below the smaller of capacity and the starts run:
 *   start_loglik[s] its log-likelihood (minus its final value),
 *   start_evaluations[s] its evaluations of the objective, start_capped[s] 1
 *   when the minimiser stopped at its step cap rather than converging, and
 *   start_purity[s * nS + j] sample j's purity at the start's best vertex (NaN
 *   for samples that are not mixed).
 * at_bound: nS ints, per sample: KORVEL_INSIDE, KORVEL_AT_LOWER (the joint
 *   fit's logit clamp, a purity of about 0.0474; the reference fit's search
 *   never left 0.001) or KORVEL_AT_UPPER (the reference fit's search never
 *   left 0.999); KORVEL_INSIDE for samples that are not mixed. */
enum {
  KORVEL_REPORT_METHOD = 0,      /* 0 joint fit, 1 reference fit, -1 no completed run */
  KORVEL_REPORT_STARTS = 1,      /* starts the joint fit ran (0 if it did not run) */
  KORVEL_REPORT_CHOSEN = 2,      /* the start that supplied the purities, -1 none */
  KORVEL_REPORT_INFORMATIVE = 3, /* informative cells of the final unmatched tumor estimate */
  KORVEL_REPORT_MIXED_CELLS = 4, /* cells of mixed samples: mixed samples x genes */
  KORVEL_REPORT_FLAT = 5,        /* 1: every evaluation of the joint fit gave the same value */
  KORVEL_REPORT_EVALUATIONS = 6, /* evaluations of the objective over all starts */
  KORVEL_REPORT_SIZE = 7
};
enum { KORVEL_INSIDE = 0, KORVEL_AT_LOWER = 1, KORVEL_AT_UPPER = 2 };
KORVEL_API void korvel_fit_report(int* summary, double* loglik, const int* capacity,
                                  double* start_loglik, int* start_evaluations,
                                  int* start_capped, double* start_purity, int* at_bound);

/* How the last call of korvelft ended. */
enum {
  KORVEL_DONE = 0,        /* the run completed and wrote its outputs */
  KORVEL_REFUSED = 1,     /* the run was refused before any output (seed file, settings) */
  KORVEL_FAILED = 2,      /* the run failed (out of memory); outputs are not valid */
  KORVEL_INTERRUPTED = 3, /* the host's interrupt hook stopped the run */
  KORVEL_BUSY = 4         /* refused: another run was in progress in this process */
};
/* The status is kept per thread: it tells the calling thread how its own last
 * call of korvelft or korvelft_seeded ended. */
KORVEL_API void korvel_status(int* status);

/* korvelft with the generator state given directly instead of read from
 * "seed.dat": seed_words holds the three words cong, xsh, sreg, in this order.
 * Everything else (arguments, order, lines, results, bits) is korvelft's; the
 * working directory is not touched. */
KORVEL_API void korvelft_seeded(const double* data, const int* groups, const int* n_samples,
                                const int* n_genes, const int* bits, const int* matched,
                                const int* method, const double* ref, const int* nstart,
                                const int* human, double* pi_out, double* result,
                                const uint64_t* seed_words);

/* Bootstrap of the purities: replicate fits on genes resampled with
 * replacement, for intervals where no other exists. Replicate b draws n_genes
 * gene indices uniformly with replacement, from a KISS stream of its own built
 * from seed_words (its first word XOR 0x9e3779b97f4a7c15), and refits on those
 * genes with korvelft's settings (the reference rows resampled alike); every
 * replicate's random starts come from seed_words themselves, as in
 * korvelft_seeded. The arguments are korvelft's, by value, with ref read as
 * korvelft reads it. purity: replicates x n_samples, replicate b sample s at
 * b * n_samples + s; the mixed samples' entries hold the replicate's purities,
 * the others NaN. progress, if not NULL, is called after each replicate with
 * the replicates done and their total. Prints nothing. Returns KORVEL_DONE,
 * KORVEL_REFUSED (korvelft's refusals), KORVEL_BUSY, KORVEL_FAILED or
 * KORVEL_INTERRUPTED (also given by korvel_status). It performs runs: the run
 * state and the fit report afterwards are those of the last replicate. */
typedef void (*KorvelReplicateFn)(int done, int replicates);
KORVEL_API int korvel_bootstrap(const double* data, const int* groups, int n_samples,
                                int n_genes, int matched, int method, const double* ref,
                                int nstart, int human, const uint64_t* seed_words,
                                int replicates, KorvelReplicateFn progress, double* purity);

/* Percentile interval of the n values values[k * stride] (those that are not
 * numbers left out): the (1 - level) / 2 and (1 + level) / 2 quantiles,
 * interpolated as R's quantile() of type 7. Both bounds are NaN when no value
 * is a number or level is not inside (0, 1). */
KORVEL_API void korvel_percentile_interval(const double* values, int n, int stride,
                                           double level, double* lower, double* upper);

/* Output routing. The library writes its progress lines to channel
 * KORVEL_CHANNEL_OUT and its error lines to KORVEL_CHANNEL_ERR. By default they
 * go to standard output and standard error. write receives each piece of text
 * as the library formats it; interrupted is asked, on the calling thread only,
 * whether the host wants the run to stop (nonzero = stop). Either may be NULL:
 * a NULL write restores the standard streams, a NULL interrupted never stops.
 * The R package's build of the library has no standard streams: there the
 * lines go only to a write function (the package's, which prints them on R's
 * console), and are dropped while none is set. */
enum { KORVEL_CHANNEL_OUT = 0, KORVEL_CHANNEL_ERR = 1 };
typedef void (*KorvelWriteFn)(int channel, const char* text);
typedef int (*KorvelInterruptFn)(void);
KORVEL_API void korvel_set_output(KorvelWriteFn write, KorvelInterruptFn interrupted);

/* Progress of the joint fit, for displays: called on the calling thread after
 * every evaluation of the objective with the start (0-based) out of starts,
 * the evaluations made so far in that start, the log-likelihood value of this
 * evaluation and the best (highest) value so far in that start. NULL turns it
 * off (the default). */
typedef void (*KorvelProgressFn)(int start, int starts, int evaluations, double value,
                                 double best);
KORVEL_API void korvel_set_progress(KorvelProgressFn progress);

/* Threads of the per-cell loops. *n is the number requested: 0 or less means
 * all the cores this process may use (the default), never more than
 * KORVEL_MAX_THREADS. On return *n holds the number in effect. Results are
 * bit-identical for every thread count. */
enum { KORVEL_MAX_THREADS = 1024 };
KORVEL_API void korvel_set_threads(int* n);

/* ------------------------------------------------------------------------ */
/* Exact maximum likelihood: an opt-in estimator of the same model          */
/* ------------------------------------------------------------------------ */

/* The model. For tumor sample j and gene g the observed linear value is
 * y = (1 - pi_j) N + pi_j T, with log2 N ~ Normal(muN_g, varN_g) and
 * log2 T ~ Normal(muT_g, varT_g), independent. The normal parameters come from
 * the normal samples: muN_g their mean, varN_g their sample variance moderated
 * towards a scaled inverse chi-square prior fitted to all genes (empirical
 * Bayes, Smyth 2004), then floored. In the matched design the normal part of
 * each tumor sample is centred on its own normal sample instead:
 * log2 N ~ Normal(x_g, r varN_g), x_g the paired normal sample's value and r
 * one variance ratio of the data set, fitted with the rest. The fit maximises
 * the exact log-likelihood (each cell's density is a one-dimensional integral,
 * computed to about 1e-10 relative) over all purities, all tumor means and
 * variances and r, within the bounds below: a round of EM on the genes and a
 * per-sample search, then damped Newton steps on all parameters together.
 * Every start takes screen_steps of them, and the start with the highest
 * likelihood then runs to convergence; with more genes than screen_genes the
 * starts run on a subset of the genes and the winner is then fitted on all.
 * The standard errors of the purities come from the observed information with
 * every other parameter profiled out, with the sampling error of the normal
 * parameters added (a two-step estimator).
 *
 * Any finite log2 value is accepted: the model has no floor at linear 1.
 * The fit never prints; progress goes through korvel_set_progress's hook, once
 * per pass over the cells (start, starts, passes of the start, log-likelihood
 * of the pass, best of the start; when the starts are screened on a subset of
 * the genes, the fit on all genes reports as start number `starts` of
 * starts + 1), and the host's interrupt hook (korvel_set_output) may stop it,
 * both on the calling thread. It uses korvel_set_threads's threads and gives
 * the same bits at every thread count. It keeps no state between calls and
 * touches no run state of korvelft, so it may run beside a korvelft run. */

/* Why korvel_ml_fit refused its input (KorvelMlResult.reason). */
enum {
  KORVEL_ML_OK = 0,
  KORVEL_ML_TOO_FEW_NORMALS = 1, /* fewer than two normal samples (group 0) */
  KORVEL_ML_TOO_FEW_TUMORS = 2,  /* fewer than two tumor samples (group 1) */
  KORVEL_ML_NO_GENES = 3,        /* no genes */
  KORVEL_ML_UNPAIRED = 4,        /* matched design: a tumor sample does not directly
                                  * follow a normal sample */
  KORVEL_ML_NOT_FINITE = 5,      /* a value of a normal or tumor sample is not finite */
  KORVEL_ML_BAD_OPTIONS = 6      /* an option is out of its range (see below;
                                  * KorvelMlResult.bad_option names it) */
};

/* Why a fit from one start stopped (KorvelMlResult.start_stop and .stop). */
enum {
  KORVEL_ML_STOP_CONVERGED = 0,  /* the stopping rule held */
  KORVEL_ML_STOP_STEP_LIMIT = 1, /* it took max_newton Newton steps */
  KORVEL_ML_STOP_NO_GAIN = 2,    /* no step raised the likelihood enough, however
                                  * damped */
  KORVEL_ML_STOP_SCREENED = 3    /* it had not stopped when the starts were
                                  * compared after screen_steps, and another start
                                  * was chosen */
};

/* Hosts warn that the intervals rest on too few genes where the genes whose values vary over the
 * tumors, times 1 - 2 / tumors (each gene's two parameters' share), fall below this. */
enum { KORVEL_ML_MIN_GENES_PER_PURITY = 10 };

/* Settings of the fit; korvel_ml_default_options fills the defaults given
 * after each field, and a caller changes what it needs. */
typedef struct KorvelMlOptions {
  int starts;                 /* number of starts, >= 1 (3) */
  const double* start_purity; /* starts values: the purity that every tumor sample
                               * takes at start k, inside the purity bounds
                               * ({0.3, 0.5, 0.7}, the library's own array) */
  double purity_lower;        /* bounds of every purity, 0 < lower < upper < 1 */
  double purity_upper;        /* (0.001, 0.999) */
  double normal_var_floor;    /* least normal variance, > 0 (1e-4) */
  double tumor_var_floor;     /* least tumor variance, > 0 (0.01) */
  int moderate;               /* nonzero: moderate the normal variances (1) */
  double ratio_lower;         /* matched design: bounds of the variance ratio r, */
  double ratio_upper;         /* 0 < lower <= upper (0.05, 4) */
  double ratio_start;         /* r at every start, inside its bounds (0.25) */
  int alternations;           /* rounds of EM and per-sample search before the
                               * Newton steps, >= 0 (1) */
  int max_newton;             /* Newton steps per start at most, >= 0 (100) */
  double tolerance;           /* stop when a full Newton step would raise the
                               * log-likelihood by less than tolerance per tumor
                               * cell, > 0 (1e-9) */
  int screen_genes;           /* with more genes than this, the starts are
                               * compared on this many genes spread evenly over
                               * all (every k-th), and the best is then fitted on
                               * all genes; 0: the starts use all genes (2000) */
  int screen_steps;           /* Newton steps every start takes before the
                               * starts are compared; the best then runs on to
                               * convergence; 0: every start runs to
                               * convergence (8) */
} KorvelMlOptions;

/* Where the fit writes. Every pointer is the caller's array of the size
 * given, or NULL to skip that output. Per-sample arrays have n_samples
 * entries and only the tumor samples' entries are written; per-gene arrays
 * n_genes; per-start arrays options->starts. */
typedef struct KorvelMlResult {
  double* purity;          /* per sample: the purity */
  double* purity_se;       /* per sample: standard error of logit(purity) from the
                            * observed information with every other parameter
                            * profiled out, the sampling error of the normal
                            * parameters (estimated from the normal samples)
                            * added; NaN at a bound or where the information is
                            * not positive definite */
  int* at_bound;           /* per sample: KORVEL_INSIDE, KORVEL_AT_LOWER, KORVEL_AT_UPPER */
  double* normal_mean;     /* per gene: muN (log2) */
  double* normal_var;      /* per gene: varN, moderated and floored (log2 scale) */
  double* tumor_mean;      /* per gene: muT (log2) */
  double* tumor_var;       /* per gene: varT (log2 scale) */
  double* tumor_post_mean; /* n_genes * n_samples, gene g sample s at g * n_samples + s
                            * (korvelft's result layout): the posterior mean of
                            * log2 T of the cell given its value; NaN for samples
                            * that are not tumor samples */
  double* tumor_post_sd;   /* the same layout: the posterior standard deviation */
  double* start_loglik;    /* per start: log-likelihood where it stopped (on the
                            * screened genes when screened_genes < n_genes; for
                            * the starts the screening stopped, with the
                            * iterations' coarse integrals, relative error about
                            * 1e-8 per cell) */
  int* start_iterations;   /* per start: alternation rounds and Newton steps taken */
  int* start_evaluations;  /* per start: passes over all tumor cells */
  double* start_gradient;  /* per start: largest absolute gradient entry where it
                            * stopped (parameters at a bound left out) */
  int* start_converged;    /* per start: 1 when the stopping rule was met */
  int* start_stop;         /* per start: why it stopped, KORVEL_ML_STOP_* */
  /* Written by every call that is not refused: */
  double loglik;           /* log-likelihood of the chosen start (natural log of
                            * the density of the tumor cells' log2 values) */
  int chosen;              /* the start that gave the result */
  int iterations;          /* the final fit's iterations, evaluations, gradient, */
  int evaluations;         /*   convergence and why it stopped, as in the */
  double gradient_norm;    /*   per-start arrays: the chosen start's, or when */
  int converged;           /*   the starts were compared on fewer genes, its */
  int stop;                /*   fit on all genes */
  int screened_genes;      /* genes the starts were compared on */
  int singular_genes;      /* genes whose block of the observed information at the
                            * result is not positive definite: singular (a
                            * direction the data do not inform, such as a tumor
                            * part hidden under the normal part, which the
                            * standard errors take as known) or indefinite (the
                            * result is no maximum in that gene's parameters;
                            * purity_se is then NaN) */
  double prior_df;         /* the variance prior: degrees of freedom (may be */
  double prior_var;        /*   infinite) and scale; 0 and NaN without moderation */
  double matched_ratio;    /* the variance ratio r (ratio_lower or ratio_upper
                            * itself when r stopped at a bound); NaN in the
                            * unmatched design */
  int reason;              /* KORVEL_ML_OK, or why the input was refused */
  const char* bad_option;  /* with reason KORVEL_ML_BAD_OPTIONS, the setting out of its
                            * range (korvel_ml_bad_option), else NULL; written by
                            * every call */
} KorvelMlResult;

KORVEL_API void korvel_ml_default_options(KorvelMlOptions* options);

/* Fits the model. data: n_samples * n_genes log2 values, sample s gene g at
 * s * n_genes + g; groups: one code per sample, 0 normal, 1 tumor, others take
 * no part; matched nonzero: each tumor sample directly follows its own normal
 * sample. options NULL means the defaults; result must not be NULL. Returns
 * KORVEL_DONE, KORVEL_REFUSED (result->reason tells why; nothing else is
 * written), KORVEL_FAILED (out of memory) or KORVEL_INTERRUPTED; in the last
 * two cases nothing is written. */
KORVEL_API int korvel_ml_fit(const double* data, const int* groups, int n_samples, int n_genes,
                             int matched, const KorvelMlOptions* options,
                             KorvelMlResult* result);

/* The bootstrap of korvel_ml_fit's purities, as korvel_bootstrap does it for
 * korvelft's methods: replicate b refits on n_genes genes drawn with
 * replacement from the same stream (seed_words, the first XOR
 * 0x9e3779b97f4a7c15), so both bootstraps of one data set and seed resample
 * the same genes. options NULL means the defaults. purity: replicates x
 * n_samples, replicate b sample s at b * n_samples + s, the tumor samples'
 * entries written, the others NaN. Replicates run side by side on the threads
 * of korvel_set_threads (one fit per thread; a data set of more than a million
 * tumor cells fits one replicate at a time on all threads); the result is the
 * same at every thread count. progress as for korvel_bootstrap. Prints
 * nothing and keeps no state; returns KORVEL_DONE, KORVEL_REFUSED (the input
 * korvel_ml_fit refuses), KORVEL_FAILED or KORVEL_INTERRUPTED. */
KORVEL_API int korvel_bootstrap_ml(const double* data, const int* groups, int n_samples,
                                   int n_genes, int matched, const KorvelMlOptions* options,
                                   const uint64_t* seed_words, int replicates,
                                   KorvelReplicateFn progress, double* purity);

/* The exact log-likelihood of the tumor samples' values at given purities:
 * korvel_ml_fit's model with the purities held at purity (n_samples entries,
 * the tumor samples' read, each inside (0, 1)) and every other parameter
 * (tumor means and variances, the matched design's variance ratio) at its
 * maximum, the normal parameters as korvel_ml_fit estimates them. Any
 * method's purities get the same kind of likelihood from it, so that their
 * fits compare (on the same data, with the same number of parameters).
 * Writes *loglik; returns KORVEL_DONE, KORVEL_REFUSED (korvel_ml_fit's
 * refusals, or a purity outside (0, 1)), KORVEL_FAILED or
 * KORVEL_INTERRUPTED. Prints nothing, keeps no state. */
KORVEL_API int korvel_profile_loglik(const double* data, const int* groups, int n_samples,
                                     int n_genes, int matched, const double* purity,
                                     const KorvelMlOptions* options, double* loglik);


/* The gene estimates of korvel_ml_fit's model with the purities held at
 * purity (n_samples entries, the tumor samples' read, each inside (0, 1))
 * and, in the matched design, the variance ratio at ratio (> 0; ignored
 * unmatched): how the genes that did not set the purities (those left out
 * by korvel_select_genes, say) get their estimates and deconvolved values,
 * once korvel_ml_fit or korvel_eb_fit has fitted the purities on the others.
 * Given the purities the genes separate, and each gene's tumor mean and
 * variance are its maximum-likelihood estimates there (not the
 * empirical-Bayes fit's posterior modes: its priors describe the genes that
 * set the purities), the normal parameters as korvel_ml_fit estimates them
 * from these genes. result as for korvel_ml_fit: its per-gene arrays, the
 * posterior moments of every tumor cell, purity (the held purities),
 * purity_se (NaN) and at_bound (KORVEL_INSIDE); loglik (of these genes'
 * tumor cells at the purities), iterations, evaluations, gradient_norm,
 * converged and stop of the fit on the genes (chosen -1, screened_genes
 * n_genes), prior_df, prior_var and matched_ratio (ratio; NaN unmatched);
 * no per-start array. Returns korvel_ml_fit's statuses: KORVEL_REFUSED for
 * its refusals and, with reason KORVEL_ML_BAD_OPTIONS and bad_option
 * "purity" or "matched_ratio", for a held value out of its range. Prints
 * nothing (no progress either); threads and interrupts as korvel_ml_fit. */
KORVEL_API int korvel_ml_genes_at_purity(const double* data, const int* groups, int n_samples,
                                         int n_genes, int matched, const double* purity,
                                         double ratio, const KorvelMlOptions* options,
                                         KorvelMlResult* result);
/* ------------------------------------------------------------------------ */
/* Rules the front ends share                                               */
/* ------------------------------------------------------------------------ */

/* The R package and the command-line tool decide these by calling the
 * library, so that they decide alike. Each is a pure function and may be
 * called from any thread. */

/* Whether expression data look like log2 values (the scale every method
 * expects): KORVEL_SCALE_LOG2 when no value exceeds KORVEL_RULE_LINEAR_MAX;
 * otherwise the skew (q99 - q50) / (q50 - q1) of the values (type-7
 * quantiles of at most 100000 of them, taken at even steps) decides:
 * KORVEL_SCALE_LINEAR above KORVEL_RULE_LINEAR_SKEW (linear expression is
 * heavily right-skewed: refuse it), else KORVEL_SCALE_LARGE (unusually large
 * for log2: warn). *largest and *skew (0 unless computed) are written. */
enum { KORVEL_SCALE_LOG2 = 0, KORVEL_SCALE_LARGE = 1, KORVEL_SCALE_LINEAR = 2 };
KORVEL_API int korvel_data_scale(const double* data, long values, double* largest, double* skew);

/* Deconvolved values that lie more than KORVEL_RULE_FAR_REACH log2 units
 * outside their gene's observed range (over all samples of data, sample s
 * gene g at s * n_genes + g): deconvolved in korvelft's result layout (gene
 * g sample s at g * n_samples + s), the tumor samples' (group 1) entries
 * read. per_sample (n_samples entries) gets each sample's count; returns the
 * number of such cells. */
KORVEL_API int korvel_far_from_observed(const double* deconvolved, const double* data,
                                        const int* groups, int n_samples, int n_genes,
                                        int* per_sample);

/* The method the front ends fit when the user names none, by design
 * (matched nonzero: the matched design): "eb" (korvel_eb_fit) or "ml"
 * (korvel_ml_fit), whichever the accuracy benchmark found at least as good
 * there. */
KORVEL_API const char* korvel_default_method(int matched);

/* The purities that every tumor sample takes at the starts of korvel_ml_fit
 * when the caller gives none: start k of starts is the double nearest to
 * 0.3 + 0.4 k / (starts - 1) (0.5 for one start), spread evenly over the
 * range of the default starts (so 3 starts are the defaults 0.3, 0.5, 0.7),
 * and kept within the purity bounds of options (NULL: the defaults).
 * purity: starts entries. */
KORVEL_API void korvel_ml_start_purities(const KorvelMlOptions* options, int starts,
                                         double* purity);

/* The first setting of options that is out of its range (see
 * KorvelMlOptions), by its field name ("starts", "purity_lower", ...), or
 * NULL when every setting is in range: what korvel_ml_fit refuses with
 * KORVEL_ML_BAD_OPTIONS. */
KORVEL_API const char* korvel_ml_bad_option(const KorvelMlOptions* options);

/* The p quantile of the chi-square distribution with df > 0 degrees of
 * freedom, 0 < p < 1 (NaN otherwise): to some 1e-14 relative for df up to
 * 1e5. */
KORVEL_API double korvel_chisq_quantile(double p, double df);

/* The thresholds of the rules below (korvel_rule_threshold). */
enum {
  KORVEL_RULE_PURITY_SPREAD = 0,     /* 0.05: the most a purity may differ between
                                      * the joint fit's chosen start and another */
  KORVEL_RULE_INFORMATIVE_SHARE = 1, /* 0.5: the least share of informative cells */
  KORVEL_RULE_START_LEVEL = 2,       /* 0.95: the level of the likelihood-ratio
                                      * region of korvel_ml_starts_disagree */
  KORVEL_RULE_LINEAR_MAX = 3,        /* 30: log2 values above it are suspect */
  KORVEL_RULE_LINEAR_SKEW = 4,       /* 1.5: with a skew above it, linear */
  KORVEL_RULE_FAR_REACH = 5,         /* 4: log2 units outside a gene's observed range */
  KORVEL_RULE_WIDE_INTERVAL = 6      /* 0.5: an interval wider than this is wide */
};
KORVEL_API double korvel_rule_threshold(int rule);

/* The joint fit's starts disagree: spread[j], per sample j of samples, is the
 * largest difference of its purity between the chosen start and another
 * start that did not stop at the step cap (start_purity and start_capped as
 * korvel_fit_report gives them, start s sample j at s * samples + j; NaN for
 * samples whose group is not 1, or without a chosen start), and apart[j] is
 * 1 where it exceeds KORVEL_RULE_PURITY_SPREAD, else 0. Returns the number
 * of such samples. */
KORVEL_API int korvel_joint_starts_disagree(int starts, int samples, const double* start_purity,
                                            const int* start_capped, int chosen,
                                            const int* groups, double* spread, int* apart);

/* The exact fit's starts disagree: apart[k] is 1 for a start k other than
 * the chosen one that converged (start_stop KORVEL_ML_STOP_CONVERGED) to a
 * log-likelihood more than korvel_chisq_quantile(0.95, tumors) / 2 below the
 * chosen start's: outside the chosen purities' 95% likelihood-ratio region,
 * so that a yet higher maximum may exist. Returns the number of such
 * starts. */
KORVEL_API int korvel_ml_starts_disagree(int starts, const double* start_loglik,
                                         const int* start_stop, int chosen, int tumors,
                                         int* apart);

/* 1 when a percentile interval at level (korvel_percentile_interval) from
 * replicates values rests on the most extreme values alone, 0 otherwise:
 * (replicates - 1) (1 - level) / 2 < 1, where each bound interpolates
 * between the two outermost values. Give it the values that are numbers. */
KORVEL_API int korvel_bootstrap_too_few(int replicates, double level);

/* The number of bootstrap replicates the front ends advise for percentile
 * intervals at level: some 1000, and at least enough that the bounds do not
 * rest on the most extreme replicates alone (korvel_bootstrap_too_few). */
KORVEL_API int korvel_bootstrap_advised(double level);

/* What a bootstrap's percentile intervals say about themselves, for the
 * warnings of both front ends. replicate_purity holds replicates x samples
 * purities, replicate b's of sample s at b * samples + s; the tumor samples
 * (group 1; groups NULL: every sample) are read, with their purities and
 * their intervals [lower, upper] at level. missing[s] gets the replicates
 * without a purity (NaN) of tumor sample s, outside[s] 1 where its purity
 * lies outside its interval (never where the replicates are too few: the
 * bounds are then the outermost replicates), 0 for the other samples; *least
 * the fewest replicates that gave a tumor sample a purity (of those that
 * gave it any; 0 for none). Returns a mask of KORVEL_BOOTSTRAP_*. */
enum {
  KORVEL_BOOTSTRAP_TOO_FEW = 1, /* korvel_bootstrap_too_few(*least, level) */
  KORVEL_BOOTSTRAP_MISSING = 2, /* a replicate gave a tumor sample no purity */
  KORVEL_BOOTSTRAP_OUTSIDE = 4  /* a purity lies outside its interval */
};
KORVEL_API int korvel_bootstrap_checks(const double* replicate_purity, int replicates,
                                       int samples, const int* groups, const double* purity,
                                       const double* lower, const double* upper, double level,
                                       int* missing, int* outside, int* least);

/* The information interval of each of n purities at level from the standard
 * error of its logit (korvel_ml_fit's and korvel_eb_fit's purity_se):
 * logit(purity) -/+ z se, z the (1 + level) / 2 quantile of the standard
 * normal distribution, mapped back to purities, so that both bounds lie in
 * (0, 1) (but that a bound some 37 or more units out on the logit scale
 * rounds to 0 or 1). NaN bounds where the purity or se is not a finite
 * number; level in (0, 1). */
KORVEL_API void korvel_information_interval(int n, const double* purity, const double* se,
                                            double level, double* lower, double* upper);

/* korvel_information_interval with the purities' places (at_bound, as
 * KorvelMlResult.at_bound gives them; NULL: all inside): a purity at its
 * upper bound with a finite se gets the one-sided interval [expit(logit(p) -
 * z se), 1], one at its lower bound [0, expit(logit(p) + z se)], z the
 * level quantile of the standard normal distribution (korvel_eb_fit's se
 * of a purity at a bound makes the bound at level 0.95 the integrated
 * likelihood's profile bound); the others as korvel_information_interval
 * gives them. */
KORVEL_API void korvel_information_interval_bounded(int n, const double* purity, const double* se,
                                                    const int* at_bound, double level,
                                                    double* lower, double* upper);

/* The matched design's variance ratio at a bound of the fit (the ratio as
 * korvel_ml_fit and korvel_eb_fit report it, the bound itself when it
 * stopped there; options NULL: the defaults): KORVEL_AT_LOWER,
 * KORVEL_AT_UPPER or KORVEL_INSIDE. */
KORVEL_API int korvel_ratio_at_bound(double ratio, const KorvelMlOptions* options);

/* The tumor samples (group 1; groups NULL: every sample) whose interval
 * [lower, upper] is wider than KORVEL_RULE_WIDE_INTERVAL: wide[s] gets 1
 * for those, else 0. With the parts of their variance (parts: samples x
 * KORVEL_EB_PARTS as korvel_eb_fit's report gives them; NULL for none),
 * *dominant gets the part that is the largest for the most of them
 * (KORVEL_EB_PART_*; -1 for none or without parts). Returns their number. */
KORVEL_API int korvel_wide_intervals(int samples, const int* groups, const double* lower,
                                     const double* upper, const double* parts, int* wide,
                                     int* dominant);

/* What makes intervals wide whose variance is mostly part (KORVEL_EB_PART_*)
 * and what would narrow them, with the accuracy benchmark's figures: the
 * text that both front ends give after their warning of wide intervals, or
 * "" for another part. */
KORVEL_API const char* korvel_wide_intervals_why(int part);

/* The tumor samples (group 1; groups NULL: every sample) without an
 * information interval although their purity is a number inside the fit's
 * bounds (at_bound KORVEL_INSIDE; NULL: every one): their standard error is
 * not a finite
 * number, where the observed information is not positive definite. none[s]
 * gets 1 for those, else 0; returns their number. */
KORVEL_API int korvel_without_interval(int samples, const int* groups, const double* purity,
                                       const double* se, const int* at_bound, int* none);

/* The genes with a fitted normal or tumor variance of 0 (all values of one
 * group equal), whose deconvolved values are then no estimates, but those
 * the fit left out (left_out[g] nonzero; NULL: none): zero[g] gets 1 for
 * those, else 0; returns their number. */
KORVEL_API int korvel_zero_variance(int genes, const double* normal_var, const double* tumor_var,
                                    const int* left_out, int* zero);

/* The matched design's layout: the column (0-based) of the first tumor
 * sample (group 1) that does not directly follow a normal sample (group 0),
 * or -1 when every one does. (korvelft itself refuses only a tumor sample in
 * the first column, the one layout whose normal row would not exist.) */
KORVEL_API int korvel_unpaired_tumor(const int* groups, int samples);

/* The matched design by patient: patient[s] names sample s's patient (NULL
 * or "" for none: a normal sample of no patient enters the normal
 * parameters only). Checks, in this order: every tumor sample (group 1) has
 * a patient (else KORVEL_PAIRS_NO_PATIENT, *at the first that has none);
 * every patient has exactly one normal (group 0) and one tumor sample (else
 * KORVEL_PAIRS_NOT_ONE_EACH, *at the patient's first sample, patients taken
 * in the order of their first samples); and where the columns already pair
 * every tumor sample (korvel_unpaired_tumor -1), they pair the same
 * patients (else KORVEL_PAIRS_COLUMNS_DISAGREE, *at the first tumor sample
 * whose column follows another patient's sample). On KORVEL_PAIRS_OK, order
 * (samples entries) gets the columns in the matched layout and *count how
 * many: the normal samples of no patient in the columns' order, then each
 * patient's normal and tumor sample, the patients sorted as bytes (strcmp),
 * so that the fit does not depend, to its last bit, on the columns' order.
 * Samples of other groups take no part. *at is -1 on KORVEL_PAIRS_OK;
 * returns -1 where memory ran out. */
enum {
  KORVEL_PAIRS_OK = 0,
  KORVEL_PAIRS_NO_PATIENT = 1,
  KORVEL_PAIRS_NOT_ONE_EACH = 2,
  KORVEL_PAIRS_COLUMNS_DISAGREE = 3
};
KORVEL_API int korvel_pair_by_patient(const int* groups, const char* const* patient, int samples,
                                      int* order, int* count, int* at);

/* Which columns of a tumor reference hold the means and the variances, by
 * their names (n of them, the value columns, NULL entries for none), matched
 * without regard to ASCII case: "mean" or "tumor_mean" the means, "var",
 * "variance", "tumor_var" or "tumor_variance" the variances; other columns
 * are left alone, and a single column that names neither is the means.
 * kind (n entries) gets each column's KORVEL_REFERENCE_MEAN, _VARIANCE or
 * _OTHER; *mean and *variance (-1 for none) the columns of each. Returns
 * KORVEL_REFERENCE_OK, KORVEL_REFERENCE_NO_MEANS, or
 * KORVEL_REFERENCE_TWO_MEANS / _TWO_VARIANCES where two columns name one
 * (-1 where memory ran out). */
enum { KORVEL_REFERENCE_OTHER = 0, KORVEL_REFERENCE_MEAN = 1, KORVEL_REFERENCE_VARIANCE = 2 };
enum {
  KORVEL_REFERENCE_OK = 0,
  KORVEL_REFERENCE_NO_MEANS = 1,
  KORVEL_REFERENCE_TWO_MEANS = 2,
  KORVEL_REFERENCE_TWO_VARIANCES = 3
};
KORVEL_API int korvel_reference_columns(const char* const* names, int n, int* kind, int* mean,
                                        int* variance);

/* The genes the exact fits leave out: constant[g] is 1 where gene g's values
 * are all equal among the normal samples (group 0) or among the tumor
 * samples (group 1), a variance of 0 that no fit of the model can take
 * (data as for korvel_ml_fit), else 0. Where normal_mean and normal_var are
 * not NULL, each such gene's entries get the estimates the front ends give
 * it, the mean and sample variance (n - 1) of its normal samples' values
 * (NaN with fewer samples than they need); the other genes' are left alone.
 * Returns the number of such genes. */
KORVEL_API int korvel_constant_genes(const double* data, const int* groups, int n_samples,
                                     int n_genes, int* constant, double* normal_mean,
                                     double* normal_var);

/* The exact fits' intervals rest on too few genes: *informative gets the
 * genes whose values vary over the tumor samples (group 1; data as for
 * korvel_ml_fit), *least the fewest informative genes with which each purity
 * gets KORVEL_ML_MIN_GENES_PER_PURITY genes' worth of information,
 * G (1 - 2 / tumors) >= that minimum (-1 with two tumor samples or fewer,
 * where no number does). Returns 1 when informative falls short of least or
 * no number is enough, else 0. */
KORVEL_API int korvel_ml_too_few_genes(const double* data, const int* groups, int n_samples,
                                       int n_genes, int* informative, int* least);

/* The convergence problems of an exact fit (korvel_ml_fit) or an
 * empirical-Bayes fit (eb nonzero, korvel_eb_fit) that the front ends warn
 * of, from their reports: a mask of KORVEL_PROBLEM_*, and for each problem
 * found, remedies[k] (k the problem's bit: 0 to 3; four entries) the mask of
 * KORVEL_REMEDY_* that changed the outcome of such fits on the accuracy
 * benchmark's draws (0 for none). The exact fit's convergence (converged,
 * stop: KorvelMlResult's) counts only where its results stand (no
 * empirical-Bayes fit, or eb_problem KORVEL_EB_NOT_FINITE); the
 * empirical-Bayes fit's (eb_converged, KorvelEbReport's converged) and its
 * problem (eb_problem, KorvelEbReport's problem) only with eb. */
enum {
  KORVEL_PROBLEM_EXACT_NOT_CONVERGED = 1, /* the exact fit that gave the results */
  KORVEL_PROBLEM_EB_NOT_FINITE = 2,       /* the empirical-Bayes fit could not start:
                                           * the exact fit's results stand */
  KORVEL_PROBLEM_EB_NOT_CONVERGED = 4,    /* the empirical-Bayes fit's */
  KORVEL_PROBLEM_EB_NOT_POSITIVE = 8      /* its curvature at the maximum is not
                                           * positive definite: its results stand */
};
enum {
  KORVEL_REMEDY_MORE_STEPS = 1,  /* more Newton steps (max_newton) */
  KORVEL_REMEDY_MORE_STARTS = 2, /* more starts (9 instead of 3) */
  KORVEL_REMEDY_EB = 4,          /* the empirical-Bayes fit */
  KORVEL_REMEDY_ML = 8           /* the exact fit alone */
};
KORVEL_API int korvel_fit_problems(int eb, int converged, int stop, int eb_converged,
                                   int eb_problem, int* remedies);

/* 1 when fewer than KORVEL_RULE_INFORMATIVE_SHARE of mixed_cells cells were
 * informative (korvel_fit_report's counts), 0 otherwise. */
KORVEL_API int korvel_few_informative(int informative, int mixed_cells);

/* Whether the data can inform the purities at all (data as for
 * korvel_ml_fit; matched nonzero: each tumor sample's normal sample is the
 * sample right before it). The front ends warn of either case, whatever the
 * method:
 *   KORVEL_DEGENERATE_FEW_GENES: fewer than two genes' values vary over the
 *     tumor samples (group 1), so that each tumor sample gives no more values
 *     than its purity and the genes' own tumor parameters take;
 *   KORVEL_DEGENERATE_LIKE_NORMALS: the tumor samples are indistinguishable
 *     from the normal samples (group 0) by a test of their differences, gene
 *     by gene: the Wilcoxon rank-sum statistic of its tumor values against
 *     its normal values, or in the matched design the signed-rank statistic
 *     of each tumor value's difference from its own normal sample's (zero
 *     differences dropped; a gene whose pairs all agree scores 0), each
 *     standardised by its exact permutation variance with the ties'
 *     correction (Wilcoxon 1945; Hollander, Wolfe and Chicken 2014, ch. 3
 *     and 4). Where tumor and normal values are alike, each gene's z^2 has
 *     mean 1 exactly; *statistic gets the mean of z^2 over the genes whose
 *     values are not all equal (*genes of them), and the data are
 *     indistinguishable when it is at most *limit = 1 + min(3 sqrt(2 /
 *     *genes), (M - 1) / 4): no more above 1 than three standard errors of
 *     genes that vary independently (z^2 about chi-square with 1 degree of
 *     freedom, of variance 2), nor than a quarter of the way to M, the z^2
 *     of tumor values all on one side of the normal values (3 N T / (N + T
 *     + 1) for N normal and T tumor samples, 3 P (P + 1) / (2 (2 P + 1))
 *     for P pairs), which small designs cannot exceed by much. Tumor
 *     samples with tumor cells that differ from the normal ones give means
 *     far above it; copies of normal samples give means below 1.
 * Values that are not finite are left out of their gene. Returns
 * KORVEL_DEGENERATE_NONE when neither holds; the outputs are written in
 * every case (*statistic NaN with no gene that varies). */
enum {
  KORVEL_DEGENERATE_NONE = 0,
  KORVEL_DEGENERATE_FEW_GENES = 1,
  KORVEL_DEGENERATE_LIKE_NORMALS = 2
};
KORVEL_API int korvel_degenerate_data(const double* data, const int* groups, int n_samples,
                                      int n_genes, int matched, double* statistic, double* limit,
                                      int* genes);

/* ------------------------------------------------------------------------ */
/* Inputs the front ends share: counts, the scale, the genes of the purities */
/* ------------------------------------------------------------------------ */

/* What a user gives (a whole experiment's log2 expression, or its RNA-seq
 * counts) as the fits take it: the front ends call these before a fit, so
 * that both convert, check and choose alike. Data are laid out as for
 * korvel_ml_fit (sample s, gene g at s * n_genes + g). Each is a pure
 * function and may be called from any thread. */

/* The scale of log2 expression data, by the library's rule (the checks in
 * this order; every fit needs log2 values):
 *   KORVEL_SCALE_LINEAR, _LARGE: korvel_data_scale's rule (refused, warned);
 *   KORVEL_SCALE_Z_SCORED (refused): more than half of the genes whose values
 *     vary have a mean within 0.01 of their standard deviation from 0, over
 *     all samples or over the normal samples (group 0; groups may be NULL),
 *     and more than half a standard deviation within 0.01 of 1 there;
 *   KORVEL_SCALE_CENTRED (refused): those means without those deviations;
 *   KORVEL_SCALE_TINY (refused): no magnitude above 1 (log2 expression times
 *     1e-8, say);
 *   KORVEL_SCALE_LOG10: the largest value 6 or less and the values' spread
 *     q99 - q01 (type-7 quantiles of at most 100000 of them, at even steps)
 *     5.5 or less (refused with 1000 genes or more, warned with fewer; log2
 *     values shifted by a constant keep their spread);
 *   KORVEL_SCALE_NATURAL_LOG (warned): with 1000 genes or more, the largest
 *     value 11.5 or less and q01 at least 0 (log2 expression of a whole
 *     experiment reaches 12, natural logs of array intensities and counts
 *     per million stay below, and above 0);
 *   else KORVEL_SCALE_LOG2.
 * Writes *scale (its scale field is the result); returns the result, -1
 * where memory ran out. */
enum {
  KORVEL_SCALE_NATURAL_LOG = 3,
  KORVEL_SCALE_LOG10 = 4,
  KORVEL_SCALE_TINY = 5,
  KORVEL_SCALE_CENTRED = 6,
  KORVEL_SCALE_Z_SCORED = 7
};
typedef struct KorvelScale {
  int scale;            /* KORVEL_SCALE_* */
  int refuse;           /* 1: the front ends refuse the data; 0: they accept
                         * them, warning unless scale is KORVEL_SCALE_LOG2 */
  double largest;       /* the largest value */
  double skew;          /* korvel_data_scale's skew (0 unless computed) */
  double centred_share; /* share of the varying genes whose mean is about 0 */
  double spread;        /* q99 - q01 of the values */
  double bound;         /* the threshold that decided (30, 0.5, 1, 6 or 11.5;
                         * NaN for KORVEL_SCALE_LOG2) */
} KorvelScale;
KORVEL_API int korvel_expression_scale(const double* data, const int* groups, int n_samples,
                                       int n_genes, KorvelScale* scale);

/* RNA-seq counts (reads per gene and sample, fractional estimates
 * accepted). korvel_counts_problem checks, in this order, that every value
 * is finite (else KORVEL_COUNTS_NOT_FINITE, *at its index), none below 0
 * (KORVEL_COUNTS_NEGATIVE, *at its index), every sample has a read
 * (KORVEL_COUNTS_EMPTY_SAMPLE, *at the sample), and the largest value
 * exceeds 30 (else KORVEL_COUNTS_LOGGED: they look like log values); *at -1
 * with KORVEL_COUNTS_OK; -1 where memory ran out. */
enum {
  KORVEL_COUNTS_OK = 0,
  KORVEL_COUNTS_NOT_FINITE = 1,
  KORVEL_COUNTS_NEGATIVE = 2,
  KORVEL_COUNTS_EMPTY_SAMPLE = 3,
  KORVEL_COUNTS_LOGGED = 4
};
KORVEL_API int korvel_counts_problem(const double* counts, int n_samples, int n_genes, int* at);

/* Each sample's library size: its reads summed over all n_genes genes, in
 * gene order. Take them over every gene of the experiment, before any choice
 * of genes: over chosen genes they follow the purities. */
KORVEL_API void korvel_library_sizes(const double* counts, int n_samples, int n_genes,
                                     double* size);

/* The trimmed mean of M-values' composition factors (Robinson & Oshlack
 * 2010), as edgeR's calcNormFactors computes them with its defaults, scaled
 * to a geometric mean of 1: factor (n_samples entries) times library_size
 * is each sample's effective library size. An option of the front ends, not
 * their default: in mixtures the composition difference is the purity
 * signal itself. Where memory runs out, every factor is 1. */
KORVEL_API void korvel_tmm_factors(const double* counts, int n_samples, int n_genes,
                                   const double* library_size, double* factor);

/* Log2 counts per million with a prior count of 0.5 (voom's):
 * log_cpm = log2((count + 0.5) / (library_size + 1) * 10^6), same layout;
 * library_size per sample (korvel_library_sizes, or the user's). */
KORVEL_API void korvel_log_cpm(const double* counts, int n_samples, int n_genes,
                               const double* library_size, double* log_cpm);

/* The genes too low to set the purities: low[g] 0 where the gene's counts
 * per million reach 15 / (median library size in millions), about 15
 * reads, in every normal and tumor sample (group 0 and 1), 1 otherwise (the
 * counts' own noise, after the mixing, is no part of the model: at 1 million
 * reads it biased the purities by +0.14 under edgeR's filterByExpr rule).
 * Returns the number of low genes (-1 where memory ran out). The front ends
 * leave them out of the purities and fit them at the purities. */
KORVEL_API int korvel_low_count_genes(const double* counts, const int* groups, int n_samples,
                                      int n_genes, const double* library_size, int* low);

/* The genes that set the purities, chosen among all genes given: those that
 * differ between the mixtures (group 1) and the normal samples (group 0),
 * balanced between the two directions. Per gene (eligible[g] nonzero, or
 * every gene with eligible NULL; the front ends pass the genes that are not
 * constant, korvel_constant_genes, nor of low counts) statistic[g] is the
 * t statistic of the tumor samples against the normal samples, the gene's
 * difference less the median difference of the genes (what every gene
 * shares, a difference of composition or scale): Welch's, or matched
 * nonzero the paired t of each tumor sample less the normal sample before
 * it (tumor samples without one take no part); p_value[g] its
 * one-sided p-value in its own direction, P(T >= |t|) (NaN where not
 * computed). direction[g] is 1 (tumor above) or -1 (below) for the genes
 * that differ in that direction by the Benjamini-Hochberg procedure at a
 * false discovery rate of 0.2 over that direction's one-sided p-values,
 * else 0. selected[g] is 1 for the genes chosen:
 *   KORVEL_SELECTION_TOO_FEW: fewer than 20 such genes in all; every
 *     eligible gene, as without a choice;
 *   KORVEL_SELECTION_ONE_DIRECTION: the direction that holds fewer has less
 *     than 0.2 times the other's; every such gene of both directions, at
 *     most 1000 of each: the purities' level then rests on the model's tumor
 *     part (the front ends warn);
 *   KORVEL_SELECTION_BALANCED: otherwise up to 1000 of each direction, and
 *     of the one that holds more at most 1.5 times as many as of the other,
 *     those with the smallest p-values (ties by the larger |t|, then the
 *     gene's place).
 * report (may be NULL) gets the outcome and the counts. Returns the number
 * of genes selected, -1 where memory ran out. */
enum {
  KORVEL_SELECTION_BALANCED = 0,
  KORVEL_SELECTION_ONE_DIRECTION = 1,
  KORVEL_SELECTION_TOO_FEW = 2
};
typedef struct KorvelSelection {
  int outcome;          /* KORVEL_SELECTION_* */
  int candidates;       /* eligible genes with a statistic */
  int informative_up;   /* genes that differ, tumor above the normal */
  int informative_down; /* and below */
  int selected_up;      /* of those, selected (0 for KORVEL_SELECTION_TOO_FEW) */
  int selected_down;
  int selected;         /* genes selected in all */
} KorvelSelection;
KORVEL_API int korvel_select_genes(const double* data, const int* groups, int n_samples,
                                   int n_genes, int matched, const int* eligible,
                                   double* statistic, double* p_value, int* direction,
                                   int* selected, KorvelSelection* report);

/* ------------------------------------------------------------------------ */
/* Empirical Bayes: the exact fit's model with the gene parameters          */
/* integrated out                                                            */
/* ------------------------------------------------------------------------ */

/* The purities of korvel_ml_fit's model, estimated with every gene's tumor
 * parameters integrated out under priors fitted across the genes: muT - muN
 * ~ Normal(m, tau^2) and varT ~ scaled inverse chi-square(d0, s0^2), both
 * fitted to the exact fit's gene estimates. The integrated likelihood of the
 * purities (by Laplace's method) has no incidental parameters, so small
 * cohorts lose the exact fit's upward bias. The fit starts from the exact
 * fit (korvel_ml_fit with the same options, whose per-start record it
 * reports) and runs in three stages, each with its entry in the report:
 *   1. the purities: the integrated likelihood maximised over the purities,
 *      the priors' parameters and (matched) the variance ratio;
 *   2. the departures: each tumor sample's tumor offset, tumor strength and
 *      (unmatched) normal offset, and the offset that the mixtures' normal
 *      parts share, as random effects of normal priors whose variances are
 *      estimated (they may be 0), with the purities held where stage 1 left
 *      them: the departures never move the purities, they widen their
 *      intervals by what the purities' response to them adds; each kind is
 *      tested against a variance of 0, and a kind the data do not show adds
 *      nothing (departures_kept);
 *   3. the intervals: each purity's standard error, and for a purity at a
 *      bound the one-sided bound from the integrated likelihood profiled over
 *      the other purities.
 * Options, threads and interrupts are korvel_ml_fit's; progress too, each
 * evaluation of the integrated likelihood reported as one start more after
 * the exact fit's (start starts, or starts + 1 where the exact fit screened
 * its starts on a subset of the genes, of that plus one). */

/* What kept the empirical-Bayes fit from its whole result
 * (KorvelEbReport.problem). */
enum {
  KORVEL_EB_OK = 0,          /* nothing */
  KORVEL_EB_NOT_FINITE = 1,  /* the integrated likelihood is not finite at the exact
                              * fit's estimates: no empirical-Bayes fit ran, and the
                              * result is the exact fit's */
  KORVEL_EB_NOT_POSITIVE = 2 /* its curvature at the maximum is not positive definite:
                              * the result is the empirical-Bayes fit's, without
                              * laplace_se (the intervals do not need it) */
};

/* What the empirical-Bayes fit leaves out on small data (korvel_eb_limits):
 * with fewer than KORVEL_EB_MIN_TUMORS tumor samples it fits no departures
 * and takes the effective-genes factor as 1; with fewer than
 * KORVEL_EB_MIN_GENES genes its priors rest on too few genes to be told
 * from the exact fit's estimates. */
enum { KORVEL_EB_MIN_TUMORS = 3, KORVEL_EB_MIN_GENES = 10 };
enum { KORVEL_EB_FEW_TUMORS = 1, KORVEL_EB_FEW_GENES = 2 };
/* A mask of KORVEL_EB_FEW_* for a fit of tumors tumor samples on genes genes. */
KORVEL_API int korvel_eb_limits(int tumors, int genes);

/* What one stage of the empirical-Bayes fit did: the integrated
 * log-likelihood where it ended, its Newton steps, its evaluations of the
 * integrated likelihood, its rounds (the departures' estimates of their
 * variances), whether it met its stopping rule and why it stopped
 * (KORVEL_ML_STOP_CONVERGED, _STEP_LIMIT where it ran out of steps or
 * rounds, _NO_GAIN where no step raised the integrated likelihood). The
 * intervals' stage: the objective where it began, its steps 0, its
 * evaluations those of the profiles of purities at a bound. */
enum { KORVEL_EB_STAGE_PURITIES = 0, KORVEL_EB_STAGE_DEPARTURES = 1, KORVEL_EB_STAGE_INTERVALS = 2 };
typedef struct KorvelEbStage {
  double objective;
  int steps;
  int evaluations;
  int rounds;
  int converged;
  int stop;
} KorvelEbStage;

/* The parts of a purity's variance on the logit scale (variance_part): the
 * genes' own noise, the normal parameters' sampling error (estimated from
 * the normal samples), what the effective-genes factor adds to these two,
 * and what the departures add. */
enum {
  KORVEL_EB_PART_GENES = 0,
  KORVEL_EB_PART_NORMAL = 1,
  KORVEL_EB_PART_FACTOR = 2,
  KORVEL_EB_PART_DEPARTURES = 3,
  KORVEL_EB_PARTS = 4
};

/* What the empirical-Bayes fit did; written by every call that is not
 * refused. The per-sample arrays are the caller's (n_samples entries, the
 * tumor samples' written) or NULL. */
typedef struct KorvelEbReport {
  double shift_mean;  /* the prior of muT - muN: mean and variance */
  double shift_var;
  double var_df;      /* the prior of varT: degrees of freedom (0: none) and scale */
  double var_scale;
  double objective;   /* the integrated log-likelihood at the result: the last
                       * stage's, the departures at their estimates with their
                       * priors' density */
  int iterations;     /* Newton steps on the purities (stage 1) */
  int evaluations;    /* evaluations of the integrated likelihood, all stages */
  int converged;      /* 1 when the purities' and the departures' stages met
                       * their stopping rules */
  int stop;           /* the stop of the first of those two stages that did
                       * not converge, else KORVEL_ML_STOP_CONVERGED */
  int problem;        /* KORVEL_EB_OK or KORVEL_EB_NOT_* */
  /* The sample-level departures: standard deviations of the tumor offset,
   * the tumor strength and the normal offset (0 where the data show none;
   * NaN where not fitted: the normal offset in the matched design, every
   * kind with fewer than KORVEL_EB_MIN_TUMORS tumor samples), each kind's
   * likelihood ratio against a variance of 0 (NaN where not fitted), the
   * mask of the kinds whose test at level 0.05 kept them in the intervals
   * (1 tumor offset, 2 strength, 4 normal offset), the offset all mixtures'
   * normal parts share (0 in the matched design), and the effective-genes
   * factor of the genes' part of the purities' variances (>= 1). */
  double offset_sd;
  double strength_sd;
  double normal_offset_sd;
  double offset_lr;
  double strength_lr;
  double normal_offset_lr;
  int departures_kept;
  double shared_normal_offset;
  double variance_factor;
  /* Per sample (tumor entries), or NULL: */
  double* laplace_se;     /* the standard error of logit(purity) from the
                           * integrated likelihood's curvature with the
                           * departures' share; NaN at a bound or where the
                           * curvature is not positive definite */
  double* tumor_offset;   /* the fitted departures a, b, c of each sample */
  double* tumor_strength;
  double* normal_offset;
  double* variance_part;  /* n_samples x KORVEL_EB_PARTS, sample s part k at
                           * s * KORVEL_EB_PARTS + k: the parts of purity_se^2
                           * (they add up to it); NaN at a bound */
  double* shared_share;   /* the share of the purity's variance that goes with
                           * the error all samples share (the squared
                           * correlation of its logit's error with the mean
                           * error of all purities inside their bounds) */
  double* purity_cov;     /* n_samples x n_samples, s1 s2 at s1 * n_samples + s2:
                           * the covariance of the logit purities, every part
                           * included (its diagonal is purity_se^2); NaN in the
                           * rows and columns of purities at a bound and of
                           * samples that are not tumor samples */
  /* Each stage's report, by KORVEL_EB_STAGE_*. */
  KorvelEbStage stage[3];
} KorvelEbReport;

/* Fits the model as korvel_ml_fit does (same arguments, refusals and
 * statuses) and then the purities by the integrated likelihood. result as
 * for korvel_ml_fit, holding the empirical-Bayes purities, their standard
 * errors, the gene estimates at them and each cell's posterior moments; its
 * per-start arrays are the exact fit's starts, loglik the integrated fit's
 * exact log-likelihood at its tumor estimates. purity_se is the square root
 * of the variance of logit(purity) from three parts (variance_part): the
 * exact fit's observed information at its own result, profiled, with the
 * normal parameters' sampling error added (the two-step variance of Murphy &
 * Topel 1985), times the effective-genes factor; and what the departures
 * add. For a purity at a bound purity_se is instead the one-sided bound's
 * distance on the logit scale over the standard normal 0.95 quantile
 * (korvel_information_interval_bounded). report may be NULL. */
KORVEL_API int korvel_eb_fit(const double* data, const int* groups, int n_samples, int n_genes,
                             int matched, const KorvelMlOptions* options,
                             KorvelMlResult* result, KorvelEbReport* report);

/* The bootstrap of korvel_eb_fit's purities, as korvel_bootstrap_ml does it
 * for korvel_ml_fit (the same genes drawn from the same seed words, the same
 * arguments, layout, threads and statuses). */
KORVEL_API int korvel_bootstrap_eb(const double* data, const int* groups, int n_samples,
                                   int n_genes, int matched, const KorvelMlOptions* options,
                                   const uint64_t* seed_words, int replicates,
                                   KorvelReplicateFn progress, double* purity);

#ifdef __cplusplus
}
#endif

#endif /* KORVELV1_H */
