// The joint fits of the proportions and the golden-section reference fit.
#include <cmath>

#include "generator.h"
#include "test_support.h"

namespace {

using korvel_test::OutputCapture;
using korvel_test::RunStateTest;

class ProportionsTest : public RunStateTest {
 protected:
  // Run state from group codes and linear rows, as the loader leaves it.
  void make_state(const std::vector<int>& groups, const std::vector<std::vector<double>>& rows) {
    korvel_test::load_state(groups, rows);
    seed = korvel::zalloc<KissState>(1);
    *seed = KissState{1, 2, 3};
    M = std::exp(-64 * 0.6931471805599453);
    nHuman = 1;
    nMatched = 0;
  }
  // The same from data drawn from the model (log2 values, as korvelft takes
  // them).
  void make_model_state(const korvel_synth::ModelData& d) {
    std::vector<std::vector<double>> rows(d.groups.size());
    for (std::size_t s = 0; s < rows.size(); ++s) {
      const double* column = &d.expr[s * static_cast<std::size_t>(d.genes)];
      for (int g = 0; g < d.genes; ++g) rows[s].push_back(std::exp2(column[g]));
    }
    make_state(d.groups, rows);
  }
  // The run's generator state is make_state's (1, 2, 3) advanced by steps.
  static void expect_generator_advanced(int steps) {
    KissState s{1, 2, 3};
    for (int i = 0; i < steps; ++i) korvel::kiss_step(s);
    EXPECT_EQ(seed->cong, s.cong);
    EXPECT_EQ(seed->xsh, s.xsh);
    EXPECT_EQ(seed->sreg, s.sreg);
  }
};

TEST(StartSelectionTest, MainFitAndLogScaleFit) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::vector<double> finals;
    int chosen;
  };
  const Case cases[] = {
      {"smallest wins", {3, 1, 2}, 1},
      {"earliest wins a tie", {2, 1, 1}, 1},
      {"not a number is never chosen", {nan, 5, nan}, 1},
      {"all at or above the bar: start 0", {1e8, 2e8, 1e9}, 0},
      {"just below the bar", {1e8, 99999999.0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(korvel::best_start(c.finals.data(), static_cast<int>(c.finals.size())), c.chosen);
  }
  struct Pair {
    double a, b;
    bool second;
  };
  const Pair pairs[] = {{2, 1, true},     {1, 1, false},     {1, 2, false},
                        {2e8, 1.5e8, false}, {nan, 5, true}, {nan, 2e8, false},
                        {5, nan, false}};
  for (const Pair& q : pairs) {
    SCOPED_TRACE(testing::Message() << q.a << " vs " << q.b);
    EXPECT_EQ(korvel::second_start_wins(q.a, q.b), q.second);
  }
}

TEST_F(ProportionsTest, ObjectiveClampsPrintsAndScores) {
  make_state({0, 0, 1, 1}, {{8, 6}, {10, 7}, {30, 12}, {20, 40}});
  OutputCapture capture;
  std::vector<double> x = {-1.0, -0.5};
  const double value = korvel::nelder_ft(x.data(), 2);
  // The proportions, the estimates and the score of these logits.
  EXPECT_EQ(p->pi[2], std::exp(-1.0) / (1 + std::exp(-1.0)));
  const double v = korvel::tdistval();
  EXPECT_EQ(value, -v);
  char tail[64];
  std::snprintf(tail, sizeof tail, "%lf\n", v);
  EXPECT_EQ(capture.out(), std::string("FT Candidate \t0.268941 \t0.377541 \t") + tail);
  // An entry below -3 is raised to -3 in the caller's vector.
  capture.clear();
  x = {-4.0, 0.0};
  korvel::nelder_ft(x.data(), 2);
  EXPECT_EQ(x[0], -3.0);
  EXPECT_EQ(capture.out().rfind("FT Candidate \t0.047426 \t0.500000 \t", 0), 0u);
}

TEST_F(ProportionsTest, MainFitDrawsItsStartsFromTheRunsGenerator) {
  // Matched design: no informative cell, so the objective is flat and every
  // start ends after its n + 1 first evaluations with the start unchanged.
  make_state({0, 1, 0, 1, 0, 1, 0, 1},
             {{8}, {30}, {9}, {20}, {7}, {25}, {8}, {40}});
  nMatched = 1;
  Nstart = 3;
  OutputCapture capture;
  korvel::check_joint_nelder();
  // 3 starts x 4 entries: the generator advanced by 12 steps.
  expect_generator_advanced(12);
  // All final values are 1e15: start 0, the first four draws, supplies pi.
  KissState s{1, 2, 3};
  for (int sample : {1, 3, 5, 7}) {
    const double x = korvel::kiss_uniform(s) * 0.5 - 1.0;
    EXPECT_EQ(p->pi[sample], korvel::logistic(x));
  }
  EXPECT_EQ(p->pi[0], 0.0);
  EXPECT_EQ(korvel_test::lines_of(capture.out()).size(), 3u * 5u);
}

TEST_F(ProportionsTest, ProgressHookSeesEveryEvaluation) {
  make_state({0, 1, 0, 1}, {{8}, {30}, {9}, {20}});
  nMatched = 1;
  Nstart = 2;
  static std::vector<std::vector<double>> calls;
  calls.clear();
  korvel_set_progress([](int start, int starts, int evaluations, double value, double best) {
    calls.push_back({double(start), double(starts), double(evaluations), value, best});
  });
  OutputCapture capture;
  korvel::check_joint_nelder();
  korvel_set_progress(nullptr);
  ASSERT_EQ(calls.size(), 6u);  // two starts of n + 1 = 3 evaluations
  EXPECT_EQ(calls[0], (std::vector<double>{0, 2, 1, -1e15, -1e15}));
  EXPECT_EQ(calls[5], (std::vector<double>{1, 2, 3, -1e15, -1e15}));
}

// Each fit on data drawn from the model by the shared generator recovers the
// true purities within loose bounds: every estimate within max_error of its
// truth, and the estimates correlated with the truths (Pearson) at least
// min_correlation. The data: 6 normal and 6 tumor samples, 120 genes,
// purities in [0.25, 0.9]. The bounds hold with a margin over the generator's
// seeds 1 to 20 for this shape, where the largest errors and the smallest
// correlations were 0.41 and 0.91 (joint fit, two starts), 0.38 and 0.97
// (log-scale fit) and 0.15 and 0.93 (reference fit to the true tumor means).
// The joint and log-scale fits overestimate low purities on data of this size
// (the log-scale fit also mixes on the wrong scale for these data), hence the
// wide error bounds; a fit that does not move from its starts, or climbs the
// wrong way, fails the correlation bound.
TEST_F(ProportionsTest, FitsRecoverThePuritiesOfModelData) {
  struct Case {
    const char* name;
    void (*fit)();
    double max_error;
    double min_correlation;
  };
  const Case cases[] = {
      {"joint fit", [] { korvel::check_joint_nelder(); }, 0.5, 0.85},
      {"log-scale fit", [] { korvel::check_joint_nelder_log2(); }, 0.45, 0.9},
      {"reference fit", [] { korvel::getpi(); }, 0.2, 0.85},
  };
  korvel_synth::ModelSpec spec;
  spec.normals = 6;
  spec.tumors = 6;
  spec.genes = 120;
  spec.seed = 7;
  const korvel_synth::ModelData d = korvel_synth::draw_model_data(spec);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_model_state(d);
    Nstart = 2;
    for (int g = 0; g < nG; ++g) p->refT[g] = std::exp2(d.mu_t[static_cast<std::size_t>(g)]);
    korvel::getnormal_raw();  // the reference fit's normal means, linear
    OutputCapture quiet;
    c.fit();
    std::vector<double> fitted;
    for (int t = 0; t < d.tumors; ++t) {
      const double truth = d.purity[static_cast<std::size_t>(t)];
      fitted.push_back(p->pi[d.tumor_column[static_cast<std::size_t>(t)]]);
      EXPECT_NEAR(fitted.back(), truth, c.max_error) << "tumor sample " << t;
    }
    EXPECT_GE(korvel_synth::correlation(fitted, d.purity), c.min_correlation);
    for (int s = 0; s < nS; ++s) {
      if (Dgroup[s] == 0) {
        EXPECT_EQ(p->pi[s], 0.0) << "normal sample " << s;
      }
    }
  }
}

TEST_F(ProportionsTest, LogScaleFitDrawsTwoStarts) {
  // Two starts of one draw per mixed sample: 2 x 3 generator steps.
  make_state({0, 0, 1, 1, 1}, {{8, 9}, {9, 8}, {30, 12}, {20, 40}, {25, 25}});
  OutputCapture quiet;
  korvel::check_joint_nelder_log2();
  expect_generator_advanced(6);
}

TEST_F(ProportionsTest, GoldenSectionReferenceFit) {
  // Two normal samples define muN; refT is the reference profile. Sample 2 is
  // mixed exactly at 0.3, sample 3 equals the normal mean, sample 4 the reference.
  const std::vector<double> mu = {10, 20, 30, 40};
  const std::vector<double> ref = {100, 5, 80, 400};
  std::vector<double> at30(4);
  for (int g = 0; g < 4; ++g) at30[g] = 0.7 * mu[g] + 0.3 * ref[g];
  make_state({0, 0, 1, 1, 1}, {mu, mu, at30, mu, ref});
  for (int g = 0; g < 4; ++g) p->refT[g] = ref[g];
  korvel::getnormal_raw();
  EXPECT_NEAR(korvel::golden(2, 0), 0.3, 1.5e-5);
  const double low = korvel::golden(3, 0);
  EXPECT_GT(low, 0.001);
  EXPECT_LT(low, 0.0011);
  const double high = korvel::golden(4, 0);
  EXPECT_GT(high, 0.998);
  EXPECT_LE(high, 0.999);
  // The objective is the sum of absolute differences, also outside [0, 1].
  EXPECT_EQ(korvel::transpi(2, 1.5),
            std::fabs(at30[0] - (-0.5 * 10 + 1.5 * 100)) + std::fabs(at30[1] - (-0.5 * 20 + 1.5 * 5)) +
                std::fabs(at30[2] - (-0.5 * 30 + 1.5 * 80)) + std::fabs(at30[3] - (-0.5 * 40 + 1.5 * 400)));
  p->pi[0] = -5;
  korvel::getpi();
  EXPECT_EQ(p->pi[0], -5.0);
  EXPECT_EQ(p->pi[2], korvel::golden(2, 0));
}

TEST_F(ProportionsTest, BootstrapVariant) {
  make_state({0, 1}, {{1, 1, 1}, {1, 1, 1}});
  // Unset bootstrap globals (nRef * RefRatio < 1): the objective is 0 and the
  // search ends just above the lower end: every tie moves the bracket down,
  // until its width is at most 1e-4 (|x1| + |x2|), about 2e-7 at 0.001, so
  // the result lies within 2e-7 of 0.001.
  nRef = 0;
  RefRatio = 0;
  EXPECT_EQ(korvel::btranspi(1, 0.4), 0.0);
  EXPECT_NEAR(korvel::golden(1, 1), 0.0010001, 1e-7);
  // Three genes, of which nRef * RefRatio = 2.5 -> 2 resampled: genes 2 and 0.
  double normal[] = {10, 50, 20};
  double observed[] = {13, 0, 26};
  double tumor[] = {20, 0, 40};
  BootRef record{normal, observed, tumor};
  BootRef* records[] = {nullptr, &record};
  int genes[] = {2, 0, 1};
  BD = records;
  resam = genes;
  nRef = 5;
  RefRatio = 0.5;
  // Observed = 0.7 normal + 0.3 tumor on both resampled genes.
  EXPECT_EQ(korvel::btranspi(1, 0.5), std::fabs(26 - 30.0) + std::fabs(13 - 15.0));
  EXPECT_NEAR(korvel::golden(1, 1), 0.3, 1.5e-5);
  BD = nullptr;
  resam = nullptr;
  nRef = 0;
  RefRatio = 0;
}

}  // namespace
