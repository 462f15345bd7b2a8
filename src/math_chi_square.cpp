// The chi-square distribution: the regularised incomplete gamma functions and
// the chi-square quantile, for the rule that tells when the starts of the
// exact fit disagree (front_end_rules.cpp).
//
// The chi-square distribution function with df degrees of freedom is
// P(df / 2, x / 2). With F = x^a e^-x / Gamma(a):
//   P(a, x) = F * sum over n >= 0 of x^n / (a (a + 1) ... (a + n)),
// the series of Abramowitz & Stegun (1964), "Handbook of Mathematical
// Functions", 6.5.29, summed while x < a + 1, where its terms fall from the
// start; and beyond,
//   Q(a, x) = F * 1 / (x + 1 - a - 1 (1 - a) / (x + 3 - a - 2 (2 - a) / (x + 5 - a - ...))),
// the continued fraction of Abramowitz & Stegun 6.5.31 in its even form,
// evaluated forwards by the modified Lentz algorithm (Lentz 1976, "Generating
// Bessel functions in Mie scattering calculations using continued fractions",
// Applied Optics 15, 668-671; Thompson & Barnett 1986, "Coulomb and Bessel
// functions of complex arguments and order", J. Comput. Phys. 64, 490-509).
// Both need O(sqrt(a)) terms about x = a. The tail that is not summed is 1
// less the other, so the one asked for small is always the summed one.
//
// The quantile solves P(df / 2, x / 2) = p for x, or Q = 1 - p where that is
// the smaller, by Newton's method on a bracket that bisection keeps (Press,
// Teukolsky, Vetterling & Flannery 2007, "Numerical Recipes", 3rd ed., 9.4,
// rtsafe): the distribution function is increasing, so the bracket [lo, hi]
// with F(lo) < p < F(hi) only shrinks, and a Newton step that would leave it
// is replaced by its midpoint. It stops when a step changes x by less than
// 1e-15 relative. F's logarithm a log x - x - log Gamma(a) loses the digits
// of its terms' size (some 2e-12 relative at a = 2500), but the quantile's
// relative error is F's divided by x times the density there, which grows
// with df: some 1e-13 for df up to 2e4. R's qchisq agrees to 1e-12 relative
// over that range, as the tests check (the front ends need 1e-10).
//
// State: none.
#include "math_chi_square.h"

#include <cmath>
#include <limits>

namespace korvel {
namespace {

constexpr double kEpsilon = 1e-16;
constexpr double kTiny = 1e-300;  // Lentz's stand-in for a zero denominator
constexpr int kMaxTerms = 1000000;
constexpr int kMaxSteps = 400;

}  // namespace

void incomplete_gamma(double a, double x, double* p, double* q) {
  if (!(x > 0)) {
    *p = 0.0;
    *q = 1.0;
    return;
  }
  const double front = std::exp(a * std::log(x) - x - std::lgamma(a));
  if (x < a + 1.0) {
    double term = 1.0 / a, sum = term;
    for (int n = 1; n < kMaxTerms; ++n) {
      term *= x / (a + n);
      sum += term;
      if (term < sum * kEpsilon) break;
    }
    *p = front * sum;
    *q = 1.0 - *p;
    return;
  }
  double b = x + 1.0 - a, c = 1.0 / kTiny, d = 1.0 / b, h = d;
  for (int i = 1; i < kMaxTerms; ++i) {
    const double an = -i * (i - a);
    b += 2.0;
    d = an * d + b;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = b + an / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1.0 / d;
    const double step = d * c;
    h *= step;
    if (std::fabs(step - 1.0) < kEpsilon) break;
  }
  *q = front * h;
  *p = 1.0 - *q;
}

double chisq_quantile(double p, double df) {
  if (!(p > 0 && p < 1) || !(df > 0) || !std::isfinite(df)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  const double a = 0.5 * df;
  const bool upper = p > 0.5;  // solve in the smaller tail
  const double target = upper ? 1.0 - p : p;
  // g(x) = tail(x) - target, increasing in x for the lower tail and
  // decreasing for the upper; sign turns both into increasing.
  const double sign = upper ? -1.0 : 1.0;
  auto g = [&](double x) {
    double lower_tail, upper_tail;
    incomplete_gamma(a, 0.5 * x, &lower_tail, &upper_tail);
    return sign * ((upper ? upper_tail : lower_tail) - target);
  };
  // The density of x: (x / 2)^(a - 1) e^(-x / 2) / (2 Gamma(a)).
  auto density = [&](double x) {
    return 0.5 * std::exp((a - 1.0) * std::log(0.5 * x) - 0.5 * x - std::lgamma(a));
  };
  // The bracket: g(0) < 0; hi doubles until g(hi) > 0.
  double lo = 0.0, hi = df + 10.0 * std::sqrt(2.0 * df) + 10.0;
  while (g(hi) < 0) {
    lo = hi;
    hi *= 2.0;
  }
  double x = df;
  if (!(x > lo && x < hi)) x = 0.5 * (lo + hi);
  for (int it = 0; it < kMaxSteps; ++it) {
    const double gx = g(x);
    if (gx == 0) return x;
    if (gx < 0) {
      lo = x;
    } else {
      hi = x;
    }
    const double f = density(x);
    double next = f > 0 ? x - gx / f : 0.5 * (lo + hi);
    if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
    const double change = std::fabs(next - x);
    x = next;
    if (change <= 1e-15 * x || hi - lo <= 1e-15 * x) break;
  }
  return x;
}

}  // namespace korvel
