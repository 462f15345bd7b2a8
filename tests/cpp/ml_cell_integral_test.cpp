// The cell integral and its posterior moments against a brute-force integral
// over another variable, and the special functions of the moderated variances.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "ml_cell_integral.h"
#include "ml_moderated_variance.h"

namespace {

using korvel::CellPosterior;
using korvel::MixtureCell;

struct Cell {
  const char* name;
  double z, pi, mu_n, var_n, mu_t, var_t;
};
void PrintTo(const Cell& c, std::ostream* os) { *os << c.name; }

// Brute force: integrate over the gap v = log(a_max - a) below the largest
// normal part a_max = z - log2(1 - pi) that the value allows. With
// a = a_max - e^v, b = z + log2(1 - 2^-(e^v)) - log2(pi) and db/dz = 1 / (1 - 2^-(e^v)),
//   f(z) = integral of e^v phi(a) phi(b) / (1 - 2^-(e^v)) dv.
// Composite Simpson's rule with 300000 panels on the range where the
// integrand is within e^-60 of its largest value on a first scan.
struct Brute {
  double log_density;
  double mean_e, mean_d, var_e, cov_ed, var_d, m3_d, m4_d, c_e_d2;
};

Brute brute_force(const Cell& c) {
  const double ln2 = std::log(2.0);
  const double a_max = c.z - std::log2(1.0 - c.pi);
  auto at = [&](double v, double* e, double* d) {
    const double w = std::exp(v);
    const double gap = -std::expm1(-w * ln2);  // 1 - 2^-w
    const double a = a_max - w;
    const double b = c.z + std::log2(gap) - std::log2(c.pi);
    *e = a - c.mu_n;
    *d = b - c.mu_t;
    return v - std::log(gap) - 0.5 * (*e * *e / c.var_n + *d * *d / c.var_t);
  };
  // Below v_lo the tumor part would lie 60 sd under its mean, above v_hi the
  // normal part 60 sd under its mean.
  const double least_gap = std::exp2(c.mu_t - 60 * std::sqrt(c.var_t) - c.z + std::log2(c.pi));
  const double v_lo = std::max(-740.0, std::log(least_gap / ln2) - 1);
  const double v_hi = std::log(a_max - std::min(c.mu_n, a_max) + 60.0 * std::sqrt(c.var_n));
  const int scan = 50000;
  double best = -INFINITY;
  std::vector<double> logs(scan + 1);
  for (int i = 0; i <= scan; ++i) {
    double e, d;
    logs[i] = at(v_lo + (v_hi - v_lo) * i / scan, &e, &d);
    best = std::max(best, logs[i]);
  }
  int first = 0, last = scan;
  while (first < scan && logs[first] < best - 60) ++first;
  while (last > 0 && logs[last] < best - 60) --last;
  const double lo = v_lo + (v_hi - v_lo) * std::max(first - 1, 0) / scan;
  const double hi = v_lo + (v_hi - v_lo) * std::min(last + 1, scan) / scan;
  const int panels = 300000;
  const double h = (hi - lo) / panels;
  // Two passes: the means, then the central moments about them (raw moments
  // would lose the small central ones to cancellation).
  auto simpson = [&](auto&& add) {
    for (int i = 0; i <= panels; ++i) {
      double e, d;
      const double w = (i == 0 || i == panels) ? 1 : (i % 2 == 1 ? 4 : 2);
      const double g = w * std::exp(at(lo + h * i, &e, &d) - best);
      add(g, e, d);
    }
  };
  long double s0 = 0, se = 0, sd = 0;
  simpson([&](long double g, double e, double d) {
    s0 += g;
    se += g * e;
    sd += g * d;
  });
  const long double me = se / s0, md = sd / s0;
  long double see = 0, sed = 0, sdd = 0, sddd = 0, sdddd = 0, sedd = 0;
  simpson([&](long double g, double e, double d) {
    const long double u = e - me, v = d - md;
    see += g * u * u;
    sed += g * u * v;
    sdd += g * v * v;
    sddd += g * v * v * v;
    sdddd += g * v * v * v * v;
    sedd += g * u * v * v;
  });
  Brute r;
  r.log_density = best + std::log(static_cast<double>(s0) * h / 3) -
                  std::log(2 * M_PI * std::sqrt(c.var_n * c.var_t));
  r.mean_e = static_cast<double>(me);
  r.mean_d = static_cast<double>(md);
  r.var_e = static_cast<double>(see / s0);
  r.cov_ed = static_cast<double>(sed / s0);
  r.var_d = static_cast<double>(sdd / s0);
  r.m3_d = static_cast<double>(sddd / s0);
  r.m4_d = static_cast<double>(sdddd / s0);
  r.c_e_d2 = static_cast<double>(sedd / s0);
  return r;
}

CellPosterior integrate(const Cell& c) {
  const MixtureCell cell{c.z, std::log2(c.pi), std::log2(1 - c.pi), c.mu_n, c.var_n, c.mu_t, c.var_t};
  korvel::CellWorkspace work;
  CellPosterior post;
  korvel::integrate_cell(cell, true, true, work, &post);
  return post;
}

const Cell kCells[] = {
    {"typical", 8.2, 0.5, 8.0, 0.09, 9.0, 0.16},
    {"narrow", 7.31, 0.6, 7.0, 0.0025, 7.5, 0.0016},
    {"wide", 6.0, 0.4, 7.0, 2.25, 5.0, 1.44},
    {"tumor_dominated", 10.9, 0.95, 6.0, 0.09, 11.0, 0.04},
    {"normal_dominated", 6.05, 0.05, 6.0, 0.04, 9.0, 0.25},
    {"purity_0001", 8.1, 0.001, 8.0, 0.09, 10.0, 0.25},
    {"purity_0999", 9.4, 0.999, 7.0, 0.09, 9.5, 0.1},
    {"above_both_parts", 14.0, 0.5, 8.0, 0.09, 9.0, 0.25},
    {"above_both_unequal", 12.0, 0.3, 8.0, 0.01, 9.0, 0.64},
    {"below_both_parts", 3.0, 0.5, 8.0, 0.09, 9.0, 0.16},
    {"negative_log2", -3.2, 0.7, -2.5, 0.3, -4.0, 0.5},
    {"huge_log2", 1500.0, 0.6, 1499.5, 0.2, 1500.3, 0.3},
    {"tiny_normal_variance", 8.02, 0.3, 8.0, 1e-7, 9.0, 0.2},
};

class CellIntegral : public ::testing::TestWithParam<Cell> {};

// The density to 1e-8 relative: what the fit's stopping rule and the brute
// force's own error (about 1e-12) leave room for. The moments to 1e-7 of the
// posterior standard deviation's powers: the trapezoid sums of the
// moments converge like the density's, with a larger constant.
TEST_P(CellIntegral, MatchesBruteForce) {
  const Cell& c = GetParam();
  const CellPosterior post = integrate(c);
  const Brute ref = brute_force(c);
  EXPECT_TRUE(post.converged);
  EXPECT_NEAR(post.log_density, ref.log_density, 1e-8);
  const double sd_d = std::sqrt(ref.var_d), sd_e = std::sqrt(ref.var_e);
  const double tol = 1e-7;
  EXPECT_NEAR(post.mean_d, ref.mean_d, tol * sd_d + 1e-12);
  EXPECT_NEAR(post.mean_e, ref.mean_e, tol * sd_e + 1e-12);
  EXPECT_NEAR(post.var_d, ref.var_d, tol * ref.var_d + 1e-14);
  EXPECT_NEAR(post.var_e, ref.var_e, tol * ref.var_e + 1e-14);
  EXPECT_NEAR(post.cov_ed, ref.cov_ed, tol * sd_e * sd_d + 1e-14);
  EXPECT_NEAR(post.m3_d, ref.m3_d, 1e-6 * ref.var_d * sd_d + 1e-15);
  EXPECT_NEAR(post.m4_d, ref.m4_d, 1e-6 * ref.var_d * ref.var_d + 1e-15);
  EXPECT_NEAR(post.c_e_d2, ref.c_e_d2, 1e-6 * sd_e * ref.var_d + 1e-15);
}

INSTANTIATE_TEST_SUITE_P(Cells, CellIntegral, ::testing::ValuesIn(kCells),
                         [](const ::testing::TestParamInfo<Cell>& info) { return std::string(info.param.name); });

// The density integrates to 1 over z, and with purity near 1 it is the tumor
// part's normal density shifted by log2(pi).
TEST(CellIntegralTest, IsADensity) {
  double total = 0;
  const double h = 0.01;
  for (double z = 0; z <= 16; z += h) {
    total += h * std::exp(integrate({"", z, 0.4, 7.0, 0.2, 9.0, 0.5}).log_density);
  }
  EXPECT_NEAR(total, 1.0, 1e-9);
  const double pi = 0.999, z = 9.3;
  const double expected = -0.5 * std::log(2 * M_PI * 0.25) -
                          0.5 * std::pow(z - std::log2(pi) - 9.0, 2) / 0.25;
  // The normal part still holds about 1e-4 of the value.
  EXPECT_NEAR(integrate({"", z, pi, 5.0, 0.01, 9.0, 0.25}).log_density, expected, 1e-3);
}

// Special functions at known values: digamma(1) = -Euler's gamma,
// trigamma(1) = pi^2 / 6, tetragamma(1) = -2 zeta(3), and the trigamma inverse
// as an inverse.
TEST(SpecialFunctionsTest, KnownValues) {
  EXPECT_NEAR(korvel::digamma(1.0), -0.5772156649015329, 1e-13);
  EXPECT_NEAR(korvel::digamma(0.5), -1.9635100260214235, 1e-13);
  EXPECT_NEAR(korvel::trigamma(1.0), M_PI * M_PI / 6, 1e-13);
  EXPECT_NEAR(korvel::trigamma(0.5), M_PI * M_PI / 2, 1e-12);
  EXPECT_NEAR(korvel::tetragamma(1.0), -2 * 1.2020569031595943, 1e-12);
  for (double y : {0.01, 0.3, 2.0, 17.0, 400.0}) {
    EXPECT_NEAR(korvel::trigamma_inverse(korvel::trigamma(y)), y, 1e-7 * y) << y;
  }
}

}  // namespace
