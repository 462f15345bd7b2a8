// The input files of korvel: the expression table, the groups table and the
// reference table, read as streams of tab-separated lines and checked before
// the library sees them.
//
// Every check that fails throws InputError with one line that names the file,
// the line and the column (columns are tab-separated fields counted from 1).
// A failed allocation while reading throws NotEnoughMemory. Each reader takes
// a LineReader; the overloads on a string read text held in memory, for the
// tests and the fuzzers.
// State: none.
#ifndef KORVEL_CLI_TABLES_H
#define KORVEL_CLI_TABLES_H

#include <cstddef>
#include <string>
#include <vector>

#include "line_reader.h"

namespace korvel_cli {

// A name or field as messages quote it: in double quotes, at most 40
// characters (cut at a character boundary, never inside a UTF-8 sequence, and
// marked "..."), control bytes shown as '?', so that any input gives a
// readable line.
std::string shown(const std::string& s);

// The most values (samples x genes) an expression table may hold: the library
// counts cells in an int.
constexpr std::size_t kMaxValues = 2147483647;

// Where the first log2 value below 0 (a linear value below 1) is, and how many
// there are.
struct BelowZero {
  std::size_t count = 0;
  long long line = 0;
  int column = 0;
  std::string text;  // the field as written
  int gene = -1;
  int sample = -1;
};

// The expression table: a header row of sample names after a first column of
// gene identifiers, then one row per gene of log2 values. A header with one
// field fewer than the rows (as R's write.table writes it) names only the
// samples.
struct Expression {
  std::vector<std::string> samples;   // in column order
  std::vector<int> sample_columns;    // the header column of each sample
  long long header_line = 0;          // the line of the header
  std::vector<std::string> genes;     // in row order
  std::vector<long long> gene_lines;  // the line of each gene's row
  // The values in the library's layout: sample s, gene g at s * genes + g.
  std::vector<double> values;
  BelowZero below_zero;

  int sample_count() const { return static_cast<int>(samples.size()); }
  int gene_count() const { return static_cast<int>(genes.size()); }
};

// What the values of an expression table are: log2 expression (each value's
// power of 2 a positive finite double), or RNA-seq counts (each value a
// finite number of at least 0; below_zero is then not kept).
enum class Values { kLog2, kCounts };

// Reads the whole table. The values are held gene by gene while the file is
// read and put in the library's layout at the end: at most about twice the
// memory of the values.
Expression parse_expression(LineReader& in, Values kind = Values::kLog2);
Expression parse_expression(const std::string& text, const std::string& file,
                            Values kind = Values::kLog2);

// A list of genes of expr (--genes FILE): one gene identifier a line, in its
// first tab-separated field (other fields are ignored). A first line that
// names no gene of expr is a header. Every other line must name a gene of expr, and none twice; the
// list names one gene at least. Returns one flag per gene of expr, 1 for the
// genes named.
std::vector<char> parse_gene_list(LineReader& in, const Expression& expr,
                                  const std::string& expr_file);
std::vector<char> parse_gene_list(const std::string& text, const std::string& file,
                                  const Expression& expr, const std::string& expr_file);

// Group codes of the library: 0 = pure normal sample, 1 = tumor (mixed) sample.
constexpr int kNormal = 0;
constexpr int kTumor = 1;

// The groups table: sample name, then normal/tumor or 0/1 (case does not
// matter), and optionally a third column, the sample's patient, which pairs
// the samples in the matched design (empty or NA: a normal sample of no
// patient). One sample a row, every row of the same width. A first row that
// names no sample and whose second field is no group is a header. Every sample
// of expr needs exactly one row and every row must name a sample of expr.
struct Groups {
  std::vector<int> codes;              // one code per sample of expr, in its column order
  std::vector<std::string> patients;   // per sample, "" for none; empty: no patient column
  std::vector<long long> lines;        // the line of each sample's row
};
Groups parse_groups(LineReader& in, const Expression& expr, const std::string& expr_file);
Groups parse_groups(const std::string& text, const std::string& file, const Expression& expr,
                    const std::string& expr_file);

// At least two normal and two tumor samples; in the matched design every tumor
// sample paired with its normal sample, by the library's rules: with
// patients korvel_pair_by_patient's, without korvel_unpaired_tumor's.
// Returns the columns in the order the library's matched fit reads them
// (korvel_pair_by_patient's order); empty when the columns stand as they are
// (no patients, or the unmatched design).
std::vector<int> check_design(const Groups& groups, bool matched, const Expression& expr,
                              const std::string& expr_file, const std::string& groups_file);

// The reference table: gene, then the tumor mean (log2) and variance of each
// gene, the columns found by name in a header line: the mean in a column
// named mean or tumor_mean, the variance in one named var, variance,
// tumor_var or tumor_variance (any case, either order; other columns are
// left alone). A reference of means alone (a header without a variance
// column, or two columns without a header) is enough: the reference fit
// uses the means, and its variances are then 0. Two or more value columns
// without a header are refused, as their order alone cannot say which is
// the mean. A first row that names no gene and whose value fields are not
// all numbers is the header. Every gene of expr needs exactly one row; rows
// of other genes are ignored. Returns the library's reference layout: a
// genes x 2 column-major matrix (mean of gene g at g, variance at genes + g).
std::vector<double> parse_reference(LineReader& in, const Expression& expr,
                                    const std::string& expr_file);
std::vector<double> parse_reference(const std::string& text, const std::string& file,
                                    const Expression& expr, const std::string& expr_file);

}  // namespace korvel_cli

#endif  // KORVEL_CLI_TABLES_H
