// The fit report: what korvel_fit_report says after runs whose course is
// known (a flat objective, a start stopped at its step cap, reference
// searches at either end of their bracket, a failed run), and that it agrees
// with the run's own outputs.
#include <cmath>

#include "model_data.h"
#include "test_support.h"

namespace {

using korvel_test::bits_of;
using korvel_test::OutputCapture;
using korvel_test::run_korvelft;
using korvel_test::RunInput;
using korvel_test::RunOutput;
using korvel_test::RunStateTest;

struct Report {
  std::vector<int> summary = std::vector<int>(KORVEL_REPORT_SIZE, -9);
  double loglik = -9;
  std::vector<double> start_loglik;
  std::vector<int> start_evaluations, start_capped, at_bound;
  std::vector<double> start_purity;  // start s, sample j at s * samples + j
  int starts() const { return summary[KORVEL_REPORT_STARTS]; }
};

Report read_report(int capacity, int samples) {
  Report r;
  r.start_loglik.assign(static_cast<std::size_t>(capacity), -9);
  r.start_evaluations.assign(static_cast<std::size_t>(capacity), -9);
  r.start_capped.assign(static_cast<std::size_t>(capacity), -9);
  r.start_purity.assign(static_cast<std::size_t>(capacity) * samples, -9);
  r.at_bound.assign(static_cast<std::size_t>(samples), -9);
  korvel_fit_report(r.summary.data(), &r.loglik, &capacity, r.start_loglik.data(),
                    r.start_evaluations.data(), r.start_capped.data(), r.start_purity.data(),
                    r.at_bound.data());
  return r;
}

RunInput model_input(int normals, int tumors, int genes, bool matched, std::uint64_t seed) {
  return korvel_test::model_run_input(korvel_test::model_draw(normals, tumors, genes, matched, seed));
}

using FitReportTest = RunStateTest;

// The matched design gives the joint fit no informative cell: every
// evaluation is the floor, the minimiser stops after its first simplex, and
// the report says so.
TEST_F(FitReportTest, MatchedJointFitIsFlat) {
  RunInput in = model_input(4, 4, 20, true, 11);
  in.starts = 2;
  OutputCapture quiet;
  ASSERT_EQ(run_korvelft(in).status, KORVEL_DONE);
  const Report r = read_report(2, 8);
  EXPECT_EQ(r.summary[KORVEL_REPORT_METHOD], 0);
  EXPECT_EQ(r.starts(), 2);
  EXPECT_EQ(r.summary[KORVEL_REPORT_CHOSEN], 0);
  EXPECT_EQ(r.summary[KORVEL_REPORT_FLAT], 1);
  EXPECT_EQ(r.summary[KORVEL_REPORT_INFORMATIVE], 0);
  EXPECT_EQ(r.summary[KORVEL_REPORT_MIXED_CELLS], 4 * 20);
  EXPECT_EQ(r.summary[KORVEL_REPORT_EVALUATIONS], 2 * 5);  // n + 1 per start
  EXPECT_EQ(r.loglik, -1e15);
  for (int s = 0; s < 2; ++s) {
    EXPECT_EQ(r.start_evaluations[s], 5);
    EXPECT_EQ(r.start_capped[s], 0);
    EXPECT_EQ(r.start_loglik[s], -1e15);
  }
}

// An unmatched fit in twelve dimensions: the report agrees with the run's
// outputs (the chosen start's vertex is the purities, its value the best),
// and a start of that size stops at the minimiser's step cap.
TEST_F(FitReportTest, JointFitReportAgreesWithTheRun) {
  RunInput in = model_input(6, 12, 60, false, 5);
  in.starts = 2;
  OutputCapture quiet;
  const RunOutput out = run_korvelft(in);
  ASSERT_EQ(out.status, KORVEL_DONE);
  const int samples = 18;
  const Report r = read_report(2, samples);
  EXPECT_EQ(r.summary[KORVEL_REPORT_FLAT], 0);
  EXPECT_EQ(r.summary[KORVEL_REPORT_MIXED_CELLS], 12 * 60);
  EXPECT_EQ(r.summary[KORVEL_REPORT_INFORMATIVE], nCalc);
  EXPECT_GT(nCalc, 0);
  const int chosen = r.summary[KORVEL_REPORT_CHOSEN];
  ASSERT_GE(chosen, 0);
  for (int s = 0; s < 2; ++s) EXPECT_LE(r.start_loglik[s], r.loglik);
  EXPECT_EQ(bits_of(r.loglik), bits_of(r.start_loglik[chosen]));
  EXPECT_EQ(r.start_evaluations[0] + r.start_evaluations[1],
            r.summary[KORVEL_REPORT_EVALUATIONS]);
  for (int j = 0; j < samples; ++j) {
    const double reported = r.start_purity[static_cast<std::size_t>(chosen) * samples + j];
    if (in.groups[j] == 1) {
      EXPECT_EQ(bits_of(reported), bits_of(out.purity[j])) << "sample " << j;
    } else {
      EXPECT_TRUE(std::isnan(reported));
    }
  }
  // Each pass of the minimiser evaluates at least once, so a capped start has
  // made its first simplex's 13 evaluations and more than 200 others.
  for (int s = 0; s < 2; ++s) {
    EXPECT_EQ(r.start_capped[s], 1) << "start " << s;
    EXPECT_GT(r.start_evaluations[s], 13 + 200);
  }
}

// Reference searches: a sample equal to the normal profile never leaves the
// lower end of the bracket, one equal to the reference never leaves the upper
// end, a mixture in between ends inside.
TEST_F(FitReportTest, ReferenceFitReportsBracketEnds) {
  RunInput in;
  in.genes = 3;
  in.method = 1;
  // Normals 1, 2, 3 (log2) per gene; reference 6.
  const double n[3][3] = {{1, 2, 3}, {2, 3, 4}, {3, 4, 5}};
  in.groups = {0, 0, 0, 1, 1, 1};
  for (int s = 0; s < 3; ++s) {
    for (int g = 0; g < 3; ++g) in.expr.push_back(n[g][s]);
  }
  std::vector<double> normal_mean(3), ref_mean = {6, 7, 8};
  for (int g = 0; g < 3; ++g) {
    normal_mean[g] = (std::exp2(n[g][0]) + std::exp2(n[g][1]) + std::exp2(n[g][2])) / 3;
  }
  for (int g = 0; g < 3; ++g) in.expr.push_back(std::log2(normal_mean[g]));
  for (int g = 0; g < 3; ++g) in.expr.push_back(ref_mean[g]);
  for (int g = 0; g < 3; ++g) {
    in.expr.push_back(std::log2(0.6 * normal_mean[g] + 0.4 * std::exp2(ref_mean[g])));
  }
  in.ref = {6, 7, 8, 1, 1, 1};
  OutputCapture quiet;
  ASSERT_EQ(run_korvelft(in).status, KORVEL_DONE);
  const Report r = read_report(1, 6);
  EXPECT_EQ(r.summary[KORVEL_REPORT_METHOD], 1);
  EXPECT_EQ(r.starts(), 0);
  EXPECT_EQ(r.summary[KORVEL_REPORT_CHOSEN], -1);
  EXPECT_EQ(r.summary[KORVEL_REPORT_FLAT], 0);
  EXPECT_TRUE(std::isnan(r.loglik));
  EXPECT_EQ(r.at_bound, (std::vector<int>{KORVEL_INSIDE, KORVEL_INSIDE, KORVEL_INSIDE,
                                          KORVEL_AT_LOWER, KORVEL_AT_UPPER, KORVEL_INSIDE}));
  EXPECT_EQ(r.start_loglik, std::vector<double>(1, -9));  // no start: nothing written
}

// A run that did not complete leaves no report, and a refused run leaves the
// report of the run whose state it kept.
TEST_F(FitReportTest, OnlyACompletedRunHasAReport) {
  RunInput in = model_input(3, 3, 10, false, 2);
  OutputCapture quiet;
  ASSERT_EQ(run_korvelft(in).status, KORVEL_DONE);
  RunInput refused = in;
  refused.starts = 0;
  EXPECT_EQ(run_korvelft(refused).status, KORVEL_REFUSED);
  EXPECT_EQ(read_report(1, 6).summary[KORVEL_REPORT_METHOD], 0);
  korvel_set_progress([](int, int, int, double, double) { throw std::bad_alloc(); });
  EXPECT_EQ(run_korvelft(in).status, KORVEL_FAILED);
  korvel_set_progress(nullptr);
  const Report r = read_report(1, 6);
  EXPECT_EQ(r.summary[KORVEL_REPORT_METHOD], -1);
  EXPECT_EQ(r.summary[KORVEL_REPORT_STARTS], 0);
  EXPECT_EQ(r.at_bound, std::vector<int>(6, -9));
}

}  // namespace
