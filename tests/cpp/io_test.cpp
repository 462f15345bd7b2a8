// The loader and the writer: linear-scale FD, group codes and counts, the
// loader's lines, the reference layout, and the layout of the result matrix.
#include <cmath>

#include "test_support.h"

namespace {

using korvel_test::lines_of;
using korvel_test::OutputCapture;
using korvel_test::RunStateTest;

class LoaderTest : public RunStateTest {
 protected:
  // Prepares the run state as the entry point does before it calls the loader.
  void prepare(int samples, int genes, int method) {
    nS = samples;
    nG = genes;
    nOpt = method;
    korvel::allocate_run_state();
    korvel::initialSet(p);
  }
};

TEST_F(LoaderTest, PrintsOneLinePerSampleAndTheCounts) {
  prepare(5, 1, 0);
  const double data[] = {1, 2, 3, 4, 5};
  const int groups[] = {0, 1, 0, 1, 1};
  OutputCapture capture;
  korvel::load_data(data, groups, nullptr);  // nOpt 0: the reference is not read
  EXPECT_EQ(capture.out(),
            "0 : 0 \n1 : 1 \n2 : 0 \n3 : 1 \n4 : 1 \n FD Read Succed : 2 Pure 3 Mixed\n");
  EXPECT_EQ(fNorm, 2);
  EXPECT_EQ(intx, 3);
  EXPECT_EQ(FD[4][0], 32.0);
  EXPECT_EQ(Dgroup[3], 1);
  EXPECT_EQ(use[0], 1);
  EXPECT_EQ(p->refT[0], 0.0);
  EXPECT_EQ(p->muT[0], 0.0);
}

TEST_F(LoaderTest, NoSamples) {
  prepare(0, 3, 0);
  OutputCapture capture;
  korvel::load_data(nullptr, nullptr, nullptr);
  EXPECT_EQ(capture.out(), " FD Read Succed : 0 Pure 0 Mixed\n");
  EXPECT_EQ(intx, 0);
}

TEST_F(LoaderTest, OtherCodesCountAsMixed) {
  prepare(3, 1, 0);
  const double data[] = {0, 0, 0};
  const int groups[] = {0, 2, 0};
  OutputCapture capture;
  korvel::load_data(data, groups, nullptr);
  EXPECT_EQ(lines_of(capture.out()).back(), " FD Read Succed : 2 Pure 1 Mixed");
  EXPECT_EQ(intx, 1);
}

TEST_F(LoaderTest, ReferenceIsMeansThenVariances) {
  // Three genes: means 1, 2, 3 at positions 0..2, variances 0.1, 0.2, 0.3 at
  // positions 3..5 (an nG x 2 column-major matrix).
  prepare(2, 3, 1);
  const double data[] = {0, 0, 0, 0, 0, 0};
  const int groups[] = {0, 1};
  const double ref[] = {1, 2, 3, 0.1, 0.2, 0.3};
  OutputCapture capture;
  korvel::load_data(data, groups, ref);
  for (int g = 0; g < 3; ++g) {
    EXPECT_EQ(p->refT[g], std::exp2(ref[g]));
    EXPECT_EQ(p->muT[g], ref[g]);
    EXPECT_EQ(p->varT[g], ref[3 + g]);
    EXPECT_EQ(p->refVarT[g], ref[3 + g]);
  }
}

TEST_F(LoaderTest, OnlyModeOneReadsTheReference) {
  prepare(2, 1, 2);
  const double data[] = {0, 0};
  const int groups[] = {0, 1};
  const double ref[] = {5, 1};
  OutputCapture capture;
  korvel::load_data(data, groups, ref);
  EXPECT_EQ(p->refT[0], 0.0);
}

TEST_F(LoaderTest, WriterLayoutAndScales) {
  // Samples 0 (normal), 1 (mixed), 2 (code 2); two genes.
  prepare(3, 2, 0);
  const double data[] = {1.5, -2.25, 3, 4, 0.3, 7};
  const int groups[] = {0, 1, 2};
  OutputCapture capture;
  korvel::load_data(data, groups, nullptr);
  p->pi[1] = 0.25;
  p->pi[2] = 0.75;  // not a mixed sample: not written
  CD[1][0] = 8.0;
  CD[1][1] = 0.5;
  std::vector<double> purity = {-1, -1, -1};
  std::vector<double> result(6, -1);
  korvel::saveFiles(purity.data(), result.data());
  EXPECT_EQ(purity, (std::vector<double>{-1, 0.25, -1}));
  // Gene g, sample s at g * nS + s: mixed rows from CD, the others from FD.
  EXPECT_EQ(result, (std::vector<double>{1.5, 3.0, std::log2(std::exp2(0.3)), -2.25, -1.0,
                                         7.0}));
}

TEST(SeedFileTest, ReadsThreeWordsAndStopsAtTheFirstUnreadable) {
  struct Case {
    const char* name;
    const char* text;
    KissState expected;
  };
  const Case cases[] = {
      {"three words", "5 6 7\n", {5, 6, 7}},
      {"any white space", "  5\n\t6\n\n7", {5, 6, 7}},
      {"full 64-bit words", "18446744073709551615 1 9223372036854775808",
       {18446744073709551615u, 1, 9223372036854775808u}},
      {"unreadable middle value", "5 x 7", {5, 0, 0}},
      {"too few values", "5", {5, 0, 0}},
      {"empty file", "", {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    korvel_test::TempWorkDir dir;
    dir.write_seed(c.text);
    KissState s{99, 99, 99};
    ASSERT_TRUE(korvel::read_seed_file(s));
    EXPECT_EQ(s.cong, c.expected.cong);
    EXPECT_EQ(s.xsh, c.expected.xsh);
    EXPECT_EQ(s.sreg, c.expected.sreg);
  }
  korvel_test::TempWorkDir empty;
  KissState s{};
  EXPECT_FALSE(korvel::read_seed_file(s));
}

}  // namespace
