// korvel's output files: their layout, and numbers and names that read back
// exactly.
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
#include "result_files.h"
#include "results_fixture.h"

namespace korvel_cli {
namespace {

using namespace fixture;

// The values include the smallest subnormal double (4.9e-324), the largest finite one and both
// zeros, where a formatter with too few digits or a lost sign shows up first.
TEST(FormatNumber, ReadsBackToTheSameDouble) {
  for (double v : {0.1, 1.0 / 3.0, -2.5e-300, 4.9e-324, 1.7976931348623157e308, 0.0, -0.0}) {
    const std::string text = format_number(v);
    const double back = std::strtod(text.c_str(), nullptr);
    // Compares bytes because == holds 0.0 and -0.0 equal and would miss a dropped minus sign.
    EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
  }
  // Seventeen significant digits are enough to bring back any double, at the price of tails such
  // as this one; 3.0 shows that trailing zeros are not written.
  EXPECT_EQ(format_number(0.1), "0.10000000000000001");
  EXPECT_EQ(format_number(3.0), "3");
  // These three are spelled as R spells them, not as printf would, which gives nan and inf.
  EXPECT_EQ(format_number(kNaN), "NaN");
  EXPECT_EQ(format_number(kInf), "Inf");
  EXPECT_EQ(format_number(-kInf), "-Inf");
}

// Keeps the order of the files, so comparing its result checks the order as well as the names. The
// tests then pick files by position, which is why that comparison is an ASSERT: it ends the test
// before an index could run past a shorter list.
std::vector<std::string> names_of(const std::vector<OutputFile>& files) {
  std::vector<std::string> names;
  for (const OutputFile& f : files) names.push_back(f.name);
  return names;
}

TEST(ResultFiles, ThreeTablesOfTumorSamplesAndGenes) {
  Fixture f;
  // One entry per sample, normal ones included, while purity.tsv has rows for the tumor samples
  // only. T1 is the second sample, so KORVEL_AT_UPPER lands on its row; the bootstrap test sets
  // the fourth entry and finds it on T2's.
  f.results.fit.at_bound = {KORVEL_INSIDE, KORVEL_AT_UPPER, KORVEL_INSIDE, KORVEL_INSIDE};
  const std::vector<OutputFile> files = result_files(f.expr, f.groups, f.results);
  ASSERT_EQ(names_of(files),
            (std::vector<std::string>{"purity.tsv", "tumor_expression.tsv", "genes.tsv"}));
  EXPECT_EQ(render(files[0]), "sample\tpurity\tat_bound\nT1\t0.25\tupper\nT2\t0.5\tnone\n");
  // Only the tumor samples get a column; the normal samples of the input are left out.
  EXPECT_EQ(render(files[1]), "gene\tT1\tT2\nGa\t11\t13\nGb\t21\t23\n");
  EXPECT_EQ(render(files[2]),
            "gene\tnormal_mean\tnormal_var\ttumor_mean\ttumor_var\n"
            "Ga\t1.5\t0.5\t3.5\t0.125\n"
            "Gb\t2.5\t0.75\t4.5\t1\n");
}

TEST(ResultFiles, TheJointFitAddsOneRowPerStart) {
  Fixture f;
  // The second start is the chosen one, with the higher likelihood of the two, -1.5 against -2.
  // Its purities, 0.25 and 0.5, are those purity.tsv shows.
  two_starts(f.results.fit, 0.5, 1);
  const std::vector<OutputFile> files = result_files(f.expr, f.groups, f.results);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[3].name, "fit.tsv");
  EXPECT_EQ(render(files[3]),
            "start\tnormalised_loglik\tevaluations\tstep_cap\tchosen\tT1\tT2\n"
            "1\t-2\t14\tyes\tno\t0.26000000000000001\t0.5\n"
            "2\t-1.5\t16\tno\tyes\t0.25\t0.5\n");
}

TEST(ResultFiles, TheMaximumLikelihoodFitAddsIntervalsPosteriorSdsAndItsStarts) {
  Fixture f;
  ml_fit(f.results, false);
  const std::vector<OutputFile> files = result_files(f.expr, f.groups, f.results);
  // tumor_sd.tsv stands before genes.tsv, so fit.tsv is at index 4 here, not at 3 as for the joint
  // fit.
  ASSERT_EQ(names_of(files), (std::vector<std::string>{"purity.tsv", "tumor_expression.tsv",
                                                       "tumor_sd.tsv", "genes.tsv", "fit.tsv"}));
  EXPECT_EQ(render(files[0]),
            "sample\tpurity\tlower\tupper\tse_logit\tat_bound\n"
            "T1\t0.25\t0.125\t0.375\t0.5\tnone\n"
            "T2\t0.5\t0.25\t0.75\t1\tnone\n");
  EXPECT_EQ(render(files[2]), "gene\tT1\tT2\nGa\t0.5\t1.5\nGb\t2.5\t3.5\n");
  const std::string header =
      "start\tstart_purity\tgenes\tloglik\titerations\tevaluations\tgradient\tconverged\t"
      "stopped\tchosen\tprior_df\tprior_var\tmatched_ratio\tsingular_genes\n";
  // A start that was not chosen has NaN for its singular genes, while the chosen one shows the
  // count, here 0.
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
  // Changes the first start only: its row turns to "no" and "screened", and the second start's row
  // stays as it was.
  f.results.ml.start_converged[0] = 0;
  f.results.ml.start_stop[0] = KORVEL_ML_STOP_SCREENED;
  // Without an index, stop and converged belong to the final fit on all genes. The third row
  // therefore reads "no" and "step_limit", while the same start's own row above it still reads
  // "yes" and "converged".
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

TEST(ResultFiles, TheEmpiricalBayesFitAddsItsDeparturesItsStagesAndItsCovariance) {
  Fixture f;
  eb_fit(f.results);
  std::vector<OutputFile> files = result_files(f.expr, f.groups, f.results);
  ASSERT_EQ(names_of(files),
            (std::vector<std::string>{"purity.tsv", "tumor_expression.tsv", "tumor_sd.tsv",
                                      "genes.tsv", "fit.tsv", "covariance.tsv"}));
  EXPECT_EQ(render(files[0]),
            "sample\tpurity\tlower\tupper\tse_logit\ttumor_offset\ttumor_strength\t"
            "normal_offset\tshared_share\tvar_genes\tvar_normal\tvar_factor\tvar_departures\t"
            "at_bound\n"
            "T1\t0.25\t0.125\t0.375\t0.5\t0.125\t0.25\t0.5\t0.25\t0.0625\t0.125\t0.1875\t0.25\t"
            "none\n"
            "T2\t0.5\t0.25\t0.75\t1\t-0.125\t-0.25\t-0.5\t0.5\t0.1875\t0.25\t0.3125\t0.375\t"
            "none\n");
  // A square table of the tumor samples against themselves, with the same value, 0.125, on both
  // sides of the diagonal.
  EXPECT_EQ(render(files[5]), "sample\tT1\tT2\nT1\t0.25\t0.125\nT2\t0.125\t0.5\n");
  const std::string header =
      "fit\tstart\tstart_purity\tgenes\tloglik\titerations\tevaluations\tgradient\tconverged\t"
      "stopped\tchosen\tprior_df\tprior_var\tmatched_ratio\tsingular_genes\tobjective\t"
      "rounds\tproblem\tshift_mean\tshift_var\tvar_df\tvar_scale\toffset_sd\tstrength_sd\t"
      "normal_offset_sd\toffset_lr\tstrength_lr\tnormal_offset_lr\tdepartures_kept\t"
      "shared_normal_offset\tvariance_factor\n";
  // The header has 31 columns. A row of the exact fit fills the first 15, up to singular_genes,
  // and has NaN in the 16 from objective to variance_factor. A stage's row fills those 16 with its
  // objective, its rounds and the 14 values of fit_wide; the departures kept share one cell,
  // separated by a comma.
  std::string none;
  for (int k = 0; k < 16; ++k) none += "\tNaN";
  none += "\n";
  const std::string fit_wide =
      "\tnone\t0.5\t2\t4\t0.25\t0.25\t0.125\t0.5\t8\t1.5\t16\ttumor_offset,normal_offset\t"
      "-0.75\t1.5\n";
  // The fit gave the results: its last stage's row is the chosen one, with
  // the matched ratio of the results; the exact fit's chosen start has its
  // singular genes.
  f.results.ml.matched_ratio = 0.5;
  // All three stages repeat the exact fit's chosen start, 2, and the same wide values; they differ
  // in their counts, objective and rounds. Only the last stage has a log-likelihood, and only it
  // is marked as chosen.
  EXPECT_EQ(render(result_files(f.expr, f.groups, f.results)[4]),
            header +
                "exact\t1\t0.25\t2\t-2.5\t6\t9\t0.001\tyes\tconverged\tno\tInf\t0.125\tNaN\t"
                "NaN" + none +
                "exact\t2\t0.75\t2\t-2\t5\t7\t0.00020000000000000001\tyes\tconverged\tno\tInf\t"
                "0.125\tNaN\t0" + none +
                "eb_purities\t2\tNaN\t2\tNaN\t3\t4\tNaN\tyes\tconverged\tno\tInf\t0.125\tNaN\t"
                "NaN\t-14\t0" + fit_wide +
                "eb_departures\t2\tNaN\t2\tNaN\t2\t3\tNaN\tyes\tconverged\tno\tInf\t0.125\tNaN\t"
                "NaN\t-12.5\t2" + fit_wide +
                "eb_intervals\t2\tNaN\t2\t-2.25\t0\t0\tNaN\tyes\tconverged\tyes\tInf\t0.125\t"
                "0.5\tNaN\t-12.5\t0" + fit_wide);
  // The exact fit's results stand: its chosen row is the chosen one.
  f.results.eb.problem = KORVEL_EB_NOT_FINITE;
  // Marks the first stage as stopped without gain, so that its row must show "no" and "no_gain"
  // beside the problem.
  f.results.eb.stages[KORVEL_EB_STAGE_PURITIES].stop = KORVEL_ML_STOP_NO_GAIN;
  f.results.eb.stages[KORVEL_EB_STAGE_PURITIES].converged = false;
  const std::string table = render(result_files(f.expr, f.groups, f.results)[4]);
  // The chosen mark and the matched ratio of 0.5 have moved from the last stage's row to the exact
  // fit's second start. Only this row and one stage's are searched for, so the rest of the table
  // is not compared again.
  EXPECT_NE(table.find("exact\t2\t0.75\t2\t-2\t5\t7\t0.00020000000000000001\tyes\tconverged\tyes"
                       "\tInf\t0.125\t0.5\t0" + none),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("eb_purities\t2\tNaN\t2\tNaN\t3\t4\tNaN\tno\tno_gain\tno\tInf\t0.125\t"
                       "NaN\tNaN\t-14\t0\tnot_finite\t"),
            std::string::npos)
      << table;
}

TEST(ResultFiles, ABootstrapAddsItsIntervalAndItsReplicates) {
  Fixture f;
  // The fourth sample is T2, whose row must read "lower".
  f.results.fit.at_bound = {KORVEL_INSIDE, KORVEL_INSIDE, KORVEL_INSIDE, KORVEL_AT_LOWER};
  bootstrap(f.results);
  std::vector<OutputFile> files = result_files(f.expr, f.groups, f.results);
  ASSERT_EQ(names_of(files), (std::vector<std::string>{"purity.tsv", "tumor_expression.tsv",
                                                       "genes.tsv", "bootstrap.tsv"}));
  // The bootstrap's is the only interval of the joint and reference fits.
  EXPECT_EQ(render(files[0]),
            "sample\tpurity\tlower\tupper\tat_bound\n"
            "T1\t0.25\t0.20000000000000001\t0.29999999999999999\tnone\n"
            "T2\t0.5\t0.45000000000000001\t0.55000000000000004\tlower\n");
  // Replicates keep the order they were drawn in and are not sorted: T1's 0.3 comes third, before
  // 0.22. The interval above runs from the smallest to the largest of these five values.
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
  // Taken from the end because the two extra files of this fit move bootstrap.tsv from index 3 to
  // 5.
  EXPECT_EQ(files.back().name, "bootstrap.tsv");
  EXPECT_EQ(render(files[0]),
            "sample\tpurity\tlower\tupper\tbootstrap_lower\tbootstrap_upper\tse_logit\tat_bound\n"
            "T1\t0.25\t0.125\t0.375\t0.20000000000000001\t0.29999999999999999\t0.5\tnone\n"
            "T2\t0.5\t0.25\t0.75\t0.45000000000000001\t0.55000000000000004\t1\tnone\n");
}

TEST(ResultFiles, NamesThatAReaderWouldChangeAreQuoted) {
  EXPECT_EQ(format_name("TP53"), "TP53");
  // A quote inside a name is doubled and the whole name is put in quotes, as in CSV files.
  EXPECT_EQ(format_name("a \"b\""), "\"a \"\"b\"\"\"");
  // Blanks at the edge and empty names are quoted as well, since a reader that trims or skips
  // fields would lose them.
  EXPECT_EQ(format_name(" pad"), "\" pad\"");
  EXPECT_EQ(format_name(""), "\"\"");
  // What korvel writes, its reader reads back to the same names.
  const Expression e = parse_expression(
      "gene\t\"a \"\"b\"\"\"\tN\t\" pad\"\tM\nG\t1\t2\t3\t4\n", "e.tsv");
  ASSERT_EQ(e.samples, (std::vector<std::string>{"a \"b\"", "N", " pad", "M"}));
  Results r;
  // One gene by four samples. Only the matrix is filled, as this test looks at nothing but the
  // expression table, the second file.
  r.matrix.assign(4, 1.0);
  // The samples at positions 0 and 2 are the tumors, which are the two with awkward names; N and M
  // must drop out of the header.
  const std::string written = render(result_files(e, {kTumor, kNormal, kTumor, kNormal}, r)[1]);
  EXPECT_EQ(written, "gene\t\"a \"\"b\"\"\"\t\" pad\"\nG\t1\t1\n");
  EXPECT_EQ(parse_expression(written, "t.tsv").samples,
            (std::vector<std::string>{"a \"b\"", " pad"}));
}

}  // namespace
}  // namespace korvel_cli
