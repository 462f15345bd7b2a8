// A cell's derivatives up to the third order against central differences of
// its log-density and of its lower derivatives, on cells of every shape; the
// library's straight-line form against the polynomial algebra it comes from,
// bit for bit; and the table of central moments against the moments the
// integral gives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>

#include "base.h"
#include "ml_cell_derivatives.h"
#include "ml_cell_integral.h"
#include "model_data.h"

// The polynomial algebra of the derivatives as the head of
// ml_cell_derivatives.cpp states it, over every parameter, slot and index:
// the library's straight-line form is this, run on symbols with its known
// zeros left out (tools/cell-derivatives-code.py), and must give its bits.
namespace reference {

using namespace korvel;

constexpr int kP = kCellParameters;

// A polynomial c0 + c1 e + c2 e^2 + c3 d + c4 d^2.
struct Poly {
  double c[5] = {0, 0, 0, 0, 0};
  void add(const Poly& o, double w) {
    for (int k = 0; k < 5; ++k) c[k] += w * o.c[k];
  }
};

// One part of the complete-data log-likelihood as a function of two inner
// quantities y (the part's deviation, its log variance) of the cell's
// parameters: its derivatives in y to the third order and those of y in the
// parameters.
struct Part {
  Poly f1[2], f2[2][2], f3[2][2][2];
  double j1[2][kP] = {}, j2[2][kP][kP] = {}, j3[2][kP][kP][kP] = {};
};

// f(x, s) = -s / 2 - x^2 e^-s / 2 with inverse variance w = e^-s, its
// polynomial in x written to coefficients (constant, x, x^2) at slots
// (0, lin, sq).
void quadratic_part(double w, int lin, int sq, Part* p) {
  p->f1[0].c[lin] = -w;           // f_x
  p->f1[1].c[0] = -0.5;           // f_s
  p->f1[1].c[sq] = 0.5 * w;
  p->f2[0][0].c[0] = -w;          // f_xx
  p->f2[0][1].c[lin] = w;         // f_xs
  p->f2[1][0] = p->f2[0][1];
  p->f2[1][1].c[sq] = -0.5 * w;   // f_ss
  // f_xxx = 0
  p->f3[0][0][1].c[0] = w;        // f_xxs
  p->f3[0][1][0] = p->f3[1][0][0] = p->f3[0][0][1];
  p->f3[0][1][1].c[lin] = -w;     // f_xss
  p->f3[1][0][1] = p->f3[1][1][0] = p->f3[0][1][1];
  p->f3[1][1][1].c[sq] = 0.5 * w; // f_sss
}

// The third derivatives computed: those with at least two of their indices
// in the tumor part's mean and log variance, what the empirical-Bayes fit's
// Laplace step differentiates (the others are NaN).
bool wanted(int a, int b, int c) {
  auto tumor = [](int i) { return i == kCellTumorMean || i == kCellOmega; };
  return (tumor(a) ? 1 : 0) + (tumor(b) ? 1 : 0) + (tumor(c) ? 1 : 0) >= 2;
}

// Adds the part's derivatives in the cell's parameters (Faa di Bruno) to the
// polynomials l1, l2, l3 (a <= b <= c only).
void chain(const Part& p, Poly l1[kP], Poly l2[kP][kP], Poly l3[kP][kP][kP]) {
  for (int a = 0; a < kP; ++a) {
    for (int i = 0; i < 2; ++i) {
      if (p.j1[i][a] != 0) l1[a].add(p.f1[i], p.j1[i][a]);
    }
    for (int b = a; b < kP; ++b) {
      for (int i = 0; i < 2; ++i) {
        if (p.j2[i][a][b] != 0) l2[a][b].add(p.f1[i], p.j2[i][a][b]);
        for (int k = 0; k < 2; ++k) {
          const double w = p.j1[i][a] * p.j1[k][b];
          if (w != 0) l2[a][b].add(p.f2[i][k], w);
        }
      }
      for (int c = b; c < kP; ++c) {
        if (!wanted(a, b, c)) continue;
        Poly& t = l3[a][b][c];
        for (int i = 0; i < 2; ++i) {
          if (p.j3[i][a][b][c] != 0) t.add(p.f1[i], p.j3[i][a][b][c]);
          for (int k = 0; k < 2; ++k) {
            const double w = p.j2[i][a][b] * p.j1[k][c] + p.j2[i][a][c] * p.j1[k][b] +
                             p.j2[i][b][c] * p.j1[k][a];
            if (w != 0) t.add(p.f2[i][k], w);
            for (int m = 0; m < 2; ++m) {
              const double v = p.j1[i][a] * p.j1[k][b] * p.j1[m][c];
              if (v != 0) t.add(p.f3[i][k][m], v);
            }
          }
        }
      }
    }
  }
}

// The centred form of a polynomial: E[P] and the coefficients of the centred
// basis (u, u^2 - C20, v, v^2 - C02).
struct Centred {
  double mean = 0;
  double b[4] = {0, 0, 0, 0};
};

Centred centre(const Poly& p, double me, double md, const CellMomentTable& t) {
  Centred r;
  const double* c = p.c;
  r.b[0] = c[1] + 2 * c[2] * me;
  r.b[1] = c[2];
  r.b[2] = c[3] + 2 * c[4] * md;
  r.b[3] = c[4];
  r.mean = c[0] + c[1] * me + c[2] * me * me + c[3] * md + c[4] * md * md + c[2] * t.c[2][0] +
           c[4] * t.c[0][2];
  return r;
}

// E[B_i B_k] and E[B_i B_k B_m] of the centred basis.
struct BasisMoments {
  double m2[4][4];
  double m3[4][4][4];
};

void basis_moments(const CellMomentTable& t, BasisMoments* out) {
  // Each basis element as terms coef u^i v^j.
  struct Term {
    double coef;
    int i, j;
  };
  struct Element {
    Term term[2];
    int n;
  };
  const Element basis[4] = {{{{1, 1, 0}, {0, 0, 0}}, 1},
                            {{{1, 2, 0}, {-t.c[2][0], 0, 0}}, 2},
                            {{{1, 0, 1}, {0, 0, 0}}, 1},
                            {{{1, 0, 2}, {-t.c[0][2], 0, 0}}, 2}};
  auto moment = [&t](int i, int j) { return t.c[i][j]; };
  for (int x = 0; x < 4; ++x) {
    for (int y = x; y < 4; ++y) {
      double s = 0;
      for (int p = 0; p < basis[x].n; ++p) {
        for (int q = 0; q < basis[y].n; ++q) {
          const Term& a = basis[x].term[p];
          const Term& b = basis[y].term[q];
          s += a.coef * b.coef * moment(a.i + b.i, a.j + b.j);
        }
      }
      out->m2[x][y] = out->m2[y][x] = s;
      for (int z = y; z < 4; ++z) {
        double s3 = 0;
        for (int p = 0; p < basis[x].n; ++p) {
          for (int q = 0; q < basis[y].n; ++q) {
            for (int r = 0; r < basis[z].n; ++r) {
              const Term& a = basis[x].term[p];
              const Term& b = basis[y].term[q];
              const Term& c = basis[z].term[r];
              s3 += a.coef * b.coef * c.coef * moment(a.i + b.i + c.i, a.j + b.j + c.j);
            }
          }
        }
        out->m3[x][y][z] = out->m3[x][z][y] = out->m3[y][x][z] = out->m3[y][z][x] =
            out->m3[z][x][y] = out->m3[z][y][x] = s3;
      }
    }
  }
}

double covariance(const Centred& a, const Centred& b, const BasisMoments& m) {
  double s = 0;
  for (int x = 0; x < 4; ++x) {
    if (a.b[x] == 0) continue;
    for (int y = 0; y < 4; ++y) s += a.b[x] * b.b[y] * m.m2[x][y];
  }
  return s;
}

double third_moment(const Centred& a, const Centred& b, const Centred& c, const BasisMoments& m) {
  double s = 0;
  for (int x = 0; x < 4; ++x) {
    if (a.b[x] == 0) continue;
    for (int y = 0; y < 4; ++y) {
      if (b.b[y] == 0) continue;
      const double w = a.b[x] * b.b[y];
      for (int z = 0; z < 4; ++z) s += w * c.b[z] * m.m3[x][y][z];
    }
  }
  return s;
}

void reference_derivatives(const MixtureCell& cell, const CellPosterior& post,
                           const CellMomentTable& table, CellDerivatives* out) {
  const double pi = std::exp2(cell.log2_pi), q = std::exp2(cell.log2_rest);
  Part normal, tumor;
  quadratic_part(1.0 / cell.var_n, 1, 2, &normal);
  quadratic_part(1.0 / cell.var_t, 3, 4, &tumor);
  // e(theta, m_n) and nu; d(theta, m_t) and omega.
  normal.j1[0][kCellTheta] = pi / q * kInvLn2;
  normal.j2[0][kCellTheta][kCellTheta] = pi / (q * q) * kInvLn2;
  normal.j3[0][kCellTheta][kCellTheta][kCellTheta] = pi * (1 + pi) / (q * q * q) * kInvLn2;
  normal.j1[0][kCellNormalMean] = -1.0;
  normal.j1[1][kCellNu] = 1.0;
  tumor.j1[0][kCellTheta] = -kInvLn2;
  tumor.j1[0][kCellTumorMean] = -1.0;
  tumor.j1[1][kCellOmega] = 1.0;

  Poly l1[kP], l2[kP][kP], l3[kP][kP][kP];
  chain(normal, l1, l2, l3);
  chain(tumor, l1, l2, l3);

  const double me = post.mean_e, md = post.mean_d;
  BasisMoments bm;
  basis_moments(table, &bm);
  Centred c1[kP], c2[kP][kP];
  for (int a = 0; a < kP; ++a) {
    c1[a] = centre(l1[a], me, md, table);
    out->d1[a] = c1[a].mean;
    for (int b = a; b < kP; ++b) c2[a][b] = centre(l2[a][b], me, md, table);
  }
  for (int a = 0; a < kP; ++a) {
    for (int b = a; b < kP; ++b) {
      out->d2[a][b] = out->d2[b][a] = c2[a][b].mean + covariance(c1[a], c1[b], bm);
      for (int c = b; c < kP; ++c) {
        if (!wanted(a, b, c)) {
          out->d3[a][b][c] = out->d3[a][c][b] = out->d3[b][a][c] = out->d3[b][c][a] =
              out->d3[c][a][b] = out->d3[c][b][a] = kNaN;
          continue;
        }
        const double v = centre(l3[a][b][c], me, md, table).mean +
                         covariance(c2[a][b], c1[c], bm) + covariance(c2[a][c], c1[b], bm) +
                         covariance(c2[b][c], c1[a], bm) + third_moment(c1[a], c1[b], c1[c], bm);
        out->d3[a][b][c] = out->d3[a][c][b] = out->d3[b][a][c] = out->d3[b][c][a] =
            out->d3[c][a][b] = out->d3[c][b][a] = v;
      }
    }
  }
}

}  // namespace reference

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

// The straight-line form gives the algebra's bits on the cells above and on
// cells drawn over the shapes the fits meet: purities from 0.001 to 0.999,
// variances from the floors up, values below, between and above both parts.
TEST(CellDerivativesForm, TheAlgebrasBits) {
  korvel_synth::Stream draw(11);
  auto bits = [](double x) {
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
  };
  int cells = 0;
  for (int n = 0; n < 3000; ++n) {
    Cell c;
    if (n < static_cast<int>(std::size(kCells))) {
      c = kCells[n];
    } else {
      c.pi = 0.001 + 0.998 * draw.uniform();
      c.mu_n = 4 + 8 * draw.uniform();
      c.mu_t = c.mu_n + 6 * draw.uniform() - 3;
      c.var_n = 1e-4 * std::pow(1e4, draw.uniform());
      c.var_t = 0.01 * std::pow(400, draw.uniform());
      c.z = std::min(c.mu_n, c.mu_t) - 1 + (std::fabs(c.mu_t - c.mu_n) + 3) * draw.uniform();
    }
    const korvel::MixtureCell cell = cell_at(c.z, params_of(c));
    korvel::CellWorkspace work;
    korvel::CellPosterior post;
    korvel::CellMomentTable table;
    korvel::integrate_cell(cell, work, &post, &table, n % 2 == 1);
    if (!std::isfinite(post.log_density)) continue;
    CellDerivatives fast, slow;
    korvel::cell_derivatives(cell, post, table, &fast);
    reference::reference_derivatives(cell, post, table, &slow);
    ++cells;
    for (int a = 0; a < kCellParameters; ++a) {
      ASSERT_EQ(bits(fast.d1[a]), bits(slow.d1[a])) << "cell " << n << " d1 " << a;
      for (int b = 0; b < kCellParameters; ++b) {
        ASSERT_EQ(bits(fast.d2[a][b]), bits(slow.d2[a][b])) << "cell " << n << " d2 " << a << b;
        for (int k = 0; k < kCellParameters; ++k) {
          ASSERT_EQ(std::isnan(fast.d3[a][b][k]), std::isnan(slow.d3[a][b][k]));
          if (std::isnan(slow.d3[a][b][k])) continue;
          ASSERT_EQ(bits(fast.d3[a][b][k]), bits(slow.d3[a][b][k]))
              << "cell " << n << " d3 " << a << b << k;
        }
      }
    }
  }
  EXPECT_GT(cells, 2900);
}

INSTANTIATE_TEST_SUITE_P(Cells, CellDerivativesTest, ::testing::ValuesIn(kCells),
                         [](const ::testing::TestParamInfo<Cell>& i) { return std::string(i.param.name); });

}  // namespace
