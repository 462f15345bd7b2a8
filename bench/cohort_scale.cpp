// One fit of a cohort, as the command-line tool runs it, timed stage by
// stage: the choice of the genes that set the purities (korvel_select_genes
// among the genes that are not constant, korvel_constant_genes), the exact
// fit (korvel_ml_fit) or the empirical-Bayes fit (korvel_eb_fit) on them and
// then the exact log-likelihood at its purities (korvel_profile_loglik,
// which the tool reports beside it), and the other genes' fit at those
// purities (korvel_ml_genes_at_purity). With --select 0 every gene that is
// not constant sets the purities, as the tool's --no-select.
//
//   cohort_scale --method ml|eb --tumors T --genes G [--normals N] [--threads K]
//                [--matched 1] [--departures 1] [--select 0]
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

// A fit's per-gene and per-cell outputs, and the result that points at them.
struct GeneOutputs {
  std::vector<double> normal_mean, normal_var, tumor_mean, tumor_var, post_mean, post_sd;
  GeneOutputs(std::size_t genes, std::size_t samples)
      : normal_mean(genes), normal_var(genes), tumor_mean(genes), tumor_var(genes),
        post_mean(genes * samples), post_sd(genes * samples) {}
  void point(KorvelMlResult* r) {
    r->normal_mean = normal_mean.data();
    r->normal_var = normal_var.data();
    r->tumor_mean = tumor_mean.data();
    r->tumor_var = tumor_var.data();
    r->tumor_post_mean = post_mean.data();
    r->tumor_post_sd = post_sd.data();
  }
  void add_to_digest() const {
    for (const auto* v :
         {&normal_mean, &normal_var, &tumor_mean, &tumor_var, &post_mean, &post_sd}) {
      digest(*v);
    }
  }
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: cohort_scale --method ml|eb --tumors T --genes G [--normals N] "
               "[--threads K] [--matched 1] [--departures 1] [--select 0]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string method;
  int tumors = 0, genes = 0, normals = 20, threads = 0, matched = 0, departures = 0, select = 1;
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
    } else if (a == "--select") {
      select = std::atoi(v.c_str());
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
  const int ns = static_cast<int>(d.groups.size());
  korvel_set_threads(&threads);
  const std::size_t per_sample = static_cast<std::size_t>(ns);

  // The genes that set the purities, as the tool chooses them
  // (cli/inputs.cpp): among the genes that are not constant, the library's
  // choice, or with --select 0 every one of them.
  const auto t_select = std::chrono::steady_clock::now();
  std::vector<int> constant(static_cast<std::size_t>(d.genes)), eligible(constant.size()),
      use(constant.size());
  {
    std::vector<double> mean(constant.size()), variance(constant.size());
    korvel_constant_genes(d.expr.data(), d.groups.data(), ns, d.genes, constant.data(),
                          mean.data(), variance.data());
  }
  for (std::size_t g = 0; g < constant.size(); ++g) eligible[g] = constant[g] == 0 ? 1 : 0;
  if (select != 0) {
    std::vector<double> statistic(constant.size()), p(constant.size());
    std::vector<int> direction(constant.size());
    if (korvel_select_genes(d.expr.data(), d.groups.data(), ns, d.genes, matched,
                            eligible.data(), statistic.data(), p.data(), direction.data(),
                            use.data(), nullptr) < 0) {
      std::fprintf(stderr, "cohort_scale: out of memory choosing the genes\n");
      return 1;
    }
  } else {
    use = eligible;
  }
  // The values of the genes that set the purities (sets) and of the others
  // (held), each sample's genes together, as the tool lays them out.
  auto genes_of = [&](bool sets) {
    std::vector<int> which;
    for (std::size_t g = 0; g < use.size(); ++g) {
      if (eligible[g] != 0 && (use[g] != 0) == sets) which.push_back(static_cast<int>(g));
    }
    std::vector<double> values(per_sample * which.size());
    for (std::size_t k = 0; k < per_sample; ++k) {
      for (std::size_t i = 0; i < which.size(); ++i) {
        values[k * which.size() + i] =
            d.expr[k * static_cast<std::size_t>(d.genes) + static_cast<std::size_t>(which[i])];
      }
    }
    return std::make_pair(static_cast<int>(which.size()), values);
  };
  const auto [ng, fit_values] = genes_of(true);
  const auto [held_genes, held_values] = genes_of(false);
  const double select_seconds = seconds_since(t_select);

  KorvelMlOptions options;
  korvel_ml_default_options(&options);
  std::vector<double> purity(per_sample), se(per_sample);
  std::vector<int> bound(per_sample);
  GeneOutputs fitted(static_cast<std::size_t>(ng), per_sample);
  KorvelMlResult r{};
  r.purity = purity.data();
  r.purity_se = se.data();
  r.at_bound = bound.data();
  fitted.point(&r);
  KorvelEbReport report{};
  std::vector<double> laplace_se(per_sample), offset(per_sample), strength(per_sample),
      normal_offset(per_sample);
  report.laplace_se = laplace_se.data();
  report.tumor_offset = offset.data();
  report.tumor_strength = strength.data();
  report.normal_offset = normal_offset.data();

  const double* x = fit_values.data();
  const int* groups = d.groups.data();
  const auto t0 = std::chrono::steady_clock::now();
  const int status = method == "ml"
                         ? korvel_ml_fit(x, groups, ns, ng, matched, &options, &r)
                         : korvel_eb_fit(x, groups, ns, ng, matched, &options, &r, &report);
  const double fit_seconds = seconds_since(t0);
  if (status != KORVEL_DONE) {
    std::fprintf(stderr, "cohort_scale: the fit ended with status %d\n", status);
    return 1;
  }
  // The tool's log-likelihood of an empirical-Bayes fit whose purities stand.
  double loglik = r.loglik, refit_seconds = 0;
  if (method == "eb" && report.problem != KORVEL_EB_NOT_FINITE) {
    const auto t1 = std::chrono::steady_clock::now();
    if (korvel_profile_loglik(x, groups, ns, ng, matched, purity.data(), &options, &loglik) !=
        KORVEL_DONE) {
      loglik = NAN;
    }
    refit_seconds = seconds_since(t1);
  }

  // The other genes at the purities (cli/session.cpp's run_held).
  GeneOutputs others(static_cast<std::size_t>(held_genes), per_sample);
  double held_seconds = 0;
  bool purities_inside = true;
  for (std::size_t k = 0; k < per_sample; ++k) {
    if (d.groups[k] == 1 && !(purity[k] > 0 && purity[k] < 1)) purities_inside = false;
  }
  if (held_genes > 0 && purities_inside) {
    KorvelMlResult h{};
    others.point(&h);
    const auto t2 = std::chrono::steady_clock::now();
    const int held_status =
        korvel_ml_genes_at_purity(held_values.data(), groups, ns, held_genes, matched,
                                  purity.data(), matched != 0 ? r.matched_ratio : 1.0, &options,
                                  &h);
    held_seconds = seconds_since(t2);
    if (held_status != KORVEL_DONE) {
      std::fprintf(stderr, "cohort_scale: the genes at the purities ended with status %d\n",
                   held_status);
      return 1;
    }
  }

  // In the order of the outputs before the genes were chosen: the same
  // digests with every gene setting the purities.
  digest(purity);
  digest(se);
  fitted.add_to_digest();
  for (const auto* v : {&laplace_se, &offset, &strength, &normal_offset}) digest(*v);
  others.add_to_digest();
  digest(bound);
  digest(&loglik, sizeof loglik);
  digest(&report.objective, sizeof report.objective);
  digest(&report.variance_factor, sizeof report.variance_factor);
  digest(&r.matched_ratio, sizeof r.matched_ratio);

  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "method=%s tumors=%d genes=%d normals=%d matched=%d departures=%d threads=%d "
      "purity_genes=%d select_s=%.3f fit_s=%.3f refit_s=%.3f held_s=%.3f peak_mib=%.1f "
      "evaluations=%d eb_evaluations=%d problem=%d loglik=%.17g digest=%016llx\n",
      method.c_str(), tumors, genes, spec.normals, matched, departures, threads, ng,
      select_seconds, fit_seconds, refit_seconds, held_seconds,
      static_cast<double>(usage.ru_maxrss) / 1024.0, r.evaluations, report.evaluations,
      report.problem, loglik, static_cast<unsigned long long>(g_digest));
  return 0;
}
