// Derivatives of a tumor cell's log-density up to the third order, from the
// posterior moments of the cell integral.
//
// The cell (ml_cell_integral.cpp): z = log2((1 - pi) 2^a + pi 2^b) with
// a ~ Normal(m_n, var_n), b ~ Normal(m_t, var_t). For the split t of the
// value held fixed, with e = a - m_n and d = b - m_t, the complete-data
// log-likelihood separates into a normal and a tumor part,
//   L = f(e, nu) + h(d, omega) + const,
//   f(e, nu) = -nu / 2 - e^2 e^-nu / 2,   h(d, omega) = -omega / 2 - d^2 e^-omega / 2,
// nu = log var_n and omega = log var_t, where
//   e = z - log2(1 - pi) - log2(1 + e^t) - m_n,   d = z - log2(pi) - log2(1 + e^-t) - m_t,
// so that with pi = e^theta and q = 1 - pi
//   de/dtheta = pi / (q ln 2), d2e/dtheta2 = pi / (q^2 ln 2),
//   d3e/dtheta3 = pi (1 + pi) / (q^3 ln 2), de/dm_n = -1,
//   dd/dtheta = -1 / ln 2, dd/dm_t = -1.
// The derivatives of L with respect to the cell's parameters follow from those
// of f and h by the chain rule (Faa di Bruno's formula to the third order);
// each is a polynomial of degree two at most in e and in d, without a term in
// e d.
//
// The log-density of the cell is l = log of the integral of e^L over t, so its
// derivatives are the posterior cumulants of the complete-data derivatives
// (Fisher's identity for the first, Louis 1982 for the second, "Finding the
// observed information matrix when using the EM algorithm", JRSS B 44,
// 226-233, and their next term for the third):
//   l_a   = E[L_a],
//   l_ab  = E[L_ab] + Cov(L_a, L_b),
//   l_abc = E[L_abc] + Cov(L_ab, L_c) + Cov(L_ac, L_b) + Cov(L_bc, L_a)
//           + E[(L_a - E L_a)(L_b - E L_b)(L_c - E L_c)],
// all under the posterior of the split given z. Each polynomial is rewritten
// about the posterior means, P = P0 + b_u u + b_uu (u^2 - C20) + b_v v +
// b_vv (v^2 - C02) with u = e - E e, v = d - E d and C the central moments,
// and the covariances and third joint moments of such polynomials are sums of
// central moments up to the sixth order (CellMomentTable).
//
// State: none. Callers: the empirical-Bayes fit's gene profiles (eb_gene.cpp) and the tests.
#include "ml_cell_derivatives.h"

#include <cmath>

#include "base.h"

namespace korvel {
namespace {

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

}  // namespace

void cell_derivatives(const MixtureCell& cell, const CellPosterior& post,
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

}  // namespace korvel
