// Moderated per-gene variances: the empirical Bayes estimate of Smyth (2004),
// "Linear models and empirical Bayes methods for assessing differential
// expression in microarray experiments", Statistical Applications in Genetics
// and Molecular Biology 3(1), Article 3.
//
// Each gene's sample variance s2_g on d degrees of freedom is taken as a draw
// of var_g (d / chi2_d), with var_g itself from a scaled inverse chi-square
// prior with d0 degrees of freedom and scale s0^2. The prior is fitted by the
// method of moments on the log scale (Smyth's section 6.2): with
//   e_g = log s2_g - digamma(d / 2) + log(d / 2),
// the mean of e_g estimates log s0^2 - digamma(d0 / 2) + log(d0 / 2) and its
// variance less trigamma(d / 2) estimates trigamma(d0 / 2). Where that
// variance is not positive the genes vary no more than sampling explains: d0
// is infinite and s0^2 = exp(mean e). The posterior variance of a gene is
//   (d0 s0^2 + d s2_g) / (d0 + d).
// Genes whose sample variance is below 1e-5 times the median take no part in
// fitting the prior (log 0 is not a number), but are moderated like the rest.
//
// digamma, trigamma and tetragamma: the recurrence psi(x) = psi(x + 1) - 1/x
// (and its derivatives) up to x >= 10, then the asymptotic series in the
// Bernoulli numbers (Abramowitz & Stegun 6.3.18, 6.4.11), truncated after the
// x^-12 term: relative error below 1e-13. trigamma_inverse: Newton's method on
// 1 / trigamma(y) = 1 / x from y = 0.5 + 1 / x, which decreases monotonically
// to the root (Smyth 2004, appendix).
//
// State: none. Callers: the fit's data preparation (ml_fit.cpp).
#include <algorithm>
#include <cmath>
#include <limits>

#include "ml_moderated_variance.h"

namespace korvel {
namespace {

constexpr double kShift = 10.0;
// Sample variances below this share of the median take no part in the prior.
constexpr double kTinyShare = 1e-5;

}  // namespace

double digamma(double x) {
  double r = 0;
  while (x < kShift) {
    r -= 1.0 / x;
    x += 1.0;
  }
  const double x2 = 1.0 / (x * x);
  return r + std::log(x) - 0.5 / x -
         x2 * (1.0 / 12 - x2 * (1.0 / 120 - x2 * (1.0 / 252 - x2 * (1.0 / 240 - x2 * (1.0 / 132)))));
}

double trigamma(double x) {
  double r = 0;
  while (x < kShift) {
    r += 1.0 / (x * x);
    x += 1.0;
  }
  const double x2 = 1.0 / (x * x);
  return r + 1.0 / x + 0.5 * x2 +
         x2 / x * (1.0 / 6 - x2 * (1.0 / 30 - x2 * (1.0 / 42 - x2 * (1.0 / 30 - x2 * (5.0 / 66)))));
}

double tetragamma(double x) {
  double r = 0;
  while (x < kShift) {
    r -= 2.0 / (x * x * x);
    x += 1.0;
  }
  const double x2 = 1.0 / (x * x);
  return r - x2 - x2 / x -
         x2 * x2 * (0.5 - x2 * (1.0 / 6 - x2 * (1.0 / 6 - x2 * (3.0 / 10 - x2 * (5.0 / 6)))));
}

double trigamma_inverse(double x) {
  if (x > 1e7) return 1.0 / std::sqrt(x);
  if (x < 1e-6) return 1.0 / x;
  double y = 0.5 + 1.0 / x;
  for (int it = 0; it < 50; ++it) {
    const double tri = trigamma(y);
    const double dif = tri * (1.0 - tri / x) / tetragamma(y);
    y += dif;
    if (-dif / y < 1e-8) break;
  }
  return y;
}

VariancePrior fit_variance_prior(const std::vector<double>& s2, double df) {
  VariancePrior prior;
  std::vector<double> sorted;
  for (double v : s2) {
    if (std::isfinite(v)) sorted.push_back(v);
  }
  if (sorted.empty()) return prior;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  const double median = n % 2 == 1 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
  const double least = kTinyShare * median;
  const double shift = -digamma(0.5 * df) + std::log(0.5 * df);
  // e_g in gene order, so that the sums do not depend on the sort.
  std::vector<double> e;
  for (double v : s2) {
    if (std::isfinite(v) && v > least && v > 0) e.push_back(std::log(v) + shift);
  }
  if (e.size() < 2) return prior;
  double mean = 0;
  for (double x : e) mean += x;
  mean /= static_cast<double>(e.size());
  double ss = 0;
  for (double x : e) ss += (x - mean) * (x - mean);
  const double spread = ss / static_cast<double>(e.size() - 1) - trigamma(0.5 * df);
  prior.genes = static_cast<int>(e.size());
  if (spread > 0) {
    prior.df = 2.0 * trigamma_inverse(spread);
    prior.var = std::exp(mean + digamma(0.5 * prior.df) - std::log(0.5 * prior.df));
  } else {
    prior.df = std::numeric_limits<double>::infinity();
    prior.var = std::exp(mean);
  }
  return prior;
}

double moderated_variance(double s2, double df, const VariancePrior& prior) {
  if (prior.genes == 0) return s2;
  if (std::isinf(prior.df)) return prior.var;
  return (prior.df * prior.var + df * s2) / (prior.df + df);
}

}  // namespace korvel
