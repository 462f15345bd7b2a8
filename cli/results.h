// The results of korvel: what its output files hold, what it says about them
// on standard error, and when a result is no result at all.
//
// Each output file is a name and a writer of its text, so that a file of any
// size goes to disk piece by piece (result_folder.h puts the set in place).
// State: none.
#ifndef KORVEL_CLI_RESULTS_H
#define KORVEL_CLI_RESULTS_H

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tables.h"

namespace korvel_cli {

// How the library fitted the purities (korvel_fit_report).
struct FitReport {
  int method = -1;  // the library's proportion mode: 0 joint fit, 1 reference fit; -1 no run
  int starts = 0;   // starts of the joint fit
  int chosen = -1;  // the start that gave the purities
  int informative = 0;
  long long mixed_cells = 0;
  bool flat = false;  // every evaluation of the joint fit gave the same value
  int evaluations = 0;
  double loglik = std::numeric_limits<double>::quiet_NaN();
  // Per start s: its log-likelihood, its evaluations, whether the minimiser
  // stopped at its step cap, and sample j's purity at s * samples + j.
  std::vector<double> start_loglik;
  std::vector<int> start_evaluations;
  std::vector<int> start_capped;
  std::vector<double> start_purity;
  std::vector<int> at_bound;  // per sample: KORVEL_INSIDE, KORVEL_AT_LOWER, KORVEL_AT_UPPER
};

// What a run gives back, in the library's layouts.
struct Results {
  std::vector<double> purity;  // one per sample; tumor samples' entries are the results
  std::vector<double> matrix;  // gene g, sample s at g * samples + s, log2
  std::vector<double> normal_mean, normal_var, tumor_mean, tumor_var;  // one per gene, log2
  FitReport fit;
};

// Takes the text of a file piece by piece.
class TextSink {
 public:
  virtual ~TextSink() = default;
  virtual void put(const char* data, std::size_t size) = 0;
  void put(const std::string& text) { put(text.data(), text.size()); }
};

struct OutputFile {
  std::string name;  // the file's name inside the output folder
  std::function<void(TextSink&)> write;
};

// The whole text of a file (tests, fuzzers).
std::string render(const OutputFile& file);

// A number as korvel writes it: "%.17g", which reads back to the same double;
// a value that is not a number as "NaN" and infinities as "Inf" and "-Inf",
// the words R reads and writes.
std::string format_number(double v);

// A name as korvel writes it in a table: as it is, or in double quotes (with
// "" for a quote inside, as R's write.table writes it) when it holds a quote,
// a tab or a line end, or blanks at an end, which a reader would otherwise
// change.
std::string format_name(const std::string& name);

// Every name korvel may write into its output folder.
extern const char* const kResultNames[4];

// purity.tsv (sample, purity, at_bound), tumor_expression.tsv (genes x tumor
// samples), genes.tsv (the per-gene estimates), and for the joint fit fit.tsv
// (one row per start: start, loglik, evaluations, step_cap, chosen, and every
// tumor sample's purity at the start's best point); tab-separated, with a
// header line each. The writers read expr, groups and results, which must
// outlive them.
std::vector<OutputFile> result_files(const Expression& expr, const std::vector<int>& groups,
                                     const Results& results);

// The line that says why the purities are no fit of the data, or "" when they
// are: the joint fit's objective was flat (every evaluation gave the same
// value, so the minimiser never moved from its random start).
std::string unfitted(const Results& results);

// What korvel warns about a fitted result, one line per problem, each opening
// with the file it concerns: the starts of the joint fit disagree or stopped
// at the step cap; purities at a bound of the fit; fewer than half of the
// mixed cells informative (unmatched design); values that are not finite
// numbers; genes without variance.
std::vector<std::string> result_warnings(const Expression& expr, const std::vector<int>& groups,
                                         const Results& results, bool matched);

// The most a sample's purity may differ between the chosen start and another
// that converged before the starts are said to disagree.
constexpr double kStartSpread = 0.05;

}  // namespace korvel_cli

#endif  // KORVEL_CLI_RESULTS_H
