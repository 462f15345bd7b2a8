// Nelder-Mead minimiser: amoeba, the starting simplex, and the single steps of
// the method as operations of their own.
//
// Downhill simplex method of Nelder & Mead (1965), "A simplex method for function
// minimization", The Computer Journal 7(4), 308-313. With the paper's symbols: the
// vertices P0 ... Pn of the simplex, their values y0 ... yn, the worst vertex P_h
// (here hi), the next-worst (nh) and the best P_l (lo), the centroid P-bar of all
// vertices but P_h, and the coefficients alpha = 1 (reflection), gamma = 2
// (expansion) and beta = 0.5 (contraction). Every trial point has the form
// P-bar + a * (P_h - P-bar):
//   reflection   a = -1    P*  = 2 P-bar - P_h
//   expansion    a = -2    P** = 3 P-bar - 2 P_h
//   contraction  a = +0.5  P** = (P-bar + P_h) / 2
// "Step n" below is step n of amoeba's own numbering (1-3 start, 4-11 one pass,
// 12 finish). Lines marked "Addition:" are not in the paper.
//
// Visible behaviour: the objective of the main fit prints one line per call and
// clamps its argument, so which points are evaluated, how many and in which
// order is fixed, and the minimiser always hands the objective its own working
// vector (a vertex, or a trial that may become one) and keeps what it left there.
// The step operations of the second half compute exactly what the matching step
// of amoeba computes; run in amoeba's order they reproduce its calls.
//
// State: none. Working storage of amoeba and update_simplex is std::vector, so an
// exception of the objective (the host's interrupt, std::bad_alloc) passes
// through and leaks nothing; the start vector is then untouched. Only the arrays
// handed to a caller (make_simplex, alloc_vector, alloc_matrix) come from calloc;
// free_vector and free_matrix release them.
// Callers: the joint fits (amoeba); the host (everything).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "nelder.h"

namespace korvel {
namespace {

// Addition: steps made before the stop test ends the method whatever the values.
constexpr int kStepCap = 200;
// Addition: absolute part of the stop test, always added to the relative part,
// so values that agree to within 1e-5 stop the method whatever ftol is.
constexpr double kAbsTol = 1e-5;

constexpr double kReflection = -1.0;
constexpr double kExpansion = -2.0;
constexpr double kContraction = 0.5;

// Rows of a matrix from calloc, each its own block so that free_vector releases
// it; on failure the rows made so far and the row array are released.
// Negative counts are taken as 0.
double** calloc_rows(int rows, int columns) {
  const std::size_t r = rows > 0 ? static_cast<std::size_t>(rows) : 0;
  const std::size_t c = columns > 0 ? static_cast<std::size_t>(columns) : 0;
  double** m = zalloc<double*>(r);
  std::size_t made = 0;
  try {
    for (; made < r; ++made) m[made] = zalloc<double>(c);
  } catch (...) {
    for (std::size_t i = 0; i < made; ++i) std::free(m[i]);
    std::free(m);
    throw;
  }
  return m;
}

// Step 1: Pi = start with 1.0 added to coordinate i (i < n), Pn = start. The
// coordinates are copied, then 1.0 is added, so that a -0.0 of start stays -0.0.
void fill_simplex(const double* start, int n, double* const* simplex) {
  for (int i = 0; i <= n; ++i) {
    std::copy(start, start + n, simplex[i]);
    if (i < n) simplex[i][i] += 1.0;
  }
}

// Step 4: the ranking. A later vertex wins a tie for lowest, an earlier vertex
// keeps a tie for highest; a value that is not a number fails every comparison.
// Needs n >= 1.
void rank_vertices(const double* y, int n, int& hi, int& lo, int& nh) {
  if (y[0] > y[1]) {
    lo = 1;
    hi = 0;
  } else {
    lo = 0;
    hi = 1;
  }
  nh = lo;
  for (int i = 2; i <= n; ++i) {
    if (y[i] <= y[lo]) {
      lo = i;
    } else if (y[i] > y[hi]) {
      nh = hi;
      hi = i;
    } else if (y[i] > y[nh]) {
      nh = i;
    }
  }
}

// Step 5: centroid P-bar of every vertex but P_hi, summed in ascending vertex
// order and then divided by n (not multiplied by 1/n: the last bit differs);
// direction = P_hi - P-bar. Needs n >= 1 and 0 <= hi <= n.
void bearings(const double* const* simplex, int n, int hi, double* centroid,
              double* direction) {
  std::fill(centroid, centroid + n, 0.0);
  for (int i = 0; i <= n; ++i) {
    if (i == hi) continue;
    const double* v = simplex[i];
    for (int j = 0; j < n; ++j) centroid[j] += v[j];
  }
  const double dn = static_cast<double>(n);
  for (int j = 0; j < n; ++j) centroid[j] /= dn;
  const double* h = simplex[hi];
  for (int j = 0; j < n; ++j) direction[j] = h[j] - centroid[j];
}

// Step 6 without the step cap: strict, so a value that is not a number fails.
bool converged(double a, double b, double ftol) {
  return (std::fabs(a) + std::fabs(b)) * ftol + kAbsTol > std::fabs(a - b);
}

// Steps 7-9, one trial: t = direction * a + centroid in the working vector
// trial, one call of the objective on it, and, if the value is strictly below
// *value, t as the objective left it replaces vertex and its value *value.
bool try_point(double* vertex, int n, double* value, const double* centroid,
               const double* direction, ObjectiveFn objective, double a, double* trial) {
  for (int j = 0; j < n; ++j) trial[j] = direction[j] * a + centroid[j];
  const double yt = objective(trial, n);
  if (!(*value > yt)) return false;
  std::copy(trial, trial + n, vertex);
  *value = yt;
  return true;
}

// Step 10: every vertex but P_lo moves halfway to P_lo, in ascending index
// order, and is evaluated as soon as it has moved: n calls. Needs 0 <= lo <= n.
void shrink(double* const* simplex, int n, double* y, int lo, ObjectiveFn objective) {
  const double* l = simplex[lo];
  for (int i = 0; i <= n; ++i) {
    if (i == lo) continue;
    double* v = simplex[i];
    for (int j = 0; j < n; ++j) v[j] = (l[j] + v[j]) * 0.5;
    y[i] = objective(v, n);
  }
}

bool vertex_index_ok(int i, int n) { return i >= 0 && i <= n; }

}  // namespace

// amoeba with n below 1 has no simplex to build: it makes no call, leaves start
// as it is and returns NaN (which the start selection of the joint fits never
// chooses).
double amoeba(double* start, int n, ObjectiveFn objective, double ftol) {
  return amoeba(start, n, objective, ftol, nullptr);
}

double amoeba(double* start, int n, ObjectiveFn objective, double ftol, AmoebaTrace* trace) {
  if (n < 1) return kNaN;
  const std::size_t dim = static_cast<std::size_t>(n);
  std::vector<double> storage((dim + 1) * dim);
  std::vector<double*> simplex(dim + 1);
  for (std::size_t i = 0; i <= dim; ++i) simplex[i] = storage.data() + i * dim;
  std::vector<double> y(dim + 1);
  std::vector<double> centroid(dim);
  std::vector<double> direction(dim);
  // One trial vector serves every trial of the call; each trial fills it anew.
  std::vector<double> trial(dim);

  // Step 1: the starting simplex.
  fill_simplex(start, n, simplex.data());
  // Step 2: n + 1 calls, in index order.
  for (int i = 0; i <= n; ++i) y[i] = objective(simplex[i], n);

  int hi = 0;
  int lo = 0;
  int nh = 0;
  // Step 3: k counts the passes; pass k makes step k.
  for (int k = 1;; ++k) {
    // Step 4: the ranking of the vertices.
    rank_vertices(y.data(), n, hi, lo, nh);
    // Step 5: from P_hi as stored at the start of the pass.
    bearings(simplex.data(), n, hi, centroid.data(), direction.data());
    // Step 6: the test runs before every step, so at most kStepCap steps.
    const bool done = converged(y[hi], y[lo], ftol);
    if (done || k > kStepCap) {
      if (trace != nullptr) {
        trace->passes = k - 1;
        trace->capped = !done;
      }
      break;
    }
    // Step 7: reflection; w, the current worst value, is y[hi] afterwards.
    try_point(simplex[hi], n, &y[hi], centroid.data(), direction.data(), objective,
              kReflection, trial.data());
    const double w = y[hi];
    if (y[lo] > w) {
      // Step 8: expansion, only after a reflection that beat P_lo; the step
      // ends whether or not it is accepted.
      try_point(simplex[hi], n, &y[hi], centroid.data(), direction.data(), objective,
                kExpansion, trial.data());
    } else if (w >= y[nh]) {
      // Step 9: contraction toward P_hi as it was before the reflection (the
      // direction of step 5), then, if that fails, step 10: shrink toward P_lo.
      if (!try_point(simplex[hi], n, &y[hi], centroid.data(), direction.data(), objective,
                     kContraction, trial.data())) {
        shrink(simplex.data(), n, y.data(), lo, objective);
      }
    }
    // Step 11: next pass.
  }

  // Step 12: P_lo of the last ranking.
  std::copy(simplex[lo], simplex[lo] + n, start);
  return y[lo];
}

// n below 1 gives the one vertex P0 with no coordinate (negative n counts as 0).
double** make_simplex(const double* start, int n) {
  const int dim = n > 0 ? n : 0;
  double** simplex = calloc_rows(dim + 1, dim);
  fill_simplex(start, dim, simplex);
  return simplex;
}

// The arrays are zero-filled. A count below 0 counts as 0, which still gives an
// array that free_vector / free_matrix release; a null pointer from the exported
// functions therefore always means that memory ran out.
double* alloc_vector(int n) {
  return zalloc<double>(n > 0 ? static_cast<std::size_t>(n) : 0);
}

double** alloc_matrix(int rows, int columns) { return calloc_rows(rows, columns); }

void free_vector(double* v) { std::free(v); }

// The rows stay allocated; the caller releases each with free_vector.
void free_matrix(double** m) { std::free(m); }

int check_tol(double a, double b, double ftol) { return converged(a, b, ftol) ? 1 : 0; }

// The step operations trust their pointers. Given n below 1, or a vertex index
// outside 0 ... n, they do nothing: no objective call, no store (update_simplex
// returns 0).

void evaluate_simplex(double** simplex, int n, double* values, ObjectiveFn objective) {
  if (n < 1) return;
  for (int i = 0; i <= n; ++i) values[i] = objective(simplex[i], n);
}

void simplex_extreme(const double* values, int n, int* hi, int* lo, int* nh) {
  if (n < 1) return;
  int h = 0;
  int l = 0;
  int m = 0;
  rank_vertices(values, n, h, l, m);
  *hi = h;
  *lo = l;
  *nh = m;
}

void simplex_bearings(double** simplex, int n, double* centroid, double* direction,
                      const int* hi) {
  if (n < 1) return;
  const int h = *hi;
  if (!vertex_index_ok(h, n)) return;
  bearings(simplex, n, h, centroid, direction);
}

// The trial vector lives for this one call.
int update_simplex(double* vertex, int n, double* value, const double* centroid,
                   const double* direction, ObjectiveFn objective, double coefficient) {
  if (n < 1) return 0;
  std::vector<double> trial(static_cast<std::size_t>(n));
  return try_point(vertex, n, value, centroid, direction, objective, coefficient,
                   trial.data())
             ? 1
             : 0;
}

void contract_simplex(double** simplex, int n, double* values, const int* lo,
                      ObjectiveFn objective) {
  if (n < 1) return;
  const int l = *lo;
  if (!vertex_index_ok(l, n)) return;
  shrink(simplex, n, values, l, objective);
}

}  // namespace korvel

extern "C" {

KORVEL_API double amoeba(double* start, int n, ObjectiveFn objective, double ftol) {
  return korvel::guard("amoeba", korvel::kNaN,
                       [&] { return korvel::amoeba(start, n, objective, ftol); });
}

KORVEL_API double** make_simplex(const double* start, int n) {
  return korvel::guard<double**>("make_simplex", nullptr,
                                 [&] { return korvel::make_simplex(start, n); });
}

KORVEL_API double* alloc_vector(int n) {
  return korvel::guard<double*>("alloc_vector", nullptr,
                                [&] { return korvel::alloc_vector(n); });
}

KORVEL_API double** alloc_matrix(int rows, int columns) {
  return korvel::guard<double**>("alloc_matrix", nullptr,
                                 [&] { return korvel::alloc_matrix(rows, columns); });
}

KORVEL_API void free_vector(double* v) {
  korvel::guard_void("free_vector", [&] { korvel::free_vector(v); });
}

KORVEL_API void free_matrix(double** m) {
  korvel::guard_void("free_matrix", [&] { korvel::free_matrix(m); });
}

KORVEL_API int check_tol(double a, double b, double ftol) {
  return korvel::guard("check_tol", 0, [&] { return korvel::check_tol(a, b, ftol); });
}

KORVEL_API void evaluate_simplex(double** simplex, int n, double* values, ObjectiveFn objective) {
  korvel::guard_void("evaluate_simplex",
                     [&] { korvel::evaluate_simplex(simplex, n, values, objective); });
}

KORVEL_API void simplex_extreme(const double* values, int n, int* hi, int* lo, int* nh) {
  korvel::guard_void("simplex_extreme", [&] { korvel::simplex_extreme(values, n, hi, lo, nh); });
}

KORVEL_API void simplex_bearings(double** simplex, int n, double* centroid, double* direction,
                                 const int* hi) {
  korvel::guard_void("simplex_bearings",
                     [&] { korvel::simplex_bearings(simplex, n, centroid, direction, hi); });
}

KORVEL_API int update_simplex(double* vertex, int n, double* value, const double* centroid,
                              const double* direction, ObjectiveFn objective,
                              double coefficient) {
  return korvel::guard("update_simplex", 0, [&] {
    return korvel::update_simplex(vertex, n, value, centroid, direction, objective, coefficient);
  });
}

KORVEL_API void contract_simplex(double** simplex, int n, double* values, const int* lo,
                                 ObjectiveFn objective) {
  korvel::guard_void("contract_simplex",
                     [&] { korvel::contract_simplex(simplex, n, values, lo, objective); });
}

}  // extern "C"
