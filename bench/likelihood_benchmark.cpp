// The convolution likelihood and one evaluation of the joint fit's objective,
// at several sizes, beside the floor of a grid point: the two exponentials and
// three divisions that each point needs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "workload.h"

namespace {

void set_threads(const benchmark::State& state, int arg) {
  int n = static_cast<int>(state.range(arg));
  korvel_set_threads(&n);
}

// Args: normals, mixed, genes, integration mode, threads (0 = all).
void BM_tdistval(benchmark::State& state) {
  const auto w = korvel_bench::make_workload(static_cast<int>(state.range(0)),
                                             static_cast<int>(state.range(1)),
                                             static_cast<int>(state.range(2)));
  korvel_bench::load_workload(w, static_cast<int>(state.range(3)));
  set_threads(state, 4);
  benchmark::DoNotOptimize(korvel::tdistval());  // builds any per-run caches
  const double points = korvel_bench::grid_points();
  for (auto _ : state) benchmark::DoNotOptimize(korvel::tdistval());
  state.counters["points"] = points;
  state.counters["ns_per_point"] =
      benchmark::Counter(points * state.iterations() * 1e-9, benchmark::Counter::kIsRate |
                                                                 benchmark::Counter::kInvert);
}
BENCHMARK(BM_tdistval)
    ->Args({10, 50, 1000, 1, 1})
    ->Args({10, 50, 1000, 1, 2})
    ->Args({10, 50, 1000, 1, 4})
    ->Args({10, 50, 1000, 1, 0})
    ->Args({10, 100, 1000, 1, 1})
    ->Args({10, 50, 2000, 1, 1})
    ->Args({10, 50, 1000, 2, 1})
    ->Args({10, 50, 1000, 2, 0})
    ->Unit(benchmark::kMillisecond);

// One evaluation of the joint fit's objective (estimates and likelihood).
void BM_objective(benchmark::State& state) {
  const auto w = korvel_bench::make_workload(static_cast<int>(state.range(0)),
                                             static_cast<int>(state.range(1)),
                                             static_cast<int>(state.range(2)));
  korvel_bench::load_workload(w, static_cast<int>(state.range(3)));
  set_threads(state, 4);
  std::vector<double> x(static_cast<std::size_t>(intx), -0.8);
  korvel_set_output([](int, const char*) {}, nullptr);
  benchmark::DoNotOptimize(korvel::nelder_ft(x.data(), intx));
  for (auto _ : state) benchmark::DoNotOptimize(korvel::nelder_ft(x.data(), intx));
  korvel_set_output(nullptr, nullptr);
}
BENCHMARK(BM_objective)
    ->Args({10, 50, 1000, 1, 1})
    ->Args({10, 50, 1000, 1, 2})
    ->Args({10, 50, 1000, 1, 0})
    ->Args({10, 200, 4000, 1, 1})
    ->Args({10, 200, 4000, 1, 0})
    ->Unit(benchmark::kMillisecond);

// The estimators alone, as the objective runs them.
void BM_estimators(benchmark::State& state) {
  const auto w = korvel_bench::make_workload(10, static_cast<int>(state.range(0)),
                                             static_cast<int>(state.range(1)));
  korvel_bench::load_workload(w, 1);
  set_threads(state, 2);
  for (auto _ : state) {
    korvel::getnormal_raw();
    korvel::gettumor_raw(0);
    korvel::getnormal_log();
    benchmark::DoNotOptimize(p->muT[0]);
  }
}
BENCHMARK(BM_estimators)->Args({50, 1000, 1})->Args({50, 1000, 0})->Unit(benchmark::kMillisecond);

// The floor of one grid point: its two exponentials and three divisions, in
// the form the likelihood runs them (the exponentials in one pass, the chained
// divisions vectorised in the next), on operands like the likelihood's.
void BM_point_floor(benchmark::State& state) {
  constexpr int n = 128;
  std::vector<double> u(4096), v(4096), x(4096);
  for (std::size_t k = 0; k < u.size(); ++k) {
    u[k] = -8.0 * static_cast<double>(k) / 4096;
    v[k] = -0.5 - 3.0 * static_cast<double>((k * 37) % 4096) / 4096;
    x[k] = 1.0 + static_cast<double>(k);
  }
  double s_n = 0.7, s_t = 1.3;
  benchmark::DoNotOptimize(s_n);
  benchmark::DoNotOptimize(s_t);
  for (auto _ : state) {
    double sum = 0;
    for (std::size_t first = 0; first < u.size(); first += n) {
      double e1[n], e2[n];
      for (int k = 0; k < n; ++k) {
        e1[k] = std::exp(u[first + k]);
        e2[k] = std::exp(v[first + k]);
      }
#pragma omp simd
      for (int k = 0; k < n; ++k) e1[k] = e1[k] / s_n / x[first + k] / s_t * e2[k];
      for (int k = 0; k < n; ++k) sum += e1[k];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["ns_per_point"] = benchmark::Counter(
      static_cast<double>(u.size()) * state.iterations() * 1e-9,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_point_floor);

}  // namespace
