// The parameter record and the allocation and release of the run state.
#include "test_support.h"

namespace {

using korvel_test::RunStateTest;

using RunStateAllocTest = RunStateTest;

TEST_F(RunStateAllocTest, InitialSetSizesAndReSetClearsGeneArraysOnly) {
  nS = 3;
  nG = 2;
  ParamSet ps{};
  korvel::initialSet(&ps);
  // Both entries of each array become 5.0, because the zeros initialSet leaves would hide a ReSet
  // that cleared nothing.
  double* per_gene[] = {ps.muN, ps.spareG, ps.muT, ps.refT, ps.varN, ps.refVarT, ps.varT};
  for (double* a : per_gene) {
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a[0], 0.0);
    a[0] = a[1] = 5.0;
  }
  // With nS = 3 and nG = 2, index 2 is the last sample and index 1 the last gene, so these writes
  // also reach the end of each array.
  ps.pi[2] = 0.5;
  ps.spareS[2] = 1.5;
  ps.spareGI[1] = 4;
  ps.spareSI[2] = 6;
  korvel::ReSet(&ps);
  for (double* a : per_gene) {
    EXPECT_EQ(a[0], 0.0);
    EXPECT_EQ(a[1], 0.0);
  }
  EXPECT_EQ(ps.pi[2], 0.5);
  EXPECT_EQ(ps.spareS[2], 1.5);
  EXPECT_EQ(ps.spareGI[1], 4);
  EXPECT_EQ(ps.spareSI[2], 6);
  // With no genes every per-gene array is empty and ReSet changes nothing.
  nG = 0;
  // nS is still 3 here, so pi[0] exists although there are no genes.
  ParamSet empty{};
  korvel::initialSet(&empty);
  korvel::ReSet(&empty);
  EXPECT_EQ(empty.pi[0], 0.0);
  // Both records are locals that p never points to, so the test frees their arrays itself.
  for (ParamSet* q : {&ps, &empty}) {
    double* all[] = {q->muN, q->spareG, q->muT, q->refT, q->varN, q->refVarT, q->varT,
                     q->pi, q->spareS};
    for (double* a : all) std::free(a);
    std::free(q->spareGI);
    std::free(q->spareSI);
  }
}

TEST_F(RunStateAllocTest, ReleaseClearsEverythingAndIsSafeTwice) {
  nS = 4;
  nG = 3;
  korvel::allocate_run_state();
  korvel::initialSet(p);
  intx = 2;
  korvel::allocate_loader_rows();
  ASSERT_NE(FD, nullptr);
  ASSERT_NE(Y, nullptr);
  // Last gene of the last sample in the 4 x 3 rows.
  FD[3][2] = 1.0;
  korvel::release_run_state();
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(FD, nullptr);
  EXPECT_EQ(CD, nullptr);
  EXPECT_EQ(Y, nullptr);
  EXPECT_EQ(tY, nullptr);
  EXPECT_EQ(Dgroup, nullptr);
  EXPECT_EQ(use, nullptr);
  EXPECT_EQ(caluse, nullptr);
  EXPECT_EQ(seed, nullptr);
  EXPECT_EQ(nS, 0);
  EXPECT_EQ(nG, 0);
  // This call starts from null pointers and zero sizes, as the fixture's TearDown does after it.
  korvel::release_run_state();
  EXPECT_EQ(p, nullptr);
}

}  // namespace
