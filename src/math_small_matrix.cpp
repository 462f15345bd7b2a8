// The small-matrix toolkit of the fits (see math_small_matrix.h). Callers:
// the exact fit's stray genes (ml_start_fit.cpp), the empirical-Bayes fit's
// gene profiles and Laplace terms (eb_gene.cpp) and both fits' damped steps.
#include "math_small_matrix.h"

#include <algorithm>
#include <cmath>

namespace korvel {
namespace {

// The bisection for the trust region's multiplier tau: its bracket lies in
// [0, hi], so 53 halvings take it below the spacing of doubles at hi, after
// which it stays put; 100 leave that a wide margin. The bracket's lower end
// is moved up by kTiny of its scale, so that b + tau I is never singular.
constexpr int kBisections = 100;
constexpr double kTiny = 1e-12;

}  // namespace

// The eigenvalue of the larger magnitude is mid + r or mid - r, whichever
// adds two numbers of one sign; the other is the determinant over it, which
// keeps its relative accuracy where the two differ widely (mid - r would
// lose the small one to cancellation: a block of a well-determined mean and
// a barely determined variance).
Eigen2 eigen(const Sym2& m) {
  Eigen2 e;
  const double half = 0.5 * (m.a11 - m.a22), r = std::hypot(half, m.a12),
               mid = 0.5 * (m.a11 + m.a22);
  const double det = m.a11 * m.a22 - m.a12 * m.a12;
  if (mid >= 0) {
    e.l2 = mid + r;
    e.l1 = e.l2 > 0 ? det / e.l2 : mid - r;
  } else {
    e.l1 = mid - r;
    e.l2 = det / e.l1;
  }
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

Sym2 compose(const Eigen2& e, double f1, double f2) {
  return Sym2{f1 * e.c * e.c + f2 * e.s * e.s, (f1 - f2) * e.c * e.s,
              f1 * e.s * e.s + f2 * e.c * e.c};
}

bool invert(const Sym2& m, bool one, Sym2* inv, double* log_det) {
  if (one) {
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

// Moré & Sorensen (1983, "Computing a trust region step", SIAM J. Sci.
// Stat. Comput. 4, 553-572) for two unknowns: in b's eigenbasis y_i = g_i /
// (l_i + tau) with the least tau >= max(0, -l1) that keeps y within the
// radius, found by bisection; in their hard case, g orthogonal to the
// eigenvector of a non-positive l1 with ||y(-l1)|| inside the radius, the
// step is completed to the boundary along that eigenvector. With one
// unknown the maximiser is the Newton step where b.a11 > 0 and it lies
// inside, else the boundary on the gradient's side.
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
    const double tiny = kTiny * (1.0 + std::fabs(e.l1) + std::fabs(e.l2));
    if (length(lo + tiny) <= radius) {
      // The hard case.
      tau = lo;
      z2 = c2 / (e.l2 + tau);
      z1 = std::sqrt(std::max(radius * radius - z2 * z2, 0.0));
      if (c1 < 0) z1 = -z1;
    } else {
      // For tau > lo, ||y(tau)|| <= ||g|| / (tau + l1), which falls to the
      // radius by hi = lo + ||g|| / radius: the root lies in (lo, hi], and
      // the bisection keeps ||y(hi)|| within the radius.
      double hi = lo + std::hypot(c1, c2) / radius + tiny;
      lo += tiny;
      for (int it = 0; it < kBisections; ++it) {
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
  return g1 * *y1 + g2 * *y2 -
         0.5 * (b.a11 * *y1 * *y1 + 2 * b.a12 * *y1 * *y2 + b.a22 * *y2 * *y2);
}

void Damping::taken(double q) {
  const double r = 2 * std::min(q, 1.0) - 1;
  lambda_ = std::max(lambda_ * std::max(1.0 / 3, 1 - r * r * r), least_);
  growth_ = 2.0;
}

bool Damping::refused() {
  lambda_ = std::max(growth_ * lambda_, retry_);
  growth_ *= 2;
  return !(lambda_ > most_);
}

}  // namespace korvel
