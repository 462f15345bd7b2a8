// The intervals that korvel computes itself: the normal quantile and the
// information interval of a purity.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "results.h"

namespace korvel_cli {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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
    EXPECT_NEAR(normal_quantile(c.p), c.quantile, 4e-16 * std::fabs(c.quantile)) << c.p;
  }
}

TEST(InformationInterval, IsSymmetricOnTheLogitScaleAndStaysInsideZeroAndOne) {
  double lower = 0, upper = 0;
  // logit 0 -/+ qnorm(0.975): R's plogis(-qnorm(0.975)) = 0.12347094531688811.
  information_interval(0.5, 1.0, 0.95, &lower, &upper);
  // (a few units in the last place).
  EXPECT_NEAR(lower, 0.12347094531688811, 1e-16);
  EXPECT_NEAR(upper, 1.0 - 0.12347094531688811, 4e-16);
  // Far out on either side the bounds stay inside (0, 1) and hold the
  // purity.
  for (double p : {1e-3, 0.999}) {
    information_interval(p, 3.0, 0.99, &lower, &upper);
    EXPECT_GT(lower, 0.0);
    EXPECT_LT(lower, p);
    EXPECT_GT(upper, p);
    EXPECT_LT(upper, 1.0);
  }
  // A wider level gives a wider interval.
  double lower90 = 0, upper90 = 0;
  information_interval(0.3, 0.2, 0.9, &lower90, &upper90);
  information_interval(0.3, 0.2, 0.99, &lower, &upper);
  EXPECT_LT(lower, lower90);
  EXPECT_GT(upper, upper90);
  // No standard error (a purity at a bound): no interval.
  information_interval(0.999, kNaN, 0.95, &lower, &upper);
  EXPECT_TRUE(std::isnan(lower) && std::isnan(upper));
}

}  // namespace
}  // namespace korvel_cli
