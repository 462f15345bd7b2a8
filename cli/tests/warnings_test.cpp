// The warnings of korvel about a fitted result: the fit, the intervals and
// values that are not numbers, and a result that is no fit at all.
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
#include "results_fixture.h"
#include "warnings.h"

namespace korvel_cli {
namespace {

using namespace fixture;

// One row of a test table. The test runs spoil on a fresh Fixture's results, passes matched on to
// result_warnings, and expects exactly the texts in warnings, in that order. An empty list asserts
// silence, so a row must change only what its own warning needs.
struct WarningCase {
  const char* name;
  std::function<void(Results&)> spoil;
  bool matched;
  std::vector<std::string> warnings;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in WarningCase's
// namespace. Without it a failing case would be printed as the raw bytes of the struct instead of
// its name.
void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }

// The rows index by the fixture's sample order N1 T1 N2 T2: the tumor samples are columns 1 and 3,
// and gene g's value for sample s is at g * 4 + s. A row that calls no fit helper leaves
// results.fit at its defaults.
const WarningCase kWarnings[] = {
    {"none", [](Results& r) { two_starts(r.fit, 0.5, 0); }, false, {}},
    {"starts_disagree", [](Results& r) { two_starts(r.fit, 0.75, 0); }, false,
     {"fit.tsv: the starts disagree: the purity of 1 sample differs by up to 0.25 between the "
      "chosen start and another that converged (\"T2\" by 0.25); --method eb (the default), "
      "more starts (--starts N) or --method reference may help"}},
    // A start stopped at the cap counts for its stop, not for its purities.
    {"step_cap", [](Results& r) { two_starts(r.fit, 0.75, 1); }, false,
     {"fit.tsv: the starts disagree: 1 of 2 starts stopped at the minimiser's step cap before "
      "converging; --method eb (the default), more starts (--starts N) or --method reference "
      "may help"}},
    {"at_bound",
     [](Results& r) {
       // With 0.5 as T2's purity in the first start, both starts agree on T2 and differ by 0.01 on
       // T1, so the starts stay silent and only the warning under test is left.
       two_starts(r.fit, 0.5, 0);
       // One sample at each end of the range covers both words, lower and upper. intervals.se is
       // empty here, so the message ends without a clause on the intervals.
       r.fit.at_bound[1] = KORVEL_AT_LOWER;
       r.fit.at_bound[3] = KORVEL_AT_UPPER;
     },
     false,
     {"purity.tsv: the purity of 2 samples lies at a bound of the fit's range, which may have "
      "held it from its best value: \"T1\" (lower), \"T2\" (upper)"}},
    {"few_informative_cells",
     [](Results& r) {
       two_starts(r.fit, 0.5, 0);
       // two_starts sets 4 mixed cells, so 1 informative cell is the 25.0% of the text.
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
       // With any method but kJoint, the comparison of the joint fit's starts is skipped.
       r.fit.method = Method::kReference;
       r.fit.starts = 0;
       // 0 informative of 4 mixed cells would be few in the unpaired design. The row's matched
       // flag alone keeps the warning away, as result_warnings tests it before it asks the
       // library.
       r.fit.informative = 0;
     },
     true, {}},
    {"not_finite",
     [](Results& r) {
       // Index 3 is T2. The purity gets a warning of its own, apart from those on the matrix and
       // the gene estimates.
       r.purity[3] = kNaN;
       r.matrix[4 + 1] = kNaN;   // gene Gb, sample T1
       // An infinite value counts like a NaN, because the check is std::isfinite. Together with
       // T1's entry this makes 2 values in 1 gene of 2 samples.
       r.matrix[4 + 3] = -kInf;  // gene Gb, sample T2
       // A NaN variance belongs to the warning on estimates that are not finite, not to the one on
       // variances of 0.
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
       // A zero in either group is enough. The names come out in gene order, Ga before Gb,
       // although Gb is spoiled first here.
       r.normal_var[1] = 0.0;  // Gb: all normal values equal
       r.tumor_var[0] = 0.0;   // Ga: all tumor values equal
     },
     false,
     {"genes.tsv: 2 genes have a normal or tumor variance of 0, so their deconvolved values are "
      "no estimates: \"Ga\", \"Gb\""}},
    // A gene that the exact fit left out: its tumor results are NaN, and
    // one warning says why (not one of values that are not numbers).
    {"left_out",
     [](Results& r) {
       // ml_fit fills tumor_sd, so both cell checks run, on the matrix and on the standard
       // deviations, and both must pass over the left-out gene.
       ml_fit(r, false);
       r.left_out = {1, 0};
       // On its own this zero would raise the no-variance warning. The gene's left_out flag must
       // suppress that one too.
       r.normal_var[0] = 0.0;
       r.tumor_mean[0] = r.tumor_var[0] = kNaN;
       // Ga's entries for T1 and T2 in both matrices, as a fit leaves them for a gene it did not
       // take.
       r.matrix[1] = r.matrix[3] = r.tumor_sd[1] = r.tumor_sd[3] = kNaN;
     },
     false,
     {"genes.tsv: 1 gene has a normal or tumor variance of 0 (all values equal among the normal "
      "or among the tumor samples), so the fit left them out: their tumor estimates and "
      "deconvolved values are NaN: \"Ga\""}},
    // Ga spans 9 to 12 and Gb 19 to 22 over the samples; a normal sample's
    // entry is not a deconvolved value.
    {"far_from_observed",
     [](Results& r) {
       // 4.5 above Ga's highest observed value of 12, so past the reach of 4.
       r.matrix[1] = 16.5;   // Ga, T1
       r.matrix[3] = 16;     // Ga, T2: 4 above, not more
       // 14 below Gb's lowest observed value of 19, so the rule is tested on the lower side too.
       r.matrix[4 + 3] = 5;  // Gb, T2
       r.matrix[4 + 2] = 5;  // Gb, N2
     },
     false,
     {"tumor_expression.tsv: 2 deconvolved values lie more than 4 log2 units outside the range "
      "its gene's values span, in 2 samples (\"T1\" (1), \"T2\" (1)): no observed value is "
      "near them, so they are no plausible tumor expression (a purity near 0 leaves a sample's "
      "tumor part barely seen)"}},
};

// The rows on the likelihood fits, their information intervals and the bootstrap. They form a
// second table so that they run under an instantiation name of their own.
const WarningCase kIntervalWarnings[] = {
    {"ml_none", [](Results& r) { ml_fit(r, false); }, false, {}},
    {"ml_result_not_converged",
     [](Results& r) {
       ml_fit(r, false);
       r.ml.converged = false;
       // The stop reason picks the wording: this one gives the text about steps that did not raise
       // the likelihood.
       r.ml.stop = KORVEL_ML_STOP_NO_GAIN;
       // Index 1 is the chosen start, called start 2 in the text. Its own record is kept in step
       // with the result's.
       r.ml.start_converged[1] = 0;
       r.ml.start_stop[1] = KORVEL_ML_STOP_NO_GAIN;
     },
     false,
     {"fit.tsv: the fit that gave the results, start 2 of 2, stopped before it converged (no "
      "step raised the likelihood enough, however damped: 4 iterations, the largest gradient "
      "entry 5e-05), so the results may fall short of the likelihood's maximum; --method eb or "
      "more starts (--starts 9) may give a fit that converges"}},
    {"ml_all_genes_not_converged",
     [](Results& r) {
       // Screening sets screened_genes to 1 of 2 genes, so the message must name the chosen
       // start's later fit on all genes instead of start 2 of 2.
       ml_fit(r, true);
       // Only the final fit is marked as stopped. The starts' own records still say converged, so
       // the warning must come from the result's flag.
       r.ml.converged = false;
       r.ml.stop = KORVEL_ML_STOP_STEP_LIMIT;
     },
     false,
     {"fit.tsv: the fit that gave the results, start 2's fit on all 2 genes (the starts were "
      "compared on 1), stopped before it converged (it took the most Newton steps a start may "
      "take: 4 iterations, the largest gradient entry 5e-05), so the results may fall short of "
      "the likelihood's maximum; --method eb or more starts (--starts 9) may give a fit that "
      "converges"}},
    {"eb_none", [](Results& r) { eb_fit(r); }, false, {}},
    // The empirical-Bayes step's results stand: the exact fit's convergence
    // is no warning, the step's own is.
    {"eb_not_converged",
     [](Results& r) {
       eb_fit(r);
       r.ml.converged = false;
       r.ml.stop = KORVEL_ML_STOP_NO_GAIN;
       r.eb.converged = false;
     },
     false,
     {"fit.tsv: the empirical-Bayes step stopped before it converged (after 3 iterations and 4 "
      "evaluations of the integrated likelihood), so its purities may fall short of that "
      "likelihood's maximum; more starts (--starts 9) or --method ml may give one that "
      "converges"}},
    // The exact fit's results stand: so does the warning of its convergence.
    {"eb_fallback",
     [](Results& r) {
       eb_fit(r);
       r.eb.fallback = KORVEL_EB_NOT_POSITIVE;
       r.eb.converged = false;
       r.ml.converged = false;
       r.ml.stop = KORVEL_ML_STOP_NO_GAIN;
     },
     false,
     {"fit.tsv: the empirical-Bayes step kept the exact fit's results (fallback not_positive: its "
      "curvature at the result is not positive definite), so the purities and their intervals "
      "are --method ml's, without the sample-level departures' share; more starts (--starts 9) "
      "may give a result where it is",
      "fit.tsv: the fit that gave the results, start 2 of 2, stopped before it converged (no "
      "step raised the likelihood enough, however damped: 4 iterations, the largest gradient "
      "entry 5e-05), so the results may fall short of the likelihood's maximum; more starts "
      "(--starts 9) may give one that converges"}},
    // Starts on other maxima: a higher maximum may exist.
    {"ml_lower_maximum",
     [](Results& r) {
       ml_fit(r, false);
       // The gap is measured from the chosen start's own -2.0 in start_loglik, not from
       // fit.loglik, which is -3.25: -2.0 - (-8.0) = 6.00.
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
       // This line decides the row: ml_start_warning hands start_stop to the library, not
       // start_converged. Without it the -30 below, 28 under the chosen start, would count as a
       // lower maximum.
       r.ml.start_stop[0] = KORVEL_ML_STOP_SCREENED;
       r.fit.start_loglik[0] = -30;
     },
     false, {}},
    {"ml_at_bound",
     [](Results& r) {
       ml_fit(r, false);
       // A purity at a bound with a NaN standard error must give one warning, not two. The bound's
       // message explains the missing interval, so T2 must not be listed again among the samples
       // without one.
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
       // T1 lies inside the range, so here the missing interval gets its own warning.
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
       // Index 7 is gene Gb, sample T2. The matrix stays finite, so tumor_expression.tsv gets no
       // warning beside the one for tumor_sd.tsv.
       r.tumor_sd[4 + 3] = kNaN;
     },
     false,
     {"tumor_sd.tsv: 1 value is not a finite number, in 1 gene (\"Gb\") of 1 sample (\"T2\")"}},
    // Five replicates: a 95% bound lies between the two outermost, a 50% one
    // has a replicate beyond it.
    {"bootstrap_few_replicates", [](Results& r) { bootstrap(r); }, false,
     {"purity.tsv: 5 bootstrap replicates are few for 95% intervals: lower and upper rest on the "
      "most extreme replicates alone; 1000 replicates or more (--bootstrap 1000) give "
      "stable bounds"}},
    {"bootstrap_enough_replicates",
     [](Results& r) {
       bootstrap(r);
       r.intervals.level = 0.5;
     },
     false, {}},
    {"bootstrap_misses_the_estimate",
     [](Results& r) {
       // ml_fit fills the standard errors, and with those present the message calls the columns
       // bootstrap_lower and bootstrap_upper.
       ml_fit(r, false);
       bootstrap(r);
       // At 50% five replicates are enough; at a higher level the warning about few replicates
       // would come instead.
       r.intervals.level = 0.5;
       // The fixture's purity for T2 is 0.5, so an interval from 0.6 to 0.7 misses it.
       r.intervals.bootstrap_lower[3] = 0.6;
       r.intervals.bootstrap_upper[3] = 0.7;
     },
     false,
     {"purity.tsv: the purity of 1 sample lies outside its bootstrap interval (\"T2\"): the "
      "replicates' fits centre away from the fit itself, as those of a fit biased on these data "
      "do, so bootstrap_lower and bootstrap_upper show their spread but not how far the purity "
      "may be off"}},
    // Too few replicates: their outermost ones are the bounds, and a purity
    // outside them is not warned about besides.
    {"bootstrap_few_and_outside",
     [](Results& r) {
       // No ml_fit here, so there are no standard errors and the text says lower and upper. The
       // level stays at its default, which the text shows as 95%.
       bootstrap(r);
       r.intervals.bootstrap_lower[3] = 0.6;
       r.intervals.bootstrap_upper[3] = 0.7;
     },
     false,
     {"purity.tsv: 5 bootstrap replicates are few for 95% intervals: lower and upper rest on the "
      "most extreme replicates alone; 1000 replicates or more (--bootstrap 1000) give "
      "stable bounds"}},
    {"bootstrap_replicate_not_a_number",
     [](Results& r) {
       bootstrap(r);
       r.intervals.level = 0.3;  // enough for the 4 replicates of T1 that are numbers
       // Replicate r, sample j lies at r * 4 + j, so this is the second replicate's purity of T1,
       // 0.25 before.
       r.intervals.replicate_purity[4 + 1] = kNaN;
     },
     false,
     {"bootstrap.tsv: 1 replicate purity is NaN, of 1 sample (\"T1\"); the intervals of these "
      "samples rest on the other replicates"}},
};

// Holds no state; it only ties the parameter type to the test below. The parameterised cases run
// as Table/Warnings and Intervals/Warnings, so the plain TEST(Warnings, ...) further down does not
// clash with them.
class Warnings : public testing::TestWithParam<WarningCase> {};

TEST_P(Warnings, NameWhatIsDoubtful) {
  // Built anew for each case, so what one row spoils cannot reach the next.
  Fixture f;
  GetParam().spoil(f.results);
  // The whole list is compared, so an extra, missing or reordered warning fails the case as well
  // as a changed word.
  EXPECT_EQ(result_warnings(f.expr, f.groups, f.results, GetParam().matched),
            GetParam().warnings);
}

INSTANTIATE_TEST_SUITE_P(Table, Warnings, testing::ValuesIn(kWarnings),
                         [](const testing::TestParamInfo<WarningCase>& info) {
                           // The name becomes the end of the test's name, as in
                           // Table/Warnings.NameWhatIsDoubtful/at_bound. GoogleTest wants it
                           // unique within its table and made of letters, digits and underscores.
                           return std::string(info.param.name);
                         });
INSTANTIATE_TEST_SUITE_P(Intervals, Warnings, testing::ValuesIn(kIntervalWarnings),
                         [](const testing::TestParamInfo<WarningCase>& info) {
                           return std::string(info.param.name);
                         });

// Twelve tumor samples are two more than a warning lists by name.
TEST(Warnings, LongListsOfNamesAreCut) {
  // Builds a table of one gene G and 14 samples, N1 N2 T1 to T12, with every value 1.
  std::string text = "gene\tN1\tN2";
  for (int t = 1; t <= 12; ++t) text += "\tT" + std::to_string(t);
  text += "\nG\t1\t1";
  for (int t = 1; t <= 12; ++t) text += "\t1";
  text += "\n";
  const Expression expr = parse_expression(text, "e.tsv");
  std::vector<int> groups(14, kTumor);
  groups[0] = groups[1] = kNormal;
  Results r;
  // The two normal samples get NaN too, yet the text counts 12: only tumor samples are reported.
  r.purity.assign(14, kNaN);
  // Equal to the observed values, so the matrix is finite and within the gene's range and adds no
  // warning.
  r.matrix.assign(14, 1.0);
  // One entry for the one gene in each vector. A variance of 1 keeps the zero-variance warning
  // out.
  r.normal_mean = r.normal_var = r.tumor_mean = r.tumor_var = {1.0};
  EXPECT_EQ(result_warnings(expr, groups, r, false),
            (std::vector<std::string>{
                "purity.tsv: the purity of 12 samples is not a finite number: \"T1\", \"T2\", "
                "\"T3\", \"T4\", \"T5\", \"T6\", \"T7\", \"T8\", \"T9\", \"T10\" and 2 more"}));
}

TEST(Unfitted, AFlatObjectiveIsNoFit) {
  Results r;
  two_starts(r.fit, 0.5, 0);
  // The same fit with flat unset must give the empty string, which is how unfitted says that there
  // is a fit.
  EXPECT_EQ(unfitted(r), "");
  r.fit.flat = true;
  // Gives the 0 of 4 in the text; the 30 evaluations and 4 mixed cells come from two_starts.
  r.fit.informative = 0;
  EXPECT_EQ(unfitted(r),
            "the purities were not fitted: every one of the joint fit's 30 evaluations gave the "
            "same value, so it never left its random start (0 of 4 mixed cells were "
            "informative); this happens when no cell informs the likelihood, when every gene is "
            "constant, or when the values are not log2 expression on its usual scale");
}

}  // namespace
}  // namespace korvel_cli
