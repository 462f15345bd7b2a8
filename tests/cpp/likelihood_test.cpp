// The convolution likelihood (both grids) and the log-scale normal likelihood.
#include <cmath>
#include <limits>

#include "test_support.h"

namespace {

using korvel_test::bits_of;
using korvel_test::RunStateTest;

// A run state with the given mixed and normal rows (linear values) and
// per-gene estimates set by hand; every gene used.
class LikelihoodTest : public RunStateTest {
 protected:
  void make_state(const std::vector<int>& groups, const std::vector<std::vector<double>>& rows) {
    korvel_test::load_state(groups, rows);
    for (int g = 0; g < nG; ++g) {
      caluse[g] = 1;
      p->muN[g] = 3.0;
      p->varN[g] = 0.25;
      p->muT[g] = 5.0;
      p->varT[g] = 0.5;
    }
    nCalc = 1;
  }

  // The rule of the likelihood over cells, integrating each cell by summing
  // tdensity * h term by term: an independent statement of the normalised sum.
  static double sum_over_cells(int points_mode) {
    double sum = 0.0;
    for (int i = 0; i < nS; ++i) {
      if (Dgroup[i] != 1) continue;
      for (int j = 0; j < nG; ++j) {
        const double y = FD[i][j];
        int n = 0;
        if (points_mode == 1) {
          if (use[j] != 1 || caluse[j] != 1) continue;
          n = 50;
        } else {
          const double d = std::fabs(std::log2(y) - p->muN[j]);
          if (!(d > 1 && d < 5)) continue;
          const double a = std::fabs(y);
          const double m = a < 8 ? 16 : a < 16 ? 12 : a < 64 ? 8 : a < 256 ? 4 : a < 512 ? 2 : 1;
          n = static_cast<int>(std::round(m * y));
          if (n <= 0) continue;
        }
        const double h = (y - 1) / n;
        double integral = 0.0;
        for (int k = 0; k < n; ++k) integral += korvel::tdensity(i, j, 1 + k * h) * h;
        if (integral > 0) sum += std::log(integral);
      }
    }
    return sum / (static_cast<double>(nCalc) * intx);
  }
};

TEST_F(LikelihoodTest, DensityIsTheProductOfTheTwoLogNormalDensities) {
  make_state({0, 1}, {{8}, {40}});
  p->pi[1] = 0.3;
  const double y = 40, x = 17.5, pi = 0.3;
  // log2-normal density of a positive value v with log2 mean m and variance s2.
  auto log2_normal = [](double v, double m, double s2) {
    const double z = std::log2(v) - m;
    return std::exp(-z * z / (2 * s2)) / (v * std::log(2.0) * std::sqrt(2 * M_PI * s2));
  };
  const double normal_part = log2_normal(y - x, 3.0 + std::log2(1 - pi), 0.25);
  const double tumor_part = log2_normal(x, 5.0 + std::log2(pi), 0.5);
  const double constant = 2 * M_PI * std::log(2.0) * std::log(2.0);
  EXPECT_NEAR(korvel::tdensity(1, 0, x), normal_part * tumor_part * constant,
              1e-13 * korvel::tdensity(1, 0, x));
}

TEST_F(LikelihoodTest, NoInformativeCellGivesTheFloor) {
  make_state({0, 1, 1}, {{8}, {40}, {20}});
  p->pi[1] = p->pi[2] = 0.4;
  for (int human : {1, 2}) {
    nHuman = human;
    nCalc = 0;
    EXPECT_EQ(korvel::tdistval(), -1e15);
  }
  // No mixed sample at all: the sum is 0 and nCalc is 0.
  make_state({0, 0}, {{8}, {8}});
  nCalc = 0;
  EXPECT_EQ(korvel::tdistval(), -1e15);
}

TEST_F(LikelihoodTest, FixedGridIntegratesInformativeGenesOnly) {
  // Gene 1 has caluse 0 (excluded although used), gene 2 use 0.
  make_state({0, 1, 1}, {{8, 8, 8}, {40, 30, 50}, {20, 25, 35}});
  p->pi[1] = 0.3;
  p->pi[2] = 0.6;
  caluse[1] = 0;
  use[2] = 0;
  nHuman = 1;
  nCalc = 3;
  nSpace = -1;
  const double v = korvel::tdistval();
  EXPECT_EQ(nSpace, 50);
  EXPECT_EQ(bits_of(v), bits_of(sum_over_cells(1)));
  // Only gene 0 contributes: two cells.
  caluse[1] = 1;
  use[2] = 1;
  EXPECT_NE(bits_of(korvel::tdistval()), bits_of(v));
}

TEST_F(LikelihoodTest, AdaptiveGridWindowAndMultipliers) {
  struct Case {
    const char* name;
    double y;          // the mixed cell's linear value
    double deviation;  // log2 y - muN
    int points;        // nSpace afterwards; -1 when the cell is not integrated
  };
  const double below8 = std::nextafter(8.0, 0.0);
  const Case cases[] = {
      {"deviation exactly 1", 16.0, 1.0, -1},
      {"deviation exactly 5", 16.0, 5.0, -1},
      {"deviation inside, y = 16 uses 8", 16.0, 2.5, 128},
      {"negative deviation inside", 16.0, -2.5, 128},
      {"y just below 8 uses 16", below8, 2.0, static_cast<int>(std::round(16 * below8))},
      {"y = 8 uses 12", 8.0, 2.0, 96},
      {"y = 256 uses 2", 256.0, 2.0, 512},
      {"y = 512 uses 1", 512.0, 2.0, 512},
      {"y = 1000.3 uses 1", 1000.3, 2.0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_state({0, 1}, {{8}, {c.y}});
    p->pi[1] = 0.5;
    p->muN[0] = std::log2(c.y) - c.deviation;
    // use and caluse do not exclude a gene on this grid.
    use[0] = 0;
    caluse[0] = 0;
    nHuman = 0;
    nSpace = -1;
    const double v = korvel::tdistval();
    EXPECT_EQ(nSpace, c.points);
    EXPECT_EQ(bits_of(v), bits_of(sum_over_cells(0)));
    korvel::release_run_state();
  }
}

TEST_F(LikelihoodTest, GridCacheNeverChangesAValue) {
  // The first evaluation fills the cache, later ones read it; a cell whose
  // observed value changes gets a new grid; with no memory for the cache every
  // cell is integrated from its formulas. Each time the value is the rule's.
  make_state({0, 1, 1}, {{8, 8, 8}, {40, 30, 50}, {20, 25, 35}});
  p->pi[1] = 0.3;
  p->pi[2] = 0.6;
  nCalc = 6;
  for (int human : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "nHuman " << human);
    nHuman = human;
    korvel::release_likelihood_cache();
    for (std::size_t budget : {SIZE_MAX, std::size_t{0}, std::size_t{1200}}) {
      korvel::set_likelihood_cache_budget(budget);
      EXPECT_EQ(bits_of(korvel::tdistval()), bits_of(sum_over_cells(human)));
      EXPECT_EQ(bits_of(korvel::tdistval()), bits_of(sum_over_cells(human)));
      FD[2][1] *= 1.5;
      p->pi[1] += 0.01;
      EXPECT_EQ(bits_of(korvel::tdistval()), bits_of(sum_over_cells(human)));
    }
    korvel::set_likelihood_cache_budget(SIZE_MAX);
  }
}

TEST_F(LikelihoodTest, CellsAtOrBelowOneNeverContribute) {
  // y <= 1: the grid starts at 1 and the normal part is not positive.
  make_state({0, 1, 1}, {{8}, {1.0}, {0.5}});
  p->pi[1] = p->pi[2] = 0.5;
  nHuman = 1;
  EXPECT_EQ(korvel::tdistval(), 0.0);
}

TEST_F(LikelihoodTest, ZeroVarianceCellsAddNothing) {
  make_state({0, 1}, {{8}, {40}});
  p->pi[1] = 0.5;
  p->varT[0] = 0.0;
  nHuman = 1;
  EXPECT_TRUE(std::isnan(korvel::tdensity(1, 0, 20.0)));
  EXPECT_EQ(korvel::tdistval(), 0.0);
}

TEST_F(LikelihoodTest, NormalisesByAWideProduct) {
  // nCalc * intx exceeds the 32-bit range; the division uses its true value.
  make_state({0, 1}, {{8}, {40}});
  p->pi[1] = 0.5;
  nHuman = 1;
  nCalc = 1;
  const double one = korvel::tdistval();
  nCalc = 100000;
  intx = 30000;
  EXPECT_EQ(korvel::tdistval(), one * 1 * 1 / 3e9);
}

TEST_F(LikelihoodTest, LogScaleLikelihood) {
  make_state({0, 1, 1, 0}, {{8, 8}, {20, 40}, {30, 12}, {8, 8}});
  p->pi[1] = 0.3;
  p->pi[2] = 0.7;
  // A cell on its mixed mean contributes ln sqrt(w) = -0.5 ln V.
  const double pi = 0.3, mean = (1 - pi) * 3.0 + pi * 5.0;
  FD[1][0] = std::exp2(mean);
  const double var = (1 - pi) * (1 - pi) * 0.25 + pi * pi * 0.5;
  EXPECT_NEAR(std::log(korvel::ndensity(1, 0)), -0.5 * std::log(var), 1e-15);
  double sum = 0.0;
  for (int i : {1, 2}) {
    for (int j : {0, 1}) sum += std::log(korvel::ndensity(i, j));
  }
  EXPECT_EQ(korvel::normdistval(), sum);
  // Unused genes and pure normal samples do not enter.
  use[1] = 0;
  EXPECT_EQ(korvel::normdistval(), std::log(korvel::ndensity(1, 0)) +
                                       std::log(korvel::ndensity(2, 0)));
  // A cell far out in the tail underflows and makes the sum minus infinity.
  FD[2][0] = std::exp2(200.0);
  EXPECT_EQ(korvel::normdistval(), -std::numeric_limits<double>::infinity());
  // No mixed sample: 0.
  Dgroup[1] = Dgroup[2] = 0;
  EXPECT_EQ(korvel::normdistval(), 0.0);
}

}  // namespace
