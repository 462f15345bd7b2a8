// The small-matrix toolkit of the exact and the empirical-Bayes fits
// (namespace korvel, math_small_matrix.cpp): symmetric 2 x 2 matrices (a
// gene's block over its tumor mean and log variance), their eigenvalues,
// inverse and trust-region step, and the damping of a Levenberg-Marquardt
// iteration with Nielsen's update. Pure, reentrant; any subsystem may
// include it.
#ifndef KORVEL_MATH_SMALL_MATRIX_H
#define KORVEL_MATH_SMALL_MATRIX_H

namespace korvel {

// A symmetric 2 x 2 matrix (a11, a12, a22).
struct Sym2 {
  double a11 = 0, a12 = 0, a22 = 0;
};

// Its eigen-decomposition: eigenvalues l1 <= l2 with unit eigenvectors
// (c, s) and (-s, c).
struct Eigen2 {
  double l1 = 0, l2 = 0, c = 1, s = 0;
};
Eigen2 eigen(const Sym2& m);

// V diag(f1, f2) V' for the eigenvectors V of e.
Sym2 compose(const Eigen2& e, double f1, double f2);

// The inverse of m over its free unknowns, the second held (one) or not:
// with one, only a11 counts and the inverse's other entries are 0. False
// where m is not positive definite there; *log_det its log determinant.
bool invert(const Sym2& m, bool one, Sym2* inv, double* log_det);

// The step y that maximises the quadratic model g' y - y' b y / 2 within
// ||y|| <= radius, with one unknown (one: y2 = 0, only b.a11 and g1 count)
// or two; gives the model's increase.
double trust_region_step(const Sym2& b, double g1, double g2, bool one, double radius, double* y1,
                         double* y2);

// The damping lambda of a Levenberg-Marquardt iteration (Levenberg 1944;
// Marquardt 1963, "An algorithm for least-squares estimation of nonlinear
// parameters", SIAM J. Appl. Math. 11, 431-441), with Nielsen's update
// (Madsen, Nielsen & Tingleff 2004, "Methods for non-linear least squares
// problems", IMM, DTU, section 3.2): after a step taken with gain ratio q
// (the gain over the model's prediction) lambda is multiplied by
// max(1/3, 1 - (2 q - 1)^3) (at least least), and after each step refused
// in a row by 2, 4, 8, ... (at least retry).
class Damping {
 public:
  // lambda starts at start; it falls to least at the lowest, rises from
  // retry at the lowest after a refusal, and beyond most the iteration
  // gives up.
  Damping(double start, double least, double retry, double most)
      : lambda_(start), least_(least), retry_(retry), most_(most) {}
  double lambda() const { return lambda_; }
  // A step taken, with gain ratio q.
  void taken(double q);
  // A step refused (or a damped system that was not positive definite):
  // false once lambda exceeds most, where no step is left to try.
  bool refused();

 private:
  double lambda_, growth_ = 2.0;
  double least_, retry_, most_;
};

}  // namespace korvel

#endif  // KORVEL_MATH_SMALL_MATRIX_H
