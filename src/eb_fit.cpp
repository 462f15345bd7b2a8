// The empirical-Bayes fit of the mixing model, and its C entry point
// korvel_eb_fit: the model and its mathematics, the priors' start, the
// maximisation and the results. The integrated likelihood's parts are in
// eb_objective.h.
//
// Why. The exact fit (ml_fit.cpp) estimates two tumor parameters per gene
// from the n tumor samples beside the n purities, and the purities inherit
// the incidental-parameter bias of Neyman & Scott (1948, "Consistent
// estimates based on partially consistent observations", Econometrica 16,
// 1-32): about +0.6 / n in purity on model data. Integrating the gene
// parameters out under a prior fitted across genes removes it.
//
// Model. The exact fit's (ml_passes.cpp), with priors on each gene's tumor
// parameters lambda_g = (mu_g, omega_g) = (muT_g, log varT_g):
//   muT_g - muN_g ~ Normal(m, tau^2),   varT_g ~ scaled inverse chi-square(d0, s0^2),
// so that on the scale of omega, with k = d0 s0^2 / 2,
//   log pi(lambda) = -log(2 pi tau^2) / 2 - (mu - muN - m)^2 / (2 tau^2)
//                    + (d0 / 2) log k - log Gamma(d0 / 2) - (d0 / 2) omega - k e^-omega.
// Where the exact fit's tumor variances give no prior (fit_variance_prior
// fitted none), the variances go without one.
//
// Objective. With theta the log purities (and, matched, the log variance
// ratio) and eta = (m, log tau^2, log s0^2, log d0) the priors' parameters,
// Laplace's method (Tierney & Kadane 1986, "Accurate approximations for
// posterior moments and marginal densities", JASA 81, 82-86) gives the
// integrated log-likelihood
//   F(theta, eta) = sum over genes of [ Q_g(lambda~_g) + log(2 pi) - log det H_g / 2 ],
//   Q_g = l_g(theta, lambda) + log pi(lambda; eta),  H_g = J_g + P_g,
// where lambda~_g maximises Q_g (the genes separate), J_g is minus the
// Hessian of the gene's log-likelihood l_g in lambda (the exact fit's gene
// block of the observed information) and P_g that of log pi:
// diag(1 / tau^2, k e^-omega). F is maximised over theta and eta together:
// the priors by their marginal likelihood (empirical Bayes in the sense of
// type-II maximum likelihood). The priors' mean shift m must be free with
// the purities: raising every purity by one factor while every tumor mean
// falls by its log2 moves every shift alike, the likelihood's weakest
// direction, and a prior centred on the exact fit's shifts would hold the
// purities at the exact fit's level along it.
//
// Gradient. By the envelope theorem Q_g contributes its partial derivatives.
// The log determinant changes with a dense parameter x directly and through
// lambda~, whose response is d lambda~ / d x = H_g^-1 D_gx with D_gx =
// d2 Q_g / (d lambda d x); so
//   dF / dx = sum_g [ dQ_g / dx - (d log det H_g / dx) / 2 + w_g' H_g^-1 D_gx ],
//   w_g,r = -(d log det H_g / d lambda_r) / 2,
// where the derivatives of H_g in theta and lambda need the third
// derivatives of the cells' log-densities, which ml_cell_derivatives.cpp gives
// from the cell integral's higher posterior moments, and those in eta the
// prior's (dP / d omega = diag(0, -k e^-omega) and so on). Only the cells of
// sample j depend on theta_j directly.
//
// The log determinant (log_curvature below) is taken in the prior's metric,
// where the gene's curvature is b = P^-1/2 H P^-1/2 = I + P^-1/2 J P^-1/2, and
// continued below kLeastCurvature so that a mode that vanishes at a fold
// (where it merges with a saddle of Q_g) loses its weight instead of taking
// an unbounded one. A gene whose likelihood is nearly flat in some direction
// at the exact fit's estimates (a tumor part hidden below the normal part,
// say: least curvature in the prior's metric below kFlatCurvature) is
// searched for a second maximum of Q_g, and where it has two apart, F takes
// the Laplace integral over both, log(e^F1 + e^F2), so that F changes
// continuously as the larger mode changes.
//
// Maximisation. From the exact fit's estimates, the priors' parameters
// started from the exact fit's gene estimates (fit_priors): every gene
// profiled (trust-region steps on Q_g in the prior's metric, each gene from
// its last lambda~), then Levenberg-Marquardt steps on the dense parameters
// with the Hessian of F approximated by minus the Schur complement of the
// information in which H_g takes J_g's place (the curvature of the profile of
// F without the log determinant's), the priors' curvature in eta added. A
// step is taken when the actual gain is at least kLeastGain of the predicted
// one (trust-region codes' acceptance test), with Nielsen's update of the
// damping (Madsen, Nielsen & Tingleff 2004, "Methods for non-linear least
// squares problems", IMM, DTU, section 3.2); the fit stops when the
// predicted gain of the damped step, times 1 + lambda, falls below
// kTolerance per tumor sample, or when the damping has shrunk every step
// below kStepTolerance. A gene whose tumor variance sits at its floor with
// the gradient pointing below it keeps it there: its Laplace step integrates
// over mu alone.
//
// Stages. The fit runs in three, each a function of the Fitter below with
// its entry in the report (EbFit::stages, KorvelEbReport.stage): the
// purities, the variance ratio and the priors, without departures
// (fit_purities); the sample-level departures and their variances, the
// purities held (fit_departures); and the standard errors of the intervals
// at the result (fit_intervals).
//
// Problems. Where F is not finite at the exact fit's estimates, no
// empirical-Bayes fit runs and the exact fit's results stand
// (KORVEL_EB_NOT_FINITE). Where the curvature at F's maximum is not positive
// definite, the empirical-Bayes results stand all the same
// (KORVEL_EB_NOT_POSITIVE): the intervals do not rest on that curvature.
//
// Standard errors. Of logit(pi_j), in parts (KORVEL_EB_PART_*): the exact
// likelihood's observed information at the exact fit's result with the gene
// parameters profiled out and the normal parameters' sampling error added,
// as the exact fit gives them (ml_fit.cpp), times the effective-genes factor
// (eb_intervals.cpp); and the departures' share K D K' (purity_response).
// A purity at a bound of its own gets instead the one-sided bound of the
// integrated likelihood profiled over the other purities (profile_bound),
// returned as the se that puts it there at level kBoundLevel.
//
// Reproducibility: the evaluations give the same bits at every thread count
// (eb_objective.cpp), and the steps are taken on the calling thread.
//
// State: none beyond the caller's objects. Interrupts through output.cpp's
// hook, on the calling thread.
#include "eb_fit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "base.h"
#include "eb_objective.h"
#include "math_chi_square.h"
#include "math_normal.h"
#include "math_small_matrix.h"
#include "parallel.h"
#include "ml_block_arrow.h"
#include "ml_moderated_variance.h"
#include "ml_passes.h"
#include "ml_start_fit.h"
#include "output.h"

namespace korvel {
namespace eb {
namespace {

// Bounds of the priors' parameters: the shifts' variance, the variances'
// scale and degrees of freedom (an infinite d0 is held at the upper bound).
constexpr double kLeastShiftVar = 1e-4, kMostShiftVar = 1e4;
constexpr double kLeastVarScale = 1e-8, kMostVarScale = 1e4;
constexpr double kLeastPriorDf = 0.2, kMaxPriorDf = 1e4;

// Steps on the dense parameters: at most, and the damping. The damping
// starts at 1e-3 of each parameter's curvature, Madsen, Nielsen & Tingleff's
// (2004, section 3.2) tau for a start that may not be close (the exact fit's
// purities are biased); below 1e-12 of the curvature it no longer changes a
// step beyond its rounding, and above 1e12 no step is left to take.
constexpr int kMaxSteps = 100;
constexpr double kLambdaStart = 1e-3;
constexpr double kLambdaMin = 1e-12;
constexpr double kLambdaMax = 1e12;
// The damping scales each dense parameter by its diagonal of B, but by at
// least this, so that a parameter that B leaves without curvature is still
// damped (a zero diagonal would leave it undamped whatever lambda).
constexpr double kLeastScale = 1e-12;

// The steps stop when the damped step's predicted gain, times 1 + lambda,
// is below this per tumor sample: a step of about 1e-4 in each log purity,
// well above the noise that the genes' profiles (each to the exact fit's
// tolerance) leave in F.
constexpr double kTolerance = 1e-5;

// They stop too when the damping has shrunk the step below this in every
// parameter: F cannot be raised in any direction at that scale (where a
// gene's profile moves by its tolerance, F moves by as much).
constexpr double kStepTolerance = 1e-7;

// The sample-level departures (tumor offset a, strength b, normal offset
// c): the sizes their variances start from (the sds seen on real arrays),
// the rounds of their variances' estimate at most, the steps of the
// departures' maximisation in the first round and in each round after it,
// the change of every sd (log2 units) below which the variances have
// settled, the level of each kind's test against 0, and the safeguard
// bound of a departure (10 log2 units, a thousandfold change of every gene
// of a sample, far beyond any array: real ones show sds of 0.04 to 0.9).
constexpr double kEffectStartSd[3] = {0.3, 0.25, 0.2};
constexpr int kEffectRounds = 30;
constexpr int kEffectHalvings = 6;
constexpr double kEffectTolerance = 1e-3;
constexpr double kEffectTestLevel = 0.05;
constexpr double kEffectReach = 10.0;

// The one-sided bound of a purity at a bound of its own: its level, the
// first step out from the bound (in the log purity), the secant steps at
// most and the error of the profile's signed root at which they stop (a
// hundredth of a standard error), and the steps of each profile's
// maximisation at most.
constexpr double kBoundLevel = 0.95;
constexpr double kProfileStep = 0.05;
constexpr int kProfileSecants = 8;
constexpr double kProfileTolerance = 0.01;
constexpr int kProfileSteps = 20;

// The degrees-of-freedom correction of the genes' part of the purities'
// variance. The exact fit's profiled information counts every tumor cell
// of a gene as information on the purities, but each gene's tumor mean and
// variance are estimated from its n tumor cells beside them and take 2 of
// their n degrees of freedom: with as many of those pairs as genes (the
// incidental parameters of Neyman & Scott 1948), the profile likelihood's
// curvature overstates the information by about n / (n - 2), as the
// variance of a normal sample estimated with its mean fitted wants n - 1
// in place of n, and as REML corrects it (Patterson & Thompson 1971,
// "Recovery of inter-block information when block sizes are unequal",
// Biometrika 58, 545-554). The genes' part is scaled by n / (n - 2); with 2
// tumor samples or fewer, where every gene's two parameters take all its
// cells, it is left as it is (the front ends warn of such fits,
// korvel_eb_limits). On the accuracy benchmark's model draws it took the
// coverage of the 95% intervals at 12 tumors from 0.905 to the figure of
// bench/README.md.
double genes_dof_correction(int tumors) {
  return tumors > 2 ? static_cast<double>(tumors) / static_cast<double>(tumors - 2) : 1.0;
}

// The dense step: with the model B = S + A of minus F's Hessian (A the
// secant correction), solves (B + lambda diag(B)) delta = grad over the
// dense parameters not held and gives the predicted gain
// grad' delta - delta' B delta / 2. False when B + lambda diag(B) is not
// positive definite.
bool dense_step(const std::vector<double>& grad, const std::vector<double>& s,
                const std::vector<double>& a, const std::vector<char>& held, double lambda,
                std::vector<double>* delta, double* gain) {
  const std::size_t dn = grad.size();
  const int nd = static_cast<int>(dn);
  std::vector<double> b(dn * dn);
  for (std::size_t i = 0; i < dn; ++i) {
    for (std::size_t k = 0; k < dn; ++k) {
      b[i * dn + k] =
          held[i] != 0 || held[k] != 0 ? (i == k ? 1.0 : 0.0) : s[i * dn + k] + a[i * dn + k];
    }
  }
  std::vector<double> m = b;
  for (std::size_t i = 0; i < dn; ++i)
    m[i * dn + i] += lambda * std::max(std::fabs(b[i * dn + i]), kLeastScale);
  if (!cholesky(m, nd)) return false;
  std::vector<double> x(dn);
  for (std::size_t i = 0; i < dn; ++i) x[i] = held[i] != 0 ? 0.0 : grad[i];
  cholesky_solve(m, dn, x.data());
  for (std::size_t i = 0; i < dn; ++i) {
    if (held[i] != 0) x[i] = 0.0;
  }
  double lin = 0, quad = 0;
  for (std::size_t i = 0; i < dn; ++i) {
    lin += grad[i] * x[i];
    double v = 0;
    for (std::size_t k = 0; k < dn; ++k) v += b[i * dn + k] * x[k];
    quad += x[i] * v;
  }
  *delta = std::move(x);
  *gain = lin - 0.5 * quad;
  return std::isfinite(*gain);
}

// The symmetric rank-one update of the secant correction A after a step s
// from a point with gradient g0 to one with gradient g1 and Schur complement
// s1: the part of minus F's Hessian that S leaves out (the log determinant's
// curvature) is learnt from the gradients, as in the structured quasi-Newton
// methods of Dennis, Gay & Welsch (1981, "An adaptive nonlinear least-squares
// algorithm", ACM TOMS 7, 348-368): with y = -(g1 - g0) - S1 s and r = y - A s,
// A += r r' / (r' s), skipped where |r' s| is below kSecantSkip ||r|| ||s||.
// The rows of parameters fixed in the stage (fixed) take no part: a step
// that moves only the others says nothing of their curvature, and learning
// it from the gradients' change alone let the cross terms with the purities
// grow without bound over the departures' rounds (an update of 4300 against
// a curvature of 4300 at most, seen on the departure recipe).
constexpr double kSecantSkip = 1e-8;

void secant_update(const std::vector<double>& step, const std::vector<double>& g0,
                   const std::vector<double>& g1, const std::vector<double>& s1,
                   const std::vector<char>& fixed, std::vector<double>* a) {
  const std::size_t dn = step.size();
  std::vector<double> r(dn, 0.0);
  for (std::size_t i = 0; i < dn; ++i) {
    if (fixed[i] != 0) continue;
    double v = -(g1[i] - g0[i]);
    for (std::size_t k = 0; k < dn; ++k) v -= (s1[i * dn + k] + (*a)[i * dn + k]) * step[k];
    r[i] = v;
  }
  double rs = 0, rr = 0, ss = 0;
  for (std::size_t i = 0; i < dn; ++i) {
    rs += r[i] * step[i];
    rr += r[i] * r[i];
    ss += step[i] * step[i];
  }
  if (!(std::fabs(rs) > kSecantSkip * std::sqrt(rr * ss))) return;
  for (std::size_t i = 0; i < dn; ++i) {
    for (std::size_t k = 0; k < dn; ++k) (*a)[i * dn + k] += r[i] * r[k] / rs;
  }
}

// The priors' starting values, from the exact fit's gene estimates: the
// shifts' mean and variance; the variances' prior by the moderated
// variances' fit to the fitted tumor variances taken as sample variances on
// n - 1 degrees of freedom (n / (n - 1) times the fitted ones). A gene whose
// tumor part lies below its normal part hides it, and its fitted variance
// says little (the floor's, the start's): only the genes whose fitted tumor
// mean lies above the normal mean enter it.
EbPriors fit_priors(const MlData& data, const MlFit& ml) {
  EbPriors p;
  const std::size_t ng = static_cast<std::size_t>(data.genes);
  double sum = 0;
  for (std::size_t g = 0; g < ng; ++g) sum += ml.tumor_mean[g] - data.normal_mean[g];
  p.shift_mean = sum / static_cast<double>(ng);
  double ss = 0;
  for (std::size_t g = 0; g < ng; ++g) {
    const double e = ml.tumor_mean[g] - data.normal_mean[g] - p.shift_mean;
    ss += e * e;
  }
  p.shift_var = std::min(std::max(ng > 1 ? ss / static_cast<double>(ng - 1) : 0.0, kLeastShiftVar),
                         kMostShiftVar);
  const double n = data.tumors, df = n - 1;
  std::vector<double> s2;
  for (std::size_t g = 0; g < ng; ++g) {
    if (ml.tumor_mean[g] > data.normal_mean[g]) s2.push_back(ml.tumor_var[g] * n / df);
  }
  const VariancePrior vp = fit_variance_prior(s2, df);
  if (vp.genes > 0) {
    p.var_df = std::min(std::max(vp.df, kLeastPriorDf), kMaxPriorDf);
    p.var_scale = std::min(std::max(vp.var, kLeastVarScale), kMostVarScale);
  }
  return p;
}

// The state of one stage of the maximisation: the layout of its dense
// parameters, the point, its bounds, the secant correction of its model and
// the current and trial evaluations.
struct Stage {
  Context ctx;
  Dense x;
  std::vector<double> lo, hi, correction;
  Evaluation cur, trial;
  std::size_t dense() const { return static_cast<std::size_t>(ctx.dense()); }
};

// The fit in its stages, each with its report entry (EbFit::stages): the
// purities with the priors (fit_purities), the sample-level departures and
// their variances with the purities held (fit_departures), and the
// intervals at the result (fit_intervals). Each returns false where the fit
// cannot go on (F not finite: cannot_start has set the exact fit's results).
// Working state lives here, for one fit.
class Fitter {
 public:
  Fitter(const MlData& data, const KorvelMlOptions& options, EbFit* eb);

  bool fit_purities();
  bool fit_departures();
  void fit_intervals();

 private:
  // A stage's point and bounds: the purities, (matched) the variance ratio,
  // the departures at 0 and the priors' parameters.
  Stage stage_of(bool effects) const;
  // Evaluates F at the point x of st's layout into *ev, each gene from (mu0,
  // omega0) and its other mode where given; one more evaluation of the fit
  // and of its stage.
  void evaluate(const Stage& st, const Dense& x, const std::vector<double>& mu0,
                const std::vector<double>& omega0, const std::vector<double>& mu2,
                const std::vector<double>& omega2, Evaluation* ev);
  // Held for a step: fixed, or at a bound with the gradient pointing
  // outwards (the genes' held variances as the evaluation found them).
  std::vector<char> held_at(const Stage& st, const Dense& v, const Evaluation& ev) const;
  // Levenberg-Marquardt steps until the stopping rule holds, max_steps
  // steps are taken or no step raises F: gives KORVEL_ML_STOP_CONVERGED,
  // _STEP_LIMIT or _NO_GAIN. Each step counts in the stage's report.
  int maximise(Stage& st, int max_steps);
  // Each single-mode gene's start for the point y: its lambda~ at the
  // current point moved by its linear response to the step, d lambda~ =
  // -H^-1 C' delta; a flat gene's lambda~ (the response can carry it over
  // to its other maximum).
  void gene_starts(const Stage& st, const Dense& y, std::vector<double>* mu0,
                   std::vector<double>* om0) const;
  // The stage's report entry.
  EbStage& report(int stage) { return eb_->stages[stage]; }
  // F is not finite at the exact fit's estimates: its results stand.
  bool cannot_start();

  // The departures' layout: whether dense parameter i of the second stage
  // is a departure, and its kind (0 tumor offset, 1 strength, 2 normal
  // offset: the shared normal offset is of the last).
  bool is_departure(std::size_t i) const;
  int kind_of(std::size_t i) const;
  // The variances of the departures' kinds by the working model at the
  // current point (departure_variances), the purities profiled out.
  DepartureVariances estimate_variances() const;
  // Sets the variances of the kinds: a kind at 0 holds its departures at
  // 0, the others are free within kEffectReach; the current evaluation
  // follows.
  void set_variances(const double* var);
  // The response K of the log purities t (dense indices) to the
  // departures at the current point (the priors held, and the purities not
  // in t; t.size() x departures, over u_index_), empty where it has none.
  std::vector<double> departure_response(const std::vector<std::size_t>& t) const;
  // The one-sided bound of the log purity of tumor j, at a bound of its
  // own: where twice the drop of F profiled over the other purities (and
  // the priors and ratio) reaches the one-sided chi-square quantile.
  double profile_bound(std::size_t j);

  const MlData& data_;
  const KorvelMlOptions& options_;
  EbFit* eb_;
  const MlFit ml_;  // the exact fit the stages start from
  const int nt_, ng_;
  const std::size_t jn_;
  EbPriors start_;
  bool variances_;
  std::vector<GeneKind> kinds_;
  int stage_ = 0;  // the stage being fitted
  // Progress: each evaluation of F as one more line after the exact fit's
  // starts (and its fit on all genes).
  int reported_;
  double best_ = -kInf;
  Stage first_, second_;
  // The second stage's layout: block size, the priors' first index, the
  // global parameter's index, the log purities inside their bounds and the
  // departures, as dense indices.
  std::size_t kb_ = 1, h0_ = 0, ri_ = 0;
  std::vector<std::size_t> t_index_, u_index_;
};

Fitter::Fitter(const MlData& data, const KorvelMlOptions& options, EbFit* eb)
    : data_(data), options_(options), eb_(eb), ml_(eb->fit), nt_(data.tumors), ng_(data.genes),
      jn_(static_cast<std::size_t>(data.tumors)), start_(fit_priors(data, eb->fit)),
      variances_(start_.var_df > 0), kinds_(static_cast<std::size_t>(data.genes), GeneKind::kUnknown),
      reported_(options.starts + (eb->fit.screened_genes < data.genes ? 1 : 0)),
      first_(stage_of(false)), second_(stage_of(data.tumors >= KORVEL_EB_MIN_TUMORS)) {}

Stage Fitter::stage_of(bool effects) const {
  Stage st{context_of(data_, options_, variances_, effects), {}, {}, {}, {}, {}, {}};
  const std::size_t dn = st.dense(), kb = static_cast<std::size_t>(st.ctx.block);
  const std::size_t h0 = static_cast<std::size_t>(st.ctx.hyper0());
  const std::size_t ri = static_cast<std::size_t>(st.ctx.global());
  for (int e = 0; e < st.ctx.block - 1; ++e) st.ctx.effect_var[e] = kEffectStartSd[e] * kEffectStartSd[e];
  st.x.assign(dn, 0.0);
  st.lo.assign(dn, -kInf);
  st.hi.assign(dn, kInf);
  st.correction.assign(dn * dn, 0.0);
  const Range purity = log_purity_range(options_);
  for (std::size_t j = 0; j < jn_; ++j) {
    st.x[j * kb] = std::log(ml_.purity[j]);
    st.lo[j * kb] = purity.lo;
    st.hi[j * kb] = purity.hi;
    for (std::size_t q = 1; q < kb; ++q) {
      st.lo[j * kb + q] = -kEffectReach;
      st.hi[j * kb + q] = kEffectReach;
    }
  }
  if (data_.matched) {
    const Range ratio = log_ratio_range(options_);
    st.x[ri] = std::log(ml_.matched_ratio);
    st.lo[ri] = ratio.lo;
    st.hi[ri] = ratio.hi;
  } else if (st.ctx.has_global()) {
    st.lo[ri] = -kEffectReach;
    st.hi[ri] = kEffectReach;
  }
  st.x[h0 + kShiftMean] = start_.shift_mean;
  st.x[h0 + kLogShiftVar] = std::log(start_.shift_var);
  st.lo[h0 + kLogShiftVar] = std::log(kLeastShiftVar);
  st.hi[h0 + kLogShiftVar] = std::log(kMostShiftVar);
  if (variances_) {
    st.x[h0 + kLogVarScale] = std::log(start_.var_scale);
    st.x[h0 + kLogVarDf] = std::log(start_.var_df);
    st.lo[h0 + kLogVarScale] = std::log(kLeastVarScale);
    st.hi[h0 + kLogVarScale] = std::log(kMostVarScale);
    st.lo[h0 + kLogVarDf] = std::log(kLeastPriorDf);
    st.hi[h0 + kLogVarDf] = std::log(kMaxPriorDf);
  }
  return st;
}

void Fitter::evaluate(const Stage& st, const Dense& x, const std::vector<double>& mu0,
                      const std::vector<double>& omega0, const std::vector<double>& mu2,
                      const std::vector<double>& omega2, Evaluation* ev) {
  eb::evaluate(st.ctx, x, mu0, omega0, mu2, omega2, &kinds_, ev);
  ++eb_->evaluations;
  ++report(stage_).evaluations;
  best_ = std::max(best_, ev->f);
  report_progress(reported_, reported_ + 1, eb_->evaluations, ev->f, best_);
}

bool Fitter::cannot_start() {
  eb_->fit = ml_;
  eb_->problem = KORVEL_EB_NOT_FINITE;
  eb_->stop = KORVEL_ML_STOP_NO_GAIN;
  report(stage_).stop = KORVEL_ML_STOP_NO_GAIN;
  eb_->laplace_se.clear();
  eb_->tumor_offset.clear();
  eb_->tumor_strength.clear();
  eb_->normal_offset.clear();
  for (double& v : eb_->effect_sd) v = kNaN;
  for (double& v : eb_->effect_lr) v = kNaN;
  eb_->kept = 0;
  eb_->shared_normal_offset = 0.0;
  eb_->variance_factor = 1.0;
  return false;
}

std::vector<char> Fitter::held_at(const Stage& st, const Dense& v, const Evaluation& ev) const {
  std::vector<char> held = ev.held;
  for (std::size_t i = 0; i < st.dense(); ++i) {
    held[i] = st.lo[i] == st.hi[i] || (v[i] <= st.lo[i] && ev.grad[i] <= 0) ||
              (v[i] >= st.hi[i] && ev.grad[i] >= 0);
  }
  return held;
}

void Fitter::gene_starts(const Stage& st, const Dense& y, std::vector<double>* mu0,
                         std::vector<double>* om0) const {
  const Evaluation& cur = st.cur;
  const std::size_t dn = st.dense();
  *mu0 = cur.mu;
  *om0 = cur.omega;
  for (std::size_t g = 0; g < static_cast<std::size_t>(ng_); ++g) {
    if (kinds_[g] != GeneKind::kSingle) continue;
    const double* cg = &cur.info.cross[g * dn * 2];
    double r1 = 0, r2 = 0;
    for (std::size_t i = 0; i < dn; ++i) {
      r1 += cg[2 * i] * (y[i] - st.x[i]);
      r2 += cg[2 * i + 1] * (y[i] - st.x[i]);
    }
    Sym2 inv;
    double log_det;
    const Sym2 h{cur.info.gene[3 * g], cur.info.gene[3 * g + 1], cur.info.gene[3 * g + 2]};
    if (!invert(h, cur.held[dn + 2 * g + 1] != 0, &inv, &log_det)) continue;
    (*mu0)[g] -= inv.a11 * r1 + inv.a12 * r2;
    (*om0)[g] -= inv.a12 * r1 + inv.a22 * r2;
  }
}

int Fitter::maximise(Stage& st, int max_steps) {
  const std::size_t dn = st.dense();
  const double tolerance = kTolerance * nt_;
  Evaluation& cur = st.cur;
  Damping damping(kLambdaStart, kLambdaMin, kLambdaMin, kLambdaMax);
  std::vector<double> delta;
  std::vector<char> held = held_at(st, st.x, cur);
  std::vector<double> schur = schur_of(cur, held);
  // The secant correction learns only the curvature of what can move: the
  // rows of parameters fixed in this stage stay as they are.
  std::vector<char> fixed(dn);
  for (std::size_t i = 0; i < dn; ++i) fixed[i] = st.lo[i] == st.hi[i];
  if (schur.empty()) return KORVEL_ML_STOP_NO_GAIN;
  for (int step = 0; step < max_steps; ++step) {
    double gain = 0;
    for (;;) {
      const double lambda = damping.lambda();
      if (!dense_step(cur.grad, schur, st.correction, held, lambda, &delta, &gain)) {
        if (!damping.refused()) return KORVEL_ML_STOP_NO_GAIN;
        continue;
      }
      double longest = 0;
      for (double dv : delta) longest = std::max(longest, std::fabs(dv));
      if (gain * (1.0 + lambda) < tolerance || longest < kStepTolerance) {
        return KORVEL_ML_STOP_CONVERGED;
      }
      Dense y = st.x;
      for (std::size_t i = 0; i < dn; ++i)
        y[i] = std::min(std::max(y[i] + delta[i], st.lo[i]), st.hi[i]);
      std::vector<double> mu0, om0;
      gene_starts(st, y, &mu0, &om0);
      evaluate(st, y, mu0, om0, cur.mu2, cur.omega2, &st.trial);
      if (st.trial.ok && st.trial.f - cur.f > kLeastGain * gain) {
        const std::vector<char> next_held = held_at(st, y, st.trial);
        std::vector<double> next_schur = schur_of(st.trial, next_held);
        if (next_schur.empty()) return KORVEL_ML_STOP_NO_GAIN;
        damping.taken((st.trial.f - cur.f) / gain);
        std::vector<double> taken(dn);
        for (std::size_t i = 0; i < dn; ++i)
          taken[i] = held[i] != 0 || next_held[i] != 0 ? 0.0 : y[i] - st.x[i];
        secant_update(taken, cur.grad, st.trial.grad, next_schur, fixed, &st.correction);
        st.x = std::move(y);
        std::swap(cur, st.trial);
        held = next_held;
        schur = std::move(next_schur);
        break;
      }
      if (!damping.refused()) return KORVEL_ML_STOP_NO_GAIN;
    }
    ++report(stage_).steps;
  }
  return KORVEL_ML_STOP_STEP_LIMIT;
}

// Stage 1: the purities, the variance ratio and the priors, without the
// departures (a layout of their own, so that the Schur complements are of
// the purities' size), from the exact fit's estimates.
bool Fitter::fit_purities() {
  stage_ = kEbPurities;
  std::vector<double> omega0(static_cast<std::size_t>(ng_));
  for (std::size_t g = 0; g < omega0.size(); ++g) omega0[g] = std::log(ml_.tumor_var[g]);
  evaluate(first_, first_.x, ml_.tumor_mean, omega0, {}, {}, &first_.cur);
  if (!first_.cur.ok) return cannot_start();
  EbStage& r = report(stage_);
  r.stop = maximise(first_, kMaxSteps);
  r.converged = r.stop == KORVEL_ML_STOP_CONVERGED;
  r.objective = first_.cur.f;
  eb_->iterations = r.steps;
  return true;
}

bool Fitter::is_departure(std::size_t i) const {
  return (i < ri_ && i % kb_ != 0) || (i == ri_ && !data_.matched && second_.ctx.has_global());
}

int Fitter::kind_of(std::size_t i) const { return i == ri_ ? 2 : static_cast<int>(i % kb_) - 1; }

std::vector<double> Fitter::departure_response(const std::vector<std::size_t>& t) const {
  const Stage& st = second_;
  const std::size_t dn = st.dense();
  std::vector<char> held(dn + 2 * static_cast<std::size_t>(ng_), 0);
  for (std::size_t i = 0; i < dn; ++i) held[i] = i >= h0_ || (!is_departure(i) && i < ri_);
  for (std::size_t i : t) held[i] = 0;
  for (std::size_t g = 0; g < static_cast<std::size_t>(ng_); ++g)
    held[dn + 2 * g + 1] = st.cur.held[dn + 2 * g + 1];
  const std::vector<double> s = schur_of(st.cur, held);
  if (s.empty()) return {};
  return purity_response(s, st.correction, dn, t, u_index_);
}

DepartureVariances Fitter::estimate_variances() const {
  const Stage& st = second_;
  const Evaluation& cur = st.cur;
  // The working model's fixed effects: the log purities inside their
  // bounds and the shared normal offset (with the samples' normal offsets
  // it is seen only through their sum, and as a random effect it would
  // leave the working model a direction of no curvature); its random
  // effects: the samples' departures.
  std::vector<std::size_t> t_index, u_index;
  for (std::size_t j = 0; j < jn_; ++j) {
    const std::size_t i = j * kb_;
    if (st.lo[i] < st.x[i] && st.x[i] < st.hi[i]) t_index.push_back(i);
  }
  for (std::size_t i : u_index_) (i == ri_ ? t_index : u_index).push_back(i);
  const std::size_t dn = st.dense(), m = u_index.size(), nt = t_index.size();
  // The curvature over the log purities inside their bounds and the
  // departures, the rest held, the genes profiled: the Schur complement,
  // the departures' prior taken out of its departures' block.
  std::vector<char> held(dn + 2 * static_cast<std::size_t>(ng_), 1);
  for (std::size_t i : t_index) held[i] = 0;
  for (std::size_t i : u_index) held[i] = 0;
  for (std::size_t g = 0; g < static_cast<std::size_t>(ng_); ++g) {
    held[dn + 2 * g] = 0;
    held[dn + 2 * g + 1] = cur.held[dn + 2 * g + 1];
  }
  const std::vector<double> s = schur_of(cur, held);
  if (s.empty()) return DepartureVariances();
  auto h_at = [&](std::size_t i, std::size_t k) { return 0.5 * (s[i * dn + k] + s[k * dn + i]); };
  std::vector<int> kind(m);
  std::vector<double> prior(m, 0.0);
  for (std::size_t r = 0; r < m; ++r) {
    kind[r] = kind_of(u_index[r]);
    const double v = st.ctx.effect_var[kind[r]];
    if (v > 0) prior[r] = 1.0 / v;
  }
  // The quadratic model's gradient at the purities held and the departures
  // at 0: c = g + H (0, u~), g F's gradient at the point without the
  // departures' prior.
  std::vector<double> c_t(nt), c_u(m);
  for (std::size_t r = 0; r < nt; ++r) {
    const std::size_t ti = t_index[r];
    double g = cur.grad[ti] + (ti == ri_ && st.ctx.effect_var[2] > 0 ? st.x[ti] / st.ctx.effect_var[2] : 0.0);
    for (std::size_t q = 0; q < m; ++q) g += h_at(t_index[r], u_index[q]) * st.x[u_index[q]];
    c_t[r] = g;
  }
  for (std::size_t r = 0; r < m; ++r) {
    const std::size_t i = u_index[r];
    double g = cur.grad[i] + prior[r] * st.x[i];
    for (std::size_t q = 0; q < m; ++q) {
      const std::size_t k = u_index[q];
      g += (h_at(i, k) - (r == q ? prior[r] : 0.0)) * st.x[k];
    }
    c_u[r] = g;
  }
  // The purities profiled out (they are the working model's fixed effects):
  // H_UU - H_UT H_TT^-1 H_TU and c_U - H_UT H_TT^-1 c_T.
  std::vector<double> ltt(nt * nt);
  for (std::size_t r = 0; r < nt; ++r) {
    for (std::size_t q = 0; q < nt; ++q) ltt[r * nt + q] = h_at(t_index[r], t_index[q]);
  }
  if (nt > 0 && !cholesky(ltt, static_cast<int>(nt))) return DepartureVariances();
  // K = H_TT^-1 H_TU column by column (each solve of its own, on the
  // threads), held transposed: kt[q nt + p] = K_pq, so that each entry of
  // H_UU - H_UT K below reads a contiguous row; its terms in the order of p.
  std::vector<double> kt(nt * m);
  cholesky_solve_columns(
      ltt, nt, m, [&](std::size_t r, std::size_t q) { return h_at(t_index[r], u_index[q]); },
      kt.data());
  std::vector<double> kc = c_t;
  if (nt > 0) cholesky_solve(ltt, nt, kc.data());
  std::vector<double> h(m * m), c(m);
  parallel_for(m, static_cast<double>(m) * nt / 20.0, [&](std::size_t begin, std::size_t end) {
    std::vector<double> hut(nt);
    for (std::size_t r = begin; r < end; ++r) {
      const std::size_t i = u_index[r];
      for (std::size_t p = 0; p < nt; ++p) hut[p] = h_at(i, t_index[p]);
      double v = c_u[r];
      for (std::size_t p = 0; p < nt; ++p) v -= hut[p] * kc[p];
      c[r] = v;
      for (std::size_t q = 0; q < m; ++q) {
        const double* kq = kt.data() + q * nt;
        double w = h_at(i, u_index[q]) - (r == q ? prior[r] : 0.0);
        for (std::size_t p = 0; p < nt; ++p) w -= hut[p] * kq[p];
        h[r * m + q] = w;
      }
    }
  });
  for (std::size_t r = 0; r < m; ++r) {
    for (std::size_t q = 0; q < r; ++q) h[r * m + q] = h[q * m + r] = 0.5 * (h[r * m + q] + h[q * m + r]);
  }
  return departure_variances(std::move(h), c, kind, st.ctx.effect_var);
}

// What the fit reads of stage 1's point once stage 2 has its own is its
// objective and its genes' modes (stage 2's starts, and the bounds'
// profiles, which evaluate their own points from them): its information,
// gradient and per-cell outputs are released, as is its trial point before
// that, so that they are not held beside stage 2's two points (at 500
// tumors x 20000 genes, 1.4 GB).
void keep_modes_only(Evaluation* ev) {
  for (std::vector<double>* v : {&ev->grad, &ev->info.dd, &ev->info.gene, &ev->info.cross,
                                 &ev->post_mean, &ev->post_sd, &ev->scores, &ev->score_slopes}) {
    std::vector<double>().swap(*v);
  }
  std::vector<char>().swap(ev->held);
}

void Fitter::set_variances(const double* var) {
  Stage& st = second_;
  Context& ctx = st.ctx;
  const std::size_t dn = st.dense();
  bool zeroed = false;
  for (std::size_t i : u_index_) {
    if (var[kind_of(i)] > 0) {
      st.lo[i] = -kEffectReach;
      st.hi[i] = kEffectReach;
    } else {
      zeroed = zeroed || st.x[i] != 0.0;
      st.x[i] = st.lo[i] = st.hi[i] = 0.0;
    }
  }
  if (zeroed) {
    for (int e = 0; e < 3; ++e) ctx.effect_var[e] = var[e];
    evaluate(st, st.x, st.cur.mu, st.cur.omega, st.cur.mu2, st.cur.omega2, &st.cur);
    return;
  }
  // The point is the same: only the departures' prior terms change.
  Evaluation& cur = st.cur;
  const Dense& x = st.x;
  for (std::size_t i : u_index_) {
    const double was = ctx.effect_var[kind_of(i)], now = var[kind_of(i)];
    if (was > 0) {
      cur.f -= -0.5 * (kLogTwoPi + std::log(was)) - 0.5 * x[i] * x[i] / was;
      cur.grad[i] += x[i] / was;
      cur.info.dd[i * dn + i] -= 1.0 / was;
    }
    if (now > 0) {
      cur.f += -0.5 * (kLogTwoPi + std::log(now)) - 0.5 * x[i] * x[i] / now;
      cur.grad[i] -= x[i] / now;
      cur.info.dd[i * dn + i] += 1.0 / now;
    }
  }
  for (int e = 0; e < 3; ++e) ctx.effect_var[e] = var[e];
}

// Stage 2: the purities held where stage 1 left them, the departures and
// their variances, in the layout with the departures: the point, and the
// secant correction learnt so far, carried over. Each round maximises F
// over the departures alone (Levenberg-Marquardt as above: at the
// departures' start, 0, F's curvature in them is often indefinite, the data
// pulling the samples' profiles apart, so a plain Newton step fails there),
// by at most kEffectFirstSteps steps in the first round and kEffectSteps
// after, then estimates their variances by the working model at the mode
// (estimate_variances); the stage has converged when the departures'
// maximisation has and no sd moved by kEffectTolerance. Then each kind's
// test: a kind whose likelihood ratio against 0 is below the critical
// value at kEffectTestLevel adds nothing to the intervals. With fewer than
// KORVEL_EB_MIN_TUMORS tumors there are no departures, and the stage only
// carries stage 1's point over.
bool Fitter::fit_departures() {
  stage_ = kEbDepartures;
  Stage& st = second_;
  Context& ctx = st.ctx;
  EbStage& r = report(stage_);
  const int effects = ctx.block - 1;
  const std::size_t dn = st.dense();
  kb_ = static_cast<std::size_t>(ctx.block);
  h0_ = static_cast<std::size_t>(ctx.hyper0());
  ri_ = static_cast<std::size_t>(ctx.global());
  {
    const std::size_t d1 = first_.dense(), h1 = static_cast<std::size_t>(first_.ctx.hyper0());
    std::vector<std::size_t> to(d1);
    for (std::size_t i = 0; i < d1; ++i) {
      to[i] = i < jn_ ? i * kb_ : i < h1 ? ri_ : h0_ + (i - h1);
      st.x[to[i]] = first_.x[i];
    }
    for (std::size_t i = 0; i < d1; ++i) {
      for (std::size_t k = 0; k < d1; ++k)
        st.correction[to[i] * dn + to[k]] = first_.correction[i * d1 + k];
    }
  }
  first_.trial = Evaluation();
  if (effects > 0) {
    evaluate(st, st.x, first_.cur.mu, first_.cur.omega, first_.cur.mu2, first_.cur.omega2,
             &st.cur);
    if (!st.cur.ok) return cannot_start();
  } else {
    st.cur = first_.cur;
  }
  keep_modes_only(&first_.cur);
  for (std::size_t i = 0; i < h0_; ++i) {
    if (is_departure(i)) {
      u_index_.push_back(i);
    } else if (i < ri_ && st.lo[i] < st.x[i] && st.x[i] < st.hi[i]) {
      t_index_.push_back(i);
    }
  }
  const std::vector<double> lo_all = st.lo, hi_all = st.hi;
  for (std::size_t i = 0; i < dn; ++i) {
    if (!is_departure(i)) st.lo[i] = st.hi[i] = st.x[i];
  }
  DepartureVariances dv;
  r.converged = effects == 0;
  r.stop = effects == 0 ? KORVEL_ML_STOP_CONVERGED : KORVEL_ML_STOP_STEP_LIMIT;
  double last[3] = {0, 0, 0}, relax = 1.0;
  for (int round = 0; round < kEffectRounds && effects > 0; ++round) {
    const int stop = maximise(st, kMaxSteps);
    if (!st.cur.ok) return cannot_start();
    dv = estimate_variances();
    if (!dv.ok) {
      r.stop = KORVEL_ML_STOP_NO_GAIN;
      break;
    }
    ++r.rounds;
    // The sds move to the working model's estimate, or, once a move turns
    // back on the last one in some kind (the estimate cycling between two
    // points, as where F is far from quadratic in the departures: between
    // sds of 0.04 and the bound 1 on the departure recipe with 1000 genes),
    // by a share of it halved at each turn.
    double var[3], moved = 0;
    bool turned = false;
    for (int e = 0; e < 3; ++e) {
      const double from = std::sqrt(ctx.effect_var[e]), step = std::sqrt(dv.var[e]) - from;
      turned = turned || step * last[e] < 0;
      last[e] = step;
    }
    if (turned) relax *= 0.5;
    for (int e = 0; e < 3; ++e) {
      const double sd = std::sqrt(ctx.effect_var[e]) + relax * last[e];
      var[e] = sd * sd;
      moved = std::max(moved, std::fabs(relax * last[e]));
    }
    set_variances(var);
    if (!st.cur.ok) return cannot_start();
    if (stop == KORVEL_ML_STOP_CONVERGED && moved < kEffectTolerance) {
      r.converged = true;
      r.stop = KORVEL_ML_STOP_CONVERGED;
      break;
    }
  }
  if (r.converged) maximise(st, kMaxSteps);
  if (effects > 0 && !dv.ok) {
    // No estimate of the variances (the purities' curvature with the
    // departures free is not positive definite): no departures, and the
    // report says the variances are unknown.
    const double none[3] = {0, 0, 0};
    set_variances(none);
    if (!st.cur.ok) return cannot_start();
  }
  r.objective = st.cur.f;
  const double critical = chisq_quantile(1.0 - 2.0 * kEffectTestLevel, 1.0);
  for (int e = 0; e < effects; ++e) {
    const bool kept = dv.ok && ctx.effect_var[e] > 0 && dv.lr[e] > critical;
    eb_->kept |= kept ? 1 << e : 0;
    eb_->effect_lr[e] = dv.ok ? dv.lr[e] : kNaN;
    eb_->effect_sd[e] = dv.ok ? std::sqrt(ctx.effect_var[e]) : kNaN;
  }
  st.lo = lo_all;
  st.hi = hi_all;
  eb_->priors = priors_at(ctx, st.x).p;
  for (std::size_t j = 0; j < jn_; ++j) {
    eb_->tumor_offset.push_back(kb_ > 1 ? st.x[j * kb_ + 1] : kNaN);
    eb_->tumor_strength.push_back(kb_ > 1 ? st.x[j * kb_ + 2] : kNaN);
    eb_->normal_offset.push_back(kb_ > 3 ? st.x[j * kb_ + 3] : kNaN);
  }
  eb_->shared_normal_offset = ctx.has_global() && !data_.matched ? st.x[ri_] : 0.0;
  eb_->objective = st.cur.f;
  eb_->converged = report(kEbPurities).converged && r.converged;
  eb_->stop = !report(kEbPurities).converged ? report(kEbPurities).stop : r.stop;
  return true;
}

double Fitter::profile_bound(std::size_t j) {
  Stage st = first_;
  const double top = first_.cur.f, at = first_.x[j];
  const bool upper = at >= first_.hi[j];
  const Range range = log_purity_range(options_);
  // The signed root of twice the drop, r(t) = sqrt(2 (F^ - F_p(t))), is
  // nearly linear in t; its target, the one-sided chi-square quantile's
  // root, is the standard normal kBoundLevel quantile.
  const double target = normal_quantile(kBoundLevel);
  auto root = [&](double t) {
    st.x = first_.x;
    st.cur = first_.cur;
    st.correction = first_.correction;
    st.lo = first_.lo;
    st.hi = first_.hi;
    st.x[j] = st.lo[j] = st.hi[j] = t;
    evaluate(st, st.x, first_.cur.mu, first_.cur.omega, first_.cur.mu2, first_.cur.omega2,
             &st.cur);
    if (!st.cur.ok) return kNaN;
    maximise(st, kProfileSteps);
    return std::sqrt(std::max(0.0, 2.0 * (top - st.cur.f)));
  };
  auto inside = [&](double t) { return std::min(std::max(t, range.lo), range.hi); };
  // Secant steps on r from the bound (r = 0) and a first point kProfileStep
  // inwards, each point kept within the purity bounds.
  double t0 = at, r0 = 0.0;
  double t1 = inside(upper ? at - kProfileStep : at + kProfileStep), r1 = root(t1);
  for (int k = 0; k < kProfileSecants && std::isfinite(r1); ++k) {
    if (std::fabs(r1 - target) < kProfileTolerance) break;
    if (!(r1 != r0)) return kNaN;
    const double t2 = inside(t1 + (target - r1) * (t1 - t0) / (r1 - r0));
    if (t2 == t1) break;  // at the end of the range
    t0 = t1;
    r0 = r1;
    t1 = t2;
    r1 = root(t1);
  }
  return std::isfinite(r1) ? t1 : kNaN;
}

// Stage 3: the intervals at the result. Per purity inside its bounds the
// variance of its logit from its parts (variance_part), and the covariance
// of all of them; per purity at a bound its one-sided bound
// (profile_bound). F's own curvature gives the report's laplace_se; where
// it is not positive definite, the intervals stand without it and the
// report says so.
void Fitter::fit_intervals() {
  stage_ = kEbIntervals;
  // Stage 2's trial point is read no more.
  second_.trial = Evaluation();
  const Stage& st = second_;
  const Evaluation& cur = st.cur;
  const Dense& x = st.x;
  const std::size_t dn = st.dense();
  EbStage& report_entry = report(stage_);
  report_entry.objective = cur.f;
  MlFit& fit = eb_->fit;
  std::vector<char> held = cur.held;
  for (std::size_t i = 0; i < dn; ++i) {
    held[i] = st.lo[i] == st.hi[i] || x[i] <= st.lo[i] || x[i] >= st.hi[i] || i >= h0_ ||
              is_departure(i);
  }
  const std::vector<double> v = model_inverse(cur, held, st.correction);
  if (v.empty()) eb_->problem = KORVEL_EB_NOT_POSITIVE;
  // The effective-genes factor from the scores at the departures'
  // estimates, each sample's column free of what its own purity and
  // departures move alike in every gene: the departures' share below is
  // their own, and the factor counts only what the genes share beyond them.
  eb_->variance_factor = effective_genes_factor(cur.scores, cur.score_slopes, st.ctx.block, nt_, ng_);
  // The departures' share, K D K', D the kinds the tests kept.
  const std::vector<double> k = departure_response(t_index_);
  const std::size_t nt = t_index_.size(), nu = u_index_.size();
  std::vector<double> d(nu, 0.0);
  for (std::size_t p = 0; p < nu; ++p) {
    const int e = kind_of(u_index_[p]);
    if ((eb_->kept >> e) & 1) d[p] = st.ctx.effect_var[e];
  }
  // sum over p of K_rp^2 D_p: row r of K, of m rows.
  auto share_of = [&](const std::vector<double>& kk, std::size_t r) {
    double v = 0;
    for (std::size_t p = 0; p < nu; ++p) v += kk[r * nu + p] * kk[r * nu + p] * d[p];
    return v;
  };

  fit.post_mean = cur.post_mean;
  fit.post_sd = cur.post_sd;
  fit.loglik = cur.loglik;
  fit.tumor_mean = cur.mu;
  for (std::size_t g = 0; g < static_cast<std::size_t>(ng_); ++g)
    fit.tumor_var[g] = std::exp(cur.omega[g]);
  // A ratio at a bound is that bound, as the exact fit reports it.
  fit.matched_ratio = !data_.matched            ? kNaN
                      : x[ri_] <= st.lo[ri_]    ? options_.ratio_lower
                      : x[ri_] >= st.hi[ri_]    ? options_.ratio_upper
                                                : std::exp(x[ri_]);

  // The covariance of the log purities inside their bounds: the exact
  // fit's two-step covariance at its result (genes and normal parameters)
  // times the effective-genes factor, plus K D K'; where the exact fit has
  // none (its purity at a bound, its information not positive definite),
  // F's curvature in its place, without a normal parameters' part. On the
  // logit scale each row and column is divided by 1 - pi.
  const bool exact = !ml_.theta_cov.empty();
  std::vector<int> where(jn_);
  std::vector<char> inside(jn_, 0);
  for (std::size_t j = 0; j < jn_; ++j) {
    const std::size_t i = j * kb_;
    where[j] = x[i] <= st.lo[i] ? KORVEL_AT_LOWER : x[i] >= st.hi[i] ? KORVEL_AT_UPPER : KORVEL_INSIDE;
    fit.at_bound[j] = where[j];
    fit.purity[j] = where[j] == KORVEL_AT_LOWER   ? options_.purity_lower
                    : where[j] == KORVEL_AT_UPPER ? options_.purity_upper
                                                  : purity_of(x[i]);
    inside[j] = where[j] == KORVEL_INSIDE &&
                ((exact && std::isfinite(ml_.purity_se[j])) || !v.empty());
  }
  auto base = [&](std::size_t a, std::size_t b, bool normal) {
    if (exact && std::isfinite(ml_.purity_se[a]) && std::isfinite(ml_.purity_se[b])) {
      return (normal ? ml_.theta_cov_normal : ml_.theta_cov)[a * jn_ + b];
    }
    if (normal || v.empty()) return 0.0;
    return v[a * kb_ * dn + b * kb_];
  };
  std::vector<double> departures(jn_ * jn_, 0.0);
  if (!k.empty()) {
    // Each entry computed once for both of its places, so that the matrix
    // is symmetric to the bit.
    for (std::size_t r = 0; r < nt; ++r) {
      for (std::size_t q = 0; q <= r; ++q) {
        double s = 0;
        for (std::size_t p = 0; p < nu; ++p) s += k[r * nu + p] * d[p] * k[q * nu + p];
        const std::size_t a = t_index_[r] / kb_, b = t_index_[q] / kb_;
        departures[a * jn_ + b] = departures[b * jn_ + a] = s;
      }
    }
  }
  const double factor = eb_->variance_factor;
  const double dof = genes_dof_correction(nt_);
  eb_->purity_cov.assign(jn_ * jn_, kNaN);
  eb_->variance_part.assign(jn_ * KORVEL_EB_PARTS, kNaN);
  eb_->shared_share.assign(jn_, kNaN);
  eb_->laplace_se.assign(jn_, kNaN);
  for (std::size_t a = 0; a < jn_; ++a) {
    if (!inside[a]) continue;
    const double qa = 1.0 - fit.purity[a];
    for (std::size_t b = 0; b <= a; ++b) {
      if (!inside[b]) continue;
      const double qb = 1.0 - fit.purity[b];
      const double normal_ab = base(a, b, true);
      const double genes_ab = (base(a, b, false) - normal_ab) * dof;
      eb_->purity_cov[a * jn_ + b] = eb_->purity_cov[b * jn_ + a] =
          ((genes_ab + normal_ab) * factor + departures[a * jn_ + b]) / (qa * qb);
    }
    const double q2 = qa * qa, normal = base(a, a, true);
    const double genes = (base(a, a, false) - normal) * dof, total = genes + normal;
    double* part = &eb_->variance_part[a * KORVEL_EB_PARTS];
    part[KORVEL_EB_PART_GENES] = genes / q2;
    part[KORVEL_EB_PART_NORMAL] = normal / q2;
    part[KORVEL_EB_PART_FACTOR] = total * (factor - 1.0) / q2;
    part[KORVEL_EB_PART_DEPARTURES] = departures[a * jn_ + a] / q2;
    fit.purity_se[a] = std::sqrt(eb_->purity_cov[a * jn_ + a]);
    if (!v.empty()) {
      const std::size_t i = a * kb_;
      eb_->laplace_se[a] = std::sqrt(v[i * dn + i] + departures[a * jn_ + a]) / qa;
    }
  }
  // The share of each purity's variance that goes with the mean error of
  // all: Cov(e_a, mean e)^2 / (Var(e_a) Var(mean e)).
  double all = 0;
  std::vector<double> row(jn_, 0.0);
  for (std::size_t a = 0; a < jn_; ++a) {
    if (!inside[a]) continue;
    for (std::size_t b = 0; b < jn_; ++b) {
      if (inside[b]) row[a] += eb_->purity_cov[a * jn_ + b];
    }
    all += row[a];
  }
  for (std::size_t a = 0; a < jn_; ++a) {
    if (inside[a] && all > 0) {
      eb_->shared_share[a] = row[a] * row[a] / (eb_->purity_cov[a * jn_ + a] * all);
    }
  }
  // A purity at a bound: its one-sided bound on the scale of the log
  // purity, where the other parts add to the profile's as they do inside:
  // the profile's distance d from the bound is z sd of the genes' part, so
  // the bound moves to z sqrt((d / z)^2 factor + K D K'), with the
  // response K of the purity freed from its bound (the departures would
  // move it inwards); given as a distance on the logit scale over z.
  const double z = normal_quantile(kBoundLevel);
  for (std::size_t j = 0; j < jn_; ++j) {
    fit.purity_se[j] = inside[j] ? fit.purity_se[j] : kNaN;
    if (where[j] == KORVEL_INSIDE) continue;
    const double t = profile_bound(j);
    if (!std::isfinite(t)) continue;
    std::vector<std::size_t> with = t_index_;
    with.push_back(j * kb_);
    const std::vector<double> kj = nu > 0 ? departure_response(with) : std::vector<double>();
    const double added = kj.empty() ? 0.0 : share_of(kj, nt);
    const double gene = (t - x[j * kb_]) / z;
    const double reach = z * std::sqrt(gene * gene * factor + added);
    const Range range = log_purity_range(options_);
    const double end = where[j] == KORVEL_AT_UPPER ? std::max(x[j * kb_] - reach, range.lo)
                                                   : std::min(x[j * kb_] + reach, range.hi);
    const double p = fit.purity[j], b = purity_of(end);
    fit.purity_se[j] = std::fabs(std::log(p / (1 - p)) - std::log(b / (1 - b))) / z;
  }
  report_entry.converged = true;
  report_entry.stop = KORVEL_ML_STOP_CONVERGED;
}

}  // namespace
}  // namespace eb

using namespace eb;

EbFit fit_eb(const MlProblem& problem, const KorvelMlOptions& options) {
  EbFit eb;
  eb.fit = fit_ml(problem, options);
  if (eb.fit.status != KORVEL_DONE) return eb;
  const MlData data = prepare_ml_data(problem, options);
  Fitter fitter(data, options, &eb);
  if (fitter.fit_purities() && fitter.fit_departures()) fitter.fit_intervals();
  return eb;
}

double eb_objective(const MlData& data, const KorvelMlOptions& options, bool variances,
                    bool effects, const double* effect_var, const std::vector<double>& dense,
                    const std::vector<double>& mu, const std::vector<double>& omega,
                    std::vector<double>* gradient) {
  Context ctx = context_of(data, options, variances, effects);
  for (int e = 0; e < ctx.block - 1; ++e) ctx.effect_var[e] = effect_var[e];
  Evaluation ev;
  std::vector<GeneKind> kinds(mu.size(), GeneKind::kUnknown);
  evaluate(ctx, dense, mu, omega, {}, {}, &kinds, &ev);
  if (gradient != nullptr) *gradient = ev.grad;
  return ev.f;
}

EbPriors eb_priors(const MlData& data, const MlFit& ml) { return eb::fit_priors(data, ml); }

// --- The C entry point -------------------------------------------------------

void write_eb_report(const EbFit& eb, int n_samples, KorvelEbReport* report) {
  report->shift_mean = eb.priors.shift_mean;
  report->shift_var = eb.priors.shift_var;
  report->var_df = eb.priors.var_df;
  report->var_scale = eb.priors.var_scale;
  report->objective = eb.objective;
  report->iterations = eb.iterations;
  report->evaluations = eb.evaluations;
  report->converged = eb.converged ? 1 : 0;
  report->stop = eb.stop;
  report->problem = eb.problem;
  report->offset_sd = eb.effect_sd[0];
  report->strength_sd = eb.effect_sd[1];
  report->normal_offset_sd = eb.effect_sd[2];
  report->offset_lr = eb.effect_lr[0];
  report->strength_lr = eb.effect_lr[1];
  report->normal_offset_lr = eb.effect_lr[2];
  report->departures_kept = eb.kept;
  report->shared_normal_offset = eb.shared_normal_offset;
  report->variance_factor = eb.variance_factor;
  for (int k = 0; k < 3; ++k) {
    const EbStage& s = eb.stages[k];
    KorvelEbStage& to = report->stage[k];
    to.objective = s.objective;
    to.steps = s.steps;
    to.evaluations = s.evaluations;
    to.rounds = s.rounds;
    to.converged = s.converged ? 1 : 0;
    to.stop = s.stop;
  }
  const std::vector<int>& column = eb.fit.tumor_column;
  const std::size_t nt = column.size(), ns = static_cast<std::size_t>(n_samples);
  auto per_sample = [&](const std::vector<double>& v, double* to) {
    if (to == nullptr) return;
    for (std::size_t j = 0; j < nt; ++j) to[column[j]] = j < v.size() ? v[j] : kNaN;
  };
  per_sample(eb.laplace_se, report->laplace_se);
  per_sample(eb.tumor_offset, report->tumor_offset);
  per_sample(eb.tumor_strength, report->tumor_strength);
  per_sample(eb.normal_offset, report->normal_offset);
  per_sample(eb.shared_share, report->shared_share);
  if (report->variance_part != nullptr) {
    for (std::size_t j = 0; j < nt; ++j) {
      for (std::size_t k = 0; k < KORVEL_EB_PARTS; ++k) {
        report->variance_part[static_cast<std::size_t>(column[j]) * KORVEL_EB_PARTS + k] =
            j < eb.variance_part.size() / KORVEL_EB_PARTS ? eb.variance_part[j * KORVEL_EB_PARTS + k]
                                                          : kNaN;
      }
    }
  }
  if (report->purity_cov != nullptr) {
    std::fill(report->purity_cov, report->purity_cov + ns * ns, kNaN);
    for (std::size_t a = 0; a < nt && eb.purity_cov.size() == nt * nt; ++a) {
      for (std::size_t b = 0; b < nt; ++b) {
        report->purity_cov[static_cast<std::size_t>(column[a]) * ns + column[b]] =
            eb.purity_cov[a * nt + b];
      }
    }
  }
}

int korvel_eb_fit(const double* data, const int* groups, int n_samples, int n_genes, int matched,
                  const KorvelMlOptions* options, KorvelMlResult* r,
                  KorvelEbReport* report) noexcept {
  return fit_status([&] {
    const KorvelMlOptions o = ml_options_or_defaults(options);
    const EbFit eb = fit_eb(MlProblem{data, groups, n_samples, n_genes, matched != 0}, o);
    r->reason = eb.fit.reason;
    r->bad_option = eb.fit.reason == KORVEL_ML_BAD_OPTIONS ? ml_bad_option(o) : nullptr;
    if (eb.fit.status != KORVEL_DONE) return eb.fit.status;
    write_ml_result(eb.fit, n_samples, n_genes, r);
    if (report != nullptr) write_eb_report(eb, n_samples, report);
    return static_cast<int>(KORVEL_DONE);
  });
}

}  // namespace korvel

extern "C" {

KORVEL_API int korvel_eb_fit(const double* data, const int* groups, int n_samples, int n_genes,
                             int matched, const KorvelMlOptions* options, KorvelMlResult* result,
                             KorvelEbReport* report) {
  return korvel::korvel_eb_fit(data, groups, n_samples, n_genes, matched, options, result, report);
}

}  // extern "C"
