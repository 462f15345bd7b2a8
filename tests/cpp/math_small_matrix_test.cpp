// The small-matrix toolkit of the fits: the 2 x 2 eigen-decomposition and
// inverse against their definitions, the trust-region step against a brute
// search of the disc (Moré and Sorensen's hard case among the rows), and
// the damping's update rule.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

#include "math_small_matrix.h"

namespace {

using korvel::Sym2;

struct MatrixCase {
  const char* name;
  Sym2 m;
};

void PrintTo(const MatrixCase& c, std::ostream* os) { *os << c.name; }

const MatrixCase kMatrices[] = {
    {"diagonal", {3.0, 0.0, 1.0}},
    {"coupled", {2.0, 1.0, 2.0}},
    {"indefinite", {1.0, 2.0, -0.5}},
    {"negative", {-2.0, 0.3, -1.0}},
    {"equal_diagonal_tiny_coupling", {1.0, 1e-9, 1.0}},
    {"scalar", {4.0, 0.0, 4.0}},
    {"wide_scales", {1e6, 3.0, 1e-3}},
};

class Eigen2Test : public testing::TestWithParam<MatrixCase> {};

// A v = l v for both unit eigenvectors, l1 <= l2, and the eigenvalues'
// sum and product are the trace and the determinant (to a few units in the
// last place of the matrix's largest entry); the log determinant of the
// inverse keeps its relative accuracy where the eigenvalues differ widely.
TEST_P(Eigen2Test, SatisfiesTheDefinition) {
  const Sym2& m = GetParam().m;
  const korvel::Eigen2 e = korvel::eigen(m);
  const double scale = std::fabs(m.a11) + std::fabs(m.a12) + std::fabs(m.a22);
  const double tol = 8e-16 * scale;
  EXPECT_LE(e.l1, e.l2);
  EXPECT_NEAR(e.c * e.c + e.s * e.s, 1.0, 4e-16);
  const double v[2][2] = {{e.c, e.s}, {-e.s, e.c}};
  const double l[2] = {e.l1, e.l2};
  for (int k = 0; k < 2; ++k) {
    EXPECT_NEAR(m.a11 * v[k][0] + m.a12 * v[k][1], l[k] * v[k][0], tol) << k;
    EXPECT_NEAR(m.a12 * v[k][0] + m.a22 * v[k][1], l[k] * v[k][1], tol) << k;
  }
  EXPECT_NEAR(e.l1 + e.l2, m.a11 + m.a22, tol);
  EXPECT_NEAR(e.l1 * e.l2, m.a11 * m.a22 - m.a12 * m.a12, tol * scale);
  // compose() puts the matrix back together from its eigen-decomposition.
  const Sym2 back = korvel::compose(e, e.l1, e.l2);
  EXPECT_NEAR(back.a11, m.a11, tol);
  EXPECT_NEAR(back.a12, m.a12, tol);
  EXPECT_NEAR(back.a22, m.a22, tol);
  // The inverse of a positive definite matrix, and none of another.
  korvel::Sym2 inv;
  double log_det = 0;
  const bool ok = korvel::invert(m, false, &inv, &log_det);
  EXPECT_EQ(ok, e.l1 > 0);
  if (ok) {
    EXPECT_NEAR(m.a11 * inv.a11 + m.a12 * inv.a12, 1.0, 1e-9);
    EXPECT_NEAR(m.a11 * inv.a12 + m.a12 * inv.a22, 0.0, 1e-9);
    EXPECT_NEAR(log_det, std::log(e.l1 * e.l2), 1e-12);
  }
  // With the second unknown held only a11 counts.
  EXPECT_EQ(korvel::invert(m, true, &inv, &log_det), m.a11 > 0);
  if (m.a11 > 0) {
    EXPECT_EQ(inv.a11, 1.0 / m.a11);
  }
}

INSTANTIATE_TEST_SUITE_P(Matrices, Eigen2Test, testing::ValuesIn(kMatrices),
                         [](const testing::TestParamInfo<MatrixCase>& i) { return i.param.name; });

struct StepCase {
  const char* name;
  Sym2 b;
  double g1, g2;
  bool one;
  double radius;
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

double model(const StepCase& c, double y1, double y2) {
  return c.g1 * y1 + c.g2 * y2 - 0.5 * (c.b.a11 * y1 * y1 + 2 * c.b.a12 * y1 * y2 + c.b.a22 * y2 * y2);
}

const StepCase kSteps[] = {
    {"newton_inside", {2.0, 0.5, 1.0}, 0.3, -0.2, false, 1.0},
    {"newton_outside", {2.0, 0.5, 1.0}, 3.0, -2.0, false, 0.5},
    {"indefinite", {1.0, 2.0, -0.5}, 0.4, 0.1, false, 0.8},
    {"negative_definite", {-2.0, 0.3, -1.0}, 0.2, 0.5, false, 1.5},
    // g orthogonal to the eigenvector of the negative eigenvalue, with
    // ||(b + tau I)^-1 g|| inside the radius at tau = -l1: the step must go
    // out to the boundary along that eigenvector.
    {"hard_case", {-1.0, 0.0, 2.0}, 0.0, 1.0, false, 1.0},
    {"hard_case_rotated", {0.5, 1.5, 0.5}, 0.6, 0.6, false, 2.0},
    {"flat_direction", {0.0, 0.0, 1.0}, 0.0, 0.2, false, 1.0},
    {"one_inside", {4.0, 9.0, 9.0}, 1.0, 9.0, true, 1.0},
    {"one_outside", {0.5, 0.0, 0.0}, 2.0, 0.0, true, 1.0},
    {"one_negative", {-1.0, 0.0, 0.0}, -0.1, 0.0, true, 0.7},
};

class TrustRegionTest : public testing::TestWithParam<StepCase> {};

// The step stays within the radius and its model value is the disc's
// maximum, as a search over 2000 angles by 2000 radii (or 200001 points of
// the segment with one unknown) finds it (to 1e-6 of the model's range),
// and the increase it reports is the model's value there.
TEST_P(TrustRegionTest, IsTheMaximumOfTheModelInTheRegion) {
  const StepCase& c = GetParam();
  double y1 = 0, y2 = 0;
  const double increase = korvel::trust_region_step(c.b, c.g1, c.g2, c.one, c.radius, &y1, &y2);
  EXPECT_LE(std::hypot(y1, y2), c.radius * (1 + 1e-12));
  if (c.one) {
    EXPECT_EQ(y2, 0.0);
  }
  EXPECT_NEAR(increase, model(c, y1, y2), 1e-14);
  double best = 0;
  if (c.one) {
    for (int k = -100000; k <= 100000; ++k) best = std::fmax(best, model(c, c.radius * k / 1e5, 0));
  } else {
    for (int r = 1; r <= 2000; ++r) {
      for (int a = 0; a < 2000; ++a) {
        const double t = 2 * M_PI * a / 2000, rho = c.radius * r / 2000;
        best = std::fmax(best, model(c, rho * std::cos(t), rho * std::sin(t)));
      }
    }
  }
  EXPECT_GE(increase, best - 1e-6 * (1 + std::fabs(best))) << "found " << best;
}

INSTANTIATE_TEST_SUITE_P(Steps, TrustRegionTest, testing::ValuesIn(kSteps),
                         [](const testing::TestParamInfo<StepCase>& i) { return i.param.name; });

// Nielsen's update: a step that gained as predicted (q = 1) cuts lambda to a
// third, one at half the prediction leaves it, one that gained nothing
// doubles it; refusals in a row multiply it by 2, 4, 8 from at least the
// retry value, and past the most the iteration gives up.
TEST(Damping, FollowsNielsensRule) {
  korvel::Damping d(1.0, 1e-3, 0.1, 100.0);
  d.taken(1.0);
  EXPECT_DOUBLE_EQ(d.lambda(), 1.0 / 3);
  d.taken(0.5);
  EXPECT_DOUBLE_EQ(d.lambda(), 1.0 / 3);
  d.taken(0.0);
  EXPECT_DOUBLE_EQ(d.lambda(), 2.0 / 3);
  d.taken(5.0);  // more than predicted counts as predicted
  EXPECT_DOUBLE_EQ(d.lambda(), 2.0 / 9);
  for (int k = 0; k < 10; ++k) d.taken(1.0);
  EXPECT_EQ(d.lambda(), 1e-3);  // never below the least
  EXPECT_TRUE(d.refused());
  EXPECT_EQ(d.lambda(), 0.1);  // from the retry value at least
  EXPECT_TRUE(d.refused());
  EXPECT_DOUBLE_EQ(d.lambda(), 0.4);
  EXPECT_TRUE(d.refused());
  EXPECT_DOUBLE_EQ(d.lambda(), 3.2);
  d.taken(1.0);  // a step taken resets the growth
  EXPECT_TRUE(d.refused());
  EXPECT_DOUBLE_EQ(d.lambda(), 3.2 / 3 * 2);
  EXPECT_TRUE(d.refused());
  EXPECT_TRUE(d.refused());
  EXPECT_FALSE(d.refused());  // 3.2 / 3 * 2 * 4 * 8 * 16 > 100
}

}  // namespace
