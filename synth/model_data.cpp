// The generator of model_data.h.
#include "model_data.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

namespace korvel_synth {
namespace {

// The least tumor-normal difference of an informative gene of a whole gene
// set (log2).
constexpr double kLeastShift = 0.5;

// Box-Muller (Box & Muller 1958, "A note on the generation of random normal
// deviates", Ann. Math. Statist. 29, 610-611) on uniforms from the top 53 bits
// of mt19937_64, offset by half a step so that they lie strictly inside (0, 1).
class Draws {
 public:
  explicit Draws(std::uint64_t seed) : engine_(seed) {}

  // The 53-bit integer plus a half, times 2^-53. The least value is 2^-54, so the logarithms taken
  // of these uniforms elsewhere stay finite.
  double uniform() {
    return (static_cast<double>(engine_() >> 11) + 0.5) * (1.0 / 9007199254740992.0);
  }

  // Pairs come from two uniforms; the second variate of a pair is kept for
  // the next call.
  double normal() {
    // A call that finds a spare consumes no uniforms, and a uniform() call in between leaves the
    // spare in place. The order of calls on one Draws therefore fixes the whole sequence.
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    // Separate statements fix which uniform is the radius and which the angle. For example, u1 =
    // 0.5 and u2 = 0.25 give r = 1.177 and a quarter turn: 0 is returned and 1.177 kept.
    const double u1 = uniform();
    const double u2 = uniform();
    const double r = std::sqrt(-2.0 * std::log(u1));
    const double a = 6.283185307179586 * u2;
    spare_ = r * std::sin(a);
    has_spare_ = true;
    return r * std::cos(a);
  }

  // Student's t with a whole number df > 2 of degrees of freedom, scaled to
  // variance 1: z / sqrt(chi2 / df), the chi-square a sum of df squared normals.
  // Marsaglia & Tsang's gamma variate of shape a > 0 and scale 1; below a
  // shape of 1, that of a + 1 times u^(1 / a).
  double gamma(double a) {
    // The recursion is one level deep, since a + 1 is at least 1. The inner variate has its own
    // statement so that it is drawn before the uniform of the power.
    if (a < 1.0) {
      const double g = gamma(a + 1.0);
      return g * std::pow(uniform(), 1.0 / a);
    }
    // Here a >= 1, so d is at least 2/3 and the square root is of a positive number.
    const double d = a - 1.0 / 3.0, c = 1.0 / std::sqrt(9.0 * d);
    for (;;) {
      double x, v;
      // Normals at or below -1/c are redrawn, because the cube must be positive for log(v) below.
      // For a = 1, c = 0.408 and x must exceed -2.449.
      do {
        x = normal();
        v = 1.0 + c * x;
      } while (v <= 0.0);
      v = v * v * v;
      const double u = uniform();
      // Cheap polynomial test first; only draws that miss it pay for the two logarithms of the
      // exact test.
      if (u < 1.0 - 0.0331 * x * x * x * x) return d * v;
      if (std::log(u) < 0.5 * x * x + d * (1.0 - v + std::log(v))) return d * v;
    }
  }

  // A Poisson variate of mean lambda >= 0: by inversion (the product of
  // uniforms) below 30, by Hörmann's PTRS above.
  double poisson(double lambda) {
    if (lambda < 30.0) {
      // k counts the factors multiplied in before the product falls to e^-lambda or below. With
      // lambda = 1 the limit is 0.368, and uniforms 0.8, 0.6, 0.5 give products 0.8, 0.48, 0.24,
      // hence k = 2. A mean of 0 gives limit 1 and returns 0 after one uniform.
      const double limit = std::exp(-lambda);
      double k = 0.0, prod = uniform();
      while (prod > limit) {
        k += 1.0;
        prod *= uniform();
      }
      return k;
    }
    // With lambda >= 30, b is at least 14.78, which keeps the divisors b - 3.4 and b - 2 positive.
    const double slam = std::sqrt(lambda), loglam = std::log(lambda);
    const double b = 0.931 + 2.53 * slam, a = -0.059 + 0.02483 * b;
    const double inv_alpha = 1.1239 + 1.1328 / (b - 3.4), vr = 0.9277 - 3.6224 / (b - 2.0);
    for (;;) {
      const double u = uniform() - 0.5, v = uniform();
      const double us = 0.5 - std::fabs(u);
      const double k = std::floor((2.0 * a / us + b) * u + lambda + 0.43);
      // Central proposals are accepted here without logarithms or lgamma.
      if (us >= 0.07 && v <= vr) return k;
      // Negative k must go before the exact test, which takes lgamma(k + 1).
      if (k < 0.0 || (us < 0.013 && v > us)) continue;
      // The right side is the log of the Poisson probability of k, with lgamma(k + 1) for log k!.
      if (std::log(v) + std::log(inv_alpha) - std::log(a / (us * us) + b) <=
          -lambda + k * loglam - std::lgamma(k + 1.0)) {
        return k;
      }
    }
  }

  // Takes df + 1 normals. A t variate has variance df / (df - 2), which the last factor undoes;
  // for df = 5 it is sqrt(0.6) = 0.775. The factor is 0 at df = 2, so callers must pass 3 or more.
  double unit_t(int df) {
    const double z = normal();
    double chi2 = 0.0;
    for (int k = 0; k < df; ++k) {
      const double e = normal();
      chi2 += e * e;
    }
    return z / std::sqrt(chi2 / df) * std::sqrt((df - 2.0) / df);
  }

 private:
  std::mt19937_64 engine_;
  // spare_ is meaningful only while this is true.
  bool has_spare_ = false;
  double spare_ = 0.0;
};

}  // namespace

// The width follows total, not k, so that names of one set have equal length and sort in order: k
// = 7 of 250 gives 007 after the prefix. It is a minimum width, so longer numbers are printed
// whole.
std::string numbered(char prefix, int k, int total) {
  const int width = total >= 100 ? (total >= 1000 ? 4 : 3) : 2;
  char text[24];
  std::snprintf(text, sizeof text, "%c%0*d", prefix, width, k);
  return text;
}

// Draws the gene parameters, purities and normal samples, then the sample-level departures, then
// each tumor and its mixture, and last the counts from the finished columns. Results depend on the
// order of draws within each stream, so a new draw in the middle changes everything after it on
// that stream. A matched spec needs at least as many normals as tumors, since tumor t reads normal
// row t.
ModelData draw_model_data(const ModelSpec& spec) {
  ModelData d;
  const int nn = spec.normals, nt = spec.tumors, ng = spec.genes;
  d.normals = nn;
  d.tumors = nt;
  d.genes = ng;
  d.matched = spec.matched;
  Draws draw(spec.seed);
  // The departures' own stream, so that the model's draws stay as they are.
  Draws odd(spec.seed ^ 0x9e3779b97f4a7c15ULL);
  // The sample-level departures' stream, for the same reason.
  Draws shift(spec.seed ^ 0xbf58476d1ce4e5b9ULL);
  const std::size_t genes = static_cast<std::size_t>(ng);

  struct Gene {
    double mu_n, sd_n, mu_t, sd_t;
  };
  std::vector<Gene> gene(genes);
  for (Gene& g : gene) {
    if (spec.wide_genes) {
      // Log-uniform on [lo, hi]: exp(log lo + u log(hi / lo)).
      g.mu_n = 5.0 + 6.0 * draw.uniform();
      // log(10) is log(1 / 0.1), so this spans 0.1 to 1, and u = 0.5 gives 0.316. The tumor
      // deviation below spans 0.3 to 1.5 in the same way.
      g.sd_n = std::exp(std::log(0.1) + std::log(10.0) * draw.uniform());
      const double z = draw.normal();
      g.mu_t = g.mu_n + (spec.one_direction ? std::fabs(z) : z);
      g.sd_t = std::exp(std::log(0.3) + std::log(5.0) * draw.uniform());
      continue;
    }
    g.mu_n = 5.0 + 6.0 * draw.uniform();
    g.sd_n = 0.15 + 0.3 * draw.uniform();
    const double z = draw.normal();
    if (spec.informative_share < 1.0) {
      // Informative genes of a whole gene set differ by kLeastShift at least.
      const double size = kLeastShift + 1.5 * std::fabs(z);
      g.mu_t = g.mu_n + (spec.one_direction || z >= 0 ? size : -size);
    } else {
      g.mu_t = g.mu_n + 1.5 * (spec.one_direction ? std::fabs(z) : z);
    }
    g.sd_t = 0.15 + 0.35 * draw.uniform();
  }
  d.informative.assign(genes, 1);
  if (spec.informative_share < 1.0) {
    // Spreads the informative genes evenly without using a random number: a gene is marked where
    // the running total k * share passes a whole number. A share of 0.25 marks genes 3, 7, 11 and
    // so on, counted from 0.
    for (std::size_t j = 0; j < genes; ++j) {
      const double k = static_cast<double>(j);
      d.informative[j] = std::floor((k + 1.0) * spec.informative_share) >
                                 std::floor(k * spec.informative_share)
                             ? 1
                             : 0;
      // The parameters were drawn all the same and are overwritten only now, so the choice of
      // genes does not shift the stream.
      if (d.informative[j] == 0) {
        gene[j].mu_t = gene[j].mu_n;
        gene[j].sd_t = gene[j].sd_n;
      }
    }
  }
  d.odd_gene.assign(genes, 0);
  if (spec.odd_gene_fraction > 0) {
    for (int& o : d.odd_gene) o = odd.uniform() < spec.odd_gene_fraction ? 1 : 0;
  }
  d.purity.resize(static_cast<std::size_t>(nt));
  const double span = spec.purity_max - spec.purity_min;
  // The rounded purity is the one used in the mixing below, so the recorded value is exact.
  for (double& p : d.purity) p = std::round(100.0 * (spec.purity_min + span * draw.uniform())) / 100.0;

  std::vector<std::vector<double>> normal_value(static_cast<std::size_t>(nn));
  for (auto& row : normal_value) {
    for (const Gene& g : gene) row.push_back(g.mu_n + g.sd_n * draw.normal());
  }
  const std::size_t tumors = static_cast<std::size_t>(nt);
  d.tumor_offset.assign(tumors, 0.0);
  d.tumor_strength.assign(tumors, 0.0);
  d.mixed_offset.assign(tumors, 0.0);
  d.mixing_array.assign(tumors, -1);
  d.normal_offset.assign(static_cast<std::size_t>(nn), 0.0);
  // Shared mixing arrays exist only for unmatched data with departures; otherwise the count is 0
  // and mixing_array stays -1.
  const int arrays = spec.departures && !spec.matched ? spec.mixing_arrays : 0;
  std::vector<std::vector<double>> mixing_value(static_cast<std::size_t>(arrays));
  if (spec.departures) {
    for (double& a : d.tumor_offset) a = spec.tumor_offset_sd * shift.normal();
    for (double& b : d.tumor_strength) b = spec.tumor_strength_sd * shift.normal();
    for (double& c : d.normal_offset) c = spec.array_offset_sd * shift.normal();
    for (std::size_t s = 0; s < normal_value.size(); ++s) {
      for (double& v : normal_value[s]) v += d.normal_offset[s];
    }
    if (spec.matched) {
      // Only a record: the matched normal's values already carry this offset from the loop above,
      // and the mixing step does not add it again.
      for (std::size_t t = 0; t < tumors; ++t) d.mixed_offset[t] = d.normal_offset[t];
    } else {
      // The mixing arrays' offsets, or each mixture's own.
      std::vector<double> offset(arrays > 0 ? static_cast<std::size_t>(arrays) : tumors);
      for (double& c : offset) c = spec.array_offset_sd * shift.normal();
      for (std::size_t k = 0; k < mixing_value.size(); ++k) {
        for (const Gene& g : gene) {
          mixing_value[k].push_back(g.mu_n + g.sd_n * shift.normal() + offset[k]);
        }
      }
      for (std::size_t t = 0; t < tumors; ++t) {
        // Tumors take the arrays in turn; with 3 arrays, tumor 4 uses array 1.
        const std::size_t k = arrays > 0 ? t % static_cast<std::size_t>(arrays) : t;
        d.mixing_array[t] = arrays > 0 ? static_cast<int>(k) : -1;
        d.mixed_offset[t] = offset[k];
      }
    }
  }
  const int df = static_cast<int>(spec.tumor_t_df);
  std::vector<std::vector<double>> tumor_value(static_cast<std::size_t>(nt));
  d.tumor_log2.reserve(static_cast<std::size_t>(nt) * genes);
  d.normal_log2.reserve(static_cast<std::size_t>(nt) * genes);
  for (int t = 0; t < nt; ++t) {
    const double pi = d.purity[static_cast<std::size_t>(t)];
    for (int j = 0; j < ng; ++j) {
      const Gene& g = gene[static_cast<std::size_t>(j)];
      double n =
          spec.matched ? normal_value[static_cast<std::size_t>(t)][static_cast<std::size_t>(j)]
                       : g.mu_n + g.sd_n * draw.normal();
      // Adds independent noise of variance matched_ratio * sd_n^2, so the normal part in the tumor
      // differs from the matched normal sample.
      if (spec.matched && spec.matched_ratio > 0) {
        n += std::sqrt(spec.matched_ratio) * g.sd_n * odd.normal();
      }
      // This normal is drawn even if one of the next two lines replaces the value, which keeps the
      // main stream in step across settings. An odd gene is uniform within 4 of mu_n in each
      // tumor.
      double tv = g.mu_t + g.sd_t * draw.normal();
      if (df > 2) tv = g.mu_t + g.sd_t * odd.unit_t(df);
      if (d.odd_gene[static_cast<std::size_t>(j)] != 0) tv = g.mu_n - 4.0 + 8.0 * odd.uniform();
      double normal_part = n;
      if (spec.departures) {
        const std::size_t k = static_cast<std::size_t>(t);
        // The strength scales with the gene's mean difference, so a gene with equal means gets the
        // offset alone.
        tv += d.tumor_offset[k] + d.tumor_strength[k] * (g.mu_t - g.mu_n);
        if (d.mixing_array[k] >= 0) {
          const auto& array = mixing_value[static_cast<std::size_t>(d.mixing_array[k])];
          normal_part = array[static_cast<std::size_t>(j)];
        } else if (!spec.matched) {
          normal_part = n + d.mixed_offset[k];
        }
      }
      d.tumor_log2.push_back(tv);
      d.normal_log2.push_back(normal_part);
      // Mixing is done on the linear scale. At purity 0.5, log2 values 4 and 6 are 16 and 64,
      // whose mean 40 gives 5.32.
      tumor_value[static_cast<std::size_t>(t)].push_back(
          std::log2((1.0 - pi) * std::exp2(normal_part) + pi * std::exp2(tv)));
    }
  }
  for (const Gene& g : gene) {
    d.mu_n.push_back(g.mu_n);
    d.var_n.push_back(g.sd_n * g.sd_n);
    d.mu_t.push_back(g.mu_t);
    d.var_t.push_back(g.sd_t * g.sd_t);
  }
  for (int j = 0; j < ng; ++j) d.gene_names.push_back(numbered('G', j + 1, ng));

  d.tumor_column.assign(static_cast<std::size_t>(nt), -1);
  // Names, groups and expr grow together, one sample at a time; gene j of sample s ends up at
  // expr[s * genes + j].
  auto add_column = [&](const std::string& name, const std::vector<double>& values, int group) {
    d.sample_names.push_back(name);
    d.groups.push_back(group);
    d.expr.insert(d.expr.end(), values.begin(), values.end());
  };
  auto normal_column = [&](int s) {
    add_column(numbered('N', s + 1, nn), normal_value[static_cast<std::size_t>(s)], 0);
  };
  auto tumor_column = [&](int t) {
    // Must come before add_column, while the number of samples is still the index of the new
    // column.
    d.tumor_column[static_cast<std::size_t>(t)] = static_cast<int>(d.sample_names.size());
    add_column(numbered('T', t + 1, nt), tumor_value[static_cast<std::size_t>(t)], 1);
  };
  // Matched data puts each normal directly before its tumor, with the unpaired normals at the end.
  if (spec.matched) {
    for (int t = 0; t < nt; ++t) {
      normal_column(t);
      tumor_column(t);
    }
    for (int s = nt; s < nn; ++s) normal_column(s);
  } else {
    for (int s = 0; s < nn; ++s) normal_column(s);
    for (int t = 0; t < nt; ++t) tumor_column(t);
  }
  if (spec.counts_depth > 0) {
    // The counts' own stream, so that the model's draws stay as they are.
    Draws reads(spec.seed ^ 0x94d049bb133111ebULL);
    const double phi = spec.counts_dispersion;
    // The library's other genes, alike in every sample: as many times the
    // mean linear normal level of the genes drawn.
    double level = 0.0;
    for (const Gene& g : gene) level += std::exp2(g.mu_n) / ng;
    const double rest = std::max(0, kLibraryGenes - ng) * level;
    d.counts.resize(d.expr.size());
    d.library_size.resize(d.sample_names.size());
    for (std::size_t s = 0; s < d.sample_names.size(); ++s) {
      const double* x = &d.expr[s * genes];
      double total = rest;
      for (std::size_t j = 0; j < genes; ++j) total += std::exp2(x[j]);
      double reads_here = 0.0;
      for (std::size_t j = 0; j < genes; ++j) {
        const double mean = spec.counts_depth * std::exp2(x[j]) / total;
        // The gamma factor times phi has mean 1 and variance phi, so the count has mean `mean` and
        // variance mean + phi * mean^2. For mean 100 and phi 0.1 the variance is 1100. phi must be
        // positive.
        d.counts[s * genes + j] = reads.poisson(reads.gamma(1.0 / phi) * phi * mean);
        reads_here += d.counts[s * genes + j];
      }
      // The other genes enter with their expected reads, rounded, and not with a random count.
      d.library_size[s] = reads_here + std::round(spec.counts_depth * rest / total);
    }
  }
  return d;
}

struct Stream::State {
  explicit State(std::uint64_t seed) : draws(seed) {}
  Draws draws;
};

Stream::Stream(std::uint64_t seed) : state_(new State(seed)) {}
Stream::~Stream() { delete state_; }
double Stream::uniform() { return state_->draws.uniform(); }
double Stream::normal() { return state_->draws.normal(); }
// Takes df normals from the same state as normal(), so an odd df changes whether a spare waits for
// the next call. A df of 0 returns 0 and draws nothing.
double Stream::chi_square(int df) {
  double sum = 0.0;
  for (int k = 0; k < df; ++k) {
    const double z = state_->draws.normal();
    sum += z * z;
  }
  return sum;
}

// Pearson correlation in two passes, means first. b must have at least as many values as a; empty
// input gives 0 / 0, not a number.
double correlation(const std::vector<double>& a, const std::vector<double>& b) {
  const double n = static_cast<double>(a.size());
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ma += a[i] / n;
    mb += b[i] / n;
  }
  double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return sab / std::sqrt(saa * sbb);
}

}  // namespace korvel_synth
