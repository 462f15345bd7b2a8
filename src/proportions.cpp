// Estimation of the tumor proportions pi of the mixed samples.
//
// Joint fits (check_joint_nelder, check_joint_nelder_log2): all proportions at
// once, one logit-scale variable x per mixed sample (pi = e^x / (1 + e^x)),
// minimised by the downhill simplex method of Nelder & Mead (1965) from random
// starts drawn from the run's generator state seed. The main fit maximises the
// convolution likelihood; the log-scale fit the log-scale normal likelihood.
//
// Reference fit (golden, getpi): one sample at a time, the x in [0.001, 0.999]
// whose mixture (1 - x) muN + x refT (linear scale) is closest in summed
// absolute difference to the sample, found by golden-section search (Kiefer
// 1953, "Sequential minimax search for a maximum", Proc. Amer. Math. Soc. 4).
// A bootstrap variant compares host-supplied profiles over resampled genes.
//
// State: reads and advances seed; writes pi of the mixed samples and, through
// the estimators the objectives call, muN, varN, muT, varT, caluse, nCalc.
// Caller: korvelft.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "generator.h"
#include "math_golden_section.h"
#include "nelder.h"
#include "output.h"
#include "parallel.h"
#include "run_state.h"

namespace korvel {
namespace {

// Relative tolerance of the minimiser's stop test in both joint fits.
constexpr double kFitTolerance = 1e-10;
// Lower clamp of the main fit's logit variables: pi >= e^-3 / (1 + e^-3).
constexpr double kLogitFloor = -3.0;

// Progress of the main fit, for the host's display: which start runs, how
// many evaluations it has made and its best value so far. Inactive outside
// check_joint_nelder.
struct FitProgress {
  bool active = false;
  int start = 0;
  int starts = 0;
  int evaluations = 0;
  double best = 0.0;
};
FitProgress g_progress;

struct ProgressScope {
  explicit ProgressScope(int starts) {
    g_progress = FitProgress{};
    g_progress.active = true;
    g_progress.starts = starts;
  }
  ~ProgressScope() { g_progress.active = false; }
  void begin_start(int s) {
    g_progress.start = s;
    g_progress.evaluations = 0;
  }
};

void record_evaluation(double v) {
  if (!g_progress.active) return;
  FitProgress& f = g_progress;
  ++f.evaluations;
  if (f.evaluations == 1 || v > f.best || std::isnan(f.best)) f.best = v;
  report_evaluation(v);
  report_progress(f.start, f.starts, f.evaluations, v, f.best);
}

// Within one call of check_joint_nelder every evaluation computes the same
// normal estimates (they depend on the pure normal samples alone): they are
// computed once, on both scales, and copied in at every evaluation.
struct NormalEstimates {
  bool active = false;
  std::vector<double> raw_mu, raw_var, log_mu, log_var;
};
NormalEstimates g_normals;

struct NormalEstimatesScope {
  NormalEstimatesScope() {
    const std::size_t genes = static_cast<std::size_t>(nG);
    korvel::getnormal_raw();
    g_normals.raw_mu.assign(p->muN, p->muN + genes);
    g_normals.raw_var.assign(p->varN, p->varN + genes);
    korvel::getnormal_log();
    g_normals.log_mu.assign(p->muN, p->muN + genes);
    g_normals.log_var.assign(p->varN, p->varN + genes);
    g_normals.active = true;
  }
  ~NormalEstimatesScope() { g_normals = NormalEstimates{}; }
};

void normal_estimates(bool log_scale) {
  if (!g_normals.active) {
    if (log_scale) {
      korvel::getnormal_log();
    } else {
      korvel::getnormal_raw();
    }
    return;
  }
  const std::vector<double>& mu = log_scale ? g_normals.log_mu : g_normals.raw_mu;
  const std::vector<double>& var = log_scale ? g_normals.log_var : g_normals.raw_var;
  std::copy(mu.begin(), mu.end(), p->muN);
  std::copy(var.begin(), var.end(), p->varN);
}

// Writes pi of the i-th mixed sample from entry i of x.
void set_proportions(const double* x) {
  int i = 0;
  for (int s = 0; s < nS; ++s) {
    if (Dgroup[s] == 1) p->pi[s] = logistic(x[i++]);
  }
}

// The purity of every sample for the logit vector x of the mixed samples, NaN
// where a sample is not mixed; for the fit report.
std::vector<double> purities_of(const double* x) {
  std::vector<double> purity(static_cast<std::size_t>(nS), kNaN);
  int i = 0;
  for (int s = 0; s < nS; ++s) {
    if (Dgroup[s] == 1) purity[static_cast<std::size_t>(s)] = logistic(x[i++]);
  }
  return purity;
}

// The reference fit's golden-section search: its ratios, exactly these
// decimals, and its tolerance; no step cap (its bracket is fixed, and it ends
// within some 32 steps).
constexpr GoldenRule kReferenceSearch = {0.61803399, 0.38196601, 0.0001, 0};

}  // namespace

double logistic(double x) {
  const double e = std::exp(x);
  return e / (1.0 + e);
}

// --- Main joint fit --------------------------------------------------------

bool StartChoice::offer(int start, double final_value) {
  // The smallest final value wins, the earliest start a tie; a value that is
  // not a number, or not below the bar, is never chosen; start 0 by default.
  if (!(final_value < best_)) return false;
  best_ = final_value;
  chosen_ = start;
  return true;
}

int best_start(const double* finals, int n) {
  StartChoice choice;
  for (int s = 0; s < n; ++s) choice.offer(s, finals[s]);
  return choice.chosen();
}

bool second_start_wins(double a, double b) {
  // Vector 1 needs a value strictly below both a and the bar; an a that is
  // not a number counts as the bar.
  const double bar = a < kStartBar ? a : kStartBar;
  return b < bar;
}

double nelder_ft(double* x, int n) {
  check_interrupt();
  // Clamp in the minimiser's own vector, then map to proportions.
  int i = 0;
  for (int s = 0; s < nS; ++s) {
    if (Dgroup[s] != 1) continue;
    if (x[i] < kLogitFloor) x[i] = kLogitFloor;
    p->pi[s] = logistic(x[i]);
    ++i;
  }
  // Estimates for these proportions; the likelihood needs log2 estimates.
  normal_estimates(false);
  korvel::gettumor_raw(nMatched);
  normal_estimates(true);
  // The convolution likelihood at these proportions and estimates.
  const double v = korvel::tdistval();
  // One progress line, printed whole.
  std::string line = "FT Candidate \t";
  char buf[64];
  for (int k = 0; k < n; ++k) {
    std::snprintf(buf, sizeof buf, "%lf \t", logistic(x[k]));
    line += buf;
  }
  std::snprintf(buf, sizeof buf, "%lf\n", v);
  line += buf;
  print("%s", line.c_str());
  record_evaluation(v);
  // The minimiser minimises: minus the likelihood.
  return -v;
}

void check_joint_nelder() {
  // Nothing to fit without a start or without a mixed sample; pi stays as it is.
  if (Nstart < 1 || intx < 1) return;
  // One start at a time: the vector of the start that runs and that of the
  // best start so far (start 0's until another wins), so memory does not grow
  // with the number of starts.
  std::vector<double> x(static_cast<std::size_t>(intx));
  std::vector<double> best;
  StartChoice choice;
  ProgressScope progress(Nstart);
  NormalEstimatesScope normals;
  FitReport& report = report_in_progress();
  report.starts.clear();
  for (int s = 0; s < Nstart; ++s) {
    progress.begin_start(s);
    for (double& xi : x) xi = kiss_uniform(*seed) * 0.5 - 1.0;
    AmoebaTrace trace;
    const double final_value =
        korvel::amoeba(x.data(), intx, &korvel::nelder_ft, kFitTolerance, &trace);
    if (choice.offer(s, final_value) || s == 0) best = x;
    StartRecord record;
    record.loglik = -final_value;
    record.evaluations = g_progress.evaluations;
    record.capped = trace.capped;
    record.purity = purities_of(x.data());
    report.starts.push_back(std::move(record));
  }
  set_proportions(best.data());
  report.chosen = choice.chosen();
  // A purity at the clamp is where the fit's lower bound held it. (A host that
  // calls the fit outside a run has no report to fill.)
  if (report.at_bound.size() != static_cast<std::size_t>(nS)) return;
  int i = 0;
  for (int s = 0; s < nS; ++s) {
    if (Dgroup[s] != 1) continue;
    if (best[static_cast<std::size_t>(i++)] == kLogitFloor) {
      report.at_bound[static_cast<std::size_t>(s)] = KORVEL_AT_LOWER;
    }
  }
}

// --- Log-scale joint fit ---------------------------------------------------

double nelder_ft_log2(double* x, int /*n*/) {
  check_interrupt();
  set_proportions(x);  // no clamp
  korvel::getnormal_log();
  korvel::gettumor_log();
  return -korvel::normdistval();
}

void check_joint_nelder_log2() {
  const int k = static_cast<int>(korvel::mixed_samples().size());
  // A minimisation in dimension 0 is not meaningful: pi stays as it is.
  if (k < 1) return;
  std::vector<double> v0(static_cast<std::size_t>(k));
  std::vector<double> v1(static_cast<std::size_t>(k));
  for (double& xi : v0) xi = kiss_uniform(*seed) * 0.6 + 0.2;
  const double a = korvel::amoeba(v0.data(), k, &korvel::nelder_ft_log2, kFitTolerance);
  for (double& xi : v1) xi = kiss_uniform(*seed) * 0.6 + 0.2;
  const double b = korvel::amoeba(v1.data(), k, &korvel::nelder_ft_log2, kFitTolerance);
  set_proportions(korvel::second_start_wins(a, b) ? v1.data() : v0.data());
}

// --- Golden-section reference fit ------------------------------------------

double transpi(int sample, double x) {
  const double* y = FD[sample];
  double sum = 0.0;
  for (int g = 0; g < nG; ++g) {
    sum += std::fabs(y[g] - ((1.0 - x) * p->muN[g] + x * p->refT[g]));
  }
  return sum;
}

double btranspi(int sample, double x) {
  const int n = static_cast<int>(nRef * RefRatio);
  double sum = 0.0;
  if (n <= 0) return sum;
  const BootRef* b = BD[sample];
  for (int k = 0; k < n; ++k) {
    const int g = resam[k];
    sum += std::fabs(b->bootObs[g] - ((1.0 - x) * b->bootN[g] + x * b->bootT[g]));
  }
  return sum;
}

double golden(int sample, int mode) { return golden(sample, mode, nullptr); }

double golden(int sample, int mode, int* where) {
  auto f = [sample, mode](double x) {
    return mode == 0 ? korvel::transpi(sample, x) : korvel::btranspi(sample, x);
  };
  // The bracket [0.001, 0.999] and the first interior point; the second is
  // 0.58738936266. The bracket is far wider than the tolerance, so the first
  // step is always taken, and its ends are numbers, so the search's test
  // (while wider than the tolerance) is the same as "until not wider".
  const GoldenEnd end = golden_section(f, 0.001, 0.999, 0.333, kReferenceSearch);
  if (where != nullptr) {
    *where = end.x0 == 0.001 ? KORVEL_AT_LOWER : end.x3 == 0.999 ? KORVEL_AT_UPPER : KORVEL_INSIDE;
  }
  return end.x;
}

void getpi() {
  // The samples' searches are independent: blocks of samples run on their own
  // threads.
  const std::vector<int> mixed = korvel::mixed_samples();
  // A search evaluates its objective some 30 times, a pass over the genes each.
  const double sample_work = 1.5 * nG;
  std::vector<int>& at_bound = report_in_progress().at_bound;
  const bool reported = at_bound.size() == static_cast<std::size_t>(nS);
  parallel_for(mixed.size(), sample_work, [&](std::size_t m0, std::size_t m1) {
    for (std::size_t m = m0; m < m1; ++m) {
      const int s = mixed[m];
      int where = KORVEL_INSIDE;
      p->pi[s] = korvel::golden(s, 0, &where);
      if (reported) at_bound[static_cast<std::size_t>(s)] = where;
    }
  });
}

}  // namespace korvel

extern "C" {

KORVEL_API void check_joint_nelder(void) {
  korvel::guard_void("check_joint_nelder", [] { korvel::check_joint_nelder(); });
}

KORVEL_API double nelder_ft(double* x, int n) {
  return korvel::guard("nelder_ft", korvel::kNaN, [&] { return korvel::nelder_ft(x, n); });
}

KORVEL_API void check_joint_nelder_log2(void) {
  korvel::guard_void("check_joint_nelder_log2", [] { korvel::check_joint_nelder_log2(); });
}

KORVEL_API double nelder_ft_log2(double* x, int n) {
  return korvel::guard("nelder_ft_log2", korvel::kNaN,
                       [&] { return korvel::nelder_ft_log2(x, n); });
}

KORVEL_API double golden(int sample, int mode) {
  return korvel::guard("golden", korvel::kNaN, [&] { return korvel::golden(sample, mode); });
}

KORVEL_API void getpi(void) {
  korvel::guard_void("getpi", [] { korvel::getpi(); });
}

KORVEL_API double transpi(int sample, double x) {
  return korvel::guard("transpi", korvel::kNaN, [&] { return korvel::transpi(sample, x); });
}

KORVEL_API double btranspi(int sample, double x) {
  return korvel::guard("btranspi", korvel::kNaN, [&] { return korvel::btranspi(sample, x); });
}

}  // extern "C"
