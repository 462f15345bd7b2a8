// Normal- and tumor-component estimates on small hand-worked fixtures.
#include <cmath>

#include "test_support.h"

namespace {

using korvel_test::RunStateTest;

// Builds the run state directly: nS samples with the given group codes and one
// row of linear values per sample, as the loader would leave it.
class ComponentsTest : public RunStateTest {
 protected:
  void make_state(const std::vector<int>& groups, const std::vector<std::vector<double>>& rows) {
    korvel_test::load_state(groups, rows);
  }
};

TEST_F(ComponentsTest, NormalEstimatesOnBothScales) {
  // Pure normal log2 values 1, 2, 3 (linear 2, 4, 8); the mixed sample and the
  // sample with code 2 do not enter.
  make_state({0, 1, 0, 2, 0}, {{2}, {1000}, {4}, {77}, {8}});
  korvel::getnormal_log();
  EXPECT_EQ(p->muN[0], 2.0);
  EXPECT_EQ(p->varN[0], 1.0);
  korvel::getnormal_raw();
  EXPECT_DOUBLE_EQ(p->muN[0], 14.0 / 3.0);
  EXPECT_DOUBLE_EQ(p->varN[0], 28.0 / 3.0);
  // The estimator that ran last decides the scale.
  korvel::getnormal_log();
  EXPECT_EQ(p->muN[0], 2.0);
}

TEST_F(ComponentsTest, UnmatchedTumorEstimateCountsInformativeCells) {
  // muN = 4 (linear), two mixed samples at pi 0.5: observation 10 gives r = 8,
  // t = 4; observation 2 gives r = 0, t = log2 2 = 1. A second gene has no
  // informative cell.
  make_state({0, 0, 1, 1}, {{4, 1}, {4, 1}, {10, 1}, {2, 1}});
  korvel::getnormal_raw();
  p->pi[2] = p->pi[3] = 0.5;
  nCalc = 99;
  caluse[1] = 1;
  korvel::gettumor_raw(0);
  EXPECT_EQ(p->muT[0], 2.5);
  EXPECT_EQ(p->varT[0], 4.5);
  EXPECT_EQ(nCalc, 1);
  EXPECT_EQ(caluse[0], 1);
  EXPECT_EQ(caluse[1], 0);
  EXPECT_EQ(p->muT[1], 0.0);  // log2 1 for both cells
}

TEST_F(ComponentsTest, LogTumorEstimateLeavesBookkeeping) {
  // muN = 2 (log2), log2 observations 3 and 1 at pi 0.5: d = 2 (t = 4) and
  // d = 0 (t = 1).
  make_state({0, 0, 1, 1}, {{4}, {4}, {8}, {2}});
  korvel::getnormal_log();
  p->pi[2] = p->pi[3] = 0.5;
  nCalc = 7;
  caluse[0] = 1;
  korvel::gettumor_log();
  EXPECT_EQ(p->muT[0], 2.5);
  EXPECT_EQ(p->varT[0], 4.5);
  EXPECT_EQ(nCalc, 7);
  EXPECT_EQ(caluse[0], 1);
}

TEST_F(ComponentsTest, MatchedTumorEstimateUsesRowBefore) {
  // Rows: normal 4, mixed 10 at pi 0.5 (r = 8, t = 4); normal 4, mixed 6
  // (r = 4, t = 3). Nothing is counted in the matched design.
  make_state({0, 1, 0, 1}, {{4}, {10}, {4}, {6}});
  p->pi[1] = p->pi[3] = 0.5;
  nCalc = 5;
  caluse[0] = 1;
  korvel::gettumor_raw(1);
  EXPECT_EQ(p->muT[0], 3.5);
  EXPECT_EQ(p->varT[0], 0.5);
  EXPECT_EQ(nCalc, 0);
  EXPECT_EQ(caluse[0], 0);
}

TEST_F(ComponentsTest, MatchedMixedSampleInRowZeroTakesItsObservation) {
  // There is no row before row 0: the cell is not informative (log2 8 = 3),
  // and nothing before row 0 is read.
  make_state({1, 0, 1}, {{8}, {4}, {10}});
  p->pi[0] = p->pi[2] = 0.5;
  korvel::gettumor_raw(1);
  EXPECT_EQ(p->muT[0], (3.0 + 4.0) / 2.0);
}

TEST_F(ComponentsTest, ThresholdsAreStrict) {
  struct Case {
    const char* name;
    double observation;  // of the mixed samples, linear
    int informative;     // nCalc expected from gettumor_raw
  };
  // muN = 2 (linear) and pi = 0.5: r = y - 1, so y = 2 gives r = 1 exactly.
  const Case cases[] = {{"remainder exactly 1", 2.0, 0},
                        {"remainder just above 1", std::nextafter(2.0, 3.0), 2},
                        {"remainder not a number", std::nan(""), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_state({0, 0, 1, 1}, {{2}, {2}, {c.observation}, {c.observation}});
    korvel::getnormal_raw();
    p->pi[2] = p->pi[3] = 0.5;
    korvel::gettumor_raw(0);
    EXPECT_EQ(nCalc, c.informative);
    korvel::release_run_state();
  }
  // Log2 threshold 0.1: muN = 0 (log2 values 0) and pi = 0.5 give d = log2 y.
  make_state({0, 0, 1, 1}, {{1}, {1}, {std::exp2(0.1)}, {std::exp2(0.1)}});
  korvel::getnormal_log();
  p->pi[2] = p->pi[3] = 0.5;
  korvel::gettumor_log();
  EXPECT_EQ(p->muT[0], std::log2(std::exp2(0.1)));  // not informative: the observation
}

TEST_F(ComponentsTest, OtherCodesCountInTumorDivisors) {
  // A sample with code 2 adds nothing to the sums but counts in nS - fNorm.
  make_state({0, 0, 1, 1, 2}, {{4}, {4}, {10}, {2}, {4096}});
  korvel::getnormal_raw();
  p->pi[2] = p->pi[3] = 0.5;
  korvel::gettumor_raw(0);
  EXPECT_EQ(p->muT[0], 5.0 / 3.0);
}

}  // namespace
