// The output files of korvel: their content, and how they reach the output
// folder without ever leaving a half-written file.
// State: an OutputFolder knows the folders it made and the temporary files it
// holds until they are renamed.
#ifndef KORVEL_CLI_RESULTS_H
#define KORVEL_CLI_RESULTS_H

#include <stdexcept>
#include <string>
#include <vector>

#include "tables.h"

namespace korvel_cli {

// What a run gives back, in the library's layouts.
struct Results {
  std::vector<double> purity;  // one per sample; tumor samples' entries are the results
  std::vector<double> matrix;  // gene g, sample s at g * samples + s, log2
  std::vector<double> normal_mean, normal_var, tumor_mean, tumor_var;  // one per gene, log2
};

struct OutputFile {
  std::string name;  // the file's name inside the output folder
  std::string content;
};

// A number as korvel writes it: "%.17g", which reads back to the same double;
// a value that is not a number as "NaN" and infinities as "Inf" and "-Inf",
// the words R reads and writes.
std::string format_number(double v);

// purity.tsv, tumor_expression.tsv and genes.tsv, tab-separated with a header
// line each. Appends to warnings one line per file that holds values that are
// not finite numbers, naming the samples or genes they belong to.
std::vector<OutputFile> format_results(const Expression& expr, const std::vector<int>& groups,
                                       const Results& results,
                                       std::vector<std::string>& warnings);

// The output folder of a run.
class OutputFolder {
 public:
  // Makes the folder and its missing parents, and checks that a file can be
  // made in it, before the run starts. Throws InputError (named by the folder
  // as the user gave it) when it is not a folder or cannot be written.
  explicit OutputFolder(const std::string& path);
  ~OutputFolder() { discard(); }
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  // Writes every file to a temporary name in the folder, and when all are
  // complete renames each to its name, replacing a file of that name. Throws
  // std::runtime_error if a file cannot be written; the temporaries are then
  // removed and no file of the folder has changed.
  void write(const std::vector<OutputFile>& files);

  // Removes the temporaries and, unless write succeeded, the folders that the
  // constructor made. Safe to call more than once.
  void discard();

 private:
  std::string make_temporary(const std::string& name, int& fd);

  std::string shown_;                 // the folder as the user named it
  std::string path_;                  // its absolute path
  std::vector<std::string> created_;  // folders made here, outermost first
  std::vector<std::string> temporaries_;
  bool written_ = false;
};

}  // namespace korvel_cli

#endif  // KORVEL_CLI_RESULTS_H
