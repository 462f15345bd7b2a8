// The Nelder-Mead minimiser and its steps (namespace korvel, nelder.cpp),
// with the same contracts as their exported names. amoeba and the steps let
// every exception of the objective pass through and leak nothing on the way.
// Pure: they touch only what they are given. Who may include it: the joint
// fits (proportions.cpp) and nelder.cpp.
#ifndef KORVEL_NELDER_H
#define KORVEL_NELDER_H

#include "base.h"

namespace korvel {

double amoeba(double* start, int n, ObjectiveFn objective, double ftol);
// What one minimisation did: its passes, and whether the step cap ended it
// before the stop test was met.
struct AmoebaTrace {
  int passes = 0;
  bool capped = false;
};
// amoeba, recording into *trace (which may be null); the same calls and bits.
double amoeba(double* start, int n, ObjectiveFn objective, double ftol, AmoebaTrace* trace);
double** make_simplex(const double* start, int n);
double* alloc_vector(int n);
double** alloc_matrix(int rows, int columns);
void free_vector(double* v);
void free_matrix(double** m);
int check_tol(double a, double b, double ftol);
void evaluate_simplex(double** simplex, int n, double* values, ObjectiveFn objective);
void simplex_extreme(const double* values, int n, int* hi, int* lo, int* nh);
void simplex_bearings(double** simplex, int n, double* centroid, double* direction,
                      const int* hi);
int update_simplex(double* vertex, int n, double* value, const double* centroid,
                   const double* direction, ObjectiveFn objective, double coefficient);
void contract_simplex(double** simplex, int n, double* values, const int* lo,
                      ObjectiveFn objective);

}  // namespace korvel

#endif  // KORVEL_NELDER_H
