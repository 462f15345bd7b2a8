// One gene of the empirical-Bayes fit's integrated likelihood (eb_fit.cpp
// gives the model): the gene's prior terms, the profile of its tumor
// parameters at the dense point by trust-region steps in the prior's metric,
// the search for a second mode of a flat gene, and its Laplace term with the
// gradient and curvature it gives the dense parameters. Called by
// evaluate (eb_objective.cpp), one GeneProfile per thread.

#include "eb_objective.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "ml_moderated_variance.h"
#include "ml_start_fit.h"

namespace korvel {
namespace eb {
namespace {

// Profile of a gene: trust-region steps at most, and the region's radius in
// the prior's metric (in prior standard deviations): at first one, at least
// 1e-10 (a step shorter than that moves Q_g by less than its rounding) and
// at most 16 (no climb needs a longer one). Every step either moves the gene
// or shrinks the region fourfold, and 20 shrinks take it from its most below
// its least: 60 steps allow a long climb and that three times over, and a
// profile still climbing then keeps its best point.
constexpr int kProfileSteps = 60;
constexpr double kRadiusStart = 1.0;
constexpr double kRadiusMin = 1e-10;
constexpr double kRadiusMax = 16.0;
// The region's update (Nocedal & Wright 2006, "Numerical Optimization", 2nd
// ed., Springer, algorithm 4.1): a quarter of it after a step whose gain is
// less than a quarter of the model's, twice it (to the most) after one of
// more than three quarters that reached the region's edge.
constexpr double kShrinkBelow = 0.25, kShrink = 0.25;
constexpr double kGrowAbove = 0.75, kAtEdge = 0.99;

// A gene whose least curvature in the prior's metric is below kFlatCurvature
// at the first evaluation is searched for a second mode, from its omega moved
// by kRestart (log variance) each way; two maxima count as two modes when
// they lie more than kModesApart apart in the prior's metric. The curvature
// there is I + P^-1/2 J P^-1/2, at least 1 where J is positive
// semidefinite: below 1.5 the data add less than half the prior's curvature
// in some direction, along which the likelihood is nearly flat. A restart
// moves the tumor variance by a factor e, the width of the priors the data
// fit (their sd of omega is about 0.5 to 1), and maxima closer than 0.05
// prior sds are one to the profile's tolerance.
constexpr double kFlatCurvature = 1.5;
constexpr double kRestart = 1.0;
constexpr double kModesApart = 0.05;


double trace_product(const Sym2& a, const Sym2& b) {
  return a.a11 * b.a11 + 2 * a.a12 * b.a12 + a.a22 * b.a22;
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

void local_derivatives(const CellDerivatives& cd, double b, double shift, LocalDerivatives* out) {
  static constexpr int kParameterOf[kLocal] = {kCellTheta,      kCellTumorMean, kCellTumorMean,
                                               kCellNormalMean, kCellNu,        kCellNormalMean,
                                               kCellTumorMean,  kCellOmega};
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

}  // namespace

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
        0.5 * (g1 * (inv.a11 * g1 + inv.a12 * g2) + g2 * (inv.a12 * g1 + inv.a22 * g2)) <
            tolerance) {
      break;
    }
    double y1, y2;
    const double predicted = trust_region_step(b, g1, g2, held, radius, &y1, &y2);
    if (!(predicted > 0)) break;
    const double m_new = clamp(mu + y1 * r1, mu_lo_, mu_hi_),
                 o_new = clamp(omega + y2 * r2, om_lo_, om_hi_);
    const Local trial = local(g, m_new, o_new);
    const double ratio = (trial.q - cur.q) / predicted;
    if (ratio > kLeastGain) {
      mu = m_new;
      omega = o_new;
      cur = trial;
    }
    if (ratio < kShrinkBelow) {
      radius *= kShrink;
    } else if (ratio > kGrowAbove && std::hypot(y1, y2) > kAtEdge * radius) {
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
  mu_n_ = d.normal_mean[static_cast<std::size_t>(g)];
  // The exact fit's bounds of the gene's parameters.
  const Range mean = tumor_mean_range(d, g), variance = log_tumor_var_range(c_.options);
  mu_lo_ = mean.lo;
  mu_hi_ = mean.hi;
  om_lo_ = variance.lo;
  om_hi_ = variance.hi;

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
    if (!(eigen(Sym2{j.a11 * r1 * r1, j.a12 * r1 * r2, j.a22 * r2 * r2}).l1 < kFlatCurvature))
      return;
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
    const double apart =
        std::hypot((m_other - mu) * std::sqrt(m1), (o_other - omega) * std::sqrt(m2));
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
      other_.sample[k + q] = out->sample[k + q] =
          s1 * out->sample[k + q] + s2 * other_.sample[k + q];
    }
  }
  other_.g_ratio = out->g_ratio = s1 * out->g_ratio + s2 * other_.g_ratio;
  for (int a = 0; a < kHypers; ++a)
    other_.g_eta[a] = out->g_eta[a] = s1 * out->g_eta[a] + s2 * other_.g_eta[a];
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
    for (std::size_t q = 0; q < kb; ++q)
      out->score_slope[js * kBlockMax + q] = l.d2[kLMu][kBlockLocal[q]];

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
  auto scaled = [&](const Sym2& a) {
    return Sym2{a.a11 * r1 * r1, a.a12 * r1 * r2, a.a22 * r2 * r2};
  };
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
  // The log determinant's slopes at lambda~, and w = minus half its
  // derivative in lambda; v = H^-1 w.
  const LogDeterminant ld{slope, b, r1, r2, held};
  const double dlog_m2 = c_.priors.variances ? -1.0 : 0.0;  // d log m2 / d omega
  const double w_mu = -ld.half_change(dh_mu, 0.0, 0.0);
  const double w_om = held ? 0.0 : -ld.half_change(dh_om, 0.0, dlog_m2);
  const double v_mu = inv.a11 * w_mu + inv.a12 * w_om, v_om = inv.a12 * w_mu + inv.a22 * w_om;
  dense_terms(p, ld, v_mu, v_om, out);
  out->ok = std::isfinite(out->f);
}

GeneProfile::LogDeterminant::LogDeterminant(const Sym2& slope_, const Sym2& b_, double r1_,
                                            double r2_, bool held_)
    : slope(slope_), b(b_), r1(r1_), r2(r2_), held(held_),
      gb11(slope_.a11 * b_.a11 + slope_.a12 * b_.a12),
      gb22(slope_.a12 * b_.a12 + slope_.a22 * b_.a22) {}

// Half the derivative of the log determinant for a change dh of H and
// changes dl1, dl2 of the metric's logs: with E = -diag(dl1, dl2) / 2,
// d b = m^-1/2 dH m^-1/2 + E b + b E, so that
//   d log det = dl1 + dl2 + tr(G m^-1/2 dH m^-1/2) - dl1 (G b)_11 - dl2 (G b)_22,
// G the slope of log det b in b (b^-1 where log_curvature is log).
double GeneProfile::LogDeterminant::half_change(const Sym2& dh, double dl1, double dl2) const {
  if (held) dl2 = 0.0;
  const Sym2 scaled{dh.a11 * r1 * r1, dh.a12 * r1 * r2, dh.a22 * r2 * r2};
  return 0.5 * (dl1 + dl2 + trace_product(slope, scaled) - dl1 * gb11 - dl2 * gb22);
}

void GeneProfile::dense_terms(const PriorTerms& p, const LogDeterminant& ld, double v_mu,
                              double v_om, GeneResult* out) {
  const MlData& d = c_.data;
  const int nt = d.tumors;
  const std::size_t kb = static_cast<std::size_t>(c_.block);
  const bool held = ld.held;
  // A dense parameter's gradient: its partial derivative, the log
  // determinant's direct change and its change through lambda~.
  auto gradient = [&](const LocalDerivatives& l, int x) {
    return l.d1[x] - ld.half_change(curvature_change(l, x), 0.0, 0.0) + v_mu * l.d2[x][kLMu] +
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
      for (std::size_t q2 = 0; q2 < kb; ++q2)
        s[kBlockMax + q * kBlockMax + q2] = -l.d2[x][kBlockLocal[q2]];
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
    out->g_ratio += -ld.half_change(dh_ratio, 0.0, 0.0) + v_mu * d2_mu_ratio + v_om * d2_om_ratio;
    out->cross[2 * at] = -d2_mu_ratio;
    out->cross[2 * at + 1] = -d2_om_ratio;
  }
  // The priors' parameters: P's entries and the metric change with them.
  for (int a = 0; a < c_.hypers; ++a) {
    const Sym2 dp{p.dp_mm_eta[a], 0.0, p.dp_oo_eta[a]};
    const double dl1 = a == kLogShiftVar ? -1.0 : 0.0;
    const double dl2 = c_.priors.variances && (a == kLogVarScale || a == kLogVarDf) ? 1.0 : 0.0;
    out->g_eta[a] =
        p.g_eta[a] - ld.half_change(dp, dl1, dl2) + v_mu * p.mu_eta[a] + v_om * p.om_eta[a];
    const std::size_t at = static_cast<std::size_t>(c_.hyper0() + a);
    out->cross[2 * at] = -p.mu_eta[a];
    out->cross[2 * at + 1] = -p.om_eta[a];
    for (int b2 = 0; b2 < c_.hypers; ++b2) out->i_eta[a][b2] = p.i_eta[a][b2];
  }
  if (held) {
    for (std::size_t k = 1; k < out->cross.size(); k += 2) out->cross[k] = 0.0;
  }
}

}  // namespace eb
}  // namespace korvel
