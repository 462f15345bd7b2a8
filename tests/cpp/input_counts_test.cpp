// RNA-seq counts as the fits take them: the check of a counts table, the
// library sizes, log2 counts per million and the low-count rule.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "korvelv1.h"
#include "model_data.h"

namespace {

TEST(CountsProblem, NamesTheFirstFaultInItsOrder) {
  const double nan = NAN, inf = INFINITY;
  struct Case {
    const char* name;
    std::vector<double> counts;  // 2 samples x 3 genes
    int problem, at;
  };
  const Case cases[] = {
      {"ok, fractional estimates", {0, 40.5, 3, 1, 2, 0}, KORVEL_COUNTS_OK, -1},
      {"not finite before negative", {0, -1, 3, nan, 2, 0}, KORVEL_COUNTS_NOT_FINITE, 3},
      {"infinite", {0, 1, inf, 1, 2, 0}, KORVEL_COUNTS_NOT_FINITE, 2},
      {"negative", {0, 40, 3, 1, -0.5, 0}, KORVEL_COUNTS_NEGATIVE, 4},
      {"a sample without reads", {0, 40, 3, 0, 0, 0}, KORVEL_COUNTS_EMPTY_SAMPLE, 1},
      {"log values", {5.5, 12.25, 3, 1, 30, 0}, KORVEL_COUNTS_LOGGED, -1},
  };
  for (const Case& c : cases) {
    int at = 99;
    EXPECT_EQ(korvel_counts_problem(c.counts.data(), 2, 3, &at), c.problem) << c.name;
    EXPECT_EQ(at, c.at) << c.name;
  }
}

TEST(LogCpm, FromTheLibrarySizesWithAPriorCountOfOneHalf) {
  const double counts[] = {0, 10, 990, 5, 5, 0};  // 2 samples x 3 genes
  double size[2];
  korvel_library_sizes(counts, 2, 3, size);
  EXPECT_EQ(size[0], 1000);
  EXPECT_EQ(size[1], 10);
  double out[6];
  korvel_log_cpm(counts, 2, 3, size, out);
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(out[k], std::log2((counts[k] + 0.5) / (size[k / 3] + 1.0) * 1e6)) << k;
  }
  // The user's library sizes are used as given.
  const double given[2] = {2e6, 2e6};
  korvel_log_cpm(counts, 2, 3, given, out);
  EXPECT_EQ(out[1], std::log2(10.5 / (2e6 + 1.0) * 1e6));
}

// Sample 2 is sample 0 with a tenth of its genes read ten times as often
// (the others with a little noise, as counts come): the trimmed mean of
// M-values sees those others unchanged, so that the effective library sizes
// (size times factor) of samples 0 and 2 agree, within the noise's 1%.
// Sample 1 is sample 0 at twice the depth: the same factor.
TEST(TmmFactors, TheUnchangedGenesKeepTheirCountsPerMillion) {
  const int genes = 400;
  korvel_synth::Stream s(21);
  std::vector<double> counts(3 * genes);
  for (int g = 0; g < genes; ++g) {
    const double c = std::round(200 + 500 * s.uniform());
    counts[g] = c;
    counts[genes + g] = 2 * c;
    counts[2 * genes + g] = g % 10 == 0 ? 10 * c : std::round(c * (1 + 0.05 * s.normal()));
  }
  double size[3], factor[3] = {0, 0, 0};
  korvel_library_sizes(counts.data(), 3, genes, size);
  korvel_tmm_factors(counts.data(), 3, genes, size, factor);
  EXPECT_NEAR(factor[0] * factor[1] * factor[2], 1.0, 1e-12);
  EXPECT_EQ(factor[1], factor[0]);
  EXPECT_GT(size[2] / size[0], 1.5);
  EXPECT_NEAR(size[2] * factor[2] / (size[0] * factor[0]), 1.0, 0.01);
}

// Library sizes of 1e6, so that the least counts per million are 15: a gene
// needs 15 reads in every normal and tumor sample; group 2 takes no part.
TEST(LowCountGenes, FifteenReadsInEverySample) {
  const int samples = 6, genes = 4;
  const int groups[samples] = {0, 0, 0, 1, 1, 2};
  const double counts[samples * genes] = {
      50, 15, 14, 40,  // one row per sample: genes 0 to 3
      50, 15, 60, 40,  //
      50, 15, 60, 0,   //
      50, 15, 60, 40,  //
      50, 15, 60, 40,  //
      0,  0,  0,  40};
  const double size[samples] = {1e6, 1e6, 1e6, 1e6, 1e6, 1e6};
  int low[genes] = {-1, -1, -1, -1};
  EXPECT_EQ(korvel_low_count_genes(counts, groups, samples, genes, size, low), 2);
  EXPECT_EQ(low[0], 0);
  EXPECT_EQ(low[1], 0);  // 15 reads: enough
  EXPECT_EQ(low[2], 1);  // 14 reads in one sample
  EXPECT_EQ(low[3], 1);  // none in one sample
}

// The least counts per million follow the median library size; a sample's
// own size sets its counts per million.
TEST(LowCountGenes, CountsPerMillionOfTheMedianLibrarySize) {
  const int groups[3] = {0, 1, 1};
  const double size[3] = {2e6, 4e6, 8e6};  // median 4e6: 3.75 counts per million
  const double kept[3] = {8, 15, 30};      // 4, 3.75 and 3.75 per million
  const double short_of[3] = {7, 15, 30};  // 3.5 per million in the first
  int flag = -1;
  EXPECT_EQ(korvel_low_count_genes(kept, groups, 3, 1, size, &flag), 0);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(korvel_low_count_genes(short_of, groups, 3, 1, size, &flag), 1);
  EXPECT_EQ(flag, 1);
}

}  // namespace
