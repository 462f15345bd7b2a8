// The chi-square distribution (namespace korvel, math_chi_square.cpp): the
// regularised incomplete gamma functions and the chi-square quantile. Pure
// functions.
#ifndef KORVEL_MATH_CHI_SQUARE_H
#define KORVEL_MATH_CHI_SQUARE_H

namespace korvel {

// The regularised incomplete gamma functions P(a, x) = gamma(a, x) / Gamma(a)
// and Q(a, x) = 1 - P(a, x), for a > 0 and x >= 0; the smaller of the two is
// summed directly, not taken as 1 minus the other. Relative error: a few
// units in the last place of a |log x| + x + |log Gamma(a)|, the size of the
// terms of the logarithm of x^a e^-x / Gamma(a) (1e-14 for a below 10, 2e-12
// at a = 2500).
void incomplete_gamma(double a, double x, double* p, double* q);

// The p quantile of the chi-square distribution with df > 0 degrees of
// freedom, for 0 < p < 1; NaN for other arguments.
double chisq_quantile(double p, double df);

}  // namespace korvel

#endif  // KORVEL_MATH_CHI_SQUARE_H
