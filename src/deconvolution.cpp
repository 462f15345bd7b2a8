// Per-cell pure tumor expression of the mixed samples (GetPures), into CD.
//
// Matched design: the row before a mixed sample holds the same patient's pure
// normal sample, so the tumor part of a cell follows from the mixing equation.
// Unmatched design: for every cell, golden2 searches the tumor value that
// minimises minus the log of the joint density of the cell's tumor part and of
// the normal part that the observed value then implies (transpi2 for linear
// mixing, transpi3 for log2 mixing), by golden-section search (Kiefer 1953,
// "Sequential minimax search for a maximum", Proc. Amer. Math. Soc. 4) over
// muT +- 3 sd.
// Mode 0 mixes on the linear scale and stores linear values; mode 1 mixes on
// the log2 scale and stores log2 values. The estimates must be log2-scale.
//
// State: reads the run state, writes the mixed rows of CD. Caller: korvelft.
#include <cmath>

#include "math_golden_section.h"
#include "output.h"
#include "parallel.h"
#include "run_state.h"

namespace korvel {
namespace {

// Tumor parts at or below these are not deconvolved: the cell keeps its
// observation (linear, then log2).
constexpr double kLinearFloor = 1.0;
constexpr double kLog2Floor = 0.01;

// The cell search's golden-section ratio, its complement as computed (not
// the decimal 0.38196601 of the reference fit), its relative tolerance and
// its step cap.
constexpr double kR = 0.61803399;
constexpr GoldenRule kCellSearch = {kR, 1.0 - kR, 1e-4, 100};

}  // namespace

double transpi2(int sample, int gene, double x) {
  const double v = FD[sample][gene];
  const double pi = p->pi[sample];
  const double var_t = p->varT[gene];
  const double var_n = p->varN[gene];
  const double y = (v - pi * x) / (1.0 - pi);
  const double dt = std::log2(x) - p->muT[gene];
  const double dn = std::log2(y) - p->muN[gene];
  return std::log(x) + 0.5 * std::log(var_t) + dt * dt / (2.0 * var_t) + std::log(y) +
         0.5 * std::log(var_n) + dn * dn / (2.0 * var_n);
}

double transpi3(int sample, int gene, double x) {
  const double v = FD[sample][gene];
  const double pi = p->pi[sample];
  const double var_t = p->varT[gene];
  const double var_n = p->varN[gene];
  const double n = (std::log2(v) - pi * x) / (1.0 - pi);
  const double dt = x - p->muT[gene];
  const double dn = n - p->muN[gene];
  return 0.5 * std::log(var_t) + dt * dt / (2.0 * var_t) + 0.5 * std::log(var_n) +
         dn * dn / (2.0 * var_n);
}

double golden2(int sample, int gene, int scale, CellObjectiveFn objective) {
  // The bracket: muT +- 3 sd on the log2 scale, taken to the linear scale for
  // scale 0; on the log2 scale the lower end is at least 0.
  const double h = 3.0 * std::sqrt(p->varT[gene]);
  double lo = p->muT[gene] - h;
  double hi = p->muT[gene] + h;
  if (scale == 0) {
    lo = std::exp2(lo);
    hi = std::exp2(hi);
  } else if (lo < 0) {
    lo = 0;
  }
  // The first interior point is 0.333 times the upper end past the lower
  // end, not 0.333 of the width. A search still open after more than its
  // step cap returns its first interior point; a bracket that is not a
  // number ends the search at once.
  return golden_section([&](double x) { return objective(sample, gene, x); }, lo, hi,
                        lo + 0.333 * hi, kCellSearch)
      .x;
}

void GetPures(int mode, int matched) {
  // Cells are independent: the genes of each mixed sample are split over the
  // threads. A matched cell costs a few operations (half a grid point of the
  // likelihood), an unmatched one a search of about a hundred evaluations.
  const double cell_work = matched != 0 ? 0.5 : 250.0;
  for (int s = 0; s < nS; ++s) {
    if (Dgroup[s] != 1) continue;
    check_interrupt();
    const double pi = p->pi[s];
    const double* v = FD[s];
    double* out = CD[s];
    parallel_for(static_cast<std::size_t>(nG), cell_work, [&](std::size_t g0, std::size_t g1) {
      for (std::size_t g = g0; g < g1; ++g) {
        if (matched != 0) {
          // A mixed sample in row 0 has no row before it: its cells keep their
          // observed values, on the scale of the mode.
          if (mode == 0) {
            const double d = s > 0 ? v[g] - (1.0 - pi) * FD[s - 1][g] : 0.0;
            out[g] = s > 0 && d > kLinearFloor ? d / pi : v[g];
          } else {
            const double y = std::log2(v[g]);
            const double d = s > 0 ? y - (1.0 - pi) * std::log2(FD[s - 1][g]) : 0.0;
            out[g] = s > 0 && d > kLog2Floor ? d / pi : y;
          }
        } else if (mode == 0) {
          out[g] = korvel::golden2(s, static_cast<int>(g), 0, &korvel::transpi2);
        } else if (mode == 1) {
          out[g] = korvel::golden2(s, static_cast<int>(g), 1, &korvel::transpi3);
        }
      }
    });
  }
}

void shft3(double* a, double* b, double* d, double value) {
  *a = *b;
  *b = *d;
  *d = value;
}

void shft2(double* a, double* b, double value) {
  *a = *b;
  *b = value;
}

}  // namespace korvel

extern "C" {

KORVEL_API void GetPures(int mode, int matched) {
  korvel::guard_void("GetPures", [&] { korvel::GetPures(mode, matched); });
}

KORVEL_API double golden2(int sample, int gene, int scale, CellObjectiveFn objective) {
  return korvel::guard("golden2", korvel::kNaN,
                       [&] { return korvel::golden2(sample, gene, scale, objective); });
}

KORVEL_API double transpi2(int sample, int gene, double x) {
  return korvel::guard("transpi2", korvel::kNaN,
                       [&] { return korvel::transpi2(sample, gene, x); });
}

KORVEL_API double transpi3(int sample, int gene, double x) {
  return korvel::guard("transpi3", korvel::kNaN,
                       [&] { return korvel::transpi3(sample, gene, x); });
}

KORVEL_API void shft3(double* a, double* b, double* d, double value) {
  korvel::guard_void("shft3", [&] { korvel::shft3(a, b, d, value); });
}

KORVEL_API void shft2(double* a, double* b, double value) {
  korvel::guard_void("shft2", [&] { korvel::shft2(a, b, value); });
}

}  // extern "C"
