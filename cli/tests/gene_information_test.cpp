// The genes that inform the maximum-likelihood fit's purities, and the least
// number of them for its intervals.
#include "gene_information.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel_cli {
namespace {

TEST(InformativeGenes, AreTheGenesThatVaryOverTheTumorSamples) {
  // Samples N, T1, T2, T3; gene A varies over the tumors, B only between the
  // normal sample and the tumors, C not at all.
  const Expression e = parse_expression(
      "gene\tN\tT1\tT2\tT3\nA\t5\t6\t7\t6\nB\t1\t4\t4\t4\nC\t3\t3\t3\t3\n", "e.tsv");
  EXPECT_EQ(informative_genes(e, {kNormal, kTumor, kTumor, kTumor}), 1);
}

TEST(InformativeGenes, TheLeastForTheIntervalsFallsWithTheTumors) {
  // G (1 - 2 / T) >= 10: 30 genes for 3 tumor samples, 14 for 8, 11 for 100;
  // none suffices for 2.
  const int tumors[] = {2, 3, 4, 8, 12, 100};
  const int least[] = {-1, 30, 20, 14, 12, 11};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(min_informative_genes(tumors[k]), least[k]) << tumors[k];
}

TEST(InformativeGenes, TooFewGetAWarningThatSaysWhy) {
  const Expression e = parse_expression(
      "gene\tN\tT1\tT2\tT3\nA\t5\t6\t7\t6\nB\t1\t4\t4\t4\n", "e.tsv");
  EXPECT_EQ(too_few_genes(e, {kNormal, kTumor, kTumor, kTumor}),
            "purity.tsv: the purities rest on 1 informative gene (of 2; a gene informs when "
            "its values vary over the tumor samples), and the intervals want at least 30 with 3 "
            "tumor samples: each purity's "
            "information is a sum over the genes, of which each gene's own tumor mean and "
            "variance take 2 of its 3 cells' share, and below 10 genes' worth per purity the "
            "intervals' normal approximation fails; the purities and their intervals are rough");
}

}  // namespace
}  // namespace korvel_cli
