// The exact maximum-likelihood fit: its derivatives against finite
// differences, the block elimination against a dense inverse, recovery of
// known purities, the same bits at every thread count, and the C entry point's
// refusals, interrupt and progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ml_block_arrow.h"
#include "ml_fit.h"
#include "ml_moderated_variance.h"
#include "ml_start_fit.h"
#include "model_data.h"
#include "parallel.h"
#include "test_support.h"

namespace {

// Data drawn from the model by the shared generator (model_data.h): normals
// normal and tumors tumor samples on genes genes, in its layouts.
using Draw = korvel_synth::ModelData;
using korvel_test::problem_of;

Draw draw(int normals, int tumors, int genes, bool matched, std::uint64_t seed) {
  return korvel_test::model_draw(normals, tumors, genes, matched, seed);
}

KorvelMlOptions defaults() { return korvel_test::ml_defaults(); }

int samples_of(const Draw& d) { return static_cast<int>(d.groups.size()); }

// The log-likelihood of a point, its gradient and (info not null) its
// observed information with the cross terms: one pass.
double loglik_of(const korvel::MlData& data, const korvel::MlPoint& x, std::vector<double>* grad,
                 korvel::BlockArrow* info) {
  korvel::PassRequest req;
  req.cross = info != nullptr;
  korvel::Pass pass;
  korvel::run_pass(data, x, req, &pass);
  *grad = pass.grad;
  if (info != nullptr) *info = pass.info;
  return pass.loglik;
}

// A point near the truth of a small draw: purities a little off, tumor
// parameters from a crude moment estimate.
korvel::MlPoint point_near(const korvel::MlData& data, const Draw& d) {
  korvel::MlPoint x;
  for (std::size_t j = 0; j < d.purity.size(); ++j) x.theta.push_back(std::log(d.purity[j]) - 0.03 * j);
  for (int g = 0; g < data.genes; ++g) {
    x.mu.push_back(data.normal_mean[g] + 0.8 - 0.1 * (g % 3));
    x.omega.push_back(std::log(0.08 + 0.02 * (g % 4)));
  }
  x.log_ratio = std::log(0.3);
  return x;
}

// Gradient and information against central differences of the
// log-likelihood and of the gradient, in both designs. Differences of
// h = 1e-5 leave errors of about h^2 times the third derivative and
// 1e-10 / h from the cell integrals' tolerance, so 1e-6 relative for the
// gradient and 1e-4 for the information.
TEST(MlFitTest, DerivativesMatchFiniteDifferences) {
  for (bool matched : {false, true}) {
    SCOPED_TRACE(matched ? "matched" : "unmatched");
    const Draw d = draw(4, 3, 4, matched, 17);
    const korvel::MlData data = korvel::prepare_ml_data(problem_of(d), defaults());
    const korvel::MlPoint x = point_near(data, d);
    std::vector<double> grad;
    korvel::BlockArrow info;
    loglik_of(data, x, &grad, &info);
    const int nd = info.dense, n = nd + 2 * data.genes;
    ASSERT_EQ(static_cast<int>(grad.size()), n);
    const std::vector<double> dense = korvel_test::dense_of(info);
    auto shifted = [&](int i, double h) {
      korvel::MlPoint y = x;
      if (i < data.tumors) {
        y.theta[i] += h;
      } else if (i < nd) {
        y.log_ratio += h;
      } else if ((i - nd) % 2 == 0) {
        y.mu[(i - nd) / 2] += h;
      } else {
        y.omega[(i - nd) / 2] += h;
      }
      return y;
    };
    const double h = 1e-5;
    for (int i = 0; i < n; ++i) {
      std::vector<double> gp, gm;
      const double lp = loglik_of(data, shifted(i, h), &gp, nullptr);
      const double lm = loglik_of(data, shifted(i, -h), &gm, nullptr);
      EXPECT_NEAR(grad[i], (lp - lm) / (2 * h), 1e-6 * (1 + std::fabs(grad[i]))) << "parameter " << i;
      for (int k = 0; k < n; ++k) {
        const double fd = -(gp[k] - gm[k]) / (2 * h);
        const double an = dense[static_cast<std::size_t>(i) * n + k];
        EXPECT_NEAR(an, fd, 1e-4 * (1 + std::fabs(fd))) << "entry " << i << ", " << k;
      }
    }
  }
}

// Known purities back from data drawn from the model, within tolerances wide
// enough for the sampling error of draws this small (the accuracy benchmark
// measures the estimator properly): root mean square error within 0.12 with
// 10 tumors and 100 genes unmatched (the error of such a draw is about 0.05 to
// 0.08), within 0.03 matched, where the normal part of each tumor sample is
// observed.
TEST(MlFitTest, RecoversKnownPurities) {
  struct Case {
    const char* name;
    bool matched;
    int normals, tumors, genes;
    double rmse;
  };
  const Case cases[] = {{"unmatched", false, 6, 10, 100, 0.12}, {"matched", true, 6, 6, 60, 0.03}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Draw d = draw(c.normals, c.tumors, c.genes, c.matched, 101);
    const korvel::MlFit fit = korvel::fit_ml(problem_of(d), defaults());
    ASSERT_EQ(fit.status, KORVEL_DONE);
    double sq = 0;
    for (int t = 0; t < c.tumors; ++t) {
      sq += std::pow(fit.purity[t] - d.purity[t], 2);
      // The 95% interval on the logit scale holds the estimate and lies in (0, 1).
      const double logit = std::log(fit.purity[t] / (1 - fit.purity[t]));
      ASSERT_TRUE(fit.purity_se[t] > 0) << t;
      const double lo = 1 / (1 + std::exp(-(logit - 1.96 * fit.purity_se[t])));
      const double hi = 1 / (1 + std::exp(-(logit + 1.96 * fit.purity_se[t])));
      EXPECT_TRUE(lo > 0 && lo < fit.purity[t] && fit.purity[t] < hi && hi < 1) << t;
    }
    EXPECT_LT(std::sqrt(sq / c.tumors), c.rmse);
    EXPECT_TRUE(fit.final_fit.converged);
    for (double v : fit.post_sd) EXPECT_TRUE(v > 0 && std::isfinite(v));
  }
}

// The model has no floor at linear 1: shifting every log2 value by a constant
// scales every linear value, leaves the purities as they are and shifts the
// means (any finite log2 value is accepted).
TEST(MlFitTest, ShiftedLog2ValuesGiveTheSamePurities) {
  Draw d = draw(5, 6, 60, false, 7);
  const korvel::MlFit a = korvel::fit_ml(problem_of(d), defaults());
  for (double& v : d.expr) v -= 12.0;
  const korvel::MlFit b = korvel::fit_ml(problem_of(d), defaults());
  ASSERT_EQ(b.status, KORVEL_DONE);
  for (std::size_t t = 0; t < a.purity.size(); ++t) EXPECT_NEAR(a.purity[t], b.purity[t], 1e-6);
  for (std::size_t g = 0; g < a.tumor_mean.size(); ++g) EXPECT_NEAR(a.tumor_mean[g] - 12.0, b.tumor_mean[g], 1e-5);
}

// The prior of the moderated variances recovers known degrees of freedom and
// scale from variances drawn from it (to 15% and 5% with 4000 genes), and has
// infinite degrees of freedom when every gene has the same variance (its
// scale then exp(mean of log s2 - digamma(df / 2) + log(df / 2))).
TEST(MlFitTest, VariancePriorRecoversItsParameters) {
  korvel_synth::Stream stream(11);
  const double d0 = 8, s0 = 0.05, df = 5;
  std::vector<double> s2;
  for (int g = 0; g < 4000; ++g) {
    const double var = d0 * s0 / stream.chi_square(static_cast<int>(d0));
    s2.push_back(var * stream.chi_square(static_cast<int>(df)) / df);
  }
  const korvel::VariancePrior p = korvel::fit_variance_prior(s2, df);
  EXPECT_NEAR(p.df, d0, 0.15 * d0);
  EXPECT_NEAR(p.var, s0, 0.05 * s0);
  const korvel::VariancePrior flat = korvel::fit_variance_prior(std::vector<double>(50, 0.2), df);
  EXPECT_TRUE(std::isinf(flat.df));
  const double scale = 0.2 * (df / 2) * std::exp(-korvel::digamma(df / 2));
  EXPECT_NEAR(flat.var, scale, 1e-12);
  EXPECT_DOUBLE_EQ(korvel::moderated_variance(0.7, df, flat), flat.var);
}

// The sampling variances that the two-step standard errors give the normal
// parameters are those of the normal samples' mean and log variance: against
// their spread over 20000 genes of 8 normal samples drawn with one variance
// (to 4%, some four standard errors of the spread's estimate), unmoderated.
TEST(MlFitTest, NormalParametersSamplingVariances) {
  const int normals = 8, genes = 20000;
  const double var = 0.09;
  korvel_synth::Stream stream(23);
  std::vector<double> expr;
  std::vector<int> groups;
  for (int s = 0; s < normals; ++s) {
    for (int g = 0; g < genes; ++g) expr.push_back(7.0 + std::sqrt(var) * stream.normal());
    groups.push_back(0);
  }
  for (int s = 0; s < 2; ++s) {
    expr.insert(expr.end(), static_cast<std::size_t>(genes), 8.0);
    groups.push_back(1);
  }
  korvel::MlProblem problem;
  problem.data = expr.data();
  problem.groups = groups.data();
  problem.samples = normals + 2;
  problem.genes = genes;
  KorvelMlOptions o = defaults();
  o.moderate = 0;
  const korvel::MlData data = korvel::prepare_ml_data(problem, o);
  double mean_m = 0, mean_l = 0;
  for (int g = 0; g < genes; ++g) {
    mean_m += data.normal_mean[g] / genes;
    mean_l += std::log(data.normal_var[g]) / genes;
  }
  double var_m = 0, var_l = 0;
  for (int g = 0; g < genes; ++g) {
    var_m += std::pow(data.normal_mean[g] - mean_m, 2) / (genes - 1);
    var_l += std::pow(std::log(data.normal_var[g]) - mean_l, 2) / (genes - 1);
  }
  double sampling_m = 0;
  for (int g = 0; g < genes; ++g) sampling_m += data.normal_sampling[2 * g] / genes;
  EXPECT_NEAR(sampling_m, var_m, 0.04 * var_m);
  EXPECT_NEAR(data.normal_sampling[1], var_l, 0.04 * var_l);
}

// The point of a fit's result, for passes at it.
korvel::MlPoint point_of(const korvel::MlFit& fit) {
  korvel::MlPoint x;
  for (double p : fit.purity) x.theta.push_back(std::log(p));
  x.mu = fit.tumor_mean;
  for (double v : fit.tumor_var) x.omega.push_back(std::log(v));
  x.log_ratio = std::isnan(fit.matched_ratio) ? 0.0 : std::log(fit.matched_ratio);
  return x;
}

double loglik_at(const korvel::MlData& data, const korvel::MlPoint& x, bool coarse) {
  korvel::PassRequest req;
  req.coarse = coarse;
  korvel::Pass pass;
  korvel::run_pass(data, x, req, &pass);
  return pass.loglik;
}

// The iterations integrate the cells with the coarse rule first; the
// log-likelihood the fit reports is the full rule's at its result (to the
// rounding of the result's round trip through purities and variances,
// 1e-12 relative), with and without the starts compared on a subset, and
// the record of the fit that gave the result says the same, bit for bit.
TEST(MlFitTest, ReportedLogLikelihoodIsThatOfTheResult) {
  const Draw d = draw(6, 8, 60, false, 31);
  for (int screen : {0, 20}) {
    SCOPED_TRACE(screen);
    KorvelMlOptions o = defaults();
    o.screen_genes = screen;
    const korvel::MlFit fit = korvel::fit_ml(problem_of(d), o);
    ASSERT_EQ(fit.status, KORVEL_DONE);
    const korvel::MlData data = korvel::prepare_ml_data(problem_of(d), o);
    const double full = loglik_at(data, point_of(fit), false);
    const double coarse = loglik_at(data, point_of(fit), true);
    EXPECT_NEAR(fit.loglik, full, 1e-12 * std::fabs(full));
    EXPECT_GT(std::fabs(coarse - full), 1e-9 * std::fabs(full));  // the rules differ here
    EXPECT_EQ(fit.final_fit.loglik, fit.loglik);
    if (screen == 0) {
      EXPECT_EQ(fit.starts[static_cast<std::size_t>(fit.chosen)].loglik, fit.loglik);
    }
  }
}

// Starts compared on an evenly spaced subset of the genes reach the optimum
// that starts compared on all genes reach, where the likelihood has one that
// both find (on some draws of this size the two comparisons choose starts
// that end at different maxima): the same purities (to 1e-4; the stopping
// rule leaves them some 1e-5 apart) and log-likelihood.
TEST(MlFitTest, ScreenedAndUnscreenedStartsReachTheSameOptimum) {
  const Draw d = draw(6, 8, 120, false, 42);
  KorvelMlOptions all = defaults(), subset = defaults();
  all.screen_genes = 0;
  subset.screen_genes = 40;
  const korvel::MlFit a = korvel::fit_ml(problem_of(d), all);
  const korvel::MlFit b = korvel::fit_ml(problem_of(d), subset);
  ASSERT_EQ(b.screened_genes, 40);
  ASSERT_EQ(a.screened_genes, 120);
  ASSERT_TRUE(a.final_fit.converged && b.final_fit.converged);
  for (std::size_t t = 0; t < a.purity.size(); ++t) {
    EXPECT_NEAR(a.purity[t], b.purity[t], 1e-4) << t;
  }
  EXPECT_NEAR(a.loglik, b.loglik, 1e-8 * std::fabs(a.loglik));
}

// A purity held at its bound: exactly the bound, flagged, without a standard
// error, while the others keep theirs.
TEST(MlFitTest, APurityAtItsBoundIsTheBoundWithoutAStandardError) {
  const Draw d = draw(6, 6, 60, false, 43);
  KorvelMlOptions o = defaults();
  o.purity_upper = 0.6;
  const double starts[] = {0.3, 0.5};
  o.starts = 2;
  o.start_purity = starts;
  const korvel::MlFit fit = korvel::fit_ml(problem_of(d), o);
  ASSERT_EQ(fit.status, KORVEL_DONE);
  int bounded = 0;
  for (std::size_t t = 0; t < fit.purity.size(); ++t) {
    if (fit.at_bound[t] == KORVEL_AT_UPPER) {
      ++bounded;
      EXPECT_EQ(fit.purity[t], 0.6) << t;
      EXPECT_TRUE(std::isnan(fit.purity_se[t])) << t;
    } else {
      EXPECT_EQ(fit.at_bound[t], KORVEL_INSIDE) << t;
      EXPECT_LT(fit.purity[t], 0.6) << t;
      EXPECT_TRUE(fit.purity_se[t] > 0) << t;
    }
  }
  // The sample of the highest true purity, well beyond the bound, is held
  // there.
  const std::size_t top = static_cast<std::size_t>(
      std::max_element(d.purity.begin(), d.purity.end()) - d.purity.begin());
  ASSERT_GT(d.purity[top], 0.7);
  EXPECT_EQ(fit.at_bound[top], KORVEL_AT_UPPER);
  EXPECT_GE(bounded, 1);
}

// The standard error of a purity's theta from the information with the gene
// parameters profiled out (the two-step variance without the normal
// parameters' sampling error) is that of the profile likelihood's
// curvature: the fall of the log-likelihood h = 0.01 either side of the
// estimate, every other parameter fitted again, summed, over h^2. They agree
// to 1e-4 here; the tolerance of 1% leaves room for the profile's departure
// from a parabola. (The tumor variances' floor is lowered so that few sit
// on it: a parameter that leaves its bound on one side of the estimate bends
// the profile, which the information, holding it, cannot see.)
TEST(MlFitTest, StandardErrorsMatchTheCurvatureOfTheProfileLikelihood) {
  const Draw d = draw(6, 12, 60, false, 48);
  KorvelMlOptions o = defaults();
  o.tumor_var_floor = 1e-4;
  o.tolerance = 1e-13;
  o.max_newton = 400;
  const korvel::MlProblem problem = problem_of(d);
  const korvel::MlFit fit = korvel::fit_ml(problem, o);
  ASSERT_TRUE(fit.final_fit.converged);
  const korvel::MlData data = korvel::prepare_ml_data(problem, o);
  const korvel::MlPoint best = point_of(fit);
  korvel::PassRequest req;
  req.cross = true;
  korvel::Pass pass;
  korvel::run_pass(data, best, req, &pass);
  const int nd = korvel::dense_size(data), genes = data.genes;
  // As the fit holds them: the parameters at a bound (tumor variances at
  // their floor).
  const korvel::Box bounds = korvel::box_of(data, o);
  const std::vector<double> v = korvel::flatten(best, nd);
  std::vector<char> held(v.size(), 0);
  for (std::size_t i = 0; i < v.size(); ++i) held[i] = v[i] <= bounds.lo[i] || v[i] >= bounds.hi[i];
  const std::vector<double> se = korvel::two_step_standard_errors(
      pass.info, held, std::vector<double>(static_cast<std::size_t>(genes) * nd * 2, 0.0),
      std::vector<double>(4 * static_cast<std::size_t>(genes), 0.0),
      std::vector<double>(2 * static_cast<std::size_t>(genes), 0.0), pass.scale.data());
  ASSERT_EQ(static_cast<int>(se.size()), nd);

  KorvelMlOptions again = o;
  again.alternations = 0;
  const std::vector<char> every(static_cast<std::size_t>(genes), 1);
  const double h = 0.01;
  for (int j : {1, 4}) {
    SCOPED_TRACE(j);
    double fallen = 0;
    for (double side : {-1.0, 1.0}) {
      // theta_j held at its value by bounds that meet there.
      korvel::Box box = korvel::box_of(data, again);
      korvel::MlPoint x = best;
      x.theta[static_cast<std::size_t>(j)] += side * h;
      box.lo[static_cast<std::size_t>(j)] = box.hi[static_cast<std::size_t>(j)] =
          x.theta[static_cast<std::size_t>(j)];
      korvel::StartFit profile(data, again, box, 0, 1);
      profile.begin(every, x);
      profile.steps(again.max_newton);
      profile.finish();
      fallen += fit.loglik - profile.loglik();
    }
    const double curvature = fallen / (h * h);
    EXPECT_NEAR(1.0 / std::sqrt(curvature), se[static_cast<std::size_t>(j)],
                0.01 * se[static_cast<std::size_t>(j)]);
  }
}

// The matched design's variance ratio r: with each tumor's normal part drawn
// about its patient's normal sample with r = 0.3 (the shared generator's
// matched_ratio), the fit finds r inside its range, near 0.3 (0.35 for this
// draw of 20 pairs on 200 genes: r is relative to the normal variances
// estimated from 20 normal samples, which are off by some 10%), and the
// purities with it; without that spread (the normal part the paired value
// itself) r is its lower bound, exactly.
TEST(MlFitTest, MatchedDesignRecoversItsVarianceRatio) {
  struct Case {
    double ratio;
    double lo, hi;
  };
  const Case cases[] = {{0.3, 0.22, 0.40}, {0.0, 0.05, 0.05}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ratio);
    korvel_synth::ModelSpec spec;
    spec.normals = spec.tumors = 20;
    spec.genes = 200;
    spec.matched = true;
    spec.matched_ratio = c.ratio;
    spec.seed = 53;
    const korvel_synth::ModelData m = korvel_synth::draw_model_data(spec);
    const korvel::MlFit fit = korvel::fit_ml(problem_of(m), defaults());
    ASSERT_EQ(fit.status, KORVEL_DONE);
    EXPECT_GE(fit.matched_ratio, c.lo);
    EXPECT_LE(fit.matched_ratio, c.hi);
    double sq = 0;
    for (std::size_t t = 0; t < m.purity.size(); ++t) {
      sq += std::pow(fit.purity[t] - m.purity[t], 2);
    }
    EXPECT_LT(std::sqrt(sq / m.purity.size()), 0.05);
  }
}

// --- The C entry point ----------------------------------------------------

struct Outputs {
  std::vector<double> purity, se, normal_mean, normal_var, tumor_mean, tumor_var, post_mean, post_sd;
  std::vector<int> bound;
  std::vector<double> start_loglik, start_gradient;
  std::vector<int> start_iterations, start_evaluations, start_converged;
  KorvelMlResult r{};

  Outputs(int samples, int genes, int starts)
      : purity(samples, -7), se(samples, -7), normal_mean(genes, -7), normal_var(genes, -7),
        tumor_mean(genes, -7), tumor_var(genes, -7), post_mean(static_cast<std::size_t>(samples) * genes, -7),
        post_sd(static_cast<std::size_t>(samples) * genes, -7), bound(samples, -7),
        start_loglik(starts, -7), start_gradient(starts, -7), start_iterations(starts, -7),
        start_evaluations(starts, -7), start_converged(starts, -7) {
    r.purity = purity.data();
    r.purity_se = se.data();
    r.at_bound = bound.data();
    r.normal_mean = normal_mean.data();
    r.normal_var = normal_var.data();
    r.tumor_mean = tumor_mean.data();
    r.tumor_var = tumor_var.data();
    r.tumor_post_mean = post_mean.data();
    r.tumor_post_sd = post_sd.data();
    r.start_loglik = start_loglik.data();
    r.start_iterations = start_iterations.data();
    r.start_evaluations = start_evaluations.data();
    r.start_gradient = start_gradient.data();
    r.start_converged = start_converged.data();
  }
  // Every output, as bits, for comparisons.
  std::vector<double> all() const {
    std::vector<double> v;
    for (const std::vector<double>* p : {&purity, &se, &normal_mean, &normal_var, &tumor_mean, &tumor_var,
                                         &post_mean, &post_sd, &start_loglik, &start_gradient}) {
      v.insert(v.end(), p->begin(), p->end());
    }
    for (const std::vector<int>* p : {&bound, &start_iterations, &start_evaluations, &start_converged}) {
      v.insert(v.end(), p->begin(), p->end());
    }
    v.push_back(r.loglik);
    v.push_back(r.gradient_norm);
    v.push_back(r.matched_ratio);
    v.push_back(r.prior_df);
    v.push_back(r.prior_var);
    return v;
  }
};

int fit(const Draw& d, bool matched, const KorvelMlOptions* o, Outputs* out) {
  return korvel_ml_fit(d.expr.data(), d.groups.data(), samples_of(d), d.genes, matched ? 1 : 0, o,
                       &out->r);
}

class MlThreadsTest : public korvel_test::LibrarySettingsTest {
 protected:
  void SetUp() override { korvel::set_min_block_work(1e-9); }
};

// Every loop split as far as the threads allow: the same bits at 1, 2 and 7
// threads, in both designs and with the starts screened on a subset of genes.
TEST_F(MlThreadsTest, EveryThreadCountGivesTheSameBits) {
  struct Case {
    const char* name;
    bool matched;
    int screen;
  };
  const Case cases[] = {{"unmatched", false, 0}, {"matched", true, 0}, {"screened", false, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Draw d = draw(5, 5, 16, c.matched, 3);
    KorvelMlOptions o = defaults();
    o.screen_genes = c.screen;
    std::vector<double> first;
    for (int threads : {1, 2, 7}) {
      int n = threads;
      korvel_set_threads(&n);
      Outputs out(samples_of(d), d.genes, o.starts);
      ASSERT_EQ(fit(d, c.matched, &o, &out), KORVEL_DONE);
      EXPECT_EQ(out.r.screened_genes, c.screen > 0 ? c.screen : d.genes);
      const std::vector<double> v = out.all();
      if (first.empty()) {
        first = v;
        continue;
      }
      ASSERT_EQ(v.size(), first.size());
      for (std::size_t i = 0; i < v.size(); ++i) {
        ASSERT_EQ(korvel_test::bits_of(v[i]), korvel_test::bits_of(first[i]))
            << threads << " threads, entry " << i;
      }
    }
  }
}

// The layout of the outputs: tumor entries written, the others untouched
// (per sample) or NaN (the posterior matrices, gene g sample s at g * samples + s).
TEST(MlEntryTest, WritesTumorEntriesInKorvelftsLayout) {
  const Draw d = draw(4, 3, 10, true, 9);  // N T N T N T N
  Outputs out(samples_of(d), d.genes, 3);
  ASSERT_EQ(fit(d, true, nullptr, &out), KORVEL_DONE);
  EXPECT_EQ(out.r.reason, KORVEL_ML_OK);
  for (int s = 0; s < samples_of(d); ++s) {
    const bool tumor = d.groups[s] == 1;
    EXPECT_EQ(out.purity[s] == -7, !tumor) << s;
    EXPECT_EQ(out.bound[s] == -7, !tumor) << s;
    for (int g = 0; g < d.genes; ++g) {
      const double m = out.post_mean[static_cast<std::size_t>(g) * samples_of(d) + s];
      EXPECT_EQ(std::isnan(m), !tumor) << s << ", " << g;
    }
  }
  EXPECT_TRUE(out.r.matched_ratio > 0);
  EXPECT_GE(out.r.chosen, 0);
  EXPECT_LT(out.r.chosen, 3);
  for (int k = 0; k < 3; ++k) EXPECT_GT(out.start_evaluations[k], 0);
}

// Inputs the fit cannot take are refused with a reason, a setting out of its
// range by its name, and nothing is written.
TEST(MlEntryTest, RefusesWhatItCannotFit) {
  struct Case {
    const char* name;
    int reason;
    const char* option;
    void (*spoil)(Draw*, KorvelMlOptions*, bool*);
  };
  static const double kOutside[] = {0.5, 1.2, 0.3};
  const Case cases[] = {
      {"one normal sample", KORVEL_ML_TOO_FEW_NORMALS, nullptr,
       [](Draw* d, KorvelMlOptions*, bool*) { d->groups[0] = d->groups[1] = d->groups[2] = 2; }},
      {"one tumor sample", KORVEL_ML_TOO_FEW_TUMORS, nullptr,
       [](Draw* d, KorvelMlOptions*, bool*) { d->groups[5] = d->groups[6] = 0; }},
      {"no genes", KORVEL_ML_NO_GENES, nullptr,
       [](Draw* d, KorvelMlOptions*, bool*) { d->genes = 0; }},
      {"tumor first in the matched design", KORVEL_ML_UNPAIRED, nullptr,
       [](Draw* d, KorvelMlOptions*, bool* matched) {
         *matched = true;
         std::swap(d->groups[0], d->groups[4]);
       }},
      {"two tumors in a row in the matched design", KORVEL_ML_UNPAIRED, nullptr,
       [](Draw*, KorvelMlOptions*, bool* matched) { *matched = true; }},
      {"a value that is not finite", KORVEL_ML_NOT_FINITE, nullptr,
       [](Draw* d, KorvelMlOptions*, bool*) { d->expr[5 * d->genes + 3] = INFINITY; }},
      {"no starts", KORVEL_ML_BAD_OPTIONS, "starts",
       [](Draw*, KorvelMlOptions* o, bool*) { o->starts = 0; }},
      {"a start outside the bounds", KORVEL_ML_BAD_OPTIONS, "start_purity",
       [](Draw*, KorvelMlOptions* o, bool*) { o->start_purity = kOutside; }},
      {"bounds reversed", KORVEL_ML_BAD_OPTIONS, "purity_upper",
       [](Draw*, KorvelMlOptions* o, bool*) { o->purity_lower = 0.9, o->purity_upper = 0.1; }},
      {"a floor of zero", KORVEL_ML_BAD_OPTIONS, "tumor_var_floor",
       [](Draw*, KorvelMlOptions* o, bool*) { o->tumor_var_floor = 0; }},
      {"a ratio start outside its bounds", KORVEL_ML_BAD_OPTIONS, "ratio_start",
       [](Draw*, KorvelMlOptions* o, bool*) { o->ratio_start = 10; }},
      {"a tolerance that is not a number", KORVEL_ML_BAD_OPTIONS, "tolerance",
       [](Draw*, KorvelMlOptions* o, bool*) { o->tolerance = NAN; }},
      {"negative screening steps", KORVEL_ML_BAD_OPTIONS, "screen_steps",
       [](Draw*, KorvelMlOptions* o, bool*) { o->screen_steps = -1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Draw d = draw(4, 3, 6, false, 1);  // N N N N T T T
    KorvelMlOptions o = defaults();
    bool matched = false;
    c.spoil(&d, &o, &matched);
    Outputs out(samples_of(d), 6, 3);
    EXPECT_EQ(fit(d, matched, &o, &out), KORVEL_REFUSED);
    EXPECT_EQ(out.r.reason, c.reason);
    if (c.option == nullptr) {
      EXPECT_EQ(out.r.bad_option, nullptr);
      EXPECT_EQ(korvel_ml_bad_option(&o), nullptr);
    } else {
      ASSERT_NE(out.r.bad_option, nullptr);
      EXPECT_STREQ(out.r.bad_option, c.option);
      EXPECT_STREQ(korvel_ml_bad_option(&o), c.option);
    }
    for (double v : out.purity) EXPECT_EQ(v, -7);
    for (double v : out.tumor_mean) EXPECT_EQ(v, -7);
    for (double v : out.start_loglik) EXPECT_EQ(v, -7);
  }
  EXPECT_EQ(korvel_ml_bad_option(nullptr), nullptr);  // the defaults
}

// Why each start stopped: the stopping rule, the step limit, no step that
// raises the likelihood enough (a tolerance no step can meet), or the
// comparison of the starts, which stops the starts it does not choose.
TEST(MlEntryTest, SaysWhyEachStartStopped) {
  struct Case {
    const char* name;
    void (*set)(KorvelMlOptions*);
    int chosen_stop;
    int other_stop;  // -1: either converged or screened
  };
  const Case cases[] = {
      {"defaults", [](KorvelMlOptions*) {}, KORVEL_ML_STOP_CONVERGED, -1},
      {"no Newton steps", [](KorvelMlOptions* o) { o->max_newton = 0; },
       KORVEL_ML_STOP_STEP_LIMIT, KORVEL_ML_STOP_STEP_LIMIT},
      {"every start to its end", [](KorvelMlOptions* o) { o->screen_steps = 0; },
       KORVEL_ML_STOP_CONVERGED, KORVEL_ML_STOP_CONVERGED},
      {"a tolerance no step meets",
       [](KorvelMlOptions* o) {
         o->tolerance = 1e-300;
         o->max_newton = 1000;
       },
       KORVEL_ML_STOP_NO_GAIN, -1},
  };
  const Draw d = draw(4, 4, 30, false, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KorvelMlOptions o = defaults();
    c.set(&o);
    Outputs out(samples_of(d), d.genes, 3);
    std::vector<int> stop(3, -7);
    out.r.start_stop = stop.data();
    ASSERT_EQ(fit(d, false, &o, &out), KORVEL_DONE);
    EXPECT_EQ(out.r.stop, c.chosen_stop);
    EXPECT_EQ(out.r.converged, c.chosen_stop == KORVEL_ML_STOP_CONVERGED ? 1 : 0);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(out.start_converged[k], stop[k] == KORVEL_ML_STOP_CONVERGED ? 1 : 0) << k;
      if (k == out.r.chosen) {
        EXPECT_EQ(stop[k], c.chosen_stop);
      } else if (c.other_stop >= 0) {
        EXPECT_EQ(stop[k], c.other_stop) << k;
      } else {
        EXPECT_TRUE(stop[k] == KORVEL_ML_STOP_CONVERGED || stop[k] == KORVEL_ML_STOP_SCREENED)
            << k << ": " << stop[k];
      }
    }
  }
}

int g_progress_calls = 0;
int g_bad_progress = 0;
int g_polls = 0;

// The host's interrupt hook stops the fit, which writes nothing; the
// progress hook hears of every pass, on the calling thread, with the start's
// number in range.
TEST(MlEntryTest, ReportsProgressAndStopsWhenInterrupted) {
  const Draw d = draw(4, 4, 30, false, 2);
  g_progress_calls = g_bad_progress = 0;
  korvel_set_progress([](int start, int starts, int evaluations, double value, double best) {
    ++g_progress_calls;
    if (start < 0 || start >= starts || evaluations < 1 || !(best >= value)) ++g_bad_progress;
  });
  Outputs done(samples_of(d), d.genes, 3);
  ASSERT_EQ(fit(d, false, nullptr, &done), KORVEL_DONE);
  int passes = 0;
  for (int e : done.start_evaluations) passes += e;
  EXPECT_EQ(g_progress_calls, passes);
  EXPECT_EQ(g_bad_progress, 0);
  korvel_set_progress(nullptr);

  g_polls = 0;
  korvel_set_output(nullptr, [] { return ++g_polls >= 1 ? 1 : 0; });
  Outputs out(samples_of(d), d.genes, 3);
  EXPECT_EQ(fit(d, false, nullptr, &out), KORVEL_INTERRUPTED);
  EXPECT_GE(g_polls, 1);
  for (double v : out.purity) EXPECT_EQ(v, -7);
  for (double v : out.post_mean) EXPECT_EQ(v, -7);
  korvel_set_output(nullptr, nullptr);
}

}  // namespace
