// The empirical-Bayes fit's intervals from its curvature (the model is in
// eb_fit.cpp): the inverse of the curvature's model, the share of the
// sample-level departures in each purity's variance, and the effective-genes
// factor for the genes' residual correlation. Called by the fit
// (eb_fit.cpp) at its result.

#include "eb_objective.h"
#include "output.h"
#include "parallel.h"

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

std::vector<double> purity_response(const std::vector<double>& s, const std::vector<double>& a,
                                    std::size_t dn, const std::vector<std::size_t>& t,
                                    const std::vector<std::size_t>& u) {
  std::vector<double> lt;
  if (!block_factor(s, a, dn, t, &lt)) return {};
  const std::size_t nt = t.size(), nu = u.size();
  // K column by column (each a solve of its own, on the threads), then row-major.
  std::vector<double> kt(nt * nu);
  cholesky_solve_columns(
      lt, nt, nu, [&](std::size_t i, std::size_t c) { return s[t[i] * dn + u[c]]; }, kt.data());
  std::vector<double> k(nt * nu);
  for (std::size_t c = 0; c < nu; ++c) {
    for (std::size_t i = 0; i < nt; ++i) k[i * nu + c] = kt[c * nt + i];
  }
  return k;
}

namespace {

// The working model's Fisher scoring: steps at most, halvings of a step
// that lowers l, and the change of every sd (log2 units) below which it
// has converged; the least shift that makes H positive definite, relative
// to its largest diagonal entry.
constexpr int kWorkingSteps = 100;
constexpr int kWorkingHalvings = 30;
constexpr double kWorkingTolerance = 1e-6;
constexpr double kLeastShift = 1e-8;
// Rounds of the double standardisation of the genes' scores.
constexpr int kStandardiseRounds = 10;
// The columns of a block of the working model's triangular solve.
constexpr std::size_t kSolveColumns = 32;

// The working model's terms at variances v (per kind), with H, c and the
// kinds as for departure_variances: l(v) relative to v = 0, its gradient
// in v and the Fisher information. With R = diag(sqrt(v)) over the
// departures, K = R H R and the Cholesky factor L of I + K,
//   l(v) = -log det(I + K) / 2 + c' R (I + K)^-1 R c / 2,
// P = (H^-1 + R^2)^-1 = H - H R (I + K)^-1 R H and r = P H^-1 c = c - H R (I + K)^-1 R c,
//   dl / dv_k = (sum over i of kind k of r_i^2 - P_ii) / 2,
//   I_kl = sum over i of kind k, j of kind l of P_ij^2 / 2
// (Harville 1977, section 4). False where I + K is not positive definite.
struct WorkingTerms {
  double l = 0, log_det = 0;
  double grad[3] = {0, 0, 0};
  double info[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
};

bool working_terms(const std::vector<double>& h, const std::vector<double>& c,
                   const std::vector<int>& kind, const double* v, WorkingTerms* out) {
  const std::size_t m = c.size();
  const int mi = static_cast<int>(m);
  std::vector<double> root(m);
  for (std::size_t i = 0; i < m; ++i) root[i] = std::sqrt(v[kind[i]]);
  std::vector<double> l(m * m);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < m; ++j) l[i * m + j] = root[i] * h[i * m + j] * root[j];
    l[i * m + i] += 1.0;
  }
  if (!cholesky(l, mi)) return false;
  // Y = L^-1 R H (row i of R H is root_i times row i of H), and z = L^-1 R c:
  // forward substitution, each column of its own (every entry subtracts its
  // terms in the order of k), so the columns go to the threads in blocks
  // of kSolveColumns, and z beside the first block.
  std::vector<double> y(m * m), z(m);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < m; ++j) y[i * m + j] = root[i] * h[i * m + j];
    z[i] = root[i] * c[i];
  }
  const std::size_t blocks = (m + kSolveColumns - 1) / kSolveColumns;
  const double md = static_cast<double>(m);
  parallel_for(blocks, md * md * kSolveColumns / 80.0, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b) {
      const std::size_t j0 = b * kSolveColumns, j1 = std::min(m, j0 + kSolveColumns);
      for (std::size_t i = 0; i < m; ++i) {
        const double d = l[i * m + i];
        double* yi = &y[i * m];
        for (std::size_t k = 0; k < i; ++k) {
          const double f = l[i * m + k];
          if (f == 0) continue;
          const double* yk = &y[k * m];
          for (std::size_t j = j0; j < j1; ++j) yi[j] -= f * yk[j];
          if (b == 0) z[i] -= f * z[k];
        }
        for (std::size_t j = j0; j < j1; ++j) yi[j] /= d;
        if (b == 0) z[i] /= d;
      }
    }
  });
  *out = WorkingTerms();
  double log_det = 0, quad = 0;
  for (std::size_t i = 0; i < m; ++i) {
    log_det += 2.0 * std::log(l[i * m + i]);
    quad += z[i] * z[i];
  }
  out->l = -0.5 * log_det + 0.5 * quad;
  out->log_det = log_det;
  // r = c - Y' z, and P = H - Y' Y, each entry's terms in the order of k,
  // from Y's transpose (column i of Y a contiguous row), the rows of P on
  // the threads (from both ends at once: row i holds i + 1 entries) and
  // four entries' sums side by side.
  std::vector<double> yt(m * m);
  for (std::size_t k = 0; k < m; ++k) {
    for (std::size_t i = 0; i < m; ++i) yt[i * m + k] = y[k * m + i];
  }
  std::vector<double> p(m * m), r(m);
  auto balanced = [m](std::size_t q) { return q % 2 == 0 ? q / 2 : m - 1 - q / 2; };
  parallel_for(m, md * md / 160.0, [&](std::size_t begin, std::size_t end) {
    for (std::size_t q = begin; q < end; ++q) {
      const std::size_t i = balanced(q);
      const double* a = &yt[i * m];
      std::size_t j = 0;
      for (; j + 4 <= i + 1; j += 4) {
        const double* b0 = &yt[j * m];
        const double* b1 = b0 + m;
        const double* b2 = b1 + m;
        const double* b3 = b2 + m;
        double v0 = h[i * m + j], v1 = h[i * m + j + 1], v2 = h[i * m + j + 2],
               v3 = h[i * m + j + 3];
        for (std::size_t k = 0; k < m; ++k) {
          v0 -= a[k] * b0[k];
          v1 -= a[k] * b1[k];
          v2 -= a[k] * b2[k];
          v3 -= a[k] * b3[k];
        }
        p[i * m + j] = p[j * m + i] = v0;
        p[i * m + j + 1] = p[(j + 1) * m + i] = v1;
        p[i * m + j + 2] = p[(j + 2) * m + i] = v2;
        p[i * m + j + 3] = p[(j + 3) * m + i] = v3;
      }
      for (; j <= i; ++j) {
        const double* b0 = &yt[j * m];
        double v0 = h[i * m + j];
        for (std::size_t k = 0; k < m; ++k) v0 -= a[k] * b0[k];
        p[i * m + j] = p[j * m + i] = v0;
      }
      double ri = c[i];
      for (std::size_t k = 0; k < m; ++k) ri -= a[k] * z[k];
      r[i] = ri;
    }
  });
  for (std::size_t i = 0; i < m; ++i) {
    out->grad[kind[i]] += 0.5 * (r[i] * r[i] - p[i * m + i]);
    for (std::size_t j = 0; j < m; ++j) out->info[kind[i]][kind[j]] += 0.5 * p[i * m + j] * p[i * m + j];
  }
  return true;
}

// Fisher scoring of l over the kinds not fixed, each variance at least 0
// (Harville 1977; an active set: a kind at 0 whose gradient points below
// it stays there), each step halved until l rises; from v, left in v.
// Gives l at the maximum and sets *steps and *converged. Each step polls the
// host's interrupt hook: with a thousand departures and more a step's
// dense algebra takes seconds.
double maximise_working(const std::vector<double>& h, const std::vector<double>& c,
                        const std::vector<int>& kind, const bool* fixed, double* v, int* steps,
                        bool* converged) {
  WorkingTerms t;
  *converged = false;
  if (!working_terms(h, c, kind, v, &t)) return -kInf;
  for (*steps = 0; *steps < kWorkingSteps; ++*steps) {
    check_interrupt();
    int free[3], nf = 0;
    for (int k = 0; k < 3; ++k) {
      if (!fixed[k] && (v[k] > 0 || t.grad[k] > 0)) free[nf++] = k;
    }
    if (nf == 0) {
      *converged = true;
      break;
    }
    std::vector<double> a(static_cast<std::size_t>(nf * nf));
    double delta[3] = {0, 0, 0}, b[3];
    for (int r = 0; r < nf; ++r) {
      b[r] = t.grad[free[r]];
      for (int q = 0; q < nf; ++q) a[static_cast<std::size_t>(r * nf + q)] = t.info[free[r]][free[q]];
    }
    if (!cholesky(a, nf)) break;
    cholesky_solve(a, static_cast<std::size_t>(nf), b);
    for (int r = 0; r < nf; ++r) delta[free[r]] = b[r];
    bool taken = false;
    double largest = 0;
    for (int half = 0; half < kWorkingHalvings && !taken; ++half) {
      double trial[3];
      largest = 0;
      for (int k = 0; k < 3; ++k) {
        trial[k] = std::min(std::max(v[k] + delta[k], 0.0), kMostEffectVar);
        largest = std::max(largest, std::fabs(std::sqrt(trial[k]) - std::sqrt(v[k])));
      }
      WorkingTerms next;
      if (working_terms(h, c, kind, trial, &next) && next.l >= t.l) {
        std::copy(trial, trial + 3, v);
        t = next;
        taken = true;
      }
      for (double& d : delta) d *= 0.5;
    }
    if (!taken || largest < kWorkingTolerance) {
      *converged = taken || largest < kWorkingTolerance;
      if (taken) ++*steps;
      break;
    }
  }
  return t.l;
}

}  // namespace

DepartureVariances departure_variances(std::vector<double> h, const std::vector<double>& c,
                                       const std::vector<int>& kind, const double* start) {
  DepartureVariances out;
  const std::size_t m = c.size();
  bool present[3] = {false, false, false};
  for (int k : kind) present[k] = true;
  // H made positive definite by the least multiple of the identity that
  // does it (Nocedal & Wright 2006, algorithm 3.3): the working model needs
  // a proper Gaussian for the data, and a direction of F that bends the
  // wrong way (a departure the data would set far out) becomes one they
  // do not inform.
  double scale = 0;
  for (std::size_t i = 0; i < m; ++i) scale = std::max(scale, std::fabs(h[i * m + i]));
  for (double shift = 0, step = kLeastShift * std::max(scale, 1.0);; shift = shift == 0 ? step : 2 * shift) {
    std::vector<double> f = h;
    for (std::size_t i = 0; i < m; ++i) f[i * m + i] += shift;
    if (cholesky(f, static_cast<int>(m))) {
      for (std::size_t i = 0; i < m; ++i) h[i * m + i] += shift;
      break;
    }
    if (!(shift < 1e300)) return out;
  }
  double v[3];
  bool fixed[3];
  for (int k = 0; k < 3; ++k) {
    v[k] = present[k] ? std::min(std::max(start[k], 0.0), kMostEffectVar) : 0.0;
    fixed[k] = !present[k];
  }
  {
    WorkingTerms at_start;
    if (!working_terms(h, c, kind, v, &at_start)) return out;
    out.log_det_start = at_start.log_det;
  }
  const double best = maximise_working(h, c, kind, fixed, v, &out.steps, &out.converged);
  if (!std::isfinite(best)) return out;
  out.ok = true;
  for (int k = 0; k < 3; ++k) {
    out.var[k] = v[k];
    if (!present[k]) continue;
    // The likelihood ratio against v_k = 0, the other kinds refitted.
    double w[3];
    std::copy(v, v + 3, w);
    w[k] = 0.0;
    bool held[3];
    std::copy(fixed, fixed + 3, held);
    held[k] = true;
    int steps = 0;
    bool done = false;
    const double without = v[k] > 0 ? maximise_working(h, c, kind, held, w, &steps, &done) : best;
    out.lr[k] = std::max(0.0, 2.0 * (best - without));
  }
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
  // The matrix double-standardised (Efron 2009, "Are a set of microarrays
  // independent of each other?", Ann. Appl. Stat. 3, 922-942): each gene's
  // row centred and scaled to unit mean square, then each sample's column
  // scaled to unit mean square, in turn until both hold. How much a
  // sample's tumor parts show varies with its purity, and from gene to
  // gene with where the tumor part lies: left alone, the genes whose scores
  // all sit in the same few samples give the rows a common pattern that
  // the estimate below counts as correlation (a factor of 1.7 to 3 on model
  // draws of 12 tumors and 300 genes, 3 to 7 on 1000 genes, where the genes
  // are independent).
  std::vector<char> live(ng, 1);
  for (int round = 0; round < kStandardiseRounds; ++round) {
    for (std::size_t g = 0; g < ng; ++g) {
      double* row = &scores[g * n];
      double mean = 0;
      for (std::size_t j = 0; j < n; ++j) mean += row[j];
      mean /= static_cast<double>(n);
      double ss = 0;
      for (std::size_t j = 0; j < n; ++j) ss += (row[j] - mean) * (row[j] - mean);
      live[g] = ss > 0 && std::isfinite(ss);
      if (!live[g]) continue;
      const double inv = 1.0 / std::sqrt(ss / static_cast<double>(n));
      for (std::size_t j = 0; j < n; ++j) row[j] = (row[j] - mean) * inv;
    }
    for (std::size_t j = 0; j < n; ++j) {
      double ss = 0, count = 0;
      for (std::size_t g = 0; g < ng; ++g) {
        if (!live[g]) continue;
        ss += scores[g * n + j] * scores[g * n + j];
        count += 1;
      }
      if (!(ss > 0)) continue;
      const double inv = 1.0 / std::sqrt(ss / count);
      for (std::size_t g = 0; g < ng; ++g) scores[g * n + j] *= inv;
    }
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
