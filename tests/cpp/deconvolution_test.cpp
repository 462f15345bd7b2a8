// Per-cell pure tumor expression: the matched design's mixing equation and the
// unmatched design's golden-section search of each cell.
#include <cmath>

#include "test_support.h"

namespace {

using korvel_test::bits_of;
using korvel_test::RunStateTest;

class DeconvolutionTest : public RunStateTest {
 protected:
  void make_state(const std::vector<int>& groups, const std::vector<std::vector<double>>& rows) {
    korvel_test::load_state(groups, rows);
    for (int g = 0; g < nG; ++g) {
      p->muN[g] = 3.0;
      p->varN[g] = 0.2;
      p->muT[g] = 5.0;
      p->varT[g] = 0.4;
    }
  }
};

TEST_F(DeconvolutionTest, MatchedDesignSolvesTheMixingEquation) {
  // Normal 4 before each mixed sample, pi 0.5: d = v - 2.
  const double above = std::nextafter(3.0, 4.0);
  make_state({0, 1, 0, 1, 0, 1}, {{4}, {3.0}, {4}, {above}, {4}, {10}});
  p->pi[1] = p->pi[3] = p->pi[5] = 0.5;
  korvel::GetPures(0, 1);
  EXPECT_EQ(CD[1][0], 3.0);                 // d exactly 1: the observation
  EXPECT_EQ(CD[3][0], (above - 2.0) / 0.5);  // just above 1: d / pi
  EXPECT_EQ(CD[5][0], 16.0);
  EXPECT_EQ(CD[0][0], 0.0);  // pure normal rows stay 0
  EXPECT_EQ(CD[4][0], 0.0);
  // Log2 mixing: d = log2 v - 0.5 log2 u; u = 1 gives d = log2 v, which no v
  // makes exactly 0.01: one cell just below the floor, one just above.
  const double below = std::exp2(0.01 - 1e-15), past = std::exp2(0.01 + 1e-15);
  make_state({0, 1, 0, 1, 0, 1}, {{1}, {below}, {1}, {past}, {4}, {8}});
  p->pi[1] = p->pi[3] = p->pi[5] = 0.5;
  korvel::GetPures(1, 1);
  EXPECT_EQ(CD[1][0], std::log2(below));  // d at or below the floor: log2 v
  EXPECT_EQ(CD[3][0], std::log2(past) / 0.5);
  EXPECT_EQ(CD[5][0], (3.0 - 0.5 * 2.0) / 0.5);
  // A mode other than 0 and 1 behaves like mode 1.
  CD[5][0] = 0;
  korvel::GetPures(7, 1);
  EXPECT_EQ(CD[5][0], 4.0);
}

TEST_F(DeconvolutionTest, MatchedMixedSampleInRowZeroKeepsItsObservation) {
  make_state({1, 0, 1}, {{12}, {4}, {10}});
  p->pi[0] = p->pi[2] = 0.5;
  korvel::GetPures(0, 1);
  EXPECT_EQ(CD[0][0], 12.0);
  EXPECT_EQ(CD[2][0], 16.0);
  korvel::GetPures(1, 1);
  EXPECT_EQ(CD[0][0], std::log2(12.0));
}

TEST_F(DeconvolutionTest, SearchFindsTheMinimumOfTheCellObjective) {
  make_state({0, 1, 1}, {{8, 8}, {20, 9}, {30, 40}});
  p->pi[1] = 0.4;
  p->pi[2] = 0.7;
  p->muT[1] = 4.5;
  p->varT[1] = 0.9;
  struct Cell {
    int s, g, scale;
    CellObjectiveFn f;
  };
  const Cell cells[] = {{1, 0, 0, &korvel::transpi2}, {2, 1, 0, &korvel::transpi2},
                        {1, 0, 1, &korvel::transpi3}, {2, 1, 1, &korvel::transpi3}};
  for (const Cell& c : cells) {
    SCOPED_TRACE(testing::Message() << "cell " << c.s << "," << c.g << " scale " << c.scale);
    const double x = korvel::golden2(c.s, c.g, c.scale, c.f);
    // No point of a fine grid over the bracket is lower, beyond the search's
    // tolerance, and the result lies inside the bracket.
    const double h = 3 * std::sqrt(p->varT[c.g]);
    double lo = p->muT[c.g] - h, hi = p->muT[c.g] + h;
    if (c.scale == 0) {
      lo = std::exp2(lo);
      hi = std::exp2(hi);
    } else if (lo < 0) {
      lo = 0;
    }
    double best = INFINITY, arg = NAN;
    for (int k = 0; k <= 20000; ++k) {
      const double t = lo + (hi - lo) * k / 20000.0;
      const double f = c.f(c.s, c.g, t);
      if (f < best) {
        best = f;
        arg = t;
      }
    }
    EXPECT_NEAR(x, arg, 2e-4 * std::fabs(arg) + (hi - lo) / 20000.0);
    EXPECT_LE(c.f(c.s, c.g, x), best + 1e-6);
  }
  // GetPures stores the searches of every mixed cell.
  korvel::GetPures(0, 0);
  EXPECT_EQ(bits_of(CD[2][1]), bits_of(korvel::golden2(2, 1, 0, &korvel::transpi2)));
  korvel::GetPures(1, 0);
  EXPECT_EQ(bits_of(CD[1][0]), bits_of(korvel::golden2(1, 0, 1, &korvel::transpi3)));
  // Any other mode leaves CD alone in the unmatched design.
  CD[1][0] = -1;
  korvel::GetPures(2, 0);
  EXPECT_EQ(CD[1][0], -1.0);
}

TEST_F(DeconvolutionTest, ObjectivesAndTheirUndefinedRegion) {
  make_state({0, 1}, {{8}, {20}});
  p->pi[1] = 0.4;
  // transpi2 is minus the log of two log2-normal densities without constants.
  const double x = 12.0, y = (20 - 0.4 * x) / 0.6;
  const double dt = std::log2(x) - 5.0, dn = std::log2(y) - 3.0;
  EXPECT_NEAR(korvel::transpi2(1, 0, x),
              std::log(x) + std::log(y) + 0.5 * std::log(0.4 * 0.2) +
                  dt * dt / 0.8 + dn * dn / 0.4,
              1e-13);
  // A trial of at least v / pi leaves no normal part: not a number.
  EXPECT_TRUE(std::isnan(korvel::transpi2(1, 0, 20 / 0.4 + 1)));
  // A bracket mostly beyond v / pi: the search moves down to defined values.
  p->muT[0] = std::log2(20 / 0.4);
  p->varT[0] = 1.0;
  const double r = korvel::golden2(1, 0, 0, &korvel::transpi2);
  EXPECT_LT(r, 20 / 0.4);
  EXPECT_FALSE(std::isnan(korvel::transpi2(1, 0, r)));
}

TEST_F(DeconvolutionTest, ZeroTumorVarianceGivesTheUpperInteriorPoint) {
  // Width 0: no step; both values are not numbers, so the result is x2.
  make_state({0, 1}, {{8}, {20}});
  p->pi[1] = 0.4;
  p->varT[0] = 0.0;
  const double lo = std::exp2(5.0), hi = std::exp2(5.0);
  const double x1 = lo + 0.333 * hi;
  const double x2 = x1 + (1 - 0.61803399) * (hi - x1);
  EXPECT_EQ(korvel::golden2(1, 0, 0, &korvel::transpi2), x2);
}

TEST_F(DeconvolutionTest, SearchStopsAfterItsStepCap) {
  // On the log2 scale with the bracket [0, hi] and an objective that always
  // prefers the lower point, the bracket shrinks toward 0 without meeting the
  // relative test: 101 steps, 103 calls, and x1 is returned.
  make_state({0, 1}, {{8}, {20}});
  p->muT[0] = 1.0;
  p->varT[0] = 1.0;
  static int calls = 0;
  static double last = 0;
  calls = 0;
  const double r = korvel::golden2(1, 0, 1, [](int, int, double x) {
    ++calls;
    last = x;
    return x;
  });
  EXPECT_EQ(calls, 103);
  EXPECT_EQ(r, last);  // the last new point is x1
}

TEST(ShiftTest, ShiftsValuesAlong) {
  double a = 1, b = 2, d = 3;
  korvel::shft3(&a, &b, &d, 4);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 3);
  EXPECT_EQ(d, 4);
  korvel::shft2(&a, &b, 9);
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 9);
}

}  // namespace
