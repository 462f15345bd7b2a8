// The working data of the exact fit and the passes over its cells (namespace
// korvel, ml_passes.cpp): from the fit's problem, each tumor cell's value and
// each gene's normal parameters; at a point of the parameters, every cell's
// integral and posterior moments summed into the log-likelihood, its gradient
// and its observed information.
//
// Everything here is reentrant: all working state lives in the caller's
// objects. The functions may throw std::bad_alloc and korvel::Interrupted.
#ifndef KORVEL_ML_PASSES_H
#define KORVEL_ML_PASSES_H

#include <cmath>
#include <vector>

#include "korvelv1.h"
#include "ml_block_arrow.h"
#include "ml_moderated_variance.h"

namespace korvel {

// What the fit is given. Samples are columns of data (sample s, gene g at
// s * genes + g, log2); groups 0 normal, 1 tumor, anything else takes no part.
// gene_index, when not null, lists the genes to fit (gene_count entries,
// repeats allowed: the bootstrap's resampled genes); outputs then follow that
// list.
struct MlProblem {
  const double* data = nullptr;
  const int* groups = nullptr;
  int samples = 0;
  int genes = 0;
  bool matched = false;
  const int* gene_index = nullptr;
  int gene_count = 0;
};

// The working data of a fit: tumor cells, normal parameters, the design.
struct MlData {
  int tumors = 0;
  int genes = 0;
  bool matched = false;
  std::vector<int> tumor_column;
  std::vector<double> z;     // tumor sample t, gene g at g * tumors + t
  std::vector<double> pair;  // matched: the paired normal sample's value, same layout
  std::vector<double> normal_mean, normal_var;  // per gene, log2, moderated and floored
  int normals = 0;          // normal samples
  VariancePrior prior;
  // Per gene the sampling variances of the normal parameters as estimated,
  // (mean, log variance) at 2g, 2g + 1: normal_var / normals and
  // trigamma((prior df + normals - 1) / 2), 0 for a variance at its floor.
  // Only the standard errors use them.
  std::vector<double> normal_sampling;
};

// The data of a problem: the tumor cells, the normal samples' means and their
// variances moderated (options.moderate) and floored.
MlData prepare_ml_data(const MlProblem& problem, const KorvelMlOptions& options);
// The data of some of the genes (with the normal parameters and the prior
// fitted on all of them).
MlData subset_of(const MlData& data, const std::vector<int>& genes);

// The parameters: per tumor sample the log of its purity; per gene the tumor
// mean and the log of the tumor variance; in the matched design the log of the
// variance ratio.
struct MlPoint {
  std::vector<double> theta;
  std::vector<double> mu, omega;
  double log_ratio = 0;
};

inline double purity_of(double theta) { return std::exp(theta); }

// The dense parameters: the tumor samples' theta, and the matched design's
// log variance ratio.
inline int dense_size(const MlData& data) { return data.tumors + (data.matched ? 1 : 0); }

// What one pass over all tumor cells gives at a point.
struct Pass {
  double loglik = 0;
  // Gradient: the dense parameters, then per gene mu and omega at dense + 2g.
  std::vector<double> grad;
  // The damping's scale, in the gradient's layout: the diagonal of the
  // observed information, but at least kScaleShare of the diagonal of the
  // complete-data information (the posterior mean of minus the complete
  // Hessian, without its terms of either sign), which is positive.
  std::vector<double> scale;
  BlockArrow info;  // cross terms only when asked for
  // EM: per gene the mean posterior shift of log2 T and the mean posterior
  // second moment of d; the mean of E[e^2] / var_n over all cells (matched).
  std::vector<double> em_shift, em_second;
  double em_ratio = 0;
};

struct PassRequest {
  bool cross = false;
  bool coarse = false;  // the coarse rule of the cell integral
  double* post_mean = nullptr;  // tumor t, gene g at g * tumors + t
  double* post_sd = nullptr;
  // Per gene an alternative (mu, omega) at 2g, 2g + 1, or NaN for none: the
  // gene's cells are then integrated at both and the gene takes whichever has
  // the higher log-likelihood (given the purities the genes separate).
  // alternative_gain tells by how much the alternative raised the gene's
  // log-likelihood where it was taken, and holds 0 where it was not.
  const std::vector<double>* alternative = nullptr;
  std::vector<double>* alternative_gain = nullptr;
  // The information's cross terms with the normal parameters (muN, log
  // varN) of each gene: with every dense parameter at (g * dense + i) * 2 + c
  // and with (muT, omega) at 4 g + 2 r + c, c = 0 for muN and 1 for log varN.
  // In the matched design the normal mean does not enter (its terms are 0).
  std::vector<double>* normal_dense = nullptr;
  std::vector<double>* normal_gene = nullptr;
};

// One pass: every cell's integral and moments, summed into the
// log-likelihood, its gradient and its observed information (with cross
// terms when req.cross), and whatever else req asks for.
void run_pass(const MlData& data, const MlPoint& x, const PassRequest& req, Pass* out);

// Adds one cell of a gene to the gene's sums (o: a record with the fields
// below) from the cell's posterior moments of d, the tumor part's deviation
// from muT on the log2 scale: mean md, variance vd, E d^2 = ed2,
// cov(d, d^2) and var(d^2); it = 1 / varT. The sums are the log-likelihood,
// its gradient and observed information in (muT, log varT) (Louis 1982),
// the complete-data curvature and EM's sums of d and d^2. Both passes over
// a gene's cells (run_pass and the genes at held purities) take it, in this
// order of additions.
template <class Sums>
inline void add_gene_cell(Sums& o, double log_density, double md, double vd, double ed2,
                          double cov_d_d2, double var_d2, double it) {
  o.loglik += log_density;
  o.g_mu += md * it;
  o.g_om += -0.5 + 0.5 * ed2 * it;
  o.i_mm += it - vd * it * it;
  o.i_mo += md * it - 0.5 * cov_d_d2 * it * it;
  o.i_oo += 0.5 * ed2 * it - 0.25 * var_d2 * it * it;
  o.c_mu += it;
  o.c_om += 0.5 * ed2 * it;
  o.em_a += md;
  o.em_b += ed2;
}

}  // namespace korvel

#endif  // KORVEL_ML_PASSES_H
