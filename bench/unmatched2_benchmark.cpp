// Cost of one KISS step and of one variate of the normal and gamma samplers,
// the gamma sampler per shape regime (GS below 1, GD with the first set-up case
// up to 3.686, GD with the large-shape case), all from a fixed seed.
#include <benchmark/benchmark.h>

#include <cmath>

#include "generator.h"

namespace {

constexpr KissState kSeed{123456789u, 362436069u, 521288629u};

// Every draw scales by the global M, which is 0 until a run sets it.
void use_64_bit_scale() { M = std::ldexp(1.0, -64); }

void BM_kiss_step(benchmark::State& st) {
  KissState s = kSeed;
  for (auto _ : st) benchmark::DoNotOptimize(korvel::kiss_step(s));
}
BENCHMARK(BM_kiss_step);

void BM_kiss(benchmark::State& st) {
  use_64_bit_scale();
  KissState s = kSeed;
  for (auto _ : st) benchmark::DoNotOptimize(korvel::kiss(&s));
}
BENCHMARK(BM_kiss);

void BM_snorm(benchmark::State& st) {
  use_64_bit_scale();
  KissState s = kSeed;
  for (auto _ : st) benchmark::DoNotOptimize(korvel::snorm(&s));
}
BENCHMARK(BM_snorm);

void BM_snorm2(benchmark::State& st) {
  use_64_bit_scale();
  KissState s = kSeed;
  for (auto _ : st) benchmark::DoNotOptimize(korvel::snorm2(&s));
}
BENCHMARK(BM_snorm2);

// The same shape on every call: the set-up comes from the cache.
void BM_sgamma(benchmark::State& st, double a) {
  use_64_bit_scale();
  KissState s = kSeed;
  for (auto _ : st) benchmark::DoNotOptimize(korvel::sgamma(&s, a));
}
BENCHMARK_CAPTURE(BM_sgamma, gs_a0_5, 0.5);
BENCHMARK_CAPTURE(BM_sgamma, gd_a1, 1.0);
BENCHMARK_CAPTURE(BM_sgamma, gd_a2_5, 2.5);
BENCHMARK_CAPTURE(BM_sgamma, gd_a8, 8.0);
BENCHMARK_CAPTURE(BM_sgamma, gd_a50, 50.0);

// Two shapes in turn: every call recomputes the set-up.
void BM_sgamma_alternating(benchmark::State& st) {
  use_64_bit_scale();
  KissState s = kSeed;
  double a = 2.5;
  for (auto _ : st) {
    benchmark::DoNotOptimize(korvel::sgamma(&s, a));
    a = a == 2.5 ? 2.75 : 2.5;
  }
}
BENCHMARK(BM_sgamma_alternating);

}  // namespace
