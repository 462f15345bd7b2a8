// The readers of korvel's input tables: what they accept, the layouts they
// give the library, and the one-line error of every bad input.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tables.h"

namespace korvel_cli {
namespace {

using namespace std::string_literals;

// Gives the message of the InputError thrown for the text, so that a test can compare the whole
// line with one EXPECT_EQ. An exception of another type is not caught here and fails the test by
// itself. The text is read under the name e.tsv, which is why the expected messages begin with it.
std::string error_of(const std::string& text) {
  try {
    parse_expression(text, "e.tsv");
  } catch (const InputError& e) {
    return e.what();
  }
  // The expected messages begin with a file name, so this marker matches none of them: an input
  // accepted by mistake shows up as a plain difference between two strings.
  return "(accepted)";
}

// One input that must be refused; the expression, groups and reference tables below share this
// type.
struct BadCase {
  // Also becomes the last part of the test's name, so it may hold only letters, digits and
  // underscores and must be unique within its table.
  const char* name;
  // A std::string and not a const char* because some inputs hold NUL bytes. Those are written with
  // the s suffix, which keeps the literal's full length; without it the text would end at the
  // first NUL.
  std::string text;
  // The complete message, compared character for character: a change of wording, line or column in
  // the reader has to be made here too.
  const char* message;
};

// A failing row is named by its case.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

// Expression files that must be refused, with the exact line each gets.
const BadCase kBadExpression[] = {
    {"empty", "", "e.tsv: the file is empty"},
    {"only_blank_lines", "\n  \r\n", "e.tsv: the file is empty"},
    {"header_only", "gene\tA\tB\n", "e.tsv: no gene rows after the header"},
    {"not_tab_separated", "gene A B\nG1 1 2\n",
     "e.tsv: line 1: the header has one column; the file must be tab-separated, with gene "
     "identifiers in the first column and one column per sample"},
    {"row_too_short", "gene\tA\tB\nG1\t1\t2\nG2\t1\n",
     "e.tsv: line 3, column 3: the row has 2 columns; expected 3 (the gene identifier and 2 "
     "samples)"},
    {"row_too_long", "gene\tA\tB\nG1\t1\t2\nG2\t1\t2\t3\n",
     "e.tsv: line 3, column 4: the row has 4 columns; expected 3 (the gene identifier and 2 "
     "samples)"},
    // A first row one field longer than the header and the next row would
    // make the header name samples only: the first row is the odd one.
    {"first_row_too_long", "gene\tA\tB\nG1\t1\t2\t3\nG2\t1\t2\n",
     "e.tsv: line 2, column 4: the row has 4 columns, one more than the header (line 1) and "
     "line 3; expected 3 (the gene identifier and 2 samples)"},
    {"not_a_number", "gene\tA\tB\nG1\t1\tabc\n",
     "e.tsv: line 2, column 3: \"abc\" is not a number (gene \"G1\", sample \"B\")"},
    {"trailing_garbage", "gene\tA\tB\nG1\t1.5x\t2\n",
     "e.tsv: line 2, column 2: \"1.5x\" is not a number (gene \"G1\", sample \"A\")"},
    {"decimal_comma", "gene\tA\tB\nG1\t1,5\t2\n",
     "e.tsv: line 2, column 2: \"1,5\" is not a number (gene \"G1\", sample \"A\")"},
    // strtod reads these; a table's values are decimal.
    {"hex_float", "gene\tA\tB\nG1\t0x1p3\t2\n",
     "e.tsv: line 2, column 2: \"0x1p3\" is not a number (gene \"G1\", sample \"A\")"},
    {"hex_integer", "gene\tA\tB\nG1\t1\t-0X1A\n",
     "e.tsv: line 2, column 3: \"-0X1A\" is not a number (gene \"G1\", sample \"B\")"},
    {"leading_form_feed", "gene\tA\tB\nG1\t\f5\t2\n",
     "e.tsv: line 2, column 2: \"?5\" is not a number (gene \"G1\", sample \"A\")"},
    {"nan_payload", "gene\tA\tB\nG1\tnan(7)\t2\n",
     "e.tsv: line 2, column 2: \"nan(7)\" is not a number (gene \"G1\", sample \"A\")"},
    {"exponent_without_digits", "gene\tA\tB\nG1\t1e\t2\n",
     "e.tsv: line 2, column 2: \"1e\" is not a number (gene \"G1\", sample \"A\")"},
    {"missing_NA", "gene\tA\tB\nG1\t1\t2\nG2\tNA\t2\n",
     "e.tsv: line 3, column 2: \"NA\" is not a number (gene \"G2\", sample \"A\")"},
    {"nan", "gene\tA\tB\nG1\tNaN\t2\n",
     "e.tsv: line 2, column 2: \"NaN\" is not a finite number (gene \"G1\", sample \"A\")"},
    {"infinity", "gene\tA\tB\nG1\t1\t-Inf\n",
     "e.tsv: line 2, column 3: \"-Inf\" is not a finite number (gene \"G1\", sample \"B\")"},
    {"overflow", "gene\tA\tB\nG1\t1e999\t2\n",
     "e.tsv: line 2, column 2: \"1e999\" is not a finite number (gene \"G1\", sample \"A\")"},
    {"empty_value", "gene\tA\tB\nG1\t\t2\n",
     "e.tsv: line 2, column 2: empty value (gene \"G1\", sample \"A\")"},
    {"log2_too_large", "gene\tA\tB\nG1\t1024\t2\n",
     "e.tsv: line 2, column 2: \"1024\" is out of range for a log2 value: 2 to its power is not "
     "a positive finite double (gene \"G1\", sample \"A\")"},
    {"log2_too_small", "gene\tA\tB\nG1\t1\t-1075\n",
     "e.tsv: line 2, column 3: \"-1075\" is out of range for a log2 value: 2 to its power is "
     "not a positive finite double (gene \"G1\", sample \"B\")"},
    {"duplicate_sample", "gene\tA\tB\tA\nG1\t1\t2\t3\n",
     "e.tsv: line 1, column 4: sample \"A\" is named twice (first in column 2)"},
    {"empty_sample_name", "gene\tA\t\nG1\t1\t2\n", "e.tsv: line 1, column 3: empty sample name"},
    {"duplicate_gene", "gene\tA\tB\nG1\t1\t2\n\nG1\t3\t4\n",
     "e.tsv: line 4, column 1: gene \"G1\" is named twice (first on line 2)"},
    {"empty_gene", "gene\tA\tB\n\t1\t2\n", "e.tsv: line 2, column 1: empty gene identifier"},
    {"binary_bytes", "gene\tA\tB\nG1\t\x01\x02z\t2\n",
     "e.tsv: line 2, column 2: \"??z\" is not a number (gene \"G1\", sample \"A\")"},
    // What is no text table is named before its bytes are read as fields.
    {"utf16_with_bom", "\xFF\xFEg\0e\0n\0e\0"s,
     "e.tsv: the file is UTF-16 text; korvel reads UTF-8 (or ASCII): convert it first, for "
     "instance with iconv -f UTF-16 -t UTF-8"},
    {"utf16_without_bom", "g\0e\0n\0e\0\t\0A\0\n\0"s,
     "e.tsv: the file is UTF-16 text; korvel reads UTF-8 (or ASCII): convert it first, for "
     "instance with iconv -f UTF-16 -t UTF-8"},
    {"gzip", "\x1F\x8B\x08\0\0\0"s,
     "e.tsv: the file is gzip-compressed; decompress it first (gunzip, or give <(zcat FILE) "
     "from bash)"},
    {"zip", "PK\x03\x04\x14\0"s,
     "e.tsv: the file is a ZIP archive (an Excel workbook?); save the table as tab-separated "
     "text"},
    {"nul_bytes", "gene\tA\tB\nG1\t1\t2\n\0\0\0\0\0\0\0\0"s,
     "e.tsv: line 3: the line holds a NUL byte, so the file is binary data, not a table of text"},
    {"cr_line_ends", "gene\tA\tB\rG1\t1\t2\rG2\t3\t4\r",
     "e.tsv: line 1: a carriage return inside the line: the file's lines end in CR only (as old "
     "Mac OS wrote them); korvel reads lines that end in LF or CRLF (convert with, for "
     "instance, tr '\\r' '\\n')"},
};

// Each table of BadCase has a fixture class of its own. A TEST_P runs over all instantiations of
// its class, so one shared class would also send groups and reference files through
// parse_expression.
class BadExpression : public testing::TestWithParam<BadCase> {};

TEST_P(BadExpression, GetsItsLine) {
  EXPECT_EQ(error_of(GetParam().text), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Table, BadExpression, testing::ValuesIn(kBadExpression),
                         [](const testing::TestParamInfo<BadCase>& info) {
                           // Names the test after its case instead of its index, giving
                           // Table/BadExpression.GetsItsLine/hex_float for instance, so that one
                           // case can be picked with a filter and keeps its name when rows are
                           // added above it.
                           return std::string(info.param.name);
                         });

// Three samples and two genes, unequal on purpose: a transposed layout would give 1, 2, 3, 4, 5,
// 6. The value of G2 in sample B is at 1 * 2 + 1 = 3, which is the 5.
TEST(Expression, ValuesComeInTheLibrarysSampleMajorLayout) {
  const Expression e = parse_expression("gene\tA\tB\tC\nG1\t1\t2\t3\nG2\t4\t5\t6\n", "e.tsv");
  EXPECT_EQ(e.samples, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(e.sample_columns, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(e.genes, (std::vector<std::string>{"G1", "G2"}));
  EXPECT_EQ(e.gene_lines, (std::vector<long long>{2, 3}));
  // Sample s, gene g at s * 2 + g.
  EXPECT_EQ(e.values, (std::vector<double>{1, 4, 2, 5, 3, 6}));
}

TEST(Expression, AcceptsTheFilesAnalystsKeep) {
  // A byte-order mark, CRLF line ends, blank lines, blanks around fields,
  // names in quotes (with "" inside) and no line end after the last row.
  const std::string text =
      "\xEF\xBB\xBF\"gene\"\t\"A\"\t\"B \"\"x\"\"\"\r\n\r\n \"G1\" \t 1.5 \t-2e-1\r\nG2\t+2.\t7";
  const Expression e = parse_expression(text, "e.tsv");
  // The outer quotes go and each doubled quote inside becomes one; the byte-order mark and the CR
  // at the line's end must not stick to the first or last name.
  EXPECT_EQ(e.samples, (std::vector<std::string>{"A", "B \"x\""}));
  EXPECT_EQ(e.genes, (std::vector<std::string>{"G1", "G2"}));
  EXPECT_EQ(e.gene_lines, (std::vector<long long>{3, 4}));
  // Sample A first (1.5 and "+2."), then sample B (-2e-1 and 7): a leading plus sign, a bare
  // decimal point and an exponent are all decimal numbers to the reader.
  EXPECT_EQ(e.values, (std::vector<double>{1.5, 2.0, -0.2, 7.0}));
}

// The header has two fields and the rows three, so both header fields are sample names. This
// differs from the case first_row_too_long, where only the first row is longer than the header and
// the next one agrees with it: there the row is refused.
TEST(Expression, HeaderWithoutAGeneColumnNamesTheSamples) {
  // R's write.table(sep = "\t") leaves out the row names' column header.
  const Expression e = parse_expression("A\tB\nG1\t1\t2\nG2\t3\t4\n", "e.tsv");
  EXPECT_EQ(e.samples, (std::vector<std::string>{"A", "B"}));
  // Positions within the header line, where a message about a sample's name has to point. The
  // values of the same samples stand one column further right, in 2 and 3.
  EXPECT_EQ(e.sample_columns, (std::vector<int>{1, 2}));
  EXPECT_EQ(e.values, (std::vector<double>{1, 3, 2, 4}));
  // A short row further down does not change how the header is read: three columns are still
  // expected, and G3 is refused at the column it lacks.
  EXPECT_EQ(error_of("A\tB\nG1\t1\t2\nG2\t3\t4\nG3\t5\n"),
            "e.tsv: line 4, column 3: the row has 2 columns; expected 3 (the gene identifier "
            "and 2 samples)");
}

// The accepted side of the cases log2_too_large and log2_too_small. 2^1023.5 is still below the
// largest double, near 2^1024, and 2^-1074 is the smallest positive one. 1e-400 is too small for a
// double and reads as 0, which is a fine log2 value since 2^0 is 1; only overflow, as in 1e999, is
// refused.
TEST(Expression, KeepsTheExtremesOfTheLog2Range) {
  const Expression e = parse_expression("gene\tA\nG1\t1023.5\nG2\t-1074\nG3\t1e-400\n", "e.tsv");
  EXPECT_EQ(e.values, (std::vector<double>{1023.5, -1074, 0.0}));
}

TEST(Expression, BlankLinesMayHoldTabsAndValuesBelowZeroAreCounted) {
  const Expression e =
      parse_expression("gene\tA\tB\n\t\t\nG1\t1\t-0.5\n \t \nG2\t-2\t3\n", "e.tsv");
  EXPECT_EQ(e.gene_lines, (std::vector<long long>{3, 5}));
  EXPECT_EQ(e.below_zero.count, 2u);
  EXPECT_EQ(e.below_zero.line, 3);
  EXPECT_EQ(e.below_zero.column, 3);
  // The text as written in the file, not the number printed again.
  EXPECT_EQ(e.below_zero.text, "-0.5");
  // The gene and the sample are indices from 0 into genes and samples, unlike the line and column
  // above, which count from 1.
  EXPECT_EQ(e.below_zero.gene, 0);
  EXPECT_EQ(e.below_zero.sample, 1);
}

// The name has 45 characters in 89 bytes and the message keeps the first 40, which are 79 bytes,
// before the dots. The letters after the G take two bytes each so that a cut at an arbitrary byte
// could split one and leave invalid UTF-8 in the message.
TEST(Expression, LongNamesInMessagesAreCutBetweenCharacters) {
  std::string name = "G";
  for (int i = 0; i < 44; ++i) name += "\xC3\xA9";  // e with an acute accent, two bytes
  std::string kept = "G";
  for (int i = 0; i < 39; ++i) kept += "\xC3\xA9";
  EXPECT_EQ(error_of("gene\tA\tB\n" + name + "\t1\tx\n"),
            "e.tsv: line 2, column 3: \"x\" is not a number (gene \"" + kept +
                "...\", sample \"B\")");
  // The tab and the DEL byte each turn into a question mark, so that file content quoted in a
  // message cannot disturb the one-line output.
  EXPECT_EQ(shown("a\tb\x7f"), "\"a?b?\"");
}

TEST(Expression, LinesAreCountedPastTwoToThe31) {
  // As the last lines of a file after 2^31 + 5 others (blank lines, say).
  const long long before = (1LL << 31) + 5;
  LineReader in = LineReader::from_text("gene\tA\tB\nG1\t1\tx\n", "e.tsv", before);
  try {
    parse_expression(in);
    // Reached only if nothing was thrown; FAIL ends the test without an exception, so the handler
    // below does not see it.
    FAIL() << "accepted";
  } catch (const InputError& e) {
    EXPECT_STREQ(e.what(), "e.tsv: line 2147483655, column 3: \"x\" is not a number (gene "
                           "\"G1\", sample \"B\")");
  }
}

TEST(Expression, TheLongestLineIsBounded) {
  // With "G1" and the tab in front, the line is three bytes over the limit. Were the length not
  // checked first, the long run of digits would overflow and give the message for a number that is
  // not finite.
  std::string text = "gene\tA\nG1\t" + std::string(kMaxLineBytes, '1') + "\n";
  EXPECT_EQ(error_of(text),
            "e.tsv: line 2: the line is longer than 16 MiB, the longest korvel reads; is the file "
            "a table of tab-separated text?");
}

// A scratch file, removed with the object.
class ScratchFile {
 public:
  // Creates the file and closes it again, so that the reader under test opens it by path like a
  // user's file. The check is EXPECT and not ASSERT because a constructor cannot use the ASSERT
  // macros. If mkstemp fails, fd is -1, the write returns -1 and the check fails.
  explicit ScratchFile(const std::string& content) {
    // A writable array, since mkstemp replaces the X characters in place; the path is therefore
    // copied only after the call.
    char name[] = "/tmp/korvel-tables-test-XXXXXX";
    const int fd = ::mkstemp(name);
    path_ = name;
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  // The path stops being valid here, so the object has to outlive the opening of its file. In the
  // tests below it is declared before the reader and thus destroyed after it.
  ~ScratchFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Files, AreReadInBlocksWithTheLinesOfTheText) {
  // A line end split between two blocks of the reader (64 KiB each), and a
  // table of many blocks read from the file and from memory alike.
  std::string text = std::string(65535, 'a') + "\r\nb\n";
  {
    // The 65535 letters and the CR fill the first block of 65536 bytes exactly, and the LF is the
    // first byte of the second. The reader must join the two into one line end: the CR may not
    // stay in the line, nor the LF make an empty line.
    ScratchFile f(text);
    LineReader in = LineReader::open_file(f.path());
    // next() points this at the line it read. It starts as null, so the calls are checked with
    // ASSERT_TRUE, which ends the test before a null pointer could be dereferenced.
    std::string* line = nullptr;
    ASSERT_TRUE(in.next(line));
    EXPECT_EQ(*line, std::string(65535, 'a'));
    ASSERT_TRUE(in.next(line));
    EXPECT_EQ(*line, "b");
    EXPECT_EQ(in.line_number(), 2);
    EXPECT_FALSE(in.next(line));
  }
  text = "gene\tA\tB\tC\r\n";
  // Some 430 kB of text, more than six blocks of 64 KiB, with rows of varying length so that block
  // borders fall at different places within a row.
  for (int g = 0; g < 20000; ++g) {
    text += "G" + std::to_string(g) + "\t" + std::to_string(g % 7) + ".25\t1e-3\t" +
            std::to_string(g % 1000) + "\r\n";
  }
  ScratchFile f(text);
  LineReader in = LineReader::open_file(f.path());
  const Expression from_file = parse_expression(in);
  const Expression from_text = parse_expression(text, "e.tsv");
  EXPECT_EQ(from_file.genes, from_text.genes);
  EXPECT_EQ(from_file.gene_lines, from_text.gene_lines);
  EXPECT_EQ(from_file.values, from_text.values);
  // Comparing the two readings would not notice an error they share, so one value is checked by
  // itself: sample C (index 2) of the last gene, 19999, for which 19999 % 1000 is 999.
  EXPECT_EQ(from_file.values[2 * 20000 + 19999], 999.0);
}

TEST(Files, AnUnreadableFileIsNamedWithTheReason) {
  try {
    // The failure must come from opening alone, with no line read yet; the message therefore has
    // the path and the system's reason but no line number.
    LineReader::open_file("/nonexistent/expr.tsv");
    FAIL() << "read";
  } catch (const InputError& e) {
    EXPECT_STREQ(e.what(), "cannot read /nonexistent/expr.tsv: No such file or directory");
  }
  try {
    // On Linux a directory can be opened for reading and only the read fails. The parse is there
    // to make that read happen, and both steps stand inside the try so that the error may come
    // from either.
    LineReader in = LineReader::open_file("/");
    parse_expression(in);
    FAIL() << "read";
  } catch (const InputError& e) {
    EXPECT_STREQ(e.what(), "cannot read /: Is a directory");
  }
}

// --- Groups ------------------------------------------------------------------

const Expression& four_samples() {
  static const Expression e =
      parse_expression("gene\tN1\tT1\tN2\tT2\nG1\t1\t2\t3\t4\nG2\t5\t6\t7\t8\n", "e.tsv");
  return e;
}

// As error_of, for a groups file read against the four samples. Both file names are passed because
// a message may blame either one: g.tsv for a bad row, e.tsv for a sample that has no row.
std::string groups_error(const std::string& text) {
  try {
    parse_groups(text, "g.tsv", four_samples(), "e.tsv");
  } catch (const InputError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(Groups, MatchedByNameInTheExpressionFilesOrder) {
  // Rows in another order, words in any case, codes, and an optional header.
  const std::vector<int> want{kNormal, kTumor, kNormal, kTumor};
  // The first row names a sample, T2, so it is data although the file has no header; in the next
  // call "sample" is no column of the expression file and that row is skipped as a header.
  const Groups plain =
      parse_groups("T2\t1\nN1\tNormal\nN2\t0\nT1\tTUMOR\n", "g.tsv", four_samples(), "e.tsv");
  EXPECT_EQ(plain.codes, want);
  // Without a third column the vector is empty, which is not the same as four empty names: a file
  // that has the column gives one entry for each sample, as below.
  EXPECT_TRUE(plain.patients.empty());
  EXPECT_EQ(plain.lines, (std::vector<long long>{2, 4, 3, 1}));
  EXPECT_EQ(parse_groups("sample\tgroup\nN1\tnormal\nT1\ttumor\nN2\tnormal\nT2\ttumor\n",
                         "g.tsv", four_samples(), "e.tsv")
                .codes,
            want);
  // A third column, the patient; empty or NA for a normal sample of none.
  const Groups paired = parse_groups("sample\tgroup\tpatient\nT2\ttumor\tP2\nN1\tnormal\t\n"
                                     "N2\tnormal\tP2\nT1\ttumor\tP1\n",
                                     "g.tsv", four_samples(), "e.tsv");
  EXPECT_EQ(paired.codes, want);
  EXPECT_EQ(paired.patients, (std::vector<std::string>{"", "P1", "P2", "P2"}));
  // NA in the patient column gives the same empty name as an empty field, so later code has one
  // form of "no patient" to test for.
  EXPECT_EQ(parse_groups("N1\tnormal\tNA\nT1\ttumor\tP1\nN2\tnormal\tP1\nT2\ttumor\tP2\n",
                         "g.tsv", four_samples(), "e.tsv")
                .patients[0],
            "");
}

// A wrong row is reported at its place in g.tsv. A sample without a row has no such place, so it
// is reported at its column in the header of e.tsv, together with the line taken as a header, if
// that line may be the cause.
const BadCase kBadGroups[] = {
    {"four_columns", "N1\tnormal\tP1\tx\n",
     "g.tsv: line 1, column 4: the row has 4 columns; expected 2 (the sample name and its "
     "group) or 3 (and its patient)"},
    {"one_column", "N1\tnormal\nT1\n",
     "g.tsv: line 2, column 2: the row has 1 column; expected 2 (the sample name and its "
     "group) or 3 (and its patient)"},
    {"patients_on_some_rows", "sample\tgroup\nN1\tnormal\nT1\ttumor\tP1\n",
     "g.tsv: line 3, column 3: the row has 3 columns and line 1 has 2; every row holds the "
     "sample name and its group, or every row also its patient"},
    {"unknown_group", "N1\tnormal\nT1\ttumour\n",
     "g.tsv: line 2, column 2: group \"tumour\" is not one of normal, tumor, 0, 1 (sample "
     "\"T1\")"},
    // A first row that names a sample is data, not a header, even if its group is wrong.
    {"first_row_bad_group", "N1\tpure\n",
     "g.tsv: line 1, column 2: group \"pure\" is not one of normal, tumor, 0, 1 (sample \"N1\")"},
    {"unknown_sample", "sample\tgroup\nN1\tnormal\nX9\ttumor\n",
     "g.tsv: line 3, column 1: sample \"X9\" is not a column of e.tsv"},
    {"listed_twice", "N1\tnormal\nT1\ttumor\nN1\tnormal\n",
     "g.tsv: line 3, column 1: sample \"N1\" is listed twice (first on line 1)"},
    {"sample_without_group", "N1\tnormal\nT1\ttumor\nN2\tnormal\n",
     "e.tsv: line 1, column 5: sample \"T2\" has no group in g.tsv"},
    // A misspelt first row reads as a header; the message that follows says so.
    {"first_row_taken_as_header", "T 2\ttumour\nN1\tnormal\nT1\ttumor\nN2\tnormal\n",
     "e.tsv: line 1, column 5: sample \"T2\" has no group in g.tsv (its line 1, \"T 2 "
     "tumour\", was read as a header)"},
    {"header_only", "sample\tgroup\n", "g.tsv: no rows of sample name and group"},
    {"empty", "", "g.tsv: no rows of sample name and group"},
};

class BadGroups : public testing::TestWithParam<BadCase> {};

TEST_P(BadGroups, GetsItsLine) { EXPECT_EQ(groups_error(GetParam().text), GetParam().message); }

INSTANTIATE_TEST_SUITE_P(Table, BadGroups, testing::ValuesIn(kBadGroups),
                         [](const testing::TestParamInfo<BadCase>& info) {
                           return std::string(info.param.name);
                         });

// The design of a groups file of the five samples S1 to S5.
const Expression& five_samples() {
  static const Expression e = parse_expression(
      "gene\tS1\tS2\tS3\tS4\tS5\nG1\t1\t2\t3\t4\t5\nG2\t5\t6\t7\t8\t9\n", "e.tsv");
  return e;
}

// Rows S1 to S5 with these groups (0 normal, 1 tumor) and patients ("."
// none; "-" alone: no patient column), and their design.
std::string design_of(const char* groups, const char* patients, bool matched) {
  // Splits the patients at the blanks, one for each sample. The groups string is indexed directly
  // and must hold five characters.
  std::istringstream each(patients);
  std::string text;
  for (int s = 0; s < 5; ++s) {
    std::string p;
    each >> p;
    text += "S" + std::to_string(s + 1) + "\t" + (groups[s] == '0' ? "normal" : "tumor") +
            (std::string(patients) == "-" ? "" : "\t" + (p == "." ? std::string() : p)) + "\n";
  }
  try {
    const Groups g = parse_groups(text, "g.tsv", five_samples(), "e.tsv");
    std::string order;
    // check_design returns column indices in the order the fit needs, here turned into names that
    // can be read in the table. For groups 00110 and patients A B B A . the normal sample without
    // a patient comes first, then pair A (S1, S4), then pair B (S2, S3): "S5 S1 S4 S2 S3".
    for (int s : check_design(g, matched, five_samples(), "e.tsv", "g.tsv")) {
      order += (order.empty() ? "" : " ") + five_samples().samples[static_cast<std::size_t>(s)];
    }
    // An empty result means that the columns can stay in the order they have, not that no sample
    // was selected.
    return order.empty() ? "(as given)" : order;
  } catch (const InputError& e) {
    return e.what();
  }
}

struct DesignCase {
  const char* name;
  const char* groups;
  const char* patients;
  bool matched;
  const char* result;  // the columns in the fit's order, or the message
};

// Found by googletest through the namespace of DesignCase, so it has to stay in the same one;
// otherwise a failure would print the struct's raw bytes.
void PrintTo(const DesignCase& c, std::ostream* os) { *os << c.name; }

// With "-" the matched design pairs by column order alone: in 01010 S2 follows S1 and S4 follows
// S3, and S5 may remain as a normal sample without a tumor. With patients, the names decide,
// unless the columns also form complete pairs and disagree. That is the last case: patients A and
// B would each have one normal and one tumor sample, yet the file is refused because both readings
// are possible.
const DesignCase kDesigns[] = {
    {"unmatched", "01011", "-", false, "(as given)"},
    {"too_few_tumors", "01000", "-", false,
     "g.tsv: 4 normal samples and 1 tumor sample; korvel needs at least two of each"},
    {"adjacent_columns", "01010", "-", true, "(as given)"},
    {"tumor_after_tumor", "01100", "-", true,
     "e.tsv: line 1, column 4: tumor sample \"S3\" follows \"S2\", which is not a normal "
     "sample; in the matched design every tumor sample's column directly follows its normal "
     "sample's column, or the groups file's third column names each sample's patient"},
    {"tumor_first", "10100", "-", true,
     "e.tsv: line 1, column 2: tumor sample \"S1\" is the first sample; in the matched design "
     "every tumor sample's column directly follows its normal sample's column, or the groups "
     "file's third column names each sample's patient"},
    // By patient: the normal samples of no patient first, then each pair,
    // the patients sorted, whatever the columns' order.
    {"patients_of_adjacent_columns", "01010", "A A B B .", true, "S5 S1 S2 S3 S4"},
    {"patients_across_columns", "00110", "A B B A .", true, "S5 S1 S4 S2 S3"},
    {"patients_unmatched", "00110", "A B B A .", false, "(as given)"},
    {"tumor_without_patient", "00110", "A B . A .", true,
     "g.tsv: line 3, column 3: tumor sample \"S3\" has no patient; in the matched design every "
     "tumor sample needs its patient's normal sample"},
    {"patient_of_two_tumors", "01011", "A A B B B", true,
     "g.tsv: line 3, column 3: patient \"B\" has 1 normal sample and 2 tumor samples (\"S3\", "
     "\"S4\", \"S5\"); in the matched design each patient has one normal and one tumor sample "
     "(a normal sample of no patient has an empty patient or NA)"},
    {"patient_without_tumor", "01010", "A A B B C", true,
     "g.tsv: line 5, column 3: patient \"C\" has 1 normal sample and 0 tumor samples (\"S5\"); "
     "in the matched design each patient has one normal and one tumor sample (a normal sample "
     "of no patient has an empty patient or NA)"},
    // Columns that pair by their order, of other patients: either may be wrong.
    {"adjacent_columns_of_other_patients", "01010", "A B B A .", true,
     "e.tsv: line 1, column 3: tumor sample \"S2\", of patient \"B\" in g.tsv, directly follows "
     "normal sample \"S1\", of patient \"A\": the columns pair them and the patients do not; "
     "correct one of them, or leave the patient column out to pair by the columns' order"},
};

class Design : public testing::TestWithParam<DesignCase> {};

TEST_P(Design, PairsOrRefuses) {
  const DesignCase& c = GetParam();
  // The result column holds either an order or a message, and design_of returns both as a string,
  // so accepted and refused designs share this one comparison.
  EXPECT_EQ(design_of(c.groups, c.patients, c.matched), c.result);
}

INSTANTIATE_TEST_SUITE_P(Table, Design, testing::ValuesIn(kDesigns),
                         [](const testing::TestParamInfo<DesignCase>& info) {
                           return std::string(info.param.name);
                         });

// --- Reference ---------------------------------------------------------------

std::string reference_error(const std::string& text) {
  try {
    parse_reference(text, "r.tsv", four_samples(), "e.tsv");
  } catch (const InputError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(Reference, ReadByNameIntoTheLibrarysColumnMajorLayout) {
  // Rows in another order, a gene the data do not have, the columns by name
  // in either order and any case, other columns left alone.
  const std::vector<double> want{7.5, 3.25, 0.5, 0.0};
  // Both texts describe the same reference: the means of G1 and G2, then their variances, with the
  // variance of G1 at 1 * 2 + 0 = 2. G9 is left out, and the letters in the symbol column are not
  // read as numbers.
  for (const char* text : {"gene\tmean\tvar\nG2\t3.25\t0\nG9\t1\t1\nG1\t7.5\t0.5\n",
                           "id\tVariance\tsymbol\tTumor_Mean\nG1\t0.5\tA\t7.5\nG2\t0\tB\t3.25\n"}) {
    EXPECT_EQ(parse_reference(text, "r.tsv", four_samples(), "e.tsv"), want) << text;
  }
  // Means alone, named or the one value column of a file without a header:
  // the variances are then 0.
  const std::vector<double> means{7.5, 3.25, 0.0, 0.0};
  EXPECT_EQ(parse_reference("gene\ttumor_mean\nG1\t7.5\nG2\t3.25\n", "r.tsv", four_samples(),
                            "e.tsv"),
            means);
  // One value column can be read without a header because it can only be the means; with two, the
  // case positional below is refused.
  EXPECT_EQ(parse_reference("G1\t7.5\nG2\t3.25\n", "r.tsv", four_samples(), "e.tsv"), means);
}

// The checks follow the column names and not the positions: in bad_mean the header puts var first,
// so the bad value in column 3 is called a mean. Rows of genes that the data lack are checked as
// well, as the NA of G9 shows, and a gene without a row is reported at its own line in e.tsv.
const BadCase kBadReference[] = {
    {"missing_gene", "gene\tmean\tvar\nG1\t7\t0.5\nG9\t1\t1\n",
     "e.tsv: line 3, column 1: gene \"G2\" has no row in r.tsv (its line 1, \"gene mean var\", "
     "was read as a header)"},
    // Without names, the order of two value columns cannot say which is which.
    {"positional", "G1\t7\t0.5\nG2\t1\t1\n",
     "r.tsv: line 1: the file has no header line, and its order alone cannot say which of its "
     "2 value columns holds the tumor means and which the variances; begin the file with a "
     "header that names them, such as gene<TAB>mean<TAB>var (either order)"},
    {"header_without_means", "gene\tmu\tsigma2\nG1\t7\t0.5\n",
     "r.tsv: line 1: the header (\"mu\", \"sigma2\") names no column of tumor means; name the "
     "columns mean and var (or tumor_mean and tumor_var), in either order, after the gene "
     "column"},
    {"two_columns_of_means", "gene\tmean\ttumor_mean\nG1\t7\t0.5\n",
     "r.tsv: line 1, column 3: the header names two columns of tumor means (\"mean\" and "
     "\"tumor_mean\"); give one"},
    {"short_row", "gene\tmean\tvar\nG1\t7\nG2\t1\t1\n",
     "r.tsv: line 2, column 3: the row has 2 columns; expected 3, as the header"},
    {"listed_twice", "gene\tmean\tvar\nG1\t7\t0.5\nG2\t1\t1\nG1\t7\t0.5\n",
     "r.tsv: line 4, column 1: gene \"G1\" is listed twice (first on line 2)"},
    {"bad_mean", "gene\tvar\tmean\nG1\t0.5\tx\nG2\t1\t1\n",
     "r.tsv: line 2, column 3: \"x\" is not a number (tumor mean of gene \"G1\")"},
    {"infinite_variance", "gene\tmean\tvar\nG1\t7\tInf\nG2\t1\t1\n",
     "r.tsv: line 2, column 3: \"Inf\" is not a finite number (tumor variance of gene \"G1\")"},
    {"negative_variance", "gene\tmean\tvar\nG1\t7\t0.5\nG2\t1\t-0.1\n",
     "r.tsv: line 3, column 3: \"-0.1\" is negative, and a variance cannot be (gene \"G2\")"},
    {"bad_row_of_another_gene", "gene\tmean\tvar\nG1\t7\t0.5\nG2\t1\t1\nG9\t1\tNA\n",
     "r.tsv: line 4, column 3: \"NA\" is not a number (tumor variance of gene \"G9\")"},
};

class BadReference : public testing::TestWithParam<BadCase> {};

TEST_P(BadReference, GetsItsLine) {
  EXPECT_EQ(reference_error(GetParam().text), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Table, BadReference, testing::ValuesIn(kBadReference),
                         [](const testing::TestParamInfo<BadCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace korvel_cli
