// The bootstrap of the purities: its genes are uniform draws with
// replacement from a stream of its own, replicates are refits on them,
// reproducible and silent; the percentile interval is R's quantile of type 7.
// Every test leaves the library's settings as it found them
// (LibrarySettingsTest).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "bootstrap.h"
#include "ml_fit.h"
#include "model_data.h"
#include "test_support.h"

namespace {

using korvel_test::bits_of;
using korvel_test::OutputCapture;

class BootstrapTest : public korvel_test::LibrarySettingsTest {};

struct Data {
  std::vector<double> expr;
  std::vector<int> groups;
  std::vector<double> ref;  // genes x 2: the true tumor means, then variances
  int samples = 0;
  int genes = 0;
};

Data model_data(std::uint64_t seed) {
  korvel_synth::ModelSpec spec;
  spec.normals = 4;
  spec.tumors = 3;
  spec.genes = 25;
  spec.seed = seed;
  const korvel_synth::ModelData m = korvel_synth::draw_model_data(spec);
  Data d{m.expr, m.groups, m.mu_t, m.normals + m.tumors, m.genes};
  d.ref.insert(d.ref.end(), m.var_t.begin(), m.var_t.end());
  return d;
}

const std::uint64_t kWords[3] = {123456789, 362436069, 521288629};

std::vector<double> bootstrap(const Data& d, int method, int replicates, int* status) {
  std::vector<double> purity(static_cast<std::size_t>(replicates * d.samples), -7.0);
  *status = korvel_bootstrap(d.expr.data(), d.groups.data(), d.samples, d.genes, 0, method,
                             d.ref.data(), 1, 1, kWords, replicates, nullptr, purity.data());
  return purity;
}

// The genes of the replicates are uniform draws with replacement: every
// index in range, the same for the same words and others for others, each
// replicate its own draw, and over 2000 replicates of 10 genes the counts
// within a chi-square bound (9 degrees of freedom; 27.88 is the 0.999
// quantile, so a fair draw fails once in a thousand seeds, and this one
// passes: the test is deterministic).
TEST_F(BootstrapTest, ResampledGenesAreUniformDrawsWithReplacement) {
  const int genes = 10, replicates = 2000;
  const std::vector<int> index = korvel::resampled_genes(kWords, genes, replicates);
  ASSERT_EQ(index.size(), static_cast<std::size_t>(genes * replicates));
  std::vector<int> count(genes, 0);
  for (int k : index) {
    ASSERT_TRUE(k >= 0 && k < genes) << k;
    ++count[k];
  }
  double chi2 = 0;
  const double expected = static_cast<double>(replicates);
  for (int c : count) chi2 += (c - expected) * (c - expected) / expected;
  EXPECT_LT(chi2, 27.88);
  EXPECT_EQ(korvel::resampled_genes(kWords, genes, replicates), index);
  const std::uint64_t other[3] = {kWords[0] + 1, kWords[1], kWords[2]};
  EXPECT_NE(korvel::resampled_genes(other, genes, 2), korvel::resampled_genes(kWords, genes, 2));
  EXPECT_FALSE(std::equal(index.begin(), index.begin() + genes, index.begin() + genes));
  // The stream is the bootstrap's own: not the draws of a run from the words.
  KissState run_state{kWords[0], kWords[1], kWords[2]};
  const double scale = M;
  M = std::ldexp(1.0, -64);
  std::vector<int> run_draws(genes);
  for (int& k : run_draws) k = runiform_n(genes, &run_state);
  M = scale;
  EXPECT_NE(std::vector<int>(index.begin(), index.begin() + genes), run_draws);
}

// Each replicate is the method's run on its resampled genes (and the
// reference rows alike), with the run's starts from the words themselves;
// it prints nothing.
TEST_F(BootstrapTest, ReplicatesAreRunsOnResampledGenes) {
  const Data d = model_data(3);
  const std::vector<int> index = korvel::resampled_genes(kWords, d.genes, 3);
  for (int method : {0, 1}) {
    SCOPED_TRACE(method);
    OutputCapture capture;
    int status = -1;
    const std::vector<double> boot = bootstrap(d, method, 3, &status);
    ASSERT_EQ(status, KORVEL_DONE);
    EXPECT_EQ(capture.out(), "");
    for (int b = 0; b < 3; ++b) {
      const std::vector<int> pick(index.begin() + b * d.genes, index.begin() + (b + 1) * d.genes);
      std::vector<double> x, ref(2 * d.genes);
      for (int s = 0; s < d.samples; ++s) {
        for (int g = 0; g < d.genes; ++g) x.push_back(d.expr[s * d.genes + pick[g]]);
      }
      for (int g = 0; g < d.genes; ++g) {
        ref[g] = d.ref[pick[g]];
        ref[d.genes + g] = d.ref[d.genes + pick[g]];
      }
      std::vector<double> purity(d.samples, -7.0), result(d.samples * d.genes);
      const int bits = 64, matched = 0, starts = 1, human = 1;
      korvelft_seeded(x.data(), d.groups.data(), &d.samples, &d.genes, &bits, &matched, &method,
                      ref.data(), &starts, &human, purity.data(), result.data(), kWords);
      for (int s = 0; s < d.samples; ++s) {
        const double got = boot[b * d.samples + s];
        if (d.groups[s] == 1) {
          EXPECT_EQ(bits_of(got), bits_of(purity[s])) << "replicate " << b << " sample " << s;
        } else {
          EXPECT_TRUE(std::isnan(got));
        }
      }
    }
  }
}

// Same words, same replicates, at any thread count; the caller's progress hook
// sees every replicate.
int g_calls = 0;
TEST_F(BootstrapTest, ReproducibleAtAnyThreadCount) {
  const Data d = model_data(8);
  OutputCapture quiet;
  int status = -1;
  int one = 1;
  korvel_set_threads(&one);
  const std::vector<double> a = bootstrap(d, 0, 4, &status);
  int three = 3;
  korvel_set_threads(&three);
  korvel::set_min_block_work(1);
  g_calls = 0;
  std::vector<double> b(a.size());
  status = korvel_bootstrap(d.expr.data(), d.groups.data(), d.samples, d.genes, 0, 0,
                            d.ref.data(), 1, 1, kWords, 4,
                            [](int done, int total) { g_calls += done <= total ? 1 : 100; },
                            b.data());
  EXPECT_EQ(status, KORVEL_DONE);
  EXPECT_EQ(g_calls, 4);
  for (std::size_t k = 0; k < a.size(); ++k) EXPECT_EQ(bits_of(a[k]), bits_of(b[k]));
}

TEST_F(BootstrapTest, RefusalsAndFailuresAreReported) {
  const Data d = model_data(1);
  OutputCapture capture;
  std::vector<double> purity(2 * d.samples);
  // No start for the joint fit: the run's own refusal.
  EXPECT_EQ(korvel_bootstrap(d.expr.data(), d.groups.data(), d.samples, d.genes, 0, 0,
                             d.ref.data(), 0, 1, kWords, 2, nullptr, purity.data()),
            KORVEL_REFUSED);
  // Interrupted between replicates.
  korvel_set_output(nullptr, [] { return 1; });
  EXPECT_EQ(korvel_bootstrap(d.expr.data(), d.groups.data(), d.samples, d.genes, 0, 1,
                             d.ref.data(), 1, 1, kWords, 2, nullptr, purity.data()),
            KORVEL_INTERRUPTED);
  int status = -1;
  korvel_status(&status);
  EXPECT_EQ(status, KORVEL_INTERRUPTED);
  EXPECT_EQ(p, nullptr);
}

TEST_F(BootstrapTest, PercentileIntervalIsQuantileType7) {
  struct Case {
    const char* name;
    std::vector<double> values;
    double level, lower, upper;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {"five values", {5, 1, 4, 2, 3}, 0.5, 2, 4},
      {"interpolated", {1, 2, 3, 4}, 0.5, 1.75, 3.25},
      {"not numbers left out", {nan, 1, 2, nan, 3, 4}, 0.5, 1.75, 3.25},
      {"one value", {0.3}, 0.95, 0.3, 0.3},
      {"no number", {nan, nan}, 0.95, nan, nan},
      {"level outside (0, 1)", {1, 2}, 1.0, nan, nan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every other entry, to test the stride.
    std::vector<double> strided;
    for (double v : c.values) strided.insert(strided.end(), {v, -99.0});
    double lower = -1, upper = -1;
    korvel_percentile_interval(strided.data(), static_cast<int>(c.values.size()), 2, c.level,
                               &lower, &upper);
    if (std::isnan(c.lower)) {
      EXPECT_TRUE(std::isnan(lower) && std::isnan(upper));
    } else {
      EXPECT_DOUBLE_EQ(lower, c.lower);
      EXPECT_DOUBLE_EQ(upper, c.upper);
    }
  }
}


// The maximum-likelihood bootstrap: replicate b is korvel_ml_fit on the genes
// of the same stream, at every thread count (side by side or one by one).
std::vector<double> bootstrap_ml(const Data& d, int replicates, int matched, int* status) {
  std::vector<double> purity(static_cast<std::size_t>(replicates * d.samples), -7.0);
  *status = korvel_bootstrap_ml(d.expr.data(), d.groups.data(), d.samples, d.genes, matched,
                                nullptr, kWords, replicates, nullptr, purity.data());
  return purity;
}

TEST_F(BootstrapTest, MaximumLikelihoodReplicatesAreFitsOnResampledGenes) {
  const Data d = model_data(4);
  int status = -1;
  int one = 1;
  korvel_set_threads(&one);
  const std::vector<double> serial = bootstrap_ml(d, 3, 0, &status);
  ASSERT_EQ(status, KORVEL_DONE);
  int three = 3;
  korvel_set_threads(&three);
  const std::vector<double> side_by_side = bootstrap_ml(d, 3, 0, &status);
  ASSERT_EQ(status, KORVEL_DONE);
  for (std::size_t k = 0; k < serial.size(); ++k) {
    EXPECT_EQ(bits_of(serial[k]), bits_of(side_by_side[k]));
  }
  // Replicate 1: the fit on the second set of genes, the same that the
  // bootstrap of the other methods draws.
  const std::vector<int> pick = korvel::resampled_genes(kWords, d.genes, 2);
  std::vector<double> x;
  for (int s = 0; s < d.samples; ++s) {
    for (int g = 0; g < d.genes; ++g) x.push_back(d.expr[s * d.genes + pick[d.genes + g]]);
  }
  std::vector<double> purity(d.samples, -7.0);
  KorvelMlResult r{};
  r.purity = purity.data();
  ASSERT_EQ(korvel_ml_fit(x.data(), d.groups.data(), d.samples, d.genes, 0, nullptr, &r),
            KORVEL_DONE);
  for (int s = 0; s < d.samples; ++s) {
    if (d.groups[s] == 1) {
      EXPECT_EQ(bits_of(serial[d.samples + s]), bits_of(purity[s])) << "sample " << s;
    } else {
      EXPECT_TRUE(std::isnan(serial[d.samples + s]));
    }
  }
}

TEST_F(BootstrapTest, MaximumLikelihoodRefusalsAndInterrupts) {
  Data d = model_data(2);
  int status = -1;
  int two = 2;
  korvel_set_threads(&two);
  korvel_set_output(nullptr, [] { return 1; });
  bootstrap_ml(d, 4, 0, &status);
  EXPECT_EQ(status, KORVEL_INTERRUPTED);
  korvel_set_output(nullptr, nullptr);  // the refusal below must not be interrupted
  for (int& g : d.groups) g = g == 0 && &g != &d.groups.front() ? 2 : g;  // one normal left
  bootstrap_ml(d, 2, 0, &status);
  EXPECT_EQ(status, KORVEL_REFUSED);
}

// The maximum-likelihood bootstrap mutes its replicates on its own thread
// only: a korvelft run on another thread, made while the bootstrap waits in
// its progress hook between replicates, still prints its lines.
std::atomic<int> g_between{0};  // 1: the bootstrap waits; 2: the run is done
TEST_F(BootstrapTest, MaximumLikelihoodBootstrapLeavesOtherThreadsAudible) {
  const Data d = model_data(5);
  int one = 1;
  korvel_set_threads(&one);
  g_between = 0;
  int status = -1;
  std::thread boot([&] {
    std::vector<double> purity(static_cast<std::size_t>(2 * d.samples));
    status = korvel_bootstrap_ml(d.expr.data(), d.groups.data(), d.samples, d.genes, 0, nullptr,
                                 kWords, 2, [](int done, int) {
                                   if (done != 1) return;
                                   g_between = 1;
                                   while (g_between != 2) std::this_thread::yield();
                                 }, purity.data());
  });
  while (g_between != 1) std::this_thread::yield();
  OutputCapture capture;
  std::vector<double> purity(d.samples), result(d.samples * d.genes);
  const int bits = 64, matched = 0, method = 1, starts = 1, human = 1;
  int samples = d.samples, genes = d.genes;
  korvelft_seeded(d.expr.data(), d.groups.data(), &samples, &genes, &bits, &matched, &method,
                  d.ref.data(), &starts, &human, purity.data(), result.data(), kWords);
  const std::string lines = capture.out();
  g_between = 2;
  boot.join();
  EXPECT_EQ(status, KORVEL_DONE);
  EXPECT_NE(lines, "");
}

}  // namespace
