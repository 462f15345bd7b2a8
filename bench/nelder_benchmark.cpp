// amoeba on cheap objectives, so that the figures measure the minimiser's own
// work per call (ranking, centroid, trial points, shrink) rather than the
// objective's. Args: the dimension n.
#include <benchmark/benchmark.h>

#include <vector>

#include "nelder.h"

namespace {

// Objective calls of the current benchmark, reported per iteration.
long g_calls = 0;

double quadratic(double* x, int n) {
  ++g_calls;
  double f = 0.0;
  for (int j = 0; j < n; ++j) {
    const double d = x[j] - 0.1 * (j + 1);
    f += (j + 1) * d * d;
  }
  return f;
}

double rosenbrock(double* x, int n) {
  ++g_calls;
  double f = 0.0;
  for (int j = 0; j + 1 < n; ++j) {
    const double a = 1.0 - x[j];
    const double b = x[j + 1] - x[j] * x[j];
    f += a * a + 100.0 * b * b;
  }
  return f;
}

template <ObjectiveFn F>
void BM_amoeba(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<double> start(static_cast<std::size_t>(n));
  g_calls = 0;
  for (auto _ : state) {
    for (int j = 0; j < n; ++j) start[static_cast<std::size_t>(j)] = -0.5 - 0.05 * j;
    double v = korvel::amoeba(start.data(), n, F, 1e-10);
    benchmark::DoNotOptimize(v);
    benchmark::DoNotOptimize(start.data());
  }
  state.counters["calls"] =
      benchmark::Counter(static_cast<double>(g_calls), benchmark::Counter::kAvgIterations);
}

BENCHMARK_TEMPLATE(BM_amoeba, quadratic)->Arg(2)->Arg(5)->Arg(10)->Arg(20)->Arg(50);
BENCHMARK_TEMPLATE(BM_amoeba, rosenbrock)->Arg(2)->Arg(5)->Arg(10)->Arg(20);

}  // namespace
