// The standard normal distribution's quantile function (namespace korvel,
// math_normal.cpp). Pure. (The generator's qnorm, unmatched2.cpp, is another
// routine: the normal distribution function, under its exported name.)
#ifndef KORVEL_MATH_NORMAL_H
#define KORVEL_MATH_NORMAL_H

namespace korvel {

// The p quantile of the standard normal distribution, 0 < p < 1: algorithm
// AS 241 (PPND16), to about 1e-16 relative; -/+ infinity at 0 and 1, NaN
// outside [0, 1].
double normal_quantile(double p);

}  // namespace korvel

#endif  // KORVEL_MATH_NORMAL_H
