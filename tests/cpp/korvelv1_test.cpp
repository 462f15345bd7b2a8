// Whole runs through the exported entry points: the printed lines, the settings
// and M, the seed file of korvelft beside the words of korvelft_seeded, the
// refusals before any output, repeated runs, and failures.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "test_support.h"

namespace {

using korvel_test::bits_of;
using korvel_test::lines_of;
using korvel_test::OutputCapture;
using korvel_test::run_korvelft;
using korvel_test::RunInput;
using korvel_test::RunOutput;
using korvel_test::RunStateTest;
using korvel_test::SeedRoute;

// Three pure normal and two mixed samples over two genes, with a reference.
RunInput small_input(int method) {
  RunInput in;
  in.genes = 2;
  in.groups = {0, 0, 0, 1, 1};
  in.expr = {1, 5, 2, 6, 3, 7, 4, 8, 5, 9};
  in.method = method;
  in.ref = {6, 10, 1, 1};
  in.starts = 1;
  return in;
}

// korvelft reads its generator words from "seed.dat" in the working directory:
// each test has a directory of its own holding the words 1 2 3, the words of
// RunInput's default seed.
class EntryTest : public RunStateTest {
 protected:
  void SetUp() override {
    RunStateTest::SetUp();
    dir_.write_seed(1, 2, 3);
  }
  korvel_test::TempWorkDir dir_;
};

TEST_F(EntryTest, ReferenceMethodPrintsItsLines) {
  OutputCapture capture;
  RunInput in = small_input(1);
  in.matched = 0;
  in.bits = 64;
  run_korvelft(in);
  const std::vector<std::string> expected = {
      " Under 64 bit computer machine",
      " Our sample consist of 5 subjects with 2 genes",
      " Sample is matched(1)/unmatched(0) without 0",
      "Step 1:Initialization is over",
      "0 : 0 ",
      "1 : 0 ",
      "2 : 0 ",
      "3 : 1 ",
      "4 : 1 ",
      " FD Read Succed : 3 Pure 2 Mixed",
      "Step 4: Save Files : ",
  };
  EXPECT_EQ(lines_of(capture.out()), expected);
  EXPECT_EQ(capture.err(), "");
}

TEST_F(EntryTest, JointMethodEnclosesTheFitInStepLines) {
  OutputCapture capture;
  run_korvelft(small_input(0));
  const std::vector<std::string> lines = lines_of(capture.out());
  auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  const auto loaded = at(" FD Read Succed : 3 Pure 2 Mixed");
  EXPECT_EQ(at("Step 2:Data loading is over"), loaded + 1);
  EXPECT_GT(at("Step 3:Optimization is over "), loaded + 1);
  EXPECT_EQ(lines.back(), "Step 4: Save Files : ");
}

TEST_F(EntryTest, CopiesSettingsAndScalesTheGenerator) {
  OutputCapture capture;
  RunInput in = small_input(1);
  in.bits = 64;
  in.human = 3;
  in.starts = 4;
  in.matched = 1;
  RunOutput out = run_korvelft(in, -7.0, SeedRoute::kFile);
  EXPECT_EQ(out.status, KORVEL_DONE);
  EXPECT_EQ(nS, 5);
  EXPECT_EQ(nG, 2);
  EXPECT_EQ(nP, 1);
  EXPECT_EQ(nMatched, 1);
  EXPECT_EQ(nOpt, 1);
  EXPECT_EQ(Nstart, 4);
  EXPECT_EQ(nHuman, 3);
  // M is exp(-bits * ln 2) with ln 2 as a fixed double, not an exact power of two.
  EXPECT_EQ(bits_of(M), bits_of(std::exp(-64 * 0.6931471805599453)));
  EXPECT_NEAR(M, std::ldexp(1.0, -64), std::ldexp(1.0, -64) * 1e-14);
  // The generator state holds the words of the seed file.
  EXPECT_EQ(seed->cong, 1u);
  EXPECT_EQ(seed->xsh, 2u);
  EXPECT_EQ(seed->sreg, 3u);
}

TEST_F(EntryTest, OutputsKeepPureNormalEntriesAndTheirValues) {
  OutputCapture capture;
  RunInput in = small_input(1);
  RunOutput out = run_korvelft(in, -7.0);
  // Proportions of pure normal samples are not written.
  for (int s = 0; s < 3; ++s) EXPECT_EQ(out.purity[s], -7.0);
  // Their result entries reproduce the input (2 raised to the value, then log2).
  for (int g = 0; g < 2; ++g) {
    for (int s = 0; s < 3; ++s) {
      EXPECT_EQ(out.result[g * 5 + s], in.expr[s * 2 + g]) << "gene " << g << " sample " << s;
    }
  }
  EXPECT_EQ(p->pi[0], 0.0);
  // The run leaves the log2 normal estimates: mean and variance of 1, 2, 3.
  EXPECT_EQ(p->muN[0], 2.0);
  EXPECT_EQ(p->varN[0], 1.0);
  EXPECT_EQ(p->refVarT[1], 1.0);
}

TEST_F(EntryTest, RunWithoutMixedSamplesCompletes) {
  OutputCapture capture;
  RunInput in;
  in.genes = 1;
  in.groups = {0, 0, 0};
  in.expr = {1, 2, 3};
  RunOutput out = run_korvelft(in);
  EXPECT_EQ(out.status, KORVEL_DONE);
  EXPECT_EQ(lines_of(capture.out()).back(), "Step 4: Save Files : ");
  EXPECT_EQ(out.result, in.expr);
}

TEST_F(EntryTest, RefusesBeforeAnyOutput) {
  struct Case {
    const char* name;
    bool seed_file;
    int method;
    int starts;
    int matched;
    std::vector<int> groups;
    const char* message;
  };
  const Case cases[] = {
      {"no seed file", false, 1, 1, 0, {0, 0, 0, 1, 1},
       "korvelv1: cannot open the seed file \"seed.dat\" (it is looked for in the working "
       "directory); the run was not started\n"},
      {"joint fit without starts", true, 0, 0, 0, {0, 0, 0, 1, 1},
       "korvelv1: the joint fit needs at least one random start, got 0; the run was not "
       "started\n"},
      {"matched design with a mixed first row", true, 1, 1, 1, {1, 0, 1, 0, 1},
       "korvelv1: matched design, but sample 0 is mixed and has no pure normal sample before "
       "it; the run was not started\n"},
  };
  // A completed run first: a refused run must leave its state alone.
  {
    OutputCapture quiet;
    run_korvelft(small_input(1));
  }
  ParamSet* before = p;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    korvel_test::TempWorkDir dir;
    if (c.seed_file) dir.write_seed(4, 5, 6);
    RunInput in = small_input(c.method);
    in.starts = c.starts;
    in.matched = c.matched;
    in.groups = c.groups;
    OutputCapture capture;
    RunOutput out = run_korvelft(in, -7.0, SeedRoute::kFile);
    EXPECT_EQ(out.status, KORVEL_REFUSED);
    EXPECT_EQ(capture.out(), "");
    EXPECT_EQ(capture.err(), c.message);
    EXPECT_EQ(out.purity, std::vector<double>(5, -7.0));
    EXPECT_EQ(out.result, std::vector<double>(10, -7.0));
    EXPECT_EQ(p, before);
    EXPECT_EQ(nS, 5);
  }
  // The reference method needs no starts.
  RunInput in = small_input(1);
  in.starts = 0;
  OutputCapture capture;
  EXPECT_EQ(run_korvelft(in).status, KORVEL_DONE);
}

TEST_F(EntryTest, SecondRunHasItsOwnSizesAndFreshProportions) {
  OutputCapture capture;
  run_korvelft(small_input(1));
  p->pi[3] = 0.5;
  RunInput in;
  in.genes = 3;
  in.groups = {0, 0, 1, 0, 1, 1};
  in.expr.assign(18, 2.0);
  in.method = 1;
  in.ref = {1, 1, 1, 1, 1, 1};
  EXPECT_EQ(run_korvelft(in).status, KORVEL_DONE);
  EXPECT_EQ(nS, 6);
  EXPECT_EQ(nG, 3);
  EXPECT_EQ(fNorm, 3);
  EXPECT_EQ(p->pi[0], 0.0);
  EXPECT_EQ(p->pi[1], 0.0);
}

TEST_F(EntryTest, DefaultChannelsAreStandardOutputAndError) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  run_korvelft(small_input(1));
  std::fflush(nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind(" Under 64 bit computer machine\n", 0), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  std::filesystem::remove("seed.dat");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  run_korvelft(small_input(1), -7.0, SeedRoute::kFile);
  std::fflush(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("seed.dat"), std::string::npos);
}

#if defined(__SANITIZE_ADDRESS__)
#define KORVEL_SKIP_ALLOCATION_LIMIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVEL_SKIP_ALLOCATION_LIMIT 1
#endif
#endif

TEST_F(EntryTest, AllocationFailureEndsTheRunCleanly) {
#ifdef KORVEL_SKIP_ALLOCATION_LIMIT
  GTEST_SKIP() << "an address-space limit does not combine with AddressSanitizer";
#else
  // In a child process whose address space is limited, a run whose rows cannot
  // be allocated reports the failure, writes nothing and releases its state.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The run fails at its allocation, before it reads the data, so the inputs
    // can stay small.
    RunInput in = small_input(1);
    in.genes = 1 << 26;  // 512 MiB per row
    std::vector<double> purity(5, -7.0);
    std::vector<double> result(1);  // never written
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = 2ull << 30;
    setrlimit(RLIMIT_AS, &limit);
    OutputCapture capture;
    const int samples = 5;
    korvelft_seeded(in.expr.data(), in.groups.data(), &samples, &in.genes, &in.bits,
                    &in.matched, &in.method, in.ref.data(), &in.starts, &in.human,
                    purity.data(), result.data(), in.seed.data());
    int status = -1;
    korvel_status(&status);
    const bool ok = status == KORVEL_FAILED && p == nullptr && FD == nullptr && nS == 0 &&
                    purity == std::vector<double>(5, -7.0) &&
                    capture.err().find("out of memory") != std::string::npos;
    _exit(ok ? 0 : 1);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
#endif
}


// The seeded entry point is korvelft with the words given directly: same
// lines, same bits, in both methods, and it never needs a seed file.
TEST_F(EntryTest, SeededRunEqualsTheRunFromTheSeedFile) {
  const std::uint64_t words[3] = {987654321u, 43219876u, 6543217u};
  dir_.write_seed(words[0], words[1], words[2]);
  for (int method : {0, 1}) {
    SCOPED_TRACE(method);
    RunInput in = small_input(method);
    in.starts = 2;
    OutputCapture from_file;
    const RunOutput a = run_korvelft(in, -7.0, SeedRoute::kFile);
    const std::string lines = from_file.out();
    from_file.clear();
    std::filesystem::remove(dir_.path() / "seed.dat");
    const int samples = static_cast<int>(in.groups.size());
    RunOutput b;
    b.purity.assign(a.purity.size(), -7.0);
    b.result.assign(a.result.size(), -7.0);
    korvelft_seeded(in.expr.data(), in.groups.data(), &samples, &in.genes, &in.bits,
                    &in.matched, &in.method, in.ref.data(), &in.starts, &in.human,
                    b.purity.data(), b.result.data(), words);
    korvel_status(&b.status);
    EXPECT_EQ(b.status, KORVEL_DONE);
    EXPECT_EQ(from_file.out(), lines);
    for (std::size_t k = 0; k < a.purity.size(); ++k) {
      EXPECT_EQ(bits_of(a.purity[k]), bits_of(b.purity[k]));
    }
    for (std::size_t k = 0; k < a.result.size(); ++k) {
      EXPECT_EQ(bits_of(a.result[k]), bits_of(b.result[k]));
    }
    dir_.write_seed(words[0], words[1], words[2]);
  }
}

// A run started while another is in progress is refused with its own status,
// touches nothing, and the run in progress completes as if alone.
namespace nested {
RunInput g_input;
int g_status = -1;
std::vector<double> g_purity;
void start_another(int, int, int, double, double) {
  if (g_status != -1) return;
  const int samples = static_cast<int>(g_input.groups.size());
  const std::uint64_t words[3] = {1, 2, 3};
  std::vector<double> result(g_input.expr.size(), -7.0);
  korvelft_seeded(g_input.expr.data(), g_input.groups.data(), &samples, &g_input.genes,
                  &g_input.bits, &g_input.matched, &g_input.method, g_input.ref.data(),
                  &g_input.starts, &g_input.human, g_purity.data(), result.data(), words);
  korvel_status(&g_status);
}
}  // namespace nested

TEST_F(EntryTest, SecondRunDuringARunIsRefusedAsBusy) {
  RunInput in = small_input(0);
  const RunOutput alone = [&] {
    OutputCapture quiet;
    return run_korvelft(in);
  }();
  nested::g_input = in;
  nested::g_purity.assign(in.groups.size(), -7.0);
  OutputCapture capture;
  korvel_set_progress(&nested::start_another);
  const RunOutput outer = run_korvelft(in);
  korvel_set_progress(nullptr);
  EXPECT_EQ(nested::g_status, KORVEL_BUSY);
  EXPECT_EQ(nested::g_purity, std::vector<double>(in.groups.size(), -7.0));
  EXPECT_NE(capture.err().find("another run is in progress"), std::string::npos);
  EXPECT_EQ(outer.status, KORVEL_DONE);
  for (std::size_t k = 0; k < alone.purity.size(); ++k) {
    EXPECT_EQ(bits_of(alone.purity[k]), bits_of(outer.purity[k]));
  }
}

}  // namespace
