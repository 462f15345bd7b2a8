// The genes that set the purities, chosen from all genes of an experiment,
// and the C entry point korvel_select_genes: the rule that both front ends
// apply when the user gives every gene and names none.
//
// Why a choice, and why this one. The purities rest on the genes whose tumor
// and normal expression differ; most genes of an experiment do not differ,
// and add parameters without information. The genes chosen should differ
// between the mixtures and the normal samples (not merely vary across all
// samples: the genes that vary most are those that differ between tumors),
// and come in both directions alike: where the tumor is above the normal on
// every chosen gene, the purities' level rests on how the model's tumor
// part is spread rather than on the data, and on real cohorts such sets
// biased the purities by -0.10 to -0.32 (those below by +0.03 to +0.20),
// while sets with both directions stayed within 0.1.
//
// The statistic. Per gene, the difference of the mixtures' mean log2 value
// from the normal samples', less the median difference over all eligible
// genes: in the unmatched design Welch's t (Welch 1947, "The generalization
// of 'Student's' problem when several different population variances are
// involved", Biometrika 34, 28-35),
//   t = (mean_T - mean_N - c) / sqrt(v_T / n_T + v_N / n_N),
// with the Welch-Satterthwaite degrees of freedom
//   df = (v_T / n_T + v_N / n_N)^2 / ((v_T / n_T)^2 / (n_T - 1) + (v_N / n_N)^2 / (n_N - 1));
// in the matched design the paired t of each tumor sample's value less its
// patient's normal sample's, less c, with n - 1 degrees of freedom. c, the
// median difference, is what every gene shares: where the mixtures differ
// from the normal samples in their composition or scale (counts per million
// of mixtures whose genes that differ take more of the reads, say), every
// gene seems to differ by as much, and with many samples all of them would
// be found, in one direction. Its one-sided
// p-value in the gene's own direction, P(T_df >= |t|), is half the
// regularised incomplete beta function I_x(df / 2, 1 / 2) at x = df / (df +
// t^2), computed by its continued fraction (Press, Teukolsky, Vetterling &
// Flannery 2007, "Numerical Recipes", 3rd ed., section 6.4).
//
// The rule.
//   1. Per direction (tumor above the normal, tumor below), the genes that
//      differ in it: the Benjamini-Hochberg procedure (Benjamini & Hochberg
//      1995, "Controlling the false discovery rate", JRSS B 57, 289-300) at
//      a false discovery rate of kFdr over the one-sided p-values of that
//      direction of every eligible gene. Taken per direction, a direction
//      without genes that differ gets none by chance, where one procedure
//      over both would lend it the false discoveries that the other
//      direction's many true ones allow.
//   2. Too few: where the two directions hold fewer than kLeastGenes such
//      genes in all, every eligible gene, as when no choice is made (the
//      result says so).
//   3. One direction: where the direction that holds fewer has less than
//      kLeastShare of the other's, what there is of both (at most
//      kMostPerDirection each): a balance would leave too few genes, and the
//      purities' level then rests on the model's tumor part (the front ends
//      warn).
//   4. Balanced: otherwise up to kMostPerDirection of each direction, and of
//      the direction that holds more no more than kBalance times the other's,
//      those with the smallest p-values (ties by the larger |t|, then by the
//      gene's place).
//      Not exactly as many of each: a mixture's log2 value falls by at most
//      log2(1 / (1 - pi)) where the tumor is lower, however much lower, so
//      the genes below are the harder to find, and on data drawn from the
//      model with as many genes of each direction the genes found leaned
//      1.2 to 1 upwards; equal numbers would drop true genes for nothing,
//      while the biases above came from sets of one direction.
//
// State: none; pure functions. Callers: the front ends, through the exported
// name.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "input.h"
#include "base.h"

namespace korvel {
namespace {

// The false discovery rate and the balance, by the accuracy benchmark
// (bench/README.md): on whole gene sets drawn from the model, a rate of 0.05
// with as many genes of each direction found too few genes in small cohorts
// (in development runs the empirical-Bayes fit's RMSE 3.6 times that of the
// true informative genes with 6 tumors, 1.2 to 1.3 times with 12 and 30),
// 0.2 with the larger direction at most 1.5 times the other within 1.1
// times; in the benchmark's run 0.97, 1.07 and 1.18 times with 12, 30 and 6
// tumors. The few genes without a difference that 0.2 lets in cost nothing
// measurable.
constexpr double kFdr = 0.2;
constexpr double kBalance = 1.5;
constexpr int kLeastGenes = 20;
constexpr double kLeastShare = 0.2;
constexpr int kMostPerDirection = 1000;

// The continued fraction of the regularised incomplete beta function I_x(a,
// b), by the modified Lentz method (Numerical Recipes' betacf); it converges
// fast for x < (a + 1) / (a + b + 2).
double beta_fraction(double a, double b, double x) {
  constexpr double kTiny = 1e-300;
  constexpr double kEps = 1e-15;
  const double qab = a + b, qap = a + 1.0, qam = a - 1.0;
  double c = 1.0;
  double d = 1.0 - qab * x / qap;
  if (std::fabs(d) < kTiny) d = kTiny;
  d = 1.0 / d;
  double h = d;
  for (int m = 1; m <= 10000; ++m) {
    const double m2 = 2.0 * m;
    double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
    d = 1.0 + aa * d;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = 1.0 + aa / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1.0 / d;
    h *= d * c;
    aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
    d = 1.0 + aa * d;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = 1.0 + aa / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1.0 / d;
    const double del = d * c;
    h *= del;
    if (std::fabs(del - 1.0) < kEps) break;
  }
  return h;
}

// I_x(a, b) with y = 1 - x given apart, so that neither is formed as 1 less
// the other near 0.
double incomplete_beta(double a, double b, double x, double y) {
  if (x <= 0) return 0.0;
  if (y <= 0) return 1.0;
  const double front =
      std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) +
               b * std::log(y));
  if (x < (a + 1.0) / (a + b + 2.0)) return front * beta_fraction(a, b, x) / a;
  return 1.0 - front * beta_fraction(b, a, y) / b;
}

}  // namespace

double student_t_tail(double t, double df) {
  if (!(df > 0) || std::isnan(t)) return kNaN;
  if (std::isinf(t)) return t > 0 ? 0.0 : 1.0;
  const double t2 = t * t;
  const double tail = 0.5 * incomplete_beta(0.5 * df, 0.5, df / (df + t2), t2 / (df + t2));
  return t >= 0 ? tail : 1.0 - tail;
}

int select_genes(const double* data, const int* groups, int samples, int genes, int matched,
                 const int* eligible, double* statistic, double* p_value, int* direction,
                 int* selected, KorvelSelection* report) {
  const std::size_t ns = static_cast<std::size_t>(samples), ng = static_cast<std::size_t>(genes);
  std::vector<std::size_t> normals, tumors;
  for (std::size_t s = 0; s < ns; ++s) {
    if (groups[s] == 0) normals.push_back(s);
    // A tumor sample of the matched design pairs with the normal sample
    // before it; one that has none takes no part.
    if (groups[s] == 1 && (matched == 0 || (s > 0 && groups[s - 1] == 0))) tumors.push_back(s);
  }
  auto value = [&](std::size_t s, std::size_t g) { return data[s * ng + g]; };
  auto mean_var = [](const std::vector<double>& v, double* mean, double* var) {
    double sum = 0;
    for (double x : v) sum += x;
    *mean = sum / static_cast<double>(v.size());
    double ss = 0;
    for (double x : v) ss += (x - *mean) * (x - *mean);
    *var = ss / static_cast<double>(v.size() - 1);
  };

  // Per gene the difference, its standard error and degrees of freedom.
  std::vector<double> difference(ng, kNaN), error(ng, kNaN), df(ng, kNaN), a, b;
  std::vector<std::size_t> candidates;
  for (std::size_t g = 0; g < ng; ++g) {
    statistic[g] = p_value[g] = kNaN;
    direction[g] = 0;
    selected[g] = 0;
    if (eligible != nullptr && eligible[g] == 0) continue;
    if (matched != 0) {
      a.clear();
      for (std::size_t s : tumors) a.push_back(value(s, g) - value(s - 1, g));
      if (a.size() < 2) continue;
      double m, v;
      mean_var(a, &m, &v);
      difference[g] = m;
      error[g] = std::sqrt(v / static_cast<double>(a.size()));
      df[g] = static_cast<double>(a.size()) - 1.0;
    } else {
      a.clear();
      b.clear();
      for (std::size_t s : tumors) a.push_back(value(s, g));
      for (std::size_t s : normals) b.push_back(value(s, g));
      if (a.size() < 2 || b.size() < 2) continue;
      double mt, vt, mn, vn;
      mean_var(a, &mt, &vt);
      mean_var(b, &mn, &vn);
      const double et = vt / static_cast<double>(a.size()), en = vn / static_cast<double>(b.size());
      difference[g] = mt - mn;
      error[g] = std::sqrt(et + en);
      df[g] = (et + en) * (et + en) /
              (et * et / (static_cast<double>(a.size()) - 1.0) +
               en * en / (static_cast<double>(b.size()) - 1.0));
    }
    if (!std::isfinite(difference[g]) || !(error[g] > 0) || !std::isfinite(error[g]) ||
        !(df[g] > 0)) {
      continue;
    }
    candidates.push_back(g);
  }
  // The statistic, less what every gene shares: the median difference.
  std::vector<double> shared;
  for (std::size_t g : candidates) shared.push_back(difference[g]);
  std::sort(shared.begin(), shared.end());
  const double centre = shared.empty() ? 0.0 : sorted_quantile7(shared, 0.5);
  for (std::size_t g : candidates) {
    statistic[g] = (difference[g] - centre) / error[g];
    p_value[g] = student_t_tail(std::fabs(statistic[g]), df[g]);
  }

  // Per direction, its genes by p-value and the Benjamini-Hochberg discoveries.
  const double m = static_cast<double>(candidates.size());
  std::vector<std::size_t> found[2];
  for (int side = 0; side < 2; ++side) {
    std::vector<std::size_t> order;
    for (std::size_t g : candidates) {
      if (side == 0 ? statistic[g] > 0 : statistic[g] < 0) order.push_back(g);
    }
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
      if (p_value[x] != p_value[y]) return p_value[x] < p_value[y];
      if (std::fabs(statistic[x]) != std::fabs(statistic[y])) {
        return std::fabs(statistic[x]) > std::fabs(statistic[y]);
      }
      return x < y;
    });
    std::size_t k = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (p_value[order[i]] <= static_cast<double>(i + 1) * kFdr / m) k = i + 1;
    }
    order.resize(k);
    for (std::size_t g : order) direction[g] = side == 0 ? 1 : -1;
    found[side] = std::move(order);
  }

  const int up = static_cast<int>(found[0].size()), down = static_cast<int>(found[1].size());
  KorvelSelection r{};
  r.candidates = static_cast<int>(candidates.size());
  r.informative_up = up;
  r.informative_down = down;
  if (up + down < kLeastGenes) {
    r.outcome = KORVEL_SELECTION_TOO_FEW;
  } else if (std::min(up, down) < kLeastShare * std::max(up, down)) {
    r.outcome = KORVEL_SELECTION_ONE_DIRECTION;
    r.selected_up = std::min(up, kMostPerDirection);
    r.selected_down = std::min(down, kMostPerDirection);
  } else {
    r.outcome = KORVEL_SELECTION_BALANCED;
    const int a = std::min(up, kMostPerDirection), b = std::min(down, kMostPerDirection);
    r.selected_up = std::min(a, static_cast<int>(std::floor(kBalance * b)));
    r.selected_down = std::min(b, static_cast<int>(std::floor(kBalance * a)));
  }
  int chosen = 0;
  if (r.outcome == KORVEL_SELECTION_TOO_FEW) {
    for (std::size_t g = 0; g < ng; ++g) {
      selected[g] = eligible == nullptr || eligible[g] != 0 ? 1 : 0;
      chosen += selected[g];
    }
  } else {
    for (int k = 0; k < r.selected_up; ++k) selected[found[0][static_cast<std::size_t>(k)]] = 1;
    for (int k = 0; k < r.selected_down; ++k) selected[found[1][static_cast<std::size_t>(k)]] = 1;
    chosen = r.selected_up + r.selected_down;
  }
  r.selected = chosen;
  if (report != nullptr) *report = r;
  return chosen;
}

}  // namespace korvel

extern "C" {

KORVEL_API int korvel_select_genes(const double* data, const int* groups, int n_samples,
                                   int n_genes, int matched, const int* eligible,
                                   double* statistic, double* p_value, int* direction,
                                   int* selected, KorvelSelection* report) {
  return korvel::guard("korvel_select_genes", -1, [&] {
    return korvel::select_genes(data, groups, n_samples, n_genes, matched, eligible, statistic,
                                p_value, direction, selected, report);
  });
}

}  // extern "C"
