// The bootstrap of the purities: replicates are refits on the genes its own
// stream picks, reproducible and silent; the percentile interval is R's
// quantile of type 7.
#include <atomic>
#include <cmath>
#include <thread>

#include "ml_fit.h"
#include "model_data.h"
#include "test_support.h"

namespace {

using korvel_test::bits_of;
using korvel_test::OutputCapture;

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

// Each replicate is the method's run on the genes that the bootstrap's own
// stream (the words, the first XOR 0x9e3779b97f4a7c15) picks, replicate after
// replicate, with the run's starts from the words themselves.
TEST(BootstrapTest, ReplicatesAreRunsOnResampledGenes) {
  const Data d = model_data(3);
  for (int method : {0, 1}) {
    SCOPED_TRACE(method);
    OutputCapture capture;
    int status = -1;
    const std::vector<double> boot = bootstrap(d, method, 3, &status);
    ASSERT_EQ(status, KORVEL_DONE);
    EXPECT_EQ(capture.out(), "");

    KissState stream{kWords[0] ^ 0x9e3779b97f4a7c15ULL, kWords[1], kWords[2]};
    for (int b = 0; b < 3; ++b) {
      std::vector<int> pick(static_cast<std::size_t>(d.genes));
      for (int& k : pick) {
        k = std::min(static_cast<int>(static_cast<double>(korvel::kiss_step(stream)) *
                                      std::ldexp(1.0, -64) * d.genes),
                     d.genes - 1);
      }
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
TEST(BootstrapTest, ReproducibleAtAnyThreadCount) {
  const Data d = model_data(8);
  OutputCapture quiet;
  int status = -1;
  int one = 1;
  korvel_set_threads(&one);
  const std::vector<double> a = bootstrap(d, 0, 4, &status);
  int three = 3;
  korvel_set_threads(&three);
  korvel::set_min_block_work(1);
  static int calls = 0;
  std::vector<double> b(a.size());
  status = korvel_bootstrap(d.expr.data(), d.groups.data(), d.samples, d.genes, 0, 0,
                            d.ref.data(), 1, 1, kWords, 4,
                            [](int done, int total) { calls += done <= total ? 1 : 100; },
                            b.data());
  EXPECT_EQ(status, KORVEL_DONE);
  EXPECT_EQ(calls, 4);
  for (std::size_t k = 0; k < a.size(); ++k) EXPECT_EQ(bits_of(a[k]), bits_of(b[k]));
}

TEST(BootstrapTest, RefusalsAndFailuresAreReported) {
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
  korvel_set_output(nullptr, nullptr);
}

TEST(BootstrapTest, PercentileIntervalIsQuantileType7) {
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

TEST(BootstrapTest, MaximumLikelihoodReplicatesAreFitsOnResampledGenes) {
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
  // Replicate 1 by hand: the stream's second set of genes.
  KissState stream{kWords[0] ^ 0x9e3779b97f4a7c15ULL, kWords[1], kWords[2]};
  std::vector<int> pick(static_cast<std::size_t>(2 * d.genes));
  for (int& k : pick) {
    k = std::min(static_cast<int>(static_cast<double>(korvel::kiss_step(stream)) *
                                  std::ldexp(1.0, -64) * d.genes),
                 d.genes - 1);
  }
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

TEST(BootstrapTest, MaximumLikelihoodRefusalsAndInterrupts) {
  Data d = model_data(2);
  int status = -1;
  int two = 2;
  korvel_set_threads(&two);
  korvel_set_output(nullptr, [] { return 1; });
  bootstrap_ml(d, 4, 0, &status);
  EXPECT_EQ(status, KORVEL_INTERRUPTED);
  korvel_set_output(nullptr, nullptr);
  for (int& g : d.groups) g = g == 0 && &g != &d.groups.front() ? 2 : g;  // one normal left
  bootstrap_ml(d, 2, 0, &status);
  EXPECT_EQ(status, KORVEL_REFUSED);
}

// The maximum-likelihood bootstrap mutes its replicates on its own thread
// only: a korvelft run on another thread, made while the bootstrap waits in
// its progress hook between replicates, still prints its lines.
std::atomic<int> g_between{0};  // 1: the bootstrap waits; 2: the run is done
TEST(BootstrapTest, MaximumLikelihoodBootstrapLeavesOtherThreadsAudible) {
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
