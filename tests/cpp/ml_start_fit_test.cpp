// The fit from one start: a stray gene's trust-region step against a
// brute-force maximiser of its 2 x 2 quadratic model, and the stray-gene path
// of a fit against a brute-force maximiser of that gene's own likelihood.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "korvelv1.h"
#include "ml_passes.h"
#include "ml_start_fit.h"
#include "model_data.h"
#include "test_support.h"

namespace {

using korvel::ScaledBlock;

// A scaled block with both parameters free (scales 1) or, one = true, the
// mean alone.
ScaledBlock block(double a11, double a12, double a22, double g1, double g2, bool one = false) {
  ScaledBlock k;
  k.n = one ? 1 : 2;
  k.a11 = a11;
  k.a12 = one ? 0 : a12;
  k.a22 = one ? 0 : a22;
  k.g1 = g1;
  k.g2 = one ? 0 : g2;
  return k;
}

double model(const ScaledBlock& k, double y1, double y2) {
  return k.g1 * y1 + k.g2 * y2 - 0.5 * (k.a11 * y1 * y1 + 2 * k.a12 * y1 * y2 + k.a22 * y2 * y2);
}

// The model's maximum over the disc of the radius: the interior stationary
// point where the block is positive definite and the point lies inside, and
// the boundary, sampled at 100000 angles and refined by golden sections
// around the best (one dimension: the two ends and the interior point).
double brute_force(const ScaledBlock& k, double radius) {
  double best = 0.0;  // the model at y = 0
  if (k.n == 1) {
    for (double y : {-radius, radius}) best = std::fmax(best, model(k, y, 0));
    if (k.a11 > 0 && std::fabs(k.g1 / k.a11) <= radius) {
      best = std::fmax(best, model(k, k.g1 / k.a11, 0));
    }
    return best;
  }
  const double det = k.a11 * k.a22 - k.a12 * k.a12;
  if (k.a11 > 0 && det > 0) {
    const double y1 = (k.a22 * k.g1 - k.a12 * k.g2) / det, y2 = (k.a11 * k.g2 - k.a12 * k.g1) / det;
    if (std::hypot(y1, y2) <= radius) best = std::fmax(best, model(k, y1, y2));
  }
  const int n = 100000;
  const double step = 2 * M_PI / n;
  double at = 0.0, top = -INFINITY;
  for (int i = 0; i < n; ++i) {
    const double t = i * step, v = model(k, radius * std::cos(t), radius * std::sin(t));
    if (v > top) {
      top = v;
      at = t;
    }
  }
  double lo = at - step, hi = at + step;
  for (int it = 0; it < 100; ++it) {
    const double m1 = lo + (hi - lo) / 3, m2 = hi - (hi - lo) / 3;
    if (model(k, radius * std::cos(m1), radius * std::sin(m1)) <
        model(k, radius * std::cos(m2), radius * std::sin(m2))) {
      lo = m1;
    } else {
      hi = m2;
    }
  }
  const double t = 0.5 * (lo + hi);
  return std::fmax(best, std::fmax(top, model(k, radius * std::cos(t), radius * std::sin(t))));
}

struct TrustCase {
  const char* name;
  ScaledBlock k;
  double radius;
};
void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

class TrustStep : public ::testing::TestWithParam<TrustCase> {};

// The step stays within the radius, its increase is the model's value there,
// and that value is the model's maximum over the disc, to 1e-9 relative (the
// bisection's 100 halvings leave the step some 1e-12 inside the radius).
TEST_P(TrustStep, MaximisesTheQuadraticModelWithinTheRadius) {
  const TrustCase& c = GetParam();
  double d_mu = 0, d_om = 0;
  const double increase = korvel::trust_step(c.k, c.radius, &d_mu, &d_om);
  EXPECT_LE(std::hypot(d_mu, d_om), c.radius * (1 + 1e-12));
  EXPECT_NEAR(increase, model(c.k, d_mu, d_om), 1e-12 * (1 + std::fabs(increase)));
  const double best = brute_force(c.k, c.radius);
  EXPECT_NEAR(increase, best, 1e-9 * (1 + std::fabs(best)));
  if (c.k.n == 1) {
    EXPECT_EQ(d_om, 0.0);
  }
}

const TrustCase kTrustCases[] = {
    {"newton_step_inside", block(2.0, 0.5, 1.0, 0.3, -0.2), 1.0},
    {"newton_step_outside", block(2.0, 0.5, 1.0, 3.0, -2.0), 0.5},
    {"indefinite", block(1.0, 2.0, 0.5, 0.4, 0.1), 1.0},
    {"negative_definite", block(-1.0, 0.2, -0.5, 0.3, 0.7), 2.0},
    {"singular", block(1.0, 1.0, 1.0, 0.5, -0.1), 0.8},
    {"flat", block(0.0, 0.0, 0.0, 0.2, 0.1), 0.3},
    {"small_radius", block(3.0, -1.0, 2.0, 1.0, 1.0), 1e-3},
    {"one_free_inside", block(2.0, 0, 0, 0.5, 0, true), 1.0},
    {"one_free_negative", block(-2.0, 0, 0, -0.5, 0, true), 0.7},
};
INSTANTIATE_TEST_SUITE_P(Blocks, TrustStep, ::testing::ValuesIn(kTrustCases),
                         [](const ::testing::TestParamInfo<TrustCase>& i) {
                           return std::string(i.param.name);
                         });

// The log-likelihood of gene g alone at the purities theta and its (mu,
// omega): a pass over its cells.
double gene_loglik(const korvel::MlData& gene, const std::vector<double>& theta, double mu,
                   double omega) {
  korvel::MlPoint x;
  x.theta = theta;
  x.mu = {mu};
  x.omega = {omega};
  korvel::Pass pass;
  korvel::run_pass(gene, x, korvel::PassRequest(), &pass);
  return pass.loglik;
}

// A gene that starts with its tumor part hidden far below its normal part is
// on a plateau of its likelihood: its block is not positive enough, so it
// strays from the joint step and takes steps of its own. The fit must still
// bring it to the maximum of its own likelihood at the fit's purities, as a
// brute-force search over (mu, omega) finds it (a grid of 0.04 in both, then
// one of 0.001 about its best point); and a pass that offers a gene an
// alternative tells by how much the alternative raised its likelihood.
TEST(StrayGenes, ReachTheMaximumOfTheirOwnLikelihood) {
  const korvel_synth::ModelData m = korvel_test::model_draw(6, 8, 40, false, 5);
  KorvelMlOptions o = korvel_test::ml_defaults();
  const korvel::MlProblem problem = korvel_test::problem_of(m);
  const korvel::MlData data = korvel::prepare_ml_data(problem, o);
  const korvel::Box box = korvel::box_of(data, o);
  const int g = 7, nd = korvel::dense_size(data);

  // The start: every purity 0.5, the other genes from their starting values,
  // gene g hidden 6 units below its normal mean.
  korvel::MlPoint start;
  start.theta.assign(static_cast<std::size_t>(m.tumors), std::log(0.5));
  start.mu.assign(static_cast<std::size_t>(m.genes), 0.0);
  start.omega.assign(static_cast<std::size_t>(m.genes), 0.0);
  start.mu[g] = data.normal_mean[g] - 6.0;
  start.omega[g] = std::log(0.05);
  std::vector<char> given(static_cast<std::size_t>(m.genes), 0);
  given[g] = 1;
  o.alternations = 0;  // the EM round would move it at once
  korvel::StartFit fit(data, o, box, 0, 1);
  fit.begin(given, start);
  {
    korvel::PassRequest req;
    req.cross = true;
    korvel::Pass pass;
    korvel::run_pass(data, fit.point(), req, &pass);
    const std::vector<char> held(pass.grad.size(), 0);
    EXPECT_EQ(korvel::stray_genes(pass.info, pass.grad, pass.scale, held)[g], 1);
  }
  fit.steps(o.max_newton);
  fit.finish();
  ASSERT_TRUE(fit.record().converged);
  const korvel::MlPoint& end = fit.point();

  const korvel::MlData gene = korvel::subset_of(data, {g});
  const double at_fit = gene_loglik(gene, end.theta, end.mu[g], end.omega[g]);
  double best = -INFINITY, best_mu = 0, best_om = 0;
  const double mu_lo = box.lo[nd + 2 * g], mu_hi = box.hi[nd + 2 * g];
  for (double mu = data.normal_mean[g] - 4; mu <= data.normal_mean[g] + 6; mu += 0.04) {
    for (double om = std::log(o.tumor_var_floor); om <= std::log(4.0); om += 0.04) {
      if (mu < mu_lo || mu > mu_hi) continue;
      const double v = gene_loglik(gene, end.theta, mu, om);
      if (v > best) {
        best = v;
        best_mu = mu;
        best_om = om;
      }
    }
  }
  for (double mu = best_mu - 0.04; mu <= best_mu + 0.04; mu += 0.001) {
    for (double om = best_om - 0.04; om <= best_om + 0.04; om += 0.001) {
      best = std::fmax(best, gene_loglik(gene, end.theta, mu, om));
    }
  }
  EXPECT_GE(at_fit, best - 1e-6) << "fit (" << end.mu[g] << ", " << end.omega[g]
                                 << "), grid best near (" << best_mu << ", " << best_om << ")";
  EXPECT_GT(end.mu[g], data.normal_mean[g] - 4.0);  // it left the plateau

  // An alternative for gene g: the pass takes the better and says by how much.
  korvel::MlPoint here = end;
  here.mu[g] -= 0.5;
  std::vector<double> alternative(2 * static_cast<std::size_t>(m.genes), NAN);
  alternative[2 * g] = end.mu[g];
  alternative[2 * g + 1] = end.omega[g];
  std::vector<double> gain;
  korvel::PassRequest req;
  req.alternative = &alternative;
  req.alternative_gain = &gain;
  korvel::Pass pass;
  korvel::run_pass(data, here, req, &pass);
  ASSERT_EQ(gain.size(), static_cast<std::size_t>(m.genes));
  for (int k = 0; k < m.genes; ++k) {
    if (k != g) {
      EXPECT_EQ(gain[k], 0.0) << k;
    }
  }
  const double lower = gene_loglik(gene, end.theta, here.mu[g], here.omega[g]);
  EXPECT_NEAR(gain[g], at_fit - lower, 1e-9 * std::fabs(at_fit));
  EXPECT_GT(gain[g], 0.0);
}

}  // namespace
