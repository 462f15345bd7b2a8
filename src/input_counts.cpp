// RNA-seq counts as the fits take them, and their C entry points: the check
// of a counts table (korvel_counts_problem), the library sizes
// (korvel_library_sizes), log2 counts per million (korvel_log_cpm) and the
// genes too low to carry information (korvel_low_count_genes).
//
// Library sizes. Each sample's total over all genes it was given, before any
// choice of genes. Over the genes chosen for the purities the totals would
// follow the purities themselves (a mixture's total over the genes where the
// tumor is higher grows with its tumor share): on counts drawn from the
// model the purities then came out biased by +0.08 to +0.10 with 95%
// intervals holding the truth 0.68 to 0.81 of the time, against RMSE 0.060
// and 0.93 with the totals over all genes. No composition normalisation
// (such as the trimmed mean of M-values, Robinson & Oshlack 2010, "A scaling
// normalization method for differential expression analysis of RNA-seq
// data", Genome Biology 11, R25) is made: in mixtures the composition
// difference between a tumor sample and the normal samples is the purity
// signal itself (on real cohorts such factors correlated -0.75 with the true
// purity).
//
// Log2 counts per million. log2((y + c) / (L + 2 c) 10^6) with the prior
// count c = kPriorCount = 0.5, as voom takes them (Law, Chen, Shi & Smyth
// 2014, "voom: precision weights unlock linear model analysis tools for
// RNA-seq read counts", Genome Biology 15, R29): a gene of no reads gets a
// finite value, and the prior moves genes of ten reads or more by less than
// 0.07 log2 units.
//
// Low counts. A gene carries too little for the purities unless its counts
// per million (without the prior) reach 10 / M, M the median library size in
// millions (about ten reads), in at least n of the normal and tumor samples,
// n the smaller of their two numbers (above 10: 10 + 0.7 (n - 10)), and its
// reads over those samples reach 15 in all: the rule of edgeR's
// filterByExpr with its defaults (Chen, Lun & Smyth 2016, "From reads to
// genes to pathways: differential expression analysis of RNA-Seq
// experiments using Rsubread and the edgeR quasi-likelihood pipeline",
// F1000Research 5, 1438). Taking the smaller group's size keeps a gene that
// only the tumor (or only the normal) cells express, which is informative.
// Such genes are left out of the purities; their estimates are made with the
// purities held (korvel_ml_genes_at_purity), like any other gene's.
//
// State: none; pure functions. Callers: the front ends, through the exported
// names.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "input.h"
#include "internal.h"

namespace korvel {
namespace {

constexpr double kPriorCount = 0.5;
constexpr double kPerMillion = 1e6;
// The low-count rule's reads per gene per sample, total reads per gene, and
// its reduction of large groups (edgeR's min.count, min.total.count, large.n
// and min.prop).
constexpr double kLeastReads = 10.0;
constexpr double kLeastTotalReads = 15.0;
constexpr double kLargeGroup = 10.0;
constexpr double kLargeGroupShare = 0.7;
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
  int normals = 0, tumors = 0;
  for (std::size_t s = 0; s < static_cast<std::size_t>(samples); ++s) {
    if (groups[s] != 0 && groups[s] != 1) continue;
    used.push_back(s);
    sizes.push_back(library_size[s]);
    (groups[s] == 0 ? normals : tumors) += 1;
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
  double n = std::min(normals, tumors);
  if (n > kLargeGroup) n = kLargeGroup + (n - kLargeGroup) * kLargeGroupShare;
  for (std::size_t g = 0; g < ng; ++g) {
    double reads = 0;
    int expressed = 0;
    for (std::size_t s : used) {
      const double c = counts[s * ng + g];
      reads += c;
      expressed += c / library_size[s] * kPerMillion >= least_cpm ? 1 : 0;
    }
    // edgeR's tolerance on the count of samples.
    low[g] = expressed >= n - 1e-14 && reads >= kLeastTotalReads - 1e-14 ? 0 : 1;
    count += low[g];
  }
  return count;
}

}  // namespace korvel

extern "C" {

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
