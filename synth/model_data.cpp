// The generator of model_data.h.
#include "model_data.h"

#include <cmath>
#include <cstdio>
#include <random>

namespace korvel_synth {
namespace {

// Box-Muller (Box & Muller 1958, "A note on the generation of random normal
// deviates", Ann. Math. Statist. 29, 610-611) on uniforms from the top 53 bits
// of mt19937_64, offset by half a step so that they lie strictly inside (0, 1).
class Draws {
 public:
  explicit Draws(std::uint64_t seed) : engine_(seed) {}

  double uniform() {
    // The shift leaves a 53-bit integer and the factor is 2^-53. The half step lifts an engine
    // value of 0 to 2^-54, so the logarithm in normal() stays finite.
    return (static_cast<double>(engine_() >> 11) + 0.5) * (1.0 / 9007199254740992.0);
  }

  // Pairs come from two uniforms; the second variate of a pair is kept for
  // the next call.
  double normal() {
    // Returning the spare takes no engine step, and a uniform() in between does not discard it.
    // How many uniforms a call uses therefore depends on all earlier normal() calls on the same
    // object.
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    // Separate statements fix which uniform sets the radius and which the angle; inside one
    // expression the order of the two calls would be unspecified.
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
  double unit_t(int df) {
    const double z = normal();
    double chi2 = 0.0;
    for (int k = 0; k < df; ++k) {
      const double e = normal();
      chi2 += e * e;
    }
    // A t variate has variance df / (df - 2), which the last factor cancels: for df = 5 it is
    // sqrt(3/5), about 0.775. At df = 2 it would be 0.
    return z / std::sqrt(chi2 / df) * std::sqrt((df - 2.0) / df);
  }

 private:
  std::mt19937_64 engine_;
  bool has_spare_ = false;
  double spare_ = 0.0;
};

}  // namespace

std::string numbered(char prefix, int k, int total) {
  // A total of 12 gives width 2, 300 gives 3 and 1000 or more gives 4. The width is a minimum, so
  // a k of 10000 prints all five digits.
  const int width = total >= 100 ? (total >= 1000 ? 4 : 3) : 2;
  char text[24];
  std::snprintf(text, sizeof text, "%c%0*d", prefix, width, k);
  return text;
}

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
  const std::size_t genes = static_cast<std::size_t>(ng);

  struct Gene {
    double mu_n, sd_n, mu_t, sd_t;
  };
  std::vector<Gene> gene(genes);
  for (Gene& g : gene) {
    g.mu_n = 5.0 + 6.0 * draw.uniform();
    g.sd_n = 0.15 + 0.3 * draw.uniform();
    g.mu_t = g.mu_n + 1.5 * draw.normal();
    g.sd_t = 0.15 + 0.35 * draw.uniform();
  }
  d.odd_gene.assign(genes, 0);
  if (spec.odd_gene_fraction > 0) {
    for (int& o : d.odd_gene) o = odd.uniform() < spec.odd_gene_fraction ? 1 : 0;
  }
  d.purity.resize(static_cast<std::size_t>(nt));
  const double span = spec.purity_max - spec.purity_min;
  // Rounding comes before the mixing below, so the stored purity is exactly the one used. On the
  // default range a uniform of 0.33 gives 0.4645, stored as 0.46.
  for (double& p : d.purity) p = std::round(100.0 * (spec.purity_min + span * draw.uniform())) / 100.0;

  std::vector<std::vector<double>> normal_value(static_cast<std::size_t>(nn));
  for (auto& row : normal_value) {
    for (const Gene& g : gene) row.push_back(g.mu_n + g.sd_n * draw.normal());
  }
  // The fraction is cut off, so 2.9 becomes 2 and leaves the normal deviations in place.
  const int df = static_cast<int>(spec.tumor_t_df);
  std::vector<std::vector<double>> tumor_value(static_cast<std::size_t>(nt));
  d.tumor_log2.reserve(static_cast<std::size_t>(nt) * genes);
  for (int t = 0; t < nt; ++t) {
    const double pi = d.purity[static_cast<std::size_t>(t)];
    for (int j = 0; j < ng; ++j) {
      const Gene& g = gene[static_cast<std::size_t>(j)];
      // A matched tumor reuses row t of the normal values and takes no draw here, which is why
      // tumors may not exceed normals.
      double n =
          spec.matched ? normal_value[static_cast<std::size_t>(t)][static_cast<std::size_t>(j)]
                       : g.mu_n + g.sd_n * draw.normal();
      if (spec.matched && spec.matched_ratio > 0) {
        n += std::sqrt(spec.matched_ratio) * g.sd_n * odd.normal();
      }
      // This draw is made even when a departure replaces its result below; skipping it would shift
      // every later value of the model's stream.
      double tv = g.mu_t + g.sd_t * draw.normal();
      if (df > 2) tv = g.mu_t + g.sd_t * odd.unit_t(df);
      if (d.odd_gene[static_cast<std::size_t>(j)] != 0) tv = g.mu_n - 4.0 + 8.0 * odd.uniform();
      d.tumor_log2.push_back(tv);
      // Mixing is on the linear scale: with pi = 0.5, n = 3 and tv = 5 it is log2(0.5 * 8 + 0.5 *
      // 32) = log2(20), about 4.32, not 4.
      tumor_value[static_cast<std::size_t>(t)].push_back(
          std::log2((1.0 - pi) * std::exp2(n) + pi * std::exp2(tv)));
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
  auto add_column = [&](const std::string& name, const std::vector<double>& values, int group) {
    d.sample_names.push_back(name);
    d.groups.push_back(group);
    d.expr.insert(d.expr.end(), values.begin(), values.end());
  };
  auto normal_column = [&](int s) {
    add_column(numbered('N', s + 1, nn), normal_value[static_cast<std::size_t>(s)], 0);
  };
  auto tumor_column = [&](int t) {
    // The index is read before add_column appends the name; afterwards it would be one too high.
    d.tumor_column[static_cast<std::size_t>(t)] = static_cast<int>(d.sample_names.size());
    add_column(numbered('T', t + 1, nt), tumor_value[static_cast<std::size_t>(t)], 1);
  };
  // With 3 normals and 2 tumors the columns are N01 T01 N02 T02 N03, so tumor t sits in column 2t
  // + 1. Unmatched, it sits in column nn + t.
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
// Draws come from the same state as normal(), so an odd df can leave a spare that the next
// normal() returns.
double Stream::chi_square(int df) {
  double sum = 0.0;
  for (int k = 0; k < df; ++k) {
    const double z = state_->draws.normal();
    sum += z * z;
  }
  return sum;
}

// The length of a drives both loops, so b needs at least as many values.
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
  // The sums are not divided by n because that factor cancels in the quotient. Empty input gives 0
  // / 0, a NaN.
  return sab / std::sqrt(saa * sbb);
}

}  // namespace korvel_synth
