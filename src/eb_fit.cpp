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
// Fallback. Where F is not finite at the exact fit's estimates, or the
// exact likelihood's information at the result is not positive definite
// (no standard errors), the exact fit's results stand, and the report says
// why.
//
// Standard errors. Of logit(pi_j), from the exact likelihood's observed
// information at the result with the gene parameters profiled out and the
// normal parameters' sampling error added, as the exact fit gives them
// (ml_fit.cpp); and, in the report, from S^-1 at the result.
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
#include "math_small_matrix.h"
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

// The sample-level departures: their sizes (tumor offset a, strength b,
// normal offset c), the degrees of freedom of the weakly informative prior
// of their variances, centred on those sizes, the rounds of their variances'
// update, the steps of the departures' maximisation in the first round and
// in each round after it, the change of a log variance below which it
// stops, and the safeguard bound of a departure (10 log2 units, a
// thousandfold change of every gene of a sample, far beyond any array:
// real ones show sds of 0.04 to 0.9).
constexpr double kEffectSd[3] = {0.3, 0.25, 0.2};
constexpr double kEffectPriorDf = 1.0;
constexpr int kEffectRounds = 4;
constexpr int kEffectFirstSteps = 5;
constexpr int kEffectSteps = 1;
constexpr double kEffectTolerance = 0.05;
constexpr double kEffectReach = 10.0;

// The largest variance of a departure: an sd of 1 log2, a two-fold change of
// every gene of a sample, beyond what real arrays show (0.04 to 0.9). Where
// a sample's normal offset and the genes' normal means trade off (few
// mixing arrays), the update can otherwise run away (an sd of 50 seen).
constexpr double kMostEffectVar = 1.0;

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
constexpr double kSecantSkip = 1e-8;

void secant_update(const std::vector<double>& step, const std::vector<double>& g0,
                   const std::vector<double>& g1, const std::vector<double>& s1,
                   std::vector<double>* a) {
  const std::size_t dn = step.size();
  std::vector<double> r(dn);
  for (std::size_t i = 0; i < dn; ++i) {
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
// standard errors of the intervals at the result (fit_intervals). Each
// returns false where the exact fit's results stand (fall_back has set
// them). Working state lives here, for one fit.
class Fitter {
 public:
  Fitter(const MlData& data, const KorvelMlOptions& options, EbFit* eb);

  bool fit_purities();
  bool fit_departures();
  bool fit_intervals();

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
  // Levenberg-Marquardt steps to convergence (true) or until no step raises
  // F.
  bool maximise(Stage& st, int max_steps);
  // Each single-mode gene's start for the point y: its lambda~ at the
  // current point moved by its linear response to the step, d lambda~ =
  // -H^-1 C' delta; a flat gene's lambda~ (the response can carry it over
  // to its other maximum).
  void gene_starts(const Stage& st, const Dense& y, std::vector<double>* mu0,
                   std::vector<double>* om0) const;
  // The stage's report entry.
  EbStage& report(int stage) { return eb_->stages[stage]; }
  bool fall_back(int why);

  // The departures' layout: whether dense parameter i of the second stage
  // is a departure, and the variance of its kind.
  bool is_departure(std::size_t i) const;
  double variance_of(std::size_t i) const;
  // The departures' share of the purities' variances at the current point
  // (the priors held, and what sits at a bound); fills departure_var_.
  DepartureShare share();
  // One update of the departures' variances (the rounds of fit_departures);
  // gives the largest change of a log variance.
  double update_variances();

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
  // departures, as dense indices, and each departure's variance given the
  // purities.
  std::size_t kb_ = 1, h0_ = 0, ri_ = 0;
  std::vector<std::size_t> t_index_, u_index_;
  std::vector<double> departure_var_;
};

Fitter::Fitter(const MlData& data, const KorvelMlOptions& options, EbFit* eb)
    : data_(data), options_(options), eb_(eb), ml_(eb->fit), nt_(data.tumors), ng_(data.genes),
      jn_(static_cast<std::size_t>(data.tumors)), start_(fit_priors(data, eb->fit)),
      variances_(start_.var_df > 0), kinds_(static_cast<std::size_t>(data.genes), GeneKind::kUnknown),
      reported_(options.starts + (eb->fit.screened_genes < data.genes ? 1 : 0)),
      first_(stage_of(false)), second_(stage_of(true)) {}

Stage Fitter::stage_of(bool effects) const {
  Stage st{context_of(data_, options_, variances_, effects), {}, {}, {}, {}, {}, {}};
  const std::size_t dn = st.dense(), kb = static_cast<std::size_t>(st.ctx.block);
  const std::size_t h0 = static_cast<std::size_t>(st.ctx.hyper0());
  const std::size_t ri = static_cast<std::size_t>(st.ctx.global());
  for (int e = 0; e < st.ctx.block - 1; ++e) st.ctx.effect_var[e] = kEffectSd[e] * kEffectSd[e];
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

bool Fitter::fall_back(int why) {
  eb_->fit = ml_;
  eb_->fallback = why;
  eb_->laplace_se.clear();
  eb_->tumor_offset.clear();
  eb_->tumor_strength.clear();
  eb_->normal_offset.clear();
  for (double& v : eb_->effect_sd) v = kNaN;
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

bool Fitter::maximise(Stage& st, int max_steps) {
  const std::size_t dn = st.dense();
  const double tolerance = kTolerance * nt_;
  Evaluation& cur = st.cur;
  Damping damping(kLambdaStart, kLambdaMin, kLambdaMin, kLambdaMax);
  std::vector<double> delta;
  std::vector<char> held = held_at(st, st.x, cur);
  std::vector<double> schur = schur_of(cur, held);
  for (int step = 0; step < max_steps && !schur.empty(); ++step) {
    double gain = 0;
    bool moved = false;
    for (;;) {
      const double lambda = damping.lambda();
      if (!dense_step(cur.grad, schur, st.correction, held, lambda, &delta, &gain)) {
        if (!damping.refused()) return false;
        continue;
      }
      double longest = 0;
      for (double dv : delta) longest = std::max(longest, std::fabs(dv));
      if (gain * (1.0 + lambda) < tolerance || longest < kStepTolerance) return true;
      Dense y = st.x;
      for (std::size_t i = 0; i < dn; ++i)
        y[i] = std::min(std::max(y[i] + delta[i], st.lo[i]), st.hi[i]);
      std::vector<double> mu0, om0;
      gene_starts(st, y, &mu0, &om0);
      evaluate(st, y, mu0, om0, cur.mu2, cur.omega2, &st.trial);
      if (st.trial.ok && st.trial.f - cur.f > kLeastGain * gain) {
        const std::vector<char> next_held = held_at(st, y, st.trial);
        std::vector<double> next_schur = schur_of(st.trial, next_held);
        if (next_schur.empty()) return false;
        damping.taken((st.trial.f - cur.f) / gain);
        std::vector<double> taken(dn);
        for (std::size_t i = 0; i < dn; ++i)
          taken[i] = held[i] != 0 || next_held[i] != 0 ? 0.0 : y[i] - st.x[i];
        secant_update(taken, cur.grad, st.trial.grad, next_schur, &st.correction);
        st.x = std::move(y);
        std::swap(cur, st.trial);
        held = next_held;
        schur = std::move(next_schur);
        moved = true;
        break;
      }
      if (!damping.refused()) return false;
    }
    if (!moved) return false;
    ++eb_->iterations;
    ++report(stage_).steps;
  }
  return false;
}

// Stage 1: the purities, the variance ratio and the priors, without the
// departures (a layout of their own, so that the Schur complements are of
// the purities' size), from the exact fit's estimates.
bool Fitter::fit_purities() {
  stage_ = kEbPurities;
  std::vector<double> omega0(static_cast<std::size_t>(ng_));
  for (std::size_t g = 0; g < omega0.size(); ++g) omega0[g] = std::log(ml_.tumor_var[g]);
  evaluate(first_, first_.x, ml_.tumor_mean, omega0, {}, {}, &first_.cur);
  if (!first_.cur.ok) return fall_back(KORVEL_EB_NOT_FINITE);
  eb_->converged = maximise(first_, kMaxSteps);
  report(stage_).converged = eb_->converged;
  eb_->objective = first_.cur.f;
  return true;
}

bool Fitter::is_departure(std::size_t i) const {
  return (i < ri_ && i % kb_ != 0) || (i == ri_ && !data_.matched && second_.ctx.has_global());
}

double Fitter::variance_of(std::size_t i) const {
  return second_.ctx.effect_var[i == ri_ ? 2 : i % kb_ - 1];
}

DepartureShare Fitter::share() {
  DepartureShare d;
  if (u_index_.empty()) return d;
  const Stage& st = second_;
  const std::size_t dn = st.dense();
  std::vector<char> held(dn + 2 * static_cast<std::size_t>(ng_), 0);
  for (std::size_t i = 0; i < dn; ++i) {
    held[i] = i >= h0_ ||
              (!is_departure(i) && i < ri_ && !(st.lo[i] < st.x[i] && st.x[i] < st.hi[i]));
  }
  for (std::size_t g = 0; g < static_cast<std::size_t>(ng_); ++g)
    held[dn + 2 * g + 1] = st.cur.held[dn + 2 * g + 1];
  const std::vector<double> s = schur_of(st.cur, held);
  std::vector<double> least(u_index_.size());
  for (std::size_t k = 0; k < u_index_.size(); ++k) least[k] = 1.0 / variance_of(u_index_[k]);
  if (!s.empty()) d = departure_share(s, st.correction, dn, t_index_, u_index_, least);
  for (std::size_t k = 0; k < d.departure_var.size(); ++k)
    departure_var_[u_index_[k]] = d.departure_var[k];
  return d;
}

// The departures' variances by a step of penalized quasi-likelihood
// (Breslow & Clayton 1993, "Approximate inference in generalized linear
// mixed models", JASA 88, 9-25): each from its departures' estimates u_j
// and their variances V_jj given the purities, under a scaled inverse
// chi-square prior with kEffectPriorDf degrees of freedom centred on its
// size kEffectSd,
//   s^2 = min((nu0 kEffectSd^2 + sum over samples of (u_j^2 + V_jj)) / (nu0 + n),
//             kMostEffectVar);
// the prior's terms of the evaluation follow the new variances.
double Fitter::update_variances() {
  Context& ctx = second_.ctx;
  Evaluation& cur = second_.cur;
  const Dense& x = second_.x;
  const std::size_t dn = second_.dense();
  const int effects = ctx.block - 1;
  double change = 0;
  std::vector<double> old(ctx.effect_var, ctx.effect_var + 3);
  for (int e = 0; e < effects; ++e) {
    double ss = 0;
    double count = 0;
    for (std::size_t i : u_index_) {
      if (i == ri_ ? e != 2 : static_cast<int>(i % kb_) - 1 != e) continue;
      ss += x[i] * x[i] + departure_var_[i];
      count += 1;
    }
    const double next =
        std::min((kEffectPriorDf * kEffectSd[e] * kEffectSd[e] + ss) / (kEffectPriorDf + count),
                 kMostEffectVar);
    change = std::max(change, std::fabs(std::log(next / ctx.effect_var[e])));
    ctx.effect_var[e] = next;
  }
  for (std::size_t i : u_index_) {
    const double was = old[i == ri_ ? 2 : i % kb_ - 1], now = variance_of(i);
    cur.f += -0.5 * (std::log(now) - std::log(was)) - 0.5 * x[i] * x[i] * (1.0 / now - 1.0 / was);
    cur.grad[i] -= x[i] * (1.0 / now - 1.0 / was);
    cur.info.dd[i * dn + i] += 1.0 / now - 1.0 / was;
  }
  return change;
}

// Stage 2: the purities held where stage 1 left them, the departures and
// their variances, in the layout with the departures: the point, and the
// secant correction learnt so far, carried over. Each round maximises F
// over the departures alone (Levenberg-Marquardt as above: at the
// departures' start, 0, F's curvature in them is often indefinite, the data
// pulling the samples' profiles apart, so a plain Newton step fails there),
// by at most kEffectFirstSteps steps in the first round and kEffectSteps
// after, then updates their variances (update_variances); the stage has
// converged when no log variance moves by kEffectTolerance.
bool Fitter::fit_departures() {
  stage_ = kEbDepartures;
  Stage& st = second_;
  Context& ctx = st.ctx;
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
  evaluate(st, st.x, first_.cur.mu, first_.cur.omega, first_.cur.mu2, first_.cur.omega2,
           &st.cur);
  if (!st.cur.ok) return fall_back(KORVEL_EB_NOT_FINITE);

  for (std::size_t i = 0; i < h0_; ++i) {
    if (is_departure(i)) {
      u_index_.push_back(i);
    } else if (i < ri_ && st.lo[i] < st.x[i] && st.x[i] < st.hi[i]) {
      t_index_.push_back(i);
    }
  }
  departure_var_.assign(dn, kNaN);
  const std::vector<double> lo_all = st.lo, hi_all = st.hi;
  for (std::size_t i = 0; i < dn; ++i) {
    if (!is_departure(i)) st.lo[i] = st.hi[i] = st.x[i];
  }
  for (int round = 0; round < kEffectRounds && effects > 0; ++round) {
    maximise(st, round == 0 ? kEffectFirstSteps : kEffectSteps);
    if (!st.cur.ok) return fall_back(KORVEL_EB_NOT_FINITE);
    if (share().added.empty()) break;
    ++report(stage_).rounds;
    if (update_variances() < kEffectTolerance) {
      report(stage_).converged = true;
      break;
    }
  }
  st.lo = lo_all;
  st.hi = hi_all;
  eb_->priors = priors_at(ctx, st.x).p;
  for (int e = 0; e < 3; ++e) eb_->effect_sd[e] = e < effects ? std::sqrt(ctx.effect_var[e]) : kNaN;
  for (std::size_t j = 0; j < jn_; ++j) {
    eb_->tumor_offset.push_back(kb_ > 1 ? st.x[j * kb_ + 1] : 0.0);
    eb_->tumor_strength.push_back(kb_ > 1 ? st.x[j * kb_ + 2] : 0.0);
    eb_->normal_offset.push_back(kb_ > 3 ? st.x[j * kb_ + 3] : 0.0);
  }
  eb_->shared_normal_offset = ctx.has_global() && !data_.matched ? st.x[ri_] : 0.0;
  return true;
}

// Stage 3: the standard errors at the result. The curvature there must be
// positive definite (the departures and the priors held: the priors'
// uncertainty the purities' intervals leave out).
bool Fitter::fit_intervals() {
  stage_ = kEbIntervals;
  const Stage& st = second_;
  const Evaluation& cur = st.cur;
  const Dense& x = st.x;
  const std::size_t dn = st.dense();
  MlFit& fit = eb_->fit;
  std::vector<char> held = cur.held;
  for (std::size_t i = 0; i < dn; ++i) {
    held[i] = st.lo[i] == st.hi[i] || x[i] <= st.lo[i] || x[i] >= st.hi[i] || i >= h0_ ||
              is_departure(i);
  }
  const std::vector<double> v = model_inverse(cur, held, st.correction);
  if (v.empty()) return fall_back(KORVEL_EB_NOT_POSITIVE);
  const DepartureShare departures = share();
  report(stage_).converged = true;
  std::vector<double> added(jn_, 0.0);
  for (std::size_t k = 0; k < departures.added.size(); ++k)
    added[t_index_[k] / kb_] = departures.added[k];
  // The effective-genes factor from the scores with the departures held at
  // 0, where what the samples' departures share across genes shows in them
  // (at the departures' estimates it is largely taken out, and the factor
  // then leaves the intervals too narrow: on the departure recipe of
  // bench/README.md they held the truth 0.73 to 0.83 of the time).
  eb_->variance_factor =
      effective_genes_factor(first_.cur.scores, first_.cur.score_slopes, first_.ctx.block, nt_,
                             ng_);

  fit.post_mean = cur.post_mean;
  fit.post_sd = cur.post_sd;
  fit.loglik = cur.loglik;
  // The standard errors of the intervals, on the scale of theta: the exact
  // fit's, from its profiled information with the normal parameters'
  // sampling error added (the curvature of F alone is too narrow: on model
  // data its 95% intervals hold the truth 0.73 to 0.85 of the time against
  // 0.97 to 0.98 for these, bench/README.md), plus what not knowing the
  // sample's departures adds, times the effective-genes factor; where the
  // exact fit's purity sat at a bound and has none, the curvature's. On the
  // logit scale they are divided by 1 - pi. The report's are the
  // curvature's with the departures' share.
  eb_->laplace_se.assign(jn_, kNaN);
  for (std::size_t j = 0; j < jn_; ++j) {
    const std::size_t i = j * kb_;
    const double t = x[i];
    const int where = t <= st.lo[i]   ? KORVEL_AT_LOWER
                      : t >= st.hi[i] ? KORVEL_AT_UPPER
                                      : KORVEL_INSIDE;
    fit.at_bound[j] = where;
    fit.purity[j] = where == KORVEL_AT_LOWER   ? options_.purity_lower
                    : where == KORVEL_AT_UPPER ? options_.purity_upper
                                               : purity_of(t);
    if (where != KORVEL_INSIDE) {
      fit.purity_se[j] = kNaN;
      continue;
    }
    const double q = 1.0 - fit.purity[j];
    eb_->laplace_se[j] = std::sqrt(v[i * dn + i] + added[j]) / q;
    const double exact = std::isfinite(ml_.purity_se[j]) ? ml_.purity_se[j] * (1.0 - ml_.purity[j])
                                                          : std::sqrt(v[i * dn + i]);
    fit.purity_se[j] = std::sqrt((exact * exact + added[j]) * eb_->variance_factor) / q;
  }
  fit.tumor_mean = cur.mu;
  for (std::size_t g = 0; g < static_cast<std::size_t>(ng_); ++g)
    fit.tumor_var[g] = std::exp(cur.omega[g]);
  fit.matched_ratio = data_.matched ? std::exp(x[ri_]) : kNaN;
  return true;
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
    if (report != nullptr) {
      report->shift_mean = eb.priors.shift_mean;
      report->shift_var = eb.priors.shift_var;
      report->var_df = eb.priors.var_df;
      report->var_scale = eb.priors.var_scale;
      report->objective = eb.fallback == KORVEL_EB_KEPT ? eb.objective : kNaN;
      report->iterations = eb.iterations;
      report->evaluations = eb.evaluations;
      report->converged = eb.converged ? 1 : 0;
      report->fallback = eb.fallback;
      report->offset_sd = eb.effect_sd[0];
      report->strength_sd = eb.effect_sd[1];
      report->normal_offset_sd = eb.effect_sd[2];
      report->shared_normal_offset = eb.shared_normal_offset;
      report->variance_factor = eb.variance_factor;
      for (int k = 0; k < 3; ++k) {
        report->stage[k].steps = eb.stages[k].steps;
        report->stage[k].evaluations = eb.stages[k].evaluations;
        report->stage[k].rounds = eb.stages[k].rounds;
        report->stage[k].converged = eb.stages[k].converged ? 1 : 0;
      }
      auto per_sample = [&](const std::vector<double>& v, double* to) {
        if (to == nullptr) return;
        for (std::size_t j = 0; j < eb.fit.tumor_column.size(); ++j) {
          to[eb.fit.tumor_column[j]] = j < v.size() ? v[j] : kNaN;
        }
      };
      per_sample(eb.laplace_se, report->laplace_se);
      per_sample(eb.tumor_offset, report->tumor_offset);
      per_sample(eb.tumor_strength, report->tumor_strength);
      per_sample(eb.normal_offset, report->normal_offset);
    }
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
