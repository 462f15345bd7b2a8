// One fit of a cohort, as the command-line tool runs it, timed stage by
// stage: the exact fit (korvel_ml_fit), or the empirical-Bayes fit
// (korvel_eb_fit) and then the exact log-likelihood at its purities
// (korvel_profile_loglik, which the tool reports beside it).
//
//   cohort_scale --method ml|eb --tumors T --genes G [--normals N] [--threads K]
//                [--matched 1] [--departures 1]
//
// The data are drawn from the model by the shared generator (synth/; 20
// normal samples unless --normals, seed 4242, the unmatched design unless
// --matched, where every tumor sample has a normal sample of its own;
// --departures adds the sample-level departures of the accuracy benchmark). It
// prints one line of key=value fields: the seconds of each stage, the
// process's peak resident memory, the fit's counts, and a digest (FNV-1a) of
// every output, by which runs at different thread counts show the same bits.
// bench/run-cohort-scale runs it over sizes, methods and threads and prints
// the table of bench/README.md.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "korvelv1.h"
#include "model_data.h"

namespace {

std::uint64_t g_digest = 1469598103934665603ull;

void digest(const void* data, std::size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) g_digest = (g_digest ^ b[i]) * 1099511628211ull;
}

template <class T>
void digest(const std::vector<T>& v) {
  digest(v.data(), v.size() * sizeof(T));
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: cohort_scale --method ml|eb --tumors T --genes G [--normals N] "
               "[--threads K] [--matched 1] [--departures 1]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string method;
  int tumors = 0, genes = 0, normals = 20, threads = 0, matched = 0, departures = 0;
  for (int i = 1; i < argc; ++i) {
    if (i + 1 >= argc) usage();
    const std::string a = argv[i], v = argv[++i];
    if (a == "--method") {
      method = v;
    } else if (a == "--tumors") {
      tumors = std::atoi(v.c_str());
    } else if (a == "--genes") {
      genes = std::atoi(v.c_str());
    } else if (a == "--normals") {
      normals = std::atoi(v.c_str());
    } else if (a == "--threads") {
      threads = std::atoi(v.c_str());
    } else if (a == "--matched") {
      matched = std::atoi(v.c_str());
    } else if (a == "--departures") {
      departures = std::atoi(v.c_str());
    } else {
      usage();
    }
  }
  if ((method != "ml" && method != "eb") || tumors < 2 || genes < 1 || normals < 2) usage();

  korvel_synth::ModelSpec spec;
  spec.normals = matched != 0 ? std::max(normals, tumors) : normals;
  spec.tumors = tumors;
  spec.genes = genes;
  spec.seed = 4242;
  spec.matched = matched != 0;
  spec.departures = departures != 0;
  const korvel_synth::ModelData d = korvel_synth::draw_model_data(spec);
  const int ns = static_cast<int>(d.groups.size()), ng = d.genes;
  korvel_set_threads(&threads);

  KorvelMlOptions options;
  korvel_ml_default_options(&options);
  const std::size_t per_sample = static_cast<std::size_t>(ns);
  const std::size_t per_cell = per_sample * static_cast<std::size_t>(ng);
  std::vector<double> purity(per_sample), se(per_sample), mean_n(ng), var_n(ng), mean_t(ng),
      var_t(ng), post_mean(per_cell), post_sd(per_cell);
  std::vector<int> bound(per_sample);
  KorvelMlResult r{};
  r.purity = purity.data();
  r.purity_se = se.data();
  r.at_bound = bound.data();
  r.normal_mean = mean_n.data();
  r.normal_var = var_n.data();
  r.tumor_mean = mean_t.data();
  r.tumor_var = var_t.data();
  r.tumor_post_mean = post_mean.data();
  r.tumor_post_sd = post_sd.data();
  KorvelEbReport report{};
  std::vector<double> laplace_se(per_sample), offset(per_sample), strength(per_sample),
      normal_offset(per_sample);
  report.laplace_se = laplace_se.data();
  report.tumor_offset = offset.data();
  report.tumor_strength = strength.data();
  report.normal_offset = normal_offset.data();

  const auto t0 = std::chrono::steady_clock::now();
  const int status = method == "ml"
                         ? korvel_ml_fit(d.expr.data(), d.groups.data(), ns, ng, matched, &options, &r)
                         : korvel_eb_fit(d.expr.data(), d.groups.data(), ns, ng, matched, &options, &r,
                                         &report);
  const double fit_seconds = seconds_since(t0);
  if (status != KORVEL_DONE) {
    std::fprintf(stderr, "cohort_scale: the fit ended with status %d\n", status);
    return 1;
  }
  // The tool's log-likelihood of an empirical-Bayes fit whose purities stand.
  double loglik = r.loglik, refit_seconds = 0;
  if (method == "eb" && report.problem != KORVEL_EB_NOT_FINITE) {
    const auto t1 = std::chrono::steady_clock::now();
    if (korvel_profile_loglik(d.expr.data(), d.groups.data(), ns, ng, matched, purity.data(), &options,
                              &loglik) != KORVEL_DONE) {
      loglik = NAN;
    }
    refit_seconds = seconds_since(t1);
  }

  for (const auto* v : {&purity, &se, &mean_n, &var_n, &mean_t, &var_t, &post_mean, &post_sd,
                        &laplace_se, &offset, &strength, &normal_offset}) {
    digest(*v);
  }
  digest(bound);
  digest(&loglik, sizeof loglik);
  digest(&report.objective, sizeof report.objective);
  digest(&report.variance_factor, sizeof report.variance_factor);
  digest(&r.matched_ratio, sizeof r.matched_ratio);

  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "method=%s tumors=%d genes=%d normals=%d matched=%d departures=%d threads=%d fit_s=%.3f refit_s=%.3f peak_mib=%.1f "
      "evaluations=%d eb_evaluations=%d problem=%d loglik=%.17g digest=%016llx\n",
      method.c_str(), tumors, genes, spec.normals, matched, departures, threads, fit_seconds, refit_seconds,
      static_cast<double>(usage.ru_maxrss) / 1024.0, r.evaluations, report.evaluations,
      report.problem, loglik, static_cast<unsigned long long>(g_digest));
  return 0;
}
