// The bootstrap of the purities (namespace korvel, bootstrap.cpp): replicate
// fits of every method on genes resampled with replacement, and their
// percentile intervals. Who may include it: bootstrap.cpp and the tests; it
// sits above the fits it replicates, and nothing of the library calls it.
#ifndef KORVEL_BOOTSTRAP_H
#define KORVEL_BOOTSTRAP_H

#include <cstdint>
#include <vector>

#include "base.h"

namespace korvel {

// The gene indices of every replicate, replicate b's at b * genes, each
// uniform on 0 ... genes - 1, from the bootstrap's own stream of words (the
// first XOR 0x9e3779b97f4a7c15).
std::vector<int> resampled_genes(const std::uint64_t* words, int genes, int replicates);

int bootstrap_specified(const double* data, const int* groups, int samples, int genes,
                        int matched, int method, const double* ref, int nstart, int human,
                        const std::uint64_t* words, int replicates, KorvelReplicateFn progress,
                        double* purity);
// The exact fit's bootstrap, or with eb the empirical-Bayes fit's.
int bootstrap_ml(const double* data, const int* groups, int samples, int genes, int matched,
                 const KorvelMlOptions* options, const std::uint64_t* words, int replicates,
                 KorvelReplicateFn progress, double* purity, bool eb);
void percentile_interval(const double* values, int n, int stride, double level, double* lower,
                         double* upper);

}  // namespace korvel

#endif  // KORVEL_BOOTSTRAP_H
