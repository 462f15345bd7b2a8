// Block-arrow linear algebra of the exact fit: the damped Newton step and the
// standard errors, through the elimination of the genes' blocks.
//
// The observed information of the fit (ml_block_arrow.h) couples every gene's two
// parameters with the dense ones (every purity, the matched design's variance
// ratio) and with nothing else, so a system M x = r splits: with each gene
// block factored as M_g = L_g L_g^T and its cross terms whitened to
// U_g = C_g L_g^-T, the dense part solves S x_d = r_d - sum_g U_g L_g^-1 r_g with
// the Schur complement S = M_dd - sum_g U_g U_g^T, and each gene then takes
// x_g = L_g^-T (L_g^-1 r_g - U_g^T x_d). Forming S (the Gram matrix of the
// U_g) is the one step of order dense^2 x genes; it runs tile by tile over the
// upper triangle on the library's threads. S is factored by Cholesky's method.
//
// Reproducibility: each entry of S sums its genes in gene order, each dense
// unknown's right-hand side too, whatever the threads: the same bits at every
// thread count.
//
// State: none. Callers: the fit (ml_fit.cpp), the tests and benchmarks.
#include "ml_block_arrow.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "base.h"
#include "parallel.h"

namespace korvel {
namespace {

// Tiles of the Schur complement.
constexpr int kTile = 64;

// A pivot of a gene block's factor within this share of its parameter's
// reference scale of 0 is taken as 0 (see eliminate). The cell integrals are
// accurate to about 1e-10 relative, so an observed information that cancels
// to less than a millionth of its scale is no information at all.
constexpr double kSingularShare = 1e-6;

// G = sum over genes g of U_g U_g^T, U_g a dense x 2 matrix whose rows
// i0 .. i0 + n - 1 fill(g, i0, n, u) writes, column 1 to u[0 .. n) and column
// 2 to u[kTile .. kTile + n). Tile by tile over the upper triangle, in
// parallel; each entry sums its genes in order, so the bits do not depend on
// the threads.
template <class Fill>
void gram(int nd, int ng, const Fill& fill, std::vector<double>* out) {
  const std::size_t dn = static_cast<std::size_t>(nd);
  out->assign(dn * dn, 0.0);
  const int tiles = (nd + kTile - 1) / kTile;
  std::vector<std::pair<int, int>> pairs;
  for (int a = 0; a < tiles; ++a) {
    for (int b = a; b < tiles; ++b) pairs.emplace_back(a, b);
  }
  parallel_for(pairs.size(), static_cast<double>(kTile) * kTile * ng / 20.0,
               [&](std::size_t begin, std::size_t end) {
    std::vector<double> acc(kTile * kTile), ur(2 * kTile), uc(2 * kTile);
    for (std::size_t pidx = begin; pidx < end; ++pidx) {
      const int r0 = pairs[pidx].first * kTile, c0 = pairs[pidx].second * kTile;
      const int rn = std::min(kTile, nd - r0), cn = std::min(kTile, nd - c0);
      std::fill(acc.begin(), acc.end(), 0.0);
      for (int g = 0; g < ng; ++g) {
        fill(g, r0, rn, ur.data());
        fill(g, c0, cn, uc.data());
        for (int i = 0; i < rn; ++i) {
          const double a1 = ur[i], a2 = ur[kTile + i];
          double* row = &acc[static_cast<std::size_t>(i) * kTile];
#pragma omp simd
          for (int k = 0; k < cn; ++k) row[k] += a1 * uc[k] + a2 * uc[kTile + k];
        }
      }
      for (int i = 0; i < rn; ++i) {
        for (int k = 0; k < cn; ++k) {
          const std::size_t ri = static_cast<std::size_t>(r0 + i), ck = static_cast<std::size_t>(c0 + k);
          (*out)[ri * dn + ck] = (*out)[ck * dn + ri] = acc[static_cast<std::size_t>(i) * kTile + k];
        }
      }
    }
  });
}

// The factor (f0, f1, f2) of one gene block M over its free parameters (see
// Elimination), pivot by pivot. Without reference a pivot that is not
// positive makes the block not positive definite: false. With reference, a
// pivot within kSingularShare times its parameter's reference of 0 is a
// direction without information, which gets a 0 in the factor (so that the
// elimination takes it as known), and *singular becomes true; a pivot below
// that makes the block indefinite: false (and so does a singular first pivot
// whose parameter still couples with the second).
bool factor_block(double m11, double m12, double m22, bool free_mu, bool free_om,
                  const double* reference, double* f, bool* singular) {
  auto pivot = [&](double p, double ref, double* inverse_root) {
    if (reference == nullptr) {
      if (!(p > 0)) return false;
    } else if (!(p > kSingularShare * ref)) {
      if (!(p >= -kSingularShare * ref)) return false;
      *singular = true;
      return true;  // *inverse_root stays 0
    }
    *inverse_root = 1.0 / std::sqrt(p);
    return true;
  };
  const double ref_mu = reference != nullptr ? reference[0] : 0.0;
  const double ref_om = reference != nullptr ? reference[1] : 0.0;
  if (free_mu && free_om) {
    if (!pivot(m11, ref_mu, &f[0])) return false;
    if (f[0] == 0.0) {
      if (!(std::fabs(m12) <= kSingularShare * std::sqrt(ref_mu * ref_om))) return false;
    } else {
      f[1] = m12 / std::sqrt(m11);  // l21
    }
    return pivot(m22 - f[1] * f[1], ref_om, &f[2]);
  }
  if (free_mu) return pivot(m11, ref_mu, &f[0]);
  if (free_om) return pivot(m22, ref_om, &f[2]);
  return true;
}

}  // namespace

bool eliminate(const BlockArrow& info, double lambda, const double* scale,
               const std::vector<char>& held, Elimination* el, const double* reference,
               int* not_positive) {
  const int nd = info.dense, ng = info.genes;
  el->factor.assign(3 * static_cast<std::size_t>(ng), 0.0);
  bool ok = true;
  for (int g = 0; g < ng; ++g) {
    const double* b = &info.gene[3 * static_cast<std::size_t>(g)];
    const std::size_t at = static_cast<std::size_t>(nd) + 2 * static_cast<std::size_t>(g);
    double m11 = b[0], m22 = b[2];
    if (scale != nullptr) {
      m11 += lambda * scale[at];
      m22 += lambda * scale[at + 1];
    }
    double* f = &el->factor[3 * static_cast<std::size_t>(g)];
    bool singular = false;
    const bool positive = factor_block(m11, b[1], m22, held[at] == 0, held[at + 1] == 0,
                                       reference != nullptr ? reference + at : nullptr, f,
                                       &singular);
    if (!positive || singular) {
      if (not_positive == nullptr && !positive) return false;
      if (not_positive != nullptr) ++*not_positive;
      ok = ok && positive;
    }
  }
  if (!ok) return false;
  // S = M_dd - U U^T with U_g = C_g L_g^-T.
  gram(nd, ng, [&](int g, int i0, int n, double* u) {
    const double* f = &el->factor[3 * static_cast<std::size_t>(g)];
    const double* cg = &info.cross[static_cast<std::size_t>(g) * nd * 2];
    for (int i = 0; i < n; ++i) whiten(f, cg[2 * (i0 + i)], cg[2 * (i0 + i) + 1], &u[i], &u[kTile + i]);
  }, &el->schur);
  const std::size_t dn = static_cast<std::size_t>(nd);
  for (std::size_t i = 0; i < dn; ++i) {
    for (std::size_t k = 0; k < dn; ++k) {
      double v = info.dd[i * dn + k];
      if (i == k && scale != nullptr) v += lambda * scale[i];
      el->schur[i * dn + k] = v - el->schur[i * dn + k];
    }
  }
  for (std::size_t i = 0; i < dn; ++i) {
    if (held[i] == 0) continue;
    for (std::size_t k = 0; k < dn; ++k) el->schur[i * dn + k] = el->schur[k * dn + i] = 0.0;
    el->schur[i * dn + i] = 1.0;
  }
  return true;
}

bool cholesky(std::vector<double>& m, int n) {
  for (int j = 0; j < n; ++j) {
    double* rj = &m[static_cast<std::size_t>(j) * n];
    double dj = rj[j];
    for (int k = 0; k < j; ++k) dj -= rj[k] * rj[k];
    if (!(dj > 0)) return false;
    dj = std::sqrt(dj);
    rj[j] = dj;
    for (int i = j + 1; i < n; ++i) {
      double* ri = &m[static_cast<std::size_t>(i) * n];
      double v = ri[j];
      for (int k = 0; k < j; ++k) v -= ri[k] * rj[k];
      ri[j] = v / dj;
    }
  }
  return true;
}

void cholesky_solve(const std::vector<double>& l, std::size_t n, double* b) {
  for (std::size_t i = 0; i < n; ++i) {
    double v = b[i];
    for (std::size_t k = 0; k < i; ++k) v -= l[i * n + k] * b[k];
    b[i] = v / l[i * n + i];
  }
  for (std::size_t i = n; i-- > 0;) {
    double v = b[i];
    for (std::size_t k = i + 1; k < n; ++k) v -= l[k * n + i] * b[k];
    b[i] = v / l[i * n + i];
  }
}

std::vector<double> inverse_from_cholesky(const std::vector<double>& l, int n) {
  const std::size_t dn = static_cast<std::size_t>(n);
  std::vector<double> li(dn * dn, 0.0);  // L^-1, lower triangle
  for (std::size_t j = 0; j < dn; ++j) {
    li[j * dn + j] = 1.0 / l[j * dn + j];
    for (std::size_t i = j + 1; i < dn; ++i) {
      double v = 0;
      for (std::size_t k = j; k < i; ++k) v -= l[i * dn + k] * li[k * dn + j];
      li[i * dn + j] = v / l[i * dn + i];
    }
  }
  std::vector<double> inv(dn * dn, 0.0);
  for (std::size_t i = 0; i < dn; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double v = 0;
      for (std::size_t k = i; k < dn; ++k) v += li[k * dn + i] * li[k * dn + j];
      inv[i * dn + j] = inv[j * dn + i] = v;
    }
  }
  return inv;
}

bool damped_step(const BlockArrow& info, const std::vector<double>& grad,
                 const std::vector<double>& scale, double lambda, const std::vector<char>& held,
                 std::vector<double>* delta, double* increase) {
  const int nd = info.dense, ng = info.genes;
  const std::size_t dn = static_cast<std::size_t>(nd);
  Elimination el;
  if (!eliminate(info, lambda, scale.data(), held, &el)) return false;
  std::vector<double>& schur = el.schur;
  if (!cholesky(schur, nd)) return false;
  // w_g = L_g^-1 r_g; rhs = r_d - sum_g U_g w_g, in gene order.
  std::vector<double> w(2 * static_cast<std::size_t>(ng));
  for (std::size_t g = 0; g < static_cast<std::size_t>(ng); ++g) {
    const double* f = &el.factor[3 * g];
    whiten(f, grad[dn + 2 * g], grad[dn + 2 * g + 1], &w[2 * g], &w[2 * g + 1]);
  }
  std::vector<double> x(dn);
  parallel_for(dn, ng / 10.0, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (held[i] != 0) {
        x[i] = 0.0;
        continue;
      }
      double v = grad[i];
      for (std::size_t g = 0; g < static_cast<std::size_t>(ng); ++g) {
        const double* f = &el.factor[3 * g];
        const double* cg = &info.cross[(g * dn + i) * 2];
        double u1, u2;
        whiten(f, cg[0], cg[1], &u1, &u2);
        v -= u1 * w[2 * g] + u2 * w[2 * g + 1];
      }
      x[i] = v;
    }
  });
  // Forward and back substitution with the Schur complement's factor.
  cholesky_solve(schur, dn, x.data());
  delta->assign(grad.size(), 0.0);
  for (std::size_t i = 0; i < dn; ++i) (*delta)[i] = held[i] != 0 ? 0.0 : x[i];
  // delta_g = L_g^-T (w_g - U_g^T delta_d).
  parallel_for(static_cast<std::size_t>(ng), nd / 10.0, [&](std::size_t begin, std::size_t end) {
    for (std::size_t g = begin; g < end; ++g) {
      const double* f = &el.factor[3 * g];
      const double* cg = &info.cross[g * dn * 2];
      double v1 = w[2 * g], v2 = w[2 * g + 1];
      for (std::size_t i = 0; i < dn; ++i) {
        double u1, u2;
        whiten(f, cg[2 * i], cg[2 * i + 1], &u1, &u2);
        v1 -= u1 * (*delta)[i];
        v2 -= u2 * (*delta)[i];
      }
      const double d2 = v2 * f[2];
      (*delta)[dn + 2 * g] = (v1 - f[1] * d2) * f[0];
      (*delta)[dn + 2 * g + 1] = d2;
    }
  });
  // The quadratic model, gene by gene.
  double lin = 0;
  for (std::size_t i = 0; i < grad.size(); ++i) lin += grad[i] * (*delta)[i];
  double quad = 0;
  for (std::size_t i = 0; i < dn; ++i) {
    double v = 0;
    for (std::size_t k = 0; k < dn; ++k) v += info.dd[i * dn + k] * (*delta)[k];
    quad += (*delta)[i] * v;
  }
  for (std::size_t g = 0; g < static_cast<std::size_t>(ng); ++g) {
    const double* b = &info.gene[3 * g];
    const double* cg = &info.cross[g * dn * 2];
    const double x1 = (*delta)[dn + 2 * g], x2 = (*delta)[dn + 2 * g + 1];
    double c1 = 0, c2 = 0;
    for (std::size_t i = 0; i < dn; ++i) {
      c1 += cg[2 * i] * (*delta)[i];
      c2 += cg[2 * i + 1] * (*delta)[i];
    }
    quad += b[0] * x1 * x1 + 2 * b[1] * x1 * x2 + b[2] * x2 * x2 + 2 * (x1 * c1 + x2 * c2);
  }
  *increase = lin - 0.5 * quad;
  return std::isfinite(*increase);
}

std::vector<double> two_step_standard_errors(const BlockArrow& info, const std::vector<char>& held,
                                             const std::vector<double>& normal_dense,
                                             const std::vector<double>& normal_gene,
                                             const std::vector<double>& normal_sampling,
                                             const double* reference, int* not_positive) {
  const int nd = info.dense, ng = info.genes;
  const std::size_t dn = static_cast<std::size_t>(nd);
  Elimination el;
  if (!eliminate(info, 0.0, nullptr, held, &el, reference, not_positive)) return {};
  std::vector<double> l = el.schur;
  if (!cholesky(l, nd)) return {};
  const std::vector<double> s_inv = inverse_from_cholesky(l, nd);
  // Per gene X = M_g^-1 K_gg (the gene's own response to its normal
  // parameters), then u = (K_gd - C_g X) diag(sqrt(sampling variance)).
  std::vector<double> x(4 * static_cast<std::size_t>(ng));
  for (std::size_t g = 0; g < static_cast<std::size_t>(ng); ++g) {
    const double* f = &el.factor[3 * g];
    for (int c = 0; c < 2; ++c) {
      const double y1 = normal_gene[4 * g + c] * f[0];
      const double y2 = (normal_gene[4 * g + 2 + c] - f[1] * y1) * f[2];
      const double x2 = y2 * f[2];
      x[4 * g + 2 + c] = x2;
      x[4 * g + c] = (y1 - f[1] * x2) * f[0];
    }
  }
  std::vector<double> r;
  gram(nd, ng, [&](int g, int i0, int n, double* u) {
    const std::size_t gs = static_cast<std::size_t>(g);
    const double* cg = &info.cross[gs * dn * 2];
    const double* kd = &normal_dense[gs * dn * 2];
    const double w0 = std::sqrt(normal_sampling[2 * gs]), w1 = std::sqrt(normal_sampling[2 * gs + 1]);
    for (int k = 0; k < n; ++k) {
      const std::size_t i = static_cast<std::size_t>(i0 + k);
      if (held[i] != 0) {
        u[k] = u[kTile + k] = 0.0;
        continue;
      }
      u[k] = (kd[2 * i] - cg[2 * i] * x[4 * gs] - cg[2 * i + 1] * x[4 * gs + 2]) * w0;
      u[kTile + k] = (kd[2 * i + 1] - cg[2 * i] * x[4 * gs + 1] - cg[2 * i + 1] * x[4 * gs + 3]) * w1;
    }
  }, &r);
  // The diagonal of S^-1 + S^-1 R S^-1.
  std::vector<double> se(dn);
  std::vector<double> t(dn);
  for (std::size_t j = 0; j < dn; ++j) {
    if (held[j] != 0) {
      se[j] = kNaN;
      continue;
    }
    for (std::size_t a = 0; a < dn; ++a) {
      double v = 0;
      for (std::size_t b = 0; b < dn; ++b) v += r[a * dn + b] * s_inv[b * dn + j];
      t[a] = v;
    }
    double extra = 0;
    for (std::size_t a = 0; a < dn; ++a) extra += s_inv[j * dn + a] * t[a];
    se[j] = std::sqrt(s_inv[j * dn + j] + extra);
  }
  return se;
}

}  // namespace korvel
