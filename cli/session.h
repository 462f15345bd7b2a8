// One run of the library for korvel: the private seed folder, the routing of
// the library's messages and progress, the thread count, the call of
// korvelft and the collection of its results; and the signals that stop a run.
// State: the signal received, and for the length of a run the display that the
// library's hooks feed (process-wide, as the library's own run state is).
#ifndef KORVEL_CLI_SESSION_H
#define KORVEL_CLI_SESSION_H

#include <stdexcept>
#include <string>
#include <vector>

#include "options.h"
#include "progress.h"
#include "results.h"
#include "tables.h"

namespace korvel_cli {

// Catches SIGINT, SIGTERM, SIGHUP and SIGPIPE: the first of them asks the run
// to stop (the library polls for it and unwinds) so that korvel can remove
// what it made; a second one acts as it would have without korvel.
void catch_signals();
// The signal caught, or 0.
int caught_signal();
// Lets the caught signal end the process as it would have (after clean-up).
[[noreturn]] void die_of_signal(int signal);

enum class RunEnd { kDone, kFailed, kInterrupted };

struct RunOutcome {
  RunEnd end = RunEnd::kFailed;
  Results results;
  bool fitted = false;  // the joint fit reported progress
  double best = 0.0;    // the highest log-likelihood over its starts
};

// The likelihood's value when no cell informs it; a fit whose every start
// ends there has not used the data.
constexpr double kLikelihoodFloor = -1e15;

// Runs the library on validated inputs. The seed file is written into a fresh
// private folder (mkdtemp under $TMPDIR, else /tmp) that is the working
// directory during the call and is removed afterwards, however the call ends.
// Throws std::runtime_error when that folder cannot be made.
RunOutcome run_library(const Expression& expr, const std::vector<int>& groups,
                       const std::vector<double>& reference, const Options& options,
                       DisplayMode display);

}  // namespace korvel_cli

#endif  // KORVEL_CLI_SESSION_H
