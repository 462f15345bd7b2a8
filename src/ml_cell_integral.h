// The exact likelihood of one tumor cell of the mixing model and the posterior
// moments of its two parts (namespace korvel, ml_cell_integral.cpp).
//
// Reentrant: the quadrature's scratch space is the caller's workspace.
#ifndef KORVEL_ML_CELL_INTEGRAL_H
#define KORVEL_ML_CELL_INTEGRAL_H

#include <vector>

namespace korvel {

// One cell of a tumor sample: its observed log2 value z = log2 y with
// y = (1 - pi) 2^a + pi 2^b, a ~ Normal(mu_n, var_n) the log2 normal part and
// b ~ Normal(mu_t, var_t) the log2 tumor part. log2_pi and log2_rest are
// log2(pi) and log2(1 - pi), formed once per sample by the caller.
struct MixtureCell {
  double z;
  double log2_pi;
  double log2_rest;
  double mu_n, var_n;
  double mu_t, var_t;
};

// The cell's log-density and the posterior moments of e = a - mu_n and
// d = b - mu_t given z. Central moments are about the posterior means.
struct CellPosterior {
  double log_density = 0;  // natural log of the density of z (z on the log2 scale)
  double mean_e = 0, mean_d = 0;
  double var_e = 0, cov_ed = 0, var_d = 0;
  double m3_d = 0;      // E[(d - mean_d)^3]
  double m4_d = 0;      // E[(d - mean_d)^4]
  double c_e_d2 = 0;    // E[(e - mean_e)(d - mean_d)^2]
  // With normal moments asked for (the matched design's variance ratio):
  double m3_e = 0;      // E[(e - mean_e)^3]
  double m4_e = 0;      // E[(e - mean_e)^4]
  double c_e2_d = 0;    // E[(e - mean_e)^2 (d - mean_d)]
  double c_e2_d2 = 0;   // E[(e - mean_e)^2 (d - mean_d)^2]
  int nodes = 0;        // integrand evaluations of the quadrature
  bool converged = false;
};

// Scratch space of the quadrature (the first level of a cell that may have
// two modes); one per thread.
struct CellWorkspace {
  struct Node {
    double g, e, d;
  };
  std::vector<Node> nodes;
};

// The natural log of the density of z, and (moments true) the posterior
// moments; normal_moments adds the fourth-order moments that involve e twice.
// coarse: one trapezoid level, not refined (relative error about 1e-8 on cells
// of the usual shapes; the fit's early iterations use it).
void integrate_cell(const MixtureCell& cell, bool moments, bool normal_moments,
                    CellWorkspace& work, CellPosterior* out, bool coarse = false);

// Every central posterior moment of (e, d) up to the sixth order:
// c[i][j] = E[(e - mean_e)^i (d - mean_d)^j] for i + j <= kOrder (the other
// entries are not written). The empirical-Bayes fit's third derivatives of a
// cell's log-density take them (ml_cell_derivatives.h).
struct CellMomentTable {
  static constexpr int kOrder = 6;
  double c[kOrder + 1][kOrder + 1];
};

// The cell integral with every posterior moment of out (normal moments
// included) and the table of central moments; out's bits are those the
// other form gives.
void integrate_cell(const MixtureCell& cell, CellWorkspace& work, CellPosterior* out,
                    CellMomentTable* table, bool coarse = false);

}  // namespace korvel

#endif  // KORVEL_ML_CELL_INTEGRAL_H
