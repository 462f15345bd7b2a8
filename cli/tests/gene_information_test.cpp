// The warning of too few genes informing the purities: the library's rule on
// the genes the fit takes, and what it says.
#include "gene_information.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel_cli {
namespace {

// Samples N, T1, T2, T3; gene A varies over the tumors, B only between the
// normal sample and the tumors. Left out of the fit, A informs nothing.
TEST(TooFewGenes, TheWarningSaysWhyOnTheGenesTheFitTakes) {
  const Expression e = parse_expression(
      "gene\tN\tT1\tT2\tT3\nA\t5\t6\t7\t6\nB\t1\t4\t4\t4\n", "e.tsv");
  const std::vector<int> groups = {kNormal, kTumor, kTumor, kTumor};
  EXPECT_EQ(too_few_genes(e, groups),
            "purity.tsv: the purities rest on 1 informative gene (of 2; a gene informs when "
            "its values vary over the tumor samples), and the intervals want at least 30 with 3 "
            "tumor samples: each purity's "
            "information is a sum over the genes, of which each gene's own tumor mean and "
            "variance take 2 of its 3 cells' share, and below 10 genes' worth per purity the "
            "intervals' normal approximation fails; the purities and their intervals are rough");
  EXPECT_NE(too_few_genes(e, groups, {1, 0}).find("rest on 0 informative genes (of 2;"),
            std::string::npos);
}

}  // namespace
}  // namespace korvel_cli
