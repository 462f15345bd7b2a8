// How many genes inform the purities of the maximum-likelihood fit, and the
// warning where they are too few for its intervals.
//
// Each purity's observed information is a sum of one term per gene (its
// cell in that gene), less what the gene's own two parameters, its tumor
// mean and variance, take of it: on average 2 of the gene's T tumor cells'
// share. So G informative genes give each purity about G (1 - 2 / T) genes'
// worth of information. The information interval takes the estimate for
// normal with that information, which wants a sum of some ten terms at least
// (the rule of about ten observations per estimated parameter; Peduzzi et
// al. 1996, "A simulation study of the number of events per variable in
// logistic regression analysis", J. Clin. Epidemiol. 49, 1373-1379): below
// KORVEL_ML_MIN_GENES_PER_PURITY genes' worth per purity the tool warns. A
// gene informs when its values vary over the tumor samples; one whose tumor
// values are all equal tells nothing of how they mix. With two tumor samples
// each gene's parameters take all of its cells' information, and no number
// of genes is enough.
//
// The results are written all the same: they are the fit's maximum, only its
// precision is not what the intervals say.
// State: none.
#ifndef KORVEL_CLI_GENE_INFORMATION_H
#define KORVEL_CLI_GENE_INFORMATION_H

#include <string>
#include <vector>

#include "tables.h"

namespace korvel_cli {

// Genes whose values are not all equal over the tumor samples, of those the
// fit takes (left_out[g] 1: left out of it; empty: none).
int informative_genes(const Expression& expr, const std::vector<int>& groups,
                      const std::vector<char>& left_out = {});

// The fewest informative genes with which T tumor samples get
// KORVEL_ML_MIN_GENES_PER_PURITY genes' worth per purity; -1 for T <= 2,
// where no number does.
int min_informative_genes(int tumors);

// The warning of purity.tsv for a maximum-likelihood fit on too few
// informative genes, or "".
std::string too_few_genes(const Expression& expr, const std::vector<int>& groups,
                          const std::vector<char>& left_out = {});

}  // namespace korvel_cli

#endif  // KORVEL_CLI_GENE_INFORMATION_H
