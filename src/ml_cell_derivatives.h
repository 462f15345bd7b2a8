// Derivatives of one tumor cell's log-density up to the third order, from the
// posterior moments of its two parts (namespace korvel, ml_cell_derivatives.cpp).
//
// Pure functions of the cell's moments; reentrant.
#ifndef KORVEL_ML_CELL_DERIVATIVES_H
#define KORVEL_ML_CELL_DERIVATIVES_H

#include "ml_cell_integral.h"

namespace korvel {

// The parameters of a cell, in this order: theta = log pi, the tumor part's
// mean m_t, omega = log var_t, the normal part's mean m_n and nu = log var_n.
enum CellParameter { kCellTheta = 0, kCellTumorMean, kCellOmega, kCellNormalMean, kCellNu };
constexpr int kCellParameters = 5;

// The first, second and third derivatives of the cell's natural log-density
// with respect to the parameters above, at the point its integral was taken:
// d1[a], d2[a][b] and d3[a][b][c], symmetric in their indices (every
// permutation written). Of the third only those with at least two indices in
// (m_t, omega) are computed, the others NaN.
struct CellDerivatives {
  double d1[kCellParameters];
  double d2[kCellParameters][kCellParameters];
  double d3[kCellParameters][kCellParameters][kCellParameters];
};

// From the cell (its purity, its variances) and the posterior moments of its
// integral (integrate_cell with the table).
void cell_derivatives(const MixtureCell& cell, const CellPosterior& post,
                      const CellMomentTable& table, CellDerivatives* out);

}  // namespace korvel

#endif  // KORVEL_ML_CELL_DERIVATIVES_H
