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

// The data as the fit takes them (Inputs::fit_columns, constant_genes and
// purity_genes): the values and groups in the fit's layout, and where each
// of its samples and genes stands in the user's. Where the fit takes every
// column and gene as it stands, it reads the inputs themselves. With held,
// the genes that did not set the purities instead (none where every gene
// the fit takes sets them).
struct FitData {
  const double* values = nullptr;  // sample k, gene i at k * genes + i
  const int* groups = nullptr;
  int samples = 0;
  int genes = 0;
  bool as_given = true;
  std::vector<int> sample;  // the user's column of the fit's sample k
  std::vector<int> gene;    // the user's gene of the fit's gene i
  std::vector<double> own_values;
  std::vector<int> own_groups;
};

FitData fit_data(const Inputs& in, bool held = false) {
  FitData d;
  const int ns = in.expr.sample_count();
  const int ng = in.expr.gene_count();
  d.samples = ns;
  d.as_given = !held && in.fit_columns.empty() && in.constant_genes.empty() &&
               in.purity_genes.empty();
  if (d.as_given) {
    d.values = in.expr.values.data();
    d.groups = in.groups.data();
    d.genes = ng;
    return d;
  }
  if (in.fit_columns.empty()) {
    for (int s = 0; s < ns; ++s) d.sample.push_back(s);
  } else {
    d.sample = in.fit_columns;
  }
  for (int g = 0; g < ng; ++g) {
    const std::size_t k = static_cast<std::size_t>(g);
    if (!in.constant_genes.empty() && in.constant_genes[k] != 0) continue;
    const bool sets = in.purity_genes.empty() || in.purity_genes[k] != 0;
    if (sets != held) d.gene.push_back(g);
  }
  d.genes = static_cast<int>(d.gene.size());
  const std::size_t kn = static_cast<std::size_t>(d.genes);
  d.own_values.resize(static_cast<std::size_t>(ns) * kn);
  for (std::size_t k = 0; k < d.sample.size(); ++k) {
    const std::size_t from = static_cast<std::size_t>(d.sample[k]) * static_cast<std::size_t>(ng);
    d.own_groups.push_back(in.groups[static_cast<std::size_t>(d.sample[k])]);
    for (std::size_t i = 0; i < kn; ++i) {
      d.own_values[k * kn + i] = in.expr.values[from + static_cast<std::size_t>(d.gene[i])];
    }
  }
  d.values = d.own_values.data();
  d.groups = d.own_groups.data();
  return d;
}

// The exact likelihood's fits' settings: the library's defaults but for the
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

// Runs korvel_ml_fit, or with eb korvel_eb_fit and korvel_profile_loglik at
// its purities, and fills r (in the fit's layout): the purities and their
// standard errors, the posterior tumor expression, the gene estimates, and
// the fit report in FitSummary's terms, MlReport's and EbReport's.
int run_exact(const FitData& d, const RunSettings& settings, bool eb, Results& r,
              std::string& errors) {
  const int ns = d.samples;
  const int ng = d.genes;
  const std::size_t n = static_cast<std::size_t>(ng);
  const std::size_t per_sample = static_cast<std::size_t>(ns);
  const std::size_t starts = static_cast<std::size_t>(settings.starts);
  std::vector<double> start_purity;
  const KorvelMlOptions options = ml_options(settings, start_purity);

  FitSummary& f = r.fit;
  MlReport& m = r.ml;
  r.tumor_sd.assign(r.matrix.size(), settings.unwritten);
  r.intervals.se.assign(per_sample, settings.unwritten);
  r.normal_mean.assign(n, settings.unwritten);
  r.normal_var.assign(n, settings.unwritten);
  r.tumor_mean.assign(n, settings.unwritten);
  r.tumor_var.assign(n, settings.unwritten);
  f.at_bound.assign(per_sample, KORVEL_INSIDE);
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
  EbReport& e = r.eb;
  KorvelEbReport report{};
  if (eb) {
    for (std::vector<double>* v : {&e.tumor_offset, &e.tumor_strength, &e.normal_offset,
                                   &e.shared_share})
      v->assign(per_sample, kNaN);
    e.variance_part.assign(per_sample * KORVEL_EB_PARTS, kNaN);
    e.purity_cov.assign(per_sample * per_sample, kNaN);
    report.tumor_offset = e.tumor_offset.data();
    report.tumor_strength = e.tumor_strength.data();
    report.normal_offset = e.normal_offset.data();
    report.shared_share = e.shared_share.data();
    report.variance_part = e.variance_part.data();
    report.purity_cov = e.purity_cov.data();
  }
  const int matched = settings.matched ? 1 : 0;
  const int status =
      eb ? korvel_eb_fit(d.values, d.groups, ns, ng, matched, &options, &out, &report)
         : korvel_ml_fit(d.values, d.groups, ns, ng, matched, &options, &out);
  if (status == KORVEL_REFUSED) {
    errors += std::string("the ") + (eb ? "empirical-Bayes" : "maximum-likelihood") +
              " fit refused its input: " + ml_refusal(out.reason, out.bad_option) + "\n";
  }
  if (status != KORVEL_DONE) return status;

  f.ran = true;
  f.method = eb ? Method::kEmpiricalBayes : Method::kMaximumLikelihood;
  f.starts = settings.starts;
  f.chosen = out.chosen;
  f.loglik = out.loglik;
  f.evaluations = 0;
  for (int v : f.start_evaluations) f.evaluations += v;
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

  if (eb) {
    e.ran = true;
    e.shift_mean = report.shift_mean;
    e.shift_var = report.shift_var;
    e.var_df = report.var_df;
    e.var_scale = report.var_scale;
    e.objective = report.objective;
    e.iterations = report.iterations;
    e.evaluations = report.evaluations;
    e.converged = report.converged != 0;
    e.stop = report.stop;
    e.problem = report.problem;
    e.offset_sd = report.offset_sd;
    e.strength_sd = report.strength_sd;
    e.normal_offset_sd = report.normal_offset_sd;
    e.offset_lr = report.offset_lr;
    e.strength_lr = report.strength_lr;
    e.normal_offset_lr = report.normal_offset_lr;
    e.departures_kept = report.departures_kept;
    e.shared_normal_offset = report.shared_normal_offset;
    e.variance_factor = report.variance_factor;
    for (int k = 0; k < 3; ++k) {
      const KorvelEbStage& from = report.stage[k];
      e.stages[k] = EbStageReport{from.objective, from.steps,          from.evaluations,
                                  from.rounds,    from.converged != 0, from.stop};
    }
    // Where the exact fit's results stand, so does its log-likelihood.
    e.loglik = out.loglik;
    if (e.problem != KORVEL_EB_NOT_FINITE) {
      const int profiled = korvel_profile_loglik(d.values, d.groups, ns, ng, matched,
                                                 r.purity.data(), &options, &e.loglik);
      if (profiled == KORVEL_INTERRUPTED || profiled == KORVEL_FAILED) return profiled;
      if (profiled != KORVEL_DONE) e.loglik = kNaN;
    }
  }

  Intervals& iv = r.intervals;
  iv.information_lower.assign(per_sample, kNaN);
  iv.information_upper.assign(per_sample, kNaN);
  for (std::size_t s = 0; s < per_sample; ++s) {
    if (d.groups[s] != kTumor) continue;
    information_interval(r.purity[s], iv.se[s], f.at_bound[s], settings.level,
                         &iv.information_lower[s],
                         &iv.information_upper[s]);
  }
  return KORVEL_DONE;
}

// Runs korvel_ml_genes_at_purity on the genes that did not set the purities
// (held, in the fit's layout of the samples) at the purities of fitted (and
// its matched design's variance ratio), and fills h with their estimates,
// deconvolved values and posterior sds (in held's layout).
int run_held(const FitData& held, const RunSettings& settings, const Results& fitted,
             Results& h) {
  const std::size_t n = static_cast<std::size_t>(held.genes);
  const std::size_t cells = n * static_cast<std::size_t>(held.samples);
  h.normal_mean.assign(n, settings.unwritten);
  h.normal_var.assign(n, settings.unwritten);
  h.tumor_mean.assign(n, settings.unwritten);
  h.tumor_var.assign(n, settings.unwritten);
  h.matrix.assign(cells, settings.unwritten);
  h.tumor_sd.assign(cells, settings.unwritten);
  for (std::size_t s = 0; s < static_cast<std::size_t>(held.samples); ++s) {
    // Without a purity for every tumor sample the genes have no estimates.
    if (held.groups[s] == kTumor && !(fitted.purity[s] > 0 && fitted.purity[s] < 1)) {
      return KORVEL_DONE;
    }
  }
  std::vector<double> start_purity;
  const KorvelMlOptions options = ml_options(settings, start_purity);
  KorvelMlResult out{};
  out.normal_mean = h.normal_mean.data();
  out.normal_var = h.normal_var.data();
  out.tumor_mean = h.tumor_mean.data();
  out.tumor_var = h.tumor_var.data();
  out.tumor_post_mean = h.matrix.data();
  out.tumor_post_sd = h.tumor_sd.data();
  const double ratio = settings.matched ? fitted.ml.matched_ratio : 1.0;
  return korvel_ml_genes_at_purity(held.values, held.groups, held.samples, held.genes,
                                   settings.matched ? 1 : 0, fitted.purity.data(), ratio,
                                   &options, &out);
}

// Runs korvelft_seeded (the joint or the reference fit) and fills r (in the
// fit's layout) with its results, the per-gene estimates and its report.
int run_korvelft(const FitData& d, const Inputs& in, const RunSettings& settings, Results& r) {
  const int ns = d.samples;
  const int ng = d.genes;
  const int bits = 64;
  const int matched = settings.matched ? 1 : 0;
  const int method = method_info(settings.method).library_code;
  const int starts = settings.starts;
  const int human = settings.integration;
  // The reference array is read only by the reference fit; the others get a
  // valid pointer all the same. (korvelft's fits take every gene, so the
  // reference's rows are the user's.)
  const double none = 0.0;
  const std::uint64_t words[3] = {settings.seed[0], settings.seed[1], settings.seed[2]};
  korvelft_seeded(d.values, d.groups, &ns, &ng, &bits, &matched, &method,
                  in.reference.empty() ? &none : in.reference.data(), &starts, &human,
                  r.purity.data(), r.matrix.data(), words);
  int status = KORVEL_FAILED;
  korvel_status(&status);
  if (status != KORVEL_DONE) return status;
  const std::size_t n = static_cast<std::size_t>(ng);
  r.normal_mean.assign(n, settings.unwritten);
  r.normal_var.assign(n, settings.unwritten);
  r.tumor_mean.assign(n, settings.unwritten);
  r.tumor_var.assign(n, settings.unwritten);
  // Before a bootstrap, whose replicates replace the run's state.
  korvel_estimates(r.normal_mean.data(), r.normal_var.data(), r.tumor_mean.data(),
                   r.tumor_var.data());
  r.fit = fetch_report(ns, starts);
  return KORVEL_DONE;
}

// Runs the bootstrap of the run's method and adds its replicates and
// percentile intervals to r (in the fit's layout).
int run_bootstrap(const FitData& d, const Inputs& in, const RunSettings& settings, Results& r) {
  const int ns = d.samples;
  const int ng = d.genes;
  const int replicates = settings.bootstrap;
  Intervals& iv = r.intervals;
  iv.replicates = replicates;
  iv.replicate_purity.assign(static_cast<std::size_t>(ns) * static_cast<std::size_t>(replicates),
                             kNaN);
  const std::uint64_t words[3] = {settings.seed[0], settings.seed[1], settings.seed[2]};
  const int matched = settings.matched ? 1 : 0;
  on_replicate(0, replicates);
  int status;
  if (method_info(settings.method).exact) {
    std::vector<double> start_purity;
    const KorvelMlOptions options = ml_options(settings, start_purity);
    status = settings.method == Method::kEmpiricalBayes
                 ? korvel_bootstrap_eb(d.values, d.groups, ns, ng, matched, &options, words,
                                       replicates, on_replicate, iv.replicate_purity.data())
                 : korvel_bootstrap_ml(d.values, d.groups, ns, ng, matched, &options, words,
                                       replicates, on_replicate, iv.replicate_purity.data());
  } else {
    const double none = 0.0;
    status = korvel_bootstrap(d.values, d.groups, ns, ng, matched,
                              method_info(settings.method).library_code,
                              in.reference.empty() ? &none : in.reference.data(),
                              settings.starts, settings.integration, words, replicates,
                              on_replicate, iv.replicate_purity.data());
  }
  if (status != KORVEL_DONE) return status;
  iv.bootstrap_lower.assign(static_cast<std::size_t>(ns), kNaN);
  iv.bootstrap_upper.assign(static_cast<std::size_t>(ns), kNaN);
  for (std::size_t s = 0; s < static_cast<std::size_t>(ns); ++s) {
    if (d.groups[s] != kTumor) continue;
    korvel_percentile_interval(iv.replicate_purity.data() + s, replicates, ns, settings.level,
                               &iv.bootstrap_lower[s], &iv.bootstrap_upper[s]);
  }
  return KORVEL_DONE;
}

// The results of a fit on d, in the user's layout: every per-sample entry
// at its column, every per-gene one at its gene, the genes that did not set
// the purities with their fit at them (h, on held's genes), and the genes
// left out of the fit (constant) with the mean and sample variance of their
// normal samples as their normal estimates and NaN for their tumor
// estimates, deconvolved values and posterior sds, as the R package gives
// them.
Results in_user_layout(const FitData& d, const Inputs& in, Results r, const FitData& held,
                       const Results& h) {
  if (d.as_given) return r;
  const std::size_t ns = static_cast<std::size_t>(d.samples);
  const std::size_t ng = in.expr.genes.size();
  auto samples = [&](const std::vector<double>& from) {
    if (from.empty()) return from;
    const std::size_t rows = from.size() / ns;
    std::vector<double> to(from.size(), kNaN);
    for (std::size_t row = 0; row < rows; ++row) {
      for (std::size_t k = 0; k < ns; ++k) {
        to[row * ns + static_cast<std::size_t>(d.sample[k])] = from[row * ns + k];
      }
    }
    return to;
  };
  for (std::vector<double>* v :
       {&r.purity, &r.intervals.se, &r.intervals.information_lower,
        &r.intervals.information_upper, &r.intervals.bootstrap_lower,
        &r.intervals.bootstrap_upper, &r.intervals.replicate_purity, &r.fit.start_purity,
        &r.eb.tumor_offset, &r.eb.tumor_strength, &r.eb.normal_offset, &r.eb.shared_share}) {
    *v = samples(*v);
  }
  // The empirical-Bayes fit's parts (sample-major) and covariance (both ways).
  if (!r.eb.variance_part.empty()) {
    std::vector<double> parts(r.eb.variance_part.size(), kNaN);
    for (std::size_t k = 0; k < ns; ++k) {
      for (std::size_t p = 0; p < KORVEL_EB_PARTS; ++p) {
        parts[static_cast<std::size_t>(d.sample[k]) * KORVEL_EB_PARTS + p] =
            r.eb.variance_part[k * KORVEL_EB_PARTS + p];
      }
    }
    r.eb.variance_part = std::move(parts);
  }
  if (!r.eb.purity_cov.empty()) {
    std::vector<double> cov(r.eb.purity_cov.size(), kNaN);
    for (std::size_t a = 0; a < ns; ++a) {
      for (std::size_t b = 0; b < ns; ++b) {
        cov[static_cast<std::size_t>(d.sample[a]) * ns + static_cast<std::size_t>(d.sample[b])] =
            r.eb.purity_cov[a * ns + b];
      }
    }
    r.eb.purity_cov = std::move(cov);
  }
  const std::vector<int> bound = r.fit.at_bound;
  r.fit.at_bound.assign(ns, KORVEL_INSIDE);
  for (std::size_t k = 0; k < ns && k < bound.size(); ++k) {
    r.fit.at_bound[static_cast<std::size_t>(d.sample[k])] = bound[k];
  }

  // Per gene and per cell.
  r.left_out = in.constant_genes;
  r.left_out.resize(ng, 0);
  auto genes = [&](const std::vector<double>& from, const std::vector<double>& left_out,
                   const std::vector<double>& others) {
    std::vector<double> to = left_out;
    for (std::size_t i = 0; i < d.gene.size(); ++i) {
      to[static_cast<std::size_t>(d.gene[i])] = from[i];
    }
    for (std::size_t i = 0; i < held.gene.size() && i < others.size(); ++i) {
      to[static_cast<std::size_t>(held.gene[i])] = others[i];
    }
    return to;
  };
  // The left-out genes' normal estimates, the library's (korvel_constant_genes).
  std::vector<double> mean(ng, kNaN), variance(ng, kNaN);
  std::vector<int> flags(ng);
  korvel_constant_genes(in.expr.values.data(), in.groups.data(), static_cast<int>(ns),
                        static_cast<int>(ng), flags.data(), mean.data(), variance.data());
  const std::vector<double> none(ng, kNaN);
  r.normal_mean = genes(r.normal_mean, mean, h.normal_mean);
  r.normal_var = genes(r.normal_var, variance, h.normal_var);
  r.tumor_mean = genes(r.tumor_mean, none, h.tumor_mean);
  r.tumor_var = genes(r.tumor_var, none, h.tumor_var);
  auto cells = [&](const std::vector<double>& from, const std::vector<double>& others) {
    if (from.empty()) return from;
    std::vector<double> to(ng * ns, kNaN);
    auto put = [&](const FitData& f, const std::vector<double>& v) {
      for (std::size_t i = 0; i < f.gene.size() && !v.empty(); ++i) {
        const std::size_t g = static_cast<std::size_t>(f.gene[i]);
        for (std::size_t k = 0; k < ns; ++k) {
          to[g * ns + static_cast<std::size_t>(f.sample[k])] = v[i * ns + k];
        }
      }
    };
    put(d, from);
    put(held, others);
    return to;
  };
  r.matrix = cells(r.matrix, h.matrix);
  r.tumor_sd = cells(r.tumor_sd, h.tumor_sd);
  if (in.constant_genes.empty()) r.left_out.clear();
  if (!in.purity_genes.empty()) r.sets_purity = in.purity_genes;
  return r;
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

int fit_genes(const Inputs& inputs) {
  int genes = inputs.expr.gene_count();
  for (std::size_t g = 0; g < inputs.expr.genes.size(); ++g) {
    const bool constant = !inputs.constant_genes.empty() && inputs.constant_genes[g] != 0;
    const bool held = !inputs.purity_genes.empty() && inputs.purity_genes[g] == 0;
    genes -= constant || held ? 1 : 0;
  }
  return genes;
}

int eb_progress_start(const Inputs& inputs, int starts) {
  KorvelMlOptions o;
  korvel_ml_default_options(&o);
  const bool screened = o.screen_genes > 0 && fit_genes(inputs) > o.screen_genes;
  return starts + (screened ? 1 : 0);
}

int threads_in_effect(int requested) {
  int n = requested;
  korvel_set_threads(&n);
  return n;
}

RunOutcome run_fit(const Inputs& inputs, const RunSettings& settings, const RunHooks& hooks) {
  RunOutcome outcome;
  FitData d, held;
  Results fitted, others;
  try {
    d = fit_data(inputs);
    if (!inputs.purity_genes.empty()) held = fit_data(inputs, true);
    fitted.purity.assign(static_cast<std::size_t>(d.samples), settings.unwritten);
    fitted.matrix.assign(static_cast<std::size_t>(d.samples) * static_cast<std::size_t>(d.genes),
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
    DataCheck& check = fitted.data_check;
    check.verdict = korvel_degenerate_data(d.values, d.groups, d.samples, d.genes,
                                           settings.matched ? 1 : 0, &check.statistic,
                                           &check.limit, &check.genes);
    outcome.status =
        m.exact ? run_exact(d, settings, settings.method == Method::kEmpiricalBayes, fitted,
                            outcome.errors)
                : run_korvelft(d, inputs, settings, fitted);
    if (outcome.status == KORVEL_DONE && held.genes > 0) {
      outcome.status = run_held(held, settings, fitted, others);
    }
    if (outcome.status == KORVEL_DONE && settings.bootstrap > 0 && unfitted(fitted).empty()) {
      outcome.status = run_bootstrap(d, inputs, settings, fitted);
    }
    if (outcome.status == KORVEL_DONE) {
      outcome.results = in_user_layout(d, inputs, std::move(fitted), held, others);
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
    // The exact likelihood's fits and their bootstraps fail only when memory
    // runs out; korvelft and its bootstrap say which failure it was in their
    // error line.
    const bool memory = (m.exact && outcome.status == KORVEL_FAILED) ||
                        outcome.errors.find("out of memory") != std::string::npos;
    outcome.end = memory ? RunEnd::kOutOfMemory : RunEnd::kFailed;
  }
  return outcome;
}

}  // namespace korvel_cli
