// The warning of too few informative genes (see gene_information.h).
#include "gene_information.h"

#include "korvelv1.h"

namespace korvel_cli {

// Packs the values of the genes that stay in the fit, lets korvel_ml_too_few_genes judge them, and
// builds the text from its two outputs. A non-empty left_out is indexed by gene, so it needs an
// entry for each of expr.genes.
std::string too_few_genes(const Expression& expr, const std::vector<int>& groups,
                          const std::vector<char>& left_out) {
  // The values of the genes the fit takes, in the library's layout.
  const std::size_t ng = expr.genes.size();
  // Values lie sample by sample, and dropping genes shortens the stride from ng to genes: with ng
  // 4 and gene 1 left out, sample 2's values at 8, 10 and 11 land at 6, 7 and 8.
  std::vector<double> kept;
  int genes = 0;
  for (std::size_t g = 0; g < ng; ++g) genes += left_out.empty() || left_out[g] == 0 ? 1 : 0;
  kept.reserve(groups.size() * static_cast<std::size_t>(genes));
  for (std::size_t s = 0; s < groups.size(); ++s) {
    for (std::size_t g = 0; g < ng; ++g) {
      if (left_out.empty() || left_out[g] == 0) kept.push_back(expr.values[s * ng + g]);
    }
  }
  int informative = 0, least = 0;
  if (korvel_ml_too_few_genes(kept.data(), groups.data(), static_cast<int>(groups.size()), genes,
                              &informative, &least) == 0) {
    return "";
  }
  int tumors = 0;
  for (int g : groups) tumors += g == kTumor ? 1 : 0;
  // A negative least means that no number of genes suffices, so it must be tested before least is
  // printed as a number.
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
  // The informative genes are counted among the kept ones, but the total in brackets is that of
  // the whole table, left-out genes included.
  return "purity.tsv: the purities rest on " + std::to_string(informative) +
         (informative == 1 ? " informative gene" : " informative genes") + " (of " +
         std::to_string(expr.gene_count()) +
         "; a gene informs when its values vary over the tumor samples), and " + why +
         "; the purities and their intervals are rough";
}

}  // namespace korvel_cli
