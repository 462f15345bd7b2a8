// The scale of expression data (korvel_expression_scale): each scale that is
// not log2 expression found by name, refused or warned of, on data drawn from
// the model and put on that scale.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "korvelv1.h"
#include "model_data.h"

namespace {

// Draws model expression data, puts it on a chosen scale and checks what korvel_expression_scale
// reports about it. A table of cases drives the parameterised test: each row names a transform and
// a gene count with the expected scale, refuse flag and bound. Both tests go through one helper
// that draws, transforms and classifies, so a row needs no data of its own. The last test reads
// the measured fields the table leaves out.
enum class Transform { kNone, kNaturalLog, kLog10, kTiny, kZScore, kCentre, kCentreOnNormals,
                       kLinear, kShift, kShiftDown };

// Gene g's values over the columns whose group is in (all samples, or the
// normal samples only), made mean 0 (and sd 1).
void centre(korvel_synth::ModelData& d, bool normals_only, bool scale) {
  // Values are stored sample by sample: gene g of sample s is at s * ng + g.
  const std::size_t ns = d.groups.size(), ng = static_cast<std::size_t>(d.genes);
  for (std::size_t g = 0; g < ng; ++g) {
    double sum = 0, n = 0;
    for (std::size_t s = 0; s < ns; ++s) {
      // Skipped samples stay out of the mean and sd, yet the last loop shifts them too, so with
      // normals_only a mixed sample keeps its difference from the normal mean.
      if (normals_only && d.groups[s] != 0) continue;
      sum += d.expr[s * ng + g];
      ++n;
    }
    const double mean = sum / n;
    double ss = 0;
    for (std::size_t s = 0; s < ns; ++s) {
      if (normals_only && d.groups[s] != 0) continue;
      ss += (d.expr[s * ng + g] - mean) * (d.expr[s * ng + g] - mean);
    }
    // Sample sd with divisor n - 1: values 1, 2, 3 have ss 2 and sd 1, giving -1, 0, 1. It needs
    // at least two counted samples and a gene that varies.
    const double sd = scale ? std::sqrt(ss / (n - 1)) : 1.0;
    for (std::size_t s = 0; s < ns; ++s) d.expr[s * ng + g] = (d.expr[s * ng + g] - mean) / sd;
  }
}

KorvelScale scale_of(int genes, Transform t) {
  korvel_synth::ModelSpec spec;
  spec.genes = genes;
  korvel_synth::ModelData d = korvel_synth::draw_model_data(spec);
  // Transforms that act on one value alone. A log2 value of 10 becomes 6.93 as natural log, 3.01
  // as log10 and 1024 as linear.
  for (double& v : d.expr) {
    switch (t) {
      case Transform::kNaturalLog: v *= std::log(2.0); break;
      case Transform::kLog10: v *= std::log10(2.0); break;
      case Transform::kTiny: v *= 1e-8; break;
      case Transform::kLinear: v = std::exp2(v); break;
      case Transform::kShift: v += 25; break;
      case Transform::kShiftDown: v -= 9; break;
      default: break;
    }
  }
  // Centring needs a gene's values across samples, so it runs after the loop, which leaves these
  // transforms' values unchanged.
  if (t == Transform::kZScore) centre(d, false, true);
  if (t == Transform::kCentre) centre(d, false, false);
  if (t == Transform::kCentreOnNormals) centre(d, true, false);
  KorvelScale s{};
  // Preset to -1 so that a scale field left unwritten does not pass for a zero result.
  s.scale = -1;
  const int got = korvel_expression_scale(d.expr.data(), d.groups.data(),
                                          static_cast<int>(d.groups.size()), d.genes, &s);
  EXPECT_EQ(got, s.scale);
  return s;
}

struct Case {
  const char* name;
  int genes;
  Transform transform;
  int scale, refuse;
  double bound;
};

class ScaleTest : public testing::TestWithParam<Case> {};

TEST_P(ScaleTest, FindsTheScaleByName) {
  const Case& c = GetParam();
  const KorvelScale s = scale_of(c.genes, c.transform);
  EXPECT_EQ(s.scale, c.scale);
  EXPECT_EQ(s.refuse, c.refuse);
  // NaN never equals itself, so a row that expects no bound needs its own check.
  if (std::isnan(c.bound)) {
    EXPECT_TRUE(std::isnan(s.bound));
  } else {
    EXPECT_EQ(s.bound, c.bound);
  }
}

// The gene count can change the verdict: log10 data is refused at 1000 genes but not at 300, with
// the same bound of 6.
const Case kCases[] = {
    {"log2", 1000, Transform::kNone, KORVEL_SCALE_LOG2, 0, NAN},
    {"log2_few_genes", 300, Transform::kNone, KORVEL_SCALE_LOG2, 0, NAN},
    {"natural_log", 1000, Transform::kNaturalLog, KORVEL_SCALE_NATURAL_LOG, 0, 11.5},
    // A chosen set of genes may lie low on the log2 scale: not judged.
    {"natural_log_few_genes", 300, Transform::kNaturalLog, KORVEL_SCALE_LOG2, 0, NAN},
    {"log10", 1000, Transform::kLog10, KORVEL_SCALE_LOG10, 1, 6},
    {"log10_few_genes", 300, Transform::kLog10, KORVEL_SCALE_LOG10, 0, 6},
    {"tiny", 300, Transform::kTiny, KORVEL_SCALE_TINY, 1, 1},
    {"z_scored", 300, Transform::kZScore, KORVEL_SCALE_Z_SCORED, 1, 0.5},
    {"centred", 300, Transform::kCentre, KORVEL_SCALE_CENTRED, 1, 0.5},
    {"centred_on_normals", 300, Transform::kCentreOnNormals, KORVEL_SCALE_CENTRED, 1, 0.5},
    {"linear", 300, Transform::kLinear, KORVEL_SCALE_LINEAR, 1, 30},
    {"shifted", 300, Transform::kShift, KORVEL_SCALE_LARGE, 0, 30},
    // Every linear value divided by 512: the spread stays log2's.
    {"shifted_down", 1000, Transform::kShiftDown, KORVEL_SCALE_LOG2, 0, NAN},
};

// The row's name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Scales, ScaleTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(Scale, ReportsTheLargestValueAndTheShareOfCentredGenes) {
  const KorvelScale ln = scale_of(1000, Transform::kNaturalLog);
  EXPECT_GT(ln.largest, 6);
  EXPECT_LE(ln.largest, 11.5);
  EXPECT_LT(ln.centred_share, 0.01);
  const KorvelScale z = scale_of(300, Transform::kZScore);
  EXPECT_EQ(z.centred_share, 1.0);
  const KorvelScale log10 = scale_of(1000, Transform::kLog10);
  const KorvelScale log2 = scale_of(1000, Transform::kNone);
  // Multiplying every value by log10(2) shrinks the spread by that factor, about 0.301. The tight
  // tolerance relies on both calls drawing the same data.
  EXPECT_NEAR(log10.spread / log2.spread, std::log10(2.0), 1e-12);
  EXPECT_GT(log2.spread, 5.5);
}

}  // namespace
