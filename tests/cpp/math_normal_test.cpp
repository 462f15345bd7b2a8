// The standard normal quantile (AS 241) against R's qnorm in each region of
// its rational approximations, and at its ends.
#include <gtest/gtest.h>

#include <cmath>

#include "math_normal.h"

namespace {

struct QuantileCase {
  double p, quantile;  // R's qnorm(p), printed with 17 digits
};

TEST(NormalQuantile, AgreesWithRsQnormInEveryRegion) {
  const QuantileCase cases[] = {
      {1e-300, -37.047096299361201},   {1e-20, -9.2623400897984052},
      {1e-10, -6.3613409024040557},    {0.001, -3.0902323061678132},
      {0.025, -1.9599639845400538},    {0.05, -1.6448536269514726},
      {0.25, -0.67448975019608171},    {0.5, 0},
      {0.6, 0.25334710313579978},      {0.9, 1.2815515655446008},
      {0.975, 1.9599639845400536},     {0.999, 3.0902323061678132},
      {1 - 1e-10, 6.3613408896974208},
  };
  // The same rational approximations in the same order as R's: a few
  // units in the last place at most.
  for (const QuantileCase& c : cases) {
    EXPECT_NEAR(korvel::normal_quantile(c.p), c.quantile, 4e-16 * std::fabs(c.quantile)) << c.p;
  }
  EXPECT_EQ(korvel::normal_quantile(0.0), -INFINITY);
  EXPECT_EQ(korvel::normal_quantile(1.0), INFINITY);
  EXPECT_TRUE(std::isnan(korvel::normal_quantile(1.5)));
  EXPECT_TRUE(std::isnan(korvel::normal_quantile(NAN)));
}

}  // namespace
