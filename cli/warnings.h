// What korvel says about a fitted result on standard error: when a result is
// no result at all, and the warnings about one that is doubtful. The rules
// behind the warnings that the R package applies too (starts that disagree,
// too few bootstrap replicates, too few informative cells) are the library's
// (the header's "Rules the front ends share").
// State: none.
#ifndef KORVEL_CLI_WARNINGS_H
#define KORVEL_CLI_WARNINGS_H

#include <string>
#include <vector>

#include "results.h"
#include "tables.h"

namespace korvel_cli {

// The line that says why the purities are no fit of the data, or "" when they
// are: the joint fit's objective was flat (every evaluation gave the same
// value, so the minimiser never moved from its random start).
std::string unfitted(const Results& results);

// What korvel warns about a fitted result, one line per problem, each opening
// with the file it concerns: data that cannot inform the purities (tumor
// samples indistinguishable from the normal ones, fewer than two genes that
// vary over them); the starts of the joint fit disagree or stopped
// at the step cap; the maximum-likelihood fit did not converge, or its starts
// converged to different maxima; purities at a bound of the fit; purities
// without an information interval; bootstrap intervals on few replicates, or
// that do not hold their estimate; fewer than half of the mixed cells
// informative (unmatched design); values that are not finite numbers; genes
// without variance.
std::vector<std::string> result_warnings(const Expression& expr, const std::vector<int>& groups,
                                         const Results& results, bool matched);

}  // namespace korvel_cli

#endif  // KORVEL_CLI_WARNINGS_H
