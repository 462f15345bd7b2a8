// korvel's output files: their layout, numbers and names that read back
// exactly, the intervals of the purities, and the warnings about the fit,
// the intervals and values that are not numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "korvelv1.h"
#include "results.h"

namespace korvel_cli {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(FormatNumber, ReadsBackToTheSameDouble) {
  for (double v : {0.1, 1.0 / 3.0, -2.5e-300, 4.9e-324, 1.7976931348623157e308, 0.0, -0.0}) {
    const std::string text = format_number(v);
    const double back = std::strtod(text.c_str(), nullptr);
    EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
  }
  EXPECT_EQ(format_number(0.1), "0.10000000000000001");
  EXPECT_EQ(format_number(3.0), "3");
  EXPECT_EQ(format_number(kNaN), "NaN");
  EXPECT_EQ(format_number(kInf), "Inf");
  EXPECT_EQ(format_number(-kInf), "-Inf");
}

// Four samples N1 T1 N2 T2 (T2 and T1 are the tumor samples), two genes.
struct Fixture {
  Expression expr = parse_expression("gene\tN1\tT1\tN2\tT2\nGa\t1\t2\t3\t4\nGb\t5\t6\t7\t8\n",
                                     "e.tsv");
  std::vector<int> groups{kNormal, kTumor, kNormal, kTumor};
  Results results;
  Fixture() {
    results.purity = {kNaN, 0.25, kNaN, 0.5};
    // gene g, sample s at g * 4 + s
    results.matrix = {10, 11, 12, 13, 20, 21, 22, 23};
    results.normal_mean = {1.5, 2.5};
    results.normal_var = {0.5, 0.75};
    results.tumor_mean = {3.5, 4.5};
    results.tumor_var = {0.125, 1};
  }
};

std::vector<std::string> names_of(const std::vector<OutputFile>& files) {
  std::vector<std::string> names;
  for (const OutputFile& f : files) names.push_back(f.name);
  return names;
}

TEST(ResultFiles, ThreeTablesOfTumorSamplesAndGenes) {
  Fixture f;
  f.results.fit.at_bound = {KORVEL_INSIDE, KORVEL_AT_UPPER, KORVEL_INSIDE, KORVEL_INSIDE};
  const std::vector<OutputFile> files = result_files(f.expr, f.groups, f.results);
  ASSERT_EQ(names_of(files),
            (std::vector<std::string>{"purity.tsv", "tumor_expression.tsv", "genes.tsv"}));
  EXPECT_EQ(render(files[0]), "sample\tpurity\tat_bound\nT1\t0.25\tupper\nT2\t0.5\tno\n");
  EXPECT_EQ(render(files[1]), "gene\tT1\tT2\nGa\t11\t13\nGb\t21\t23\n");
  EXPECT_EQ(render(files[2]),
            "gene\tnormal_mean\tnormal_var\ttumor_mean\ttumor_var\n"
            "Ga\t1.5\t0.5\t3.5\t0.125\n"
            "Gb\t2.5\t0.75\t4.5\t1\n");
}

// Two starts of the joint fit; the second gave the purities.
void two_starts(FitReport& fit, double t2_first, int capped_first) {
  fit.method = 0;
  fit.starts = 2;
  fit.chosen = 1;
  fit.informative = 4;
  fit.mixed_cells = 4;
  fit.evaluations = 30;
  fit.loglik = -1.5;
  fit.start_loglik = {-2.0, -1.5};
  fit.start_evaluations = {14, 16};
  fit.start_capped = {capped_first, 0};
  // start s, sample j at s * 4 + j
  fit.start_purity = {kNaN, 0.26, kNaN, t2_first, kNaN, 0.25, kNaN, 0.5};
  fit.at_bound = {KORVEL_INSIDE, KORVEL_INSIDE, KORVEL_INSIDE, KORVEL_INSIDE};
}

TEST(ResultFiles, TheJointFitAddsOneRowPerStart) {
  Fixture f;
  two_starts(f.results.fit, 0.5, 1);
  const std::vector<OutputFile> files = result_files(f.expr, f.groups, f.results);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[3].name, "fit.tsv");
  EXPECT_EQ(render(files[3]),
            "start\tloglik\tevaluations\tstep_cap\tchosen\tT1\tT2\n"
            "1\t-2\t14\tyes\tno\t0.26000000000000001\t0.5\n"
            "2\t-1.5\t16\tno\tyes\t0.25\t0.5\n");
}

// Two starts of the maximum-likelihood fit; the second gave the results.
// screened: the starts were compared on one gene of the two, and the second
// then fitted on both.
void ml_fit(Results& r, bool screened) {
  FitReport& f = r.fit;
  f.method = 2;
  f.starts = 2;
  f.chosen = 1;
  f.loglik = -3.25;
  f.start_loglik = {-2.5, -2.0};
  f.start_evaluations = {9, 7};
  f.start_capped = {0, 0};
  f.at_bound = {KORVEL_INSIDE, KORVEL_INSIDE, KORVEL_INSIDE, KORVEL_INSIDE};
  MlReport& m = r.ml;
  m.start_purity = {0.25, 0.75};
  m.start_iterations = {6, 5};
  m.start_gradient = {1e-3, 2e-4};
  m.start_converged = {1, 1};
  m.start_stop = {KORVEL_ML_STOP_CONVERGED, KORVEL_ML_STOP_CONVERGED};
  m.genes = 2;
  m.screened_genes = screened ? 1 : 2;
  m.iterations = 4;
  m.evaluations = 5;
  m.gradient = 5e-5;
  m.converged = true;
  m.stop = KORVEL_ML_STOP_CONVERGED;
  m.prior_df = kInf;
  m.prior_var = 0.125;
  m.matched_ratio = kNaN;
  r.tumor_sd = {0, 0.5, 0, 1.5, 0, 2.5, 0, 3.5};
  Intervals& iv = r.intervals;
  iv.se = {kNaN, 0.5, kNaN, 1};
  iv.information_lower = {kNaN, 0.125, kNaN, 0.25};
  iv.information_upper = {kNaN, 0.375, kNaN, 0.75};
}

// Five bootstrap replicates of the purities, their percentile intervals
// holding the estimates.
void bootstrap(Results& r) {
  Intervals& iv = r.intervals;
  iv.replicates = 5;
  iv.replicate_purity = {kNaN, 0.2,  kNaN, 0.45, kNaN, 0.25, kNaN, 0.5,  kNaN, 0.3,
                         kNaN, 0.55, kNaN, 0.22, kNaN, 0.48, kNaN, 0.28, kNaN, 0.52};
  iv.bootstrap_lower = {kNaN, 0.2, kNaN, 0.45};
  iv.bootstrap_upper = {kNaN, 0.3, kNaN, 0.55};
}

TEST(ResultFiles, TheMaximumLikelihoodFitAddsIntervalsPosteriorSdsAndItsStarts) {
  Fixture f;
  ml_fit(f.results, false);
  const std::vector<OutputFile> files = result_files(f.expr, f.groups, f.results);
  ASSERT_EQ(names_of(files), (std::vector<std::string>{"purity.tsv", "tumor_expression.tsv",
                                                       "tumor_sd.tsv", "genes.tsv", "fit.tsv"}));
  EXPECT_EQ(render(files[0]),
            "sample\tpurity\tlower\tupper\tse_logit\tat_bound\n"
            "T1\t0.25\t0.125\t0.375\t0.5\tno\n"
            "T2\t0.5\t0.25\t0.75\t1\tno\n");
  EXPECT_EQ(render(files[2]), "gene\tT1\tT2\nGa\t0.5\t1.5\nGb\t2.5\t3.5\n");
  const std::string header =
      "start\tstart_purity\tgenes\tloglik\titerations\tevaluations\tgradient\tconverged\t"
      "stopped\tchosen\tprior_df\tprior_var\tmatched_ratio\tsingular_genes\n";
  EXPECT_EQ(render(files[4]),
            header +
                "1\t0.25\t2\t-2.5\t6\t9\t0.001\tyes\tconverged\tno\tInf\t0.125\tNaN\tNaN\n"
                "2\t0.75\t2\t-2\t5\t7\t0.00020000000000000001\tyes\tconverged\tyes\tInf\t0.125\t"
                "NaN\t0\n");
  // Starts compared on fewer genes: the chosen start's fit on all of them
  // is the last row, and the one chosen; the matched ratio and the singular
  // genes are the result's.
  ml_fit(f.results, true);
  f.results.ml.matched_ratio = 0.5;
  f.results.ml.singular_genes = 1;
  f.results.ml.start_converged[0] = 0;
  f.results.ml.start_stop[0] = KORVEL_ML_STOP_SCREENED;
  f.results.ml.stop = KORVEL_ML_STOP_STEP_LIMIT;
  f.results.ml.converged = false;
  EXPECT_EQ(render(result_files(f.expr, f.groups, f.results)[4]),
            header +
                "1\t0.25\t1\t-2.5\t6\t9\t0.001\tno\tscreened\tno\tInf\t0.125\tNaN\tNaN\n"
                "2\t0.75\t1\t-2\t5\t7\t0.00020000000000000001\tyes\tconverged\tno\tInf\t0.125\t"
                "NaN\tNaN\n"
                "2\t0.75\t2\t-3.25\t4\t5\t5.0000000000000002e-05\tno\tstep_limit\tyes\tInf\t"
                "0.125\t0.5\t1\n");
}

TEST(ResultFiles, ABootstrapAddsItsIntervalAndItsReplicates) {
  Fixture f;
  f.results.fit.at_bound = {KORVEL_INSIDE, KORVEL_INSIDE, KORVEL_INSIDE, KORVEL_AT_LOWER};
  bootstrap(f.results);
  std::vector<OutputFile> files = result_files(f.expr, f.groups, f.results);
  ASSERT_EQ(names_of(files), (std::vector<std::string>{"purity.tsv", "tumor_expression.tsv",
                                                       "genes.tsv", "bootstrap.tsv"}));
  // The bootstrap's is the only interval of the joint and reference fits.
  EXPECT_EQ(render(files[0]),
            "sample\tpurity\tlower\tupper\tat_bound\n"
            "T1\t0.25\t0.20000000000000001\t0.29999999999999999\tno\n"
            "T2\t0.5\t0.45000000000000001\t0.55000000000000004\tlower\n");
  EXPECT_EQ(render(files[3]),
            "replicate\tT1\tT2\n"
            "1\t0.20000000000000001\t0.45000000000000001\n"
            "2\t0.25\t0.5\n"
            "3\t0.29999999999999999\t0.55000000000000004\n"
            "4\t0.22\t0.47999999999999998\n"
            "5\t0.28000000000000003\t0.52000000000000002\n");
  // Beside the maximum-likelihood fit's information interval, under its own name.
  ml_fit(f.results, false);
  files = result_files(f.expr, f.groups, f.results);
  EXPECT_EQ(files.back().name, "bootstrap.tsv");
  EXPECT_EQ(render(files[0]),
            "sample\tpurity\tlower\tupper\tbootstrap_lower\tbootstrap_upper\tse_logit\tat_bound\n"
            "T1\t0.25\t0.125\t0.375\t0.20000000000000001\t0.29999999999999999\t0.5\tno\n"
            "T2\t0.5\t0.25\t0.75\t0.45000000000000001\t0.55000000000000004\t1\tno\n");
}

struct QuantileCase {
  double p, quantile;  // R's qnorm(p), printed with 17 digits
};

TEST(NormalQuantile, AgreesWithRsQnormInEveryRegion) {
  const QuantileCase cases[] = {
      {1e-300, -37.047096299361201},   {1e-20, -9.2623400897984052},
      {1e-10, -6.3613409024040557},    {0.001, -3.0902323061678132},
      {0.025, -1.9599639845400538},    {0.05, -1.6448536269514726},
      {0.25, -0.67448975019608171},    {0.5, 0},
      {0.6, 0.25334710313579978},      {0.9, 1.2815515655446008},
      {0.975, 1.9599639845400536},     {0.999, 3.0902323061678132},
      {1 - 1e-10, 6.3613408896974208},
  };
  // The same rational approximations in the same order as R's: a few
  // units in the last place at most.
  for (const QuantileCase& c : cases) {
    EXPECT_NEAR(normal_quantile(c.p), c.quantile, 4e-16 * std::fabs(c.quantile)) << c.p;
  }
}

// The starts of the maximum-likelihood fit disagree beyond half the 0.95
// chi-square quantile with a degree of freedom per tumor sample, the R
// package's rule (R's qchisq(0.95, k) / 2 here); the cube-root approximation
// keeps within 1% (0.9% at k = 2, less than 0.1% from k = 12 on).
TEST(StartLoglikSpread, IsHalfTheChiSquareQuantileOfTheTumors) {
  const QuantileCase cases[] = {{2, 2.995732}, {5, 5.535249}, {12, 10.513035},
                                {30, 21.886486}, {100, 62.171057}};
  for (const QuantileCase& c : cases) {
    EXPECT_NEAR(start_loglik_spread(static_cast<int>(c.p)), c.quantile,
                (c.p < 12 ? 1e-2 : 1e-3) * c.quantile)
        << c.p;
  }
}

TEST(InformationInterval, IsSymmetricOnTheLogitScaleAndStaysInsideZeroAndOne) {
  double lower = 0, upper = 0;
  // logit 0 -/+ qnorm(0.975): R's plogis(-qnorm(0.975)) = 0.12347094531688811.
  information_interval(0.5, 1.0, 0.95, &lower, &upper);
  // (a few units in the last place).
  EXPECT_NEAR(lower, 0.12347094531688811, 1e-16);
  EXPECT_NEAR(upper, 1.0 - 0.12347094531688811, 4e-16);
  // Far out on either side the bounds stay inside (0, 1) and hold the
  // purity.
  for (double p : {1e-3, 0.999}) {
    information_interval(p, 3.0, 0.99, &lower, &upper);
    EXPECT_GT(lower, 0.0);
    EXPECT_LT(lower, p);
    EXPECT_GT(upper, p);
    EXPECT_LT(upper, 1.0);
  }
  // A wider level gives a wider interval.
  double lower90 = 0, upper90 = 0;
  information_interval(0.3, 0.2, 0.9, &lower90, &upper90);
  information_interval(0.3, 0.2, 0.99, &lower, &upper);
  EXPECT_LT(lower, lower90);
  EXPECT_GT(upper, upper90);
  // No standard error (a purity at a bound): no interval.
  information_interval(0.999, kNaN, 0.95, &lower, &upper);
  EXPECT_TRUE(std::isnan(lower) && std::isnan(upper));
}

TEST(ResultFiles, NamesThatAReaderWouldChangeAreQuoted) {
  EXPECT_EQ(format_name("TP53"), "TP53");
  EXPECT_EQ(format_name("a \"b\""), "\"a \"\"b\"\"\"");
  EXPECT_EQ(format_name(" pad"), "\" pad\"");
  EXPECT_EQ(format_name(""), "\"\"");
  // What korvel writes, its reader reads back to the same names.
  const Expression e = parse_expression(
      "gene\t\"a \"\"b\"\"\"\tN\t\" pad\"\tM\nG\t1\t2\t3\t4\n", "e.tsv");
  ASSERT_EQ(e.samples, (std::vector<std::string>{"a \"b\"", "N", " pad", "M"}));
  Results r;
  r.matrix.assign(4, 1.0);
  const std::string written = render(result_files(e, {kTumor, kNormal, kTumor, kNormal}, r)[1]);
  EXPECT_EQ(written, "gene\t\"a \"\"b\"\"\"\t\" pad\"\nG\t1\t1\n");
  EXPECT_EQ(parse_expression(written, "t.tsv").samples,
            (std::vector<std::string>{"a \"b\"", " pad"}));
}

struct WarningCase {
  const char* name;
  std::function<void(Results&)> spoil;
  bool matched;
  std::vector<std::string> warnings;
};

void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }

const WarningCase kWarnings[] = {
    {"none", [](Results& r) { two_starts(r.fit, 0.5, 0); }, false, {}},
    {"starts_disagree", [](Results& r) { two_starts(r.fit, 0.75, 0); }, false,
     {"fit.tsv: the starts disagree: the purity of 1 sample differs by up to 0.25 between the "
      "chosen start and another that converged (\"T2\" by 0.25); more starts (--starts N) or "
      "--method reference may help"}},
    // A start stopped at the cap counts for its stop, not for its purities.
    {"step_cap", [](Results& r) { two_starts(r.fit, 0.75, 1); }, false,
     {"fit.tsv: the starts disagree: 1 of 2 starts stopped at the minimiser's step cap before "
      "converging; more starts (--starts N) or --method reference may help"}},
    {"at_bound",
     [](Results& r) {
       two_starts(r.fit, 0.5, 0);
       r.fit.at_bound[1] = KORVEL_AT_LOWER;
       r.fit.at_bound[3] = KORVEL_AT_UPPER;
     },
     false,
     {"purity.tsv: the purity of 2 samples lies at a bound of the fit's range, which may have "
      "held it from its best value: \"T1\" (lower), \"T2\" (upper)"}},
    {"few_informative_cells",
     [](Results& r) {
       two_starts(r.fit, 0.5, 0);
       r.fit.informative = 1;
     },
     false,
     {"purity.tsv: only 1 of 4 mixed cells (25.0%) were informative (a cell is informative when "
      "its linear value exceeds its normal part by more than 1), so the purities and tumor "
      "estimates rest on few cells"}},
    // The matched design counts no informative cells.
    {"matched_counts_none",
     [](Results& r) {
       two_starts(r.fit, 0.5, 0);
       r.fit.method = 1;
       r.fit.starts = 0;
       r.fit.informative = 0;
     },
     true, {}},
    {"not_finite",
     [](Results& r) {
       r.purity[3] = kNaN;
       r.matrix[4 + 1] = kNaN;   // gene Gb, sample T1
       r.matrix[4 + 3] = -kInf;  // gene Gb, sample T2
       r.tumor_var[0] = kNaN;
       r.matrix[0] = kNaN;  // a normal sample's entry is not written out
     },
     false,
     {"purity.tsv: the purity of 1 sample is not a finite number: \"T2\"",
      "tumor_expression.tsv: 2 values are not finite numbers, in 1 gene (\"Gb\") of 2 samples "
      "(\"T1\", \"T2\")",
      "genes.tsv: the estimates of 1 gene include values that are not finite numbers: \"Ga\""}},
    {"no_variance",
     [](Results& r) {
       r.normal_var[1] = 0.0;  // Gb: all normal values equal
       r.tumor_var[0] = 0.0;   // Ga: all tumor values equal
     },
     false,
     {"genes.tsv: 2 genes have a normal or tumor variance of 0, so their deconvolved values are "
      "no estimates: \"Ga\", \"Gb\""}},
};

const WarningCase kIntervalWarnings[] = {
    {"ml_none", [](Results& r) { ml_fit(r, false); }, false, {}},
    {"ml_result_not_converged",
     [](Results& r) {
       ml_fit(r, false);
       r.ml.converged = false;
       r.ml.stop = KORVEL_ML_STOP_NO_GAIN;
       r.ml.start_converged[1] = 0;
       r.ml.start_stop[1] = KORVEL_ML_STOP_NO_GAIN;
     },
     false,
     {"fit.tsv: the fit that gave the results stopped before it converged (after 4 iterations, "
      "the largest gradient entry 5e-05: no step raised the likelihood enough, however "
      "damped), so the results may fall short of the likelihood's maximum"}},
    // Starts on other maxima: a higher maximum may exist.
    {"ml_lower_maximum",
     [](Results& r) {
       ml_fit(r, false);
       r.fit.start_loglik[0] = -8.0;  // 6 below: beyond qchisq(0.95, 2) / 2 = 3.0
     },
     false,
     {"fit.tsv: the starts disagree: 1 start converged to a lower maximum of the likelihood, up "
      "to 6.00 below the chosen start's log-likelihood (start 1 by 6.00); the likelihood may "
      "have a higher maximum that no start reached, which more starts (--starts N) may find"}},
    // A start the fit stopped before it converged says nothing of the maxima.
    {"ml_start_stopped",
     [](Results& r) {
       ml_fit(r, true);
       r.ml.start_converged[0] = 0;
       r.fit.start_loglik[0] = -30;
     },
     false, {}},
    {"ml_at_bound",
     [](Results& r) {
       ml_fit(r, false);
       r.fit.at_bound[3] = KORVEL_AT_UPPER;
       r.intervals.se[3] = kNaN;
     },
     false,
     {"purity.tsv: the purity of 1 sample lies at a bound of the fit's range, which may have "
      "held it from its best value: \"T2\" (upper); the information gives no interval there "
      "(lower and upper are NaN)"}},
    {"ml_information_not_positive",
     [](Results& r) {
       ml_fit(r, false);
       r.intervals.se[1] = kNaN;
     },
     false,
     {"purity.tsv: 1 sample has no information interval (lower and upper are NaN), as the "
      "observed information is not positive definite there: \"T1\""}},
    {"ml_singular_genes",
     [](Results& r) {
       ml_fit(r, false);
       r.ml.singular_genes = 2;
     },
     false,
     {"fit.tsv: the observed information of 2 genes is not positive definite at the result "
      "(singular_genes): the information intervals take a gene as known in a direction the "
      "data do not inform (a tumor part hidden under the normal part), and there are none "
      "where the result is no maximum in a gene's parameters"}},
    {"ml_tumor_sd_not_finite",
     [](Results& r) {
       ml_fit(r, false);
       r.tumor_sd[4 + 3] = kNaN;
     },
     false,
     {"tumor_sd.tsv: 1 value is not a finite number, in 1 gene (\"Gb\") of 1 sample (\"T2\")"}},
    // Five replicates: a 95% bound lies between the two outermost, a 50% one
    // has a replicate beyond it.
    {"bootstrap_few_replicates", [](Results& r) { bootstrap(r); }, false,
     {"purity.tsv: 5 bootstrap replicates are few for 95% intervals: lower and upper rest on the "
      "most extreme replicates alone; some thousand replicates (--bootstrap 1000 or more) give "
      "stable bounds"}},
    {"bootstrap_enough_replicates",
     [](Results& r) {
       bootstrap(r);
       r.intervals.level = 0.5;
     },
     false, {}},
    {"bootstrap_misses_the_estimate",
     [](Results& r) {
       ml_fit(r, false);
       bootstrap(r);
       r.intervals.level = 0.5;
       r.intervals.bootstrap_lower[3] = 0.6;
       r.intervals.bootstrap_upper[3] = 0.7;
     },
     false,
     {"purity.tsv: the purity of 1 sample lies outside its bootstrap interval (\"T2\"): the "
      "replicates' fits centre away from the fit itself, as those of a fit biased on these data "
      "do, so bootstrap_lower and bootstrap_upper show their spread but not how far the purity "
      "may be off"}},
    {"bootstrap_replicate_not_a_number",
     [](Results& r) {
       bootstrap(r);
       r.intervals.level = 0.5;
       r.intervals.replicate_purity[4 + 1] = kNaN;
     },
     false,
     {"bootstrap.tsv: 1 replicate purity is NaN, of 1 sample (\"T1\"); the intervals of these "
      "samples rest on the other replicates"}},
};

class Warnings : public testing::TestWithParam<WarningCase> {};

TEST_P(Warnings, NameWhatIsDoubtful) {
  Fixture f;
  GetParam().spoil(f.results);
  EXPECT_EQ(result_warnings(f.expr, f.groups, f.results, GetParam().matched),
            GetParam().warnings);
}

INSTANTIATE_TEST_SUITE_P(Table, Warnings, testing::ValuesIn(kWarnings),
                         [](const testing::TestParamInfo<WarningCase>& info) {
                           return std::string(info.param.name);
                         });
INSTANTIATE_TEST_SUITE_P(Intervals, Warnings, testing::ValuesIn(kIntervalWarnings),
                         [](const testing::TestParamInfo<WarningCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(Warnings, LongListsOfNamesAreCut) {
  std::string text = "gene\tN1\tN2";
  for (int t = 1; t <= 12; ++t) text += "\tT" + std::to_string(t);
  text += "\nG\t1\t1";
  for (int t = 1; t <= 12; ++t) text += "\t1";
  text += "\n";
  const Expression expr = parse_expression(text, "e.tsv");
  std::vector<int> groups(14, kTumor);
  groups[0] = groups[1] = kNormal;
  Results r;
  r.purity.assign(14, kNaN);
  r.matrix.assign(14, 1.0);
  r.normal_mean = r.normal_var = r.tumor_mean = r.tumor_var = {1.0};
  EXPECT_EQ(result_warnings(expr, groups, r, false),
            (std::vector<std::string>{
                "purity.tsv: the purity of 12 samples is not a finite number: \"T1\", \"T2\", "
                "\"T3\", \"T4\", \"T5\", \"T6\", \"T7\", \"T8\", \"T9\", \"T10\" and 2 more"}));
}

TEST(Unfitted, AFlatObjectiveIsNoFit) {
  Results r;
  two_starts(r.fit, 0.5, 0);
  EXPECT_EQ(unfitted(r), "");
  r.fit.flat = true;
  r.fit.informative = 0;
  EXPECT_EQ(unfitted(r),
            "the purities were not fitted: every one of the joint fit's 30 evaluations gave the "
            "same value, so it never left its random start (0 of 4 mixed cells were "
            "informative); this happens when no cell informs the likelihood, when every gene is "
            "constant, or when the values are not log2 expression on its usual scale");
}

}  // namespace
}  // namespace korvel_cli
