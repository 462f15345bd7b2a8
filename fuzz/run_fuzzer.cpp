// Fuzz target: whole runs through korvel's own code, its readers and checks
// (read_inputs) and its run of the library (run_fit).
//
// Each input is a case (run_case.h: a small data set drawn from the model
// and spoilt, and its settings), written as korvel's input text and read back
// through read_inputs, which must accept it exactly when the rules of
// run_checks.h say. An accepted case is run by run_fit, with the library's
// messages discarded (its error lines kept); the run must end with
// KORVEL_DONE and no error line, the progress hook must hear of one start's
// evaluations in order (none for the reference fit) and then of the
// bootstrap's replicates, and the results must pass run_checks.h's checks.
// For one input in eight, the run on two threads with the loops cut into the
// smallest blocks must give the same bits, and so must the run once more
// after that, which must leave no more heap in use than it found.
// Runs follow one another in one process, so this also exercises repeated
// runs with changing sizes and settings, and LeakSanitizer at exit.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#define KORVEL_FUZZ_LIVE_BYTES 1
#endif
#endif

#include "fuzz_support.h"
#include "inputs.h"
#include "korvelv1.h"
#include "parallel.h"
#include "run_case.h"
#include "run_checks.h"
#include "session.h"
#include "warnings.h"

namespace {

using korvel_cli::Method;
using korvel_fuzz::kExprFile;
using korvel_fuzz::kGroupsFile;
using korvel_fuzz::kReferenceFile;
using korvel_fuzz::require;
using korvel_fuzz::same_bits;

// What the run leaves in an entry it must not write, and finds in one it did
// not write: a NaN with a payload that no computation makes.
double unwritten() {
  const std::uint64_t bits = 0x7ff8dead0000beefULL;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

struct Run {
  korvel_cli::RunOutcome outcome;
  // The progress hook's calls: one start, counted evaluations, then for the
  // empirical-Bayes fit its own, counted, as start 1 of 2.
  int progress_calls = 0;
  int eb_calls = 0;
  bool progress_broken = false;
};

long long live_bytes() {
#ifdef KORVEL_FUZZ_LIVE_BYTES
  return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
  return 0;
#endif
}

Run run(const korvel_cli::Inputs& inputs, korvel_cli::RunSettings settings, int threads) {
  settings.threads = threads;
  settings.unwritten = unwritten();
  Run r;
  int last = 0;
  int replicates_done = -1;
  korvel_cli::RunHooks hooks;
  hooks.progress = [&](int start, int starts, int evaluations, double, double) {
    if (start == 1 && starts == 2 && settings.method == Method::kEmpiricalBayes &&
        replicates_done < 0) {
      if (evaluations != r.eb_calls + 1) r.progress_broken = true;
      ++r.eb_calls;
      return;
    }
    if (start != 0 || starts != 1 || evaluations != last + 1 || replicates_done >= 0 ||
        r.eb_calls > 0) {
      r.progress_broken = true;
    }
    last = evaluations;
    ++r.progress_calls;
  };
  // The bootstrap's replicates count up from 0 to all, after the fit.
  hooks.replicates = [&](int done, int replicates) {
    if (replicates != settings.bootstrap || done < replicates_done || done > replicates) {
      r.progress_broken = true;
    }
    replicates_done = done;
  };
  r.outcome = korvel_cli::run_fit(inputs, settings, hooks);
  require(r.outcome.threads == threads, "the library did not take the thread count");
  if (settings.bootstrap > 0 && r.outcome.end == korvel_cli::RunEnd::kDone &&
      korvel_cli::unfitted(r.outcome.results).empty() && replicates_done != settings.bootstrap) {
    r.progress_broken = true;
  }
  return r;
}

void require_same(const std::vector<double>& a, const std::vector<double>& b, const char* what) {
  require(a.size() == b.size(), what);
  for (std::size_t i = 0; i < a.size(); ++i) require(same_bits(a[i], b[i]), what);
}

// The runs on two threads with small blocks, and again: the bits of first.
void check_same_runs(const korvel_cli::Inputs& inputs, const korvel_fuzz::RunCase& c,
                     const Run& first) {
  // The per-cell loops split their work only when a block is worth a
  // thread, which a data set this small never is; with blocks of any size
  // two threads share every loop, and must give the bits of the run above.
  korvel::set_min_block_work(1e-9);
  const Run split = run(inputs, c.settings, 2);
  korvel::set_min_block_work(korvel::kDefaultBlockWork);
  // The run above once more, after a run on the same data: it must leave no
  // more heap in use than it found, since a run releases what the run
  // before it left.
  const long long heap_before = live_bytes();
  {
    const Run again = run(inputs, c.settings, c.threads);
    for (const Run* r : {&split, &again}) {
      require(r->outcome.status == KORVEL_DONE, "a run of the same data again did not complete");
      const char* what = r == &split ? "a run on two threads with small blocks gives other bits"
                                     : "a run of the same data again gives other bits";
      const korvel_cli::Results& a = first.outcome.results;
      const korvel_cli::Results& b = r->outcome.results;
      require_same(a.purity, b.purity, what);
      require_same(a.matrix, b.matrix, what);
      require_same(a.normal_mean, b.normal_mean, what);
      require_same(a.normal_var, b.normal_var, what);
      require_same(a.tumor_mean, b.tumor_mean, what);
      require_same(a.tumor_var, b.tumor_var, what);
      require_same(a.fit.start_purity, b.fit.start_purity, what);
      require_same(a.tumor_sd, b.tumor_sd, what);
      require_same(a.intervals.se, b.intervals.se, what);
      require_same(a.intervals.replicate_purity, b.intervals.replicate_purity, what);
      require_same(a.eb.tumor_offset, b.eb.tumor_offset, what);
      require_same(a.eb.normal_offset, b.eb.normal_offset, what);
      require(same_bits(a.eb.objective, b.eb.objective) && same_bits(a.eb.loglik, b.eb.loglik),
              what);
    }
  }
  const long long heap_change = live_bytes() - heap_before;
  require(heap_change <= 0, "a run of the same data again holds " +
                                std::to_string(heap_change) + " bytes more heap");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const korvel_fuzz::RunCase c = korvel_fuzz::build_case(in);
  korvel_fuzz::show_case(c);
  const korvel_cli::RunSettings& settings = c.settings;

  // korvel's checks, in its order.
  korvel_cli::Inputs inputs;
  bool accepted = true;
  try {
    inputs = korvel_cli::read_inputs({kExprFile, &c.expr_text}, {kGroupsFile, &c.groups_text},
                                     {kReferenceFile, &c.reference_text}, settings.method,
                                     settings.matched);
  } catch (const korvel_cli::InputError& e) {
    korvel_fuzz::check_message(e.what(), {kExprFile, kGroupsFile, kReferenceFile});
    if (std::getenv("KORVEL_FUZZ_SHOW") != nullptr) std::fprintf(stderr, "korvel: %s\n", e.what());
    accepted = false;
  }
  require(accepted == korvel_fuzz::must_accept(c),
          accepted ? "korvel's checks let through an input they must refuse"
                   : "korvel's checks refused a valid input");
  if (!accepted) return 0;
  require(inputs.groups == c.groups, "the groups read are not the groups written");
  require(inputs.fit_columns.empty() == (c.patients.empty() || !settings.matched),
          "the fit's columns are reordered where no patients pair them, or not where they do");
  for (std::size_t i = 0; i < c.values.size(); ++i) {
    require(same_bits(inputs.expr.values[i], c.values[i]), "a value read is not the value written");
  }

  const Run first = run(inputs, settings, c.threads);
  const korvel_cli::RunOutcome& outcome = first.outcome;
  const bool reference_fit = settings.method == Method::kReference;
  require(outcome.status == KORVEL_DONE && outcome.end == korvel_cli::RunEnd::kDone,
          "the run ended with status " + std::to_string(outcome.status) + ": " + outcome.errors);
  require(outcome.errors.empty(), "a completed run wrote error lines: " + outcome.errors);
  require(!first.progress_broken, "the progress hook's calls are out of order");
  require(reference_fit || first.progress_calls > 0, "the fit reported no evaluation");
  require(!reference_fit || first.progress_calls == 0, "the reference fit reported evaluations");
  require(first.eb_calls == outcome.results.eb.evaluations,
          "the empirical-Bayes fit reported other evaluations than its report counts");
  korvel_fuzz::check_results(inputs, settings, outcome, first.progress_calls, unwritten());

  if (c.check_threads) check_same_runs(inputs, c, first);
  return 0;
}
