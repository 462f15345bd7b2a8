// One run of korvel (see session.h). This is the only file of the tool that
// calls the library.
#include "session.h"

#include <algorithm>
#include <limits>
#include <new>

#include "korvelv1.h"
#include "warnings.h"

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

extern "C" void on_replicate(int done, int replicates) {
  if (g_hooks != nullptr && g_hooks->replicates) g_hooks->replicates(done, replicates);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The library's report of the run that just completed.
FitSummary fetch_report(int samples, int capacity) {
  FitSummary f;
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
  f.ran = summary[KORVEL_REPORT_METHOD] >= 0;
  f.method = summary[KORVEL_REPORT_METHOD] == 1 ? Method::kReference : Method::kJoint;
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

// The maximum-likelihood fit's settings: the library's defaults but for the
// number of starts, whose purities (korvel_ml_start_purities) the caller's
// array holds.
KorvelMlOptions ml_options(const RunSettings& settings, std::vector<double>& starts) {
  KorvelMlOptions o;
  korvel_ml_default_options(&o);
  starts.resize(static_cast<std::size_t>(settings.starts));
  korvel_ml_start_purities(&o, settings.starts, starts.data());
  o.starts = settings.starts;
  o.start_purity = starts.data();
  return o;
}

// Why korvel_ml_fit refused its input. The tool's checks refuse all of
// these first, so this names a fault of the tool.
std::string ml_refusal(int reason, const char* bad_option) {
  switch (reason) {
    case KORVEL_ML_TOO_FEW_NORMALS: return "fewer than two normal samples";
    case KORVEL_ML_TOO_FEW_TUMORS: return "fewer than two tumor samples";
    case KORVEL_ML_NO_GENES: return "no genes";
    case KORVEL_ML_UNPAIRED: return "a tumor sample without its normal sample";
    case KORVEL_ML_NOT_FINITE: return "a value that is not finite";
    case KORVEL_ML_BAD_OPTIONS:
      return std::string("the setting ") + (bad_option != nullptr ? bad_option : "?") +
             " out of its range";
    default: return "reason " + std::to_string(reason);
  }
}

// Runs korvel_ml_fit and fills r: the purities and their standard errors,
// the posterior tumor expression, the gene estimates, and the fit report in
// FitSummary's terms and MlReport's.
int run_ml(const Inputs& in, const RunSettings& settings, Results& r, std::string& errors) {
  const int ns = in.expr.sample_count();
  const int ng = in.expr.gene_count();
  const std::size_t n = static_cast<std::size_t>(ng);
  const std::size_t starts = static_cast<std::size_t>(settings.starts);
  std::vector<double> start_purity;
  const KorvelMlOptions options = ml_options(settings, start_purity);

  FitSummary& f = r.fit;
  MlReport& m = r.ml;
  r.tumor_sd.assign(r.matrix.size(), settings.unwritten);
  r.intervals.se.assign(static_cast<std::size_t>(ns), settings.unwritten);
  r.normal_mean.assign(n, settings.unwritten);
  r.normal_var.assign(n, settings.unwritten);
  r.tumor_mean.assign(n, settings.unwritten);
  r.tumor_var.assign(n, settings.unwritten);
  f.at_bound.assign(static_cast<std::size_t>(ns), KORVEL_INSIDE);
  f.start_loglik.assign(starts, settings.unwritten);
  f.start_evaluations.assign(starts, 0);
  f.start_capped.assign(starts, 0);
  m.start_purity = start_purity;
  m.start_iterations.assign(starts, 0);
  m.start_gradient.assign(starts, settings.unwritten);
  m.start_converged.assign(starts, 0);
  m.start_stop.assign(starts, -1);

  KorvelMlResult out{};
  out.purity = r.purity.data();
  out.purity_se = r.intervals.se.data();
  out.at_bound = f.at_bound.data();
  out.normal_mean = r.normal_mean.data();
  out.normal_var = r.normal_var.data();
  out.tumor_mean = r.tumor_mean.data();
  out.tumor_var = r.tumor_var.data();
  out.tumor_post_mean = r.matrix.data();
  out.tumor_post_sd = r.tumor_sd.data();
  out.start_loglik = f.start_loglik.data();
  out.start_iterations = m.start_iterations.data();
  out.start_evaluations = f.start_evaluations.data();
  out.start_gradient = m.start_gradient.data();
  out.start_converged = m.start_converged.data();
  out.start_stop = m.start_stop.data();
  const int status = korvel_ml_fit(in.expr.values.data(), in.groups.data(), ns, ng,
                                   settings.matched ? 1 : 0, &options, &out);
  if (status == KORVEL_REFUSED) {
    errors += "the maximum-likelihood fit refused its input: " +
              ml_refusal(out.reason, out.bad_option) + "\n";
  }
  if (status != KORVEL_DONE) return status;

  f.ran = true;
  f.method = Method::kMaximumLikelihood;
  f.starts = settings.starts;
  f.chosen = out.chosen;
  f.loglik = out.loglik;
  f.evaluations = 0;
  for (int e : f.start_evaluations) f.evaluations += e;
  m.genes = ng;
  m.screened_genes = out.screened_genes;
  if (m.screened_genes < ng) f.evaluations += out.evaluations;
  m.iterations = out.iterations;
  m.evaluations = out.evaluations;
  m.gradient = out.gradient_norm;
  m.converged = out.converged != 0;
  m.stop = out.stop;
  m.prior_df = out.prior_df;
  m.prior_var = out.prior_var;
  m.matched_ratio = out.matched_ratio;
  m.singular_genes = out.singular_genes;

  Intervals& iv = r.intervals;
  iv.information_lower.assign(static_cast<std::size_t>(ns), kNaN);
  iv.information_upper.assign(static_cast<std::size_t>(ns), kNaN);
  for (std::size_t s = 0; s < static_cast<std::size_t>(ns); ++s) {
    if (in.groups[s] != kTumor) continue;
    information_interval(r.purity[s], iv.se[s], settings.level, &iv.information_lower[s],
                         &iv.information_upper[s]);
  }
  return KORVEL_DONE;
}

// Runs the bootstrap of the run's method and adds its replicates and
// percentile intervals to r.
int run_bootstrap(const Inputs& in, const RunSettings& settings, Results& r) {
  const int ns = in.expr.sample_count();
  const int ng = in.expr.gene_count();
  const int replicates = settings.bootstrap;
  Intervals& iv = r.intervals;
  iv.replicates = replicates;
  iv.replicate_purity.assign(static_cast<std::size_t>(ns) * static_cast<std::size_t>(replicates),
                             kNaN);
  const std::uint64_t words[3] = {settings.seed[0], settings.seed[1], settings.seed[2]};
  on_replicate(0, replicates);
  int status;
  if (settings.method == Method::kMaximumLikelihood) {
    std::vector<double> start_purity;
    const KorvelMlOptions options = ml_options(settings, start_purity);
    status = korvel_bootstrap_ml(in.expr.values.data(), in.groups.data(), ns, ng,
                                 settings.matched ? 1 : 0, &options, words, replicates,
                                 on_replicate, iv.replicate_purity.data());
  } else {
    const double none = 0.0;
    status = korvel_bootstrap(in.expr.values.data(), in.groups.data(), ns, ng,
                              settings.matched ? 1 : 0, method_info(settings.method).library_code,
                              in.reference.empty() ? &none : in.reference.data(),
                              settings.starts, settings.integration, words, replicates,
                              on_replicate, iv.replicate_purity.data());
  }
  if (status != KORVEL_DONE) return status;
  iv.bootstrap_lower.assign(static_cast<std::size_t>(ns), kNaN);
  iv.bootstrap_upper.assign(static_cast<std::size_t>(ns), kNaN);
  for (std::size_t s = 0; s < static_cast<std::size_t>(ns); ++s) {
    if (in.groups[s] != kTumor) continue;
    korvel_percentile_interval(iv.replicate_purity.data() + s, replicates, ns, settings.level,
                               &iv.bootstrap_lower[s], &iv.bootstrap_upper[s]);
  }
  return KORVEL_DONE;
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
  s.bootstrap = o.bootstrap;
  s.level = o.level;
  return s;
}

int threads_in_effect(int requested) {
  int n = requested;
  korvel_set_threads(&n);
  return n;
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

  const MethodInfo& m = method_info(settings.method);
  try {
    if (m.library_code < 0) {
      outcome.status = run_ml(inputs, settings, r, outcome.errors);
    } else {
      const int bits = 64;
      const int matched = settings.matched ? 1 : 0;
      const int method = m.library_code;
      const int starts = settings.starts;
      const int human = settings.integration;
      // The reference array is read only by the reference fit; the others get
      // a valid pointer all the same.
      const double none = 0.0;
      const std::uint64_t words[3] = {settings.seed[0], settings.seed[1], settings.seed[2]};
      korvelft_seeded(inputs.expr.values.data(), inputs.groups.data(), &ns, &ng, &bits,
                      &matched, &method,
                      inputs.reference.empty() ? &none : inputs.reference.data(), &starts,
                      &human, r.purity.data(), r.matrix.data(), words);
      korvel_status(&outcome.status);
      if (outcome.status == KORVEL_DONE) {
        const std::size_t n = static_cast<std::size_t>(ng);
        r.normal_mean.assign(n, settings.unwritten);
        r.normal_var.assign(n, settings.unwritten);
        r.tumor_mean.assign(n, settings.unwritten);
        r.tumor_var.assign(n, settings.unwritten);
        // Before a bootstrap, whose replicates replace the run's state.
        korvel_estimates(r.normal_mean.data(), r.normal_var.data(), r.tumor_mean.data(),
                         r.tumor_var.data());
        r.fit = fetch_report(ns, starts);
      }
    }
    if (outcome.status == KORVEL_DONE && settings.bootstrap > 0 && unfitted(r).empty()) {
      outcome.status = run_bootstrap(inputs, settings, r);
    }
  } catch (const std::bad_alloc&) {
    outcome.status = KORVEL_FAILED;
    outcome.errors += "out of memory\n";
  }

  korvel_set_progress(nullptr);
  korvel_set_output(nullptr, nullptr);
  g_hooks = nullptr;
  g_errors = nullptr;

  if (outcome.status == KORVEL_DONE) {
    outcome.end = RunEnd::kDone;
  } else if (outcome.status == KORVEL_INTERRUPTED) {
    outcome.end = RunEnd::kInterrupted;
  } else {
    // The maximum-likelihood fit and its bootstrap fail only when memory runs
    // out; korvelft and its bootstrap say which failure it was in their error
    // line.
    const bool memory = (m.library_code < 0 && outcome.status == KORVEL_FAILED) ||
                        outcome.errors.find("out of memory") != std::string::npos;
    outcome.end = memory ? RunEnd::kOutOfMemory : RunEnd::kFailed;
  }
  return outcome;
}

}  // namespace korvel_cli
