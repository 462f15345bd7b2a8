// Synthetic data of the benchmarks: log2 expression of normal and tumor
// samples (unmatched design) drawn from the library's model by the shared
// generator (synth/model_data.h), deterministically.
#ifndef KORVEL_BENCH_WORKLOAD_H
#define KORVEL_BENCH_WORKLOAD_H

#include <cmath>
#include <vector>

#include "model_data.h"
#include "run_state.h"

namespace korvel_bench {

using Workload = korvel_synth::ModelData;

// normals pure normal and mixed tumor samples over genes genes, from the
// generator's default seed.
inline Workload make_workload(int normals, int mixed, int genes) {
  korvel_synth::ModelSpec spec;
  spec.normals = normals;
  spec.tumors = mixed;
  spec.genes = genes;
  return korvel_synth::draw_model_data(spec);
}

// Loads a workload into the run state as a run does before its fit, with the
// given integration mode, every proportion at its true value and the
// estimates refreshed as the joint fit's objective leaves them.
inline void load_workload(const Workload& w, int human) {
  korvel::release_run_state();
  nS = w.normals + w.tumors;
  nG = w.genes;
  nOpt = 0;
  nMatched = 0;
  nHuman = human;
  korvel::allocate_run_state();
  korvel::initialSet(p);
  korvel_set_output([](int, const char*) {}, nullptr);
  korvel::load_data(w.expr.data(), w.groups.data(), nullptr);
  korvel_set_output(nullptr, nullptr);
  for (int t = 0; t < w.tumors; ++t) {
    p->pi[w.tumor_column[static_cast<std::size_t>(t)]] = w.purity[static_cast<std::size_t>(t)];
  }
  korvel::getnormal_raw();
  korvel::gettumor_raw(0);
  korvel::getnormal_log();
}

// Grid points that tdistval integrates at the current run state, by its own
// rule.
inline double grid_points() {
  double points = 0;
  for (int i : korvel::mixed_samples()) {
    for (int j = 0; j < nG; ++j) {
      const double y = FD[i][j];
      int n = 0;
      if (korvel::cell_grid_points(j, y, std::log2(y), &n) && n > 0) points += n;
    }
  }
  return points;
}

}  // namespace korvel_bench

#endif  // KORVEL_BENCH_WORKLOAD_H
