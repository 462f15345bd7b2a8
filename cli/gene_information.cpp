// How many genes inform the purities (see gene_information.h).
#include "gene_information.h"

#include "korvelv1.h"

namespace korvel_cli {

// The scan of a gene stops at the first tumor value that differs from the gene's first one, so a
// gene counts once at most. With one tumor sample or none nothing can differ, and the result is 0.
int informative_genes(const Expression& expr, const std::vector<int>& groups,
                      const std::vector<char>& left_out) {
  const std::size_t ng = expr.genes.size();
  int informative = 0;
  for (std::size_t g = 0; g < ng; ++g) {
    if (!left_out.empty() && left_out[g] != 0) continue;
    bool seen = false;
    double first = 0.0;
    for (std::size_t s = 0; s < groups.size(); ++s) {
      if (groups[s] != kTumor) continue;
      // Values lie sample by sample, ng genes to each, so groups must follow the same sample
      // order. With ng = 300, gene 5 of sample 2 is at 605.
      const double v = expr.values[s * ng + g];
      if (!seen) {
        seen = true;
        first = v;
      } else if (v != first) {
        ++informative;
        break;
      }
    }
  }
  return informative;
}

int min_informative_genes(int tumors) {
  if (tumors <= 2) return -1;
  // The least G with G (1 - 2 / T) >= the minimum, that is G (T - 2) >= min T,
  // in whole numbers.
  const long long need = static_cast<long long>(KORVEL_ML_MIN_GENES_PER_PURITY) * tumors;
  // Integer division rounds down, so adding the divisor less one, T - 3, first makes it round up.
  // Were the minimum 10, T = 12 would give need = 120 and (120 + 9) / 10 = 12 genes, and T = 3
  // would give 30.
  return static_cast<int>((need + tumors - 3) / (tumors - 2));
}

std::string too_few_genes(const Expression& expr, const std::vector<int>& groups,
                          const std::vector<char>& left_out) {
  int tumors = 0;
  for (int g : groups) tumors += g == kTumor ? 1 : 0;
  const int informative = informative_genes(expr, groups, left_out);
  const int least = min_informative_genes(tumors);
  // A negative least means that no count suffices, so it must not pass as a bound that any count
  // meets.
  if (least >= 0 && informative >= least) return "";
  const std::string why =
      least < 0 ? "with 2 tumor samples each gene's own tumor mean and variance take all that "
                  "its cells tell, and no number of genes gives the purities' intervals their "
                  "footing"
                : "the intervals want at least " + std::to_string(least) + " with " +
                      std::to_string(tumors) +
                      " tumor samples: each purity's information is a sum over the genes, of "
                      "which each gene's own tumor mean and variance take 2 of its " +
                      std::to_string(tumors) + " cells' share, and below " +
                      std::to_string(KORVEL_ML_MIN_GENES_PER_PURITY) +
                      " genes' worth per purity the intervals' normal approximation fails";
  return "purity.tsv: the purities rest on " + std::to_string(informative) +
         (informative == 1 ? " informative gene" : " informative genes") + " (of " +
         std::to_string(expr.gene_count()) +
         "; a gene informs when its values vary over the tumor samples), and " + why +
         "; the purities and their intervals are rough";
}

}  // namespace korvel_cli
