// Whether expression data are log2 expression, and its C entry point
// korvel_expression_scale: the rule by which both front ends refuse data on
// another scale, or warn of it, naming the scale. Every fit takes the log2
// scale for granted (the mixture is a sum on the linear scale, 2^x), and
// data on another give purities that are wrong without a sign: natural-log
// or log10 values compress every difference, z-scored or centred genes have
// lost the levels that the mixture adds, tiny values (log2 expression times
// 1e-8, say) leave every gene alike.
//
// The checks, in this order, each on what the others leave:
//   1. linear (refused) and unusually large (warned): the largest value
//      above 30 with or without the right skew of linear expression
//      (korvel_data_scale's rule, kept as it is);
//   2. z-scored genes (refused): more than half of the genes that vary have
//      a mean of about 0 (within kCentredMean of their standard deviation)
//      over all samples or over the normal samples, and more than half a
//      standard deviation of 1 there (within kUnitSd);
//   3. centred genes (refused): the same means without those standard
//      deviations (data relative to each gene's mean, or to the normal
//      samples': the mixture's levels are gone);
//   4. tiny or rescaled values (refused): no value's magnitude above
//      kTinyMax = 1 (log2 expression spans several units: 2^1 is 2);
//   5. log10 (refused with kWholeGenes genes or more, else warned): the
//      largest value kLog10Max = 6 or less and the spread of the values
//      (q99 - q01) kLog10Spread = 5.5 or less. log10 of array intensities
//      (up to 65536) stays below 4.9 and of counts below 6, and spans a
//      third of log2's range (some 3 units where log2 spans 8 to 15); log2
//      expression shifted by a constant (per 512 units, say) keeps its
//      spread, and the exact fits' purities do not change with such a
//      shift;
//   6. natural log (warned, with kWholeGenes genes or more): the largest
//      value kNaturalLogMax = 11.5 or less, and q01 at least 0. The natural
//      logs of 16-bit array intensities stay below 11.1 (ln 65536) and of
//      counts per million below 11.5 for all but the strongest genes, while
//      log2 expression of a whole experiment reaches 12 (4096 units) and
//      more; fewer genes (a chosen set) may all lie lower on the log2 scale,
//      so they are not judged, and log2 values shifted down (whose lowest
//      fall below 0) are not either.
// A gene varies when its values are not all equal; genes whose values are
// not finite are left to the front ends' own checks.
//
// State: none; a pure function. Callers: the front ends, through the
// exported name.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "input.h"
#include "base.h"
#include "front_end_rules.h"

namespace korvel {
namespace {

constexpr double kCentredMean = 0.01;
constexpr double kUnitSd = 0.01;
constexpr double kCentredShare = 0.5;
constexpr double kTinyMax = 1.0;
constexpr double kLog10Max = 6.0;
constexpr double kLog10Spread = 5.5;
// The spread is taken on at most this many values, at even steps (as
// korvel_data_scale's skew).
constexpr long kSpreadValues = 100000;
constexpr double kNaturalLogMax = 11.5;
constexpr int kWholeGenes = 1000;

// The mean and sample standard deviation of gene g over the samples of
// columns; false when it has fewer than two or does not vary.
bool gene_moments(const double* data, std::size_t genes, std::size_t g,
                  const std::vector<std::size_t>& columns, double* mean, double* sd) {
  if (columns.size() < 2) return false;
  double sum = 0;
  for (std::size_t s : columns) sum += data[s * genes + g];
  *mean = sum / static_cast<double>(columns.size());
  double ss = 0;
  for (std::size_t s : columns) ss += (data[s * genes + g] - *mean) * (data[s * genes + g] - *mean);
  *sd = std::sqrt(ss / static_cast<double>(columns.size() - 1));
  return *sd > 0 && std::isfinite(*sd);
}

}  // namespace

double sorted_quantile7(const std::vector<double>& v, double p) {
  const double h = (static_cast<double>(v.size()) - 1.0) * p;
  const std::size_t lo = static_cast<std::size_t>(std::floor(h));
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (h - static_cast<double>(lo)) * (v[hi] - v[lo]);
}

namespace {

// q01 and q99 (type-7 quantiles) of at most kSpreadValues of the finite
// values, taken at even steps.
void low_and_high(const double* data, std::size_t values, double* low, double* high) {
  const std::size_t m = std::min(values, static_cast<std::size_t>(kSpreadValues));
  std::vector<double> v;
  v.reserve(m);
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t at =
        m > 1 ? static_cast<std::size_t>(static_cast<double>(k) * static_cast<double>(values - 1) /
                                         static_cast<double>(m - 1))
              : 0;
    if (std::isfinite(data[at])) v.push_back(data[at]);
  }
  *low = *high = 0.0;
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  *low = sorted_quantile7(v, 0.01);
  *high = sorted_quantile7(v, 0.99);
}

}  // namespace

int expression_scale(const double* data, const int* groups, int samples, int genes,
                     KorvelScale* out) {
  const std::size_t ns = static_cast<std::size_t>(samples), ng = static_cast<std::size_t>(genes);
  KorvelScale r{};
  r.scale = data_scale(data, static_cast<long>(ns * ng), &r.largest, &r.skew);
  r.refuse = r.scale == KORVEL_SCALE_LINEAR ? 1 : 0;
  r.bound = r.scale == KORVEL_SCALE_LOG2 ? kNaN : korvel::rule_threshold(KORVEL_RULE_LINEAR_MAX);
  if (r.scale != KORVEL_SCALE_LOG2) {
    *out = r;
    return r.scale;
  }

  std::vector<std::size_t> all, normals;
  for (std::size_t s = 0; s < ns; ++s) {
    all.push_back(s);
    if (groups != nullptr && groups[s] == 0) normals.push_back(s);
  }
  int varying = 0, centred = 0, unit = 0;
  for (std::size_t g = 0; g < ng; ++g) {
    double mean, sd;
    if (!gene_moments(data, ng, g, all, &mean, &sd)) continue;
    ++varying;
    bool at_zero = std::fabs(mean) <= kCentredMean * sd;
    bool unit_sd = std::fabs(sd - 1.0) <= kUnitSd;
    if (!at_zero && gene_moments(data, ng, g, normals, &mean, &sd)) {
      at_zero = std::fabs(mean) <= kCentredMean * sd;
      unit_sd = std::fabs(sd - 1.0) <= kUnitSd;
    }
    centred += at_zero ? 1 : 0;
    unit += at_zero && unit_sd ? 1 : 0;
  }
  r.centred_share = varying > 0 ? static_cast<double>(centred) / varying : 0.0;
  double magnitude = 0;
  for (std::size_t k = 0; k < ns * ng; ++k) {
    if (std::isfinite(data[k])) magnitude = std::max(magnitude, std::fabs(data[k]));
  }
  double q01, q99;
  low_and_high(data, ns * ng, &q01, &q99);
  r.spread = q99 - q01;
  const bool whole = genes >= kWholeGenes;
  if (r.centred_share > kCentredShare) {
    r.scale = static_cast<double>(unit) / varying > kCentredShare ? KORVEL_SCALE_Z_SCORED
                                                                   : KORVEL_SCALE_CENTRED;
    r.refuse = 1;
    r.bound = kCentredShare;
  } else if (magnitude <= kTinyMax) {
    r.scale = KORVEL_SCALE_TINY;
    r.refuse = 1;
    r.bound = kTinyMax;
  } else if (r.largest <= kLog10Max && r.spread <= kLog10Spread) {
    r.scale = KORVEL_SCALE_LOG10;
    r.refuse = whole ? 1 : 0;
    r.bound = kLog10Max;
  } else if (whole && r.largest <= kNaturalLogMax && q01 >= 0) {
    r.scale = KORVEL_SCALE_NATURAL_LOG;
    r.bound = kNaturalLogMax;
  }
  *out = r;
  return r.scale;
}

}  // namespace korvel

extern "C" {

KORVEL_API int korvel_expression_scale(const double* data, const int* groups, int n_samples,
                                       int n_genes, KorvelScale* scale) {
  return korvel::guard("korvel_expression_scale", -1, [&] {
    return korvel::expression_scale(data, groups, n_samples, n_genes, scale);
  });
}

}  // extern "C"
