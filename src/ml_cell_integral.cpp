// The exact likelihood of one cell of a tumor sample, and the posterior
// moments of its normal and tumor parts given the cell's value.
//
// Model. z = log2 y with y = (1 - pi) 2^a + pi 2^b, where a ~ Normal(mu_n,
// var_n) and b ~ Normal(mu_t, var_t) are independent (log2 scale). Split y by
// the logit t of its tumor share s = pi 2^b / y. Given z and t,
//   a(t) = z - log2(1 - pi) - log2(1 + e^t),
//   b(t) = z - log2(pi)     - log2(1 + e^-t),
// and the map (a, b) -> (z, t) has the Jacobian ln 2 everywhere, so
//   f(z) = (1 / ln 2) * integral over t of phi(a(t); mu_n, var_n) phi(b(t); mu_t, var_t).
// With e = a - mu_n, d = b - mu_t and h(t) = -e^2 / (2 var_n) - d^2 / (2 var_t),
//   h'(t) = F(t) / ln 2,  F = s e / var_n - (1 - s) d / var_t,
//   h''(t) = F'(t) / ln 2, F' = s(1 - s)(e / var_n + d / var_t)
//                              - (s^2 / var_n + (1 - s)^2 / var_t) / ln 2.
// F > 0 as t -> -infinity and F < 0 as t -> +infinity. At a zero of F, e and d
// have the same sign; where both are negative F' < 0, so h has one maximum
// unless there are t where a > mu_n and b > mu_t at once and e and d grow
// large enough there (a "high" cell, whose value exceeds what both parts
// explain; the test is below). Only high cells can have two modes.
//
// Quadrature. The integrand exp(h) is analytic in a strip about the real
// axis and decays like a Gaussian on both sides, so the trapezoid rule on an
// equally spaced grid converges geometrically in the inverse step (Trefethen &
// Weideman 2014, "The exponentially convergent trapezoidal rule", SIAM Review
// 56, 385-458): halving the step roughly squares the error. The grid is
// centred on a maximum of h, found by Newton's method on F with bisection
// safeguards, and its first step is the width 1 / sqrt(-h'') there.
//   - One mode: the grid runs out from the maximum until h is kTail below it.
//   - High cell: the grid covers the whole window outside which h is surely
//     kTail below the maximum found: with K^2 = 2 (kTail - h_max), d > -K sd_t
//     and e > -K sd_n there, which bounds t from both sides in closed form.
// The step is halved until two successive sums agree within kAgree (the finer
// sum is then accurate to about kAgree^2), at least once and at most
// kMaxLevels times. The posterior moments are the same trapezoid sums with
// the integrand times powers of e and d, summed in the same pass about the
// mode's e and d and then turned into central moments. The coarse rule, for
// the fit's early iterations, takes one level with a step of 0.7 widths and
// does not refine it.
//
// State: none; the node buffer is the caller's workspace. Callers: the fit
// (ml_fit.cpp) on every thread, the tests and the benchmarks.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base.h"
#include "math_pair.h"
#include "ml_cell_integral.h"

namespace korvel {
namespace {

constexpr double kLogTwoPi = 1.8378770664093453;
constexpr int kTableOrder = CellMomentTable::kOrder;
constexpr double kLogLn2 = -0.36651292058166435;  // log(ln 2)

// The integrand is cut where h is this far below its maximum (e^-30 = 1e-13).
constexpr double kTail = 30.0;
// Two successive trapezoid sums that agree this closely end the refinement.
constexpr double kAgree = 1e-5;
constexpr int kMaxLevels = 12;
// The first step, in widths 1 / sqrt(-h'') at the maximum; the one step of
// the coarse rule (no refinement, relative error about 1e-8 on cells of the
// usual shapes).
constexpr double kFirstStep = 1.0;
constexpr double kCoarseStep = 0.7;
// At most this many nodes per side when walking out from a single mode, and
// on the first level of a high cell's window.
constexpr int kMaxSideNodes = 4096;
constexpr int kMaxWindowNodes = 2048;
constexpr int kMaxModeIterations = 200;
// Nodes are evaluated in batches of at most kBatch; walking out from the mode,
// kMoreNodes at a time after the first guess.
constexpr int kBatch = 16;
constexpr long kMoreNodes = 3;

// The cell in the form the integrand needs: e(t) = e0 - sp(t) / ln 2 and
// d(t) = d0 - (sp(t) - t) / ln 2, sp(t) = log(1 + e^t).
struct Shape {
  double e0, d0, inv_vn, inv_vt;
};

// log(1 + e^t) and the logistic e^t / (1 + e^t), from one exponential.
inline void softplus(double t, double* sp, double* s) {
  const double x = std::exp(-std::fabs(t));
  const double l = std::log1p(x);
  if (t >= 0) {
    *sp = t + l;
    *s = 1.0 / (1.0 + x);
  } else {
    *sp = l;
    *s = x / (1.0 + x);
  }
}

inline double softplus(double t) {
  return std::max(t, 0.0) + std::log1p(std::exp(-std::fabs(t)));
}

inline double log_integrand_at(const Shape& c, double t, double sp, double* e, double* d) {
  *e = c.e0 - sp * kInvLn2;
  *d = c.d0 - (sp - t) * kInvLn2;
  return -0.5 * (*e * *e * c.inv_vn + *d * *d * c.inv_vt);
}

inline double log_integrand(const Shape& c, double t, double* e, double* d) {
  return log_integrand_at(c, t, softplus(t), e, d);
}

// The nodes t0, t0 + h, t0 + 2h, ... with exp(-|t|) carried along as a
// running product, restarted from its exponential wherever t changes sign, so
// that each node needs one logarithm for log(1 + e^t) and no exponential.
class Walk {
 public:
  Walk(double t0, double h) : t_(t0), h_(h) { restart(); }
  double t() const { return t_; }
  double x() const { return x_; }  // exp(-|t|)
  void advance() {
    const double next = t_ + h_;
    const bool flip = (next < 0) != negative_;
    t_ = next;
    if (flip) {
      restart();
    } else {
      x_ *= ratio_;
    }
  }

 private:
  void restart() {
    negative_ = t_ < 0;
    x_ = std::exp(-std::fabs(t_));
    ratio_ = std::exp(negative_ ? h_ : -h_);
  }
  double t_, h_, x_ = 0, ratio_ = 0;
  bool negative_ = false;
};

// F and F' (see the head of the file) at t.
inline void slope(const Shape& c, double t, double* f, double* fp) {
  double sp, s;
  softplus(t, &sp, &s);
  const double e = c.e0 - sp * kInvLn2;
  const double d = c.d0 - (sp - t) * kInvLn2;
  const double re = e * c.inv_vn, rd = d * c.inv_vt;
  *f = s * re - (1.0 - s) * rd;
  *fp = s * (1.0 - s) * (re + rd) - (s * s * c.inv_vn + (1.0 - s) * (1.0 - s) * c.inv_vt) * kInvLn2;
}

// log(e^q - 1) for q > 0, without overflow.
inline double log_expm1(double q) { return q > 36.0 ? q + std::log1p(-std::exp(-q)) : std::log(std::expm1(q)); }

// A maximum of h: Newton's method on F, kept inside the bracket of the sign
// changes seen so far, bisecting (or stepping out, doubling) where a Newton
// step would leave it or h is not concave. The width there is
// sqrt(ln 2 / -F').
double find_mode(const Shape& c, double t) {
  double lo = -kInf, hi = kInf, jump = 1.0;
  for (int it = 0; it < kMaxModeIterations; ++it) {
    double f, fp;
    slope(c, t, &f, &fp);
    if (f > 0) {
      lo = t;
    } else if (f < 0) {
      hi = t;
    } else {
      return t;
    }
    double next = fp < 0 ? t - f / fp : std::numeric_limits<double>::quiet_NaN();
    if (!(next > lo && next < hi)) {
      if (std::isfinite(lo) && std::isfinite(hi)) {
        next = 0.5 * (lo + hi);
      } else {
        next = f > 0 ? t + jump : t - jump;
        jump *= 2.0;
      }
    }
    // The grid only needs its centre near the maximum: stop when the step is
    // below a thousandth of the width there (the next would be a millionth).
    const bool done = fp < 0 && (next - t) * (next - t) * -fp <= 1e-6 * kLn2;
    t = next;
    if (done) break;
  }
  return t;
}

// The sums of w u^i v^j, i + j <= kTableOrder, row by row: row i holds
// j = 0 .. kTableOrder - i at kRawRow[i] + j, padded to an even length so that
// the rows go two sums at a time.
constexpr int kRawRow[kTableOrder + 2] = {0, 8, 14, 20, 24, 28, 30, 32};
constexpr int kRawSums = kRawRow[kTableOrder + 1];

// Sums of the integrand times powers of u = e - e_mode and v = d - d_mode,
// taken about the mode so that no sum is large beside the central moments
// formed from them.
struct MomentSums {
  // The sum of w, and the sums of w times u, v, u^2, uv, ..., paired as the
  // pairs' names say (lane 0 first): each a chain of its own in node order.
  double g = 0;
  Pair u_v = {}, uu_uv = {}, uvv_vvv = {}, vv_vvvv = {};
  Pair uuu_uuv = {}, uuuu_uuvv = {};  // with the normal moments
  // With every moment up to the sixth asked for: the sums of w u^i v^j (see
  // kRawRow), each a chain of its own in node order, two to a pair.
  Pair raw[kRawSums / 2] = {};
  double raw_at(int i, int j) const { return raw[(kRawRow[i] + j) / 2][(kRawRow[i] + j) % 2]; }
  template <bool kMoments, bool kNormalMoments, bool kTable>
  void add(double w, double x, double y) {
    g += w;
    if (!kMoments) return;
    if (kTable) {
      // Row i adds (w x^i) y^j, the powers formed one factor at a time.
      const double x2 = x * x, x3 = x2 * x, x4 = x3 * x, x5 = x4 * x, x6 = x5 * x;
      const double y2 = y * y, y3 = y2 * y, y4 = y3 * y, y5 = y4 * y, y6 = y5 * y, y7 = y6 * y;
      const Pair p01 = {1.0, y}, p23 = {y2, y3}, p45 = {y4, y5}, p67 = {y6, y7};
      const double wx[kTableOrder + 1] = {w * 1.0, w * x, w * x2, w * x3, w * x4, w * x5, w * x6};
      Pair* r = raw;
      for (int i = 0; i <= kTableOrder; ++i) {
        const Pair b = {wx[i], wx[i]};
        const int pairs = (kRawRow[i + 1] - kRawRow[i]) / 2;
        *r++ += b * p01;
        if (pairs > 1) *r++ += b * p23;
        if (pairs > 2) *r++ += b * p45;
        if (pairs > 3) *r++ += b * p67;
      }
    }
    // The terms of the scalar sums, with their factors in the same order:
    // w x, w y; (w x) x, (w x) y; ((w y) y) x, ((w y) y) y; (w y) y,
    // (((w y) y) y) y; and ((w x) x) x, ((w x) x) y, then each times x, y.
    const Pair xy = {x, y};
    const Pair t1 = w * xy;
    const Pair t2 = t1[0] * xy;
    const double wyy = t1[1] * y;
    const Pair t3 = wyy * xy;
    const Pair one_y = {1.0, y};
    const Pair t4 = Pair{wyy, t3[1]} * one_y;
    u_v += t1;
    uu_uv += t2;
    uvv_vvv += t3;
    vv_vvvv += t4;
    if (kNormalMoments) {
      const Pair t5 = t2[0] * xy;
      uuu_uuv += t5;
      uuuu_uuvv += t5 * xy;
    }
  }
};

// Can the cell have two modes? e > 0 below t = log(2^e0 - 1) and d > 0
// above t = -log(2^d0 - 1), both at once where (2^e0 - 1)(2^d0 - 1) > 1. On
// that stretch e < e_max = e0 - d0 + log2(2^d0 - 1) (its value where d = 0)
// and d < d_max = d0 - e0 + log2(2^e0 - 1), and since s^2 / var_n +
// (1 - s)^2 / var_t >= 2 s (1 - s) / sqrt(var_n var_t), F' < 0 at every zero
// of F when e_max / var_n + d_max / var_t < 2 / (ln 2 sqrt(var_n var_t)): one
// mode. Only the other cells ("high" ones) may have two.
bool may_have_two_modes(const Shape& c) {
  if (!(c.e0 > 0 && c.d0 > 0)) return false;
  const double pe = std::expm1(c.e0 * kLn2), pd = std::expm1(c.d0 * kLn2);
  if (!(pe * pd > 1.0)) return false;
  const double e_max = c.e0 - c.d0 + std::log2(pd), d_max = c.d0 - c.e0 + std::log2(pe);
  return e_max * c.inv_vn + d_max * c.inv_vt >= 2.0 * kInvLn2 * std::sqrt(c.inv_vn * c.inv_vt);
}

// The posterior moments of the sums about the mode (e_mode, d_mode): the
// central moments that out asks for, and with kTable the table of every
// central moment up to kTableOrder.
template <bool kNormalMoments, bool kTable>
void central_moments(const MomentSums& sums, double e_mode, double d_mode, CellPosterior* out,
                     CellMomentTable* table) {
  // Raw moments about the mode, then central moments about the means.
  const double w = 1.0 / sums.g;
  const double a = sums.u_v[0] * w, b = sums.u_v[1] * w;  // posterior means of u and v
  const double uu = sums.uu_uv[0] * w, uv = sums.uu_uv[1] * w, vv = sums.vv_vvvv[0] * w;
  const double vvv = sums.uvv_vvv[1] * w, vvvv = sums.vv_vvvv[1] * w, uvv = sums.uvv_vvv[0] * w;
  out->mean_e = e_mode + a;
  out->mean_d = d_mode + b;
  out->var_e = uu - a * a;
  out->cov_ed = uv - a * b;
  out->var_d = vv - b * b;
  out->m3_d = vvv - 3 * b * vv + 2 * b * b * b;
  out->m4_d = vvvv - 4 * b * vvv + 6 * b * b * vv - 3 * b * b * b * b;
  out->c_e_d2 = uvv - a * vv - 2 * b * uv + 2 * a * b * b;
  if (kNormalMoments) {
    const double uuu = sums.uuu_uuv[0] * w, uuuu = sums.uuuu_uuvv[0] * w;
    const double uuv = sums.uuu_uuv[1] * w, uuvv = sums.uuuu_uuvv[1] * w;
    out->m3_e = uuu - 3 * a * uu + 2 * a * a * a;
    out->m4_e = uuuu - 4 * a * uuu + 6 * a * a * uu - 3 * a * a * a * a;
    out->c_e2_d = uuv - b * uu - 2 * a * uv + 2 * a * a * b;
    out->c_e2_d2 = uuvv - 2 * b * uuv - 2 * a * uvv + b * b * uu + 4 * a * b * uv + a * a * vv -
                   3 * a * a * b * b;
  } else {
    out->m3_e = out->m4_e = out->c_e2_d = out->c_e2_d2 = 0.0;
  }
  if (!kTable) return;
  // Central moments from the raw ones about the mode: with u = e - e_mode =
  // (e - mean_e) + a and v likewise, E[(u - a)^i (v - b)^j] =
  // sum over p <= i, q <= j of C(i, p) C(j, q) (-a)^(i - p) (-b)^(j - q) E[u^p v^q].
  double pa[kTableOrder + 1], pb[kTableOrder + 1];
  pa[0] = pb[0] = 1.0;
  for (int k = 1; k <= kTableOrder; ++k) {
    pa[k] = -a * pa[k - 1];
    pb[k] = -b * pb[k - 1];
  }
  static constexpr double kChoose[kTableOrder + 1][kTableOrder + 1] = {
      {1, 0, 0, 0, 0, 0, 0},    {1, 1, 0, 0, 0, 0, 0},     {1, 2, 1, 0, 0, 0, 0},
      {1, 3, 3, 1, 0, 0, 0},    {1, 4, 6, 4, 1, 0, 0},     {1, 5, 10, 10, 5, 1, 0},
      {1, 6, 15, 20, 15, 6, 1}};
  for (int i = 0; i <= kTableOrder; ++i) {
    for (int j = 0; i + j <= kTableOrder; ++j) {
      double c = 0;
      for (int p = 0; p <= i; ++p) {
        for (int q = 0; q <= j; ++q) {
          c += kChoose[i][p] * kChoose[j][q] * pa[i - p] * pb[j - q] * (sums.raw_at(p, q) * w);
        }
      }
      table->c[i][j] = c;
    }
  }
  table->c[0][0] = 1.0;
  table->c[1][0] = table->c[0][1] = 0.0;
}

// The cell integral with the moments asked for fixed at compile time, so
// that the loop over the nodes carries no test of them.
template <bool kMoments, bool kNormalMoments, bool kTable>
void integrate(const MixtureCell& cell, bool coarse, CellWorkspace& work, CellPosterior* out,
               CellMomentTable* table) {
  const Shape c{cell.z - cell.log2_rest - cell.mu_n, cell.z - cell.log2_pi - cell.mu_t,
                1.0 / cell.var_n, 1.0 / cell.var_t};
  const double sd_n = std::sqrt(cell.var_n), sd_t = std::sqrt(cell.var_t);

  // Start where both parts deviate equally from their means (e = d).
  const double mode = find_mode(c, kLn2 * (c.e0 - c.d0));
  double e_mode, d_mode;
  const double h_mode = log_integrand(c, mode, &e_mode, &d_mode);
  double f, fp;
  slope(c, mode, &f, &fp);
  // The width at the maximum; where h is not strictly concave there, the
  // narrowest width the integrand can have with e and d near their means.
  const double curvature = fp < 0 ? -fp * kInvLn2 : (c.inv_vn + c.inv_vt) * kInvLn2 * kInvLn2;
  double step = (coarse ? kCoarseStep : kFirstStep) / std::sqrt(curvature);

  const bool high = may_have_two_modes(c);

  double ref = h_mode;  // the integrand is summed as exp(h - ref)
  MomentSums sums;
  // n nodes of a walk, in passes over the batch (the logarithms, the
  // integrand, the exponentials, the sums) so that the calls of one pass
  // overlap; the sums in node order. Gives h at the last node.
  auto run = [&](Walk& w, long n) {
    double last = 0;
    while (n > 0) {
      const int m = static_cast<int>(std::min<long>(n, kBatch));
      double t[kBatch], sp[kBatch], e[kBatch], d[kBatch], g[kBatch];
      for (int i = 0; i < m; ++i, w.advance()) {
        t[i] = w.t();
        sp[i] = w.x();
      }
      // log(1 + x) rather than log1p(x): what matters is the absolute error
      // of e and d, and the rounding of 1 + x costs at most 1e-16 of that.
      for (int i = 0; i < m; ++i) sp[i] = std::max(t[i], 0.0) + std::log(1.0 + sp[i]);
      for (int i = 0; i < m; ++i) g[i] = log_integrand_at(c, t[i], sp[i], &e[i], &d[i]);
      last = g[m - 1];
      for (int i = 0; i < m; ++i) g[i] = std::exp(g[i] - ref);
      for (int i = 0; i < m; ++i) sums.add<kMoments, kNormalMoments, kTable>(g[i], e[i] - e_mode, d[i] - d_mode);
      n -= m;
    }
    return last;
  };

  long k_lo, k_hi;  // the first level's nodes: mode + k step, k_lo <= k <= k_hi
  double left;      // the first level's leftmost node
  int nodes = 0;
  if (!high) {
    // Out from the mode on each side until h is kTail below its maximum: as
    // many nodes as a Gaussian of the mode's width needs, then more in small
    // batches while the last is still above the cut (h falls monotonically).
    Walk centre(mode, step);
    run(centre, 1);
    // (A curvature that is not a number, from parameters that are not, gives
    // one node and the batches after it.)
    const double width = std::sqrt(2.0 * kTail) * std::sqrt(curvature) * step;
    const long guess = width < 0x1p62 ? static_cast<long>(width) + 1 : 1;
    k_hi = 0;
    Walk right(mode + step, step);
    for (long n = guess; k_hi < kMaxSideNodes; n = kMoreNodes) {
      k_hi += n;
      if (!(run(right, n) > h_mode - kTail)) break;
    }
    k_lo = 0;
    Walk leftward(mode - step, -step);
    for (long n = guess; -k_lo < kMaxSideNodes; n = kMoreNodes) {
      k_lo -= n;
      if (!(run(leftward, n) > h_mode - kTail)) break;
    }
    left = mode + static_cast<double>(k_lo) * step;
    nodes = static_cast<int>(k_hi - k_lo + 1);
  } else {
    const double big_k = std::sqrt(2.0 * (kTail - h_mode));
    const double t_lo = -log_expm1((c.d0 + big_k * sd_t) * kLn2);
    const double t_hi = log_expm1((c.e0 + big_k * sd_n) * kLn2);
    // Addition: a step no wider than the narrowest width the integrand has
    // near the means of both parts, since a second mode may be narrower than
    // the first.
    step = std::min(step, kFirstStep * kLn2 * std::min(sd_n, sd_t));
    step = std::max(step, (t_hi - t_lo) / kMaxWindowNodes);
    k_lo = static_cast<long>(std::floor((t_lo - mode) / step));
    k_hi = static_cast<long>(std::ceil((t_hi - mode) / step));
    left = mode + static_cast<double>(k_lo) * step;
    // The first level's largest value becomes the reference, so that no
    // exponential overflows where a second mode is higher than the first.
    std::vector<CellWorkspace::Node>& first = work.nodes;
    first.clear();
    double h_max = h_mode;
    Walk w(left, step);
    for (long k = k_lo; k <= k_hi; ++k, w.advance()) {
      double e, d;
      const double sp = std::max(w.t(), 0.0) + std::log(1.0 + w.x());
      const double h = log_integrand_at(c, w.t(), sp, &e, &d);
      h_max = std::max(h_max, h);
      first.push_back({h, e, d});
    }
    ref = h_max;
    for (const CellWorkspace::Node& n : first) {
      sums.add<kMoments, kNormalMoments, kTable>(std::exp(n.g - ref), n.e - e_mode, n.d - d_mode);
    }
    nodes = static_cast<int>(first.size());
  }

  // Halve the step until two successive sums agree.
  double total = step * sums.g;
  bool converged = false;
  long intervals = k_hi - k_lo;
  for (int level = 1; level <= (coarse ? 0 : kMaxLevels); ++level) {
    step *= 0.5;
    Walk w(left + step, 2 * step);
    run(w, intervals);
    nodes += static_cast<int>(intervals);
    intervals *= 2;
    const double finer = step * sums.g;
    const bool agree = std::fabs(finer - total) <= kAgree * finer;
    total = finer;
    if (agree) {
      converged = true;
      break;
    }
  }

  out->log_density = ref + std::log(total) - kLogTwoPi - 0.5 * std::log(cell.var_n * cell.var_t) -
                     kLogLn2;
  out->nodes = nodes;
  out->converged = converged;
  if (kMoments) central_moments<kNormalMoments, kTable>(sums, e_mode, d_mode, out, table);
}

}  // namespace

void integrate_cell(const MixtureCell& cell, bool moments, bool normal_moments,
                    CellWorkspace& work, CellPosterior* out, bool coarse) {
  if (!moments) {
    integrate<false, false, false>(cell, coarse, work, out, nullptr);
  } else if (!normal_moments) {
    integrate<true, false, false>(cell, coarse, work, out, nullptr);
  } else {
    integrate<true, true, false>(cell, coarse, work, out, nullptr);
  }
}

void integrate_cell(const MixtureCell& cell, CellWorkspace& work, CellPosterior* out,
                    CellMomentTable* table, bool coarse) {
  integrate<true, true, true>(cell, coarse, work, out, table);
}

}  // namespace korvel
