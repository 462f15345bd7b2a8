// The empirical-Bayes fit: the gradient of its integrated likelihood against
// finite differences, its small-cohort purities against the exact fit's, its
// departures' variances with and without departures in the data, the same
// bits at every thread count, and its C entry point.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "eb_fit.h"
#include "eb_objective.h"
#include "model_data.h"
#include "parallel.h"
#include "test_support.h"

namespace {

using korvel_test::bits_of;
using korvel_test::ml_defaults;
using korvel_test::problem_of;

// tumors tumor samples on genes genes, with 8 normal samples (matched: one
// per tumor).
korvel_synth::ModelData draw(int tumors, int genes, bool matched, std::uint64_t seed) {
  return korvel_test::model_draw(matched ? tumors : 8, tumors, genes, matched, seed);
}

// The gradient in every dense parameter (per sample its log purity, tumor
// offset, strength and, unmatched, normal offset; the matched design's log
// variance ratio or the shared normal offset; the priors' m, log tau^2,
// log s0^2 and log d0) against central differences of F, with the genes
// profiled to a tolerance far below the differences' step. F itself carries
// the cell integrals' relative error of about 1e-10 (about 1e-8 here), which
// jumps as their grids refine, so h = 1e-4: errors of about 1e-8 / h and h^2
// times the third derivative, 1e-3 relative (a term left out is of order 1).
// The point lies off the maximum, with departures of both signs, where
// every term of the gradient counts.
TEST(EbFitTest, GradientMatchesFiniteDifferences) {
  for (bool matched : {false, true}) {
    SCOPED_TRACE(matched ? "matched" : "unmatched");
    const korvel_synth::ModelData d = draw(5, 30, matched, 99);
    KorvelMlOptions o = ml_defaults();
    o.tolerance = 1e-15;
    const korvel::MlProblem pr = problem_of(d);
    const korvel::MlFit ml = korvel::fit_ml(pr, o);
    ASSERT_EQ(ml.status, KORVEL_DONE);
    const korvel::MlData data = korvel::prepare_ml_data(pr, o);
    const korvel::EbPriors p = korvel::eb_priors(data, ml);
    ASSERT_GT(p.var_df, 0);
    std::vector<double> x, omega;
    for (std::size_t j = 0; j < ml.purity.size(); ++j) {
      x.push_back(std::log(ml.purity[j]) - 0.05);
      x.push_back(0.1 * static_cast<double>(j % 3) - 0.1);
      x.push_back(0.05 * static_cast<double>(j) - 0.1);
      if (!matched) x.push_back(0.1 - 0.05 * static_cast<double>(j));
    }
    x.push_back(matched ? std::log(ml.matched_ratio) + 0.1 : 0.05);
    x.insert(x.end(), {p.shift_mean, std::log(p.shift_var), std::log(p.var_scale), std::log(p.var_df)});
    for (double v : ml.tumor_var) omega.push_back(std::log(v));
    const double effect_var[3] = {0.09, 0.06, 0.04};
    auto f = [&](const std::vector<double>& at, std::vector<double>* g) {
      return korvel::eb_objective(data, o, true, true, effect_var, at, ml.tumor_mean, omega, g);
    };
    std::vector<double> grad;
    ASSERT_TRUE(std::isfinite(f(x, &grad)));
    ASSERT_EQ(grad.size(), x.size());
    const double h = 1e-4;
    for (std::size_t k = 0; k < grad.size(); ++k) {
      std::vector<double> up = x, down = x;
      up[k] += h;
      down[k] -= h;
      const double fd = (f(up, nullptr) - f(down, nullptr)) / (2 * h);
      EXPECT_NEAR(grad[k], fd, 1e-3 * (1 + std::fabs(fd))) << "parameter " << k;
    }
  }
}

double rmse(const std::vector<double>& a, const std::vector<double>& truth) {
  double sq = 0;
  for (std::size_t j = 0; j < a.size(); ++j) sq += (a[j] - truth[j]) * (a[j] - truth[j]);
  return std::sqrt(sq / static_cast<double>(a.size()));
}

// With 6 tumors the exact fit's purities are biased upward (about +0.1 on
// model data, bench/README.md) and the integrated likelihood's are not: on
// three draws of 300 genes the empirical-Bayes error is below the exact
// fit's and within 0.06 (its benchmark RMSE is about 0.03), every fit
// converged without a fallback, and each interval holds its estimate inside
// (0, 1).
TEST(EbFitTest, SmallCohortsLoseTheExactFitsBias) {
  for (std::uint64_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE(seed);
    const korvel_synth::ModelData d = draw(6, 300, false, seed);
    const korvel::EbFit eb = korvel::fit_eb(problem_of(d), ml_defaults());
    ASSERT_EQ(eb.fit.status, KORVEL_DONE);
    EXPECT_EQ(eb.fallback, KORVEL_EB_KEPT);
    EXPECT_TRUE(eb.converged);
    const korvel::MlFit ml = korvel::fit_ml(problem_of(d), ml_defaults());
    EXPECT_LT(rmse(eb.fit.purity, d.purity), rmse(ml.purity, d.purity));
    EXPECT_LT(rmse(eb.fit.purity, d.purity), 0.06);
    for (std::size_t j = 0; j < eb.fit.purity.size(); ++j) {
      const double p = eb.fit.purity[j], se = eb.fit.purity_se[j];
      ASSERT_TRUE(se > 0 && std::isfinite(se)) << j;
      const double logit = std::log(p / (1 - p));
      const double lo = 1 / (1 + std::exp(-(logit - 1.96 * se))), hi = 1 / (1 + std::exp(-(logit + 1.96 * se)));
      EXPECT_TRUE(lo > 0 && lo < p && p < hi && hi < 1) << j;
      EXPECT_TRUE(eb.laplace_se[j] > 0) << j;
    }
  }
}

// Where the integrated likelihood's curvature at its result is not positive
// definite, the exact fit's results stand: its purities, standard errors,
// gene estimates and posterior moments to the bit, no departures, an
// effective-genes factor of 1, and the report says why and which stage
// gave up. Such draws are rare (some 1 in 100 on the accuracy benchmark's);
// of the first 60 seeds of 4 tumors on 30 genes with 4 normal samples some
// fall back, and every one that does must keep the exact fit's results.
TEST(EbFitTest, AFallbackKeepsTheExactFitsResults) {
  int fell_back = 0;
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    const korvel_synth::ModelData d = korvel_test::model_draw(4, 4, 30, false, seed);
    const korvel::EbFit eb = korvel::fit_eb(problem_of(d), ml_defaults());
    ASSERT_EQ(eb.fit.status, KORVEL_DONE);
    if (eb.fallback == KORVEL_EB_KEPT) continue;
    SCOPED_TRACE(seed);
    ++fell_back;
    const korvel::MlFit ml = korvel::fit_ml(problem_of(d), ml_defaults());
    for (auto field : {&korvel::MlFit::purity, &korvel::MlFit::purity_se,
                       &korvel::MlFit::tumor_mean, &korvel::MlFit::tumor_var,
                       &korvel::MlFit::post_mean, &korvel::MlFit::post_sd}) {
      const std::vector<double>& a = eb.fit.*field;
      const std::vector<double>& b = ml.*field;
      ASSERT_EQ(a.size(), b.size());
      for (std::size_t k = 0; k < a.size(); ++k) EXPECT_EQ(bits_of(a[k]), bits_of(b[k])) << k;
    }
    EXPECT_EQ(eb.fit.loglik, ml.loglik);
    EXPECT_TRUE(eb.laplace_se.empty() && eb.tumor_offset.empty() && eb.normal_offset.empty());
    EXPECT_EQ(eb.variance_factor, 1.0);
    for (double sd : eb.effect_sd) EXPECT_TRUE(std::isnan(sd));
    const int stage = eb.fallback == KORVEL_EB_NOT_POSITIVE ? korvel::kEbIntervals
                                                            : korvel::kEbPurities;
    EXPECT_FALSE(eb.stages[stage].converged) << "stage " << stage;
    EXPECT_GE(eb.stages[korvel::kEbPurities].evaluations, 1);
  }
  EXPECT_GE(fell_back, 1);
}

// A gene that Q_g gives two maxima: its tumor part hidden below the normal
// part leaves the likelihood nearly flat, and (on this draw, whose first
// ten genes hide theirs 1 to 5.5 log2 units below) gene 1 has a second
// maximum apart from the first at the exact fit's estimates. Its part of F
// is the Laplace integral over both, log(e^F1 + e^F2), each F_i the
// single-mode part profiled from that mode; the gene keeps both from one
// evaluation to the next.
TEST(EbFitTest, ATwoModeGeneIntegratesOverBothModes) {
  korvel_synth::ModelData d = korvel_test::model_draw(6, 8, 60, false, 3);
  korvel_synth::Stream noise(3);
  for (int g = 0; g < 10; ++g) {
    for (int t = 0; t < d.tumors; ++t) {
      const std::size_t s = static_cast<std::size_t>(d.tumor_column[static_cast<std::size_t>(t)]);
      const double n = d.mu_n[g] + std::sqrt(d.var_n[g]) * noise.normal();
      const double hidden = d.mu_n[g] - (1.0 + 0.5 * g) + 0.3 * noise.normal();
      const double pi = d.purity[static_cast<std::size_t>(t)];
      d.expr[s * d.genes + g] = std::log2((1 - pi) * std::exp2(n) + pi * std::exp2(hidden));
    }
  }
  const KorvelMlOptions o = ml_defaults();
  const korvel::MlFit ml = korvel::fit_ml(problem_of(d), o);
  ASSERT_EQ(ml.status, KORVEL_DONE);
  const korvel::MlData data = korvel::prepare_ml_data(problem_of(d), o);
  const korvel::EbPriors priors = korvel::eb_priors(data, ml);
  korvel::eb::Context c = korvel::eb::context_of(data, o, priors.var_df > 0, false);
  c.priors = korvel::eb::priors_of(priors, priors.var_df > 0);
  std::vector<double> x(static_cast<std::size_t>(c.dense()), 0.0);
  for (std::size_t j = 0; j < ml.purity.size(); ++j) x[j] = std::log(ml.purity[j]);
  const korvel::eb::SampleTerms terms = korvel::eb::sample_terms(c, x);
  korvel::eb::GeneProfile profile(c, terms);
  const int g = 1;
  korvel::eb::GeneKind kind = korvel::eb::GeneKind::kUnknown;
  korvel::eb::GeneResult both;
  profile.run(g, ml.tumor_mean[g], std::log(ml.tumor_var[g]), NAN, NAN, &kind, &both);
  ASSERT_TRUE(both.ok);
  ASSERT_EQ(kind, korvel::eb::GeneKind::kFlat);
  ASSERT_TRUE(std::isfinite(both.mu2) && std::isfinite(both.omega2));
  EXPECT_GT(std::hypot(both.mu2 - both.mu, both.omega2 - both.omega), 0.05);
  korvel::eb::GeneKind single = korvel::eb::GeneKind::kSingle;
  korvel::eb::GeneResult one, other;
  profile.run(g, both.mu, both.omega, NAN, NAN, &single, &one);
  profile.run(g, both.mu2, both.omega2, NAN, NAN, &single, &other);
  ASSERT_TRUE(one.ok && other.ok);
  const double top = std::max(one.f, other.f);
  EXPECT_NEAR(both.f, top + std::log(std::exp(one.f - top) + std::exp(other.f - top)), 1e-9);
  EXPECT_GE(one.f, other.f);  // the gene's estimates are the larger mode's
  korvel::eb::GeneResult again;
  profile.run(g, both.mu, both.omega, both.mu2, both.omega2, &kind, &again);
  EXPECT_EQ(kind, korvel::eb::GeneKind::kFlat);
  EXPECT_NEAR(again.f, both.f, 1e-9);
}

// The effective-genes factor tr(Sigma^2) / G of the genes' score
// correlation, on 200 tumors: 1 where the genes are independent, m where
// they come in blocks of m genes that share their scores (the factor's
// estimate is unbiased; at this size its sd is some 5%), and 1 with fewer
// than 3 tumors.
TEST(EbFitTest, EffectiveGenesFactorKnowsItsAnswer) {
  const int tumors = 200, genes = 60;
  korvel_synth::Stream draw_scores(17);
  for (int block : {1, 4, 10}) {
    SCOPED_TRACE(block);
    std::vector<double> scores(static_cast<std::size_t>(genes) * tumors);
    for (int b = 0; b < genes / block; ++b) {
      for (int t = 0; t < tumors; ++t) {
        const double z = draw_scores.normal();
        for (int k = 0; k < block; ++k) {
          scores[static_cast<std::size_t>(b * block + k) * tumors + t] = z;
        }
      }
    }
    // No slopes: nothing of the samples' own parameters to take out.
    const std::vector<double> slopes(scores.size() * korvel::eb::kBlockMax, 0.0);
    const double factor = korvel::eb::effective_genes_factor(scores, slopes, 1, tumors, genes);
    EXPECT_NEAR(factor, block, block == 1 ? 0.1 : 0.15 * block);
  }
  const std::vector<double> few(2 * 10, 1.0), slopes(few.size() * korvel::eb::kBlockMax, 0.0);
  EXPECT_EQ(korvel::eb::effective_genes_factor(few, slopes, 1, 2, 10), 1.0);
}

// The departures' share of a purity's variance is at most what their
// priors alone would add, sum_p K_p^2 s_p^2: here one purity responds to
// two departures (K = (1, -1)) whose curvature with the purity profiled
// out, [[1, 0.999], [0.999, 1]], is nearly singular, and the modified
// Cholesky factor, bounding its pivots but not the inverse, would give the
// purity about twice that.
TEST(EbFitTest, TheDeparturesShareIsCappedByTheirPriors) {
  // S over (theta, u1, u2), row-major: S_TT = 1, S_TU = (1, -1), and S_UU
  // such that S_UU - S_UT K = [[1, 0.999], [0.999, 1]].
  const std::vector<double> s = {1.0, 1.0, -1.0, 1.0, 2.0, -0.001, -1.0, -0.001, 2.0};
  const std::vector<double> none(9, 0.0);
  const std::vector<double> least = {0.1, 0.1};  // prior variances 10
  const korvel::eb::DepartureShare share =
      korvel::eb::departure_share(s, none, 3, {0}, {1, 2}, least);
  ASSERT_EQ(share.added.size(), 1u);
  EXPECT_DOUBLE_EQ(share.added[0], 20.0);  // (1 + 1) x 10
  ASSERT_EQ(share.departure_var.size(), 2u);
  for (double v : share.departure_var) EXPECT_TRUE(v > 0 && std::isfinite(v));
}

// The departures' variances follow the data: on a draw without sample-level
// departures the data pull each below the size its prior is centred on (0.3,
// 0.25, 0.2: here to 0.15, 0.09 and 0.08), on the same draw with them (of
// those sizes) each estimate is larger, the samples' offsets are no longer
// all 0, and the intervals widen with them.
TEST(EbFitTest, DepartureVariancesFollowTheData) {
  korvel::EbFit fits[2];
  for (int with = 0; with < 2; ++with) {
    korvel_synth::ModelSpec spec;
    spec.tumors = 12;
    spec.normals = 4;
    spec.genes = 300;
    spec.seed = 21;
    spec.departures = with == 1;
    const korvel_synth::ModelData d = korvel_synth::draw_model_data(spec);
    fits[with] = korvel::fit_eb(problem_of(d), ml_defaults());
    ASSERT_EQ(fits[with].fit.status, KORVEL_DONE);
    ASSERT_EQ(fits[with].fallback, KORVEL_EB_KEPT);
  }
  auto median_se = [](const korvel::EbFit& eb) {
    std::vector<double> se = eb.fit.purity_se;
    std::sort(se.begin(), se.end());
    return se[se.size() / 2];
  };
  const double prior_sd[3] = {0.3, 0.25, 0.2};
  for (int e = 0; e < 3; ++e) {
    SCOPED_TRACE(e);
    EXPECT_LT(fits[0].effect_sd[e], 0.75 * prior_sd[e]);
    EXPECT_GT(fits[1].effect_sd[e], fits[0].effect_sd[e]);
  }
  double moved = 0;
  for (double a : fits[1].tumor_offset) moved = std::max(moved, std::fabs(a));
  EXPECT_GT(moved, 0.01);
  EXPECT_GT(median_se(fits[1]), median_se(fits[0]));
}

class EbThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override { korvel::set_min_block_work(1e-9); }
  void TearDown() override {
    korvel::set_min_block_work(20000);
    int all = 0;
    korvel_set_threads(&all);
  }
};

// Every loop split as far as the threads allow: the same bits at 1, 2 and 7
// threads, in both designs, through the C entry point.
TEST_F(EbThreadsTest, EveryThreadCountGivesTheSameBits) {
  for (bool matched : {false, true}) {
    SCOPED_TRACE(matched ? "matched" : "unmatched");
    const korvel_synth::ModelData d = draw(5, 40, matched, 3);
    const int ns = static_cast<int>(d.groups.size());
    std::vector<double> first;
    for (int threads : {1, 2, 7}) {
      int n = threads;
      korvel_set_threads(&n);
      std::vector<double> purity(ns, -7), se(ns, -7), laplace(ns, -7), mean(d.genes, -7), var(d.genes, -7);
      std::vector<double> post(static_cast<std::size_t>(ns) * d.genes, -7);
      KorvelMlResult r{};
      r.purity = purity.data();
      r.purity_se = se.data();
      r.tumor_mean = mean.data();
      r.tumor_var = var.data();
      r.tumor_post_mean = post.data();
      KorvelEbReport report{};
      report.laplace_se = laplace.data();
      ASSERT_EQ(korvel_eb_fit(d.expr.data(), d.groups.data(), ns, d.genes, matched ? 1 : 0, nullptr, &r,
                              &report),
                KORVEL_DONE);
      std::vector<double> v;
      for (const std::vector<double>* a : {&purity, &se, &laplace, &mean, &var, &post}) v.insert(v.end(), a->begin(), a->end());
      for (double x : {report.shift_mean, report.shift_var, report.var_df, report.var_scale, report.objective, r.loglik}) v.push_back(x);
      v.push_back(report.evaluations);
      if (first.empty()) {
        first = v;
        continue;
      }
      ASSERT_EQ(v.size(), first.size());
      for (std::size_t i = 0; i < v.size(); ++i) ASSERT_EQ(bits_of(v[i]), bits_of(first[i])) << threads << " threads, entry " << i;
    }
  }
}

// The entry point refuses what the exact fit refuses, writing nothing, and
// otherwise fills the report: the priors it ended with, a finite objective,
// no fallback, and the exact log-likelihood at its purities, below the exact
// fit's maximum.
TEST(EbEntryTest, RefusesLikeTheExactFitAndReports) {
  korvel_synth::ModelData d = draw(4, 30, false, 5);
  const int ns = static_cast<int>(d.groups.size());
  std::vector<double> purity(ns, -7);
  KorvelMlResult r{};
  r.purity = purity.data();
  KorvelEbReport report{};
  report.fallback = -7;
  std::vector<int> one_normal = d.groups;
  for (int s = 1; s < ns; ++s) {
    if (one_normal[s] == 0) one_normal[s] = 2;
  }
  EXPECT_EQ(korvel_eb_fit(d.expr.data(), one_normal.data(), ns, d.genes, 0, nullptr, &r, &report),
            KORVEL_REFUSED);
  EXPECT_EQ(r.reason, KORVEL_ML_TOO_FEW_NORMALS);
  EXPECT_EQ(report.fallback, -7);
  for (double v : purity) EXPECT_EQ(v, -7);

  ASSERT_EQ(korvel_eb_fit(d.expr.data(), d.groups.data(), ns, d.genes, 0, nullptr, &r, &report), KORVEL_DONE);
  EXPECT_EQ(report.fallback, KORVEL_EB_KEPT);
  EXPECT_TRUE(std::isfinite(report.objective));
  EXPECT_GT(report.shift_var, 0);
  EXPECT_GT(report.var_df, 0);
  EXPECT_GT(report.var_scale, 0);
  EXPECT_GE(report.evaluations, 1);
  KorvelMlResult m{};
  ASSERT_EQ(korvel_ml_fit(d.expr.data(), d.groups.data(), ns, d.genes, 0, nullptr, &m), KORVEL_DONE);
  EXPECT_LE(r.loglik, m.loglik + 1e-6);
}

// The bootstrap of the empirical-Bayes fit resamples the genes the exact
// fit's bootstrap resamples, gives a purity per replicate and tumor sample
// (NaN for the normal samples) and the same bits at 1 and 3 threads.
TEST_F(EbThreadsTest, BootstrapGivesEveryReplicateAtEveryThreadCount) {
  const korvel_synth::ModelData d = draw(4, 30, false, 8);
  const int ns = static_cast<int>(d.groups.size()), b = 3;
  const std::uint64_t words[3] = {1, 2, 3};
  std::vector<double> first;
  for (int threads : {1, 3}) {
    int n = threads;
    korvel_set_threads(&n);
    std::vector<double> purity(static_cast<std::size_t>(b) * ns, -7);
    ASSERT_EQ(korvel_bootstrap_eb(d.expr.data(), d.groups.data(), ns, d.genes, 0, nullptr, words, b,
                                  nullptr, purity.data()),
              KORVEL_DONE);
    for (int r = 0; r < b; ++r) {
      for (int s = 0; s < ns; ++s) {
        const double v = purity[static_cast<std::size_t>(r) * ns + s];
        EXPECT_EQ(std::isnan(v), d.groups[s] != 1) << r << ", " << s;
        if (d.groups[s] == 1) {
          EXPECT_TRUE(v > 0 && v < 1) << r << ", " << s;
        }
      }
    }
    if (first.empty()) {
      first = purity;
      continue;
    }
    for (std::size_t i = 0; i < purity.size(); ++i) ASSERT_EQ(bits_of(purity[i]), bits_of(first[i])) << i;
  }
}

// The profile log-likelihood at the exact fit's purities is the exact fit's
// maximum (to the fits' tolerance), and lower at other purities; purities
// outside (0, 1) are refused.
TEST(EbEntryTest, ProfileLoglikPeaksAtTheExactFit) {
  const korvel_synth::ModelData d = draw(5, 40, false, 21);
  const int ns = static_cast<int>(d.groups.size());
  std::vector<double> purity(ns, 0.5);
  KorvelMlResult m{};
  m.purity = purity.data();
  ASSERT_EQ(korvel_ml_fit(d.expr.data(), d.groups.data(), ns, d.genes, 0, nullptr, &m), KORVEL_DONE);
  double at_fit = 0, elsewhere = 0;
  ASSERT_EQ(korvel_profile_loglik(d.expr.data(), d.groups.data(), ns, d.genes, 0, purity.data(), nullptr, &at_fit),
            KORVEL_DONE);
  EXPECT_NEAR(at_fit, m.loglik, 1e-4 * std::fabs(m.loglik));
  std::vector<double> moved = purity;
  for (int s = 0; s < ns; ++s) {
    if (d.groups[s] == 1) moved[s] = 0.5 * purity[s] + 0.25;
  }
  ASSERT_EQ(korvel_profile_loglik(d.expr.data(), d.groups.data(), ns, d.genes, 0, moved.data(), nullptr, &elsewhere),
            KORVEL_DONE);
  EXPECT_LT(elsewhere, at_fit);
  moved[d.tumor_column[0]] = 1.0;
  EXPECT_EQ(korvel_profile_loglik(d.expr.data(), d.groups.data(), ns, d.genes, 0, moved.data(), nullptr, &elsewhere),
            KORVEL_REFUSED);
}

}  // namespace
