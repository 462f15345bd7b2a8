// korvel's command line: the defaults shared with the R package, every option's
// two spellings, and the one-line error of every unusable command line.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "options.h"

namespace korvel_cli {
namespace {

// The shortest command line that parses, on which most cases build. It must stay above kBadUsage:
// objects with dynamic initialisation in one file are set up in order of definition, and with()
// copies this vector while that table is being built.
const std::vector<std::string> kRequired{"--expr", "e.tsv", "--groups", "g.tsv", "--out", "o"};

// Works on a copy, so no test changes kRequired for the next. The extras go after the required
// options, so passing --expr, --groups or --out here puts that option on the line twice; cases
// that vary one of those spell out their whole command line instead.
std::vector<std::string> with(std::vector<std::string> extra) {
  std::vector<std::string> args = kRequired;
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The expected values are written out rather than taken from the parser. The help test below looks
// for several of the same defaults in the text, so a changed default has to be changed in both
// tests and in the help.
TEST(Options, DefaultsAreTheRPackages) {
  const Options o = parse_options(kRequired);
  EXPECT_EQ(o.expr, "e.tsv");
  EXPECT_EQ(o.groups, "g.tsv");
  EXPECT_EQ(o.out, "o");
  EXPECT_FALSE(o.matched);
  // The library's default method of each design, wherever --design stands.
  EXPECT_EQ(o.method, Method::kEmpiricalBayes);
  // The method alone cannot tell a default eb from a typed one, as both read kEmpiricalBayes; this
  // flag can, and the last lines of EveryOptionTakesItsValueEitherWay check that it turns true for
  // a typed eb.
  EXPECT_FALSE(o.method_given);
  // The argument is the design, 0 for unmatched and 1 for matched. Asking the library beside the
  // parser makes the test fail if the two defaults drift apart. The answer is a C string, so STREQ
  // compares its text where EXPECT_EQ would compare pointers.
  EXPECT_STREQ(korvel_default_method(0), "eb");
  EXPECT_EQ(parse_options(with({"--design", "matched"})).method, Method::kEmpiricalBayes);
  EXPECT_STREQ(korvel_default_method(1), "eb");
  EXPECT_EQ(o.starts, 3);
  // 1 is the fixed grid, the default the help names; adaptive reads 2 in the test of spellings.
  EXPECT_EQ(o.integration, 1);
  EXPECT_EQ(o.seed, (std::array<std::uint64_t, 3>{123456789u, 362436069u, 521288629u}));
  EXPECT_EQ(o.threads, 0);
  EXPECT_EQ(o.verbosity, Verbosity::kNormal);
  // No replicates. The table treats a typed --bootstrap 0 the same way: with the joint fit,
  // --level is refused beside it.
  EXPECT_EQ(o.bootstrap, 0);
  EXPECT_EQ(o.level, 0.95);
  // The library chooses the genes that set the purities.
  EXPECT_TRUE(o.select);
  // An empty path means the option was not given. That stays unambiguous because an empty value,
  // as in --expr=, is refused with "needs a value".
  EXPECT_TRUE(o.genes.empty());
  EXPECT_TRUE(o.counts.empty());
}

TEST(Options, CountsAndTheGenesThatSetThePurities) {
  // Spelled out in full because kRequired already holds --expr, and --counts beside it is an
  // error.
  const Options o = parse_options({"--counts=c.tsv", "--groups", "g", "--out", "o", "--genes",
                                   "list.txt"});
  EXPECT_EQ(o.counts, "c.tsv");
  EXPECT_TRUE(o.expr.empty());
  EXPECT_EQ(o.genes, "list.txt");
  // Naming a gene list leaves select on; only --no-select turns it off, and the two together are
  // refused.
  EXPECT_TRUE(o.select);
  // The method matters here: --no-select passes with ml but is refused with reference, which fits
  // every gene it is given.
  EXPECT_FALSE(parse_options(with({"--no-select", "--method", "ml"})).select);
  EXPECT_TRUE(parse_options({"--counts", "c", "--groups", "g", "--out", "o", "--tmm"}).tmm);
}

// Mixes --name=value and --name value on one line, and takes some values at the edge of their
// range, so that a limit set one too tight fails here while the table below catches one set too
// loose.
TEST(Options, EveryOptionTakesItsValueEitherWay) {
  const Options o = parse_options(
      {"--expr=a b.tsv", "--groups", "g", "--out=o", "--design", "matched", "--method=reference",
       "--reference", "r", "--starts=7", "--integration", "adaptive",
       "--seed=0,18446744073709551615,42", "--threads", "1024", "--verbose"});
  // The value is everything after the equals sign, its blank included; nothing is split at spaces.
  EXPECT_EQ(o.expr, "a b.tsv");
  EXPECT_EQ(o.reference, "r");
  EXPECT_TRUE(o.matched);
  EXPECT_EQ(o.method, Method::kReference);
  EXPECT_EQ(o.starts, 7);
  EXPECT_EQ(o.integration, 2);
  // 18446744073709551615 is 2^64 - 1, the largest word a seed can hold, and 0 is a valid word too.
  // The table's seed_overflow case adds one to that largest word and must be refused.
  EXPECT_EQ(o.seed, (std::array<std::uint64_t, 3>{0u, 18446744073709551615u, 42u}));
  EXPECT_EQ(o.threads, 1024);
  EXPECT_EQ(o.verbosity, Verbosity::kVerbose);
  EXPECT_EQ(parse_options(with({"--quiet"})).verbosity, Verbosity::kQuiet);
  // --level needs no replicates to go with it when the method is ml, which has an interval of its
  // own; with the joint fit it would need --bootstrap.
  const Options ml = parse_options(with({"--method=ml", "--bootstrap", "200", "--level=.9"}));
  EXPECT_EQ(ml.method, Method::kMaximumLikelihood);
  EXPECT_EQ(ml.bootstrap, 200);
  // Compared exactly, not within a tolerance: ".9" and "9.75e-1" must round to the very doubles
  // the compiler gives for 0.9 and 0.975.
  EXPECT_EQ(ml.level, 0.9);
  EXPECT_EQ(parse_options(with({"--bootstrap=1", "--level", "9.75e-1"})).level, 0.975);
  // The exact likelihood's fits take the matched design.
  EXPECT_TRUE(parse_options(with({"--method", "ml", "--design", "matched"})).matched);
  const Options eb = parse_options(with({"--method", "eb", "--design", "matched"}));
  EXPECT_EQ(eb.method, Method::kEmpiricalBayes);
  EXPECT_TRUE(eb.method_given);
}

// Help beats an unknown option standing before it, and both help and version beat the missing
// required options, so none of these lines may throw UsageError.
TEST(Options, HelpAndVersionWinWhereverTheyStand) {
  EXPECT_TRUE(parse_options({"--bogus", "-h"}).help);
  EXPECT_TRUE(parse_options(with({"--help"})).help);
  EXPECT_TRUE(parse_options({"--version"}).version);
  // Searched for plain substrings, so the wording and layout around them may change freely; the
  // streamed word tells which one is gone.
  const std::string help = help_text();
  for (const char* word :
       {"--expr", "--groups", "--reference", "--out", "--design", "--method", "--starts",
        "--integration", "--seed", "--threads", "--quiet", "--verbose", "--bootstrap",
        "--level", "eb|ml|joint|reference", "tumor_sd.tsv", "bootstrap.tsv", "lower", "upper",
        "se_logit", "default: 0.95", "0.3 to 0.7", "default: unmatched",
        "default: eb", "default: 3", "default: fixed", "123456789,362436069,521288629",
        "default: 0", "purity.tsv", "tumor_expression.tsv", "genes.tsv", "fit.tsv", "at_bound",
        "SIGPIPE", "closed pipe", "SIGQUIT", "SIGKILL", "16 MiB", "log2(x + 1)", "Exit status"}) {
    EXPECT_NE(help.find(word), std::string::npos) << word;
  }
}

// One unusable command line and the full text of its error. The name also becomes part of the
// test's name, so it may hold only ASCII letters, digits and underscores and must be unique in the
// table.
struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};

// A failing row is named by its case.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

// Each row should break one rule, so that its message does not depend on which check runs first:
// the bad levels come with --method ml, for which --level is allowed, leaving only the value to
// refuse. The numeric rows probe just past the limits: starts 0 under a minimum of 1, threads 1025
// over 1024, bootstrap 100001 over 100000. A new rule of the parser needs only a new row here.
const UsageCase kBadUsage[] = {
    {"nothing", {}, "--expr (or --counts), --groups and --out are required"},
    {"missing_out", {"--expr", "e", "--groups", "g"}, "--out is required"},
    {"missing_data", {"--groups", "g", "--out", "o"}, "--expr (or --counts) is required"},
    {"counts_and_expr", with({"--counts", "c.tsv"}),
     "--expr (log2 expression) and --counts (RNA-seq counts) exclude each other"},
    {"genes_and_no_select", with({"--genes", "list.txt", "--no-select"}),
     "--genes names the genes that set the purities and --no-select lets every gene set them: "
     "give one"},
    {"genes_joint", with({"--genes", "list.txt", "--method", "joint"}),
     "--genes is for --method eb or ml; --method joint fits every gene it is given"},
    {"no_select_reference", with({"--no-select", "--method", "reference", "--reference", "r"}),
     "--no-select is for --method eb or ml; --method reference fits every gene it is given"},
    {"counts_joint", {"--counts", "c", "--groups", "g", "--out", "o", "--method", "joint"},
     "--counts is for --method eb or ml; --method joint needs log2 expression of at least 0 "
     "(--expr)"},
    {"tmm_without_counts", with({"--tmm"}),
     "--tmm normalises the library sizes of --counts (RNA-seq counts)"},
    {"counts_and_genes_from_standard_input",
     {"--counts", "-", "--genes", "-", "--groups", "g", "--out", "o"},
     "--counts and --genes both read standard input (-), which holds one file; give the other "
     "as a file"},
    {"unknown", with({"--start", "3"}), "unknown option \"--start\""},
    {"positional", with({"extra.tsv"}),
     "unexpected argument \"extra.tsv\"; every input is given by an option"},
    {"no_value", with({"--starts"}), "--starts needs a value"},
    {"empty_path", {"--expr=", "--groups", "g", "--out", "o"}, "--expr needs a value"},
    {"given_twice", with({"--starts", "2", "--starts=3"}), "--starts is given twice"},
    {"flag_with_value", with({"--quiet=yes"}), "--quiet takes no value"},
    {"design", with({"--design", "paired"}), "--design is unmatched or matched, got \"paired\""},
    {"method", with({"--method", "Joint"}),
     "--method is eb, ml, joint or reference, got \"Joint\""},
    {"integration", with({"--integration", "grid"}),
     "--integration is fixed or adaptive, got \"grid\""},
    {"starts_zero", with({"--starts", "0"}),
     "--starts wants a whole number from 1 to 10000, got \"0\""},
    {"starts_fraction", with({"--starts", "2.5"}),
     "--starts wants a whole number from 1 to 10000, got \"2.5\""},
    {"starts_too_many", with({"--starts", "20000000"}),
     "--starts wants a whole number from 1 to 10000, got \"20000000\""},
    {"threads_negative", with({"--threads", "-1"}),
     "--threads wants a whole number from 0 to 1024, got \"-1\""},
    {"threads_too_many", with({"--threads", "1025"}),
     "--threads wants a whole number from 0 to 1024, got \"1025\""},
    {"seed_two_words", with({"--seed", "1,2"}),
     "--seed wants three unsigned 64-bit integers separated by commas, such as "
     "123456789,362436069,521288629; got \"1,2\""},
    {"seed_four_words", with({"--seed", "1,2,3,4"}),
     "--seed wants three unsigned 64-bit integers separated by commas, such as "
     "123456789,362436069,521288629; got \"1,2,3,4\""},
    {"seed_overflow", with({"--seed", "1,18446744073709551616,3"}),
     "--seed wants three unsigned 64-bit integers separated by commas, such as "
     "123456789,362436069,521288629; got \"1,18446744073709551616,3\""},
    {"seed_sign", with({"--seed", "1,-2,3"}),
     "--seed wants three unsigned 64-bit integers separated by commas, such as "
     "123456789,362436069,521288629; got \"1,-2,3\""},
    {"seed_blank", with({"--seed", "1, 2,3"}),
     "--seed wants three unsigned 64-bit integers separated by commas, such as "
     "123456789,362436069,521288629; got \"1, 2,3\""},
    {"quiet_and_verbose", with({"--quiet", "--verbose"}),
     "--quiet and --verbose exclude each other"},
    {"reference_without_file", with({"--method", "reference"}),
     "--method reference needs --reference FILE"},
    {"file_without_reference", with({"--reference", "r.tsv"}),
     "--reference is read only with --method reference"},
    {"matched_joint", with({"--design", "matched", "--method", "joint"}),
     "--method joint cannot fit purities in the matched design (its likelihood has no "
     "informative cell there); use --method eb, ml or reference with --design matched"},
    {"bootstrap_too_many", with({"--bootstrap", "100001"}),
     "--bootstrap wants a whole number from 0 to 100000, got \"100001\""},
    {"bootstrap_negative", with({"--bootstrap=-5"}),
     "--bootstrap wants a whole number from 0 to 100000, got \"-5\""},
    {"level_percent", with({"--method", "ml", "--level", "95"}),
     "--level wants a confidence level between 0 and 1, such as 0.95 or 0.9; got \"95\""},
    {"level_one", with({"--method", "ml", "--level", "1"}),
     "--level wants a confidence level between 0 and 1, such as 0.95 or 0.9; got \"1\""},
    {"level_words", with({"--method", "ml", "--level", "nan"}),
     "--level wants a confidence level between 0 and 1, such as 0.95 or 0.9; got \"nan\""},
    {"level_trailing", with({"--method", "ml", "--level", "0.9x"}),
     "--level wants a confidence level between 0 and 1, such as 0.95 or 0.9; got \"0.9x\""},
    // Options that would change nothing.
    {"level_without_interval", with({"--level", "0.9", "--method", "joint"}),
     "--level sets the level of an interval, and --method joint gives one only with "
     "--bootstrap B"},
    {"level_without_replicates", with({"--level", "0.9", "--bootstrap", "0", "--method=joint"}),
     "--level sets the level of an interval, and --method joint gives one only with "
     "--bootstrap B"},
    {"ml_integration", with({"--method", "ml", "--integration", "adaptive"}),
     "--integration sets the joint fit's grid; --method ml integrates every cell to full "
     "accuracy and takes no --integration"},
    // Scripts written when the joint fit was the default are told what changed.
    {"default_integration", with({"--integration", "fixed"}),
     "--integration sets the joint fit's grid; the default --method eb integrates every cell "
     "to full accuracy and takes no --integration (give --method joint for the joint fit)"},
    {"ml_reference", with({"--method", "ml", "--reference", "r.tsv"}),
     "--reference is read only with --method reference"},
    {"two_from_standard_input", {"--expr", "-", "--groups", "-", "--out", "o"},
     "--expr and --groups both read standard input (-), which holds one file; give the other "
     "as a file"},
    {"out_to_standard_output", {"--expr", "e", "--groups", "g", "--out", "-"},
     "--out names a folder, which korvel fills with its result files; it does not write them "
     "to standard output (give ./- for a folder named -)"},
};

// Holds no state of its own; it only ties the tests below to a UsageCase, which they read through
// GetParam().
class BadUsage : public testing::TestWithParam<UsageCase> {};

// Runs once per row of kBadUsage, so one wrong message does not hide the others.
TEST_P(BadUsage, GetsItsLine) {
  // Written out by hand because EXPECT_THROW checks only the type of the exception, and the point
  // here is its text. An exception of another type passes the handler by and GoogleTest reports it
  // as a failure.
  try {
    parse_options(GetParam().args);
    // Reached only if the parser took the line, since a refusal jumps to the handler.
    FAIL() << "accepted";
  } catch (const UsageError& e) {
    // The whole message has to match, character for character, so rewording an error means editing
    // its row.
    EXPECT_STREQ(e.what(), GetParam().message);
  }
}

// Without this the suite would have no cases to run. A row's test is then called, for example,
// Table/BadUsage.GetsItsLine/seed_sign, which can be given to --gtest_filter to run that row
// alone.
INSTANTIATE_TEST_SUITE_P(Table, BadUsage, testing::ValuesIn(kBadUsage),
                         [](const testing::TestParamInfo<UsageCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace korvel_cli
