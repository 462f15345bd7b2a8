// The exact maximum-likelihood fit: one cell integral (by the cell's shape,
// with the full and the coarse rule), one pass over all cells (without and with
// the information's cross terms), one damped Newton step's solve, whole fits
// at a few sizes; the specified joint fit (3 starts) beside the fit on the
// bundled example's size; and whole fits on every core as tumors x genes grow
// to 500 x 20000. The data come from the shared generator (synth/).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "ml_block_arrow.h"
#include "ml_cell_derivatives.h"
#include "ml_cell_integral.h"
#include "ml_fit.h"
#include "model_data.h"
#include "parallel.h"

namespace {

void set_threads(int n) { korvel_set_threads(&n); }

korvel_synth::ModelData model(int tumors, int genes, bool matched = false, int normals = 8) {
  korvel_synth::ModelSpec spec;
  spec.tumors = tumors;
  spec.genes = genes;
  spec.normals = matched ? std::max(normals, tumors) : normals;
  spec.matched = matched;
  spec.seed = 4242;
  return korvel_synth::draw_model_data(spec);
}

korvel::MlProblem problem_of(const korvel_synth::ModelData& d) {
  korvel::MlProblem p;
  p.data = d.expr.data();
  p.groups = d.groups.data();
  p.samples = static_cast<int>(d.groups.size());
  p.genes = d.genes;
  p.matched = d.matched;
  return p;
}

KorvelMlOptions defaults() {
  KorvelMlOptions o;
  korvel_ml_default_options(&o);
  return o;
}

// The true parameters of a draw, as the fit's point.
korvel::MlPoint truth(const korvel_synth::ModelData& d) {
  korvel::MlPoint x;
  for (double p : d.purity) x.theta.push_back(std::log(p));
  x.mu = d.mu_t;
  for (double v : d.var_t) x.omega.push_back(std::log(v));
  x.log_ratio = std::log(0.01);
  return x;
}

// A damping scale that makes the system positive definite at the truth, as
// the fit's does away from the maximum: each parameter's information
// diagonal, in absolute value, plus 1.
std::vector<double> damping_scale(const korvel::BlockArrow& info) {
  std::vector<double> scale(static_cast<std::size_t>(info.dense) + 2 * static_cast<std::size_t>(info.genes));
  for (int i = 0; i < info.dense; ++i) scale[i] = std::fabs(info.dd[static_cast<std::size_t>(i) * info.dense + i]) + 1;
  for (int g = 0; g < info.genes; ++g) {
    scale[info.dense + 2 * g] = std::fabs(info.gene[3 * g]) + 1;
    scale[info.dense + 2 * g + 1] = std::fabs(info.gene[3 * g + 2]) + 1;
  }
  return scale;
}

// Args: cell shape (0 typical, 1 tumor-dominated, 2 normal-dominated, 3 above
// both parts: two modes possible), 1 for the coarse rule, the moments (0 the
// exact fit's, 1 with the normal part's, 2 with the table of every central
// moment to the sixth order that the empirical-Bayes fit takes).
void BM_cell_integral(benchmark::State& state) {
  static const korvel::MixtureCell kCells[] = {
      {8.2, std::log2(0.5), std::log2(0.5), 8.0, 0.09, 9.0, 0.16},
      {10.9, std::log2(0.95), std::log2(0.05), 6.0, 0.09, 11.0, 0.04},
      {6.05, std::log2(0.05), std::log2(0.95), 6.0, 0.04, 9.0, 0.25},
      {14.0, std::log2(0.5), std::log2(0.5), 8.0, 0.09, 9.0, 0.25}};
  const korvel::MixtureCell& cell = kCells[state.range(0)];
  const bool coarse = state.range(1) != 0;
  const int moments = static_cast<int>(state.range(2));
  korvel::CellWorkspace work;
  korvel::CellPosterior post;
  korvel::CellMomentTable table;
  for (auto _ : state) {
    if (moments == 2) {
      korvel::integrate_cell(cell, work, &post, &table, coarse);
    } else {
      korvel::integrate_cell(cell, true, moments == 1, work, &post, coarse);
    }
    benchmark::DoNotOptimize(post.log_density);
  }
  state.counters["nodes"] = post.nodes;
}
BENCHMARK(BM_cell_integral)
    ->Args({0, 0, 0})->Args({0, 1, 0})->Args({1, 0, 0})->Args({2, 0, 0})->Args({3, 0, 0})
    ->Args({0, 0, 1})->Args({0, 0, 2})->Args({0, 1, 2})->Args({3, 0, 2});

// One cell's derivatives to the third order from its moments (what the
// empirical-Bayes fit's gene profiles take per cell), on a typical cell.
void BM_cell_derivatives(benchmark::State& state) {
  const korvel::MixtureCell cell{8.2, std::log2(0.5), std::log2(0.5), 8.0, 0.09, 9.0, 0.16};
  korvel::CellWorkspace work;
  korvel::CellPosterior post;
  korvel::CellMomentTable table;
  korvel::integrate_cell(cell, work, &post, &table);
  korvel::CellDerivatives d;
  for (auto _ : state) {
    korvel::cell_derivatives(cell, post, table, &d);
    benchmark::DoNotOptimize(d.d3[1][1][1]);
  }
}
BENCHMARK(BM_cell_derivatives);

// One pass over every tumor cell at the true parameters. Args: tumors, genes,
// 1 for the information's cross terms (a Newton pass) or 0 (an EM pass),
// threads (0 = all).
void BM_pass(benchmark::State& state) {
  const auto d = model(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const korvel::MlData data = korvel::prepare_ml_data(problem_of(d), defaults());
  const korvel::MlPoint x = truth(d);
  set_threads(static_cast<int>(state.range(3)));
  korvel::PassRequest req;
  req.cross = state.range(2) != 0;
  korvel::Pass pass;
  for (auto _ : state) {
    korvel::run_pass(data, x, req, &pass);
    benchmark::DoNotOptimize(pass.loglik);
  }
  const double cells = static_cast<double>(d.tumors) * d.genes;
  state.counters["ns_per_cell"] = benchmark::Counter(
      cells * state.iterations() * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_pass)
    ->Args({12, 300, 0, 1})
    ->Args({12, 300, 1, 1})
    ->Args({100, 2000, 1, 1})
    ->Args({100, 2000, 1, 0})
    ->Unit(benchmark::kMillisecond);

// The solve of one damped Newton step (the gene blocks eliminated, the Schur
// complement formed and factored, the step back-substituted). Args: tumors,
// genes, threads.
void BM_newton_step(benchmark::State& state) {
  const auto d = model(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const korvel::MlData data = korvel::prepare_ml_data(problem_of(d), defaults());
  korvel::PassRequest req;
  req.cross = true;
  korvel::Pass pass;
  korvel::run_pass(data, truth(d), req, &pass);
  const korvel::BlockArrow& info = pass.info;
  const std::vector<double>& grad = pass.grad;
  const std::vector<double> scale = damping_scale(info);
  set_threads(static_cast<int>(state.range(2)));
  std::vector<double> delta;
  const std::vector<char> held(grad.size(), 0);
  double increase = 0;
  for (auto _ : state) {
    if (!korvel::damped_step(info, grad, scale, 10.0, held, &delta, &increase)) {
      state.SkipWithError("the damped system is not positive definite");
      break;
    }
  }
}
BENCHMARK(BM_newton_step)
    ->Args({12, 300, 1})
    ->Args({100, 2000, 1})
    ->Args({500, 20000, 0})
    ->Unit(benchmark::kMillisecond);

// The Schur complement alone (the gene blocks eliminated, the Gram matrix of
// their whitened cross terms formed), the one step of order tumors^2 x genes.
// Args: tumors, genes, threads.
void BM_schur_complement(benchmark::State& state) {
  const auto d = model(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const korvel::MlData data = korvel::prepare_ml_data(problem_of(d), defaults());
  korvel::PassRequest req;
  req.cross = true;
  korvel::Pass pass;
  korvel::run_pass(data, truth(d), req, &pass);
  const std::vector<double> scale = damping_scale(pass.info);
  set_threads(static_cast<int>(state.range(2)));
  const std::vector<char> held(pass.grad.size(), 0);
  korvel::Elimination el;
  for (auto _ : state) {
    if (!korvel::eliminate(pass.info, 10.0, scale.data(), held, &el)) {
      state.SkipWithError("a damped gene block is not positive definite");
      break;
    }
  }
  const double entries = 0.5 * state.range(0) * (state.range(0) + 1.0) * state.range(1);
  state.counters["ns_per_entry_gene"] = benchmark::Counter(
      entries * state.iterations() * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_schur_complement)
    ->Args({100, 2000, 1})
    ->Args({500, 4000, 1})
    ->Args({500, 20000, 4})
    ->Args({500, 20000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The Cholesky factor of a dense symmetric positive definite matrix and the
// inverse from it, at the dense sizes of the fits' intervals (the
// empirical-Bayes fit's is four times its tumors). Args: size, threads.
void BM_cholesky_inverse(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  korvel_synth::Stream draw(7);
  std::vector<double> m(static_cast<std::size_t>(n) * n);
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k <= i; ++k) {
      m[static_cast<std::size_t>(i) * n + k] = m[static_cast<std::size_t>(k) * n + i] =
          i == k ? 2.0 : (draw.uniform() - 0.5) / n;
    }
  }
  set_threads(static_cast<int>(state.range(1)));
  for (auto _ : state) {
    std::vector<double> l = m;
    if (!korvel::cholesky(l, n)) {
      state.SkipWithError("not positive definite");
      break;
    }
    benchmark::DoNotOptimize(korvel::inverse_from_cholesky(l, n).data());
  }
}
BENCHMARK(BM_cholesky_inverse)
    ->Args({500, 1})
    ->Args({2000, 1})
    ->Args({2000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Whole fits (3 starts). Args: tumors, genes, 1 for the matched design, threads.
void BM_ml_fit(benchmark::State& state) {
  const auto d = model(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                       state.range(2) != 0);
  set_threads(static_cast<int>(state.range(3)));
  const KorvelMlOptions o = defaults();
  int passes = 0;
  for (auto _ : state) {
    const korvel::MlFit fit = korvel::fit_ml(problem_of(d), o);
    passes = fit.final_fit.evaluations;
    for (const korvel::MlStart& s : fit.starts) passes += s.evaluations;
    benchmark::DoNotOptimize(fit.loglik);
  }
  state.counters["passes"] = passes;
}
BENCHMARK(BM_ml_fit)
    ->Args({12, 300, 0, 1})
    ->Args({12, 300, 0, 0})
    ->Args({12, 300, 1, 1})
    ->Args({30, 300, 0, 1})
    ->Args({30, 1000, 0, 0})
    ->Unit(benchmark::kMillisecond);

// The specified joint fit, 3 starts, on the bundled example's size (8 normal,
// 12 tumor samples, 300 genes), its printing silenced. Args: threads.
void BM_joint_fit_example(benchmark::State& state) {
  const auto d = model(12, 300);
  set_threads(static_cast<int>(state.range(0)));
  korvel_set_output([](int, const char*) {}, nullptr);
  const int samples = static_cast<int>(d.groups.size()), genes = d.genes;
  const int bits = 64, matched = 0, opt = 0, starts = 3, human = 1;
  const std::uint64_t words[3] = {123456789u, 362436069u, 521288629u};
  std::vector<double> ref(2 * static_cast<std::size_t>(genes), 0.0), pi(samples);
  std::vector<double> result(static_cast<std::size_t>(samples) * genes);
  for (auto _ : state) {
    korvelft_seeded(d.expr.data(), d.groups.data(), &samples, &genes, &bits, &matched, &opt,
                    ref.data(), &starts, &human, pi.data(), result.data(), words);
    benchmark::DoNotOptimize(pi.data());
  }
  korvel_set_output(nullptr, nullptr);
}
BENCHMARK(BM_joint_fit_example)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

// The fit on the same data as BM_joint_fit_example. Args: threads.
void BM_ml_fit_example(benchmark::State& state) {
  const auto d = model(12, 300);
  set_threads(static_cast<int>(state.range(0)));
  const KorvelMlOptions o = defaults();
  for (auto _ : state) benchmark::DoNotOptimize(korvel::fit_ml(problem_of(d), o).loglik);
}
BENCHMARK(BM_ml_fit_example)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(10);

// Whole fits on every core as tumors x genes grow (20 normal samples): the
// time per cell tells whether the cost stays linear. Args: tumors, genes.
void BM_ml_scaling(benchmark::State& state) {
  const auto d = model(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), false, 20);
  set_threads(0);
  const KorvelMlOptions o = defaults();
  for (auto _ : state) benchmark::DoNotOptimize(korvel::fit_ml(problem_of(d), o).loglik);
  const double cells = static_cast<double>(d.tumors) * d.genes;
  state.counters["us_per_cell"] = benchmark::Counter(
      cells * state.iterations() * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ml_scaling)
    ->Args({50, 2000})
    ->Args({100, 5000})
    ->Args({250, 10000})
    ->Args({500, 20000})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
