// korvel's output files: their layout, numbers and names that read back
// exactly, and the warnings about the fit and about values that are not
// numbers.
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
