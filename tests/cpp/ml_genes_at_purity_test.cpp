// The exact fit's gene estimates at held purities (korvel_ml_genes_at_purity):
// at the exact fit's own purities (and variance ratio) they are the fit's
// gene estimates, in both designs; the same bits at every thread count; the
// held values out of their range refused by name.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "parallel.h"
#include "korvelv1.h"
#include "model_data.h"

namespace {

// Caller-side storage for one library call. The pointers in r aim into this object's own vectors,
// so a copy would still write to the source's buffers, and resizing a vector after construction
// would leave its pointer dangling. r{} zeroes every field the constructor does not set.
struct Outputs {
  std::vector<double> purity, normal_mean, normal_var, tumor_mean, tumor_var, post_mean, post_sd;
  KorvelMlResult r{};
  // Purity starts as NaN, so an entry no call has written cannot pass for an estimate. The cast
  // widens the samples by genes product before it is multiplied, out of int range trouble.
  Outputs(int samples, int genes)
      : purity(samples, NAN), normal_mean(genes), normal_var(genes), tumor_mean(genes),
        tumor_var(genes), post_mean(static_cast<std::size_t>(samples) * genes),
        post_sd(static_cast<std::size_t>(samples) * genes) {
    r.purity = purity.data();
    r.normal_mean = normal_mean.data();
    r.normal_var = normal_var.data();
    r.tumor_mean = tumor_mean.data();
    r.tumor_var = tumor_var.data();
    r.tumor_post_mean = post_mean.data();
    r.tumor_post_sd = post_sd.data();
  }
};

// Fixed seeds make each design's data repeatable, so the tolerances below are tested on the same
// draw every run. The unmatched design has unequal groups, 10 tumors against 6 normals.
korvel_synth::ModelData model(bool matched) {
  korvel_synth::ModelSpec spec;
  spec.tumors = 10;
  spec.normals = matched ? 10 : 6;
  spec.genes = 120;
  spec.matched = matched;
  spec.matched_ratio = matched ? 0.3 : 0.0;
  spec.seed = matched ? 51 : 52;
  return korvel_synth::draw_model_data(spec);
}

class AtTheFitsPurities : public testing::TestWithParam<bool> {};

// Given its purities the fit's gene estimates maximise each gene's
// likelihood, so the genes fitted at those purities land on them: to the
// fits' tolerance (a predicted gain of 1e-9 per cell), some 1e-5 in the
// parameters and 1e-6 in the log-likelihood.
TEST_P(AtTheFitsPurities, GivesTheFitsGeneEstimates) {
  const bool matched = GetParam();
  const korvel_synth::ModelData d = model(matched);
  const int ns = static_cast<int>(d.groups.size()), ng = d.genes;
  Outputs fit(ns, ng);
  ASSERT_EQ(korvel_ml_fit(d.expr.data(), d.groups.data(), ns, ng, matched, nullptr, &fit.r),
            KORVEL_DONE);
  Outputs held(ns, ng);
  // The full fit has to come first: its purities and variance ratio are the inputs here.
  ASSERT_EQ(korvel_ml_genes_at_purity(d.expr.data(), d.groups.data(), ns, ng, matched,
                                      fit.purity.data(), fit.r.matched_ratio, nullptr, &held.r),
            KORVEL_DONE);
  EXPECT_EQ(held.r.converged, 1);
  EXPECT_EQ(held.r.stop, KORVEL_ML_STOP_CONVERGED);
  EXPECT_EQ(held.r.chosen, -1);
  EXPECT_EQ(held.r.screened_genes, ng);
  EXPECT_NEAR(held.r.loglik, fit.r.loglik, 1e-6 * std::fabs(fit.r.loglik));
  // Tighter below than above: at a log-likelihood of -5000 the held fit may end 0.005 higher but
  // only 0.0005 lower. fabs keeps the margin positive when the log-likelihood is negative.
  EXPECT_GE(held.r.loglik, fit.r.loglik - 1e-7 * std::fabs(fit.r.loglik));
  EXPECT_EQ(held.r.prior_df, fit.r.prior_df);
  if (matched) EXPECT_EQ(held.r.matched_ratio, fit.r.matched_ratio);
  for (int g = 0; g < ng; ++g) {
    // The normal estimates must agree exactly, while the tumor ones come from a separate
    // maximisation and agree only to tolerance.
    EXPECT_EQ(held.normal_mean[g], fit.normal_mean[g]) << g;
    EXPECT_EQ(held.normal_var[g], fit.normal_var[g]) << g;
    EXPECT_NEAR(held.tumor_mean[g], fit.tumor_mean[g], 1e-4) << g;
    // On the log scale 1e-3 means about 0.1 percent, whatever the size of the gene's variance.
    EXPECT_NEAR(std::log(held.tumor_var[g]), std::log(fit.tumor_var[g]), 1e-3) << g;
  }
  for (std::size_t k = 0; k < held.post_mean.size(); ++k) {
    // NaN fails EXPECT_NEAR even against NaN, so such cells are matched by kind and skipped.
    if (std::isnan(fit.post_mean[k])) {
      EXPECT_TRUE(std::isnan(held.post_mean[k])) << k;
      continue;
    }
    EXPECT_NEAR(held.post_mean[k], fit.post_mean[k], 1e-4) << k;
    EXPECT_NEAR(held.post_sd[k], fit.post_sd[k], 1e-4) << k;
  }
  for (int s = 0; s < ns; ++s) {
    // Only group 1 is compared: another sample's purity may still be the NaN from the constructor,
    // which is unequal to itself.
    if (d.groups[s] == 1) EXPECT_EQ(held.purity[s], fit.purity[s]);
  }
}

INSTANTIATE_TEST_SUITE_P(Designs, AtTheFitsPurities, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) {
                           return i.param ? "matched" : "unmatched";
                         });

TEST(GenesAtPurity, TheSameBitsAtEveryThreadCount) {
  const korvel_synth::ModelData d = model(false);
  const int ns = static_cast<int>(d.groups.size()), ng = d.genes;
  std::vector<double> purity(ns, 0.5);
  // A tiny minimum lets even 120 genes be split into blocks, so that the thread count matters. The
  // setting outlives this test, hence the reset to the default after the loop.
  korvel::set_min_block_work(1e-9);
  std::vector<std::vector<double>> runs;
  for (int threads : {1, 3, 7}) {
    korvel_set_threads(&threads);
    Outputs out(ns, ng);
    ASSERT_EQ(korvel_ml_genes_at_purity(d.expr.data(), d.groups.data(), ns, ng, 0, purity.data(),
                                        1.0, nullptr, &out.r),
              KORVEL_DONE);
    // Everything compared goes into one flat vector: with 16 samples, 120 + 120 + 1920 + 1 = 2161
    // doubles.
    std::vector<double> all = out.tumor_mean;
    all.insert(all.end(), out.tumor_var.begin(), out.tumor_var.end());
    all.insert(all.end(), out.post_mean.begin(), out.post_mean.end());
    all.push_back(out.r.loglik);
    runs.push_back(all);
  }
  korvel::set_min_block_work(korvel::kDefaultBlockWork);
  for (std::size_t k = 1; k < runs.size(); ++k) {
    // Equal sizes are required first, or memcmp could read past the end of the shorter run.
    ASSERT_EQ(runs[k].size(), runs[0].size());
    // Bytes are compared, not values: identical NaNs count as equal, and 0.0 differs from -0.0.
    // Run 0, on one thread, is the reference.
    EXPECT_EQ(std::memcmp(runs[k].data(), runs[0].data(), runs[0].size() * sizeof(double)), 0)
        << "run " << k;
  }
}

TEST(GenesAtPurity, RefusesHeldValuesOutOfRangeByName) {
  const korvel_synth::ModelData d = model(true);
  const int ns = static_cast<int>(d.groups.size()), ng = d.genes;
  struct Case {
    double purity, ratio;
    const char* bad;
  };
  // Each case has one bad value, so the name reported is unambiguous. Both ends of the purity
  // range are excluded; NaN and infinity are there because a plain comparison such as x <= 0 does
  // not catch them.
  const Case cases[] = {{0.0, 0.3, "purity"}, {1.0, 0.3, "purity"}, {NAN, 0.3, "purity"},
                        {0.5, 0.0, "matched_ratio"}, {0.5, INFINITY, "matched_ratio"}};
  for (const Case& c : cases) {
    std::vector<double> purity(ns, 0.5);
    // One tumor that is not the first gets the bad value, so checking only the first tumor's
    // purity would not be enough.
    purity[static_cast<std::size_t>(d.tumor_column[3])] = c.purity;
    // Fresh for each case, so a reason or name left by the previous refusal cannot satisfy the
    // checks.
    Outputs out(ns, ng);
    EXPECT_EQ(korvel_ml_genes_at_purity(d.expr.data(), d.groups.data(), ns, ng, 1, purity.data(),
                                        c.ratio, nullptr, &out.r),
              KORVEL_REFUSED);
    EXPECT_EQ(out.r.reason, KORVEL_ML_BAD_OPTIONS);
    ASSERT_NE(out.r.bad_option, nullptr);
    EXPECT_STREQ(out.r.bad_option, c.bad);
  }
  // The normal samples' purities are not read, and unmatched the ratio not.
  std::vector<double> purity(ns, 0.5);
  // This relies on column 0 being a normal sample; at a tumor's column -1 would be out of range.
  // The data drawn as matched are passed with the matched flag 0, which is why the ratio of -1.0
  // is accepted.
  purity[0] = -1;
  Outputs out(ns, ng);
  EXPECT_EQ(korvel_ml_genes_at_purity(d.expr.data(), d.groups.data(), ns, ng, 0, purity.data(),
                                      -1.0, nullptr, &out.r),
            KORVEL_DONE);
}

}  // namespace
