// The empirical-Bayes fit's intervals from its curvature (the model is in
// eb_fit.cpp): the inverse of the curvature's model, the share of the
// sample-level departures in each purity's variance, and the effective-genes
// factor for the genes' residual correlation. Called by the fit
// (eb_fit.cpp) at its result.

#include "eb_objective.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace korvel {
namespace eb {
namespace {

// The factor of a symmetric block of m (rows and columns idx) plus the
// secant correction a there, or without it where that is not positive
// definite; false when neither is.
bool block_factor(const std::vector<double>& m, const std::vector<double>& a, std::size_t dn,
                  const std::vector<std::size_t>& idx, std::vector<double>* l) {
  const std::size_t n = idx.size();
  for (int with_a = 1; with_a >= 0; --with_a) {
    l->assign(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t k = 0; k < n; ++k) {
        (*l)[i * n + k] = m[idx[i] * dn + idx[k]] + (with_a != 0 ? a[idx[i] * dn + idx[k]] : 0.0);
      }
    }
    if (cholesky(*l, static_cast<int>(n))) return true;
  }
  return false;
}

}  // namespace

std::vector<double> model_inverse(const Evaluation& ev, const std::vector<char>& held,
                                  const std::vector<double>& correction) {
  const std::vector<double> schur = schur_of(ev, held);
  if (schur.empty()) return {};
  const std::size_t dn = static_cast<std::size_t>(ev.info.dense);
  std::vector<double> l = schur;
  for (std::size_t i = 0; i < dn; ++i) {
    for (std::size_t k = 0; k < dn; ++k) {
      if (held[i] == 0 && held[k] == 0) l[i * dn + k] += correction[i * dn + k];
    }
  }
  if (!cholesky(l, static_cast<int>(dn))) {
    l = schur;
    if (!cholesky(l, static_cast<int>(dn))) return {};
  }
  std::vector<double> inv = inverse_from_cholesky(l, static_cast<int>(dn));
  for (std::size_t i = 0; i < dn; ++i) {
    if (held[i] == 0) continue;
    for (std::size_t k = 0; k < dn; ++k) inv[i * dn + k] = inv[k * dn + i] = 0.0;
  }
  return inv;
}

// The inverse of a symmetric n x n matrix m through its modified Cholesky
// factorisation L D L' = m + E of Gill & Murray (Gill, Murray & Wright
// 1981, "Practical optimization", section 4.4.2.2), E diagonal and
// non-negative: d_j = max(|c_jj|, theta_j^2 / beta^2, least_j), the bound
// beta on L keeping it stable, least_j the least pivot. Where m is positive
// definite with pivots above least, E = 0 and this is m^-1. beta^2 is kept
// above 1e-300 only so that it is positive (Gill, Murray & Wright floor it
// at the machine epsilon; here every pivot has a least value of its own, so
// the floor matters only for a matrix of zeros).
std::vector<double> modified_inverse(const std::vector<double>& m, std::size_t n,
                                     const std::vector<double>& least) {
  double gamma = 0, xi = 0;
  for (std::size_t r = 0; r < n; ++r) {
    gamma = std::max(gamma, std::fabs(m[r * n + r]));
    for (std::size_t c = 0; c < r; ++c) xi = std::max(xi, std::fabs(m[r * n + c]));
  }
  const double beta2 =
      std::max({gamma, n > 1 ? xi / std::sqrt(static_cast<double>(n * n - 1)) : 0.0, 1e-300});
  std::vector<double> l(n * n, 0.0), dd(n), c(n);
  for (std::size_t q = 0; q < n; ++q) {
    // Column q of C: c_rq = m_rq - sum over p < q of l_qp l_rp d_p.
    for (std::size_t r = q; r < n; ++r) {
      double v = m[r * n + q];
      for (std::size_t p = 0; p < q; ++p) v -= l[q * n + p] * l[r * n + p] * dd[p];
      c[r] = v;
    }
    double theta = 0;
    for (std::size_t r = q + 1; r < n; ++r) theta = std::max(theta, std::fabs(c[r]));
    dd[q] = std::max({std::fabs(c[q]), theta * theta / beta2, least[q]});
    l[q * n + q] = 1.0;
    for (std::size_t r = q + 1; r < n; ++r) l[r * n + q] = c[r] / dd[q];
  }
  std::vector<double> inv(n * n), col(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::fill(col.begin(), col.end(), 0.0);
    col[k] = 1.0;
    for (std::size_t r = 0; r < n; ++r) {
      double v = col[r];
      for (std::size_t p = 0; p < r; ++p) v -= l[r * n + p] * col[p];
      col[r] = v;
    }
    for (std::size_t r = 0; r < n; ++r) col[r] /= dd[r];
    for (std::size_t r = n; r-- > 0;) {
      double v = col[r];
      for (std::size_t p = r + 1; p < n; ++p) v -= l[p * n + r] * col[p];
      col[r] = v;
    }
    for (std::size_t r = 0; r < n; ++r) inv[r * n + k] = col[r];
  }
  return inv;
}

DepartureShare departure_share(const std::vector<double>& s, const std::vector<double>& a,
                               std::size_t dn, const std::vector<std::size_t>& t,
                               const std::vector<std::size_t>& u,
                               const std::vector<double>& least) {
  DepartureShare out;
  std::vector<double> lt;
  if (!block_factor(s, a, dn, t, &lt)) return out;
  const std::size_t nt = t.size(), nu = u.size();
  auto at = [&](std::size_t r, std::size_t c) { return s[r * dn + c] + a[r * dn + c]; };
  // K = S_TT^-1 S_TU, column by column.
  std::vector<double> k(nt * nu), col(std::max(nt, nu));
  for (std::size_t c = 0; c < nu; ++c) {
    for (std::size_t i = 0; i < nt; ++i) col[i] = at(t[i], u[c]);
    cholesky_solve(lt, nt, col.data());
    for (std::size_t i = 0; i < nt; ++i) k[i * nu + c] = col[i];
  }
  // M = S_UU - S_UT K and its modified Cholesky factor.
  std::vector<double> m(nu * nu);
  for (std::size_t r = 0; r < nu; ++r) {
    for (std::size_t c = 0; c < nu; ++c) {
      double v = at(u[r], u[c]);
      for (std::size_t i = 0; i < nt; ++i) v -= at(u[r], t[i]) * k[i * nu + c];
      m[r * nu + c] = v;
    }
  }
  for (std::size_t r = 0; r < nu; ++r) {
    for (std::size_t c = 0; c < r; ++c)
      m[r * nu + c] = m[c * nu + r] = 0.5 * (m[r * nu + c] + m[c * nu + r]);
  }
  const std::vector<double> w = modified_inverse(m, nu, least);
  out.added.assign(nt, 0.0);
  for (std::size_t j = 0; j < nt; ++j) {
    double v = 0, prior = 0;
    for (std::size_t p = 0; p < nu; ++p) {
      const double kp = k[j * nu + p];
      if (kp == 0) continue;
      double x = 0;
      for (std::size_t q = 0; q < nu; ++q) x += w[p * nu + q] * k[j * nu + q];
      v += kp * x;
      prior += kp * kp / least[p];
    }
    out.added[j] = std::min(std::max(v, 0.0), prior);
  }
  // The departures' variances given the purities: diag(S_UU^-1).
  std::vector<double> suu(nu * nu);
  for (std::size_t r = 0; r < nu; ++r) {
    for (std::size_t c2 = 0; c2 < nu; ++c2)
      suu[r * nu + c2] = 0.5 * (at(u[r], u[c2]) + at(u[c2], u[r]));
  }
  const std::vector<double> v_given = modified_inverse(suu, nu, least);
  out.departure_var.resize(nu);
  for (std::size_t i = 0; i < nu; ++i) out.departure_var[i] = v_given[i * nu + i];
  return out;
}

double effective_genes_factor(std::vector<double> scores, const std::vector<double>& slopes,
                              int block, int tumors, int genes) {
  const std::size_t n = static_cast<std::size_t>(tumors), ng = static_cast<std::size_t>(genes);
  const std::size_t kb = static_cast<std::size_t>(block);
  // Each sample's column less its least-squares fit on the score's slopes
  // in the sample's own parameters: what an error of the sample's purity or
  // departures moves alike in every gene is no correlation of the genes.
  if (tumors < 3 || genes <= static_cast<int>(kb)) return 1.0;
  std::vector<double> xtx(kb * kb), xty(kb);
  for (std::size_t j = 0; j < n; ++j) {
    std::fill(xtx.begin(), xtx.end(), 0.0);
    std::fill(xty.begin(), xty.end(), 0.0);
    for (std::size_t g = 0; g < ng; ++g) {
      const double* x = &slopes[(g * n + j) * kBlockMax];
      for (std::size_t p = 0; p < kb; ++p) {
        xty[p] += x[p] * scores[g * n + j];
        for (std::size_t q = 0; q < kb; ++q) xtx[p * kb + q] += x[p] * x[q];
      }
    }
    if (!cholesky(xtx, static_cast<int>(kb))) continue;
    cholesky_solve(xtx, kb, xty.data());
    for (std::size_t g = 0; g < ng; ++g) {
      const double* x = &slopes[(g * n + j) * kBlockMax];
      double fit = 0;
      for (std::size_t p = 0; p < kb; ++p) fit += xty[p] * x[p];
      scores[g * n + j] -= fit;
    }
  }
  // Each sample's column scaled to unit mean square over genes: how much a
  // sample's tumor parts show varies with its purity, and unequal scales
  // would inflate the estimate below.
  for (std::size_t j = 0; j < n; ++j) {
    double ss = 0;
    for (std::size_t g = 0; g < ng; ++g) ss += scores[g * n + j] * scores[g * n + j];
    if (!(ss > 0)) continue;
    const double inv = 1.0 / std::sqrt(ss / static_cast<double>(ng));
    for (std::size_t g = 0; g < ng; ++g) scores[g * n + j] *= inv;
  }
  std::vector<double> r(n * n, 0.0), z(n);
  double used = 0;
  const double m = static_cast<double>(n - 1);
  for (std::size_t g = 0; g < ng; ++g) {
    const double* row = &scores[g * n];
    double mean = 0;
    for (std::size_t j = 0; j < n; ++j) mean += row[j];
    mean /= static_cast<double>(n);
    double ss = 0;
    for (std::size_t j = 0; j < n; ++j) ss += (row[j] - mean) * (row[j] - mean);
    if (!(ss > 0) || !std::isfinite(ss)) continue;
    const double inv_sd = 1.0 / std::sqrt(ss / m);
    for (std::size_t j = 0; j < n; ++j) z[j] = (row[j] - mean) * inv_sd;
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t k = 0; k < n; ++k) r[j * n + k] += z[j] * z[k];
    }
    used += 1;
  }
  if (used < 2) return 1.0;
  double norm = 0;
  for (double v : r) norm += (v / m) * (v / m);
  const double trace = m * m / ((m - 1) * (m + 2)) * (norm - used * used / m);
  return std::max(1.0, trace / used);
}

}  // namespace eb
}  // namespace korvel
