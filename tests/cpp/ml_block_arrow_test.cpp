// The block-arrow solver against dense linear algebra on small random
// systems: the damped Newton step (parameters held, damping on and off), its
// refusals, and the two-step standard errors; and the blocked, parallel
// Schur complement, Cholesky factor and inverse against the textbook loops,
// bit for bit at every thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ml_block_arrow.h"
#include "model_data.h"
#include "parallel.h"
#include "test_support.h"

namespace {

using korvel::BlockArrow;
using korvel_test::dense_of;


// The rows and columns of an n x n matrix that held leaves free.
std::vector<double> free_part(const std::vector<double>& m, int n, const std::vector<int>& keep) {
  const std::size_t k = keep.size();
  std::vector<double> sub(k * k);
  for (std::size_t a = 0; a < k; ++a) {
    for (std::size_t b = 0; b < k; ++b) {
      sub[a * k + b] = m[static_cast<std::size_t>(keep[a]) * n + keep[b]];
    }
  }
  return sub;
}

// Gauss-Jordan inverse with partial pivoting.
std::vector<double> inverse(std::vector<double> a, int n) {
  std::vector<double> inv(static_cast<std::size_t>(n) * n, 0.0);
  auto at = [n](std::vector<double>& m, int r, int c) -> double& {
    return m[static_cast<std::size_t>(r) * n + c];
  };
  for (int i = 0; i < n; ++i) at(inv, i, i) = 1;
  for (int c = 0; c < n; ++c) {
    int p = c;
    for (int r = c + 1; r < n; ++r) {
      if (std::fabs(at(a, r, c)) > std::fabs(at(a, p, c))) p = r;
    }
    for (int k = 0; k < n; ++k) {
      std::swap(at(a, c, k), at(a, p, k));
      std::swap(at(inv, c, k), at(inv, p, k));
    }
    const double d = at(a, c, c);
    for (int k = 0; k < n; ++k) {
      at(a, c, k) /= d;
      at(inv, c, k) /= d;
    }
    for (int r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = at(a, r, c);
      for (int k = 0; k < n; ++k) {
        at(a, r, k) -= f * at(a, c, k);
        at(inv, r, k) -= f * at(inv, c, k);
      }
    }
  }
  return inv;
}

// A random positive definite block-arrow matrix, diagonally dominant at
// every size (each row's off-diagonal entries sum to less than its diagonal),
// with a gradient and a damping scale of its layout.
struct System {
  BlockArrow info;
  std::vector<double> grad, scale;
  int size() const { return info.dense + 2 * info.genes; }
};

System random_system(int dense, int genes, std::uint64_t seed) {
  korvel_synth::Stream draw(seed);
  auto u = [&draw] { return 2.0 * draw.uniform() - 1.0; };
  System s;
  BlockArrow& b = s.info;
  b.dense = dense;
  b.genes = genes;
  b.dd.assign(static_cast<std::size_t>(dense) * dense, 0.0);
  for (int i = 0; i < dense; ++i) {
    for (int k = 0; k <= i; ++k) {
      b.dd[i * dense + k] = b.dd[k * dense + i] =
          i == k ? 1.5 + 1.2 * genes / dense + 0.5 * u() : 0.5 * u() / dense;
    }
  }
  for (int g = 0; g < genes; ++g) b.gene.insert(b.gene.end(), {3 + u(), 0.8 * u(), 2.5 + u()});
  for (int k = 0; k < genes * dense * 2; ++k) b.cross.push_back(0.6 * u() / dense);
  for (int i = 0; i < s.size(); ++i) {
    s.grad.push_back(u());
    s.scale.push_back(0.5 + draw.uniform());
  }
  return s;
}

struct StepCase {
  const char* name;
  int dense, genes;
  double lambda;
  std::vector<int> held;  // parameters held, in the gradient's layout
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class DampedStep : public ::testing::TestWithParam<StepCase> {};

// delta solves (info + lambda diag(scale)) delta = grad over the free
// parameters (held ones 0), and the increase is grad' delta - delta' info
// delta / 2 with the undamped info: against a dense solve, to 1e-10 relative
// (the systems are well conditioned, so both solves are accurate to some
// 1e-14).
TEST_P(DampedStep, MatchesDenseSolve) {
  const StepCase& c = GetParam();
  const System s = random_system(c.dense, c.genes, 40 + c.dense * 7 + c.genes);
  const int n = s.size();
  std::vector<char> held(static_cast<std::size_t>(n), 0);
  for (int i : c.held) held[static_cast<std::size_t>(i)] = 1;
  std::vector<double> delta;
  double increase = 0;
  ASSERT_TRUE(korvel::damped_step(s.info, s.grad, s.scale, c.lambda, held, &delta, &increase));
  ASSERT_EQ(static_cast<int>(delta.size()), n);

  std::vector<double> m = dense_of(s.info);
  const std::vector<double> undamped = m;
  for (int i = 0; i < n; ++i) m[static_cast<std::size_t>(i) * n + i] += c.lambda * s.scale[i];
  std::vector<int> keep;
  for (int i = 0; i < n; ++i) {
    if (held[static_cast<std::size_t>(i)] == 0) keep.push_back(i);
  }
  const int k = static_cast<int>(keep.size());
  const std::vector<double> inv = inverse(free_part(m, n, keep), k);
  std::vector<double> expected(static_cast<std::size_t>(n), 0.0);
  for (int a = 0; a < k; ++a) {
    double v = 0;
    for (int b = 0; b < k; ++b) v += inv[static_cast<std::size_t>(a) * k + b] * s.grad[keep[b]];
    expected[keep[a]] = v;
  }
  double lin = 0, quad = 0;
  for (int i = 0; i < n; ++i) {
    EXPECT_NEAR(delta[i], expected[i], 1e-10 * (1 + std::fabs(expected[i]))) << "entry " << i;
    if (held[static_cast<std::size_t>(i)] != 0) {
      EXPECT_EQ(delta[i], 0.0) << "held entry " << i;
    }
    lin += s.grad[i] * expected[i];
    for (int j = 0; j < n; ++j) {
      quad += expected[i] * undamped[static_cast<std::size_t>(i) * n + j] * expected[j];
    }
  }
  EXPECT_NEAR(increase, lin - 0.5 * quad, 1e-10 * (1 + std::fabs(lin)));
}

// Layout: dense parameters first, then gene g's mu at dense + 2g and its
// omega at dense + 2g + 1.
const StepCase kStepCases[] = {
    {"one_dense_one_gene", 1, 1, 0.0, {}},
    {"undamped", 4, 5, 0.0, {}},
    {"damped", 4, 5, 0.7, {}},
    {"strongly_damped", 3, 4, 50.0, {}},
    {"dense_parameter_held", 4, 5, 0.3, {2}},
    {"gene_mean_held", 3, 4, 0.3, {3 + 2 * 1}},
    {"gene_variance_held", 3, 4, 0.0, {3 + 2 * 2 + 1}},
    {"whole_gene_held", 3, 4, 0.3, {3 + 2 * 3, 3 + 2 * 3 + 1}},
    {"mixed_holds", 5, 6, 0.1, {0, 4, 5 + 0, 5 + 2 * 4 + 1}},
    {"more_dense_than_a_tile", 70, 3, 0.2, {1, 69}},
};
INSTANTIATE_TEST_SUITE_P(Systems, DampedStep, ::testing::ValuesIn(kStepCases),
                         [](const ::testing::TestParamInfo<StepCase>& i) {
                           return std::string(i.param.name);
                         });

// A gene block that is not positive definite makes the undamped step fail,
// and damping enough to make it positive lets it through; so does a Schur
// complement that is not positive definite.
TEST(DampedStepTest, RefusesSystemsThatAreNotPositiveDefinite) {
  System s = random_system(2, 3, 5);
  std::vector<char> held(static_cast<std::size_t>(s.size()), 0);
  std::vector<double> delta;
  double increase = 0;
  s.info.gene[3 * 1 + 1] = 4.0;  // gene 1: (3 +- 1, 4; 4, 2.5 +- 1) is indefinite
  EXPECT_FALSE(korvel::damped_step(s.info, s.grad, s.scale, 0.0, held, &delta, &increase));
  EXPECT_TRUE(korvel::damped_step(s.info, s.grad, s.scale, 100.0, held, &delta, &increase));
  // Holding the gene's variance leaves its mean, whose 1 x 1 block is positive.
  held[2 + 2 * 1 + 1] = 1;
  EXPECT_TRUE(korvel::damped_step(s.info, s.grad, s.scale, 0.0, held, &delta, &increase));

  System t = random_system(2, 3, 6);
  std::vector<char> none(static_cast<std::size_t>(t.size()), 0);
  t.info.dd[0] = -1.0;  // the first dense parameter's diagonal
  EXPECT_FALSE(korvel::damped_step(t.info, t.grad, t.scale, 0.0, none, &delta, &increase));
}

// The standard errors from the gene-block elimination equal the square roots
// of the dense inverse's diagonal, with held parameters taken out; the
// two-step variance equals I^-1 + I^-1 K V K' I^-1 formed densely (K the
// cross terms with the nuisance parameters, V their sampling variances).
TEST(TwoStepStandardErrorsTest, MatchDenseInverse) {
  System s = random_system(5, 6, 11);
  const BlockArrow& info = s.info;
  const int genes = info.genes, nd = info.dense, n = s.size();
  std::vector<char> held(static_cast<std::size_t>(n), 0);
  held[1] = 1;               // a purity at a bound
  held[nd + 2 * 2 + 1] = 1;  // a tumor variance at its floor
  std::vector<int> keep;
  for (int i = 0; i < n; ++i) {
    if (held[static_cast<std::size_t>(i)] == 0) keep.push_back(i);
  }
  const int m = static_cast<int>(keep.size());
  const std::vector<double> inv = inverse(free_part(dense_of(info), n, keep), m);
  // With no sampling variance of the nuisance parameters the two-step
  // variance is the profiled information's inverse alone.
  const std::vector<double> none_dense(static_cast<std::size_t>(genes) * nd * 2, 0.0);
  const std::vector<double> none_gene(4 * static_cast<std::size_t>(genes), 0.0);
  const std::vector<double> se = korvel::two_step_standard_errors(
      info, held, none_dense, none_gene, std::vector<double>(2 * genes, 0.0));
  ASSERT_EQ(static_cast<int>(se.size()), nd);
  EXPECT_TRUE(std::isnan(se[1]));
  for (int a = 0; a < m && keep[a] < nd; ++a) {
    EXPECT_NEAR(se[keep[a]], std::sqrt(inv[static_cast<std::size_t>(a) * m + a]),
                1e-10 * se[keep[a]]);
  }

  korvel_synth::Stream draw(12);
  std::vector<double> k_dense(static_cast<std::size_t>(genes) * nd * 2), k_gene(4 * genes);
  std::vector<double> sampling(2 * genes);
  for (double& v : k_dense) v = 2 * draw.uniform() - 1;
  for (double& v : k_gene) v = 2 * draw.uniform() - 1;
  for (double& v : sampling) v = 0.05 + 0.1 * draw.uniform();
  const std::vector<double> se2 =
      korvel::two_step_standard_errors(info, held, k_dense, k_gene, sampling);
  // Dense K over the kept parameters (columns: each gene's two nuisance
  // parameters), then diag(I^-1 + I^-1 K V K' I^-1).
  const int q = 2 * genes;
  std::vector<double> kk(static_cast<std::size_t>(m) * q, 0.0);
  for (int a = 0; a < m; ++a) {
    const int i = keep[a];
    for (int g = 0; g < genes; ++g) {
      for (int c = 0; c < 2; ++c) {
        double v;
        if (i < nd) {
          v = k_dense[(static_cast<std::size_t>(g) * nd + i) * 2 + c];
        } else {
          const int gi = (i - nd) / 2, r = (i - nd) % 2;
          v = gi == g ? k_gene[4 * g + 2 * r + c] : 0.0;
        }
        kk[static_cast<std::size_t>(a) * q + 2 * g + c] = v;
      }
    }
  }
  for (int a = 0; a < m && keep[a] < nd; ++a) {
    double extra = 0;
    for (int c = 0; c < q; ++c) {
      double w = 0;  // (I^-1 K)_ac
      for (int b = 0; b < m; ++b) {
        w += inv[static_cast<std::size_t>(a) * m + b] * kk[static_cast<std::size_t>(b) * q + c];
      }
      extra += w * w * sampling[c];
    }
    const double expected = std::sqrt(inv[static_cast<std::size_t>(a) * m + a] + extra);
    EXPECT_NEAR(se2[keep[a]], expected, 1e-10 * expected);
  }
}

// A gene block without information in some direction: with a reference
// scale the standard errors take the gene as known there, as a
// pseudo-inverse would; without one, and for an indefinite block, there are
// none. Expected values: the dense inverse of the system with that gene
// reparametrised along its informed direction v (block lambda, cross terms
// c . v), which is what the pseudo-inverse gives when every cross term lies
// along v, as a positive semi-definite matrix needs.
TEST(TwoStepStandardErrorsTest, SingularGeneBlocksAreKnownInTheirEmptyDirection) {
  const int nd = 3, genes = 4, g = 2;
  System s = random_system(nd, genes, 31);
  BlockArrow& info = s.info;
  const double lambda = 2.5, v1 = 0.6, v2 = -0.8;
  info.gene[3 * g] = lambda * v1 * v1;
  info.gene[3 * g + 1] = lambda * v1 * v2;
  info.gene[3 * g + 2] = lambda * v2 * v2;
  std::vector<double> along(nd);
  for (int i = 0; i < nd; ++i) {
    double* c = &info.cross[(static_cast<std::size_t>(g) * nd + i) * 2];
    along[i] = c[0];  // the cross term c . v of the reparametrised gene
    c[0] = along[i] * v1;
    c[1] = along[i] * v2;
  }
  const std::vector<char> none(static_cast<std::size_t>(s.size()), 0);
  const std::vector<double> zeros_dense(static_cast<std::size_t>(genes) * nd * 2, 0.0);
  const std::vector<double> zeros_gene(4 * static_cast<std::size_t>(genes), 0.0);
  const std::vector<double> zeros_sampling(2 * static_cast<std::size_t>(genes), 0.0);
  std::vector<double> reference(s.size(), 1.0);
  int not_positive = 0;
  const std::vector<double> se = korvel::two_step_standard_errors(
      info, none, zeros_dense, zeros_gene, zeros_sampling, reference.data(), &not_positive);
  EXPECT_EQ(not_positive, 1);
  ASSERT_EQ(static_cast<int>(se.size()), nd);

  // The reparametrised system: gene g's two rows replaced by one.
  const int n = s.size(), m = n - 1;
  const std::vector<double> full = dense_of(info);
  std::vector<int> rows;
  for (int i = 0; i < n; ++i) {
    if (i != nd + 2 * g + 1) rows.push_back(i);
  }
  std::vector<double> reduced = free_part(full, n, rows);
  const int w = nd + 2 * g;  // the row of the reparametrised gene
  for (int i = 0; i < nd; ++i) {
    reduced[static_cast<std::size_t>(i) * m + w] = along[i];
    reduced[static_cast<std::size_t>(w) * m + i] = along[i];
  }
  reduced[static_cast<std::size_t>(w) * m + w] = lambda;
  const std::vector<double> inv = inverse(reduced, m);
  for (int i = 0; i < nd; ++i) {
    const double expected = std::sqrt(inv[static_cast<std::size_t>(i) * m + i]);
    EXPECT_NEAR(se[i], expected, 1e-9 * expected) << "dense parameter " << i;
  }

  // Without a reference the singular block fails; so does an indefinite one
  // with it, and both are counted.
  EXPECT_TRUE(korvel::two_step_standard_errors(info, none, zeros_dense, zeros_gene,
                                               zeros_sampling).empty());
  info.gene[3 * 0 + 1] = 10.0;  // gene 0: (3 +- 1, 10; 10, 2.5 +- 1)
  not_positive = 0;
  EXPECT_TRUE(korvel::two_step_standard_errors(info, none, zeros_dense, zeros_gene,
                                               zeros_sampling, reference.data(), &not_positive)
                  .empty());
  EXPECT_EQ(not_positive, 2);
}

// The textbook loops whose order of operations the blocked forms keep: the
// Schur complement M_dd + lambda diag(scale) - sum over genes, in order, of
// u1_i u1_k + u2_i u2_k with u = (c1, c2) L^-T; the left-looking Cholesky
// factor; and L^-1 by columns, then L^-T L^-1 entry by entry.
std::vector<double> textbook_schur(const BlockArrow& info, double lambda,
                                   const std::vector<double>& scale) {
  const int nd = info.dense;
  const std::size_t dn = static_cast<std::size_t>(nd);
  std::vector<double> f(3 * static_cast<std::size_t>(info.genes));
  for (int g = 0; g < info.genes; ++g) {
    const double* b = &info.gene[3 * g];
    const double m11 = b[0] + lambda * scale[nd + 2 * g], m22 = b[2] + lambda * scale[nd + 2 * g + 1];
    f[3 * g] = 1.0 / std::sqrt(m11);
    f[3 * g + 1] = b[1] / std::sqrt(m11);
    f[3 * g + 2] = 1.0 / std::sqrt(m22 - f[3 * g + 1] * f[3 * g + 1]);
  }
  std::vector<double> s(dn * dn);
  for (std::size_t i = 0; i < dn; ++i) {
    for (std::size_t k = 0; k < dn; ++k) {
      double acc = 0;
      for (int g = 0; g < info.genes; ++g) {
        const double* c = &info.cross[static_cast<std::size_t>(g) * dn * 2];
        double a1, a2, b1, b2;
        korvel::whiten(&f[3 * g], c[2 * i], c[2 * i + 1], &a1, &a2);
        korvel::whiten(&f[3 * g], c[2 * k], c[2 * k + 1], &b1, &b2);
        acc += a1 * b1 + a2 * b2;
      }
      const double v = info.dd[i * dn + k] + (i == k ? lambda * scale[i] : 0.0);
      s[i * dn + k] = v - acc;
    }
  }
  return s;
}

bool textbook_cholesky(std::vector<double>& m, int n) {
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

std::vector<double> textbook_inverse(const std::vector<double>& l, int n) {
  const std::size_t dn = static_cast<std::size_t>(n);
  std::vector<double> li(dn * dn, 0.0), inv(dn * dn, 0.0);
  for (std::size_t j = 0; j < dn; ++j) {
    li[j * dn + j] = 1.0 / l[j * dn + j];
    for (std::size_t i = j + 1; i < dn; ++i) {
      double v = 0;
      for (std::size_t k = j; k < i; ++k) v -= l[i * dn + k] * li[k * dn + j];
      li[i * dn + j] = v / l[i * dn + i];
    }
  }
  for (std::size_t i = 0; i < dn; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double v = 0;
      for (std::size_t k = i; k < dn; ++k) v += li[k * dn + i] * li[k * dn + j];
      inv[i * dn + j] = inv[j * dn + i] = v;
    }
  }
  return inv;
}

// Sizes on both sides of the tiles, blocks, panels and gene panels, every
// loop split as far as the threads allow.
TEST(BlockedAlgebraTest, TheTextbookLoopsBitsAtEveryThreadCount) {
  korvel::set_min_block_work(1e-9);
  const std::vector<char> none;
  for (int threads : {1, 2, 7}) {
    int t = threads;
    korvel_set_threads(&t);
    for (const auto& [dense, genes] : std::vector<std::pair<int, int>>{
             {1, 3}, {6, 129}, {33, 300}, {64, 128}, {70, 257}, {131, 40}}) {
      const System s = random_system(dense, genes, 100 + dense);
      std::vector<char> held(s.grad.size(), 0);
      korvel::Elimination el;
      ASSERT_TRUE(korvel::eliminate(s.info, 0.5, s.scale.data(), held, &el));
      const std::vector<double> expected = textbook_schur(s.info, 0.5, s.scale);
      for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(korvel_test::bits_of(el.schur[i]), korvel_test::bits_of(expected[i]))
            << dense << " x " << genes << ", " << threads << " threads, entry " << i;
      }
    }
    for (int n : {1, 7, 127, 128, 129, 200, 261}) {
      const System s = random_system(n, 0, 500 + n);
      std::vector<double> l = s.info.dd, reference = s.info.dd;
      ASSERT_TRUE(korvel::cholesky(l, n));
      ASSERT_TRUE(textbook_cholesky(reference, n));
      for (std::size_t i = 0; i < l.size(); ++i) {
        ASSERT_EQ(korvel_test::bits_of(l[i]), korvel_test::bits_of(reference[i]))
            << n << ", " << threads << " threads, entry " << i;
      }
      const std::vector<double> inv = korvel::inverse_from_cholesky(l, n);
      const std::vector<double> expected = textbook_inverse(reference, n);
      for (std::size_t i = 0; i < inv.size(); ++i) {
        ASSERT_EQ(korvel_test::bits_of(inv[i]), korvel_test::bits_of(expected[i]))
            << n << ", " << threads << " threads, entry " << i;
      }
      // A pivot that is not positive, in the last panel, fails as before.
      std::vector<double> bad = s.info.dd;
      bad[static_cast<std::size_t>(n - 1) * n + (n - 1)] = -1.0;
      EXPECT_FALSE(korvel::cholesky(bad, n));
    }
  }
  int all = 0;
  korvel_set_threads(&all);
  korvel::set_min_block_work(korvel::kDefaultBlockWork);
}

}  // namespace
