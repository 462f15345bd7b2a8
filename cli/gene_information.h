// The warning where too few genes inform the purities of the exact
// likelihood's fits for their intervals: the library's rule
// (korvel_ml_too_few_genes, which says why), on the genes the fit takes.
// The results are written all the same: they are the fit's maximum, only its
// precision is not what the intervals say.
// State: none.
#ifndef KORVEL_CLI_GENE_INFORMATION_H
#define KORVEL_CLI_GENE_INFORMATION_H

#include <string>
#include <vector>

#include "tables.h"

namespace korvel_cli {

// The warning of purity.tsv for a fit of the exact likelihood on too few
// informative genes, or "" (left_out[g] 1: gene g is left out of the fit;
// empty: none is).
std::string too_few_genes(const Expression& expr, const std::vector<int>& groups,
                          const std::vector<char>& left_out = {});

}  // namespace korvel_cli

#endif  // KORVEL_CLI_GENE_INFORMATION_H
