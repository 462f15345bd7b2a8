// Likelihoods of the tumor proportions pi given the per-gene estimates.
//
// Convolution likelihood (tdensity, tdistval): the observed linear value of a
// mixed cell is y = (1 - pi) N + pi T with log2 N ~ Normal(muN, varN) and
// log2 T ~ Normal(muT, varT); its density is the convolution of the densities of
// the normal part y - x and of the tumor part x, integrated numerically over
// x in [1, y] by a left-point rule. tdistval sums the natural logarithms of the
// cells' integrals and normalises the sum by nCalc * intx; the joint fit
// maximises it. All estimates must be on the log2 scale.
//
// Log-scale normal likelihood (ndensity, normdistval): the log2 value of a mixed
// cell is normal with mean (1 - pi) muN + pi muT and variance
// (1 - pi)^2 varN + pi^2 varT; no integration.
//
// State: reads the run state; tdistval writes nSpace. Caller: the objectives of
// the joint fits.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "output.h"
#include "parallel.h"
#include "run_state.h"

namespace korvel {
namespace {

// Result of tdistval when no cell was informative (nCalc <= 0); the joint fit
// sees the flat objective 1e15 and keeps its first start.
constexpr double kNoInformativeCell = -1e15;

// Points of the fixed grid (nHuman == 1).
constexpr int kFixedGridPoints = 50;

// Deviation window |log2 y - muN| of the adaptive grid, both bounds strict.
constexpr double kMinDeviation = 1.0;
constexpr double kMaxDeviation = 5.0;

bool bits_equal(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Points per unit of linear value of the adaptive grid, by |y|.
double adaptive_multiplier(double y) {
  const double a = std::fabs(y);
  if (a < 8) return 16;
  if (a < 16) return 12;
  if (a < 64) return 8;
  if (a < 256) return 4;
  if (a < 512) return 2;
  return 1;
}

// The nearest integer to m * y, halves away from zero, as a 32-bit count. A
// count beyond the 32-bit range is taken as the most negative int, which is
// what the conversion gives on common hardware: such a cell is not integrated
// (its grid would hold billions of points).
int adaptive_points(double y) {
  const double n = std::round(adaptive_multiplier(y) * y);
  if (!(n >= -2147483648.0 && n <= 2147483647.0)) return INT32_MIN;
  return static_cast<int>(n);
}

// --- The grid of a cell and its cache ---------------------------------------
//
// A cell's grid depends on its observed value alone: points x_k = 1 + k h,
// h = (y - 1) / n. The logarithms log2(y - x_k) and log2(x_k) and the
// reciprocal 1 / (y - x_k) of the density are therefore the same at every
// evaluation of a run; the cache computes them once, with the formulas of
// tdensity, and every later evaluation reads them. Values are bit-identical
// with or without the cache.
//
// Memory bound: the cache holds at most a budget of min(physical memory / 8,
// 2 GiB), 24 bytes per point. Cells beyond the budget (or whose allocation
// fails) are integrated from their formulas at every evaluation. An entry is
// used only for the observed value it was made from, so a changed FD can
// never be read through a stale entry. release_run (korvelv1.cpp), with which
// every run begins, clears it all; the cache is resized whenever nS or nG
// changes.

constexpr int kChunk = 128;

struct CellGrid {
  double y = 0.0;      // the observed value the entry was made from
  double log2_y = 0.0; // its log2, for the adaptive filter
  std::unique_ptr<double[]> values;  // log2(y - x_k), then log2(x_k), then 1 / (y - x_k)
  int n = 0;           // points of values; 0 when there are none
};

struct GridCache {
  std::vector<CellGrid> cells;  // by i * nG + j
  int samples = 0;
  int genes = 0;
  std::atomic<std::size_t> bytes{0};

  void clear() {
    cells.clear();
    cells.shrink_to_fit();
    samples = genes = 0;
    bytes = 0;
  }
  // Sizes the cache for the current run state (calling thread only).
  void fit() {
    if (samples == nS && genes == nG) return;
    clear();
    samples = nS;
    genes = nG;
    cells.resize(static_cast<std::size_t>(nS) * static_cast<std::size_t>(nG));
    for (CellGrid& c : cells) c.y = kNaN;  // matches no value: made on first use
  }
  // The entry of cell (i, j), made anew when it was made from another value.
  // Each cell is used by one thread at a time.
  CellGrid& cell(int i, int j) {
    CellGrid& c = cells[static_cast<std::size_t>(i) * static_cast<std::size_t>(nG) +
                        static_cast<std::size_t>(j)];
    const double y = FD[i][j];
    if (!bits_equal(c.y, y)) {
      c.y = y;
      c.log2_y = std::log2(y);
      if (c.values) bytes -= grid_bytes(c.n);
      c.values.reset();
      c.n = 0;
    }
    return c;
  }
  // Claims room for a grid of n points within the budget.
  bool reserve(int n, std::size_t budget) {
    const std::size_t b = grid_bytes(n);
    if (bytes.fetch_add(b) + b <= budget) return true;
    bytes -= b;
    return false;
  }
  static std::size_t grid_bytes(int n) { return 3 * sizeof(double) * static_cast<std::size_t>(n); }
};

GridCache g_cache;

// A budget set by set_likelihood_cache_budget; SIZE_MAX: the default.
std::size_t g_budget = SIZE_MAX;

std::size_t cache_budget() {
  if (g_budget != SIZE_MAX) return g_budget;
#if defined(_WIN32)
  // No sysconf: the fixed budget below.
  const long pages = 0;
  const long page = 0;
#else
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
#endif
  const std::size_t cap = std::size_t{2} << 30;
  if (pages <= 0 || page <= 0) return cap / 4;
  return std::min(cap, static_cast<std::size_t>(pages) / 8 * static_cast<std::size_t>(page));
}

// The grid values of points first .. first + m - 1, from their formulas.
void grid_values(double y, double h, int first, int m, double* l1, double* l2, double* r) {
  for (int k = 0; k < m; ++k) {
    const double x = 1.0 + (first + k) * h;
    l1[k] = std::log2(y - x);
    l2[k] = std::log2(x);
    r[k] = 1.0 / (y - x);
  }
}

// The per-gene and per-sample values of tdensity at the current estimates.
struct CellConstants {
  double lq, lp;  // log2(1 - pi), log2(pi)
  double mu_n, mu_t, var_n, var_t, s_n, s_t;
};

// Sum of tdensity(x_k) * h over points first .. first + m - 1, added to sum
// term by term in k order. The exponent arguments, the exponentials and the
// products are formed in separate passes so that the compiler can vectorise
// the arithmetic; each value is computed exactly as tdensity computes it.
double add_chunk(double sum, const CellConstants& c, double h, int first, int m,
                 const double* l1, const double* l2, const double* r) {
  double e1[kChunk];
  double e2[kChunk];
#pragma omp simd
  for (int k = 0; k < m; ++k) {
    const double a = l1[k] - c.lq - c.mu_n;
    const double b = l2[k] - c.lp - c.mu_t;
    e1[k] = -0.5 * b * b / c.var_t;
    e2[k] = -0.5 * a * a / c.var_n;
  }
  for (int k = 0; k < m; ++k) {
    e1[k] = std::exp(e1[k]);
    e2[k] = std::exp(e2[k]);
  }
#pragma omp simd
  for (int k = 0; k < m; ++k) {
    const double x = 1.0 + (first + k) * h;
    e1[k] = e1[k] * r[k] / c.s_n / x / c.s_t * e2[k];
  }
  for (int k = 0; k < m; ++k) sum += e1[k] * h;
  return sum;
}

// One cell to integrate in this evaluation.
// Left-point rule over [1, y] with n points: sum of tdensity(x_k) * h, term by
// term in k order, x_k = 1 + k h. fill: make the cell's cache entry first.
double integrate_cell(CellGrid& grid, int n, bool fill, const CellConstants& c) {
  const double y = grid.y;
  const double h = (y - 1.0) / n;
  const std::size_t size = static_cast<std::size_t>(n);
  if (fill) {
    grid.values.reset(new (std::nothrow) double[3 * size]);
    if (grid.values) {
      grid_values(y, h, 0, n, &grid.values[0], &grid.values[size], &grid.values[2 * size]);
      grid.n = n;
    }
  }
  double sum = 0.0;
  if (grid.values && grid.n == n) {
    const double* v = grid.values.get();
    for (int first = 0; first < n; first += kChunk) {
      const int m = std::min(kChunk, n - first);
      sum = add_chunk(sum, c, h, first, m, v + first, v + size + first, v + 2 * size + first);
    }
    return sum;
  }
  double l1[kChunk], l2[kChunk], r[kChunk];
  for (int first = 0; first < n; first += kChunk) {
    const int m = std::min(kChunk, n - first);
    grid_values(y, h, first, m, l1, l2, r);
    sum = add_chunk(sum, c, h, first, m, l1, l2, r);
  }
  return sum;
}

// Genes of one mixed sample that make one unit of work of an evaluation.
constexpr int kGenesPerItem = 128;

}  // namespace

bool cell_grid_points(int gene, double y, double log2_y, int* points) {
  if (nHuman == 1) {
    if (use[gene] != 1 || caluse[gene] != 1) return false;
    *points = kFixedGridPoints;
    return true;
  }
  const double d = std::fabs(log2_y - p->muN[gene]);
  if (!(d > kMinDeviation && d < kMaxDeviation)) return false;
  *points = adaptive_points(y);
  return true;
}

void release_likelihood_cache() { g_cache.clear(); }

void set_likelihood_cache_budget(std::size_t bytes) { g_budget = bytes; }

double tdensity(int sample, int gene, double x) {
  const double y = FD[sample][gene];
  const double pi = p->pi[sample];
  const double var_n = p->varN[gene];
  const double var_t = p->varT[gene];
  const double a = std::log2(y - x) - std::log2(1.0 - pi) - p->muN[gene];
  const double b = std::log2(x) - std::log2(pi) - p->muT[gene];
  // The power form, not sqrt: it differs for -0 and -infinity and, for some
  // inputs, in the last bit.
  const double s_n = std::pow(var_n, 0.5);
  const double s_t = std::pow(var_t, 0.5);
  // Without the constant factors 1/sqrt(2 pi) and 1/ln 2 of the two densities.
  return std::exp(-0.5 * b * b / var_t) * (1.0 / (y - x)) / s_n / x / s_t *
         std::exp(-0.5 * a * a / var_n);
}

double tdistval() {
  g_cache.fit();
  const std::size_t budget = cache_budget();
  const std::vector<int> rows = korvel::mixed_samples();
  // Constants of the current estimates, per sample and per gene.
  std::vector<double> lq(static_cast<std::size_t>(nS)), lp(static_cast<std::size_t>(nS));
  for (int i : rows) {
    lq[i] = std::log2(1.0 - p->pi[i]);
    lp[i] = std::log2(p->pi[i]);
  }
  std::vector<double> s_n(static_cast<std::size_t>(nG)), s_t(static_cast<std::size_t>(nG));
  for (int j = 0; j < nG; ++j) {
    s_n[j] = std::pow(p->varN[j], 0.5);
    s_t[j] = std::pow(p->varT[j], 0.5);
  }
  // The cells' integrals and their logarithms, NaN for a cell that adds
  // nothing. Work items (a run of genes of one mixed sample) are taken by the
  // threads in turn; each cell is computed by one thread, from the same values
  // whichever thread it is.
  const std::size_t genes = static_cast<std::size_t>(nG);
  const std::size_t per_row = (genes + kGenesPerItem - 1) / kGenesPerItem;
  const std::size_t items = rows.size() * per_row;
  std::vector<double> contribution(rows.size() * genes, kNaN);
  std::vector<int> last_points(items, 0);  // per item: n of its last cell with a grid
  std::vector<char> has_points(items, 0);
  std::atomic<std::size_t> next{0};
  const int blocks = std::max(1, block_count(rows.size() * genes, kFixedGridPoints));
  check_interrupt();
  run_blocks(blocks, [&](int) {
    for (std::size_t item; (item = next++) < items;) {
      const std::size_t m = item / per_row;
      const int i = rows[m];
      const int j0 = static_cast<int>((item % per_row) * kGenesPerItem);
      const int j1 = std::min(nG, j0 + kGenesPerItem);
      for (int j = j0; j < j1; ++j) {
        CellGrid& grid = g_cache.cell(i, j);
        int n = 0;
        if (!cell_grid_points(j, grid.y, grid.log2_y, &n)) continue;
        last_points[item] = n;
        has_points[item] = 1;
        if (n <= 0) continue;
        // The grid of a value never changes: an entry holds n points or none.
        const bool fill = grid.n != n && g_cache.reserve(n, budget);
        const CellConstants c{lq[i], lp[i], p->muN[j], p->muT[j], p->varN[j], p->varT[j],
                              s_n[j], s_t[j]};
        const double integral = integrate_cell(grid, n, fill, c);
        if (fill && !grid.values) g_cache.bytes -= GridCache::grid_bytes(n);
        // An integral that is zero, negative or not a number adds nothing.
        if (integral > 0) contribution[m * genes + j] = std::log(integral);
      }
    }
  });
  // nSpace: the points of the last cell, in order, that reached its grid.
  for (std::size_t item = items; item-- > 0;) {
    if (has_points[item]) {
      nSpace = last_points[item];
      break;
    }
  }
  // The sum in cell order, whichever threads computed the cells.
  double sum = 0.0;
  for (double v : contribution) {
    if (!std::isnan(v)) sum += v;
  }
  if (nCalc <= 0) return kNoInformativeCell;
  return sum / static_cast<double>(static_cast<std::int64_t>(nCalc) * intx);
}

double ndensity(int sample, int gene) {
  const double pi = p->pi[sample];
  const double q = 1.0 - pi;
  const double w = 1.0 / (q * q * p->varN[gene] + pi * pi * p->varT[gene]);
  const double d = std::log2(FD[sample][gene]) - q * p->muN[gene] - pi * p->muT[gene];
  return std::sqrt(w) * std::exp(-0.5 * d * d * w);
}

double normdistval() {
  double sum = 0.0;
  for (int i = 0; i < nS; ++i) {
    if (Dgroup[i] != 1) continue;
    for (int j = 0; j < nG; ++j) {
      if (use[j] != 1) continue;
      // The logarithm of the product as computed, not a simplified closed form.
      sum += std::log(korvel::ndensity(i, j));
    }
  }
  return sum;
}

}  // namespace korvel

extern "C" {

KORVEL_API double tdensity(int sample, int gene, double x) {
  return korvel::guard("tdensity", korvel::kNaN, [&] { return korvel::tdensity(sample, gene, x); });
}

KORVEL_API double tdistval(void) {
  return korvel::guard("tdistval", korvel::kNaN, [] { return korvel::tdistval(); });
}

KORVEL_API double ndensity(int sample, int gene) {
  return korvel::guard("ndensity", korvel::kNaN, [&] { return korvel::ndensity(sample, gene); });
}

KORVEL_API double normdistval(void) {
  return korvel::guard("normdistval", korvel::kNaN, [] { return korvel::normdistval(); });
}

}  // extern "C"
