// The golden-section search of the library's two one-dimensional fits, the
// reference fit of a purity (golden, proportions.cpp) and the search of a
// cell's tumor value (golden2, deconvolution.cpp): Kiefer (1953),
// "Sequential minimax search for a maximum", Proc. Amer. Math. Soc. 4,
// 502-506, as a template on the objective (namespace korvel). Each caller
// keeps its own constants, bracket and tolerance, so that each gives the bits
// it always gave. Pure: it keeps no state.
#ifndef KORVEL_MATH_GOLDEN_SECTION_H
#define KORVEL_MATH_GOLDEN_SECTION_H

#include <cmath>

namespace korvel {

// A search's constants: the ratio r and its complement c (each fit has its
// own decimal values of both), the relative tolerance, and the most steps
// before it gives up (0: no limit).
struct GoldenRule {
  double r, c;
  double tolerance;
  int step_cap;
};

// The bracket [x0, x3] where the search ended, and its answer.
struct GoldenEnd {
  double x0, x3;
  double x;
};

// Minimises f on [x0, x3] from the interior points x1 and x2 = x1 + c (x3 -
// x1), one evaluation at each, then one per step at the new interior point:
// while |x3 - x0| > tolerance (|x1| + |x2|), if f2 < f1 the bracket moves up
// (x0 <- x1, x1 <- x2, x2 <- r x2 + c x3), otherwise, ties and values that
// are not numbers included, down (x3 <- x2, x2 <- x1, x1 <- r x1 + c x0). The
// answer is the better interior point (x2 on ties and values that are not
// numbers), or x1 of a search still open after more than step_cap steps. f
// is never called at the bracket's ends.
template <class F>
GoldenEnd golden_section(F&& f, double x0, double x3, double x1, const GoldenRule& rule) {
  double x2 = x1 + rule.c * (x3 - x1);
  double f1 = f(x1);
  double f2 = f(x2);
  int steps = 0;
  while (std::fabs(x3 - x0) > rule.tolerance * (std::fabs(x1) + std::fabs(x2))) {
    ++steps;
    if (f2 < f1) {
      const double x = rule.r * x2 + rule.c * x3;
      x0 = x1;
      x1 = x2;
      x2 = x;
      f1 = f2;
      f2 = f(x);
    } else {
      const double x = rule.r * x1 + rule.c * x0;
      x3 = x2;
      x2 = x1;
      x1 = x;
      f2 = f1;
      f1 = f(x);
    }
    if (rule.step_cap > 0 && steps > rule.step_cap) return {x0, x3, x1};
  }
  return {x0, x3, f1 < f2 ? x1 : x2};
}

}  // namespace korvel

#endif  // KORVEL_MATH_GOLDEN_SECTION_H
