// Likelihoods of the tumor proportions pi given the per-gene estimates.
//
// Convolution likelihood (tdensity, tdistval): the observed linear value of a
// mixed cell is y = (1 - pi) N + pi T with log2 N ~ Normal(muN, varN) and
// log2 T ~ Normal(muT, varT); its density is the convolution of the densities of
// the normal part y - x and of the tumor part x, integrated numerically over
// x in [1, y] by a left-point rule. tdistval sums the natural logarithms of the
// cells' integrals and normalises the sum by nCalc * intx; the joint fit
// maximises it. All estimates must be on the log2 scale.
//
// Log-scale normal likelihood (ndensity, normdistval): the log2 value of a mixed
// cell is normal with mean (1 - pi) muN + pi muT and variance
// (1 - pi)^2 varN + pi^2 varT; no integration.
//
// State: reads the run state; tdistval writes nSpace. Caller: the objectives of
// the joint fits.
#include <cmath>
#include <cstdint>

#include "internal.h"

namespace korvel {
namespace {

// Result of tdistval when no cell was informative (nCalc <= 0); the joint fit
// sees the flat objective 1e15 and keeps its first start.
constexpr double kNoInformativeCell = -1e15;

// Points of the fixed grid (nHuman == 1).
constexpr int kFixedGridPoints = 50;

// Deviation window |log2 y - muN| of the adaptive grid, both bounds strict.
constexpr double kMinDeviation = 1.0;
constexpr double kMaxDeviation = 5.0;

// Points per unit of linear value of the adaptive grid, by |y|.
double adaptive_multiplier(double y) {
  const double a = std::fabs(y);
  if (a < 8) return 16;
  if (a < 16) return 12;
  if (a < 64) return 8;
  if (a < 256) return 4;
  if (a < 512) return 2;
  return 1;
}

// The nearest integer to m * y, halves away from zero, as a 32-bit count. A
// count beyond the 32-bit range is taken as the most negative int, which is
// what the conversion gives on common hardware: such a cell is not integrated
// (its grid would hold billions of points).
int adaptive_points(double y) {
  const double n = std::round(adaptive_multiplier(y) * y);
  if (!(n >= -2147483648.0 && n <= 2147483647.0)) return INT32_MIN;
  return static_cast<int>(n);
}

// Left-point rule over [1, y] with n points: sum of tdensity(x_k) * h, term by
// term in k order, x_k = 1 + k h.
double integrate_cell(int i, int j, double y, int n) {
  const double h = (y - 1.0) / n;
  double sum = 0.0;
  for (int k = 0; k < n; ++k) {
    const double x = 1.0 + k * h;
    sum += korvel::tdensity(i, j, x) * h;
  }
  return sum;
}

}  // namespace

double tdensity(int sample, int gene, double x) {
  const double y = FD[sample][gene];
  const double pi = p->pi[sample];
  const double var_n = p->varN[gene];
  const double var_t = p->varT[gene];
  const double a = std::log2(y - x) - std::log2(1.0 - pi) - p->muN[gene];
  const double b = std::log2(x) - std::log2(pi) - p->muT[gene];
  // The power form, not sqrt: it differs for -0 and -infinity and, for some
  // inputs, in the last bit.
  const double s_n = std::pow(var_n, 0.5);
  const double s_t = std::pow(var_t, 0.5);
  // Without the constant factors 1/sqrt(2 pi) and 1/ln 2 of the two densities.
  return std::exp(-0.5 * b * b / var_t) * (1.0 / (y - x)) / s_n / x / s_t *
         std::exp(-0.5 * a * a / var_n);
}

double tdistval() {
  double sum = 0.0;
  for (int i = 0; i < nS; ++i) {
    if (Dgroup[i] != 1) continue;
    check_interrupt();
    for (int j = 0; j < nG; ++j) {
      const double y = FD[i][j];
      double integral;
      if (nHuman == 1) {
        if (use[j] != 1 || caluse[j] != 1) continue;
        nSpace = kFixedGridPoints;
        integral = integrate_cell(i, j, y, kFixedGridPoints);
      } else {
        const double d = std::fabs(std::log2(y) - p->muN[j]);
        if (!(d > kMinDeviation && d < kMaxDeviation)) continue;
        const int n = adaptive_points(y);
        nSpace = n;
        if (n <= 0) continue;
        integral = integrate_cell(i, j, y, n);
      }
      if (integral > 0) sum += std::log(integral);
    }
  }
  if (nCalc <= 0) return kNoInformativeCell;
  return sum / static_cast<double>(static_cast<std::int64_t>(nCalc) * intx);
}

double ndensity(int sample, int gene) {
  const double pi = p->pi[sample];
  const double q = 1.0 - pi;
  const double w = 1.0 / (q * q * p->varN[gene] + pi * pi * p->varT[gene]);
  const double d = std::log2(FD[sample][gene]) - q * p->muN[gene] - pi * p->muT[gene];
  return std::sqrt(w) * std::exp(-0.5 * d * d * w);
}

double normdistval() {
  double sum = 0.0;
  for (int i = 0; i < nS; ++i) {
    if (Dgroup[i] != 1) continue;
    for (int j = 0; j < nG; ++j) {
      if (use[j] != 1) continue;
      // The logarithm of the product as computed, not a simplified closed form.
      sum += std::log(korvel::ndensity(i, j));
    }
  }
  return sum;
}

}  // namespace korvel

extern "C" {

KORVEL_API double tdensity(int sample, int gene, double x) {
  return korvel::guard("tdensity", korvel::kNaN, [&] { return korvel::tdensity(sample, gene, x); });
}

KORVEL_API double tdistval(void) {
  return korvel::guard("tdistval", korvel::kNaN, [] { return korvel::tdistval(); });
}

KORVEL_API double ndensity(int sample, int gene) {
  return korvel::guard("ndensity", korvel::kNaN, [&] { return korvel::ndensity(sample, gene); });
}

KORVEL_API double normdistval(void) {
  return korvel::guard("normdistval", korvel::kNaN, [] { return korvel::normdistval(); });
}

}  // extern "C"
