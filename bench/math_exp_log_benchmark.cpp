// The portable exponential and logarithm over arrays (as the fits call them,
// a level of quadrature nodes at a time) against the standard library's
// functions in a loop over the same values.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "math_exp_log.h"

namespace {

// Arguments as the cell integral's: e^x of x in [-30, 0], log of 1 + e^-|t|
// in [1, 2]. Args: values per call.
std::vector<double> values(std::size_t n, double lo, double hi) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = lo + (hi - lo) * (static_cast<double>(i) + 0.5) / n;
  return v;
}

void BM_portable_exp(benchmark::State& state) {
  const std::vector<double> x = values(static_cast<std::size_t>(state.range(0)), -30.0, 0.0);
  std::vector<double> y(x.size());
  for (auto _ : state) {
    korvel::portable_exp(x.data(), y.data(), x.size());
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_portable_exp)->Arg(16)->Arg(256);

void BM_std_exp(benchmark::State& state) {
  const std::vector<double> x = values(static_cast<std::size_t>(state.range(0)), -30.0, 0.0);
  std::vector<double> y(x.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = std::exp(x[i]);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_std_exp)->Arg(16)->Arg(256);

void BM_portable_log(benchmark::State& state) {
  const std::vector<double> x = values(static_cast<std::size_t>(state.range(0)), 1.0, 2.0);
  std::vector<double> y(x.size());
  for (auto _ : state) {
    korvel::portable_log(x.data(), y.data(), x.size());
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_portable_log)->Arg(16)->Arg(256);

void BM_std_log(benchmark::State& state) {
  const std::vector<double> x = values(static_cast<std::size_t>(state.range(0)), 1.0, 2.0);
  std::vector<double> y(x.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = std::log(x[i]);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_std_log)->Arg(16)->Arg(256);

}  // namespace
