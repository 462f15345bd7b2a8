// The inputs' rules (namespace korvel): what the front ends make of the data
// a user gives before any fit sees them. RNA-seq counts and their
// conversion to log2 counts per million (input_counts.cpp), the check of the
// scale of log2 expression (input_scale.cpp), and the choice of the genes
// that set the purities (input_gene_selection.cpp). Each is a pure function
// behind an exported name of the header; none reads or writes the run state,
// and no fit calls them.
#ifndef KORVEL_INPUT_H
#define KORVEL_INPUT_H

#include <vector>

#include "korvelv1.h"

namespace korvel {

// The type-7 quantile (R's default) of sorted values, at 0 <= p <= 1.
double sorted_quantile7(const std::vector<double>& sorted, double p);

// P(T >= t) for Student's t distribution with df > 0 degrees of freedom
// (NaN for other df).
double student_t_tail(double t, double df);

int select_genes(const double* data, const int* groups, int samples, int genes, int matched,
                 const int* eligible, double* statistic, double* p_value, int* direction,
                 int* selected, KorvelSelection* report);

int counts_problem(const double* counts, int samples, int genes, int* at);
void library_sizes(const double* counts, int samples, int genes, double* size);
void tmm_factors(const double* counts, int samples, int genes, const double* sizes,
                 double* factor);
void log_cpm(const double* counts, int samples, int genes, const double* library_size,
             double* out);
int low_count_genes(const double* counts, const int* groups, int samples, int genes,
                    const double* library_size, int* low);

int expression_scale(const double* data, const int* groups, int samples, int genes,
                     KorvelScale* scale);

}  // namespace korvel

#endif  // KORVEL_INPUT_H
