// Moderated per-gene variances: the polygamma functions, the scaled inverse
// chi-square prior fitted across genes and each gene's posterior variance
// (namespace korvel, ml_moderated_variance.cpp). Pure functions.
#ifndef KORVEL_ML_MODERATED_VARIANCE_H
#define KORVEL_ML_MODERATED_VARIANCE_H

#include <vector>

namespace korvel {

double digamma(double x);
double trigamma(double x);
double tetragamma(double x);
// The y > 0 with trigamma(y) = x, for x > 0.
double trigamma_inverse(double x);

// The scaled inverse chi-square prior of the per-gene variances: df (may be
// +infinity: no spread beyond sampling) and scale var; genes the number of
// variances it was fitted to (0: no prior, every variance keeps its own value).
struct VariancePrior {
  double df = 0;
  double var = 0;
  int genes = 0;
};
// Fits the prior to sample variances s2 with df degrees of freedom each.
VariancePrior fit_variance_prior(const std::vector<double>& s2, double df);
// The posterior variance of a gene: (prior.df prior.var + df s2) / (prior.df + df).
double moderated_variance(double s2, double df, const VariancePrior& prior);

}  // namespace korvel

#endif  // KORVEL_ML_MODERATED_VARIANCE_H
