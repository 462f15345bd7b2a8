// Block-arrow linear algebra of the exact fit (namespace korvel): the
// observed information as a dense block over the parameters that couple with
// every gene, a 2 x 2 block per gene and their cross terms; the elimination of
// the gene blocks, the Cholesky factor of the Schur complement left over, the
// damped Newton step through both, and the standard errors (ml_block_arrow.cpp).
//
// Everything here is reentrant and keeps no state; the functions may throw
// std::bad_alloc.
#ifndef KORVEL_ML_BLOCK_ARROW_H
#define KORVEL_ML_BLOCK_ARROW_H

#include <functional>
#include <vector>

namespace korvel {

// A symmetric matrix over dense parameters (the purities' logs, and in the
// matched design the log variance ratio) and genes, each with two parameters
// (tumor mean, log tumor variance), in the layout "dense parameters, then per
// gene its two": a dense block, a 2 x 2 block per gene, and the cross terms of
// every dense parameter with every gene; the genes' blocks do not couple.
struct BlockArrow {
  int dense = 0;
  int genes = 0;
  std::vector<double> dd;     // dense x dense, row-major
  std::vector<double> gene;   // per gene: (mu mu, mu omega, omega omega)
  std::vector<double> cross;  // gene g, dense i, k in {mu, omega} at (g * dense + i) * 2 + k
};

// Per gene the factor (f0, f1, f2) of its block M_g = L L^T over its free
// parameters, f0 = 1 / l11, f1 = l21, f2 = 1 / l22 (a zero where a parameter
// is held), so that a gene's cross terms (c1, c2) with a dense parameter
// whiten to U = C L^-T (see whiten); and the Schur complement of the dense
// block, M_dd - sum over genes of U_g U_g^T.
struct Elimination {
  std::vector<double> factor;
  std::vector<double> schur;  // dense x dense, row-major; held rows are unit rows
};

// (c1, c2) L^-T for the factor f of one gene: u1 = c1 f0, u2 = (c2 - f1 u1) f2.
inline void whiten(const double* f, double c1, double c2, double* u1, double* u2) {
  *u1 = c1 * f[0];
  *u2 = (c2 - f[1] * *u1) * f[2];
}

// Eliminates the gene blocks of M = info + lambda diag(scale) over the
// parameters that held (in the layout above) leaves free; scale null means M
// = info. False when a gene block is not positive definite.
//
// With reference, per parameter a positive scale of its information (the
// fit's damping scale, in the layout above), a gene block that is singular
// is no failure: a pivot of its factor within a millionth of its parameter's
// reference of 0 is a direction the data do not inform, and the elimination
// takes the gene's parameters as known in that direction, as a pseudo-inverse
// of the block would (for a positive semi-definite M the cross terms of such a
// direction vanish, so this is exact there). Blocks that are indefinite still
// fail. Every block that is singular or fails is counted in *not_positive
// when that is not null; the elimination then goes through all genes before
// it fails.
bool eliminate(const BlockArrow& info, double lambda, const double* scale,
               const std::vector<char>& held, Elimination* el, const double* reference = nullptr,
               int* not_positive = nullptr);

// In-place Cholesky factor (lower triangle) of an n x n row-major matrix (the
// upper triangle is left as it was); false when it is not positive definite,
// and the matrix's lower triangle is then neither the matrix nor its factor.
// On the library's threads.
bool cholesky(std::vector<double>& m, int n);

// Solves L L' x = b in place for the factor l of an n x n matrix.
void cholesky_solve(const std::vector<double>& l, std::size_t n, double* b);

// (L L')^-1 B for the factor l of an n x n matrix and the n x columns matrix
// B whose entry (i, q) is b(i, q): column q of the result at out[q n] to
// out[q n + n - 1], each column a solve of its own (cholesky_solve's bits),
// on the library's threads.
void cholesky_solve_columns(const std::vector<double>& l, std::size_t n, std::size_t columns,
                            const std::function<double(std::size_t, std::size_t)>& b,
                            double* out);

// The inverse of an n x n symmetric positive definite matrix from its
// Cholesky factor l (lower triangle): L^-T L^-1, row-major. On the library's
// threads.
std::vector<double> inverse_from_cholesky(const std::vector<double>& l, int n);

// One damped Newton step: solves (info + lambda diag(scale)) delta = grad
// over the parameters not held (held ones get 0) by the gene-block
// elimination, and gives the quadratic model's increase
// grad' delta - delta' info delta / 2. False when that matrix is not positive
// definite.
bool damped_step(const BlockArrow& info, const std::vector<double>& grad,
                 const std::vector<double>& scale, double lambda, const std::vector<char>& held,
                 std::vector<double>* delta, double* increase);

// The variance of the dense parameters with the estimation of nuisance
// parameters outside the matrix accounted for (the two-step estimator of
// Murphy & Topel 1985, "Estimation and inference in two-step econometric
// models", J. Business & Economic Statistics 3, 370-379): S^-1 + S^-1 R S^-1,
// S the information with the gene parameters profiled out (the Schur
// complement) and R the cross information with the nuisance parameters,
// profiled the same way and weighted by their sampling variances. Per gene
// two nuisance parameters: normal_dense holds their cross terms with every
// dense parameter, at (g * dense + i) * 2 + c; normal_gene those with the
// gene's own two, at 4 g + 2 r + c; normal_sampling their sampling variances,
// at 2 g + c. With the sampling variances 0 it is the profiled information's
// inverse alone. Gives the standard errors (square roots of its diagonal; NaN
// for held dense parameters), empty when S or a gene block is not positive
// definite; reference and not_positive as for eliminate.
// Where cov is not null it also gets the whole matrices (dense x dense,
// row-major; held rows and columns 0): S^-1 + S^-1 R S^-1 and the nuisance
// parameters' part S^-1 R S^-1.
struct TwoStepCovariance {
  std::vector<double> total, normal;
};
std::vector<double> two_step_standard_errors(const BlockArrow& info, const std::vector<char>& held,
                                             const std::vector<double>& normal_dense,
                                             const std::vector<double>& normal_gene,
                                             const std::vector<double>& normal_sampling,
                                             const double* reference = nullptr,
                                             int* not_positive = nullptr,
                                             TwoStepCovariance* cov = nullptr);

}  // namespace korvel

#endif  // KORVEL_ML_BLOCK_ARROW_H
