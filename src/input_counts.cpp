// RNA-seq counts as the fits take them, and their C entry points: the check
// of a counts table (korvel_counts_problem), the library sizes
// (korvel_library_sizes) and their composition factors on request
// (korvel_tmm_factors), log2 counts per million (korvel_log_cpm) and the
// genes too low to set the purities (korvel_low_count_genes).
//
// Library sizes. Each sample's total over all genes it was given, before any
// choice of genes. Over fewer genes the totals follow the purities (a
// mixture's total over the genes where the tumor is higher grows with its
// tumor share): on counts drawn from the model (bench/README.md; 10 million
// reads over 20,000 genes, of which 2,000 were given), the sizes over the
// genes given biased the purities by +0.069 (RMSE 0.079, 95% intervals
// holding the truth 0.70 of the time) where those of the whole library gave
// +0.006 (0.029, 0.985).
//
// Composition normalisation (korvel_tmm_factors) is an option, not the
// default: in mixtures the composition difference between a tumor sample
// and the normal samples is the purity signal itself (on real cohorts such
// factors correlated -0.75 with the true purity). On the model's counts,
// where the genes other than those drawn are alike in every sample, it did
// no harm (RMSE 0.030, coverage 0.98).
//
// Log2 counts per million. log2((y + c) / (L + 2 c) 10^6) with the prior
// count c = kPriorCount = 0.5, as voom takes them (Law, Chen, Shi & Smyth
// 2014, "voom: precision weights unlock linear model analysis tools for
// RNA-seq read counts", Genome Biology 15, R29): a gene of no reads gets a
// finite value, and the prior moves genes of ten reads or more by less than
// 0.07 log2 units.
//
// Low counts. A gene sets no purity unless its counts per million (without
// the prior) reach kLeastReads / M, M the median library size in millions
// (about kLeastReads = 15 reads), in every normal and tumor sample. The
// counts' own noise comes after the mixing (a Poisson sd of 1 / sqrt(y) on
// the linear scale, 0.37 on the log2 scale at 15 reads), which the model
// does not hold, and the fit takes it for tumor variation: on counts drawn
// from the model with 1 million reads (12 tumors, dispersion 0.01) the
// purities came out biased by +0.137 (RMSE 0.144) with edgeR's filterByExpr
// rule (Chen, Lun & Smyth 2016, "From reads to genes to pathways:
// differential expression analysis of RNA-Seq experiments using Rsubread
// and the edgeR quasi-likelihood pipeline", F1000Research 5, 1438: 10 reads
// in as many samples as the smaller group holds), by +0.012 (RMSE 0.028)
// with 15 reads in every sample, and by -0.023 and -0.057 with 30 and 50
// (too few genes left); at 10 and 30 million reads 15 was within 0.001 of
// the best. Such genes get their estimates with the purities held
// (korvel_ml_genes_at_purity), like any other gene's.
//
// State: none; pure functions. Callers: the front ends, through the exported
// names.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "input.h"
#include "base.h"

namespace korvel {
namespace {

constexpr double kPriorCount = 0.5;
constexpr double kPerMillion = 1e6;
// The low-count rule's reads in every sample.
constexpr double kLeastReads = 15.0;
// Counts whose largest value is this or less look like log values.
constexpr double kLeastLargest = 30.0;

}  // namespace

int counts_problem(const double* counts, int samples, int genes, int* at) {
  const std::size_t ns = static_cast<std::size_t>(samples), ng = static_cast<std::size_t>(genes);
  *at = -1;
  double largest = 0;
  for (std::size_t k = 0; k < ns * ng; ++k) {
    if (!std::isfinite(counts[k])) {
      *at = static_cast<int>(k);
      return KORVEL_COUNTS_NOT_FINITE;
    }
  }
  for (std::size_t k = 0; k < ns * ng; ++k) {
    if (counts[k] < 0) {
      *at = static_cast<int>(k);
      return KORVEL_COUNTS_NEGATIVE;
    }
    largest = std::max(largest, counts[k]);
  }
  std::vector<double> size(ns);
  library_sizes(counts, samples, genes, size.data());
  for (std::size_t s = 0; s < ns; ++s) {
    if (!(size[s] > 0)) {
      *at = static_cast<int>(s);
      return KORVEL_COUNTS_EMPTY_SAMPLE;
    }
  }
  if (largest <= kLeastLargest) return KORVEL_COUNTS_LOGGED;
  return KORVEL_COUNTS_OK;
}

void library_sizes(const double* counts, int samples, int genes, double* size) {
  const std::size_t ng = static_cast<std::size_t>(genes);
  for (std::size_t s = 0; s < static_cast<std::size_t>(samples); ++s) {
    double sum = 0;
    for (std::size_t g = 0; g < ng; ++g) sum += counts[s * ng + g];
    size[s] = sum;
  }
}

void log_cpm(const double* counts, int samples, int genes, const double* library_size,
             double* out) {
  const std::size_t ng = static_cast<std::size_t>(genes);
  for (std::size_t s = 0; s < static_cast<std::size_t>(samples); ++s) {
    const double total = library_size[s] + 2.0 * kPriorCount;
    for (std::size_t g = 0; g < ng; ++g) {
      out[s * ng + g] = std::log2((counts[s * ng + g] + kPriorCount) / total * kPerMillion);
    }
  }
}

int low_count_genes(const double* counts, const int* groups, int samples, int genes,
                    const double* library_size, int* low) {
  const std::size_t ng = static_cast<std::size_t>(genes);
  std::vector<std::size_t> used;
  std::vector<double> sizes;
  for (std::size_t s = 0; s < static_cast<std::size_t>(samples); ++s) {
    if (groups[s] != 0 && groups[s] != 1) continue;
    used.push_back(s);
    sizes.push_back(library_size[s]);
  }
  int count = 0;
  if (used.empty()) {
    for (std::size_t g = 0; g < ng; ++g) low[g] = 0;
    return 0;
  }
  std::sort(sizes.begin(), sizes.end());
  const std::size_t h = sizes.size() / 2;
  const double median = sizes.size() % 2 == 1 ? sizes[h] : 0.5 * (sizes[h - 1] + sizes[h]);
  const double least_cpm = kLeastReads / median * kPerMillion;
  for (std::size_t g = 0; g < ng; ++g) {
    low[g] = 0;
    for (std::size_t s : used) {
      if (!(counts[s * ng + g] / library_size[s] * kPerMillion >= least_cpm)) {
        low[g] = 1;
        break;
      }
    }
    count += low[g];
  }
  return count;
}

// The trimmed mean of M-values (Robinson & Oshlack 2010, "A scaling
// normalization method for differential expression analysis of RNA-seq
// data", Genome Biology 11, R25), with the defaults of edgeR's
// calcNormFactors: against the sample whose upper quartile of counts per
// library size lies nearest their mean, sample j's log2 factor is the
// weighted mean of the M-values log2((y / n) / (r / nr)) of the genes read
// in both, leaving out the 30% most extreme M-values and the 5% most extreme
// A-values (log2(y / n) + log2(r / nr)) / 2 on each side, the weights the
// inverse asymptotic variances 1 / ((n - y) / (n y) + (nr - r) / (nr r));
// the factors then scaled to a geometric mean of 1.
void tmm_factors(const double* counts, int samples, int genes, const double* sizes,
                 double* factor) {
  const std::size_t ng = static_cast<std::size_t>(genes), ns = static_cast<std::size_t>(samples);
  // Ranks as R's rank() gives them (ties by their mean rank, 1-based).
  auto ranks = [](const std::vector<double>& v) {
    std::vector<std::size_t> order(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return v[a] < v[b]; });
    std::vector<double> r(v.size());
    for (std::size_t i = 0; i < order.size();) {
      std::size_t j = i;
      while (j + 1 < order.size() && v[order[j + 1]] == v[order[i]]) ++j;
      for (std::size_t k = i; k <= j; ++k) r[order[k]] = 0.5 * static_cast<double>(i + j) + 1.0;
      i = j + 1;
    }
    return r;
  };
  std::vector<double> upper(ns), v(ng);
  double mean_upper = 0;
  for (std::size_t s = 0; s < ns; ++s) {
    for (std::size_t g = 0; g < ng; ++g) v[g] = counts[s * ng + g] / sizes[s];
    std::sort(v.begin(), v.end());
    upper[s] = sorted_quantile7(v, 0.75);
    mean_upper += upper[s] / static_cast<double>(ns);
  }
  std::size_t ref = 0;
  for (std::size_t s = 1; s < ns; ++s) {
    if (std::fabs(upper[s] - mean_upper) < std::fabs(upper[ref] - mean_upper)) ref = s;
  }
  std::vector<double> f(ns, 1.0);
  for (std::size_t s = 0; s < ns; ++s) {
    if (s == ref) continue;
    const double n = sizes[s], nr = sizes[ref];
    std::vector<double> m, a, w;
    for (std::size_t g = 0; g < ng; ++g) {
      const double y = counts[s * ng + g], r = counts[ref * ng + g];
      if (!(y > 0 && r > 0)) continue;
      m.push_back(std::log2((y / n) / (r / nr)));
      a.push_back(0.5 * (std::log2(y / n) + std::log2(r / nr)));
      w.push_back(1.0 / ((n - y) / n / y + (nr - r) / nr / r));
    }
    if (m.empty()) continue;
    const double k = static_cast<double>(m.size());
    const double lo_m = std::floor(k * 0.3) + 1, hi_m = k + 1 - lo_m;
    const double lo_a = std::floor(k * 0.05) + 1, hi_a = k + 1 - lo_a;
    const std::vector<double> rm = ranks(m), ra = ranks(a);
    double num = 0, den = 0;
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (rm[i] >= lo_m && rm[i] <= hi_m && ra[i] >= lo_a && ra[i] <= hi_a) {
        num += m[i] * w[i];
        den += w[i];
      }
    }
    if (den > 0) f[s] = std::exp2(num / den);
  }
  double log_mean = 0;
  for (double x : f) log_mean += std::log(x) / static_cast<double>(ns);
  const double scale = std::exp(log_mean);
  for (std::size_t s = 0; s < ns; ++s) factor[s] = f[s] / scale;
}

}  // namespace korvel

extern "C" {

KORVEL_API void korvel_tmm_factors(const double* counts, int n_samples, int n_genes,
                                   const double* library_size, double* factor) {
  const bool done = korvel::guard("korvel_tmm_factors", false, [&] {
    korvel::tmm_factors(counts, n_samples, n_genes, library_size, factor);
    return true;
  });
  if (!done) std::fill(factor, factor + (n_samples > 0 ? n_samples : 0), 1.0);
}

KORVEL_API int korvel_counts_problem(const double* counts, int n_samples, int n_genes, int* at) {
  return korvel::guard("korvel_counts_problem", -1,
                       [&] { return korvel::counts_problem(counts, n_samples, n_genes, at); });
}

KORVEL_API void korvel_library_sizes(const double* counts, int n_samples, int n_genes,
                                     double* size) {
  korvel::library_sizes(counts, n_samples, n_genes, size);
}

KORVEL_API void korvel_log_cpm(const double* counts, int n_samples, int n_genes,
                               const double* library_size, double* log_cpm) {
  korvel::log_cpm(counts, n_samples, n_genes, library_size, log_cpm);
}

KORVEL_API int korvel_low_count_genes(const double* counts, const int* groups, int n_samples,
                                      int n_genes, const double* library_size, int* low) {
  return korvel::guard("korvel_low_count_genes", -1, [&] {
    return korvel::low_count_genes(counts, groups, n_samples, n_genes, library_size, low);
  });
}

}  // extern "C"
