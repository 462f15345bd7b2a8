// The rules that both front ends apply, through the exported names they
// call: when starts disagree, too few bootstrap replicates and how many to
// advise, what a bootstrap's intervals say of themselves, the information
// interval and the samples without one, the genes without variance, the matched
// layout and its pairing by patient, few informative cells or genes, the
// genes the exact fits leave out, the reference's columns by name, the
// convergence problems warned of and their remedies, and the default starts
// of the exact fit.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "korvelv1.h"

namespace {

constexpr double kNaN = NAN;

// Three starts of a joint fit on N T T: start s, sample j at s * 3 + j.
// Start 1 stopped at the step cap; the chosen start is 0.
TEST(JointStartsDisagree, ComparesTheChosenStartWithTheOthersThatConverged) {
  const int groups[] = {0, 1, 1};
  const double purity[] = {kNaN, 0.30, 0.60,   // start 0, chosen
                           kNaN, 0.90, 0.10,   // start 1, at the step cap
                           kNaN, 0.34, 0.66};  // start 2
  const int capped[] = {0, 1, 0};
  double spread[3] = {-1, -1, -1};
  int apart[3] = {-1, -1, -1};
  EXPECT_EQ(korvel_joint_starts_disagree(3, 3, purity, capped, 0, groups, spread, apart), 1);
  EXPECT_TRUE(std::isnan(spread[0]));
  EXPECT_NEAR(spread[1], 0.04, 1e-15);  // within 0.05: no disagreement
  EXPECT_NEAR(spread[2], 0.06, 1e-15);
  EXPECT_EQ(apart[0], 0);
  EXPECT_EQ(apart[1], 0);
  EXPECT_EQ(apart[2], 1);
  // Without a chosen start nothing is compared.
  EXPECT_EQ(korvel_joint_starts_disagree(3, 3, purity, capped, -1, groups, spread, apart), 0);
  EXPECT_TRUE(std::isnan(spread[1]));
  EXPECT_EQ(korvel_rule_threshold(KORVEL_RULE_PURITY_SPREAD), 0.05);
}

// Four starts of the exact fit with two tumor samples: a converged start is
// apart beyond qchisq(0.95, 2) / 2 = 2.9957 below the chosen one; starts
// that did not converge never are.
TEST(MlStartsDisagree, HalfTheChiSquareQuantileBelowTheChosenStart) {
  const double loglik[] = {-10.0, -12.9, -13.1, -40.0};
  const int stop[] = {KORVEL_ML_STOP_CONVERGED, KORVEL_ML_STOP_CONVERGED,
                      KORVEL_ML_STOP_CONVERGED, KORVEL_ML_STOP_SCREENED};
  int apart[4] = {-1, -1, -1, -1};
  EXPECT_EQ(korvel_ml_starts_disagree(4, loglik, stop, 0, 2, apart), 1);
  EXPECT_EQ(apart[0], 0);
  EXPECT_EQ(apart[1], 0);
  EXPECT_EQ(apart[2], 1);
  EXPECT_EQ(apart[3], 0);
  // With 30 tumor samples the region is wider (21.89).
  EXPECT_EQ(korvel_ml_starts_disagree(4, loglik, stop, 0, 30, apart), 0);
  EXPECT_EQ(korvel_rule_threshold(KORVEL_RULE_START_LEVEL), 0.95);
}

// (B - 1)(1 - L) / 2 < 1: each bound between the two outermost replicates.
TEST(BootstrapTooFew, TheBoundsRestOnTheOutermostReplicates) {
  struct Case {
    int replicates;
    double level;
    int too_few;
  };
  const Case cases[] = {{40, 0.95, 1}, {41, 0.95, 0}, {1, 0.5, 1}, {3, 0.5, 1},
                        {5, 0.5, 0},   {1000, 0.99, 0}, {200, 0.99, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(korvel_bootstrap_too_few(c.replicates, c.level), c.too_few)
        << c.replicates << " at " << c.level;
  }
}

// Some 1000, and more where the level's bounds would otherwise rest on the
// outermost replicates; never beyond the tool's most.
TEST(BootstrapAdvised, AThousandOrEnoughForTheLevel) {
  const struct {
    double level;
    int advised;
  } cases[] = {{0.95, 1000}, {0.5, 1000}, {0.998, 1001}, {0.999, 2001}, {1 - 1e-9, 100000}};
  for (const auto& c : cases) {
    EXPECT_EQ(korvel_bootstrap_advised(c.level), c.advised) << c.level;
    if (c.advised < 100000) {
      EXPECT_EQ(korvel_bootstrap_too_few(c.advised, c.level), 0) << c.level;
    }
  }
}

// Samples N T T T, six replicates: T2 lost one of them, T3's purity lies
// outside its interval. Five replicates are enough at level 0.5, not at 0.95,
// where no purity counts as outside (the bounds are the outermost
// replicates).
TEST(BootstrapChecks, MissingReplicatesAndPuritiesOutsideTheirIntervals) {
  const int groups[] = {0, 1, 1, 1};
  std::vector<double> replicates(6 * 4, 0.5);
  for (int b = 0; b < 6; ++b) replicates[static_cast<std::size_t>(b) * 4] = kNaN;
  replicates[1 * 4 + 2] = kNaN;
  const double purity[] = {kNaN, 0.42, 0.52, 0.60};
  const double lower[] = {kNaN, 0.40, 0.50, 0.70}, upper[] = {kNaN, 0.44, 0.54, 0.74};
  int missing[4], outside[4], least = -1;
  EXPECT_EQ(korvel_bootstrap_checks(replicates.data(), 6, 4, groups, purity, lower, upper, 0.5,
                                    missing, outside, &least),
            KORVEL_BOOTSTRAP_MISSING | KORVEL_BOOTSTRAP_OUTSIDE);
  EXPECT_EQ(least, 5);
  const int want_missing[] = {0, 0, 1, 0}, want_outside[] = {0, 0, 0, 1};
  for (int s = 0; s < 4; ++s) {
    EXPECT_EQ(missing[s], want_missing[s]) << s;
    EXPECT_EQ(outside[s], want_outside[s]) << s;
  }
  EXPECT_EQ(korvel_bootstrap_checks(replicates.data(), 6, 4, groups, purity, lower, upper, 0.95,
                                    missing, outside, &least),
            KORVEL_BOOTSTRAP_MISSING | KORVEL_BOOTSTRAP_TOO_FEW);
  EXPECT_EQ(outside[3], 0);
  // Without groups every column is a tumor sample's (here T1 and T3 of the
  // first replicate); no replicates, no least.
  const double two[] = {0.5, 0.5};
  const double p2[] = {purity[1], purity[3]}, lo2[] = {lower[1], lower[3]},
               up2[] = {upper[1], upper[3]};
  EXPECT_EQ(korvel_bootstrap_checks(two, 1, 2, nullptr, p2, lo2, up2, 0.5, missing, outside,
                                    &least),
            KORVEL_BOOTSTRAP_TOO_FEW);
  EXPECT_EQ(least, 1);
  EXPECT_EQ(korvel_bootstrap_checks(replicates.data(), 0, 4, groups, purity, lower, upper, 0.95,
                                    missing, outside, &least),
            KORVEL_BOOTSTRAP_OUTSIDE);
  EXPECT_EQ(least, 0);
}

// logit(pi) -/+ z se mapped back, against R's plogis(qlogis(pi) -/+
// qnorm((1 + level) / 2) * se) to a few units in the last place; the bounds
// stay inside (0, 1) far out; no bounds without a purity or a standard error.
TEST(InformationInterval, TheWaldIntervalOnTheLogitScale) {
  const struct {
    double purity, se, level, lower, upper;
  } cases[] = {
      {0.5, 1.0, 0.95, 0.12347094531688811, 0.87652905468311182},
      {0.3, 0.2, 0.9, 0.23572377761005034, 0.37324348860345746},
      {1e-3, 3.0, 0.99, 4.4099022367373540e-07, 0.69439194151781147},
      {0.999, 3.0, 0.99, 0.30560805848218825, 0.99999955900977633},
      {0.999, kNaN, 0.95, kNaN, kNaN},
      {kNaN, 0.1, 0.95, kNaN, kNaN},
  };
  for (const auto& c : cases) {
    double lower = 0, upper = 0;
    korvel_information_interval(1, &c.purity, &c.se, c.level, &lower, &upper);
    if (std::isnan(c.lower)) {
      EXPECT_TRUE(std::isnan(lower) && std::isnan(upper)) << c.purity;
      continue;
    }
    EXPECT_NEAR(lower, c.lower, 4e-16 * c.lower) << c.purity;
    EXPECT_NEAR(upper, c.upper, 4e-16 * c.upper) << c.purity;
    EXPECT_TRUE(lower > 0 && lower < c.purity && c.purity < upper && upper < 1) << c.purity;
  }
}

// N T T T: T2 has no standard error inside the bounds; T1's purity is at a
// bound and T3's is no number, so neither counts.
TEST(WithoutInterval, NoStandardErrorInsideTheBounds) {
  const int groups[] = {0, 1, 1, 1};
  const double purity[] = {kNaN, 0.999, 0.4, kNaN}, se[] = {kNaN, kNaN, kNaN, kNaN};
  const int at_bound[] = {KORVEL_INSIDE, KORVEL_AT_UPPER, KORVEL_INSIDE, KORVEL_INSIDE};
  int none[4];
  EXPECT_EQ(korvel_without_interval(4, groups, purity, se, at_bound, none), 1);
  EXPECT_EQ(none[2], 1);
  EXPECT_EQ(none[0] + none[1] + none[3], 0);
  EXPECT_EQ(korvel_without_interval(4, groups, purity, se, nullptr, none), 2);
}

TEST(ZeroVariance, ANormalOrTumorVarianceOfZeroButTheGenesLeftOut) {
  const double normal_var[] = {0.1, 0.0, 0.2, 0.0}, tumor_var[] = {0.3, 0.3, 0.0, 0.0};
  const int left_out[] = {0, 0, 0, 1};
  int zero[4];
  EXPECT_EQ(korvel_zero_variance(4, normal_var, tumor_var, left_out, zero), 2);
  const int want[] = {0, 1, 1, 0};
  for (int g = 0; g < 4; ++g) EXPECT_EQ(zero[g], want[g]) << g;
  EXPECT_EQ(korvel_zero_variance(4, normal_var, tumor_var, nullptr, zero), 3);
}

TEST(UnpairedTumor, TheFirstTumorSampleWithoutItsNormalSample) {
  struct Case {
    std::vector<int> groups;
    int column;
  };
  const Case cases[] = {
      {{0, 1, 0, 1}, -1},   {{0, 1, 0, 1, 0}, -1}, {{1, 0}, 0},        {{0, 1, 1}, 2},
      {{0, 0, 1, 0, 1}, -1}, {{0, 2, 1}, 2},       {{0, 1, 2, 1}, 3}, {{}, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(korvel_unpaired_tumor(c.groups.data(), static_cast<int>(c.groups.size())),
              c.column);
  }
}

TEST(FewInformative, FewerThanHalfOfTheMixedCells) {
  EXPECT_EQ(korvel_few_informative(1, 4), 1);
  EXPECT_EQ(korvel_few_informative(2, 4), 0);
  EXPECT_EQ(korvel_few_informative(0, 0), 0);
  EXPECT_EQ(korvel_rule_threshold(KORVEL_RULE_INFORMATIVE_SHARE), 0.5);
  EXPECT_TRUE(std::isnan(korvel_rule_threshold(-1)));
}

// The default starts of the exact fit: each the double nearest to
// 0.3 + 0.4 k / (n - 1), so 3 starts are the fit's own defaults bit for bit,
// 5 starts are the decimals 0.3, 0.4, ..., 0.7, and every start keeps inside
// the purity bounds.
TEST(MlStartPurities, SpreadEvenlyOverTheDefaultStartsRange) {
  KorvelMlOptions o;
  korvel_ml_default_options(&o);
  std::vector<double> three(3);
  korvel_ml_start_purities(&o, 3, three.data());
  ASSERT_EQ(o.starts, 3);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(three[k], o.start_purity[k]);
  const std::vector<std::vector<double>> expected = {
      {0.5}, {0.3, 0.7}, {0.3, 0.4, 0.5, 0.6, 0.7}, {0.3, 13.0 / 30.0, 17.0 / 30.0, 0.7}};
  for (const std::vector<double>& e : expected) {
    std::vector<double> got(e.size());
    korvel_ml_start_purities(nullptr, static_cast<int>(e.size()), got.data());
    EXPECT_EQ(got, e);
  }
  o.purity_upper = 0.6;
  korvel_ml_start_purities(&o, 3, three.data());
  EXPECT_EQ(three, (std::vector<double>{0.3, 0.5, 0.6}));
}

// The scale of the data: log2 values pass; a largest value above 30 warns
// unless the values are heavily right-skewed, as linear expression is.
TEST(DataScale, LinearExpressionIsRightSkewed) {
  std::vector<double> log2(1000), large(1000), linear(1000);
  for (int k = 0; k < 1000; ++k) {
    log2[k] = 4 + 8.0 * k / 999;
    large[k] = 20 + 12.0 * k / 999;     // up to 32, evenly spread
    linear[k] = std::exp2(log2[k]);     // 16 to 4096, skewed
  }
  linear[999] = 5e4;
  double top, skew;
  EXPECT_EQ(korvel_data_scale(log2.data(), 1000, &top, &skew), KORVEL_SCALE_LOG2);
  EXPECT_EQ(top, 12);
  EXPECT_EQ(korvel_data_scale(large.data(), 1000, &top, &skew), KORVEL_SCALE_LARGE);
  EXPECT_NEAR(skew, 1.0, 0.05);
  EXPECT_EQ(korvel_data_scale(linear.data(), 1000, &top, &skew), KORVEL_SCALE_LINEAR);
  EXPECT_GT(skew, 1.5);
}

// Deconvolved values more than 4 log2 units outside their gene's observed
// range, counted per tumor sample.
TEST(FarFromObserved, OutsideTheGenesRangeByMoreThanTheReach) {
  // Two genes, three samples (one normal), observed ranges [5, 7] and [1, 2].
  const double data[] = {5, 1, 6, 2, 7, 1.5};
  const int groups[] = {0, 1, 1};
  // gene g sample s at g * 3 + s: sample 1 far on gene 0 (11.5 > 7 + 4),
  // sample 2 inside on both (-2.9 > 1 - 4).
  const double deconvolved[] = {NAN, 11.5, 10.9, NAN, 1.2, -2.9};
  int per_sample[3] = {-1, -1, -1};
  EXPECT_EQ(korvel_far_from_observed(deconvolved, data, groups, 3, 2, per_sample), 1);
  EXPECT_EQ(per_sample[0], 0);
  EXPECT_EQ(per_sample[1], 1);
  EXPECT_EQ(per_sample[2], 0);
}

// The least informative genes for T tumor samples, G (T - 2) >= 10 T (14 for
// 8, 30 for 3, none for 2), and which genes inform: those whose tumor values
// vary, whatever the normal samples do.
TEST(MlTooFewGenes, TenGenesWorthPerPurity) {
  const int tumors[] = {8, 3, 12, 2};
  const int least[] = {14, 30, 12, -1};
  for (int k = 0; k < 4; ++k) {
    const int samples = tumors[k] + 1;
    std::vector<int> groups(static_cast<std::size_t>(samples), 1);
    groups[0] = 0;
    std::vector<double> data(static_cast<std::size_t>(samples), 1.0);
    int informative = -1, fewest = 0;
    EXPECT_EQ(korvel_ml_too_few_genes(data.data(), groups.data(), samples, 1, &informative,
                                      &fewest),
              1);
    EXPECT_EQ(fewest, least[k]) << tumors[k];
    EXPECT_EQ(informative, 0);
  }
  // Genes x samples N T T T (sample s gene g at s * 3 + g): gene 0 varies over
  // the tumors, gene 1 only over the normal and the tumors together.
  const double data[] = {0, 9, 1, 1, 1, 5, 2, 1, 5, 3, 1, 5};
  const int groups[] = {0, 1, 1, 1};
  int informative = -1, fewest = 0;
  korvel_ml_too_few_genes(data, groups, 4, 3, &informative, &fewest);
  EXPECT_EQ(informative, 1);
  EXPECT_EQ(fewest, 30);
}

// Patients as one letter per sample, '.' for none; the order as sample
// numbers, or the refusal and its sample.
TEST(PairByPatient, SortedPairsAfterTheNormalSamplesOfNoPatient) {
  struct Case {
    std::vector<int> groups;
    std::string patients;
    int status;
    std::vector<int> order_or_at;
  };
  const Case cases[] = {
      // Adjacent columns of the same patients keep their order; N of none first.
      {{0, 1, 0, 1, 0}, "AABB.", KORVEL_PAIRS_OK, {4, 0, 1, 2, 3}},
      // Any order: the pairs sorted by patient, whatever the columns say.
      {{0, 0, 1, 1, 0}, "ABBA.", KORVEL_PAIRS_OK, {4, 0, 3, 1, 2}},
      {{1, 0, 1, 0}, "BBAA", KORVEL_PAIRS_OK, {3, 2, 1, 0}},
      // A sample of another group takes no part.
      {{0, 2, 1}, "A.A", KORVEL_PAIRS_OK, {0, 2}},
      {{0, 0, 1, 0}, "AB.B", KORVEL_PAIRS_NO_PATIENT, {2}},
      {{0, 1, 0, 1, 1}, "AABBB", KORVEL_PAIRS_NOT_ONE_EACH, {2}},
      {{0, 1, 0, 1, 0}, "AABBC", KORVEL_PAIRS_NOT_ONE_EACH, {4}},
      // Columns that pair, but other patients.
      {{0, 1, 0, 1}, "ABBA", KORVEL_PAIRS_COLUMNS_DISAGREE, {1}},
      {{0, 0, 1, 0, 1}, "BA.AB", KORVEL_PAIRS_NO_PATIENT, {2}},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.groups.size());
    std::vector<std::string> text;
    for (char p : c.patients) text.push_back(p == '.' ? "" : std::string(1, p));
    // No patient as "" in even columns and as NULL in odd ones: both say none.
    std::vector<const char*> names;
    for (const std::string& t : text) {
      names.push_back(t.empty() && names.size() % 2 == 1 ? nullptr : t.c_str());
    }
    std::vector<int> order(static_cast<std::size_t>(n), -1);
    int count = -1, at = -2;
    EXPECT_EQ(korvel_pair_by_patient(c.groups.data(), names.data(), n, order.data(), &count, &at),
              c.status)
        << c.patients;
    if (c.status == KORVEL_PAIRS_OK) {
      order.resize(static_cast<std::size_t>(count));
      EXPECT_EQ(order, c.order_or_at) << c.patients;
      EXPECT_EQ(at, -1);
    } else {
      EXPECT_EQ(at, c.order_or_at[0]) << c.patients;
    }
  }
}

TEST(ReferenceColumns, ByNameInEitherOrderWithoutRegardToCase) {
  struct Case {
    std::vector<const char*> names;
    int status, mean, variance;
  };
  const Case cases[] = {
      {{"mean", "var"}, KORVEL_REFERENCE_OK, 0, 1},
      {{"Tumor_Variance", "note", "TUMOR_MEAN"}, KORVEL_REFERENCE_OK, 2, 0},
      {{"mean"}, KORVEL_REFERENCE_OK, 0, -1},
      // One column is the means whatever its name, or without one.
      {{"mu"}, KORVEL_REFERENCE_OK, 0, -1},
      {{nullptr}, KORVEL_REFERENCE_OK, 0, -1},
      {{"variance"}, KORVEL_REFERENCE_NO_MEANS, -1, 0},
      {{"mu", "sigma2"}, KORVEL_REFERENCE_NO_MEANS, -1, -1},
      {{"mean", "tumor_mean", "var"}, KORVEL_REFERENCE_TWO_MEANS, 0, 2},
      {{"mean", "var", "variance"}, KORVEL_REFERENCE_TWO_VARIANCES, 0, 1},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.names.size());
    std::vector<int> kind(c.names.size(), -1);
    int mean = -2, variance = -2;
    EXPECT_EQ(korvel_reference_columns(c.names.data(), n, kind.data(), &mean, &variance),
              c.status)
        << n << " columns, the first " << (c.names[0] ? c.names[0] : "(none)");
    EXPECT_EQ(mean, c.mean);
    EXPECT_EQ(variance, c.variance);
  }
  const char* names[] = {"var", "x", "Mean"};
  int kind[3], mean, variance;
  korvel_reference_columns(names, 3, kind, &mean, &variance);
  EXPECT_EQ(kind[0], KORVEL_REFERENCE_VARIANCE);
  EXPECT_EQ(kind[1], KORVEL_REFERENCE_OTHER);
  EXPECT_EQ(kind[2], KORVEL_REFERENCE_MEAN);
}

TEST(ConstantGenes, AllEqualAmongTheNormalOrTheTumorSamples) {
  // Samples N N T T, 4 genes (sample s gene g at s * 4 + g): gene 0 varies in
  // both groups, gene 1 is constant among the normals, gene 2 among the
  // tumors, gene 3 varies over all samples but in neither group.
  const double data[] = {1, 5, 1, 2, 2, 5, 2, 2, 3, 6, 7, 3, 4, 7, 7, 3};
  const int groups[] = {0, 0, 1, 1};
  int constant[4] = {-1, -1, -1, -1};
  EXPECT_EQ(korvel_constant_genes(data, groups, 4, 4, constant, nullptr, nullptr), 3);
  EXPECT_EQ(std::vector<int>(constant, constant + 4), (std::vector<int>{0, 1, 1, 1}));
  // Their normal samples' mean and sample variance; the other genes' left.
  double mean[4] = {-1, -1, -1, -1}, variance[4] = {-1, -1, -1, -1};
  korvel_constant_genes(data, groups, 4, 4, constant, mean, variance);
  EXPECT_EQ(std::vector<double>(mean, mean + 4), (std::vector<double>{-1, 5, 1.5, 2}));
  EXPECT_EQ(std::vector<double>(variance, variance + 4), (std::vector<double>{-1, 0, 0.5, 0}));
}

TEST(FitProblems, TheResultsThatStandAndWhatChangedSuchFits) {
  struct Case {
    const char* name;
    int eb, converged, stop, eb_converged, eb_problem;
    int problems;
    int remedies[4];
  };
  const int starts = KORVEL_REMEDY_MORE_STARTS;
  const Case cases[] = {
      {"ml converged", 0, 1, KORVEL_ML_STOP_CONVERGED, 0, 0, 0, {0, 0, 0, 0}},
      {"ml no gain", 0, 0, KORVEL_ML_STOP_NO_GAIN, 0, 0, KORVEL_PROBLEM_EXACT_NOT_CONVERGED,
       {KORVEL_REMEDY_EB | starts, 0, 0, 0}},
      {"ml step limit", 0, 0, KORVEL_ML_STOP_STEP_LIMIT, 0, 0, KORVEL_PROBLEM_EXACT_NOT_CONVERGED,
       {KORVEL_REMEDY_MORE_STEPS | KORVEL_REMEDY_EB | starts, 0, 0, 0}},
      // The empirical-Bayes results stand: the exact fit's convergence is no
      // problem.
      {"eb, exact short", 1, 0, KORVEL_ML_STOP_NO_GAIN, 1, KORVEL_EB_OK, 0, {0, 0, 0, 0}},
      {"eb short", 1, 1, KORVEL_ML_STOP_CONVERGED, 0, KORVEL_EB_OK,
       KORVEL_PROBLEM_EB_NOT_CONVERGED, {0, 0, starts | KORVEL_REMEDY_ML, 0}},
      // A curvature not positive definite: its own results still stand.
      {"eb not positive, exact short", 1, 0, KORVEL_ML_STOP_NO_GAIN, 1, KORVEL_EB_NOT_POSITIVE,
       KORVEL_PROBLEM_EB_NOT_POSITIVE, {0, 0, 0, starts}},
      // The exact fit's results stand: its convergence is a problem too.
      {"eb not finite, exact short", 1, 0, KORVEL_ML_STOP_NO_GAIN, 0, KORVEL_EB_NOT_FINITE,
       KORVEL_PROBLEM_EXACT_NOT_CONVERGED | KORVEL_PROBLEM_EB_NOT_FINITE,
       {starts, KORVEL_REMEDY_ML, 0, 0}},
  };
  for (const Case& c : cases) {
    int remedies[4] = {-1, -1, -1, -1};
    EXPECT_EQ(korvel_fit_problems(c.eb, c.converged, c.stop, c.eb_converged, c.eb_problem, remedies),
              c.problems)
        << c.name;
    for (int k = 0; k < 4; ++k) EXPECT_EQ(remedies[k], c.remedies[k]) << c.name << " " << k;
  }
}

// Rank statistics worked by hand: the rank-sum z^2 of two normal and two
// tumor values, N T / 12 (n + 1) = 5/3 their variance without ties, and with
// a tie its correction; the signed-rank z^2 of three pairs.
TEST(DegenerateData, RankStatisticsStandardisedByTheirPermutationVariance) {
  struct Case {
    const char* name;
    std::vector<double> data;  // sample-major, one gene
    std::vector<int> groups;
    int matched;
    double z2;
  };
  const Case cases[] = {
      {"apart", {1, 2, 3, 4}, {0, 0, 1, 1}, 0, 4.0 / (5.0 / 3.0)},
      {"interleaved", {1, 3, 2, 4}, {0, 0, 1, 1}, 0, 1.0 / (5.0 / 3.0)},
      // Midranks 1, 2.5, 2.5, 4; variance 1/3 (5 - 6 / 12).
      {"tied", {1, 2, 2, 3}, {0, 0, 1, 1}, 0, 2.25 / 1.5},
      // Differences 1, 2, 3: V = 6 about 3, variance 3 4 7 / 24.
      {"pairs", {5, 6, 1, 3, 7, 10}, {0, 1, 0, 1, 0, 1}, 1, 9.0 / 3.5},
      // Pairs that agree score 0.
      {"pairs agree", {5, 5, 1, 1, 7, 7}, {0, 1, 0, 1, 0, 1}, 1, 0.0},
  };
  for (const Case& c : cases) {
    double statistic = -1, limit = -1;
    int genes = -1;
    korvel_degenerate_data(c.data.data(), c.groups.data(), static_cast<int>(c.groups.size()), 1,
                           c.matched, &statistic, &limit, &genes);
    EXPECT_NEAR(statistic, c.z2, 1e-12) << c.name;
    EXPECT_EQ(genes, 1) << c.name;
  }
  // Over genes, the mean; a gene whose values are all equal takes no part.
  // Two genes of two normal and two tumor values: M = 3 4 / 5 = 2.4, so the
  // limit is 1 + min(3, 1.4 / 4).
  const std::vector<double> two = {1, 1, 9, 2, 3, 9, 3, 2, 9, 4, 4, 9};  // samples of 3 genes
  const std::vector<int> groups = {0, 0, 1, 1};
  double statistic = 0, limit = 0;
  int genes = 0;
  EXPECT_EQ(korvel_degenerate_data(two.data(), groups.data(), 4, 3, 0, &statistic, &limit, &genes),
            KORVEL_DEGENERATE_NONE);
  EXPECT_NEAR(statistic, (2.4 + 0.6) / 2, 1e-12);
  EXPECT_NEAR(limit, 1.35, 1e-12);
  EXPECT_EQ(genes, 2);
}

// Log2 data of 6 normal and 6 tumor samples on 40 genes: the normal values a
// fixed pattern about each gene's level, the tumor samples a mixture that
// differs from it, or copies of the normal samples; matched, each normal
// sample's tumor sample right after it.
TEST(DegenerateData, CopiesOfNormalSamplesAndSingleGenesButNotMixtures) {
  const int normals = 6, tumors = 6, genes = 40;
  auto normal = [](int s, int g) { return 6.0 + 0.1 * g + 0.3 * std::sin(1.7 * s + 2.3 * g); };
  auto mixed = [&](int s, int g) {
    const double p = 0.3 + 0.1 * s;
    return std::log2(p * std::exp2(normal(s, g) + ((g % 3) - 1) * 1.5) +
                     (1 - p) * std::exp2(normal(s + 7, g)));
  };
  struct Case {
    const char* name;
    int matched;
    int genes;
    bool copies;
    int verdict;
  };
  const Case cases[] = {
      {"mixtures", 0, genes, false, KORVEL_DEGENERATE_NONE},
      {"copies", 0, genes, true, KORVEL_DEGENERATE_LIKE_NORMALS},
      {"matched mixtures", 1, genes, false, KORVEL_DEGENERATE_NONE},
      {"matched copies", 1, genes, true, KORVEL_DEGENERATE_LIKE_NORMALS},
      {"one gene", 0, 1, false, KORVEL_DEGENERATE_FEW_GENES},
  };
  for (const Case& c : cases) {
    std::vector<double> data;
    std::vector<int> groups;
    auto add = [&](int s, bool tumor) {
      for (int g = 0; g < c.genes; ++g) data.push_back(tumor && !c.copies ? mixed(s, g) : normal(s, g));
      groups.push_back(tumor ? 1 : 0);
    };
    for (int s = 0; s < normals; ++s) {
      add(s, false);
      if (c.matched) add(s, true);
    }
    if (!c.matched) {
      for (int s = 0; s < tumors; ++s) add(s, true);
    }
    double statistic = 0, limit = 0;
    int used = 0;
    EXPECT_EQ(korvel_degenerate_data(data.data(), groups.data(), static_cast<int>(groups.size()),
                                     c.genes, c.matched, &statistic, &limit, &used),
              c.verdict)
        << c.name << ": " << statistic << " against " << limit;
    if (c.copies) {
      EXPECT_EQ(statistic, 0.0) << c.name;
    }
  }
}

}  // namespace
