// The memory figures of a run: what the fits allocate, as the data grow, and
// the refusal that names the limit a run does not fit in.
#include "memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace korvel_cli {
namespace {

// A data set of the given size (its values all 5), half the samples tumors.
Inputs data(int samples, int genes) {
  Inputs in;
  Expression& e = in.expr;
  e.samples.assign(static_cast<std::size_t>(samples), "S");
  e.genes.assign(static_cast<std::size_t>(genes), "G");
  e.values.assign(static_cast<std::size_t>(samples) * static_cast<std::size_t>(genes), 5.0);
  in.groups.assign(static_cast<std::size_t>(samples), kNormal);
  for (int s = samples / 2; s < samples; ++s) in.groups[static_cast<std::size_t>(s)] = kTumor;
  return in;
}

RunMemory of(Method method, int samples, int genes) {
  Options o;
  o.method = method;
  return run_memory(data(samples, genes), o, 4, std::size_t{2} << 30);
}

TEST(RunMemory, GrowsWithTheSquareOfTheTumorsWhereTheFitsDo) {
  // A million columns of two genes: the joint fit's simplex holds T + 1
  // vertices of T = 500000 purities (2 TB), the maximum-likelihood fit's
  // dense blocks T x T; neither fits in the memory of a machine.
  const double t = 500000;
  EXPECT_GT(static_cast<double>(of(Method::kJoint, 1000000, 2).needed), 8 * (t + 1) * t);
  EXPECT_GT(static_cast<double>(of(Method::kMaximumLikelihood, 1000000, 2).needed),
            5 * 8 * t * t);
  // The reference fit fits each sample alone: linear in the cells.
  EXPECT_LT(of(Method::kReference, 1000000, 2).needed, std::size_t{1} << 30);
  // The empirical-Bayes fit holds more than the exact fit it starts from.
  EXPECT_GT(of(Method::kEmpiricalBayes, 200, 20000).needed,
            of(Method::kMaximumLikelihood, 200, 20000).needed);
}

// The exact fits' default sets the purities on a few genes and fits the
// rest at them after: the fit's formula counts the genes that set them, and
// what that pass and the results of every gene hold bounds it from below.
TEST(RunMemory, TheExactFitsCountTheGenesThatSetThePuritiesApart) {
  const int samples = 500, genes = 20000;
  for (Method method : {Method::kEmpiricalBayes, Method::kMaximumLikelihood}) {
    Options o;
    o.method = method;
    Inputs in = data(samples, genes);
    const std::size_t every = run_memory(in, o, 4, 0).needed;
    in.purity_genes.assign(genes, 0);
    std::fill(in.purity_genes.begin(), in.purity_genes.begin() + 2000, 1);
    const double chosen = static_cast<double>(run_memory(in, o, 4, 0).needed);
    // Below the fit on every gene: for the empirical-Bayes fit several
    // times below.
    EXPECT_LT(chosen, static_cast<double>(every) / (method == Method::kEmpiricalBayes ? 3 : 1))
        << method_info(method).name;
    // The deconvolved values and their sds of every gene, twice over (in
    // the fit's layout and in the user's).
    EXPECT_GT(chosen, 4 * 8.0 * samples * genes) << method_info(method).name;
  }
}

TEST(RunMemory, TheJointFitsGridCacheIsWithinItsBudget) {
  // 100 tumor cells of 50 points, 24 bytes each and a heap block's 16; and
  // a budget that caps the points.
  const Inputs in = data(20, 10);
  Options joint;
  joint.method = Method::kJoint;
  EXPECT_EQ(run_memory(in, joint, 1, std::size_t{1} << 30).optional, 100u * (50 * 24 + 16));
  EXPECT_EQ(run_memory(in, joint, 1, 1000).optional, 1000u + 100 * 16);
  Options ml;
  ml.method = Method::kMaximumLikelihood;
  EXPECT_EQ(run_memory(in, ml, 1, std::size_t{1} << 30).optional, 0u);
}

constexpr std::size_t kMB = std::size_t{1} << 20;

// Against the machine the cache takes what there is (the library sizes it
// by the machine's memory); a control group's limit and the process's
// limits count it in full, as they do the threads' stacks (reserved), and
// what the inputs hold counts against the capacities only.
TEST(MemoryRefusal, CountsWhatEachLimitSeesAndNamesTheTightest) {
  RunMemory need;
  need.held = 10 * kMB;
  need.needed = 100 * kMB;
  need.optional = 5120 * kMB;
  need.reserved = 40 * kMB;
  const MemoryLimit machine = {8192 * kMB, LimitKind::kMachine, "the machine has 8.0 GB"};
  const MemoryLimit group = {6000 * kMB, LimitKind::kControlGroup,
                             "its control group may use 5.9 GB"};
  const MemoryLimit process = {5300 * kMB, LimitKind::kProcess,
                               "the address-space limit (ulimit -v) leaves 5.2 GB"};
  EXPECT_EQ(need_under(need, machine), 110 * kMB);
  EXPECT_EQ(need_under(need, group), 5230 * kMB);
  EXPECT_EQ(need_under(need, process), 5260 * kMB);
  EXPECT_EQ(memory_refusal(need, {machine, group, process}, 20, 50000), "");
  const MemoryLimit tight = {5200 * kMB, LimitKind::kProcess,
                             "the address-space limit (ulimit -v) leaves 5.1 GB"};
  EXPECT_EQ(memory_refusal(need, {machine, group, tight}, 20, 50000),
            "not enough memory for the fit of 20 samples x 50000 genes: it needs about 100 MB "
            "beside the 10 MB of its inputs, and up to 5.0 GB for its grid cache, which no "
            "limit shrinks, and 40 MB of address space for its threads' stacks (fewer --threads "
            "take less), and the address-space limit (ulimit -v) leaves 5.1 GB; nothing was "
            "written");
  need.optional = 0;
  const MemoryLimit small = {105 * kMB, LimitKind::kControlGroup,
                             "its control group may use 105 MB"};
  EXPECT_EQ(memory_refusal(need, {machine, small, process}, 20, 50000),
            "not enough memory for the fit of 20 samples x 50000 genes: it needs about 100 MB "
            "beside the 10 MB of its inputs, and its control group may use 105 MB; nothing was "
            "written");
}

TEST(MemoryText, PicksTheUnitThatSuitsTheFigure) {
  EXPECT_EQ(memory_text(1), "1 MB");
  EXPECT_EQ(memory_text(184 * kMB), "184 MB");
  EXPECT_EQ(memory_text(std::size_t{5} << 29), "2.5 GB");
  EXPECT_EQ(memory_text(std::size_t{24} << 30), "24 GB");
  EXPECT_EQ(memory_text(std::size_t{9} << 39), "4.5 TB");
}

}  // namespace
}  // namespace korvel_cli
