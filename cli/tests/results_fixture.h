// The small results that the tests of korvel's output files and warnings
// start from: four samples N1 T1 N2 T2 on two genes, and the fits and
// bootstraps they add.
#ifndef KORVEL_CLI_TESTS_RESULTS_FIXTURE_H
#define KORVEL_CLI_TESTS_RESULTS_FIXTURE_H

#include <limits>
#include <vector>

#include "korvelv1.h"
#include "results.h"
#include "tables.h"

namespace korvel_cli {
namespace fixture {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Four samples N1 T1 N2 T2 (T2 and T1 are the tumor samples), two genes,
// whose deconvolved values lie near their observed ones.
struct Fixture {
  Expression expr = parse_expression(
      "gene\tN1\tT1\tN2\tT2\nGa\t9\t10\t11\t12\nGb\t19\t20\t21\t22\n", "e.tsv");
  std::vector<int> groups{kNormal, kTumor, kNormal, kTumor};
  Results results;
  Fixture() {
    results.purity = {kNaN, 0.25, kNaN, 0.5};
    // gene g, sample s at g * 4 + s
    results.matrix = {10, 11, 12, 13, 20, 21, 22, 23};
    results.normal_mean = {1.5, 2.5};
    results.normal_var = {0.5, 0.75};
    results.tumor_mean = {3.5, 4.5};
    results.tumor_var = {0.125, 1};
  }
};

// Two starts of the joint fit; the second gave the purities.
inline void two_starts(FitSummary& fit, double t2_first, int capped_first) {
  fit.ran = true;
  fit.method = Method::kJoint;
  fit.starts = 2;
  fit.chosen = 1;
  fit.informative = 4;
  fit.mixed_cells = 4;
  fit.evaluations = 30;
  fit.loglik = -1.5;
  fit.start_loglik = {-2.0, -1.5};
  fit.start_evaluations = {14, 16};
  fit.start_capped = {capped_first, 0};
  // start s, sample j at s * 4 + j
  fit.start_purity = {kNaN, 0.26, kNaN, t2_first, kNaN, 0.25, kNaN, 0.5};
  fit.at_bound = {KORVEL_INSIDE, KORVEL_INSIDE, KORVEL_INSIDE, KORVEL_INSIDE};
}

// Two starts of the maximum-likelihood fit; the second gave the results.
// screened: the starts were compared on one gene of the two, and the second
// then fitted on both.
inline void ml_fit(Results& r, bool screened) {
  FitSummary& f = r.fit;
  f.ran = true;
  f.method = Method::kMaximumLikelihood;
  f.starts = 2;
  f.chosen = 1;
  f.loglik = -3.25;
  f.start_loglik = {-2.5, -2.0};
  f.start_evaluations = {9, 7};
  f.start_capped = {0, 0};
  f.at_bound = {KORVEL_INSIDE, KORVEL_INSIDE, KORVEL_INSIDE, KORVEL_INSIDE};
  MlReport& m = r.ml;
  m.start_purity = {0.25, 0.75};
  m.start_iterations = {6, 5};
  m.start_gradient = {1e-3, 2e-4};
  m.start_converged = {1, 1};
  m.start_stop = {KORVEL_ML_STOP_CONVERGED, KORVEL_ML_STOP_CONVERGED};
  m.genes = 2;
  m.screened_genes = screened ? 1 : 2;
  m.iterations = 4;
  m.evaluations = 5;
  m.gradient = 5e-5;
  m.converged = true;
  m.stop = KORVEL_ML_STOP_CONVERGED;
  m.prior_df = kInf;
  m.prior_var = 0.125;
  m.matched_ratio = kNaN;
  r.tumor_sd = {0, 0.5, 0, 1.5, 0, 2.5, 0, 3.5};
  Intervals& iv = r.intervals;
  iv.se = {kNaN, 0.5, kNaN, 1};
  iv.information_lower = {kNaN, 0.125, kNaN, 0.25};
  iv.information_upper = {kNaN, 0.375, kNaN, 0.75};
}

// Two starts of the exact fit and the empirical-Bayes step after them, which
// gave the results.
inline void eb_fit(Results& r) {
  ml_fit(r, false);
  r.fit.method = Method::kEmpiricalBayes;
  EbReport& e = r.eb;
  e.ran = true;
  e.shift_mean = 0.5;
  e.shift_var = 2;
  e.var_df = 4;
  e.var_scale = 0.25;
  e.objective = -12.5;
  e.loglik = -2.25;
  e.iterations = 3;
  e.evaluations = 7;
  e.converged = true;
  e.stop = KORVEL_ML_STOP_CONVERGED;
  e.problem = KORVEL_EB_OK;
  e.offset_sd = 0.25;
  e.strength_sd = 0.125;
  e.normal_offset_sd = 0.5;
  e.offset_lr = 8;
  e.strength_lr = 1.5;
  e.normal_offset_lr = 16;
  e.departures_kept = 1 | 4;
  e.shared_normal_offset = -0.75;
  e.variance_factor = 1.5;
  e.stages[KORVEL_EB_STAGE_PURITIES] = EbStageReport{-14, 3, 4, 0, true, KORVEL_ML_STOP_CONVERGED};
  e.stages[KORVEL_EB_STAGE_DEPARTURES] =
      EbStageReport{-12.5, 2, 3, 2, true, KORVEL_ML_STOP_CONVERGED};
  e.stages[KORVEL_EB_STAGE_INTERVALS] =
      EbStageReport{-12.5, 0, 0, 0, true, KORVEL_ML_STOP_CONVERGED};
  e.tumor_offset = {kNaN, 0.125, kNaN, -0.125};
  e.tumor_strength = {kNaN, 0.25, kNaN, -0.25};
  e.normal_offset = {kNaN, 0.5, kNaN, -0.5};
  e.shared_share = {kNaN, 0.25, kNaN, 0.5};
  e.variance_part.assign(4 * KORVEL_EB_PARTS, kNaN);
  for (std::size_t s : {1u, 3u}) {
    for (std::size_t k = 0; k < KORVEL_EB_PARTS; ++k)
      e.variance_part[s * KORVEL_EB_PARTS + k] = 0.0625 * static_cast<double>(k + s);
  }
  e.purity_cov.assign(16, kNaN);
  e.purity_cov[1 * 4 + 1] = 0.25;
  e.purity_cov[3 * 4 + 3] = 0.5;
  e.purity_cov[1 * 4 + 3] = e.purity_cov[3 * 4 + 1] = 0.125;
}

// Five bootstrap replicates of the purities, their percentile intervals
// holding the estimates.
inline void bootstrap(Results& r) {
  Intervals& iv = r.intervals;
  iv.replicates = 5;
  iv.replicate_purity = {kNaN, 0.2,  kNaN, 0.45, kNaN, 0.25, kNaN, 0.5,  kNaN, 0.3,
                         kNaN, 0.55, kNaN, 0.22, kNaN, 0.48, kNaN, 0.28, kNaN, 0.52};
  iv.bootstrap_lower = {kNaN, 0.2, kNaN, 0.45};
  iv.bootstrap_upper = {kNaN, 0.3, kNaN, 0.55};
}

}  // namespace fixture
}  // namespace korvel_cli

#endif  // KORVEL_CLI_TESTS_RESULTS_FIXTURE_H
