// The rules that both front ends (the R package and the command-line tool)
// apply to a fit's results, in one place so that the two cannot disagree:
// when the starts of a fit disagree, when a bootstrap has too few replicates
// for its level and how many to advise, what its intervals say about
// themselves, the information interval and the samples without one, the
// genes without variance, whether a matched layout pairs every tumor
// sample, when too few cells are informative, the thresholds these rules
// use, which method the front ends fit by default, how the matched design
// pairs by patient, which columns of a reference hold its means and
// variances, which genes the exact fits leave out, and which convergence
// problems are warned of with what remedies. (The starts of the exact fit,
// the check of its settings and the pairing of the matched design are the
// fit's own: ml_fit.cpp.)
//
// State: none; every function is pure. Callers: the front ends, through the
// exported names of the header.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "front_end_rules.h"
#include "math_chi_square.h"
#include "math_normal.h"
#include "ml_fit.h"

namespace korvel {
namespace {

// The most a sample's purity may differ between the chosen start of the
// joint fit and another that converged before the starts disagree.
constexpr double kPuritySpread = 0.05;
// Fewer informative cells than this share of the mixed cells is a problem.
constexpr double kInformativeShare = 0.5;
// The level of the likelihood-ratio region that the exact fit's starts are
// compared with.
constexpr double kStartLevel = 0.95;
// Log2 values above this suggest a linear scale (2^30 is about 10^9), and
// with a skew of the values above kLinearSkew they are taken as linear.
constexpr double kLinearMax = 30.0;
constexpr double kLinearSkew = 1.5;
// The skew is taken on at most this many values, at even steps.
constexpr long kSkewValues = 100000;
// A deconvolved value farther than this (log2) outside its gene's observed
// range is implausible.
constexpr double kFarReach = 4.0;
// An interval wider than this says little of its purity: the front ends
// say what makes it wide.
constexpr double kWideInterval = 0.5;
// The bootstrap replicates advised at the usual levels, and the most advised
// at any (the front ends take at most 100000).
constexpr int kAdvisedReplicates = 1000;
constexpr int kMostReplicates = 100000;

// The default method of each design, by the accuracy benchmark
// (bench/README.md): the empirical-Bayes fit where its rows are at least as
// good as the exact fit's, otherwise the exact fit.
constexpr const char* kDefaultUnmatched = "eb";
constexpr const char* kDefaultMatched = "eb";

}  // namespace

// The type-7 quantile of sorted values (R's default).
double sorted_quantile(const std::vector<double>& v, double p) {
  const double h = (static_cast<double>(v.size()) - 1.0) * p;
  const std::size_t lo = static_cast<std::size_t>(std::floor(h));
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (h - static_cast<double>(lo)) * (v[hi] - v[lo]);
}

int data_scale(const double* data, long values, double* largest, double* skew) {
  *largest = -kInf;
  *skew = 0.0;
  if (values <= 0) return KORVEL_SCALE_LOG2;
  for (long k = 0; k < values; ++k) *largest = std::max(*largest, data[k]);
  if (!(*largest > kLinearMax)) return KORVEL_SCALE_LOG2;
  const long m = std::min(values, kSkewValues);
  std::vector<double> v(static_cast<std::size_t>(m));
  for (long k = 0; k < m; ++k) {
    const long at = m > 1 ? static_cast<long>((static_cast<double>(k) * static_cast<double>(values - 1)) /
                                              static_cast<double>(m - 1))
                          : 0;
    v[static_cast<std::size_t>(k)] = data[at];
  }
  std::sort(v.begin(), v.end());
  const double q1 = sorted_quantile(v, 0.01), q50 = sorted_quantile(v, 0.5), q99 = sorted_quantile(v, 0.99);
  *skew = q99 == q50 ? 0.0 : (q99 - q50) / (q50 - q1);
  return *skew > kLinearSkew ? KORVEL_SCALE_LINEAR : KORVEL_SCALE_LARGE;
}

int far_from_observed(const double* deconvolved, const double* data, const int* groups,
                      int samples, int genes, int* per_sample) {
  const std::size_t ns = static_cast<std::size_t>(samples), ng = static_cast<std::size_t>(genes);
  for (std::size_t s = 0; s < ns; ++s) per_sample[s] = 0;
  int far = 0;
  for (std::size_t g = 0; g < ng; ++g) {
    double lo = kInf, hi = -kInf;
    for (std::size_t s = 0; s < ns; ++s) {
      const double v = data[s * ng + g];
      if (std::isfinite(v)) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    }
    for (std::size_t s = 0; s < ns; ++s) {
      if (groups[s] != 1) continue;
      const double v = deconvolved[g * ns + s];
      if (std::isfinite(v) && (v < lo - kFarReach || v > hi + kFarReach)) {
        ++per_sample[s];
        ++far;
      }
    }
  }
  return far;
}

const char* default_method(int matched) { return matched != 0 ? kDefaultMatched : kDefaultUnmatched; }

double rule_threshold(int rule) {
  switch (rule) {
    case KORVEL_RULE_PURITY_SPREAD: return kPuritySpread;
    case KORVEL_RULE_INFORMATIVE_SHARE: return kInformativeShare;
    case KORVEL_RULE_START_LEVEL: return kStartLevel;
    case KORVEL_RULE_LINEAR_MAX: return kLinearMax;
    case KORVEL_RULE_LINEAR_SKEW: return kLinearSkew;
    case KORVEL_RULE_FAR_REACH: return kFarReach;
    case KORVEL_RULE_WIDE_INTERVAL: return kWideInterval;
    default: return kNaN;
  }
}

// Starts stopped at the minimiser's step cap are left out: they did not reach
// an optimum, so their purities say nothing of another one (the cap has a
// warning of its own).
int joint_starts_disagree(int starts, int samples, const double* start_purity,
                          const int* start_capped, int chosen, const int* groups, double* spread,
                          int* apart) {
  int wide = 0;
  for (int j = 0; j < samples; ++j) {
    apart[j] = 0;
    if (groups[j] != 1 || chosen < 0 || chosen >= starts) {
      spread[j] = kNaN;
      continue;
    }
    const double best = start_purity[static_cast<std::size_t>(chosen) * samples + j];
    double d = 0.0;
    for (int k = 0; k < starts; ++k) {
      if (k == chosen || start_capped[k] != 0) continue;
      const double other = start_purity[static_cast<std::size_t>(k) * samples + j];
      d = std::fmax(d, std::fabs(other - best));
    }
    spread[j] = d;
    apart[j] = d > kPuritySpread ? 1 : 0;
    wide += apart[j];
  }
  return wide;
}

// A start that converged to a log-likelihood more than half the chi-square
// quantile below the chosen start's lies outside the chosen purities'
// likelihood-ratio region at kStartLevel (Wilks 1938, "The large-sample
// distribution of the likelihood ratio for testing composite hypotheses",
// Ann. Math. Statist. 9, 60-62: twice the fall of the log-likelihood from its
// maximum to the true purities is about chi-square with one degree of
// freedom per purity). The data then tell the two maxima apart, and a higher
// one may exist that no start reached; maxima closer than that are one as far
// as the data can say. Starts that did not converge say nothing of the
// maxima: the fit may stop those it does not choose.
int ml_starts_disagree(int starts, const double* start_loglik, const int* start_stop, int chosen,
                       int tumors, int* apart) {
  const double limit = 0.5 * chisq_quantile(kStartLevel, tumors);
  int n = 0;
  for (int k = 0; k < starts; ++k) {
    apart[k] = chosen >= 0 && chosen < starts && k != chosen &&
               start_stop[k] == KORVEL_ML_STOP_CONVERGED &&
               start_loglik[chosen] - start_loglik[k] > limit;
    n += apart[k];
  }
  return n;
}

// The percentile bounds at level of n values (R's quantile of type 7) sit at
// h = (n - 1)(1 - level) / 2 order-statistic steps from each end; with h < 1
// each bound interpolates between the two outermost values, so it shows
// where the most extreme replicates fell rather than a quantile.
int bootstrap_too_few(int replicates, double level) {
  return (replicates - 1) * (1.0 - level) / 2.0 < 1.0 ? 1 : 0;
}

// Efron & Tibshirani (1993, "An Introduction to the Bootstrap", Chapman &
// Hall) ask some 1000 replicates of a percentile interval, where 25 to 200
// serve a standard error: its bounds are quantiles far out in the tails,
// which fewer replicates leave noisy. At levels that need more, the advice
// is the least number whose bounds do not rest on the outermost replicates.
int bootstrap_advised(double level) {
  // (n - 1)(1 - level) / 2 >= 1 from about n = 1 + 2 / (1 - level) on; the
  // loop settles the rounding.
  const double least = std::ceil(1.0 + 2.0 / (1.0 - level));
  int n = !(least > kAdvisedReplicates) ? kAdvisedReplicates
          : least < kMostReplicates     ? static_cast<int>(least)
                                        : kMostReplicates;
  while (n < kMostReplicates && bootstrap_too_few(n, level) != 0) ++n;
  return n;
}

int bootstrap_checks(const double* replicate_purity, int replicates, int samples,
                     const int* groups, const double* purity, const double* lower,
                     const double* upper, double level, int* missing, int* outside, int* least) {
  const std::size_t ns = static_cast<std::size_t>(samples);
  *least = 0;
  int found = 0;
  for (std::size_t s = 0; s < ns; ++s) {
    missing[s] = outside[s] = 0;
    if (groups != nullptr && groups[s] != 1) continue;
    int n = 0;
    for (int b = 0; b < replicates; ++b) {
      n += std::isnan(replicate_purity[static_cast<std::size_t>(b) * ns + s]) ? 1 : 0;
    }
    missing[s] = n;
    if (n > 0) found |= KORVEL_BOOTSTRAP_MISSING;
    const int got = replicates - n;
    if (got > 0 && (*least == 0 || got < *least)) *least = got;
    outside[s] = purity[s] < lower[s] || purity[s] > upper[s] ? 1 : 0;
  }
  if (*least > 0 && bootstrap_too_few(*least, level) != 0) {
    // The bounds are the outermost replicates: a purity outside them says
    // little more.
    for (std::size_t s = 0; s < ns; ++s) outside[s] = 0;
    return found | KORVEL_BOOTSTRAP_TOO_FEW;
  }
  for (std::size_t s = 0; s < ns; ++s) {
    if (outside[s] != 0) found |= KORVEL_BOOTSTRAP_OUTSIDE;
  }
  return found;
}

// The Wald interval on the logit scale, where the exact fits' standard
// errors are taken, mapped back: both bounds stay inside (0, 1).
void information_interval(int n, const double* purity, const double* se, double level,
                          double* lower, double* upper) {
  const double z = normal_quantile((1.0 + level) / 2.0);
  for (int k = 0; k < n; ++k) {
    if (!std::isfinite(purity[k]) || !std::isfinite(se[k])) {
      lower[k] = upper[k] = kNaN;
      continue;
    }
    const double logit = std::log(purity[k] / (1.0 - purity[k]));
    const double half = z * se[k];
    lower[k] = 1.0 / (1.0 + std::exp(-(logit - half)));
    upper[k] = 1.0 / (1.0 + std::exp(-(logit + half)));
  }
}

// A purity at a bound has only one side to its interval: the other is the
// end of the unit interval. Its se (korvel_eb_fit's for a purity at a
// bound) is the one-sided bound's distance on the logit scale over the
// standard normal 0.95 quantile, so that at level 0.95 the bound is the
// profile's own, and at another level z_level se from the bound, the
// profile's signed root taken as linear in the logit.
void information_interval_bounded(int n, const double* purity, const double* se,
                                  const int* at_bound, double level, double* lower,
                                  double* upper) {
  information_interval(n, purity, se, level, lower, upper);
  if (at_bound == nullptr) return;
  const double z = normal_quantile(level);
  for (int k = 0; k < n; ++k) {
    if (at_bound[k] == KORVEL_INSIDE || !std::isfinite(lower[k])) continue;
    const double logit = std::log(purity[k] / (1.0 - purity[k]));
    if (at_bound[k] == KORVEL_AT_UPPER) {
      lower[k] = 1.0 / (1.0 + std::exp(-(logit - z * se[k])));
      upper[k] = 1.0;
    } else {
      lower[k] = 0.0;
      upper[k] = 1.0 / (1.0 + std::exp(-(logit + z * se[k])));
    }
  }
}

int ratio_at_bound(double ratio, const KorvelMlOptions& options) {
  if (ratio == options.ratio_lower) return KORVEL_AT_LOWER;
  if (ratio == options.ratio_upper) return KORVEL_AT_UPPER;
  return KORVEL_INSIDE;
}

// The part that dominates the wide intervals: each wide interval's largest
// part votes, and the most votes win (the first part of the table on ties).
int wide_intervals(int samples, const int* groups, const double* lower, const double* upper,
                   const double* parts, int* wide, int* dominant) {
  int n = 0, votes[KORVEL_EB_PARTS] = {};
  for (int s = 0; s < samples; ++s) {
    const bool tumor = groups == nullptr || groups[s] == 1;
    wide[s] = tumor && std::isfinite(lower[s]) && std::isfinite(upper[s]) &&
              upper[s] - lower[s] > kWideInterval;
    if (wide[s] == 0) continue;
    ++n;
    if (parts == nullptr) continue;
    const double* p = parts + static_cast<std::size_t>(s) * KORVEL_EB_PARTS;
    int top = -1;
    for (int k = 0; k < KORVEL_EB_PARTS; ++k) {
      if (std::isfinite(p[k]) && (top < 0 || p[k] > p[top])) top = k;
    }
    if (top >= 0) ++votes[top];
  }
  *dominant = -1;
  for (int k = 0; k < KORVEL_EB_PARTS; ++k) {
    if (votes[k] > 0 && (*dominant < 0 || votes[k] > votes[*dominant])) *dominant = k;
  }
  return n;
}

// The figures are those of the accuracy benchmark's run in bench/README.md
// (median widths of the empirical-Bayes fit's 95% intervals).
const char* wide_intervals_why(int part) {
  switch (part) {
    case KORVEL_EB_PART_DEPARTURES:
      return "most of their variance is the sample-level departures' (var_departures), which "
             "move all genes of a sample together as a change of its purity would; the matched "
             "design, each tumor sample with its own normal sample, takes the normal offsets "
             "out, and more genes on both sides of the tumor-normal difference tell a tumor "
             "offset from a change of purity (on the accuracy benchmark, departures of sd 0.3 "
             "with 4 normal samples gave 12 tumors' intervals 0.54 wide in median, data "
             "without them 0.079, and the matched design's 0.025)";
    case KORVEL_EB_PART_NORMAL:
      return "most of their variance is the normal parameters' sampling error (var_normal), "
             "which more normal samples narrow (on the accuracy benchmark, 30 normal samples "
             "instead of 8 took the median width of 12 tumors' intervals from 0.079 to "
             "0.066)";
    case KORVEL_EB_PART_FACTOR:
      return "most of their variance is the effective-genes factor's (var_factor): genes that "
             "vary together count as fewer, and more genes, from both sides of the "
             "tumor-normal difference, narrow it";
    case KORVEL_EB_PART_GENES:
      return "most of their variance is the genes' own noise (var_genes), which more genes "
             "narrow (on the accuracy benchmark, 1000 genes instead of 300 took the median "
             "width of 12 tumors' intervals from 0.079 to 0.045)";
    default: return "";
  }
}

int eb_limits(int tumors, int genes) {
  return (tumors < KORVEL_EB_MIN_TUMORS ? KORVEL_EB_FEW_TUMORS : 0) |
         (genes < KORVEL_EB_MIN_GENES ? KORVEL_EB_FEW_GENES : 0);
}

int without_interval(int samples, const int* groups, const double* purity, const double* se,
                     const int* at_bound, int* none) {
  int n = 0;
  for (int s = 0; s < samples; ++s) {
    const bool inside = at_bound == nullptr || at_bound[s] == KORVEL_INSIDE;
    const bool tumor = groups == nullptr || groups[s] == 1;
    none[s] = tumor && inside && std::isfinite(purity[s]) && !std::isfinite(se[s]);
    n += none[s];
  }
  return n;
}

int zero_variance(int genes, const double* normal_var, const double* tumor_var,
                  const int* left_out, int* zero) {
  int n = 0;
  for (int g = 0; g < genes; ++g) {
    zero[g] = (left_out == nullptr || left_out[g] == 0) && (normal_var[g] == 0 || tumor_var[g] == 0);
    n += zero[g];
  }
  return n;
}

namespace {

// Whether gene g's values (data as korvel_ml_fit takes them) differ among
// the samples of group.
bool varies(const double* data, const int* groups, int samples, std::size_t genes, std::size_t g,
            int group) {
  const double* first = nullptr;
  for (int s = 0; s < samples; ++s) {
    if (groups[s] != group) continue;
    const double* v = data + static_cast<std::size_t>(s) * genes + g;
    if (first == nullptr) {
      first = v;
    } else if (*v != *first) {
      return true;
    }
  }
  return false;
}

bool has_patient(const char* const* patient, int s) {
  return patient[s] != nullptr && patient[s][0] != '\0';
}

}  // namespace

int pair_by_patient(const int* groups, const char* const* patient, int samples, int* order,
                    int* count, int* at) {
  *at = -1;
  *count = 0;
  for (int s = 0; s < samples; ++s) {
    if (groups[s] == 1 && !has_patient(patient, s)) {
      *at = s;
      return KORVEL_PAIRS_NO_PATIENT;
    }
  }
  // Each patient's samples: its first, its normal and its tumor sample (-1
  // for none), and how many of each.
  struct Samples {
    int first = -1, normal = -1, tumor = -1, normals = 0, tumors = 0;
  };
  std::vector<std::string> names;  // in the order of their first samples
  std::unordered_map<std::string, Samples> of;
  for (int s = 0; s < samples; ++s) {
    if ((groups[s] != 0 && groups[s] != 1) || !has_patient(patient, s)) continue;
    auto [it, fresh] = of.emplace(patient[s], Samples());
    Samples& p = it->second;
    if (fresh) {
      names.push_back(patient[s]);
      p.first = s;
    }
    if (groups[s] == 0) {
      p.normal = s;
      ++p.normals;
    } else {
      p.tumor = s;
      ++p.tumors;
    }
  }
  for (const std::string& name : names) {
    const Samples& p = of[name];
    if (p.normals != 1 || p.tumors != 1) {
      *at = p.first;
      return KORVEL_PAIRS_NOT_ONE_EACH;
    }
  }
  // Columns that pair every tumor sample already must pair the same
  // patients: where they do not, the columns and the patients say different
  // things, and either may be the mistake.
  if (unpaired_tumor(groups, samples) < 0) {
    for (int s = 1; s < samples; ++s) {
      if (groups[s] == 1 &&
          (!has_patient(patient, s - 1) || std::strcmp(patient[s], patient[s - 1]) != 0)) {
        *at = s;
        return KORVEL_PAIRS_COLUMNS_DISAGREE;
      }
    }
  }
  for (int s = 0; s < samples; ++s) {
    if (groups[s] == 0 && !has_patient(patient, s)) order[(*count)++] = s;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const Samples& p = of[name];
    order[(*count)++] = p.normal;
    order[(*count)++] = p.tumor;
  }
  return KORVEL_PAIRS_OK;
}

int reference_columns(const char* const* names, int n, int* kind, int* mean, int* variance) {
  static const char* const kMeans[] = {"mean", "tumor_mean"};
  static const char* const kVariances[] = {"var", "variance", "tumor_var", "tumor_variance"};
  auto kind_of = [](const char* name) {
    std::string lower;
    for (const char* c = name; c != nullptr && *c != '\0'; ++c) {
      lower += static_cast<char>(*c >= 'A' && *c <= 'Z' ? *c - 'A' + 'a' : *c);
    }
    if (std::find(std::begin(kMeans), std::end(kMeans), lower) != std::end(kMeans)) {
      return KORVEL_REFERENCE_MEAN;
    }
    if (std::find(std::begin(kVariances), std::end(kVariances), lower) != std::end(kVariances)) {
      return KORVEL_REFERENCE_VARIANCE;
    }
    return KORVEL_REFERENCE_OTHER;
  };
  *mean = *variance = -1;
  int status = KORVEL_REFERENCE_OK;
  for (int k = 0; k < n; ++k) {
    kind[k] = kind_of(names[k]);
    if (kind[k] == KORVEL_REFERENCE_OTHER) continue;
    int& slot = kind[k] == KORVEL_REFERENCE_MEAN ? *mean : *variance;
    if (slot < 0) {
      slot = k;
    } else if (status == KORVEL_REFERENCE_OK) {
      status = kind[k] == KORVEL_REFERENCE_MEAN ? KORVEL_REFERENCE_TWO_MEANS
                                                : KORVEL_REFERENCE_TWO_VARIANCES;
    }
  }
  if (status != KORVEL_REFERENCE_OK) return status;
  if (*mean < 0 && n == 1 && *variance < 0) *mean = 0;
  return *mean < 0 ? KORVEL_REFERENCE_NO_MEANS : KORVEL_REFERENCE_OK;
}

int constant_genes(const double* data, const int* groups, int samples, int genes, int* constant,
                   double* normal_mean, double* normal_var) {
  const std::size_t ng = static_cast<std::size_t>(genes);
  int n = 0;
  for (std::size_t g = 0; g < ng; ++g) {
    constant[g] =
        !varies(data, groups, samples, ng, g, 0) || !varies(data, groups, samples, ng, g, 1) ? 1 : 0;
    n += constant[g];
    if (constant[g] == 0 || normal_mean == nullptr || normal_var == nullptr) continue;
    // Two passes: the mean, then the squares about it.
    double sum = 0.0, count = 0.0;
    for (int s = 0; s < samples; ++s) {
      if (groups[s] != 0) continue;
      sum += data[static_cast<std::size_t>(s) * ng + g];
      count += 1.0;
    }
    normal_mean[g] = count > 0 ? sum / count : kNaN;
    double squares = 0.0;
    for (int s = 0; s < samples; ++s) {
      if (groups[s] != 0) continue;
      const double e = data[static_cast<std::size_t>(s) * ng + g] - normal_mean[g];
      squares += e * e;
    }
    normal_var[g] = count > 1 ? squares / (count - 1.0) : kNaN;
  }
  return n;
}

// Each purity's observed information is a sum of one term per gene, less the
// share that the gene's own tumor mean and variance take, on average 2 of its
// T tumor cells': G informative genes give a purity about G (1 - 2 / T)
// genes' worth, and a Wald interval wants some ten terms at least (about ten
// observations per estimated parameter; Peduzzi et al. 1996, "A simulation
// study of the number of events per variable in logistic regression
// analysis", J. Clin. Epidemiol. 49, 1373-1379). A gene informs when its
// values vary over the tumor samples.
int ml_too_few_genes(const double* data, const int* groups, int samples, int genes,
                     int* informative, int* least) {
  const std::size_t ng = static_cast<std::size_t>(genes);
  int tumors = 0;
  for (int s = 0; s < samples; ++s) tumors += groups[s] == 1 ? 1 : 0;
  *informative = 0;
  for (std::size_t g = 0; g < ng; ++g)
    *informative += varies(data, groups, samples, ng, g, 1) ? 1 : 0;
  // The least G with G (T - 2) >= min T, in whole numbers; none for T <= 2.
  const long long need = static_cast<long long>(KORVEL_ML_MIN_GENES_PER_PURITY) * tumors;
  *least = tumors <= 2 ? -1 : static_cast<int>((need + tumors - 3) / (tumors - 2));
  return *least < 0 || *informative < *least ? 1 : 0;
}

// What changed the outcome of fits that stopped short, on 50 draws of each
// of the accuracy benchmark's settings (bench/accuracy.cpp): of 34 exact fits
// that did not converge (33 where no step gained, 1 at the step limit), the
// empirical-Bayes fit converged on all 34 and 9 starts instead of 3 on 12 (5
// starts: 3), 400 Newton steps instead of 100 on none; of 9 empirical-Bayes
// fits that kept the exact fit's results for a curvature not positive
// definite, 9 starts gave the step's own result on 5; of 2 whose step did
// not converge, 9 starts brought 1 to converge, and the exact fit converged
// on both. A fit that ran out of Newton steps is told of more steps too: at
// a step limit set low, they let it run on.
int fit_problems(int eb, int converged, int stop, int eb_converged, int eb_problem,
                 int* remedies) {
  int problems = 0;
  const bool exact_stands = eb == 0 || eb_problem == KORVEL_EB_NOT_FINITE;
  remedies[0] = remedies[1] = remedies[2] = remedies[3] = 0;
  if (exact_stands && converged == 0) {
    problems |= KORVEL_PROBLEM_EXACT_NOT_CONVERGED;
    remedies[0] = (stop == KORVEL_ML_STOP_STEP_LIMIT ? KORVEL_REMEDY_MORE_STEPS : 0) |
                  KORVEL_REMEDY_MORE_STARTS | (eb == 0 ? KORVEL_REMEDY_EB : 0);
  }
  if (eb != 0 && eb_problem == KORVEL_EB_NOT_FINITE) {
    problems |= KORVEL_PROBLEM_EB_NOT_FINITE;
    remedies[1] = KORVEL_REMEDY_ML;
  }
  if (eb != 0 && !exact_stands && eb_converged == 0) {
    problems |= KORVEL_PROBLEM_EB_NOT_CONVERGED;
    remedies[2] = KORVEL_REMEDY_MORE_STARTS | KORVEL_REMEDY_ML;
  }
  if (eb != 0 && eb_problem == KORVEL_EB_NOT_POSITIVE) {
    problems |= KORVEL_PROBLEM_EB_NOT_POSITIVE;
    remedies[3] = KORVEL_REMEDY_MORE_STARTS;
  }
  return problems;
}

int few_informative(int informative, int mixed_cells) {
  return mixed_cells > 0 && informative < kInformativeShare * mixed_cells ? 1 : 0;
}

}  // namespace korvel

extern "C" {

KORVEL_API double korvel_chisq_quantile(double p, double df) {
  return korvel::guard("korvel_chisq_quantile", korvel::kNaN,
                       [&] { return korvel::chisq_quantile(p, df); });
}

KORVEL_API double korvel_rule_threshold(int rule) { return korvel::rule_threshold(rule); }

KORVEL_API int korvel_joint_starts_disagree(int starts, int samples, const double* start_purity,
                                            const int* start_capped, int chosen,
                                            const int* groups, double* spread, int* apart) {
  return korvel::joint_starts_disagree(starts, samples, start_purity, start_capped, chosen,
                                       groups, spread, apart);
}

KORVEL_API int korvel_ml_starts_disagree(int starts, const double* start_loglik,
                                         const int* start_stop, int chosen, int tumors,
                                         int* apart) {
  return korvel::ml_starts_disagree(starts, start_loglik, start_stop, chosen, tumors, apart);
}

KORVEL_API int korvel_bootstrap_too_few(int replicates, double level) {
  return korvel::bootstrap_too_few(replicates, level);
}

KORVEL_API int korvel_bootstrap_advised(double level) { return korvel::bootstrap_advised(level); }

KORVEL_API int korvel_bootstrap_checks(const double* replicate_purity, int replicates,
                                       int samples, const int* groups, const double* purity,
                                       const double* lower, const double* upper, double level,
                                       int* missing, int* outside, int* least) {
  return korvel::bootstrap_checks(replicate_purity, replicates, samples, groups, purity, lower,
                                  upper, level, missing, outside, least);
}

KORVEL_API void korvel_information_interval(int n, const double* purity, const double* se,
                                            double level, double* lower, double* upper) {
  korvel::information_interval(n, purity, se, level, lower, upper);
}

KORVEL_API void korvel_information_interval_bounded(int n, const double* purity, const double* se,
                                                    const int* at_bound, double level,
                                                    double* lower, double* upper) {
  korvel::information_interval_bounded(n, purity, se, at_bound, level, lower, upper);
}

KORVEL_API int korvel_eb_limits(int tumors, int genes) { return korvel::eb_limits(tumors, genes); }

KORVEL_API const char* korvel_wide_intervals_why(int part) {
  return korvel::wide_intervals_why(part);
}

KORVEL_API int korvel_ratio_at_bound(double ratio, const KorvelMlOptions* options) {
  return korvel::ratio_at_bound(ratio, korvel::ml_options_or_defaults(options));
}

KORVEL_API int korvel_wide_intervals(int samples, const int* groups, const double* lower,
                                     const double* upper, const double* parts, int* wide,
                                     int* dominant) {
  return korvel::wide_intervals(samples, groups, lower, upper, parts, wide, dominant);
}

KORVEL_API int korvel_without_interval(int samples, const int* groups, const double* purity,
                                       const double* se, const int* at_bound, int* none) {
  return korvel::without_interval(samples, groups, purity, se, at_bound, none);
}

KORVEL_API int korvel_zero_variance(int genes, const double* normal_var, const double* tumor_var,
                                    const int* left_out, int* zero) {
  return korvel::zero_variance(genes, normal_var, tumor_var, left_out, zero);
}

KORVEL_API int korvel_data_scale(const double* data, long values, double* largest, double* skew) {
  return korvel::guard("korvel_data_scale", static_cast<int>(KORVEL_SCALE_LOG2),
                       [&] { return korvel::data_scale(data, values, largest, skew); });
}

KORVEL_API int korvel_far_from_observed(const double* deconvolved, const double* data,
                                        const int* groups, int n_samples, int n_genes,
                                        int* per_sample) {
  return korvel::guard("korvel_far_from_observed", 0, [&] {
    return korvel::far_from_observed(deconvolved, data, groups, n_samples, n_genes, per_sample);
  });
}

KORVEL_API const char* korvel_default_method(int matched) {
  return korvel::guard("korvel_default_method", static_cast<const char*>(nullptr),
                       [&] { return korvel::default_method(matched); });
}

KORVEL_API int korvel_unpaired_tumor(const int* groups, int samples) {
  return korvel::unpaired_tumor(groups, samples);
}

KORVEL_API int korvel_pair_by_patient(const int* groups, const char* const* patient, int samples,
                                      int* order, int* count, int* at) {
  return korvel::guard("korvel_pair_by_patient", -1, [&] {
    return korvel::pair_by_patient(groups, patient, samples, order, count, at);
  });
}

KORVEL_API int korvel_reference_columns(const char* const* names, int n, int* kind, int* mean,
                                        int* variance) {
  return korvel::guard("korvel_reference_columns", -1,
                       [&] { return korvel::reference_columns(names, n, kind, mean, variance); });
}

KORVEL_API int korvel_constant_genes(const double* data, const int* groups, int n_samples,
                                     int n_genes, int* constant, double* normal_mean,
                                     double* normal_var) {
  return korvel::constant_genes(data, groups, n_samples, n_genes, constant, normal_mean,
                                normal_var);
}

KORVEL_API int korvel_ml_too_few_genes(const double* data, const int* groups, int n_samples,
                                       int n_genes, int* informative, int* least) {
  return korvel::ml_too_few_genes(data, groups, n_samples, n_genes, informative, least);
}

KORVEL_API int korvel_fit_problems(int eb, int converged, int stop, int eb_converged,
                                   int eb_problem, int* remedies) {
  return korvel::fit_problems(eb, converged, stop, eb_converged, eb_problem, remedies);
}

KORVEL_API int korvel_few_informative(int informative, int mixed_cells) {
  return korvel::few_informative(informative, mixed_cells);
}

}  // extern "C"

// --- Whether the data can inform the purities at all -------------------------
//
// The tumor samples must differ from the normal ones for any purity to be
// fitted: each gene's values are compared by a rank test, whose z^2 has mean
// 1 exactly when tumor and normal values are exchangeable (the permutation
// variance standardises it), and the mean over the genes is set against
// three standard errors above 1 (korvelv1.h, korvel_degenerate_data).

namespace korvel {
namespace {

// z^2 of the Wilcoxon rank-sum statistic of the tumor values among cells
// (value, 1 for a tumor value), with midranks for ties and the permutation
// variance N T / 12 ((n + 1) - sum(t^3 - t) / (n (n - 1))); -1 when that is
// 0 (all values equal, or one group empty).
double rank_sum_z2(std::vector<std::pair<double, int>>& cells) {
  std::sort(cells.begin(), cells.end());
  const double n = static_cast<double>(cells.size());
  double tumors = 0.0, w = 0.0, ties = 0.0;
  for (std::size_t i = 0; i < cells.size();) {
    std::size_t j = i;
    while (j < cells.size() && cells[j].first == cells[i].first) ++j;
    const double rank = 0.5 * (static_cast<double>(i + 1) + static_cast<double>(j));
    const double t = static_cast<double>(j - i);
    ties += t * t * t - t;
    for (std::size_t k = i; k < j; ++k) {
      if (cells[k].second != 0) {
        tumors += 1.0;
        w += rank;
      }
    }
    i = j;
  }
  const double normals = n - tumors;
  if (n < 2.0) return -1.0;
  const double var = normals * tumors / 12.0 * ((n + 1.0) - ties / (n * (n - 1.0)));
  if (!(var > 0.0)) return -1.0;
  const double e = w - tumors * (n + 1.0) / 2.0;
  return e * e / var;
}

// z^2 of the Wilcoxon signed-rank statistic of the differences d (zeros
// dropped, midranks of |d| for ties, the permutation variance m (m + 1)
// (2m + 1) / 24 - sum(t^3 - t) / 48 of the m that remain); 0 when every
// difference is 0: the pairs agree.
double signed_rank_z2(std::vector<double>& d) {
  d.erase(std::remove(d.begin(), d.end(), 0.0), d.end());
  if (d.empty()) return 0.0;
  std::sort(d.begin(), d.end(), [](double a, double b) { return std::fabs(a) < std::fabs(b); });
  const double m = static_cast<double>(d.size());
  double v = 0.0, ties = 0.0;
  for (std::size_t i = 0; i < d.size();) {
    std::size_t j = i;
    while (j < d.size() && std::fabs(d[j]) == std::fabs(d[i])) ++j;
    const double rank = 0.5 * (static_cast<double>(i + 1) + static_cast<double>(j));
    const double t = static_cast<double>(j - i);
    ties += t * t * t - t;
    for (std::size_t k = i; k < j; ++k) v += d[k] > 0.0 ? rank : 0.0;
    i = j;
  }
  const double var = m * (m + 1.0) * (2.0 * m + 1.0) / 24.0 - ties / 48.0;
  const double e = v - m * (m + 1.0) / 4.0;
  return var > 0.0 ? e * e / var : 0.0;
}

int degenerate_data(const double* data, const int* groups, int samples, int genes, int matched,
                    double* statistic, double* limit, int* used) {
  const std::size_t ng = static_cast<std::size_t>(genes);
  // The largest z^2 that a gene's tumor values can give, all on one side of
  // its normal values: 3 N T / (N + T + 1) for N normal and T tumor values
  // (rank sum), 3 P (P + 1) / (2 (2 P + 1)) for P pairs (signed rank).
  double normals = 0.0, tumors = 0.0, pairs = 0.0;
  for (int s = 0; s < samples; ++s) {
    normals += groups[s] == 0 ? 1.0 : 0.0;
    tumors += groups[s] == 1 ? 1.0 : 0.0;
    pairs += groups[s] == 1 && s > 0 && groups[s - 1] == 0 ? 1.0 : 0.0;
  }
  const double most = matched != 0 ? 3.0 * pairs * (pairs + 1.0) / (2.0 * (2.0 * pairs + 1.0))
                                   : 3.0 * normals * tumors / (normals + tumors + 1.0);
  double sum = 0.0;
  int counted = 0;
  std::vector<std::pair<double, int>> cells;
  std::vector<double> d;
  for (std::size_t g = 0; g < ng; ++g) {
    cells.clear();
    d.clear();
    for (int s = 0; s < samples; ++s) {
      const double v = data[static_cast<std::size_t>(s) * ng + g];
      if ((groups[s] != 0 && groups[s] != 1) || !std::isfinite(v)) continue;
      cells.emplace_back(v, groups[s]);
      if (matched != 0 && groups[s] == 1 && s > 0 && groups[s - 1] == 0) {
        const double u = data[static_cast<std::size_t>(s - 1) * ng + g];
        if (std::isfinite(u)) d.push_back(v - u);
      }
    }
    // A gene whose values are all equal tells nothing either way.
    const bool constant = std::all_of(cells.begin(), cells.end(),
                                      [&](const std::pair<double, int>& c) {
                                        return c.first == cells.front().first;
                                      });
    if (constant) continue;
    const double z2 = matched != 0 ? signed_rank_z2(d) : rank_sum_z2(cells);
    if (z2 < 0.0) continue;
    sum += z2;
    ++counted;
  }
  *used = counted;
  *statistic = counted > 0 ? sum / counted : kNaN;
  *limit = counted > 0 ? 1.0 + std::fmin(3.0 * std::sqrt(2.0 / counted), 0.25 * (most - 1.0))
                       : kNaN;
  int informative = 0, least = 0;
  ml_too_few_genes(data, groups, samples, genes, &informative, &least);
  if (informative < 2) return KORVEL_DEGENERATE_FEW_GENES;
  return counted > 0 && *statistic <= *limit ? KORVEL_DEGENERATE_LIKE_NORMALS
                                             : KORVEL_DEGENERATE_NONE;
}

}  // namespace
}  // namespace korvel

extern "C" KORVEL_API int korvel_degenerate_data(const double* data, const int* groups,
                                                 int n_samples, int n_genes, int matched,
                                                 double* statistic, double* limit, int* genes) {
  *statistic = korvel::kNaN;
  *limit = korvel::kNaN;
  *genes = 0;
  return korvel::guard("korvel_degenerate_data", static_cast<int>(KORVEL_DEGENERATE_NONE), [&] {
    return korvel::degenerate_data(data, groups, n_samples, n_genes, matched, statistic, limit,
                                   genes);
  });
}
