// The empirical-Bayes fit of the mixing model, and its C entry point
// korvel_eb_fit.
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
// derivatives of the cells' log-densities, which cell_derivatives.cpp gives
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
// Reproducibility: each gene is profiled the same way on whatever thread;
// per-sample and per-chunk sums are formed per chunk of kChunkGenes genes and
// the chunks added in order: the same bits at every thread count.
//
// State: none beyond the caller's objects. Interrupts through output.cpp's
// hook, on the calling thread.
#include "eb_fit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "block_arrow.h"
#include "cell_derivatives.h"
#include "exact_likelihood.h"
#include "internal.h"
#include "ml_passes.h"
#include "moderated_variance.h"

namespace korvel {
namespace {

constexpr double kLogTwoPi = 1.8378770664093453;
// Genes per chunk of the per-sample sums (fixed, so that the sums' order does
// not depend on the threads).
constexpr int kChunkGenes = 16;
// Cost of one cell in the units of parallel_for: the table of moments and
// the derivatives, and the profile's several integrals, about four times
// the exact fit's cell.
constexpr double kCellWork = 200.0;
// Bounds of the priors' parameters: the shifts' variance, the variances'
// scale and degrees of freedom (an infinite d0 is held at the upper bound).
constexpr double kLeastShiftVar = 1e-4, kMostShiftVar = 1e4;
constexpr double kLeastVarScale = 1e-8, kMostVarScale = 1e4;
constexpr double kLeastPriorDf = 0.2, kMaxPriorDf = 1e4;
// Profile of a gene: trust-region steps at most, and the region's radius in
// the prior's metric (in prior standard deviations): at first, least and most.
constexpr int kProfileSteps = 60;
constexpr double kRadiusStart = 1.0;
constexpr double kRadiusMin = 1e-10;
constexpr double kRadiusMax = 16.0;
// A gene whose least curvature in the prior's metric is below kFlatCurvature
// at the first evaluation is searched for a second mode, from its omega moved
// by kRestart (log variance) each way; two maxima count as two modes when
// they lie more than kModesApart apart in the prior's metric.
constexpr double kFlatCurvature = 1.5;
constexpr double kRestart = 1.0;
constexpr double kModesApart = 0.05;
// Steps on the dense parameters: at most, the least ratio of the actual to
// the predicted gain of a step taken, and the damping.
constexpr int kMaxSteps = 100;
constexpr double kLeastGain = 1e-4;
constexpr double kLambdaStart = 1e-3;
constexpr double kLambdaMin = 1e-12;
constexpr double kLambdaMax = 1e12;
// The steps stop when the damped step's predicted gain, times 1 + lambda,
// is below this per tumor sample: a step of about 1e-4 in each log purity,
// well above the noise that the genes' profiles (each to the exact fit's
// tolerance) leave in F.
constexpr double kTolerance = 1e-5;
// They stop too when the damping has shrunk the step below this in every
// parameter: F cannot be raised in any direction at that scale (where a
// gene's profile moves by its tolerance, F moves by as much).
constexpr double kStepTolerance = 1e-7;
// Safeguard bounds of the tumor means about the gene's tumor values, as the
// exact fit's.
constexpr double kMeanReach = 20.0;
constexpr double kVarCeiling = 400.0;
// The sample-level departures: their sizes (tumor offset a, strength b,
// normal offset c), the degrees of freedom of the weakly informative prior
// of their variances, centred on those sizes, the rounds of their variances'
// update, the steps of the departures' maximisation in the first round and
// in each round after it, the change of a log variance below which it
// stops, and the safeguard bound of a departure.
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

// The priors' parameters eta, in the dense layout after the purities (and
// the log variance ratio): m, log tau^2, and with a prior of the variances
// log s0^2 and log d0.
enum Hyper { kShiftMean = 0, kLogShiftVar, kLogVarScale, kLogVarDf };
constexpr int kHypers = 4;

// Per-sample sums of a pass: the gradient of F in the sample's block (theta,
// and with the departures a, b, c; kBlockMax slots), the block's information
// and its information with log r; per chunk: F, log-likelihood, the log r
// gradient and information, then the priors' gradient and information.
constexpr int kBlockMax = 4;
constexpr int kPerSample = kBlockMax + kBlockMax * kBlockMax + kBlockMax;
constexpr int kPerChunk = 4 + kHypers + kHypers * kHypers;

// The prior at a gene's parameters: log pi, its gradient and curvature
// (minus its Hessian), and the derivative of the omega curvature in omega;
// and in the priors' parameters eta: the gradient, its derivatives in mu
// and omega, minus its Hessian, and the derivatives of P's entries.
struct PriorTerms {
  double value = 0, g_mu = 0, g_om = 0, p_mm = 0, p_oo = 0, dp_oo = 0;
  double g_eta[kHypers] = {}, mu_eta[kHypers] = {}, om_eta[kHypers] = {};
  double i_eta[kHypers][kHypers] = {};
  double dp_mm_eta[kHypers] = {}, dp_oo_eta[kHypers] = {};
};

// The priors with the constants the genes share: log Gamma(d0 / 2) and
// digamma and trigamma there (formed once per evaluation: lgamma is not
// safe on several threads at once).
struct Priors {
  EbPriors p;
  bool variances = false;  // the variances have a prior
  double lgamma_half_df = 0, digamma_half_df = 0, trigamma_half_df = 0;
};

Priors priors_of(const EbPriors& p, bool variances) {
  Priors q;
  q.p = p;
  q.variances = variances;
  if (variances) {
    q.lgamma_half_df = std::lgamma(0.5 * p.var_df);
    q.digamma_half_df = digamma(0.5 * p.var_df);
    q.trigamma_half_df = trigamma(0.5 * p.var_df);
  }
  return q;
}

PriorTerms prior_at(const Priors& pr, double mu_n, double mu, double omega) {
  const EbPriors& p = pr.p;
  PriorTerms t;
  const double e = mu - mu_n - p.shift_mean, it = 1.0 / p.shift_var;
  t.p_mm = it;
  t.value = -0.5 * (kLogTwoPi + std::log(p.shift_var)) - 0.5 * e * e * it;
  t.g_mu = -e * it;
  t.g_eta[kShiftMean] = e * it;
  t.g_eta[kLogShiftVar] = -0.5 + 0.5 * e * e * it;
  t.mu_eta[kShiftMean] = it;
  t.mu_eta[kLogShiftVar] = e * it;
  t.i_eta[kShiftMean][kShiftMean] = it;
  t.i_eta[kShiftMean][kLogShiftVar] = t.i_eta[kLogShiftVar][kShiftMean] = e * it;
  t.i_eta[kLogShiftVar][kLogShiftVar] = 0.5 * e * e * it;
  t.dp_mm_eta[kLogShiftVar] = -it;
  if (pr.variances) {
    const double d0 = p.var_df, k = 0.5 * d0 * p.var_scale, ke = k * std::exp(-omega);
    const double half = 0.5 * d0;
    t.value += half * std::log(k) - pr.lgamma_half_df - half * omega - ke;
    t.g_om = -half + ke;
    t.p_oo = ke;
    t.dp_oo = -ke;
    const double g_df = half * (std::log(k) + 1.0 - pr.digamma_half_df - omega) - ke;
    t.g_eta[kLogVarScale] = half - ke;
    t.g_eta[kLogVarDf] = g_df;
    t.om_eta[kLogVarScale] = ke;
    t.om_eta[kLogVarDf] = -half + ke;
    t.i_eta[kLogVarScale][kLogVarScale] = ke;
    t.i_eta[kLogVarScale][kLogVarDf] = t.i_eta[kLogVarDf][kLogVarScale] = -(half - ke);
    t.i_eta[kLogVarDf][kLogVarDf] = -(g_df + half * (1.0 - half * pr.trigamma_half_df));
    t.dp_oo_eta[kLogVarScale] = t.dp_oo_eta[kLogVarDf] = ke;
  }
  return t;
}

// The samples' terms of the cells: pi, log2(pi), log2(1 - pi), the tumor
// offset a, strength b and normal offset c; the variance ratio (matched) or
// the shared normal offset (unmatched).
struct SampleTerms {
  std::vector<double> pi, lp, lq, a, b, c;
  double ratio = 1.0, shared_offset = 0.0;
};

// A symmetric 2 x 2 matrix (a11, a12, a22) over (mu, omega), with omega left
// out (held) when asked: then only a11 counts.
struct Sym2 {
  double a11 = 0, a12 = 0, a22 = 0;
};

// Its inverse over the free parameters (zeros for a held omega); false when
// it is not positive definite there. log_det: the log determinant.
bool invert(const Sym2& m, bool held_omega, Sym2* inv, double* log_det) {
  if (held_omega) {
    if (!(m.a11 > 0)) return false;
    *inv = Sym2{1.0 / m.a11, 0, 0};
    *log_det = std::log(m.a11);
    return true;
  }
  const double det = m.a11 * m.a22 - m.a12 * m.a12;
  if (!(m.a11 > 0 && det > 0)) return false;
  *inv = Sym2{m.a22 / det, -m.a12 / det, m.a11 / det};
  *log_det = std::log(det);
  return true;
}

double trace_product(const Sym2& a, const Sym2& b) { return a.a11 * b.a11 + 2 * a.a12 * b.a12 + a.a22 * b.a22; }

// The eigen-decomposition of a symmetric 2 x 2 matrix: eigenvalues l1 <= l2
// with unit eigenvectors (c, s) and (-s, c).
struct Eigen2 {
  double l1 = 0, l2 = 0, c = 1, s = 0;
};

Eigen2 eigen(const Sym2& m) {
  Eigen2 e;
  const double half = 0.5 * (m.a11 - m.a22), r = std::hypot(half, m.a12), mid = 0.5 * (m.a11 + m.a22);
  e.l1 = mid - r;
  e.l2 = mid + r;
  if (r > 0) {
    // The eigenvector of l1: (a12, l1 - a11), or (l1 - a22, a12); the longer.
    double x = m.a12, y = e.l1 - m.a11;
    const double x2 = e.l1 - m.a22, y2 = m.a12;
    if (x2 * x2 + y2 * y2 > x * x + y * y) {
      x = x2;
      y = y2;
    }
    const double n = std::hypot(x, y);
    e.c = x / n;
    e.s = y / n;
  }
  return e;
}

// V diag(f1, f2) V' for the eigenvectors of e.
Sym2 compose(const Eigen2& e, double f1, double f2) {
  return Sym2{f1 * e.c * e.c + f2 * e.s * e.s, (f1 - f2) * e.c * e.s, f1 * e.s * e.s + f2 * e.c * e.c};
}

// The trust-region step of a concave model: the y that maximises
// g' y - y' b y / 2 over ||y|| <= radius (Moré & Sorensen 1983, "Computing a
// trust region step", SIAM J. Sci. Stat. Comput. 4, 553-572, for two
// unknowns: in b's eigenbasis y_i = g_i / (l_i + tau) with the least tau >=
// max(0, -l1) that keeps y within the radius, found by bisection; in their
// hard case, g orthogonal to an eigenvector of a non-positive l1, the step
// is completed to the boundary along that eigenvector). With one unknown
// (omega held), y2 = 0. Gives the model's increase.
double trust_region_step(const Sym2& b, double g1, double g2, bool one, double radius, double* y1,
                         double* y2) {
  *y1 = *y2 = 0;
  if (one) {
    *y1 = b.a11 > 0 && std::fabs(g1 / b.a11) <= radius ? g1 / b.a11 : (g1 >= 0 ? radius : -radius);
    return g1 * *y1 - 0.5 * b.a11 * *y1 * *y1;
  }
  const Eigen2 e = eigen(b);
  const double c1 = e.c * g1 + e.s * g2, c2 = -e.s * g1 + e.c * g2;
  auto length = [&](double tau) { return std::hypot(c1 / (e.l1 + tau), c2 / (e.l2 + tau)); };
  double tau = 0, z1 = 0, z2 = 0;
  if (e.l1 > 0 && length(0.0) <= radius) {
    z1 = c1 / e.l1;
    z2 = c2 / e.l2;
  } else {
    double lo = std::max(0.0, -e.l1);
    const double tiny = 1e-12 * (1.0 + std::fabs(e.l1) + std::fabs(e.l2));
    if (length(lo + tiny) <= radius) {
      // The hard case.
      tau = lo;
      z2 = c2 / (e.l2 + tau);
      z1 = std::sqrt(std::max(radius * radius - z2 * z2, 0.0));
      if (c1 < 0) z1 = -z1;
    } else {
      double hi = lo + std::hypot(c1, c2) / radius + tiny;
      lo += tiny;
      for (int it = 0; it < 100; ++it) {
        const double mid = 0.5 * (lo + hi);
        if (length(mid) > radius) {
          lo = mid;
        } else {
          hi = mid;
        }
      }
      tau = hi;
      z1 = c1 / (e.l1 + tau);
      z2 = c2 / (e.l2 + tau);
    }
  }
  *y1 = e.c * z1 - e.s * z2;
  *y2 = e.s * z1 + e.c * z2;
  return g1 * *y1 + g2 * *y2 - 0.5 * (b.a11 * *y1 * *y1 + 2 * b.a12 * *y1 * *y2 + b.a22 * *y2 * *y2);
}

// The log determinant of the Laplace term and its derivative. In the
// metric m of the prior's curvature the gene's curvature is
// b = m^-1/2 H m^-1/2 = I + m^-1/2 J m^-1/2; log det H = log det m + log det b,
// and log det b = sum over its eigenvalues of log l. Where the gene's
// likelihood bends the wrong way (J with a negative eigenvalue below
// 1 - kLeastCurvature times the prior's curvature in that direction, l <
// kLeastCurvature), the Gaussian that Laplace's method fits is no
// approximation of the integrand: at a fold, where a mode of Q_g merges with
// a saddle and vanishes, l falls to 0 and log l would give that mode an
// unbounded weight. There log l is replaced by
//   log l + log(l / kLeastCurvature)^2,
// which joins it with a continuous slope and runs to plus infinity as l
// falls to 0, so that a vanishing mode's weight falls to 0 with it and F
// stays continuous as modes come and go.
constexpr double kLeastCurvature = 0.25;

double log_curvature(double l) {
  if (l >= kLeastCurvature) return std::log(l);
  if (!(l > 0)) return kInf;
  const double u = std::log(l / kLeastCurvature);
  return std::log(l) + u * u;
}

double log_curvature_slope(double l) {
  if (l >= kLeastCurvature) return 1.0 / l;
  if (!(l > 0)) return 0.0;
  return (1.0 + 2.0 * std::log(l / kLeastCurvature)) / l;
}

// What a pass needs of the problem, and the layout of the dense parameters:
// per tumor sample its block (theta, and with the departures a, b and,
// unmatched, c), then (matched) log r, then eta.
struct Context {
  const MlData& data;
  const KorvelMlOptions& options;
  Priors priors;
  int block = 1;     // parameters per tumor sample: 1, or 3 (matched) or 4
  int hypers = 2;    // eta's parameters: 4, or 2 without a prior of the variances
  // The departures' variances s_a^2, s_b^2, s_c^2 (with block > 1).
  double effect_var[3] = {0, 0, 0};
  // One parameter for the whole data set: the matched design's log variance
  // ratio, or, with the departures in the unmatched design, the offset that
  // the mixtures' normal parts share beyond their own (the reference normal
  // arrays are other arrays than those mixed).
  bool has_global() const { return data.matched || block > 1; }
  int global() const { return data.tumors * block; }
  int hyper0() const { return global() + (has_global() ? 1 : 0); }
  int dense() const { return hyper0() + hypers; }
};

Context context_of(const MlData& data, const KorvelMlOptions& options, bool variances, bool effects) {
  Context c{data, options, Priors()};
  c.block = effects ? (data.matched ? 3 : 4) : 1;
  c.hypers = variances ? kHypers : 2;
  return c;
}

SampleTerms sample_terms(const Context& c, const std::vector<double>& x) {
  SampleTerms st;
  const std::size_t k = static_cast<std::size_t>(c.block);
  for (std::size_t j = 0; j < static_cast<std::size_t>(c.data.tumors); ++j) {
    const double t = x[j * k];
    st.pi.push_back(purity_of(t));
    st.lp.push_back(t * kInvLn2);
    st.lq.push_back(std::log1p(-std::exp(t)) * kInvLn2);
    st.a.push_back(k > 1 ? x[j * k + 1] : 0.0);
    st.b.push_back(k > 1 ? x[j * k + 2] : 0.0);
    st.c.push_back(k > 3 ? x[j * k + 3] : 0.0);
  }
  if (c.data.matched) st.ratio = std::exp(x[static_cast<std::size_t>(c.global())]);
  if (!c.data.matched && c.has_global()) st.shared_offset = x[static_cast<std::size_t>(c.global())];
  return st;
}

// One gene profiled at the dense point: lambda~, and what it gives F.
struct GeneResult {
  bool ok = false;
  double f = 0, loglik = 0;
  double mu = 0, omega = 0;          // lambda~ at the (larger) mode of Q_g
  double mu2 = kNaN, omega2 = kNaN;  // its other mode, if it has two
  bool held_omega = false;
  double decrement = 0;        // Q_g's Newton decrement at lambda~
  double q = -kInf, g_mu = 0, g_om = 0;  // Q_g there, its gradient
  Sym2 h_raw;                  // and J + P
  Sym2 h;                      // H at lambda~, its eigenvalues floored
  std::vector<double> sample;  // tumors x kPerSample
  std::vector<double> cross;   // dense x 2: minus d2 Q / (d lambda d dense)
  std::vector<double> post_mean, post_sd;  // per tumor: log2 T of the cell, given its value
  std::vector<double> score;  // per tumor: the cell's score for the gene's tumor mean
  std::vector<double> score_slope;  // tumors x kBlockMax: its derivatives in the sample's block
  double g_ratio = 0, i_ratio = 0;
  double g_eta[kHypers] = {}, i_eta[kHypers][kHypers] = {};
};

// The parameters a cell depends on, in the model's terms: its sample's
// theta, tumor offset a, strength b and normal offset c, the log variance
// ratio or the shared normal offset, and its gene's mu and omega. Each moves one of the cell's own
// parameters (cell_derivatives.h) by a factor, the tumor part's mean
// m_t = mu + a + b (mu - muN) by 1 for a, mu - muN for b and 1 + b for mu,
// and m_t has the one second derivative d2 m_t / (d b d mu) = 1; so by the
// chain rule, with f(x) the factor and p(x) the cell parameter of x,
//   l_x = f(x) l_p(x),   l_xy = f(x) f(y) l_p(x)p(y) + [x, y = b, mu] l_m_t,
//   l_rsx = f(r) f(s) f(x) l_p(r)p(s)p(x) + [x = b] ([r = mu] f(s) l_m_t p(s) + [s = mu] f(r) l_m_t p(r)).
enum LocalParameter { kLTheta = 0, kLOffset, kLStrength, kLNormal, kLRatio, kLShared, kLMu, kLOmega };
constexpr int kLocal = 8;

struct LocalDerivatives {
  double d1[kLocal];
  double d2[kLocal][kLocal];
  double d3[2][2][kLocal];  // [r][s][x], r and s in (mu, omega)
};

void local_derivatives(const CellDerivatives& cd, double b, double shift, LocalDerivatives* out) {
  static constexpr int kParameterOf[kLocal] = {kCellTheta, kCellTumorMean, kCellTumorMean, kCellNormalMean,
                                               kCellNu, kCellNormalMean, kCellTumorMean, kCellOmega};
  const double factor[kLocal] = {1.0, 1.0, shift, 1.0, 1.0, 1.0, 1.0 + b, 1.0};
  const int* p = kParameterOf;
  for (int x = 0; x < kLocal; ++x) {
    out->d1[x] = factor[x] * cd.d1[p[x]];
    for (int y = 0; y < kLocal; ++y) out->d2[x][y] = factor[x] * factor[y] * cd.d2[p[x]][p[y]];
  }
  out->d2[kLStrength][kLMu] += cd.d1[kCellTumorMean];
  out->d2[kLMu][kLStrength] += cd.d1[kCellTumorMean];
  const int lambda[2] = {kLMu, kLOmega};
  for (int r = 0; r < 2; ++r) {
    for (int s = 0; s < 2; ++s) {
      const int lr = lambda[r], ls = lambda[s];
      for (int x = 0; x < kLocal; ++x) {
        out->d3[r][s][x] = factor[lr] * factor[ls] * factor[x] * cd.d3[p[lr]][p[ls]][p[x]];
      }
      double& t = out->d3[r][s][kLStrength];
      if (lr == kLMu) t += factor[ls] * cd.d2[kCellTumorMean][p[ls]];
      if (ls == kLMu) t += factor[lr] * cd.d2[kCellTumorMean][p[lr]];
    }
  }
}

// The sample block's parameters in local terms.
constexpr int kBlockLocal[4] = {kLTheta, kLOffset, kLStrength, kLNormal};

// dH / dx: minus a cell's third derivatives in (lambda, lambda, x).
Sym2 curvature_change(const LocalDerivatives& l, int x) {
  return Sym2{-l.d3[0][0][x], -l.d3[0][1][x], -l.d3[1][1][x]};
}

// How a gene enters F, decided at the first evaluation (at the exact fit's
// estimates) and kept, so that F is one function of the dense parameters: a
// gene whose least curvature in the prior's metric is below kFlatCurvature
// there is searched for a second maximum of Q_g, and where it has one apart
// from the first, F integrates over both modes at every evaluation.
enum class GeneKind : char { kUnknown, kSingle, kFlat };

class GeneProfile {
 public:
  GeneProfile(const Context& c, const SampleTerms& st) : c_(c), st_(st) {}

  // Profiles gene g from (mu, omega) and fills out. kind is decided at the
  // first evaluation; a flat gene is also climbed from (mu2, omega2), its
  // other maximum found before (NaN the first time).
  void run(int g, double mu, double omega, double mu2, double omega2, GeneKind* kind,
           GeneResult* out);

 private:
  // The gene's Q, gradient and J + P at (mu, omega), from the posterior
  // moments.
  struct Local {
    double q = -kInf, g_mu = 0, g_om = 0;
    Sym2 j;
  };
  Local local(int g, double mu, double omega);
  // Trust-region steps on Q_g from (mu, omega) (where start holds Q_g there,
  // from it), the region measured in the prior's metric; leaves the maximum
  // found in (mu, omega).
  Local climb(int g, double* mu, double* omega, const Local* start = nullptr);
  // One mode of Q_g from (mu, omega), warm or cold, to its Laplace step in
  // out; leaves the mode in (mu, omega).
  void profile_mode(int g, double* mu, double* omega, bool warm, GeneResult* out);
  // The prior's metric at omega: P's diagonal, or without a prior of the
  // variances the information n / 2 of a log variance in its place.
  void metric(double omega, double* m1, double* m2) const;
  // F's part at a maximum by Laplace's method, and its gradient's.
  void laplace(int g, double mu, double omega, bool held, GeneResult* out);
  MixtureCell cell(int g, int j, double mu, double omega) const {
    const MlData& d = c_.data;
    const std::size_t at = static_cast<std::size_t>(g) * d.tumors + static_cast<std::size_t>(j);
    const std::size_t gs = static_cast<std::size_t>(g), js = static_cast<std::size_t>(j);
    // The tumor part's mean mu + a + b (mu - muN), the normal part's muN + c
    // plus the shared offset (matched: the paired sample's value).
    const double mu_n = d.normal_mean[gs];
    return MixtureCell{d.z[at], st_.lp[js], st_.lq[js],
                       d.matched ? d.pair[at] : mu_n + st_.c[js] + st_.shared_offset,
                       d.matched ? st_.ratio * d.normal_var[gs] : d.normal_var[gs],
                       mu + st_.a[js] + st_.b[js] * (mu - mu_n), std::exp(omega)};
  }
  double clamp(double v, double lo, double hi) const { return std::min(std::max(v, lo), hi); }

  const Context& c_;
  const SampleTerms& st_;
  CellWorkspace ws_;
  std::vector<LocalDerivatives> cells_;
  GeneResult other_;
  // The gene being profiled and its bounds.
  double mu_n_ = 0, mu_lo_ = 0, mu_hi_ = 0, om_lo_ = 0, om_hi_ = 0;
};

GeneProfile::Local GeneProfile::local(int g, double mu, double omega) {
  Local r;
  double loglik = 0;
  CellPosterior post;
  const double it = std::exp(-omega);
  for (int j = 0; j < c_.data.tumors; ++j) {
    integrate_cell(cell(g, j, mu, omega), true, false, ws_, &post);
    const double md = post.mean_d, vd = post.var_d, ed2 = vd + md * md;
    const double cov_d_d2 = 2 * md * vd + post.m3_d;
    const double var_d2 = 4 * md * md * vd + 4 * md * post.m3_d + post.m4_d - vd * vd;
    // The tumor part's mean moves by 1 + b per unit of mu.
    const double f = 1.0 + st_.b[static_cast<std::size_t>(j)];
    loglik += post.log_density;
    r.g_mu += f * md * it;
    r.g_om += -0.5 + 0.5 * ed2 * it;
    r.j.a11 += f * f * (it - vd * it * it);
    r.j.a12 += f * (md * it - 0.5 * cov_d_d2 * it * it);
    r.j.a22 += 0.5 * ed2 * it - 0.25 * var_d2 * it * it;
  }
  const PriorTerms p = prior_at(c_.priors, mu_n_, mu, omega);
  r.q = std::isfinite(loglik) ? loglik + p.value : -kInf;
  r.g_mu += p.g_mu;
  r.g_om += p.g_om;
  r.j.a11 += p.p_mm;
  r.j.a22 += p.p_oo;
  return r;
}

void GeneProfile::metric(double omega, double* m1, double* m2) const {
  const PriorTerms p = prior_at(c_.priors, mu_n_, mu_n_, omega);
  *m1 = p.p_mm;
  *m2 = c_.priors.variances ? p.p_oo : 0.5 * c_.data.tumors;
}


GeneProfile::Local GeneProfile::climb(int g, double* mu_io, double* omega_io, const Local* start) {
  double& mu = *mu_io;
  double& omega = *omega_io;
  mu = clamp(mu, mu_lo_, mu_hi_);
  omega = clamp(omega, om_lo_, om_hi_);
  const double tolerance = c_.options.tolerance * c_.data.tumors;
  Local cur = start != nullptr ? *start : local(g, mu, omega);
  double radius = kRadiusStart;
  for (int step = 0; step < kProfileSteps && std::isfinite(cur.q); ++step) {
    const bool held = omega <= om_lo_ && cur.g_om <= 0;
    double m1, m2;
    metric(omega, &m1, &m2);
    const double r1 = 1.0 / std::sqrt(m1), r2 = 1.0 / std::sqrt(m2);
    const Sym2 b{cur.j.a11 * r1 * r1, cur.j.a12 * r1 * r2, cur.j.a22 * r2 * r2};
    const double g1 = cur.g_mu * r1, g2 = held ? 0.0 : cur.g_om * r2;
    Sym2 inv;
    double log_det;
    if (invert(b, held, &inv, &log_det) &&
        0.5 * (g1 * (inv.a11 * g1 + inv.a12 * g2) + g2 * (inv.a12 * g1 + inv.a22 * g2)) < tolerance) {
      break;
    }
    double y1, y2;
    const double predicted = trust_region_step(b, g1, g2, held, radius, &y1, &y2);
    if (!(predicted > 0)) break;
    const double m_new = clamp(mu + y1 * r1, mu_lo_, mu_hi_), o_new = clamp(omega + y2 * r2, om_lo_, om_hi_);
    const Local trial = local(g, m_new, o_new);
    const double ratio = (trial.q - cur.q) / predicted;
    if (ratio > kLeastGain) {
      mu = m_new;
      omega = o_new;
      cur = trial;
    }
    if (ratio < 0.25) {
      radius *= 0.25;
    } else if (ratio > 0.75 && std::hypot(y1, y2) > 0.99 * radius) {
      radius = std::min(2 * radius, kRadiusMax);
    }
    if (radius < kRadiusMin) break;
  }
  return cur;
}

void GeneProfile::profile_mode(int g, double* mu, double* omega, bool warm, GeneResult* out) {
  const int nt = c_.data.tumors;
  if (warm) {
    // From a warm start, which the genes' response to the last step has
    // carried near the new maximum: where the Newton decrement of Q_g there
    // is already below the tolerance, that Laplace step stands.
    *mu = clamp(*mu, mu_lo_, mu_hi_);
    *omega = clamp(*omega, om_lo_, om_hi_);
    const bool held = *omega <= om_lo_;
    laplace(g, *mu, *omega, held, out);
    if (out->ok && !held && out->decrement < c_.options.tolerance * nt) return;
  }
  Local start;
  const bool started = warm && std::isfinite(out->q);
  if (started) {
    start.q = out->q;
    start.g_mu = out->g_mu;
    start.g_om = out->g_om;
    start.j = out->h_raw;
  }
  const Local top = climb(g, mu, omega, started ? &start : nullptr);
  laplace(g, *mu, *omega, *omega <= om_lo_ && top.g_om <= 0, out);
}

void GeneProfile::run(int g, double mu, double omega, double mu2, double omega2, GeneKind* kind,
                      GeneResult* out) {
  const MlData& d = c_.data;
  const int nt = d.tumors;
  const double* z = &d.z[static_cast<std::size_t>(g) * static_cast<std::size_t>(nt)];
  mu_n_ = d.normal_mean[static_cast<std::size_t>(g)];
  mu_lo_ = *std::min_element(z, z + nt) - kMeanReach;
  mu_hi_ = *std::max_element(z, z + nt) + kMeanReach;
  om_lo_ = std::log(c_.options.tumor_var_floor);
  om_hi_ = std::log(std::max(kVarCeiling, c_.options.tumor_var_floor));

  const bool first = *kind == GeneKind::kUnknown;
  profile_mode(g, &mu, &omega, !first, out);
  out->mu2 = out->omega2 = kNaN;
  if (!out->ok) return;
  double m_other = mu2, o_other = omega2;
  if (first) {
    // The first evaluation classifies the gene: where its likelihood is
    // nearly flat in some direction at the maximum (a tumor part hidden
    // below the normal part, say), Q_g may have a second maximum along it,
    // searched for from omega moved by kRestart each way; a gene with one
    // maximum found stays single.
    *kind = GeneKind::kSingle;
    double m1, m2;
    metric(omega, &m1, &m2);
    const double r1 = 1.0 / std::sqrt(m1), r2 = 1.0 / std::sqrt(m2);
    const Sym2& j = out->h_raw;
    if (!(eigen(Sym2{j.a11 * r1 * r1, j.a12 * r1 * r2, j.a22 * r2 * r2}).l1 < kFlatCurvature)) return;
    double best = -kInf;
    for (double shift : {-kRestart, kRestart}) {
      double m = mu, o = clamp(omega + shift, om_lo_, om_hi_);
      const Local found = climb(g, &m, &o);
      if (found.q > best) {
        best = found.q;
        m_other = m;
        o_other = o;
      }
    }
    const double apart = std::hypot((m_other - mu) * std::sqrt(m1), (o_other - omega) * std::sqrt(m2));
    if (!std::isfinite(best) || apart < kModesApart) return;
    *kind = GeneKind::kFlat;
    profile_mode(g, &m_other, &o_other, false, &other_);
  } else if (*kind == GeneKind::kFlat) {
    profile_mode(g, &m_other, &o_other, true, &other_);
  } else {
    return;
  }
  if (!other_.ok) return;
  // The integral over both modes: F's part is log(e^f1 + e^f2), its gradient
  // the parts' gradients weighted by their shares; the rest (curvature,
  // cross terms, the gene's estimates) is the larger mode's, and the other's
  // place is kept to start from at the next evaluation.
  const double top = std::max(out->f, other_.f);
  const double w1 = std::exp(out->f - top), w2 = std::exp(other_.f - top);
  const double f = top + std::log(w1 + w2), s1 = w1 / (w1 + w2), s2 = w2 / (w1 + w2);
  for (std::size_t k = 0; k < out->sample.size(); k += kPerSample) {
    for (std::size_t q = 0; q < kBlockMax; ++q) {
      other_.sample[k + q] = out->sample[k + q] = s1 * out->sample[k + q] + s2 * other_.sample[k + q];
    }
  }
  other_.g_ratio = out->g_ratio = s1 * out->g_ratio + s2 * other_.g_ratio;
  for (int a = 0; a < kHypers; ++a) other_.g_eta[a] = out->g_eta[a] = s1 * out->g_eta[a] + s2 * other_.g_eta[a];
  if (other_.f > out->f) std::swap(*out, other_);
  out->mu2 = other_.mu;
  out->omega2 = other_.omega;
  out->f = f;
}

void GeneProfile::laplace(int g, double mu, double omega, bool held, GeneResult* out) {
  const MlData& d = c_.data;
  const int nt = d.tumors, block = c_.block;
  const std::size_t jn = static_cast<std::size_t>(nt), dn = static_cast<std::size_t>(c_.dense());
  const std::size_t kb = static_cast<std::size_t>(block);
  out->mu = mu;
  out->omega = omega;
  out->held_omega = held;
  out->ok = false;
  out->sample.assign(jn * kPerSample, 0.0);
  out->cross.assign(dn * 2, 0.0);
  out->post_mean.resize(jn);
  out->post_sd.resize(jn);
  out->score.resize(jn);
  out->score_slope.assign(jn * kBlockMax, 0.0);
  out->g_ratio = out->i_ratio = 0.0;
  cells_.resize(jn);
  CellPosterior post;
  CellMomentTable table;
  double loglik = 0;
  Sym2 j2, dh_mu, dh_om;
  const double shift = mu - mu_n_;
  for (int j = 0; j < nt; ++j) {
    const std::size_t js = static_cast<std::size_t>(j);
    const MixtureCell c = cell(g, j, mu, omega);
    integrate_cell(c, ws_, &post, &table);
    CellDerivatives cd;
    cell_derivatives(c, post, table, &cd);
    LocalDerivatives& l = cells_[js];
    local_derivatives(cd, st_.b[js], shift, &l);
    loglik += post.log_density;
    out->post_mean[js] = c.mu_t + post.mean_d;
    out->post_sd[js] = std::sqrt(post.var_d);
    out->score[js] = l.d1[kLMu];
    for (std::size_t q = 0; q < kb; ++q) out->score_slope[js * kBlockMax + q] = l.d2[kLMu][kBlockLocal[q]];

    j2.a11 -= l.d2[kLMu][kLMu];
    j2.a12 -= l.d2[kLMu][kLOmega];
    j2.a22 -= l.d2[kLOmega][kLOmega];
    const Sym2 dm = curvature_change(l, kLMu), dw = curvature_change(l, kLOmega);
    dh_mu.a11 += dm.a11;
    dh_mu.a12 += dm.a12;
    dh_mu.a22 += dm.a22;
    dh_om.a11 += dw.a11;
    dh_om.a12 += dw.a12;
    dh_om.a22 += dw.a22;
  }
  if (!std::isfinite(loglik)) return;
  const PriorTerms p = prior_at(c_.priors, mu_n_, mu, omega);
  Sym2& h = out->h;
  h = Sym2{j2.a11 + p.p_mm, j2.a12, j2.a22 + p.p_oo};
  dh_om.a22 += p.dp_oo;
  {
    // Q_g's Newton decrement g' H^-1 g / 2 here (infinite where H is not
    // positive definite): how far lambda is from the maximum.
    double g_mu = p.g_mu, g_om = p.g_om, log_det_raw;
    for (const LocalDerivatives& l : cells_) {
      g_mu += l.d1[kLMu];
      g_om += l.d1[kLOmega];
    }
    Sym2 inv_raw;
    out->decrement = kInf;
    out->q = loglik + p.value;
    out->g_mu = g_mu;
    out->g_om = g_om;
    out->h_raw = h;
    if (invert(h, held, &inv_raw, &log_det_raw)) {
      if (held) g_om = 0.0;
      out->decrement = 0.5 * (g_mu * (inv_raw.a11 * g_mu + inv_raw.a12 * g_om) +
                              g_om * (inv_raw.a12 * g_mu + inv_raw.a22 * g_om));
    }
  }
  // The curvature in the prior's metric, its eigenvalues and the Laplace
  // term (log_curvature); the curvature with its eigenvalues floored at
  // kLeastCurvature stands in for H where H^-1 is needed (the genes'
  // response to the dense parameters, the Schur complement).
  double m1, m2;
  metric(omega, &m1, &m2);
  const double r1 = 1.0 / std::sqrt(m1), r2 = 1.0 / std::sqrt(m2);
  auto scaled = [&](const Sym2& a) { return Sym2{a.a11 * r1 * r1, a.a12 * r1 * r2, a.a22 * r2 * r2}; };
  const Sym2 b = scaled(h);
  Sym2 slope, floored;
  double log_det_b;
  if (held) {
    log_det_b = log_curvature(b.a11);
    slope = Sym2{log_curvature_slope(b.a11), 0, 0};
    floored = Sym2{std::max(b.a11, kLeastCurvature), 0, 0};
  } else {
    const Eigen2 e = eigen(b);
    log_det_b = log_curvature(e.l1) + log_curvature(e.l2);
    slope = compose(e, log_curvature_slope(e.l1), log_curvature_slope(e.l2));
    floored = compose(e, std::max(e.l1, kLeastCurvature), std::max(e.l2, kLeastCurvature));
  }
  h = Sym2{floored.a11 * m1, floored.a12 / (r1 * r2), floored.a22 * m2};
  Sym2 inv;
  double unused;
  if (!invert(h, held, &inv, &unused)) return;
  const int dims = held ? 1 : 2;
  const double log_det = std::log(m1) + (held ? 0.0 : std::log(m2)) + log_det_b;
  out->loglik = loglik;
  out->f = loglik + p.value + 0.5 * dims * kLogTwoPi - 0.5 * log_det;
  // Half the derivative of the log determinant for a change dh of H and
  // changes dl1, dl2 of the metric's logs: with E = -diag(dl1, dl2) / 2,
  // d b = m^-1/2 dH m^-1/2 + E b + b E, so that
  //   d log det = dl1 + dl2 + tr(G m^-1/2 dH m^-1/2) - dl1 (G b)_11 - dl2 (G b)_22,
  // G the slope of log det b in b (b^-1 where log_curvature is log).
  const double gb11 = slope.a11 * b.a11 + slope.a12 * b.a12, gb22 = slope.a12 * b.a12 + slope.a22 * b.a22;
  auto half_dlog_det = [&](const Sym2& dh, double dl1, double dl2) {
    if (held) dl2 = 0.0;
    return 0.5 * (dl1 + dl2 + trace_product(slope, scaled(dh)) - dl1 * gb11 - dl2 * gb22);
  };
  const double dlog_m2 = c_.priors.variances ? -1.0 : 0.0;  // d log m2 / d omega
  // w = minus half the log determinant's derivative in lambda; v = H^-1 w.
  const double w_mu = -half_dlog_det(dh_mu, 0.0, 0.0);
  const double w_om = held ? 0.0 : -half_dlog_det(dh_om, 0.0, dlog_m2);
  const double v_mu = inv.a11 * w_mu + inv.a12 * w_om, v_om = inv.a12 * w_mu + inv.a22 * w_om;
  // A dense parameter's gradient: its partial derivative, the log
  // determinant's direct change and its change through lambda~.
  auto gradient = [&](const LocalDerivatives& l, int x) {
    return l.d1[x] - half_dlog_det(curvature_change(l, x), 0.0, 0.0) + v_mu * l.d2[x][kLMu] +
           v_om * l.d2[x][kLOmega];
  };

  const bool global = c_.has_global();
  const int gl = d.matched ? kLRatio : kLShared;
  Sym2 dh_ratio;
  double d2_mu_ratio = 0, d2_om_ratio = 0;
  for (int j = 0; j < nt; ++j) {
    const std::size_t js = static_cast<std::size_t>(j);
    const LocalDerivatives& l = cells_[js];
    double* s = &out->sample[js * kPerSample];
    for (std::size_t q = 0; q < kb; ++q) {
      const int x = kBlockLocal[q];
      s[q] = gradient(l, x);
      for (std::size_t q2 = 0; q2 < kb; ++q2) s[kBlockMax + q * kBlockMax + q2] = -l.d2[x][kBlockLocal[q2]];
      if (global) s[kBlockMax + kBlockMax * kBlockMax + q] = -l.d2[x][gl];
      out->cross[2 * (js * kb + q)] = -l.d2[x][kLMu];
      out->cross[2 * (js * kb + q) + 1] = -l.d2[x][kLOmega];
    }
    if (global) {
      out->g_ratio += l.d1[gl];
      out->i_ratio -= l.d2[gl][gl];
      const Sym2 dr = curvature_change(l, gl);
      dh_ratio.a11 += dr.a11;
      dh_ratio.a12 += dr.a12;
      dh_ratio.a22 += dr.a22;
      d2_mu_ratio += l.d2[kLMu][gl];
      d2_om_ratio += l.d2[kLOmega][gl];
    }
  }
  if (global) {
    const std::size_t at = static_cast<std::size_t>(c_.global());
    out->g_ratio += -half_dlog_det(dh_ratio, 0.0, 0.0) + v_mu * d2_mu_ratio + v_om * d2_om_ratio;
    out->cross[2 * at] = -d2_mu_ratio;
    out->cross[2 * at + 1] = -d2_om_ratio;
  }
  // The priors' parameters: P's entries and the metric change with them.
  for (int a = 0; a < c_.hypers; ++a) {
    const Sym2 dp{p.dp_mm_eta[a], 0.0, p.dp_oo_eta[a]};
    const double dl1 = a == kLogShiftVar ? -1.0 : 0.0;
    const double dl2 = c_.priors.variances && (a == kLogVarScale || a == kLogVarDf) ? 1.0 : 0.0;
    out->g_eta[a] = p.g_eta[a] - half_dlog_det(dp, dl1, dl2) + v_mu * p.mu_eta[a] + v_om * p.om_eta[a];
    const std::size_t at = static_cast<std::size_t>(c_.hyper0() + a);
    out->cross[2 * at] = -p.mu_eta[a];
    out->cross[2 * at + 1] = -p.om_eta[a];
    for (int b2 = 0; b2 < c_.hypers; ++b2) out->i_eta[a][b2] = p.i_eta[a][b2];
  }
  if (held) {
    for (std::size_t k = 1; k < out->cross.size(); k += 2) out->cross[k] = 0.0;
  }
  out->ok = std::isfinite(out->f);
}

// The dense parameters, in the gradient's layout: the tumor samples' theta,
// (matched) log r, then eta.
using Dense = std::vector<double>;

Priors priors_at(const Context& c, const Dense& x) {
  EbPriors p;
  const std::size_t h = static_cast<std::size_t>(c.hyper0());
  p.shift_mean = x[h + kShiftMean];
  p.shift_var = std::exp(x[h + kLogShiftVar]);
  if (c.hypers == kHypers) {
    p.var_scale = std::exp(x[h + kLogVarScale]);
    p.var_df = std::exp(x[h + kLogVarDf]);
  }
  return priors_of(p, c.hypers == kHypers);
}

// One evaluation of F: every gene profiled at the dense point.
struct Evaluation {
  bool ok = false;
  double f = -kInf, loglik = -kInf;
  std::vector<double> grad;  // dense
  BlockArrow info;           // dd: minus the Hessian of Q in the dense parameters;
                             // gene: H; cross: minus d2 Q / (d lambda d dense)
  std::vector<char> held;    // the gradient's layout: omega held at the floor
  std::vector<double> mu, omega;    // lambda~ of each gene (its larger mode)
  std::vector<double> mu2, omega2;  // its other mode, or NaN
  std::vector<double> post_mean, post_sd;  // tumor t, gene g at g * tumors + t
  std::vector<double> scores;  // the cells' scores for their genes' tumor means, same layout
  std::vector<double> score_slopes;  // their derivatives in the sample's block, kBlockMax per cell
};

// Evaluates F at x, each gene from (mu0, omega0) and, where given, its
// other mode; kinds are decided where unknown.
void evaluate(Context c, const Dense& x, const std::vector<double>& mu0,
              const std::vector<double>& omega0, const std::vector<double>& mu2,
              const std::vector<double>& omega2, std::vector<GeneKind>* kinds, Evaluation* ev) {
  const MlData& d = c.data;
  c.priors = priors_at(c, x);
  const int nt = d.tumors, ng = d.genes, nd = c.dense();
  const std::size_t jn = static_cast<std::size_t>(nt), dn = static_cast<std::size_t>(nd);
  const std::size_t kb = static_cast<std::size_t>(c.block);
  const SampleTerms st = sample_terms(c, x);
  ev->grad.assign(dn, 0.0);
  BlockArrow& info = ev->info;
  info.dense = nd;
  info.genes = ng;
  info.dd.assign(dn * dn, 0.0);
  info.gene.assign(3 * static_cast<std::size_t>(ng), 0.0);
  info.cross.assign(static_cast<std::size_t>(ng) * dn * 2, 0.0);
  ev->held.assign(dn + 2 * static_cast<std::size_t>(ng), 0);
  ev->mu.assign(static_cast<std::size_t>(ng), 0.0);
  ev->omega.assign(static_cast<std::size_t>(ng), 0.0);
  ev->mu2.assign(static_cast<std::size_t>(ng), kNaN);
  ev->omega2.assign(static_cast<std::size_t>(ng), kNaN);
  ev->post_mean.assign(jn * static_cast<std::size_t>(ng), kNaN);
  ev->post_sd.assign(jn * static_cast<std::size_t>(ng), kNaN);
  ev->scores.assign(jn * static_cast<std::size_t>(ng), 0.0);
  ev->score_slopes.assign(jn * static_cast<std::size_t>(ng) * kBlockMax, 0.0);
  const int chunks = (ng + kChunkGenes - 1) / kChunkGenes;
  std::vector<double> part(static_cast<std::size_t>(chunks) * jn * kPerSample, 0.0);
  std::vector<double> part_chunk(static_cast<std::size_t>(chunks) * kPerChunk, 0.0);
  std::vector<char> gene_ok(static_cast<std::size_t>(ng), 0);
  parallel_for(static_cast<std::size_t>(chunks), kCellWork * kChunkGenes * nt,
               [&](std::size_t begin, std::size_t end) {
    GeneProfile profile(c, st);
    GeneResult r;
    for (std::size_t ch = begin; ch < end; ++ch) {
      check_interrupt();
      double* ps = &part[ch * jn * kPerSample];
      double* pc = &part_chunk[ch * kPerChunk];
      const int g_end = std::min(ng, static_cast<int>(ch + 1) * kChunkGenes);
      for (int g = static_cast<int>(ch) * kChunkGenes; g < g_end; ++g) {
        const std::size_t gs = static_cast<std::size_t>(g);
        profile.run(g, mu0[gs], omega0[gs], mu2.empty() ? kNaN : mu2[gs],
                    omega2.empty() ? kNaN : omega2[gs], &(*kinds)[gs], &r);
        gene_ok[gs] = r.ok ? 1 : 0;
        ev->mu[gs] = r.mu;
        ev->omega[gs] = r.omega;
        ev->mu2[gs] = r.mu2;
        ev->omega2[gs] = r.omega2;
        ev->held[dn + 2 * gs + 1] = r.held_omega ? 1 : 0;
        if (!r.ok) continue;
        std::copy(r.post_mean.begin(), r.post_mean.end(), &ev->post_mean[gs * jn]);
        std::copy(r.post_sd.begin(), r.post_sd.end(), &ev->post_sd[gs * jn]);
        std::copy(r.score.begin(), r.score.end(), &ev->scores[gs * jn]);
        std::copy(r.score_slope.begin(), r.score_slope.end(), &ev->score_slopes[gs * jn * kBlockMax]);
        for (std::size_t k = 0; k < jn * kPerSample; ++k) ps[k] += r.sample[k];
        pc[0] += r.f;
        pc[1] += r.loglik;
        pc[2] += r.g_ratio;
        pc[3] += r.i_ratio;
        for (int a = 0; a < kHypers; ++a) {
          pc[4 + a] += r.g_eta[a];
          for (int b = 0; b < kHypers; ++b) pc[4 + kHypers + a * kHypers + b] += r.i_eta[a][b];
        }
        info.gene[3 * gs] = r.h.a11;
        info.gene[3 * gs + 1] = r.h.a12;
        info.gene[3 * gs + 2] = r.h.a22;
        std::copy(r.cross.begin(), r.cross.end(), &info.cross[gs * dn * 2]);
      }
    }
  });
  ev->ok = std::all_of(gene_ok.begin(), gene_ok.end(), [](char v) { return v != 0; });
  double sums[kPerChunk] = {};
  for (int ch = 0; ch < chunks; ++ch) {
    const double* ps = &part[static_cast<std::size_t>(ch) * jn * kPerSample];
    for (std::size_t j = 0; j < jn; ++j) {
      const double* sj = &ps[j * kPerSample];
      for (std::size_t q = 0; q < kb; ++q) {
        const std::size_t i = j * kb + q;
        ev->grad[i] += sj[q];
        for (std::size_t q2 = 0; q2 < kb; ++q2) info.dd[i * dn + j * kb + q2] += sj[kBlockMax + q * kBlockMax + q2];
        if (c.has_global()) info.dd[i * dn + static_cast<std::size_t>(c.global())] += sj[kBlockMax + kBlockMax * kBlockMax + q];
      }
    }
    const double* pc = &part_chunk[static_cast<std::size_t>(ch) * kPerChunk];
    for (int k = 0; k < kPerChunk; ++k) sums[k] += pc[k];
  }
  if (c.has_global()) {
    const std::size_t r = static_cast<std::size_t>(c.global());
    for (std::size_t i = 0; i < r; ++i) info.dd[r * dn + i] = info.dd[i * dn + r];
    info.dd[r * dn + r] = sums[3];
    ev->grad[r] = sums[2];
    // The shared normal offset's prior: Normal(0, the normal offsets' variance).
    if (!d.matched) {
      const double v = c.effect_var[2];
      sums[0] += -0.5 * (kLogTwoPi + std::log(v)) - 0.5 * x[r] * x[r] / v;
      ev->grad[r] -= x[r] / v;
      info.dd[r * dn + r] += 1.0 / v;
    }
  }
  // The departures' prior: each of a_j, b_j, c_j ~ Normal(0, its variance).
  for (std::size_t j = 0; j < jn; ++j) {
    for (std::size_t q = 1; q < kb; ++q) {
      const std::size_t i = j * kb + q;
      const double v = c.effect_var[q - 1];
      sums[0] += -0.5 * (kLogTwoPi + std::log(v)) - 0.5 * x[i] * x[i] / v;
      ev->grad[i] -= x[i] / v;
      info.dd[i * dn + i] += 1.0 / v;
    }
  }
  const std::size_t h = static_cast<std::size_t>(c.hyper0());
  for (int a = 0; a < c.hypers; ++a) {
    ev->grad[h + static_cast<std::size_t>(a)] = sums[4 + a];
    for (int b = 0; b < c.hypers; ++b) {
      info.dd[(h + static_cast<std::size_t>(a)) * dn + h + static_cast<std::size_t>(b)] =
          sums[4 + kHypers + a * kHypers + b];
    }
  }
  ev->f = ev->ok && std::isfinite(sums[0]) ? sums[0] : -kInf;
  ev->loglik = sums[1];
  if (!std::isfinite(ev->f)) ev->ok = false;
}

// The Schur complement S of an evaluation's information (H in the gene
// blocks): minus the Hessian of F's profile part in the dense parameters;
// held rows are unit rows. Empty when a gene block is not positive definite.
std::vector<double> schur_of(const Evaluation& ev, const std::vector<char>& held) {
  Elimination el;
  if (!eliminate(ev.info, 0.0, nullptr, held, &el)) return {};
  return std::move(el.schur);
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
      b[i * dn + k] = held[i] != 0 || held[k] != 0 ? (i == k ? 1.0 : 0.0) : s[i * dn + k] + a[i * dn + k];
    }
  }
  std::vector<double> m = b;
  for (std::size_t i = 0; i < dn; ++i) m[i * dn + i] += lambda * std::max(std::fabs(b[i * dn + i]), 1e-12);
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


// The inverse of the model's curvature B = S + A over the dense parameters
// not held (held rows and columns 0), or, where the secant correction A has
// made B indefinite, of S alone; empty when neither is positive definite.
std::vector<double> model_inverse(const Evaluation& ev, const std::vector<char>& held,
                                  const std::vector<double>& correction) {
  const std::vector<double> schur = schur_of(ev, held);
  if (schur.empty()) return {};
  const std::size_t dn = static_cast<std::size_t>(ev.info.dense);
  std::vector<double> l = schur;
  for (std::size_t i = 0; i < dn; ++i) {
    for (std::size_t k = 0; k < dn; ++k) {
      if (held[i] == 0 && held[k] == 0) l[i * dn + k] += correction[i * dn + k];
    }
  }
  if (!cholesky(l, static_cast<int>(dn))) {
    l = schur;
    if (!cholesky(l, static_cast<int>(dn))) return {};
  }
  std::vector<double> inv = inverse_from_cholesky(l, static_cast<int>(dn));
  for (std::size_t i = 0; i < dn; ++i) {
    if (held[i] == 0) continue;
    for (std::size_t k = 0; k < dn; ++k) inv[i * dn + k] = inv[k * dn + i] = 0.0;
  }
  return inv;
}

// The factor of a symmetric block of m (rows and columns idx) plus the
// secant correction a there, or without it where that is not positive
// definite; false when neither is.
bool block_factor(const std::vector<double>& m, const std::vector<double>& a, std::size_t dn,
                  const std::vector<std::size_t>& idx, std::vector<double>* l) {
  const std::size_t n = idx.size();
  for (int with_a = 1; with_a >= 0; --with_a) {
    l->assign(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t k = 0; k < n; ++k) {
        (*l)[i * n + k] = m[idx[i] * dn + idx[k]] + (with_a != 0 ? a[idx[i] * dn + idx[k]] : 0.0);
      }
    }
    if (cholesky(*l, static_cast<int>(n))) return true;
  }
  return false;
}

// The inverse of a symmetric n x n matrix m through its modified Cholesky
// factorisation L D L' = m + E of Gill & Murray (Gill, Murray & Wright
// 1981, "Practical optimization", section 4.4.2.2), E diagonal and
// non-negative: d_j = max(|c_jj|, theta_j^2 / beta^2, least_j), the bound
// beta on L keeping it stable, least_j the least pivot. Where m is positive
// definite with pivots above least, E = 0 and this is m^-1.
std::vector<double> modified_inverse(const std::vector<double>& m, std::size_t n,
                                     const std::vector<double>& least) {
  double gamma = 0, xi = 0;
  for (std::size_t r = 0; r < n; ++r) {
    gamma = std::max(gamma, std::fabs(m[r * n + r]));
    for (std::size_t c = 0; c < r; ++c) xi = std::max(xi, std::fabs(m[r * n + c]));
  }
  const double beta2 =
      std::max({gamma, n > 1 ? xi / std::sqrt(static_cast<double>(n * n - 1)) : 0.0, 1e-300});
  std::vector<double> l(n * n, 0.0), dd(n), c(n);
  for (std::size_t q = 0; q < n; ++q) {
    // Column q of C: c_rq = m_rq - sum over p < q of l_qp l_rp d_p.
    for (std::size_t r = q; r < n; ++r) {
      double v = m[r * n + q];
      for (std::size_t p = 0; p < q; ++p) v -= l[q * n + p] * l[r * n + p] * dd[p];
      c[r] = v;
    }
    double theta = 0;
    for (std::size_t r = q + 1; r < n; ++r) theta = std::max(theta, std::fabs(c[r]));
    dd[q] = std::max({std::fabs(c[q]), theta * theta / beta2, least[q]});
    l[q * n + q] = 1.0;
    for (std::size_t r = q + 1; r < n; ++r) l[r * n + q] = c[r] / dd[q];
  }
  std::vector<double> inv(n * n), col(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::fill(col.begin(), col.end(), 0.0);
    col[k] = 1.0;
    for (std::size_t r = 0; r < n; ++r) {
      double v = col[r];
      for (std::size_t p = 0; p < r; ++p) v -= l[r * n + p] * col[p];
      col[r] = v;
    }
    for (std::size_t r = 0; r < n; ++r) col[r] /= dd[r];
    for (std::size_t r = n; r-- > 0;) {
      double v = col[r];
      for (std::size_t p = r + 1; p < n; ++p) v -= l[p * n + r] * col[p];
      col[r] = v;
    }
    for (std::size_t r = 0; r < n; ++r) inv[r * n + k] = col[r];
  }
  return inv;
}

// What not knowing the departures adds to the purities' variances. With S
// the curvature over the log purities T and the departures U (the rest
// held), K = S_TT^-1 S_TU is the purities' response to the departures and
// W = (S_UU - S_UT K)^-1 the departures' covariance with the purities
// profiled out; the joint inverse's purity block is S_TT^-1 + K W K', so a log
// purity's variance grows by (K W K')_jj over its variance with the
// departures known (the two-step form of Murphy & Topel 1985 that the exact
// fit uses for the normal parameters). Where the data would leave a
// departure more uncertain than its prior (the profiled curvature missing
// the log determinant's part can be indefinite), S_UU - S_UT K is factored
// by the modified Cholesky factorisation of Gill & Murray (Gill, Murray &
// Wright 1981, "Practical optimization", section 4.4.2.2), each pivot at
// least the prior's curvature of its departure, and the share is at most
// sum_p K_jp^2 s_p^2, what the departures' priors alone would add: no
// departure is less certain than its prior makes it (the modified factor
// bounds the pivots, not the inverse, and left alone it gave a sample of
// model data 0.36 on the log purity's variance where the prior allows
// 0.004).
// Gives those (per tumor sample) and diag(W); empty where S_TT is not
// positive definite.
struct DepartureShare {
  std::vector<double> added, departure_var;
};

DepartureShare departure_share(const std::vector<double>& s, const std::vector<double>& a,
                               std::size_t dn, const std::vector<std::size_t>& t,
                               const std::vector<std::size_t>& u, const std::vector<double>& least) {
  DepartureShare out;
  std::vector<double> lt;
  if (!block_factor(s, a, dn, t, &lt)) return out;
  const std::size_t nt = t.size(), nu = u.size();
  auto at = [&](std::size_t r, std::size_t c) { return s[r * dn + c] + a[r * dn + c]; };
  // K = S_TT^-1 S_TU, column by column.
  std::vector<double> k(nt * nu), col(std::max(nt, nu));
  for (std::size_t c = 0; c < nu; ++c) {
    for (std::size_t i = 0; i < nt; ++i) col[i] = at(t[i], u[c]);
    cholesky_solve(lt, nt, col.data());
    for (std::size_t i = 0; i < nt; ++i) k[i * nu + c] = col[i];
  }
  // M = S_UU - S_UT K and its modified Cholesky factor.
  std::vector<double> m(nu * nu);
  for (std::size_t r = 0; r < nu; ++r) {
    for (std::size_t c = 0; c < nu; ++c) {
      double v = at(u[r], u[c]);
      for (std::size_t i = 0; i < nt; ++i) v -= at(u[r], t[i]) * k[i * nu + c];
      m[r * nu + c] = v;
    }
  }
  for (std::size_t r = 0; r < nu; ++r) {
    for (std::size_t c = 0; c < r; ++c) m[r * nu + c] = m[c * nu + r] = 0.5 * (m[r * nu + c] + m[c * nu + r]);
  }
  const std::vector<double> w = modified_inverse(m, nu, least);
  out.added.assign(nt, 0.0);
  for (std::size_t j = 0; j < nt; ++j) {
    double v = 0, prior = 0;
    for (std::size_t p = 0; p < nu; ++p) {
      const double kp = k[j * nu + p];
      if (kp == 0) continue;
      double x = 0;
      for (std::size_t q = 0; q < nu; ++q) x += w[p * nu + q] * k[j * nu + q];
      v += kp * x;
      prior += kp * kp / least[p];
    }
    out.added[j] = std::min(std::max(v, 0.0), prior);
  }
  // The departures' variances given the purities: diag(S_UU^-1).
  std::vector<double> suu(nu * nu);
  for (std::size_t r = 0; r < nu; ++r) {
    for (std::size_t c2 = 0; c2 < nu; ++c2) suu[r * nu + c2] = 0.5 * (at(u[r], u[c2]) + at(u[c2], u[r]));
  }
  const std::vector<double> v_given = modified_inverse(suu, nu, least);
  out.departure_var.resize(nu);
  for (std::size_t i = 0; i < nu; ++i) out.departure_var[i] = v_given[i * nu + i];
  return out;
}

// The effective-genes factor of the purities' variance: VIF = max(1,
// tr(Sigma^2) / G), Sigma the correlation of the genes' score residuals
// across the tumor samples. Each gene's cell scores for its tumor mean (the
// cells' tumor residuals, what a departure shared by the genes of a sample
// moves together) are standardised over the tumors (mean 0, variance 1: a
// row of Z), and with
// R = Z'Z / (n - 1) (n x n, the genes' correlation ZZ' / (n - 1) has the same
// squared norm) tr(Sigma^2) is estimated by
//   (n - 1)^2 / ((n - 2)(n + 1)) (||R||_F^2 - G^2 / (n - 1)),
// unbiased for normal rows (the sample correlation's squared norm exceeds
// tr(Sigma^2) by about G^2 / (n - 1) where the genes are independent). The
// scores of one gene across samples are used, not sums over genes: the
// purities' efficient scores, summed over genes, are zero at the fit for
// every sample. 1 with fewer than 3 tumors.
double effective_genes_factor(std::vector<double> scores, const std::vector<double>& slopes,
                              int block, int tumors, int genes) {
  const std::size_t n = static_cast<std::size_t>(tumors), ng = static_cast<std::size_t>(genes);
  const std::size_t kb = static_cast<std::size_t>(block);
  // Each sample's column less its least-squares fit on the score's slopes
  // in the sample's own parameters: what an error of the sample's purity or
  // departures moves alike in every gene is no correlation of the genes.
  if (tumors < 3 || genes <= static_cast<int>(kb)) return 1.0;
  std::vector<double> xtx(kb * kb), xty(kb);
  for (std::size_t j = 0; j < n; ++j) {
    std::fill(xtx.begin(), xtx.end(), 0.0);
    std::fill(xty.begin(), xty.end(), 0.0);
    for (std::size_t g = 0; g < ng; ++g) {
      const double* x = &slopes[(g * n + j) * kBlockMax];
      for (std::size_t p = 0; p < kb; ++p) {
        xty[p] += x[p] * scores[g * n + j];
        for (std::size_t q = 0; q < kb; ++q) xtx[p * kb + q] += x[p] * x[q];
      }
    }
    if (!cholesky(xtx, static_cast<int>(kb))) continue;
    cholesky_solve(xtx, kb, xty.data());
    for (std::size_t g = 0; g < ng; ++g) {
      const double* x = &slopes[(g * n + j) * kBlockMax];
      double fit = 0;
      for (std::size_t p = 0; p < kb; ++p) fit += xty[p] * x[p];
      scores[g * n + j] -= fit;
    }
  }
  // Each sample's column scaled to unit mean square over genes: how much a
  // sample's tumor parts show varies with its purity, and unequal scales
  // would inflate the estimate below.
  for (std::size_t j = 0; j < n; ++j) {
    double ss = 0;
    for (std::size_t g = 0; g < ng; ++g) ss += scores[g * n + j] * scores[g * n + j];
    if (!(ss > 0)) continue;
    const double inv = 1.0 / std::sqrt(ss / static_cast<double>(ng));
    for (std::size_t g = 0; g < ng; ++g) scores[g * n + j] *= inv;
  }
  std::vector<double> r(n * n, 0.0), z(n);
  double used = 0;
  const double m = static_cast<double>(n - 1);
  for (std::size_t g = 0; g < ng; ++g) {
    const double* row = &scores[g * n];
    double mean = 0;
    for (std::size_t j = 0; j < n; ++j) mean += row[j];
    mean /= static_cast<double>(n);
    double ss = 0;
    for (std::size_t j = 0; j < n; ++j) ss += (row[j] - mean) * (row[j] - mean);
    if (!(ss > 0) || !std::isfinite(ss)) continue;
    const double inv_sd = 1.0 / std::sqrt(ss / m);
    for (std::size_t j = 0; j < n; ++j) z[j] = (row[j] - mean) * inv_sd;
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t k = 0; k < n; ++k) r[j * n + k] += z[j] * z[k];
    }
    used += 1;
  }
  if (used < 2) return 1.0;
  double norm = 0;
  for (double v : r) norm += (v / m) * (v / m);
  const double trace = m * m / ((m - 1) * (m + 2)) * (norm - used * used / m);
  return std::max(1.0, trace / used);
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

}  // namespace

EbFit fit_eb(const MlProblem& problem, const KorvelMlOptions& options, const EbPriors* priors) {
  EbFit eb;
  eb.fit = fit_ml(problem, options);
  if (eb.fit.status != KORVEL_DONE) return eb;
  const MlFit ml = eb.fit;
  MlFit& fit = eb.fit;
  const MlData data = prepare_ml_data(problem, options);
  const int nt = data.tumors, ng = data.genes;
  const std::size_t jn = static_cast<std::size_t>(nt);
  const EbPriors start = priors != nullptr ? *priors : fit_priors(data, ml);
  const bool variances = start.var_df > 0;

  // A stage's point and bounds: the purities, (matched) the variance ratio,
  // the departures at 0 and the priors' parameters (held where given).
  auto stage_of = [&](bool effects) {
    Stage st{context_of(data, options, variances, effects), {}, {}, {}, {}, {}, {}};
    const std::size_t dn = st.dense(), kb = static_cast<std::size_t>(st.ctx.block);
    const std::size_t h0 = static_cast<std::size_t>(st.ctx.hyper0());
    const std::size_t ri = static_cast<std::size_t>(st.ctx.global());
    for (int e = 0; e < st.ctx.block - 1; ++e) st.ctx.effect_var[e] = kEffectSd[e] * kEffectSd[e];
    st.x.assign(dn, 0.0);
    st.lo.assign(dn, -kInf);
    st.hi.assign(dn, kInf);
    st.correction.assign(dn * dn, 0.0);
    for (std::size_t j = 0; j < jn; ++j) {
      st.x[j * kb] = std::log(ml.purity[j]);
      st.lo[j * kb] = std::log(options.purity_lower);
      st.hi[j * kb] = std::log(options.purity_upper);
      for (std::size_t q = 1; q < kb; ++q) {
        st.lo[j * kb + q] = -kEffectReach;
        st.hi[j * kb + q] = kEffectReach;
      }
    }
    if (data.matched) {
      st.x[ri] = std::log(ml.matched_ratio);
      st.lo[ri] = std::log(options.ratio_lower);
      st.hi[ri] = std::log(options.ratio_upper);
    } else if (st.ctx.has_global()) {
      st.lo[ri] = -kEffectReach;
      st.hi[ri] = kEffectReach;
    }
    st.x[h0 + kShiftMean] = start.shift_mean;
    st.x[h0 + kLogShiftVar] = std::log(start.shift_var);
    st.lo[h0 + kLogShiftVar] = std::log(kLeastShiftVar);
    st.hi[h0 + kLogShiftVar] = std::log(kMostShiftVar);
    if (variances) {
      st.x[h0 + kLogVarScale] = std::log(start.var_scale);
      st.x[h0 + kLogVarDf] = std::log(start.var_df);
      st.lo[h0 + kLogVarScale] = std::log(kLeastVarScale);
      st.hi[h0 + kLogVarScale] = std::log(kMostVarScale);
      st.lo[h0 + kLogVarDf] = std::log(kLeastPriorDf);
      st.hi[h0 + kLogVarDf] = std::log(kMaxPriorDf);
    }
    if (priors != nullptr) {
      for (std::size_t i = h0; i < dn; ++i) st.lo[i] = st.hi[i] = st.x[i];
    }
    return st;
  };

  std::vector<double> omega0(static_cast<std::size_t>(ng));
  for (std::size_t g = 0; g < omega0.size(); ++g) omega0[g] = std::log(ml.tumor_var[g]);
  std::vector<GeneKind> kinds(static_cast<std::size_t>(ng), GeneKind::kUnknown);
  // Progress: each evaluation of F as one more line after the exact fit's
  // starts (and its fit on all genes).
  const int reported = options.starts + (ml.screened_genes < ng ? 1 : 0);
  double best = -kInf;
  auto evaluated = [&](const Evaluation& ev) {
    ++eb.evaluations;
    best = std::max(best, ev.f);
    report_progress(reported, reported + 1, eb.evaluations, ev.f, best);
  };
  auto fall_back = [&](int why) {
    eb.fit = ml;
    eb.fallback = why;
    eb.laplace_se.clear();
    eb.tumor_offset.clear();
    eb.tumor_strength.clear();
    eb.normal_offset.clear();
    for (double& v : eb.effect_sd) v = kNaN;
    eb.shared_normal_offset = 0.0;
    eb.variance_factor = 1.0;
    return eb;
  };

  // Held for a step: fixed, or at a bound with the gradient pointing
  // outwards (the genes' held variances as the evaluation found them).
  auto held_at = [](const Stage& st, const Dense& v, const Evaluation& ev) {
    std::vector<char> held = ev.held;
    for (std::size_t i = 0; i < st.dense(); ++i) {
      held[i] = st.lo[i] == st.hi[i] || (v[i] <= st.lo[i] && ev.grad[i] <= 0) ||
                (v[i] >= st.hi[i] && ev.grad[i] >= 0);
    }
    return held;
  };
  const double tolerance = kTolerance * nt;
  // Levenberg-Marquardt steps to convergence (true) or until no step raises
  // F.
  auto maximise = [&](Stage& st, int max_steps) {
    const std::size_t dn = st.dense();
    Evaluation& cur = st.cur;
    double lambda = kLambdaStart, growth = 2.0;
    std::vector<double> delta;
    std::vector<char> held = held_at(st, st.x, cur);
    std::vector<double> schur = schur_of(cur, held);
    for (int step = 0; step < max_steps && !schur.empty(); ++step) {
      double gain = 0;
      bool moved = false;
      for (;;) {
        if (!dense_step(cur.grad, schur, st.correction, held, lambda, &delta, &gain)) {
          lambda = std::max(growth * lambda, kLambdaMin);
          growth *= 2;
          if (lambda > kLambdaMax) return false;
          continue;
        }
        double longest = 0;
        for (double dv : delta) longest = std::max(longest, std::fabs(dv));
        if (gain * (1.0 + lambda) < tolerance || longest < kStepTolerance) return true;
        Dense y = st.x;
        for (std::size_t i = 0; i < dn; ++i) y[i] = std::min(std::max(y[i] + delta[i], st.lo[i]), st.hi[i]);
        // Each single-mode gene starts from its lambda~ moved by its linear
        // response to the step, d lambda~ = -H^-1 C' delta; a flat gene from
        // its lambda~ (the response can carry it over to its other maximum).
        std::vector<double> mu0 = cur.mu, om0 = cur.omega;
        for (std::size_t g = 0; g < static_cast<std::size_t>(ng); ++g) {
          if (kinds[g] != GeneKind::kSingle) continue;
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
          mu0[g] -= inv.a11 * r1 + inv.a12 * r2;
          om0[g] -= inv.a12 * r1 + inv.a22 * r2;
        }
        evaluate(st.ctx, y, mu0, om0, cur.mu2, cur.omega2, &kinds, &st.trial);
        evaluated(st.trial);
        if (st.trial.ok && st.trial.f - cur.f > kLeastGain * gain) {
          const std::vector<char> next_held = held_at(st, y, st.trial);
          std::vector<double> next_schur = schur_of(st.trial, next_held);
          if (next_schur.empty()) return false;
          const double q = (st.trial.f - cur.f) / gain;
          const double r = 2 * std::min(q, 1.0) - 1;
          lambda = std::max(lambda * std::max(1.0 / 3, 1 - r * r * r), kLambdaMin);
          growth = 2.0;
          std::vector<double> taken(dn);
          for (std::size_t i = 0; i < dn; ++i) taken[i] = held[i] != 0 || next_held[i] != 0 ? 0.0 : y[i] - st.x[i];
          secant_update(taken, cur.grad, st.trial.grad, next_schur, &st.correction);
          st.x = std::move(y);
          std::swap(cur, st.trial);
          held = next_held;
          schur = std::move(next_schur);
          moved = true;
          break;
        }
        lambda = std::max(growth * lambda, kLambdaMin);
        growth *= 2;
        if (lambda > kLambdaMax) return false;
      }
      if (!moved) return false;
      ++eb.iterations;
    }
    return false;
  };

  // First the purities, the variance ratio and the priors, without the
  // departures (a layout of their own, so that the Schur complements are of
  // the purities' size).
  Stage first = stage_of(false);
  evaluate(first.ctx, first.x, ml.tumor_mean, omega0, {}, {}, &kinds, &first.cur);
  evaluated(first.cur);
  if (!first.cur.ok) return fall_back(KORVEL_EB_NOT_FINITE);
  eb.converged = maximise(first, kMaxSteps);
  eb.objective = first.cur.f;

  // Then, the purities held there, the departures and their variances, in
  // the layout with the departures: the point, and the secant correction
  // learnt so far, carried over.
  Stage st = stage_of(true);
  Context& ctx = st.ctx;
  const int effects = ctx.block - 1;
  const std::size_t dn = st.dense(), kb = static_cast<std::size_t>(ctx.block);
  const std::size_t h0 = static_cast<std::size_t>(ctx.hyper0()), ri = static_cast<std::size_t>(ctx.global());
  {
    const std::size_t d1 = first.dense(), h1 = static_cast<std::size_t>(first.ctx.hyper0());
    std::vector<std::size_t> to(d1);
    for (std::size_t i = 0; i < d1; ++i) {
      to[i] = i < jn ? i * kb : i < h1 ? ri : h0 + (i - h1);
      st.x[to[i]] = first.x[i];
    }
    for (std::size_t i = 0; i < d1; ++i) {
      for (std::size_t k = 0; k < d1; ++k) st.correction[to[i] * dn + to[k]] = first.correction[i * d1 + k];
    }
  }
  Evaluation& cur = st.cur;
  Dense& x = st.x;
  evaluate(ctx, x, first.cur.mu, first.cur.omega, first.cur.mu2, first.cur.omega2, &kinds, &cur);
  evaluated(cur);
  if (!cur.ok) return fall_back(KORVEL_EB_NOT_FINITE);

  auto is_departure = [&](std::size_t i) {
    return (i < ri && i % kb != 0) || (i == ri && !data.matched && ctx.has_global());
  };
  // The held parameters of the curvature at the result: those at a bound,
  // the priors' (whose uncertainty the purities' intervals leave out), and
  // with departures held those too.
  auto curvature_held = [&](bool hold_departures) {
    std::vector<char> held = cur.held;
    for (std::size_t i = 0; i < dn; ++i) {
      held[i] = st.lo[i] == st.hi[i] || x[i] <= st.lo[i] || x[i] >= st.hi[i] || i >= h0 ||
                (hold_departures && is_departure(i));
    }
    return held;
  };
  // The log purities and the departures, as indices of the dense layout,
  // and the share of the departures in the purities' variances at the
  // current point (the priors held, and what sits at a bound).
  std::vector<std::size_t> t_index, u_index;
  for (std::size_t i = 0; i < h0; ++i) {
    if (is_departure(i)) {
      u_index.push_back(i);
    } else if (i < ri && st.lo[i] < x[i] && x[i] < st.hi[i]) {
      t_index.push_back(i);
    }
  }
  auto variance_of = [&](std::size_t i) { return ctx.effect_var[i == ri ? 2 : i % kb - 1]; };
  std::vector<double> departure_var(dn, kNaN);
  auto share = [&]() {
    DepartureShare d;
    if (u_index.empty()) return d;
    std::vector<char> held(dn + 2 * static_cast<std::size_t>(ng), 0);
    for (std::size_t i = 0; i < dn; ++i) {
      held[i] = i >= h0 || (!is_departure(i) && i < ri && !(st.lo[i] < x[i] && x[i] < st.hi[i]));
    }
    for (std::size_t g = 0; g < static_cast<std::size_t>(ng); ++g) held[dn + 2 * g + 1] = cur.held[dn + 2 * g + 1];
    const std::vector<double> s = schur_of(cur, held);
    std::vector<double> least(u_index.size());
    for (std::size_t k = 0; k < u_index.size(); ++k) least[k] = 1.0 / variance_of(u_index[k]);
    if (!s.empty()) d = departure_share(s, st.correction, dn, t_index, u_index, least);
    for (std::size_t k = 0; k < d.departure_var.size(); ++k) departure_var[u_index[k]] = d.departure_var[k];
    return d;
  };
  // Each round maximises F over the departures alone, the purities and the
  // rest held (Levenberg-Marquardt as above: at the departures' start, 0,
  // F's curvature in them is often indefinite, the data pulling the
  // samples' profiles apart, so a plain Newton step fails there), by at
  // most kEffectFirstSteps steps in the first round and kEffectSteps after,
  // and updates the departures' variances by a step of penalized
  // quasi-likelihood (Breslow & Clayton 1993, "Approximate inference in
  // generalized linear mixed models", JASA 88, 9-25): each from its
  // departures' estimates u_j and their variances V_jj given the purities,
  // under a scaled inverse chi-square prior with kEffectPriorDf degrees of
  // freedom centred on its size kEffectSd,
  //   s^2 = min((nu0 kEffectSd^2 + sum over samples of (u_j^2 + V_jj)) / (nu0 + n),
  //             kMostEffectVar);
  // the prior's terms of the evaluation follow the new variances.
  const std::vector<double> lo_all = st.lo, hi_all = st.hi;
  for (std::size_t i = 0; i < dn; ++i) {
    if (!is_departure(i)) st.lo[i] = st.hi[i] = x[i];
  }
  for (int round = 0; round < kEffectRounds && effects > 0; ++round) {
    maximise(st, round == 0 ? kEffectFirstSteps : kEffectSteps);
    if (!cur.ok) return fall_back(KORVEL_EB_NOT_FINITE);
    if (share().added.empty()) break;
    double change = 0;
    std::vector<double> old(ctx.effect_var, ctx.effect_var + 3);
    for (int e = 0; e < effects; ++e) {
      double ss = 0;
      double count = 0;
      for (std::size_t i : u_index) {
        if (i == ri ? e != 2 : static_cast<int>(i % kb) - 1 != e) continue;
        ss += x[i] * x[i] + departure_var[i];
        count += 1;
      }
      const double next = std::min(
          (kEffectPriorDf * kEffectSd[e] * kEffectSd[e] + ss) / (kEffectPriorDf + count), kMostEffectVar);
      change = std::max(change, std::fabs(std::log(next / ctx.effect_var[e])));
      ctx.effect_var[e] = next;
    }
    for (std::size_t i : u_index) {
      const double was = old[i == ri ? 2 : i % kb - 1], now = variance_of(i);
      cur.f += -0.5 * (std::log(now) - std::log(was)) - 0.5 * x[i] * x[i] * (1.0 / now - 1.0 / was);
      cur.grad[i] -= x[i] * (1.0 / now - 1.0 / was);
      cur.info.dd[i * dn + i] += 1.0 / now - 1.0 / was;
    }
    if (change < kEffectTolerance) break;
  }
  st.lo = lo_all;
  st.hi = hi_all;
  eb.priors = priors_at(ctx, x).p;
  for (int e = 0; e < 3; ++e) eb.effect_sd[e] = e < effects ? std::sqrt(ctx.effect_var[e]) : kNaN;
  for (std::size_t j = 0; j < jn; ++j) {
    eb.tumor_offset.push_back(kb > 1 ? x[j * kb + 1] : 0.0);
    eb.tumor_strength.push_back(kb > 1 ? x[j * kb + 2] : 0.0);
    eb.normal_offset.push_back(kb > 3 ? x[j * kb + 3] : 0.0);
  }
  eb.shared_normal_offset = ctx.has_global() && !data.matched ? x[ri] : 0.0;

  // The curvature at the result must be positive definite there (the
  // departures and the priors held).
  const std::vector<double> v = model_inverse(cur, curvature_held(true), st.correction);
  if (v.empty()) return fall_back(KORVEL_EB_NOT_POSITIVE);
  const DepartureShare departures = share();
  std::vector<double> added(jn, 0.0);
  for (std::size_t k = 0; k < departures.added.size(); ++k) added[t_index[k] / kb] = departures.added[k];
  // The effective-genes factor from the scores with the departures held at
  // 0, where what the samples' departures share across genes shows in them
  // (at the departures' estimates it is largely taken out, and the factor
  // then leaves the intervals too narrow: on the departure recipe of
  // bench/README.md they held the truth 0.73 to 0.83 of the time).
  eb.variance_factor =
      effective_genes_factor(first.cur.scores, first.cur.score_slopes, first.ctx.block, nt, ng);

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
  eb.laplace_se.assign(jn, kNaN);
  for (std::size_t j = 0; j < jn; ++j) {
    const std::size_t i = j * kb;
    const double t = x[i];
    const int where = t <= st.lo[i] ? KORVEL_AT_LOWER : t >= st.hi[i] ? KORVEL_AT_UPPER : KORVEL_INSIDE;
    fit.at_bound[j] = where;
    fit.purity[j] = where == KORVEL_AT_LOWER   ? options.purity_lower
                    : where == KORVEL_AT_UPPER ? options.purity_upper
                                               : purity_of(t);
    if (where != KORVEL_INSIDE) {
      fit.purity_se[j] = kNaN;
      continue;
    }
    const double q = 1.0 - fit.purity[j];
    eb.laplace_se[j] = std::sqrt(v[i * dn + i] + added[j]) / q;
    const double exact = std::isfinite(ml.purity_se[j]) ? ml.purity_se[j] * (1.0 - ml.purity[j])
                                                         : std::sqrt(v[i * dn + i]);
    fit.purity_se[j] = std::sqrt((exact * exact + added[j]) * eb.variance_factor) / q;
  }
  fit.tumor_mean = cur.mu;
  for (std::size_t g = 0; g < static_cast<std::size_t>(ng); ++g) fit.tumor_var[g] = std::exp(cur.omega[g]);
  fit.matched_ratio = data.matched ? std::exp(x[ri]) : kNaN;
  return eb;
}

double eb_objective(const MlData& data, const KorvelMlOptions& options, bool variances, bool effects,
                    const double* effect_var, const std::vector<double>& dense,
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

EbPriors eb_priors(const MlData& data, const MlFit& ml) { return fit_priors(data, ml); }

// --- The C entry point -------------------------------------------------------

int korvel_eb_fit(const double* data, const int* groups, int n_samples, int n_genes, int matched,
                  const KorvelMlOptions* options, KorvelMlResult* r, KorvelEbReport* report) noexcept {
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
