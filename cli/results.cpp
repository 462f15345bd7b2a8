// The results of a korvel run (see results.h).
#include "results.h"

#include "korvelv1.h"

namespace korvel_cli {

// Scans the columns left to right, so the indices come out ascending and without duplicates:
// kTumor at positions 1 and 3 alone gives {1, 3}, no kTumor an empty vector.
std::vector<std::size_t> tumor_samples(const std::vector<int>& groups) {
  std::vector<std::size_t> tumors;
  for (std::size_t s = 0; s < groups.size(); ++s) {
    if (groups[s] == kTumor) tumors.push_back(s);
  }
  return tumors;
}

void information_interval(double purity, double se, double level, double* lower,
                          double* upper) {
  korvel_information_interval(1, &purity, &se, level, lower, upper);
}

}  // namespace korvel_cli
