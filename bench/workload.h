// Synthetic data of the benchmarks: log2 expression of normal and mixed
// samples drawn from the library's own model, deterministically.
//
// Gene g has a normal log2 mean in [5, 9) and a tumor log2 mean two units
// either side of it; a mixed sample's linear value is (1 - pi) N + pi T with
// purities spread over [0.2, 0.8]. The draws come from the library's KISS
// generator (a Box-Muller pair per two normal deviates).
#ifndef KORVEL_BENCH_WORKLOAD_H
#define KORVEL_BENCH_WORKLOAD_H

#include <cmath>
#include <vector>

#include "internal.h"

namespace korvel_bench {

struct Workload {
  int normals = 0;
  int mixed = 0;
  int genes = 0;
  std::vector<double> expr;  // sample s, gene g at s * genes + g (log2)
  std::vector<int> groups;
  std::vector<double> purity;  // true purities of the mixed samples
};

inline Workload make_workload(int normals, int mixed, int genes) {
  Workload w;
  w.normals = normals;
  w.mixed = mixed;
  w.genes = genes;
  KissState s{123456789, 362436069, 521288629};
  const double saved_m = ::M;
  ::M = std::ldexp(1.0, -64);
  auto uniform = [&s] { return korvel::kiss_uniform(s) * 0.999999 + 0.0000005; };
  auto gauss = [&] {
    return std::sqrt(-2 * std::log(uniform())) * std::cos(6.283185307179586 * uniform());
  };
  std::vector<double> mu_n(genes), mu_t(genes);
  for (int g = 0; g < genes; ++g) {
    mu_n[g] = 5 + 4 * uniform();
    mu_t[g] = mu_n[g] + (uniform() < 0.5 ? -2 : 2) + gauss() * 0.5;
  }
  for (int s2 = 0; s2 < normals + mixed; ++s2) {
    const bool is_mixed = s2 >= normals;
    const double pi = is_mixed ? 0.2 + 0.6 * (s2 - normals) / std::max(1, mixed - 1) : 0.0;
    if (is_mixed) w.purity.push_back(pi);
    w.groups.push_back(is_mixed ? 1 : 0);
    for (int g = 0; g < genes; ++g) {
      const double n = std::exp2(mu_n[g] + 0.4 * gauss());
      const double t = std::exp2(mu_t[g] + 0.7 * gauss());
      w.expr.push_back(std::log2(is_mixed ? (1 - pi) * n + pi * t : n));
    }
  }
  ::M = saved_m;
  return w;
}

// Loads a workload into the run state as a run does before its fit, with the
// given integration mode, every proportion at its true value and the
// estimates refreshed as the joint fit's objective leaves them.
inline void load_workload(const Workload& w, int human) {
  korvel::release_run_state();
  nS = w.normals + w.mixed;
  nG = w.genes;
  nOpt = 0;
  nMatched = 0;
  nHuman = human;
  korvel::allocate_run_state();
  korvel::initialSet(p);
  korvel_set_output([](int, const char*) {}, nullptr);
  korvel::load_data(w.expr.data(), w.groups.data(), nullptr);
  korvel_set_output(nullptr, nullptr);
  for (int i = 0; i < w.mixed; ++i) p->pi[w.normals + i] = w.purity[i];
  korvel::getnormal_raw();
  korvel::gettumor_raw(0);
  korvel::getnormal_log();
}

// Grid points that tdistval integrates at the current run state.
inline double grid_points() {
  double points = 0;
  for (int i = 0; i < nS; ++i) {
    if (Dgroup[i] != 1) continue;
    for (int j = 0; j < nG; ++j) {
      const double y = FD[i][j];
      if (nHuman == 1) {
        if (use[j] == 1 && caluse[j] == 1) points += 50;
      } else {
        const double d = std::fabs(std::log2(y) - p->muN[j]);
        if (!(d > 1 && d < 5)) continue;
        const double a = std::fabs(y);
        const double m = a < 8 ? 16 : a < 16 ? 12 : a < 64 ? 8 : a < 256 ? 4 : a < 512 ? 2 : 1;
        const double n = std::round(m * y);
        if (n > 0) points += n;
      }
    }
  }
  return points;
}

}  // namespace korvel_bench

#endif  // KORVEL_BENCH_WORKLOAD_H
