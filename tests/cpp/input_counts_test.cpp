// RNA-seq counts as the fits take them: the check of a counts table, the
// library sizes, log2 counts per million and the low-count rule.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "korvelv1.h"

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

// Library sizes of 1e6, so that the least counts per million are 10 and the
// smaller group (3 tumor samples) sets how many samples must reach them:
// gene 0 reaches them everywhere, gene 1 in the tumor samples only (kept:
// only the tumor cells express it), gene 2 in two samples only.
TEST(LowCountGenes, TheSmallerGroupsSizeOfSamplesWithTenReads) {
  const int samples = 8, genes = 3;
  const int groups[samples] = {0, 0, 0, 0, 0, 1, 1, 1};
  std::vector<double> counts(static_cast<std::size_t>(samples) * genes, 0.0);
  for (int s = 0; s < samples; ++s) {
    counts[s * genes + 0] = 50;
    counts[s * genes + 1] = groups[s] == 1 ? 12 : 1;
    counts[s * genes + 2] = s < 2 ? 40 : 2;
  }
  const std::vector<double> size(samples, 1e6);
  int low[genes] = {-1, -1, -1};
  EXPECT_EQ(korvel_low_count_genes(counts.data(), groups, samples, genes, size.data(), low), 1);
  EXPECT_EQ(low[0], 0);
  EXPECT_EQ(low[1], 0);
  EXPECT_EQ(low[2], 1);

  // One normal and one tumor sample: ten reads in one of them are enough,
  // but 15 in all are needed over those two; the sample of group 2 counts
  // for neither.
  const int three[3] = {0, 1, 2};
  const double sizes[3] = {1e6, 1e6, 1e6};
  struct Case {
    double counts[3];
    int low;
  };
  const Case cases[] = {{{10, 4, 500}, 1}, {{10, 5, 0}, 0}, {{9, 9, 0}, 1}};
  for (const Case& c : cases) {
    int flag = -1;
    EXPECT_EQ(korvel_low_count_genes(c.counts, three, 3, 1, sizes, &flag), c.low);
    EXPECT_EQ(flag, c.low) << c.counts[0] << " " << c.counts[1];
  }
}

// Groups of more than ten samples need 10 + 0.7 (n - 10) of them: 17 of 20.
TEST(LowCountGenes, LargeGroupsNeedSeventyPercentAboveTen) {
  const int samples = 40;
  std::vector<int> groups(samples);
  for (int s = 0; s < samples; ++s) groups[s] = s < 20 ? 0 : 1;
  const std::vector<double> size(samples, 1e6);
  for (int expressed : {16, 17}) {
    std::vector<double> counts(samples, 0.0);
    for (int s = 0; s < expressed; ++s) counts[s] = 20;
    int low = -1;
    korvel_low_count_genes(counts.data(), groups.data(), samples, 1, size.data(), &low);
    EXPECT_EQ(low, expressed < 17 ? 1 : 0) << expressed;
  }
}

}  // namespace
