// The command line of korvel: its options, their defaults and the help text.
// State: none.
#ifndef KORVEL_CLI_OPTIONS_H
#define KORVEL_CLI_OPTIONS_H

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvelv1.h"

namespace korvel_cli {

// A command line that cannot be run: one line of text, without the program's name.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Verbosity { kNormal, kQuiet, kVerbose };

// The methods that fit the purities. Each row of the method table says what a
// method needs, so that the options, the input checks, the run and the
// settings line ask the table rather than the method.
enum class Method { kJoint, kReference, kMaximumLikelihood, kEmpiricalBayes };

struct MethodInfo {
  Method method;
  const char* name;        // the value of --method
  const char* fit;         // "joint fit", for the settings line
  int library_code;        // korvelft's proportion mode; -1: the exact likelihood's fits
  bool needs_reference;    // reads --reference
  bool fits_matched;       // fits purities in the matched design
  bool needs_log2_from_0;  // every log2 value at least 0 (linear at least 1)
  bool has_starts;         // --starts applies
  bool has_integration;    // --integration applies
  bool has_information;    // gives an interval from the observed information
  // Fits the exact likelihood's model (korvel_ml_fit, korvel_eb_fit): any
  // finite log2 value, constant genes left out of the fit, each cell's
  // posterior mean and sd, fit.tsv of its starts.
  bool exact;
};

const MethodInfo& method_info(Method method);

// The method of the value of --method, or null for none.
const MethodInfo* method_named(const std::string& name);

// The method korvel fits when --method is not given: the library's default
// of the design (korvel_default_method).
Method default_method(bool matched);

struct Options {
  std::string expr;
  std::string counts;  // --counts FILE in place of --expr; empty: none
  std::string groups;
  std::string out;
  std::string reference;  // empty: none
  std::string genes;      // --genes FILE: the genes that set the purities; empty: none
  bool select = true;     // --no-select: every gene sets the purities
  bool tmm = false;       // --tmm: the counts' library sizes times their TMM factors
  bool matched = false;   // --design matched
  Method method = Method::kJoint;  // parse_options sets the design's default
  bool method_given = false;       // --method was given
  int starts = 3;
  int integration = 1;  // the library's integration mode: 1 fixed grid, 2 adaptive
  // Marsaglia's customary KISS seed: the generator's cong, xsh and sreg words.
  std::array<std::uint64_t, 3> seed{123456789u, 362436069u, 521288629u};
  int threads = 0;  // 0: every core the process may use
  int bootstrap = 0;    // replicates of the bootstrap; 0: none
  double level = 0.95;  // confidence level of the intervals
  Verbosity verbosity = Verbosity::kNormal;
  bool help = false;
  bool version = false;
};

// The largest --threads accepted: the library's own cap.
constexpr int kMaxThreads = KORVEL_MAX_THREADS;
// The largest --starts accepted. Each start of the joint fit runs its own
// minimisation (up to some 200 steps of a likelihood over every cell), and the
// fit report keeps each start's purities: ten thousand starts are far more
// than a fit needs and still take little memory to record.
constexpr int kMaxStarts = 10000;
// The largest --bootstrap accepted. Percentile intervals are stable from some
// thousand replicates on; a hundred thousand still keeps their purities
// (replicates x samples) in little memory.
constexpr int kMaxReplicates = 100000;

// Parses the arguments after the program's name. Options take their value as
// the next argument or after '=' (--starts 5, --starts=5). Every option may be
// given once. --help and --version end parsing at once and need nothing else.
Options parse_options(const std::vector<std::string>& args);

// The text of --help.
std::string help_text();

}  // namespace korvel_cli

#endif  // KORVEL_CLI_OPTIONS_H
