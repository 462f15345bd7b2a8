// Component estimates: per gene, the mean and variance of the normal component
// (from the pure normal samples) and of the tumor component (from the mixed
// samples and their current proportions pi).
//
// Scales: getnormal_raw leaves muN/varN on the linear scale, getnormal_log on
// the log2 scale (whichever ran last decides); muT/varT are always log2.
// gettumor_raw needs the linear muN in the unmatched design; gettumor_log needs
// the log2 muN. Each mean is the sum over samples in ascending order divided by
// the sample count; each variance the sum of squared deviations from the final
// mean divided by the count less one.
// Callers: korvelft and the objectives of the joint fits.
#include <algorithm>
#include <cmath>
#include <vector>

#include "parallel.h"
#include "run_state.h"

namespace korvel {
namespace {

// Linear remainder threshold of gettumor_raw: one unit of linear expression.
constexpr double kLinearFloor = 1.0;
// Log2 remainder threshold of gettumor_log.
constexpr double kLog2Floor = 0.1;

// Work of one gene of an estimator: a pass over the samples, each cell about
// half a grid point.
double gene_work() { return 0.5 * nS; }

// Normal-component estimates from the pure normal samples (group code 0), with
// value(s, g) the observation on the estimator's scale. Genes are independent,
// so blocks of genes run on their own threads; within a gene the samples are
// added in ascending order.
template <class Value>
void normal_estimates(Value value) {
  double* mu = p->muN;
  double* var = p->varN;
  const double n = static_cast<double>(fNorm);
  const double n1 = static_cast<double>(fNorm - 1);
  parallel_for(static_cast<std::size_t>(nG), gene_work(), [&](std::size_t g0, std::size_t g1) {
    for (std::size_t g = g0; g < g1; ++g) mu[g] = 0.0;
    for (int s = 0; s < nS; ++s) {
      if (Dgroup[s] != 0) continue;
      for (std::size_t g = g0; g < g1; ++g) mu[g] += value(s, static_cast<int>(g));
    }
    for (std::size_t g = g0; g < g1; ++g) {
      mu[g] = mu[g] / n;
      var[g] = 0.0;
    }
    for (int s = 0; s < nS; ++s) {
      if (Dgroup[s] != 0) continue;
      for (std::size_t g = g0; g < g1; ++g) {
        const double d = value(s, static_cast<int>(g)) - mu[g];
        var[g] += d * d;
      }
    }
    for (std::size_t g = g0; g < g1; ++g) var[g] = var[g] / n1;
  });
}

// Tumor-component estimates from the mixed samples (group code 1), with
// tumor(s, g, informative) the per-cell log2 tumor value, setting informative
// for an informative cell. The divisors count every sample that is not pure
// normal. Each block of genes keeps its cells' values for the variance pass
// and counts its informative cells; the counts are added afterwards.
// Returns the number of informative cells.
template <class Tumor>
int tumor_estimates(Tumor tumor) {
  double* mu = p->muT;
  double* var = p->varT;
  const double n = static_cast<double>(nS - fNorm);
  const double n1 = static_cast<double>(nS - fNorm - 1);
  const std::vector<int> mixed = korvel::mixed_samples();
  const std::size_t genes = static_cast<std::size_t>(nG);
  const int blocks = block_count(genes, gene_work());
  std::vector<long long> counts(static_cast<std::size_t>(std::max(blocks, 1)), 0);
  run_blocks(blocks, [&](int b) {
    const std::size_t g0 = genes * static_cast<std::size_t>(b) / static_cast<std::size_t>(blocks);
    const std::size_t g1 = genes * static_cast<std::size_t>(b + 1) / static_cast<std::size_t>(blocks);
    const std::size_t width = g1 - g0;
    std::vector<double> t(mixed.size() * width);
    long long count = 0;
    for (std::size_t g = g0; g < g1; ++g) mu[g] = 0.0;
    for (std::size_t m = 0; m < mixed.size(); ++m) {
      for (std::size_t g = g0; g < g1; ++g) {
        bool informative = false;
        const double v = tumor(mixed[m], static_cast<int>(g), informative);
        if (informative) {
          ++count;
          caluse[g] = 1;
        }
        t[m * width + (g - g0)] = v;
        mu[g] += v;
      }
    }
    for (std::size_t g = g0; g < g1; ++g) {
      mu[g] = mu[g] / n;
      var[g] = 0.0;
    }
    for (std::size_t m = 0; m < mixed.size(); ++m) {
      for (std::size_t g = g0; g < g1; ++g) {
        const double d = t[m * width + (g - g0)] - mu[g];
        var[g] += d * d;
      }
    }
    for (std::size_t g = g0; g < g1; ++g) var[g] = var[g] / n1;
    counts[static_cast<std::size_t>(b)] = count;
  });
  long long total = 0;
  for (long long c : counts) total += c;
  return static_cast<int>(total);
}

}  // namespace

void getnormal_raw() {
  normal_estimates([](int s, int g) { return FD[s][g]; });
}

void getnormal_log() {
  normal_estimates([](int s, int g) { return std::log2(FD[s][g]); });
}

void gettumor_raw(int matched) {
  for (int g = 0; g < nG; ++g) caluse[g] = 0;
  nCalc = 0;
  const double* pi = p->pi;
  if (matched != 0) {
    // The normal expression of a cell is the observation of the row before it,
    // the same patient's pure normal sample. A mixed sample in row 0 has no row
    // before it: its cells count as not informative and take their observation.
    // Nothing is counted or marked in this design.
    tumor_estimates([pi](int s, int g, bool&) {
      const double y = FD[s][g];
      if (s > 0) {
        const double r = y - (1.0 - pi[s]) * FD[s - 1][g];
        if (r > kLinearFloor) return std::log2(r / pi[s]);
      }
      return std::log2(y);
    });
    return;
  }
  const double* mu_n = p->muN;
  nCalc = tumor_estimates([pi, mu_n](int s, int g, bool& informative) {
    const double y = FD[s][g];
    const double r = y - (1.0 - pi[s]) * mu_n[g];
    if (r > kLinearFloor) {
      informative = true;
      return std::log2(r / pi[s]);
    }
    return std::log2(y);
  });
}

void gettumor_log() {
  const double* pi = p->pi;
  const double* mu_n = p->muN;
  tumor_estimates([pi, mu_n](int s, int g, bool&) {
    const double y = std::log2(FD[s][g]);
    const double d = y - (1.0 - pi[s]) * mu_n[g];
    return d > kLog2Floor ? d / pi[s] : y;
  });
}

}  // namespace korvel

extern "C" {

KORVEL_API void getnormal_raw(void) {
  korvel::guard_void("getnormal_raw", [] { korvel::getnormal_raw(); });
}

KORVEL_API void getnormal_log(void) {
  korvel::guard_void("getnormal_log", [] { korvel::getnormal_log(); });
}

KORVEL_API void gettumor_raw(int matched) {
  korvel::guard_void("gettumor_raw", [&] { korvel::gettumor_raw(matched); });
}

KORVEL_API void gettumor_log(void) {
  korvel::guard_void("gettumor_log", [] { korvel::gettumor_log(); });
}

}  // extern "C"
