// The rules that both front ends apply (namespace korvel,
// front_end_rules.cpp), behind the exported names of the header's "Rules the
// front ends share". Who may include it: front_end_rules.cpp and the tests;
// no estimator calls a front-end rule (tools/lint-sources checks it).
#ifndef KORVEL_FRONT_END_RULES_H
#define KORVEL_FRONT_END_RULES_H

#include "base.h"

namespace korvel {

double rule_threshold(int rule);
// korvel_data_scale and korvel_far_from_observed.
int data_scale(const double* data, long values, double* largest, double* skew);
int far_from_observed(const double* deconvolved, const double* data, const int* groups,
                      int samples, int genes, int* per_sample);
// The default method of a design, "eb" or "ml" (korvel_default_method).
const char* default_method(int matched);
int joint_starts_disagree(int starts, int samples, const double* start_purity,
                          const int* start_capped, int chosen, const int* groups, double* spread,
                          int* apart);
int ml_starts_disagree(int starts, const double* start_loglik, const int* start_stop, int chosen,
                       int tumors, int* apart);
int bootstrap_too_few(int replicates, double level);
int bootstrap_advised(double level);
int bootstrap_checks(const double* replicate_purity, int replicates, int samples,
                     const int* groups, const double* purity, const double* lower,
                     const double* upper, double level, int* missing, int* outside, int* least);
void information_interval(int n, const double* purity, const double* se, double level,
                          double* lower, double* upper);
int without_interval(int samples, const int* groups, const double* purity, const double* se,
                     const int* at_bound, int* none);
int zero_variance(int genes, const double* normal_var, const double* tumor_var,
                  const int* left_out, int* zero);
int pair_by_patient(const int* groups, const char* const* patient, int samples, int* order,
                    int* count, int* at);
int reference_columns(const char* const* names, int n, int* kind, int* mean, int* variance);
int constant_genes(const double* data, const int* groups, int samples, int genes, int* constant,
                   double* normal_mean, double* normal_var);
int ml_too_few_genes(const double* data, const int* groups, int samples, int genes,
                     int* informative, int* least);
int few_informative(int informative, int mixed_cells);
int fit_problems(int eb, int converged, int stop, int eb_converged, int fallback, int* remedies);

}  // namespace korvel

#endif  // KORVEL_FRONT_END_RULES_H
