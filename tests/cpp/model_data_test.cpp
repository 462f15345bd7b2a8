// The shared generator's sample-level departures and wider gene parameters:
// off, or of size 0, they leave the model's draws as they are; on, the values
// show exactly the offsets that the truth records.
#include <cmath>
#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "model_data.h"

namespace {

using korvel_synth::ModelData;
using korvel_synth::ModelSpec;

ModelSpec small_spec(bool matched) {
  ModelSpec spec;
  spec.normals = matched ? 9 : 4;
  spec.tumors = 9;
  spec.genes = 50;
  spec.seed = 31;
  spec.matched = matched;
  return spec;
}

double mean_of(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

double sd_of(const std::vector<double>& v) {
  const double m = mean_of(v);
  double s = 0;
  for (double x : v) s += (x - m) * (x - m);
  return std::sqrt(s / static_cast<double>(v.size() - 1));
}

// The value of sample s (column) and gene g.
double value(const ModelData& d, int s, int g) {
  return d.expr[static_cast<std::size_t>(s) * d.genes + g];
}

// Departures of size 0 draw from their own stream only: the data, the truth
// and the example made from the model's stream stay the same bits.
TEST(ModelDataTest, DeparturesOfSizeZeroLeaveTheModelsDraws) {
  for (bool matched : {false, true}) {
    SCOPED_TRACE(matched);
    const ModelSpec plain = small_spec(matched);
    ModelSpec zero = plain;
    zero.departures = true;
    zero.tumor_offset_sd = zero.tumor_strength_sd = zero.array_offset_sd = 0;
    zero.mixing_arrays = 0;
    const ModelData a = korvel_synth::draw_model_data(plain);
    const ModelData b = korvel_synth::draw_model_data(zero);
    EXPECT_EQ(a.expr, b.expr);
    EXPECT_EQ(a.tumor_log2, b.tumor_log2);
    EXPECT_EQ(a.normal_log2, b.normal_log2);
    EXPECT_EQ(b.tumor_offset, std::vector<double>(9, 0.0));
  }
}

// Against the same seed without departures: every normal sample is shifted by
// its offset c, every tumor cell by a_j + b_j (muT - muN), and every mixture is
// log2((1 - pi) 2^N + pi 2^T) of the normal part and tumor cell the truth holds.
// With 4 mixing arrays the normal part of mixture j is array j mod 4, shared
// by mixtures j and j + 4; with none it is the model's own draw. Against the
// same departures with array offsets of 0, the normal parts are shifted by the
// offset recorded for them.
TEST(ModelDataTest, UnmatchedDeparturesAreWhatTheTruthRecords) {
  for (int arrays : {4, 0}) {
    SCOPED_TRACE(arrays);
    const ModelSpec plain = small_spec(false);
    ModelSpec spec = plain;
    spec.departures = true;
    spec.mixing_arrays = arrays;
    ModelSpec level = spec;
    level.array_offset_sd = 0;
    const ModelData base = korvel_synth::draw_model_data(plain);
    const ModelData d = korvel_synth::draw_model_data(spec);
    const ModelData z = korvel_synth::draw_model_data(level);
    const int ng = d.genes;
    for (int s = 0; s < d.normals; ++s) {
      EXPECT_NE(d.normal_offset[s], 0.0);
      for (int g = 0; g < ng; ++g) {
        EXPECT_EQ(value(d, s, g), value(base, s, g) + d.normal_offset[s]);
      }
    }
    std::vector<double> residual;  // (N - muN) / sdN of the unshifted normal parts
    for (int t = 0; t < d.tumors; ++t) {
      SCOPED_TRACE(t);
      const int array = arrays > 0 ? t % arrays : -1;
      ASSERT_EQ(d.mixing_array[t], array);
      EXPECT_NE(d.mixed_offset[t], 0.0);
      if (array >= 0) {
        EXPECT_EQ(d.mixed_offset[t], d.mixed_offset[array]);
      } else if (t > 0) {
        EXPECT_NE(d.mixed_offset[t], d.mixed_offset[t - 1]);  // an offset of its own
      }
      const double a = d.tumor_offset[t], b = d.tumor_strength[t], pi = d.purity[t];
      EXPECT_NE(a, 0.0);
      EXPECT_NE(b, 0.0);
      for (int g = 0; g < ng; ++g) {
        const std::size_t cell = static_cast<std::size_t>(t) * ng + g;
        EXPECT_EQ(d.tumor_log2[cell], base.tumor_log2[cell] + (a + b * (d.mu_t[g] - d.mu_n[g])));
        const double n = d.normal_log2[cell], tv = d.tumor_log2[cell];
        EXPECT_EQ(n, z.normal_log2[cell] + d.mixed_offset[t]);
        if (array >= 0) {
          EXPECT_EQ(n, d.normal_log2[static_cast<std::size_t>(array) * ng + g]);
        } else {
          EXPECT_EQ(z.normal_log2[cell], base.normal_log2[cell]);
        }
        EXPECT_EQ(value(d, d.tumor_column[t], g),
                  std::log2((1.0 - pi) * std::exp2(n) + pi * std::exp2(tv)));
        if (t < 4) residual.push_back((z.normal_log2[cell] - d.mu_n[g]) / std::sqrt(d.var_n[g]));
      }
    }
    // 200 residuals, standard normal: mean within 4 standard errors of 0, sd
    // within 0.2 of 1.
    EXPECT_NEAR(mean_of(residual), 0.0, 0.3);
    EXPECT_NEAR(sd_of(residual), 1.0, 0.2);
  }
}

// Matched: the normal part of each mixture is its paired normal sample,
// offset and all; there are no mixing arrays.
TEST(ModelDataTest, MatchedMixturesTakeTheirPairedNormalSample) {
  ModelSpec spec = small_spec(true);
  spec.departures = true;
  const ModelData d = korvel_synth::draw_model_data(spec);
  for (int t = 0; t < d.tumors; ++t) {
    EXPECT_EQ(d.mixing_array[t], -1);
    EXPECT_EQ(d.mixed_offset[t], d.normal_offset[t]);
    for (int g = 0; g < d.genes; ++g) {
      EXPECT_EQ(d.normal_log2[static_cast<std::size_t>(t) * d.genes + g],
                value(d, d.tumor_column[t] - 1, g));
    }
  }
}

// Each offset is its sd times a draw of its own: over 600 samples their sds are
// the stated ones (within 15%, about 5 standard errors), and setting one sd to
// 0 leaves the other offsets as they were.
TEST(ModelDataTest, OffsetsHaveTheirStatedSizes) {
  ModelSpec spec;
  spec.normals = 600;
  spec.tumors = 600;
  spec.genes = 1;
  spec.departures = true;
  const ModelData d = korvel_synth::draw_model_data(spec);
  EXPECT_NEAR(sd_of(d.tumor_offset), 0.3, 0.045);
  EXPECT_NEAR(sd_of(d.tumor_strength), 0.25, 0.0375);
  EXPECT_NEAR(sd_of(d.normal_offset), 0.2, 0.03);

  spec.tumor_strength_sd = 0;
  const ModelData e = korvel_synth::draw_model_data(spec);
  EXPECT_EQ(e.tumor_offset, d.tumor_offset);
  EXPECT_EQ(e.normal_offset, d.normal_offset);
  EXPECT_EQ(e.tumor_strength, std::vector<double>(600, 0.0));
}

// The wider gene parameters: sdN log-uniform on [0.1, 1], sdT on [0.3, 1.5],
// muT - muN standard normal, from the model's own uniforms (muN unchanged).
TEST(ModelDataTest, WideGeneParameters) {
  ModelSpec spec;
  spec.genes = 2000;
  const ModelData base = korvel_synth::draw_model_data(spec);
  spec.wide_genes = true;
  const ModelData d = korvel_synth::draw_model_data(spec);
  EXPECT_EQ(d.mu_n, base.mu_n);
  std::vector<double> log_sd_n, log_sd_t, shift;
  for (int g = 0; g < d.genes; ++g) {
    const double sd_n = std::sqrt(d.var_n[g]), sd_t = std::sqrt(d.var_t[g]);
    ASSERT_GE(sd_n, 0.1);
    ASSERT_LE(sd_n, 1.0);
    ASSERT_GE(sd_t, 0.3);
    ASSERT_LE(sd_t, 1.5);
    log_sd_n.push_back(std::log(sd_n));
    log_sd_t.push_back(std::log(sd_t));
    shift.push_back(d.mu_t[g] - d.mu_n[g]);
  }
  // Uniform on the log scale: the mean is the midpoint and the sd the width
  // over sqrt(12); 2000 genes put every standard error near 0.015.
  EXPECT_NEAR(mean_of(log_sd_n), 0.5 * std::log(0.1), 0.06);
  EXPECT_NEAR(sd_of(log_sd_n), std::log(10.0) / std::sqrt(12.0), 0.06);
  EXPECT_NEAR(mean_of(log_sd_t), 0.5 * (std::log(0.3) + std::log(1.5)), 0.06);
  EXPECT_NEAR(sd_of(log_sd_t), std::log(5.0) / std::sqrt(12.0), 0.06);
  EXPECT_NEAR(mean_of(shift), 0.0, 0.08);
  EXPECT_NEAR(sd_of(shift), 1.0, 0.08);
}

}  // namespace
