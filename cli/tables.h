// The input files of korvel: the expression table, the groups table and the
// reference table, read from tab-separated text and checked before the library
// sees them.
//
// Every check that fails throws InputError with one line that names the file,
// the line and the column (columns are tab-separated fields counted from 1).
// The readers work on the file's text, so the tests feed them strings.
// State: none.
#ifndef KORVEL_CLI_TABLES_H
#define KORVEL_CLI_TABLES_H

#include <stdexcept>
#include <string>
#include <vector>

namespace korvel_cli {

// A bad input: one line of text, without the program's name.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "file: line L, column C: what", "file: line L: what" or "file: what"
// (line and column 0 are left out).
std::string locate(const std::string& file, int line, int column, const std::string& what);

// The whole content of a file; InputError if it cannot be opened or read.
std::string read_file(const std::string& path);

// The expression table: a header row of sample names after a first column of
// gene identifiers, then one row per gene of log2 values. A header with one
// field fewer than the rows (as R's write.table writes it) names only the
// samples.
struct Expression {
  std::vector<std::string> samples;   // in column order
  std::vector<int> sample_columns;    // the header column of each sample
  int header_line = 0;                // the line of the header
  std::vector<std::string> genes;     // in row order
  std::vector<int> gene_lines;        // the line of each gene's row
  // The values in the library's layout: sample s, gene g at s * genes + g.
  std::vector<double> values;

  int sample_count() const { return static_cast<int>(samples.size()); }
  int gene_count() const { return static_cast<int>(genes.size()); }
};

Expression parse_expression(const std::string& text, const std::string& file);

// Group codes of the library: 0 = pure normal sample, 1 = tumor (mixed) sample.
constexpr int kNormal = 0;
constexpr int kTumor = 1;

// The groups table: sample name, then normal/tumor or 0/1 (case does not
// matter), one sample a row, with an optional header line. Returns one code per
// sample of expr, in expr's column order; every sample needs exactly one row
// and every row must name a sample of expr.
std::vector<int> parse_groups(const std::string& text, const std::string& file,
                              const Expression& expr, const std::string& expr_file);

// At least two normal and two tumor samples; in the matched design every tumor
// sample's column directly follows a normal sample's column.
void check_design(const std::vector<int>& groups, bool matched, const Expression& expr,
                  const std::string& expr_file, const std::string& groups_file);

// The reference table: gene, tumor mean (log2), tumor variance, with an
// optional header line. Every gene of expr needs exactly one row; rows of
// other genes are ignored. Returns the library's reference layout: an
// genes x 2 column-major matrix (mean of gene g at g, variance at genes + g).
std::vector<double> parse_reference(const std::string& text, const std::string& file,
                                    const Expression& expr, const std::string& expr_file);

}  // namespace korvel_cli

#endif  // KORVEL_CLI_TABLES_H
