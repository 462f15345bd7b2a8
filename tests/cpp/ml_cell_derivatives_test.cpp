// A cell's derivatives up to the third order against central differences of
// its log-density and of its lower derivatives, on cells of every shape, and
// the table of central moments against the moments the integral gives.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

#include "ml_cell_derivatives.h"
#include "ml_cell_integral.h"

namespace {

using korvel::CellDerivatives;
using korvel::kCellParameters;

struct Cell {
  const char* name;
  double z, pi, mu_n, var_n, mu_t, var_t;
};
void PrintTo(const Cell& c, std::ostream* os) { *os << c.name; }

const Cell kCells[] = {
    {"typical", 8.2, 0.5, 8.0, 0.09, 9.0, 0.16},
    {"tumor_dominated", 10.9, 0.95, 6.0, 0.09, 11.0, 0.04},
    {"normal_dominated", 6.05, 0.05, 6.0, 0.04, 9.0, 0.25},
    {"wide", 6.0, 0.4, 7.0, 2.25, 5.0, 1.44},
    {"above_both", 10.5, 0.5, 8.0, 0.09, 9.0, 0.25},
};

// The cell's parameters as a vector (theta, m_t, omega, m_n, nu) and back.
struct Params {
  double v[kCellParameters];
};

Params params_of(const Cell& c) {
  return {{std::log(c.pi), c.mu_t, std::log(c.var_t), c.mu_n, std::log(c.var_n)}};
}

korvel::MixtureCell cell_at(double z, const Params& p) {
  const double pi = std::exp(p.v[0]);
  return {z, std::log2(pi), std::log2(1 - pi), p.v[3], std::exp(p.v[4]), p.v[1], std::exp(p.v[2])};
}

CellDerivatives derivatives_at(double z, const Params& p) {
  const korvel::MixtureCell cell = cell_at(z, p);
  korvel::CellWorkspace work;
  korvel::CellPosterior post;
  korvel::CellMomentTable table;
  korvel::integrate_cell(cell, work, &post, &table);
  CellDerivatives d;
  korvel::cell_derivatives(cell, post, table, &d);
  return d;
}

double log_density_at(double z, const Params& p) {
  korvel::CellWorkspace work;
  korvel::CellPosterior post;
  korvel::integrate_cell(cell_at(z, p), false, false, work, &post);
  return post.log_density;
}

class CellDerivativesTest : public ::testing::TestWithParam<Cell> {};

// Central differences with h = 1e-4: errors of about h^2 times the next
// derivative and 1e-10 / h from the integral's accuracy, so 1e-5 relative to
// the derivative's scale for the first order and 1e-4 for the second and
// third (each a difference of the one below it).
TEST_P(CellDerivativesTest, MatchFiniteDifferences) {
  const Cell& c = GetParam();
  const Params p = params_of(c);
  const CellDerivatives d = derivatives_at(c.z, p);
  const double h = 1e-4;
  for (int a = 0; a < kCellParameters; ++a) {
    Params up = p, down = p;
    up.v[a] += h;
    down.v[a] -= h;
    const double fd1 = (log_density_at(c.z, up) - log_density_at(c.z, down)) / (2 * h);
    EXPECT_NEAR(d.d1[a], fd1, 1e-5 * (1 + std::fabs(fd1))) << "d1 " << a;
    const CellDerivatives du = derivatives_at(c.z, up), dd = derivatives_at(c.z, down);
    for (int b = 0; b < kCellParameters; ++b) {
      const double fd2 = (du.d1[b] - dd.d1[b]) / (2 * h);
      EXPECT_NEAR(d.d2[a][b], fd2, 1e-4 * (1 + std::fabs(fd2))) << "d2 " << a << b;
      for (int k = 0; k < kCellParameters; ++k) {
        if (std::isnan(d.d3[a][b][k])) continue;  // not computed: fewer than two tumor indices
        const double fd3 = (du.d2[b][k] - dd.d2[b][k]) / (2 * h);
        EXPECT_NEAR(d.d3[a][b][k], fd3, 1e-4 * (1 + std::fabs(fd3))) << "d3 " << a << b << k;
      }
    }
  }
}

// The table's low central moments are the ones the integral reports.
TEST_P(CellDerivativesTest, TableHoldsTheIntegralsMoments) {
  const Cell& c = GetParam();
  korvel::CellWorkspace work;
  korvel::CellPosterior post, plain;
  korvel::CellMomentTable t;
  korvel::integrate_cell(cell_at(c.z, params_of(c)), work, &post, &t);
  korvel::integrate_cell(cell_at(c.z, params_of(c)), true, true, work, &plain);
  EXPECT_EQ(post.log_density, plain.log_density);
  EXPECT_EQ(post.var_d, plain.var_d);
  const double scale = post.var_e + post.var_d;
  EXPECT_NEAR(t.c[2][0], post.var_e, 1e-12 * scale);
  EXPECT_NEAR(t.c[1][1], post.cov_ed, 1e-12 * scale);
  EXPECT_NEAR(t.c[0][2], post.var_d, 1e-12 * scale);
  EXPECT_NEAR(t.c[0][3], post.m3_d, 1e-10 * std::pow(scale, 1.5));
  EXPECT_NEAR(t.c[0][4], post.m4_d, 1e-10 * scale * scale);
  EXPECT_NEAR(t.c[1][2], post.c_e_d2, 1e-10 * std::pow(scale, 1.5));
}

INSTANTIATE_TEST_SUITE_P(Cells, CellDerivativesTest, ::testing::ValuesIn(kCells),
                         [](const ::testing::TestParamInfo<Cell>& i) { return std::string(i.param.name); });

}  // namespace
