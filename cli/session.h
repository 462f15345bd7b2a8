// One run of the library for korvel, as the tool and its fuzzers make it: one
// call with the host's hooks, and what the library reports back.
// State: for the length of a run, the hooks that the library's callbacks
// forward to (process-wide, as the library's own run state is).
#ifndef KORVEL_CLI_SESSION_H
#define KORVEL_CLI_SESSION_H

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "inputs.h"
#include "options.h"
#include "results.h"

namespace korvel_cli {

struct RunSettings {
  Method method = Method::kJoint;
  bool matched = false;
  int starts = 3;
  int integration = 1;
  std::array<std::uint64_t, 3> seed{};
  int threads = 0;
  int bootstrap = 0;  // replicates; 0: none
  double level = 0.95;
  // What the entries of the results that the library does not write hold.
  double unwritten = std::numeric_limits<double>::quiet_NaN();
};

RunSettings run_settings(const Options& options);

// The host's side of a run, each called on the calling thread only: the
// library's text (channel KORVEL_CHANNEL_OUT or KORVEL_CHANNEL_ERR), the
// fit's progress after every evaluation of the likelihood (for the
// maximum-likelihood fit, every pass over the cells), the bootstrap's
// replicates done, and whether to stop. Any may be empty.
struct RunHooks {
  std::function<void(int channel, const char* text)> text;
  std::function<void(int start, int starts, int evaluations, double value, double best)>
      progress;
  std::function<void(int done, int replicates)> replicates;
  std::function<bool()> interrupted;
};

enum class RunEnd { kDone, kInterrupted, kOutOfMemory, kFailed };

struct RunOutcome {
  RunEnd end = RunEnd::kFailed;
  int status = -1;     // korvel_status
  int threads = 0;     // the threads the library ran on
  std::string errors;  // the library's error lines
  Results results;     // complete only when end is kDone
};

// The genes the fit takes: those of the inputs, less the constant genes that
// the exact likelihood's fits leave out and those that do not set the
// purities (fitted at them afterwards).
int fit_genes(const Inputs& inputs);

// The start under which the empirical-Bayes fit reports its progress: after
// the exact fit's starts and, where they were compared on fewer genes than
// the fit takes, its fit on all genes.
int eb_progress_start(const Inputs& inputs, int starts);

// The threads that a run asking for requested threads (0: every core) runs
// on, as the library counts them.
int threads_in_effect(int requested);

// Runs the library on checked inputs and collects the results, the per-gene
// estimates and the fit report: korvelft_seeded (no seed file, no change of
// directory) for the joint and reference fits, korvel_ml_fit for the
// maximum-likelihood fit, korvel_eb_fit (and korvel_profile_loglik at its
// purities) for the empirical-Bayes fit. The fit takes the data as
// inputs.fit_columns and inputs.constant_genes say (the matched design's
// pairs by patient, constant genes left out of the exact likelihood's
// fits), and the genes that did not set the purities are fitted at them
// (korvel_ml_genes_at_purity); the results come back in the user's layout. With
// settings.bootstrap replicates it then runs the bootstrap of the same
// method (unless the purities were not fitted, which unfitted() tells) and
// adds its replicates and percentile intervals. A failed allocation, the
// tool's or the library's, ends it with kOutOfMemory.
RunOutcome run_fit(const Inputs& inputs, const RunSettings& settings, const RunHooks& hooks);

}  // namespace korvel_cli

#endif  // KORVEL_CLI_SESSION_H
