// Bootstrap of the purities: replicate fits on genes resampled with
// replacement (Efron & Tibshirani, 1993, "An Introduction to the Bootstrap",
// Chapman & Hall, chapters 6 and 13), and percentile intervals from them.
//
// Replicate b draws n_genes gene indices uniformly with replacement and refits
// the same method on those genes, so the spread of the replicates' purities
// shows how much each purity owes to the particular genes measured. It does
// not capture what every gene shares: a wrong model, a biased method or a
// wrong normal reference moves all replicates alike.
//
// Reproducible: the indices come from a KISS stream of their own, built from
// the caller's generator words (the first word XOR 0x9e3779b97f4a7c15, the
// others as they are), drawn replicate by replicate before any fit; every
// replicate's fit starts from the caller's words themselves, as a run does.
//
// State: a bootstrap of the specified methods performs runs, so it holds the
// run slot for its whole length and leaves the run state and the fit report
// of its last replicate; their replicates run one after the other, each on all
// threads. The maximum-likelihood and empirical-Bayes fits keep no state, so
// their replicates run
// side by side, one per thread, unless the data are so large that one fit
// fills every thread by itself. Callers: the front ends.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "bootstrap.h"
#include "eb_fit.h"
#include "generator.h"
#include "ml_fit.h"
#include "output.h"
#include "parallel.h"
#include "run_state.h"

namespace korvel {
namespace {

constexpr std::uint64_t kStreamKey = 0x9e3779b97f4a7c15ULL;

// Columns (genes) of a samples-major matrix, in the order of index.
std::vector<double> pick_genes(const double* data, int samples, int genes, const int* index) {
  std::vector<double> out(static_cast<std::size_t>(samples) * static_cast<std::size_t>(genes));
  for (int s = 0; s < samples; ++s) {
    const double* row = data + static_cast<std::size_t>(s) * static_cast<std::size_t>(genes);
    double* to = out.data() + static_cast<std::size_t>(s) * static_cast<std::size_t>(genes);
    for (int g = 0; g < genes; ++g) to[g] = row[index[g]];
  }
  return out;
}

// Tumor cells beyond which a maximum-likelihood replicate gets every thread to
// itself rather than one thread beside the others (a fit holds some 40 bytes
// per cell, so threads x replicates of that size would crowd the memory).
constexpr double kSideBySideCells = 1e6;

}  // namespace

// Each index is one KISS step's uniform, its output times 2^-64 exactly (not
// the run's M, which need not be 2^-64), taken to 0 ... genes - 1.
std::vector<int> resampled_genes(const std::uint64_t* words, int genes, int replicates) {
  KissState stream{words[0] ^ kStreamKey, words[1], words[2]};
  const double scale = std::ldexp(1.0, -64);
  std::vector<int> index(static_cast<std::size_t>(genes) * static_cast<std::size_t>(replicates));
  for (int& k : index) k = uniform_index(kiss_uniform(stream, scale), genes);
  return index;
}

int bootstrap_specified(const double* data, const int* groups, int samples, int genes,
                        int matched, int method, const double* ref, int nstart, int human,
                        const std::uint64_t* words, int replicates, KorvelReplicateFn progress,
                        double* purity) {
  RunSlot slot;
  if (!slot.acquired()) {
    print_error("korvelv1: another run is in progress in this process; the bootstrap was "
                "not started\n");
    return KORVEL_BUSY;
  }
  try {
    const std::vector<int> index = resampled_genes(words, genes, replicates);
    const KissState start_words{words[0], words[1], words[2]};
    const int bits = 64;
    std::vector<double> result(static_cast<std::size_t>(samples) * static_cast<std::size_t>(genes));
    std::vector<double> replicate_ref(2 * static_cast<std::size_t>(genes) + 1, 0.0);
    QuietOutput quiet;
    for (int b = 0; b < replicates; ++b) {
      check_interrupt();
      const int* pick =
          index.data() + static_cast<std::size_t>(b) * static_cast<std::size_t>(genes);
      const std::vector<double> x = pick_genes(data, samples, genes, pick);
      if (method == 1) {
        for (int g = 0; g < genes; ++g) {
          replicate_ref[static_cast<std::size_t>(g)] = ref[pick[g]];
          replicate_ref[static_cast<std::size_t>(genes + g)] = ref[genes + pick[g]];
        }
      }
      double* out = purity + static_cast<std::size_t>(b) * static_cast<std::size_t>(samples);
      std::fill(out, out + samples, kNaN);
      run_from_words(x.data(), groups, &samples, &genes, &bits, &matched, &method,
                     replicate_ref.data(), &nstart, &human, out, result.data(), start_words);
      if (status() != KORVEL_DONE) return status();
      for (int s = 0; s < samples; ++s) {
        if (groups[s] != 1) out[s] = kNaN;
      }
      if (progress != nullptr) progress(b + 1, replicates);
    }
    return KORVEL_DONE;
  } catch (const Interrupted&) {
    print_error("korvelv1: the bootstrap was interrupted\n");
    release_run();
    report_failed_run();
    return KORVEL_INTERRUPTED;
  } catch (const std::bad_alloc&) {
    print_error("korvelv1: out of memory during the bootstrap\n");
    release_run();
    report_failed_run();
    return KORVEL_FAILED;
  }
}

int bootstrap_ml(const double* data, const int* groups, int samples, int genes, int matched,
                 const KorvelMlOptions* options, const std::uint64_t* words, int replicates,
                 KorvelReplicateFn progress, double* purity, bool eb) {
  const KorvelMlOptions o = ml_options_or_defaults(options);
  options = &o;
  try {
    const std::vector<int> index = resampled_genes(words, genes, replicates);
    const std::size_t stride = static_cast<std::size_t>(samples);
    std::fill(purity, purity + stride * static_cast<std::size_t>(replicates), kNaN);
    double tumors = 0;
    for (int s = 0; s < samples; ++s) tumors += groups[s] == 1 ? 1 : 0;
    const int side_by_side = tumors * genes > kSideBySideCells ? 1 : threads();
    std::vector<int> status(static_cast<std::size_t>(replicates), KORVEL_DONE);
    QuietOutput quiet;  // the replicates' progress is the caller's hook's
    for (int b0 = 0; b0 < replicates; b0 += side_by_side) {
      check_interrupt();
      const int round = std::min(side_by_side, replicates - b0);
      run_blocks(round, [&](int k) {
        const int b = b0 + k;
        const MlProblem problem{
            data, groups, samples, genes, matched != 0,
            index.data() + static_cast<std::size_t>(b) * static_cast<std::size_t>(genes), genes};
        const MlFit fit = eb ? fit_eb(problem, *options).fit : fit_ml(problem, *options);
        status[static_cast<std::size_t>(b)] = fit.status;
        if (fit.status != KORVEL_DONE) return;
        double* out = purity + static_cast<std::size_t>(b) * stride;
        for (std::size_t t = 0; t < fit.tumor_column.size(); ++t) {
          out[fit.tumor_column[t]] = fit.purity[t];
        }
      });
      for (int k = 0; k < round; ++k) {
        const int s = status[static_cast<std::size_t>(b0 + k)];
        if (s != KORVEL_DONE) return s;
      }
      if (progress != nullptr) progress(b0 + round, replicates);
    }
    return KORVEL_DONE;
  } catch (const Interrupted&) {
    return KORVEL_INTERRUPTED;
  } catch (const std::bad_alloc&) {
    return KORVEL_FAILED;
  }
}

void percentile_interval(const double* values, int n, int stride, double level, double* lower,
                         double* upper) {
  std::vector<double> v;
  for (int k = 0; k < n; ++k) {
    const double x = values[static_cast<std::size_t>(k) * static_cast<std::size_t>(stride)];
    if (!std::isnan(x)) v.push_back(x);
  }
  if (v.empty() || !(level > 0 && level < 1)) {
    *lower = kNaN;
    *upper = kNaN;
    return;
  }
  std::sort(v.begin(), v.end());
  // R's quantile() of type 7 (Hyndman & Fan, 1996, "Sample quantiles in
  // statistical packages", Amer. Statist. 50): h = (m - 1) p, linear between
  // the order statistics at floor(h) and floor(h) + 1.
  auto quantile = [&v](double prob) {
    const double h = (static_cast<double>(v.size()) - 1.0) * prob;
    const std::size_t i = static_cast<std::size_t>(std::floor(h));
    if (i + 1 >= v.size()) return v.back();
    return v[i] + (h - static_cast<double>(i)) * (v[i + 1] - v[i]);
  };
  *lower = quantile((1.0 - level) / 2.0);
  *upper = quantile((1.0 + level) / 2.0);
}

}  // namespace korvel

extern "C" {

KORVEL_API int korvel_bootstrap(const double* data, const int* groups, int n_samples,
                                int n_genes, int matched, int method, const double* ref,
                                int nstart, int human, const uint64_t* seed_words,
                                int replicates, KorvelReplicateFn progress, double* purity) {
  return korvel::guard("korvel_bootstrap", static_cast<int>(KORVEL_FAILED), [&] {
    const int s = korvel::bootstrap_specified(data, groups, n_samples, n_genes, matched, method,
                                              ref, nstart, human, seed_words, replicates,
                                              progress, purity);
    korvel::set_status(s);
    return s;
  });
}

KORVEL_API int korvel_bootstrap_ml(const double* data, const int* groups, int n_samples,
                                   int n_genes, int matched, const KorvelMlOptions* options,
                                   const uint64_t* seed_words, int replicates,
                                   KorvelReplicateFn progress, double* purity) {
  return korvel::guard("korvel_bootstrap_ml", static_cast<int>(KORVEL_FAILED), [&] {
    const int s = korvel::bootstrap_ml(data, groups, n_samples, n_genes, matched, options,
                                       seed_words, replicates, progress, purity, false);
    korvel::set_status(s);
    return s;
  });
}

KORVEL_API int korvel_bootstrap_eb(const double* data, const int* groups, int n_samples,
                                   int n_genes, int matched, const KorvelMlOptions* options,
                                   const uint64_t* seed_words, int replicates,
                                   KorvelReplicateFn progress, double* purity) {
  return korvel::guard("korvel_bootstrap_eb", static_cast<int>(KORVEL_FAILED), [&] {
    const int s = korvel::bootstrap_ml(data, groups, n_samples, n_genes, matched, options,
                                       seed_words, replicates, progress, purity, true);
    korvel::set_status(s);
    return s;
  });
}

KORVEL_API void korvel_percentile_interval(const double* values, int n, int stride,
                                           double level, double* lower, double* upper) {
  korvel::guard_void("korvel_percentile_interval", [&] {
    korvel::percentile_interval(values, n, stride, level, lower, upper);
  });
}

}  // extern "C"
