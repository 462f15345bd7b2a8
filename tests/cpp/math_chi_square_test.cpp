// The chi-square distribution against R's pgamma and qchisq, the values
// printed by R 4.2 with 17 digits (pgamma(x, a) and its upper tail;
// qchisq(p, df)).
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

#include "korvelv1.h"
#include "math_chi_square.h"

namespace {

struct GammaCase {
  double a, x, p, q;
};

// Both tails where R gives them as more than 1e-300 (the smaller tail is
// summed directly, not taken as 1 less the other), either side of the switch
// at x = a + 1: to the error of the logarithm of x^a e^-x / Gamma(a), a few
// units in the last place of its terms' size (2e-12 relative at a = 2500).
TEST(IncompleteGamma, MatchesRsPgamma) {
  const GammaCase cases[] = {
      {0.5, 0.1, 0.34527915398142295, 0.65472084601857694},
      {0.5, 2.5, 0.97465268132253169, 0.025347318677468304},
      {1, 1, 0.63212055882855767, 0.36787944117144233},
      {1, 4, 0.98168436111126578, 0.018315638888734179},
      {3, 0.1, 0.0001546530702646717, 0.99984534692973537},
      {3, 10, 0.9972306042844884, 0.0027693957155115767},
      {10, 0.1, 2.5163478067703169e-17, 1},
      {10, 31, 0.99999652352525259, 3.4764747474036939e-06},
      {100, 0.1, 9.7050348771256882e-259, 1},
      {100, 100, 0.51329879827914882, 0.48670120172085113},
      {100, 301, 1, 7.204737538161125e-42},
      {2500, 2500, 0.50265962110765483, 0.49734037889234511},
  };
  for (const GammaCase& c : cases) {
    double p = -1, q = -1;
    korvel::incomplete_gamma(c.a, c.x, &p, &q);
    const double size = c.a * std::fabs(std::log(c.x)) + c.x + std::fabs(std::lgamma(c.a));
    const double tolerance = 1e-15 * (1.0 + size);
    EXPECT_NEAR(p, c.p, tolerance * c.p) << c.a << ", " << c.x;
    EXPECT_NEAR(q, c.q, tolerance * c.q) << c.a << ", " << c.x;
  }
}

struct QuantileCase {
  double p, df, quantile;
};

// The 0.95 quantile over the degrees of freedom that the exact fit's rule
// meets (one per tumor sample: 2 to some thousands) and beyond, and other
// levels, to 1e-12 relative (the library's own error is some 1e-14; R's is
// smaller).
TEST(ChiSquareQuantile, MatchesRsQchisq) {
  const QuantileCase cases[] = {
      {0.95, 1, 3.841458820694124},      {0.95, 2, 5.9914645471079799},
      {0.95, 3, 7.8147279032511792},     {0.95, 5, 11.070497693516351},
      {0.95, 8, 15.507313055865451},     {0.95, 12, 21.026069817483062},
      {0.95, 20, 31.410432844230922},    {0.95, 30, 43.772971825742182},
      {0.95, 50, 67.5048065495412},      {0.95, 100, 124.34211340400408},
      {0.95, 200, 233.99426889232495},   {0.95, 500, 553.12680893425681},
      {0.95, 1000, 1074.6794488034409},  {0.95, 2000, 2105.1542361646411},
      {0.95, 5000, 5165.6145186758031},  {0.95, 20000, 20330.103823932252},
      {1e-10, 2, 2.0000000000999977e-10}, {0.01, 12, 3.5705689706043917},
      {0.5, 700, 699.33344632588103},    {0.99, 2, 9.2103403719761818},
      {1 - 1e-10, 12, 72.694393862673621},
  };
  for (const QuantileCase& c : cases) {
    EXPECT_NEAR(korvel_chisq_quantile(c.p, c.df), c.quantile, 1e-12 * c.quantile)
        << "p " << c.p << ", df " << c.df;
  }
  for (const double bad : {0.0, 1.0, -0.5, std::nan("")}) {
    EXPECT_TRUE(std::isnan(korvel_chisq_quantile(bad, 3))) << bad;
  }
  EXPECT_TRUE(std::isnan(korvel_chisq_quantile(0.95, 0)));
}

}  // namespace
