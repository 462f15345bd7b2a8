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

struct Options {
  std::string expr;
  std::string groups;
  std::string out;
  std::string reference;  // empty: none
  bool matched = false;   // --design matched
  bool reference_method = false;  // --method reference
  int starts = 3;
  int integration = 1;  // the library's integration mode: 1 fixed grid, 2 adaptive
  // Marsaglia's customary KISS seed: the generator's cong, xsh and sreg words.
  std::array<std::uint64_t, 3> seed{123456789u, 362436069u, 521288629u};
  int threads = 0;  // 0: every core the process may use
  Verbosity verbosity = Verbosity::kNormal;
  bool help = false;
  bool version = false;
};

// The largest --threads accepted: the library's own cap.
constexpr int kMaxThreads = KORVEL_MAX_THREADS;

// Parses the arguments after the program's name. Options take their value as
// the next argument or after '=' (--starts 5, --starts=5). Every option may be
// given once. --help and --version end parsing at once and need nothing else.
Options parse_options(const std::vector<std::string>& args);

// The text of --help.
std::string help_text();

}  // namespace korvel_cli

#endif  // KORVEL_CLI_OPTIONS_H
