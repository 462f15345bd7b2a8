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
// upper triangle on the library's threads, each tile in blocks of 4 x 4
// entries summed in registers. S is factored by Cholesky's method, in panels
// of columns whose updates run on the threads (the order of a left-looking
// factorisation within each entry); the inverse from the factor runs its
// columns, then its rows, on the threads.
//
// Reproducibility: each entry of S sums its genes in gene order, each dense
// unknown's right-hand side too, and every entry of the Cholesky factor and
// of the inverse subtracts or adds its terms in the order of the textbook
// loops (ml_block_arrow_test.cpp holds them), whatever the threads and
// blocks: the same bits at every thread count.
//
// State: none. Callers: the fit (ml_fit.cpp), the tests and benchmarks.
#include "ml_block_arrow.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>

#include "base.h"
#include "math_pair.h"
#include "parallel.h"

namespace korvel {
namespace {

// Tiles of the Schur complement: the rows that one call of a Gram matrix's
// fill writes, and the units of its parallel loop.
constexpr int kTile = 32;
// Within a tile, blocks of kBlock x kBlock entries are summed in registers,
// kSubGenes genes at a time, from the whitened cross terms of a chunk of
// genes packed block by block once for all tiles; a chunk's packed values
// take at most kChunkValues doubles (8 MiB), and at least kSubGenes genes.
constexpr int kBlock = 4;
constexpr std::size_t kChunkValues = std::size_t{1} << 20;
constexpr int kSubGenes = 128;
static_assert(kTile % kBlock == 0, "tiles hold whole blocks");

// A pivot of a gene block's factor within this share of its parameter's
// reference scale of 0 is taken as 0 (see eliminate). The cell integrals are
// accurate to about 1e-10 relative, so an observed information that cancels
// to less than a millionth of its scale is no information at all.
constexpr double kSingularShare = 1e-6;

// acc[i][k] += a1_i b1_k + a2_i b2_k for one block, gene after gene, for
// its rows i < rows and columns k < cols (of kBlock): a and b hold per gene
// the block's first columns (kBlock values) and then its second ones. Each
// entry adds its genes in order, in registers, as sixteen independent chains.
inline void gram_block(const double* a, const double* b, int genes, double* acc,
                       std::size_t stride, int rows, int cols) {
  static_assert(kBlock == 4, "the block is 4 x 4: two pairs a row");
  double edge[kBlock][kBlock] = {};
  for (int i = 0; i < rows; ++i) {
    for (int k = 0; k < cols; ++k) edge[i][k] = acc[i * stride + k];
  }
  Pair c[kBlock][2];
  for (int i = 0; i < kBlock; ++i) {
    std::memcpy(&c[i][0], &edge[i][0], sizeof(Pair));
    std::memcpy(&c[i][1], &edge[i][2], sizeof(Pair));
  }
  for (int g = 0; g < genes; ++g, a += 2 * kBlock, b += 2 * kBlock) {
    Pair b1[2], b2[2];
    std::memcpy(b1, b, sizeof b1);
    std::memcpy(b2, b + kBlock, sizeof b2);
    for (int i = 0; i < kBlock; ++i) {
      const Pair a1 = {a[i], a[i]}, a2 = {a[kBlock + i], a[kBlock + i]};
      c[i][0] += a1 * b1[0] + a2 * b2[0];
      c[i][1] += a1 * b1[1] + a2 * b2[1];
    }
  }
  for (int i = 0; i < kBlock; ++i) {
    std::memcpy(&edge[i][0], &c[i][0], sizeof(Pair));
    std::memcpy(&edge[i][2], &c[i][1], sizeof(Pair));
  }
  for (int i = 0; i < rows; ++i) {
    for (int k = 0; k < cols; ++k) acc[i * stride + k] = edge[i][k];
  }
}

// G = sum over genes g of U_g U_g^T, U_g a dense x 2 matrix whose rows
// i0 .. i0 + n - 1 fill(g, i0, n, u) writes, column 1 to u[0 .. n) and column
// 2 to u[kTile .. kTile + n). Each entry sums u1_i u1_k + u2_i u2_k over its
// genes in order, so the bits do not depend on the threads. The genes go in
// chunks: their U packed block by block (in parallel over tiles of rows),
// then the blocks on and above the diagonal summed over them (in parallel
// over pairs of tiles); the entries (i, k) and (k, i) add the same products,
// so the lower triangle is the upper one's copy.
template <class Fill>
void gram(int nd, int ng, const Fill& fill, std::vector<double>* out) {
  const std::size_t dn = static_cast<std::size_t>(nd);
  out->assign(dn * dn, 0.0);
  if (nd == 0) return;
  const int tiles = (nd + kTile - 1) / kTile, blocks = (nd + kBlock - 1) / kBlock;
  std::vector<std::pair<int, int>> pairs;
  for (int a = 0; a < tiles; ++a) {
    for (int b = a; b < tiles; ++b) pairs.emplace_back(a, b);
  }
  const int chunk = std::min(
      ng, std::max(kSubGenes, static_cast<int>(kChunkValues / (static_cast<std::size_t>(blocks) * 2 * kBlock))));
  // Block q's values of gene g of the chunk at (q gn + g) 2 kBlock: its
  // kBlock first columns, then its second ones (zeros beyond row nd).
  std::vector<double> panel(static_cast<std::size_t>(blocks) * chunk * 2 * kBlock);
  double* acc = out->data();
  for (int g0 = 0; g0 < ng; g0 += chunk) {
    const int gn = std::min(chunk, ng - g0);
    parallel_for(static_cast<std::size_t>(tiles), kTile * gn / 10.0,
                 [&](std::size_t begin, std::size_t end) {
      std::vector<double> u(2 * kTile);
      for (std::size_t t = begin; t < end; ++t) {
        const int i0 = static_cast<int>(t) * kTile, n = std::min(kTile, nd - i0);
        std::fill(u.begin(), u.end(), 0.0);
        for (int g = 0; g < gn; ++g) {
          fill(g0 + g, i0, n, u.data());
          for (int i = 0; i < kTile && i0 + i < blocks * kBlock; ++i) {
            const std::size_t q = static_cast<std::size_t>((i0 + i) / kBlock);
            const std::size_t at = (q * gn + g) * 2 * kBlock + static_cast<std::size_t>(i % kBlock);
            panel[at] = u[i];
            panel[at + kBlock] = u[kTile + i];
          }
        }
      }
    });
    parallel_for(pairs.size(), static_cast<double>(kTile) * kTile * gn / 40.0,
                 [&](std::size_t begin, std::size_t end) {
      for (std::size_t p = begin; p < end; ++p) {
        const int qa = pairs[p].first * (kTile / kBlock), qb = pairs[p].second * (kTile / kBlock);
        const int qa_end = std::min(blocks, qa + kTile / kBlock), qb_end = std::min(blocks, qb + kTile / kBlock);
        for (int s0 = 0; s0 < gn; s0 += kSubGenes) {
          const int sn = std::min(kSubGenes, gn - s0);
          for (int q = qa; q < qa_end; ++q) {
            const double* a = &panel[(static_cast<std::size_t>(q) * gn + s0) * 2 * kBlock];
            for (int k = std::max(q, qb); k < qb_end; ++k) {
              const double* b = &panel[(static_cast<std::size_t>(k) * gn + s0) * 2 * kBlock];
              gram_block(a, b, sn, &acc[static_cast<std::size_t>(q) * kBlock * dn + k * kBlock], dn,
                         std::min(kBlock, nd - q * kBlock), std::min(kBlock, nd - k * kBlock));
            }
          }
        }
      }
    });
  }
  parallel_for(dn, dn / 20.0, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      for (std::size_t k = i + 1; k < dn; ++k) acc[k * dn + i] = acc[i * dn + k];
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

// Panels of columns of the blocked Cholesky factorisation, and the columns
// whose sums the inverse forms side by side.
constexpr std::size_t kPanel = 64;
constexpr std::size_t kGroup = 4;

// The unblocked Cholesky factorisation of the columns j0 .. j0 + count - 1
// of a (n x n, row-major), over the rows of those columns only (all rows when
// the block is the whole matrix): l_jj = sqrt(a_jj - sum l_jk^2) and l_ij =
// (a_ij - sum l_ik l_jk) / l_jj, the sums over k from j0 in order, their
// terms subtracted one by one. The terms before j0 are already subtracted
// (cholesky below). False at a pivot that is not positive.
bool cholesky_columns(double* a, std::size_t n, std::size_t j0, int count) {
  const std::size_t end = j0 + static_cast<std::size_t>(count);
  for (std::size_t j = j0; j < end; ++j) {
    double* rj = &a[j * n];
    double dj = rj[j];
    for (std::size_t k = j0; k < j; ++k) dj -= rj[k] * rj[k];
    if (!(dj > 0)) return false;
    dj = std::sqrt(dj);
    rj[j] = dj;
    for (std::size_t i = j + 1; i < end; ++i) {
      double* ri = &a[i * n];
      double v = ri[j];
      for (std::size_t k = j0; k < j; ++k) v -= ri[k] * rj[k];
      ri[j] = v / dj;
    }
  }
  return true;
}

// Rows i0 .. i0 + rows - 1 (rows <= kBlock) of a over the panel's columns
// j0 .. j0 + jb - 1 at and left of the diagonal: a_ij -= l_ik l_jk for every
// k < j0 in order, from packed (the panel's rows transposed, kPanel a
// column k). The block's sums run in registers, side by side.
void panel_update(double* a, std::size_t n, std::size_t i0, std::size_t rows, std::size_t j0,
                  std::size_t jb, const double* packed) {
  for (std::size_t c0 = 0; c0 < jb; c0 += kBlock) {
    if (j0 + c0 > i0 + rows - 1) break;  // the block lies above the diagonal
    Pair v[kBlock][2];
    double head[kBlock][kBlock];
    for (std::size_t r = 0; r < kBlock; ++r) {
      for (std::size_t c = 0; c < kBlock; ++c) {
        const std::size_t i = i0 + std::min(r, rows - 1), j = j0 + c0 + c;
        head[r][c] = j < j0 + jb ? a[i * n + j] : 0.0;
      }
      std::memcpy(&v[r][0], &head[r][0], sizeof(Pair));
      std::memcpy(&v[r][1], &head[r][2], sizeof(Pair));
    }
    for (std::size_t k = 0; k < j0; ++k) {
      Pair b[2];
      std::memcpy(b, &packed[k * kPanel + c0], sizeof b);
      for (std::size_t r = 0; r < kBlock; ++r) {
        const double x = a[(i0 + std::min(r, rows - 1)) * n + k];
        const Pair xr = {x, x};
        v[r][0] -= xr * b[0];
        v[r][1] -= xr * b[1];
      }
    }
    for (std::size_t r = 0; r < rows; ++r) {
      std::memcpy(&head[r][0], &v[r][0], sizeof(Pair));
      std::memcpy(&head[r][2], &v[r][1], sizeof(Pair));
      for (std::size_t c = 0; c < kBlock && c0 + c < jb; ++c) {
        if (j0 + c0 + c <= i0 + r) a[(i0 + r) * n + j0 + c0 + c] = head[r][c];
      }
    }
  }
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
  if (static_cast<std::size_t>(n) < 2 * kPanel) return cholesky_columns(m.data(), static_cast<std::size_t>(n), 0, n);
  const std::size_t dn = static_cast<std::size_t>(n);
  double* a = m.data();
  std::vector<double> packed(dn * kPanel);
  for (std::size_t j0 = 0; j0 < dn; j0 += kPanel) {
    const std::size_t jb = std::min<std::size_t>(kPanel, dn - j0);
    // The panel's rows over the columns before it, transposed (column k of
    // the factor's rows j0 .. j0 + jb - 1 at k kPanel), zeros beyond jb.
    for (std::size_t k = 0; k < j0; ++k) {
      for (std::size_t c = 0; c < kPanel; ++c) packed[k * kPanel + c] = c < jb ? a[(j0 + c) * dn + k] : 0.0;
    }
    // Every row at and below the panel, over the panel's columns: the terms
    // of the columns before it, in their order.
    const std::size_t rows = dn - j0, blocks = (rows + kBlock - 1) / kBlock;
    parallel_for(blocks, static_cast<double>(kBlock) * kPanel * j0 / 40.0,
                 [&](std::size_t begin, std::size_t end) {
      for (std::size_t q = begin; q < end; ++q) {
        const std::size_t i0 = j0 + q * kBlock;
        panel_update(a, dn, i0, std::min<std::size_t>(kBlock, dn - i0), j0, jb, packed.data());
      }
    });
    // The panel's diagonal block, then the rows below it.
    if (!cholesky_columns(a, dn, j0, static_cast<int>(jb))) return false;
    const std::size_t below = j0 + jb;
    parallel_for(dn - below, jb * jb / 40.0, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = below + begin; i < below + end; ++i) {
        double* ri = &a[i * dn];
        for (std::size_t j = j0; j < j0 + jb; ++j) {
          const double* rj = &a[j * dn];
          double v = ri[j];
          for (std::size_t k = j0; k < j; ++k) v -= ri[k] * rj[k];
          ri[j] = v / rj[j];
        }
      }
    });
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

void cholesky_solve_columns(const std::vector<double>& l, std::size_t n, std::size_t columns,
                            const std::function<double(std::size_t, std::size_t)>& b,
                            double* out) {
  const double work = static_cast<double>(n) * static_cast<double>(n) / 20.0;
  parallel_for(columns, work, [&](std::size_t begin, std::size_t end) {
    for (std::size_t q = begin; q < end; ++q) {
      double* col = out + q * n;
      for (std::size_t i = 0; i < n; ++i) col[i] = b(i, q);
      if (n > 0) cholesky_solve(l, n, col);
    }
  });
}

std::vector<double> inverse_from_cholesky(const std::vector<double>& l, int n) {
  const std::size_t dn = static_cast<std::size_t>(n);
  // L^-1 by columns, column j's entries at lt[j n + i] (the transpose, so
  // that each column reads and writes one contiguous row): lt_jj = 1 / l_jj,
  // lt_ji = -(sum over k = j .. i - 1 of l_ik lt_jk) / l_ii, the sum's terms
  // subtracted in order. Columns in groups of kGroup, whose sums run side by
  // side; the groups spread over the threads from both ends of the matrix
  // at once, so that every block of them holds as much work.
  std::vector<double> lt(dn * dn, 0.0);
  const std::size_t groups = (dn + kGroup - 1) / kGroup;
  auto balanced = [groups](std::size_t p) { return p % 2 == 0 ? p / 2 : groups - 1 - p / 2; };
  parallel_for(groups, dn * dn / 40.0, [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) {
      const std::size_t j0 = balanced(p) * kGroup, jn = std::min<std::size_t>(kGroup, dn - j0);
      double* col[kGroup];
      for (std::size_t c = 0; c < kGroup; ++c) col[c] = &lt[(j0 + std::min(c, jn - 1)) * dn];
      // Within the group's own rows, column by column.
      for (std::size_t c = 0; c < jn; ++c) {
        const std::size_t j = j0 + c;
        col[c][j] = 1.0 / l[j * dn + j];
        for (std::size_t i = j + 1; i < j0 + jn; ++i) {
          double v = 0;
          for (std::size_t k = j; k < i; ++k) v -= l[i * dn + k] * col[c][k];
          col[c][i] = v / l[i * dn + i];
        }
      }
      // Below them, every column of the group at once.
      for (std::size_t i = j0 + jn; i < dn; ++i) {
        const double* li = &l[i * dn];
        double v[kGroup];
        for (std::size_t c = 0; c < kGroup; ++c) {
          v[c] = 0;
          for (std::size_t k = j0 + c; k < j0 + jn; ++k) v[c] -= li[k] * col[c][k];
        }
        for (std::size_t k = j0 + jn; k < i; ++k) {
          for (std::size_t c = 0; c < kGroup; ++c) v[c] -= li[k] * col[c][k];
        }
        const double d = li[i];
        for (std::size_t c = 0; c < jn; ++c) col[c][i] = v[c] / d;
      }
    }
  });
  // inv_ij = sum over k >= max(i, j) of (L^-1)_ki (L^-1)_kj, the terms added
  // in order; row i's entries j <= i in groups of kGroup side by side.
  std::vector<double> inv(dn * dn, 0.0);
  auto row_of = [dn](std::size_t p) { return p % 2 == 0 ? p / 2 : dn - 1 - p / 2; };
  parallel_for(dn, dn * dn / 80.0, [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) {
      const std::size_t i = row_of(p);
      const double* ci = &lt[i * dn];
      for (std::size_t j0 = 0; j0 <= i; j0 += kGroup) {
        const std::size_t jn = std::min<std::size_t>(kGroup, i + 1 - j0);
        const double* cj[kGroup];
        for (std::size_t c = 0; c < kGroup; ++c) cj[c] = &lt[(j0 + std::min(c, jn - 1)) * dn];
        double v[kGroup] = {};
        for (std::size_t k = i; k < dn; ++k) {
          for (std::size_t c = 0; c < kGroup; ++c) v[c] += ci[k] * cj[c][k];
        }
        for (std::size_t c = 0; c < jn; ++c) inv[i * dn + j0 + c] = inv[(j0 + c) * dn + i] = v[c];
      }
    }
  });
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
                                             const double* reference, int* not_positive,
                                             TwoStepCovariance* cov) {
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
  if (cov != nullptr) {
    // The whole matrices, held rows and columns 0, each entry computed once
    // for both of its places: S^-1 R S^-1 from R S^-1.
    cov->total.assign(dn * dn, 0.0);
    cov->normal.assign(dn * dn, 0.0);
    std::vector<double> rs(dn * dn, 0.0);
    for (std::size_t a = 0; a < dn; ++a) {
      for (std::size_t j = 0; j < dn; ++j) {
        double v = 0;
        for (std::size_t b = 0; b < dn; ++b) v += r[a * dn + b] * s_inv[b * dn + j];
        rs[a * dn + j] = v;
      }
    }
    for (std::size_t i = 0; i < dn; ++i) {
      for (std::size_t j = 0; j <= i; ++j) {
        if (held[i] != 0 || held[j] != 0) continue;
        double v = 0;
        for (std::size_t a = 0; a < dn; ++a) v += s_inv[i * dn + a] * rs[a * dn + j];
        cov->normal[i * dn + j] = cov->normal[j * dn + i] = v;
        cov->total[i * dn + j] = cov->total[j * dn + i] = s_inv[i * dn + j] + v;
      }
    }
  }
  return se;
}

}  // namespace korvel
