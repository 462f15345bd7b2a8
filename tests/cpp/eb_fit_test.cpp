// The empirical-Bayes fit: the gradient of its integrated likelihood against
// finite differences, its small-cohort purities against the exact fit's, its
// departures' variances (the working model's estimate and the whole fit's,
// with and without departures in the data), a curvature that is not
// positive definite and purities at a bound, the effective-genes factor, its
// report, the same bits at every thread count, and its C entry point.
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
    EXPECT_EQ(eb.problem, KORVEL_EB_OK);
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
// definite, the fit's own results stand: its purities (not the exact
// fit's), an interval for every purity inside its bounds (the exact fit's
// information, the departures' share and the factor need no such
// curvature), no laplace_se, and the report says so and the front ends'
// rule names it with its remedy. Such draws are rare; seeds 2, 13 and 47 of
// 5 tumors on 30 genes with 4 normal samples are three.
TEST(EbFitTest, ACurvatureNotPositiveKeepsTheFitsOwnResults) {
  for (std::uint64_t seed : {2u, 13u, 47u}) {
    SCOPED_TRACE(seed);
    const korvel_synth::ModelData d = korvel_test::model_draw(4, 5, 30, false, seed);
    const korvel::EbFit eb = korvel::fit_eb(problem_of(d), ml_defaults());
    ASSERT_EQ(eb.fit.status, KORVEL_DONE);
    ASSERT_EQ(eb.problem, KORVEL_EB_NOT_POSITIVE);
    const korvel::MlFit ml = korvel::fit_ml(problem_of(d), ml_defaults());
    bool moved = false;
    for (std::size_t j = 0; j < eb.fit.purity.size(); ++j) {
      moved = moved || eb.fit.purity[j] != ml.purity[j];
      EXPECT_TRUE(std::isnan(eb.laplace_se[j])) << j;
      if (eb.fit.at_bound[j] == KORVEL_INSIDE) EXPECT_TRUE(eb.fit.purity_se[j] > 0) << j;
    }
    EXPECT_TRUE(moved);
    EXPECT_TRUE(eb.stages[korvel::kEbIntervals].converged);
    int remedies[4];
    EXPECT_EQ(korvel_fit_problems(1, 1, KORVEL_ML_STOP_CONVERGED, eb.converged ? 1 : 0,
                                  eb.problem, remedies) &
                  KORVEL_PROBLEM_EB_NOT_POSITIVE,
              KORVEL_PROBLEM_EB_NOT_POSITIVE);
    EXPECT_NE(remedies[3], 0);
  }
}

// A purity at a bound gets a one-sided interval: a tumor sample made of
// tumor cells alone ends at the upper bound, one of normal cells 0.3 log2
// units low at the lower, and each interval reaches from its bound's end of (0, 1) to a
// finite bound inside (at level 0.95 the integrated likelihood's profile
// bound, widened by the factor and the departures). The other purities
// keep their two-sided intervals.
TEST(EbFitTest, APurityAtABoundGetsAOneSidedInterval) {
  korvel_synth::ModelData d = draw(8, 200, false, 31);
  korvel_synth::Stream noise(31);
  const std::size_t pure = static_cast<std::size_t>(d.tumor_column[0]);
  const std::size_t none = static_cast<std::size_t>(d.tumor_column[1]);
  for (int g = 0; g < d.genes; ++g) {
    d.expr[pure * d.genes + g] = d.tumor_log2[static_cast<std::size_t>(g)];
    d.expr[none * d.genes + g] = d.mu_n[g] - 0.3 + std::sqrt(d.var_n[g]) * noise.normal();
  }
  const korvel::EbFit eb = korvel::fit_eb(problem_of(d), ml_defaults());
  ASSERT_EQ(eb.fit.status, KORVEL_DONE);
  ASSERT_EQ(eb.fit.at_bound[0], KORVEL_AT_UPPER);
  ASSERT_EQ(eb.fit.at_bound[1], KORVEL_AT_LOWER) << eb.fit.purity[1];
  const int n = static_cast<int>(eb.fit.purity.size());
  std::vector<double> lo(n), hi(n);
  korvel_information_interval_bounded(n, eb.fit.purity.data(), eb.fit.purity_se.data(),
                                      eb.fit.at_bound.data(), 0.95, lo.data(), hi.data());
  EXPECT_EQ(hi[0], 1.0);
  EXPECT_TRUE(lo[0] > 0.5 && lo[0] < eb.fit.purity[0]) << lo[0];
  EXPECT_EQ(lo[1], 0.0);
  EXPECT_TRUE(hi[1] > eb.fit.purity[1] && hi[1] < 0.5) << hi[1];
  for (int j = 2; j < n; ++j) {
    EXPECT_EQ(eb.fit.at_bound[j], KORVEL_INSIDE);
    EXPECT_TRUE(lo[j] < eb.fit.purity[j] && eb.fit.purity[j] < hi[j]) << j;
  }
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
// estimate is unbiased; at this size its sd is some 5%), near 1 where 300
// independent genes on 12 tumors show their scores more in some samples
// than in others, each gene in its own way (the scores' sd over samples
// exp(beta_g x_t), x_t from -1 to 1, beta_g ~ Normal(0, 2^2), as the
// genes' scores of model data sit where the tumor part shows: the double
// standardisation takes it out, and in a simulation of 200 such sets the
// factor exceeded 1.19 in 1%; with the columns scaled alone it was at
// least 6.8), and 1 with fewer than 3 tumors.
TEST(EbFitTest, EffectiveGenesFactorKnowsItsAnswer) {
  const int tumors = 200, genes = 60;
  korvel_synth::Stream draw_scores(17);
  // No slopes: nothing of the samples' own parameters to take out.
  const std::vector<double> slopes(static_cast<std::size_t>(genes) * tumors * korvel::eb::kBlockMax,
                                   0.0);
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
    const double factor = korvel::eb::effective_genes_factor(scores, slopes, 1, tumors, genes);
    EXPECT_NEAR(factor, block, block == 1 ? 0.1 : 0.15 * block);
  }
  const int few_tumors = 12, many_genes = 300;
  std::vector<double> uneven(static_cast<std::size_t>(many_genes) * few_tumors);
  for (int g = 0; g < many_genes; ++g) {
    const double beta = 2.0 * draw_scores.normal();
    for (int t = 0; t < few_tumors; ++t) {
      const double x = -1.0 + 2.0 * t / (few_tumors - 1);
      uneven[static_cast<std::size_t>(g) * few_tumors + t] = std::exp(beta * x) * draw_scores.normal();
    }
  }
  const std::vector<double> uneven_slopes(uneven.size() * korvel::eb::kBlockMax, 0.0);
  EXPECT_LT(korvel::eb::effective_genes_factor(uneven, uneven_slopes, 1, few_tumors, many_genes),
            1.3);
  const std::vector<double> few(2 * 10, 1.0), few_slopes(few.size() * korvel::eb::kBlockMax, 0.0);
  EXPECT_EQ(korvel::eb::effective_genes_factor(few, few_slopes, 1, 2, 10), 1.0);
}

// The working model's estimate of the departures' variances, on data drawn
// from it: 200 samples, each with three departures whose data curvature H
// (a 3 x 3 block per sample, the kinds correlated, one nearly confounded
// pair) and gradient c = H y, y ~ Normal(u, H^-1), u ~ Normal(0, S). With
// S = diag(0.09, 0.04, 0) the estimates lie within 25% of the first two
// (their sds at this size are some 10%) and the third at 0 or near it
// (sd below 0.05), the first two far beyond the test's critical value
// (2.71) and the third below it; with S = 0 every estimate is near 0; and a
// kind no departure has stays at 0.
TEST(EbFitTest, TheWorkingModelEstimatesTheDeparturesVariances) {
  const int samples = 200;
  const double truth[2][3] = {{0.09, 0.04, 0.0}, {0.0, 0.0, 0.0}};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    korvel_synth::Stream draws(40 + k);
    const std::size_t m = 3 * samples;
    std::vector<double> h(m * m, 0.0), c(m, 0.0);
    std::vector<int> kind(m);
    for (int j = 0; j < samples; ++j) {
      // H_j = A A' + diag(1, 2, 4) over this sample's three departures.
      double a[3][3], hj[3][3];
      for (auto& row : a) {
        for (double& v : row) v = 3.0 * draws.normal();
      }
      for (int r = 0; r < 3; ++r) {
        for (int q = 0; q < 3; ++q) {
          hj[r][q] = (r == q ? (r == 0 ? 1.0 : r == 1 ? 2.0 : 4.0) : 0.0);
          for (int p = 0; p < 3; ++p) hj[r][q] += a[r][p] * a[q][p];
        }
      }
      // y = u + e, e ~ Normal(0, H_j^-1) drawn as L^-T z with H_j = L L'.
      std::vector<double> l(9);
      for (int r = 0; r < 3; ++r) {
        for (int q = 0; q < 3; ++q) l[static_cast<std::size_t>(3 * r + q)] = hj[r][q];
      }
      ASSERT_TRUE(korvel::cholesky(l, 3));
      double z[3] = {draws.normal(), draws.normal(), draws.normal()}, e[3];
      for (int r = 2; r >= 0; --r) {
        double v = z[r];
        for (int q = r + 1; q < 3; ++q) v -= l[static_cast<std::size_t>(3 * q + r)] * e[q];
        e[r] = v / l[static_cast<std::size_t>(3 * r + r)];
      }
      double y[3];
      for (int r = 0; r < 3; ++r) y[r] = std::sqrt(truth[k][r]) * draws.normal() + e[r];
      for (int r = 0; r < 3; ++r) {
        const std::size_t i = static_cast<std::size_t>(3 * j + r);
        kind[i] = r;
        for (int q = 0; q < 3; ++q) {
          h[i * m + static_cast<std::size_t>(3 * j + q)] = hj[r][q];
          c[i] += hj[r][q] * y[q];
        }
      }
    }
    const double start[3] = {0.09, 0.0625, 0.04};
    const korvel::eb::DepartureVariances dv = korvel::eb::departure_variances(h, c, kind, start);
    ASSERT_TRUE(dv.ok);
    EXPECT_TRUE(dv.converged);
    if (k == 0) {
      EXPECT_NEAR(dv.var[0], 0.09, 0.25 * 0.09);
      EXPECT_NEAR(dv.var[1], 0.04, 0.25 * 0.04);
      EXPECT_LT(dv.var[2], 0.05 * 0.05);
      EXPECT_GT(dv.lr[0], 20.0);
      EXPECT_GT(dv.lr[1], 20.0);
      EXPECT_LT(dv.lr[2], 2.71);
    } else {
      for (int r = 0; r < 3; ++r) EXPECT_LT(dv.var[r], 0.05 * 0.05) << r;
    }
  }
  // One kind only: the others stay at 0.
  const std::vector<double> h = {2.0, 0.5, 0.5, 2.0}, c = {3.0, -2.5};
  const double start[3] = {0.1, 0.1, 0.1};
  const korvel::eb::DepartureVariances one = korvel::eb::departure_variances(h, c, {1, 1}, start);
  ASSERT_TRUE(one.ok);
  EXPECT_GT(one.var[1], 0.0);
  EXPECT_EQ(one.var[0], 0.0);
  EXPECT_EQ(one.var[2], 0.0);
}

// The departures' variances follow the data. On a draw without
// sample-level departures the fit finds none: every variance 0 or nearly
// (an sd below 0.05), no kind kept, nothing added to the intervals; on the
// same draw with departures of sds 0.3, 0.25 and 0.2 each kind is kept,
// the tumor offset's and strength's sds lie within a factor 3 of theirs
// (the estimate, with the purities held where the fit without departures
// left them, runs high: 0.74 for the tumor offset here), the samples'
// offsets are no longer 0, and the intervals widen.
TEST(EbFitTest, DepartureVariancesFollowTheData) {
  korvel::EbFit fits[2];
  for (int with = 0; with < 2; ++with) {
    korvel_synth::ModelSpec spec;
    spec.tumors = 12;
    spec.normals = 4;
    spec.genes = 300;
    spec.seed = 21;
    spec.departures = true;
    const double size = with == 1 ? 1.0 : 0.0;
    spec.tumor_offset_sd *= size;
    spec.tumor_strength_sd *= size;
    spec.array_offset_sd *= size;
    spec.mixing_arrays = 0;
    const korvel_synth::ModelData d = korvel_synth::draw_model_data(spec);
    fits[with] = korvel::fit_eb(problem_of(d), ml_defaults());
    ASSERT_EQ(fits[with].fit.status, KORVEL_DONE);
    ASSERT_EQ(fits[with].problem, KORVEL_EB_OK);
  }
  auto median_se = [](const korvel::EbFit& eb) {
    std::vector<double> se = eb.fit.purity_se;
    std::sort(se.begin(), se.end());
    return se[se.size() / 2];
  };
  EXPECT_EQ(fits[0].kept, 0);
  for (std::size_t j = 0; j < fits[0].fit.purity.size(); ++j)
    EXPECT_EQ(fits[0].variance_part[j * KORVEL_EB_PARTS + KORVEL_EB_PART_DEPARTURES], 0.0) << j;
  for (int e = 0; e < 3; ++e) EXPECT_LT(fits[0].effect_sd[e], 0.05) << e;
  EXPECT_EQ(fits[1].kept, 7);
  const double sd[2] = {0.3, 0.25};
  for (int e = 0; e < 2; ++e) {
    EXPECT_GT(fits[1].effect_sd[e], 0.5 * sd[e]) << e;
    EXPECT_LT(fits[1].effect_sd[e], 3.0 * sd[e]) << e;
  }
  double moved = 0;
  for (double a : fits[1].tumor_offset) moved = std::max(moved, std::fabs(a));
  EXPECT_GT(moved, 0.01);
  EXPECT_GT(median_se(fits[1]), median_se(fits[0]));
}

// The report is what the header says, on a fit whose departures' stage
// runs (a draw with departures): the objective is the departures' stage's,
// the iterations the purities' steps, the evaluations all stages', the fit
// converged where its first two stages did, and its stop is theirs; the
// variance's parts add up to each purity's squared standard error, which
// is the covariance's diagonal (a symmetric matrix); each shared share lies
// in [0, 1]; a kind is kept where its likelihood ratio passes the test.
TEST(EbFitTest, TheReportIsWhatTheHeaderSays) {
  korvel_synth::ModelSpec spec;
  spec.tumors = 10;
  spec.normals = 4;
  spec.genes = 200;
  spec.seed = 22;
  spec.departures = true;
  const korvel_synth::ModelData d = korvel_synth::draw_model_data(spec);
  const int ns = static_cast<int>(d.groups.size());
  std::vector<double> purity(ns), se(ns), laplace(ns), offset(ns), strength(ns), normal(ns),
      parts(static_cast<std::size_t>(ns) * KORVEL_EB_PARTS), shared(ns),
      cov(static_cast<std::size_t>(ns) * ns);
  std::vector<int> bound(ns);
  KorvelMlResult r{};
  r.purity = purity.data();
  r.purity_se = se.data();
  r.at_bound = bound.data();
  KorvelEbReport rep{};
  rep.laplace_se = laplace.data();
  rep.tumor_offset = offset.data();
  rep.tumor_strength = strength.data();
  rep.normal_offset = normal.data();
  rep.variance_part = parts.data();
  rep.shared_share = shared.data();
  rep.purity_cov = cov.data();
  ASSERT_EQ(korvel_eb_fit(d.expr.data(), d.groups.data(), ns, d.genes, 0, nullptr, &r, &rep),
            KORVEL_DONE);
  const KorvelEbStage* st = rep.stage;
  ASSERT_GE(st[KORVEL_EB_STAGE_DEPARTURES].rounds, 1);
  EXPECT_EQ(rep.objective, st[KORVEL_EB_STAGE_DEPARTURES].objective);
  EXPECT_EQ(rep.iterations, st[KORVEL_EB_STAGE_PURITIES].steps);
  EXPECT_EQ(rep.evaluations, st[0].evaluations + st[1].evaluations + st[2].evaluations);
  EXPECT_EQ(rep.converged, st[0].converged && st[1].converged ? 1 : 0);
  EXPECT_EQ(rep.stop, !st[0].converged ? st[0].stop : st[1].stop);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(st[k].converged, st[k].stop == KORVEL_ML_STOP_CONVERGED) << k;
  EXPECT_EQ(rep.problem, KORVEL_EB_OK);
  const double lr[3] = {rep.offset_lr, rep.strength_lr, rep.normal_offset_lr};
  const double sd[3] = {rep.offset_sd, rep.strength_sd, rep.normal_offset_sd};
  for (int k = 0; k < 3; ++k)
    EXPECT_EQ((rep.departures_kept >> k) & 1, sd[k] > 0 && lr[k] > 2.7055434540954146) << k;
  for (int s = 0; s < ns; ++s) {
    if (d.groups[s] != 1) continue;
    SCOPED_TRACE(s);
    ASSERT_EQ(bound[s], KORVEL_INSIDE);
    double sum = 0;
    for (int k = 0; k < KORVEL_EB_PARTS; ++k) {
      const double part = parts[static_cast<std::size_t>(s) * KORVEL_EB_PARTS + k];
      EXPECT_GE(part, 0.0) << k;
      sum += part;
    }
    EXPECT_NEAR(sum, se[s] * se[s], 1e-12 * se[s] * se[s]);
    EXPECT_NEAR(cov[static_cast<std::size_t>(s) * ns + s], se[s] * se[s], 1e-12 * se[s] * se[s]);
    EXPECT_TRUE(shared[s] >= 0 && shared[s] <= 1);
    for (int t = 0; t < ns; ++t) {
      if (d.groups[t] != 1) {
        EXPECT_TRUE(std::isnan(cov[static_cast<std::size_t>(s) * ns + t]));
        continue;
      }
      EXPECT_EQ(cov[static_cast<std::size_t>(s) * ns + t], cov[static_cast<std::size_t>(t) * ns + s]);
    }
  }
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
      std::vector<double> parts(static_cast<std::size_t>(ns) * KORVEL_EB_PARTS, -7),
          cov(static_cast<std::size_t>(ns) * ns, -7), offset(ns, -7);
      KorvelEbReport report{};
      report.laplace_se = laplace.data();
      report.variance_part = parts.data();
      report.purity_cov = cov.data();
      report.tumor_offset = offset.data();
      ASSERT_EQ(korvel_eb_fit(d.expr.data(), d.groups.data(), ns, d.genes, matched ? 1 : 0, nullptr, &r,
                              &report),
                KORVEL_DONE);
      std::vector<double> v;
      for (const std::vector<double>* a : {&purity, &se, &laplace, &mean, &var, &post, &parts, &cov, &offset}) v.insert(v.end(), a->begin(), a->end());
      for (double x : {report.shift_mean, report.shift_var, report.var_df, report.var_scale, report.objective, r.loglik,
                       report.offset_sd, report.strength_sd, report.offset_lr, report.variance_factor}) v.push_back(x);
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
// no problem, and the exact log-likelihood at its purities, below the exact
// fit's maximum.
TEST(EbEntryTest, RefusesLikeTheExactFitAndReports) {
  korvel_synth::ModelData d = draw(4, 30, false, 5);
  const int ns = static_cast<int>(d.groups.size());
  std::vector<double> purity(ns, -7);
  KorvelMlResult r{};
  r.purity = purity.data();
  KorvelEbReport report{};
  report.problem = -7;
  std::vector<int> one_normal = d.groups;
  for (int s = 1; s < ns; ++s) {
    if (one_normal[s] == 0) one_normal[s] = 2;
  }
  EXPECT_EQ(korvel_eb_fit(d.expr.data(), one_normal.data(), ns, d.genes, 0, nullptr, &r, &report),
            KORVEL_REFUSED);
  EXPECT_EQ(r.reason, KORVEL_ML_TOO_FEW_NORMALS);
  EXPECT_EQ(report.problem, -7);
  for (double v : purity) EXPECT_EQ(v, -7);

  ASSERT_EQ(korvel_eb_fit(d.expr.data(), d.groups.data(), ns, d.genes, 0, nullptr, &r, &report), KORVEL_DONE);
  EXPECT_EQ(report.problem, KORVEL_EB_OK);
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
