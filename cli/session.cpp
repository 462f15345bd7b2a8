// One run of korvel (see session.h). This is the only file of the tool that
// calls the library.
#include "session.h"

#include <algorithm>
#include <limits>
#include <new>

#include "korvelv1.h"

namespace korvel_cli {
namespace {

// The hooks of the run in progress; the library's C callbacks forward to them.
const RunHooks* g_hooks = nullptr;
std::string* g_errors = nullptr;

extern "C" void on_library_text(int channel, const char* text) {
  if (channel == KORVEL_CHANNEL_ERR && g_errors != nullptr) *g_errors += text;
  if (g_hooks != nullptr && g_hooks->text) g_hooks->text(channel, text);
}

extern "C" int on_interrupt_poll() {
  return g_hooks != nullptr && g_hooks->interrupted && g_hooks->interrupted() ? 1 : 0;
}

extern "C" void on_progress(int start, int starts, int evaluations, double value, double best) {
  if (g_hooks != nullptr && g_hooks->progress) {
    g_hooks->progress(start, starts, evaluations, value, best);
  }
}

// The library's report of the run that just completed.
FitReport fetch_report(int samples, int capacity) {
  FitReport f;
  int summary[KORVEL_REPORT_SIZE] = {};
  const std::size_t room = static_cast<std::size_t>(capacity > 0 ? capacity : 1);
  const std::size_t ns = static_cast<std::size_t>(samples);
  f.start_loglik.assign(room, std::numeric_limits<double>::quiet_NaN());
  f.start_evaluations.assign(room, 0);
  f.start_capped.assign(room, 0);
  f.start_purity.assign(room * ns, std::numeric_limits<double>::quiet_NaN());
  f.at_bound.assign(ns, KORVEL_INSIDE);
  korvel_fit_report(summary, &f.loglik, &capacity, f.start_loglik.data(),
                    f.start_evaluations.data(), f.start_capped.data(), f.start_purity.data(),
                    f.at_bound.data());
  f.method = summary[KORVEL_REPORT_METHOD];
  f.starts = std::min(summary[KORVEL_REPORT_STARTS], capacity);
  f.chosen = summary[KORVEL_REPORT_CHOSEN];
  f.informative = summary[KORVEL_REPORT_INFORMATIVE];
  f.mixed_cells = summary[KORVEL_REPORT_MIXED_CELLS];
  f.flat = summary[KORVEL_REPORT_FLAT] != 0;
  f.evaluations = summary[KORVEL_REPORT_EVALUATIONS];
  const std::size_t starts = static_cast<std::size_t>(std::max(f.starts, 0));
  f.start_loglik.resize(starts);
  f.start_evaluations.resize(starts);
  f.start_capped.resize(starts);
  f.start_purity.resize(starts * ns);
  return f;
}

}  // namespace

RunSettings run_settings(const Options& o) {
  RunSettings s;
  s.method = o.method;
  s.matched = o.matched;
  s.starts = o.starts;
  s.integration = o.integration;
  s.seed = o.seed;
  s.threads = o.threads;
  return s;
}

std::size_t run_bytes(int samples, int genes) {
  const std::size_t cells = static_cast<std::size_t>(samples) * static_cast<std::size_t>(genes);
  return 6 * cells * sizeof(double);
}

RunOutcome run_fit(const Inputs& inputs, const RunSettings& settings, const RunHooks& hooks) {
  const int ns = inputs.expr.sample_count();
  const int ng = inputs.expr.gene_count();
  RunOutcome outcome;
  Results& r = outcome.results;
  try {
    r.purity.assign(static_cast<std::size_t>(ns), settings.unwritten);
    r.matrix.assign(static_cast<std::size_t>(ns) * static_cast<std::size_t>(ng),
                    settings.unwritten);
  } catch (const std::bad_alloc&) {
    outcome.end = RunEnd::kOutOfMemory;
    return outcome;
  }

  outcome.threads = settings.threads;
  korvel_set_threads(&outcome.threads);
  g_hooks = &hooks;
  g_errors = &outcome.errors;
  // Without an interrupt hook the library asks none: its poll is timed, and
  // an untimed run (the fuzzer's) takes the same path every time.
  korvel_set_output(on_library_text, hooks.interrupted ? on_interrupt_poll : nullptr);
  korvel_set_progress(on_progress);

  const int bits = 64;
  const int matched = settings.matched ? 1 : 0;
  const int method = method_info(settings.method).library_code;
  const int starts = settings.starts;
  const int human = settings.integration;
  // The reference array is read only by the reference fit; the others get a
  // valid pointer all the same.
  const double none = 0.0;
  const std::uint64_t words[3] = {settings.seed[0], settings.seed[1], settings.seed[2]};
  korvelft_seeded(inputs.expr.values.data(), inputs.groups.data(), &ns, &ng, &bits, &matched,
                  &method, inputs.reference.empty() ? &none : inputs.reference.data(), &starts,
                  &human, r.purity.data(), r.matrix.data(), words);
  korvel_status(&outcome.status);

  korvel_set_progress(nullptr);
  korvel_set_output(nullptr, nullptr);
  g_hooks = nullptr;
  g_errors = nullptr;

  switch (outcome.status) {
    case KORVEL_DONE:
      break;
    case KORVEL_INTERRUPTED:
      outcome.end = RunEnd::kInterrupted;
      return outcome;
    default:
      // The library says which failure it was in its error line.
      outcome.end = outcome.errors.find("out of memory") != std::string::npos
                        ? RunEnd::kOutOfMemory
                        : RunEnd::kFailed;
      return outcome;
  }
  try {
    const std::size_t n = static_cast<std::size_t>(ng);
    r.normal_mean.assign(n, settings.unwritten);
    r.normal_var.assign(n, settings.unwritten);
    r.tumor_mean.assign(n, settings.unwritten);
    r.tumor_var.assign(n, settings.unwritten);
    korvel_estimates(r.normal_mean.data(), r.normal_var.data(), r.tumor_mean.data(),
                     r.tumor_var.data());
    r.fit = fetch_report(ns, starts);
  } catch (const std::bad_alloc&) {
    outcome.end = RunEnd::kOutOfMemory;
    return outcome;
  }
  outcome.end = RunEnd::kDone;
  return outcome;
}

}  // namespace korvel_cli
