// Threads: whole runs give the same printed lines and the same bits for every
// thread count, and a process may fork after a run.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "output.h"
#include "test_support.h"

namespace {

using korvel_test::bits_of;
using korvel_test::OutputCapture;
using korvel_test::run_korvelft;
using korvel_test::RunInput;
using korvel_test::RunStateTest;

// Data drawn from the model: 3 normal and 5 tumor samples unmatched, 4 pairs
// matched.
RunInput model_input(int genes, bool matched) {
  korvel_synth::ModelSpec spec;
  spec.normals = matched ? 4 : 3;
  spec.tumors = matched ? 4 : 5;
  spec.genes = genes;
  spec.matched = matched;
  spec.seed = 99;
  RunInput in = korvel_test::model_run_input(korvel_synth::draw_model_data(spec));
  in.starts = 2;
  return in;
}

struct Outcome {
  std::string lines;
  std::vector<double> purity, result, estimates;
};

Outcome run_with_threads(const RunInput& in, int threads) {
  int n = threads;
  korvel_set_threads(&n);
  EXPECT_EQ(n, threads);
  OutputCapture capture;
  korvel_test::RunOutput out = run_korvelft(in);
  EXPECT_EQ(out.status, KORVEL_DONE);
  Outcome o{capture.out(), out.purity, out.result, {}};
  o.estimates.resize(4 * static_cast<std::size_t>(in.genes));
  double* e = o.estimates.data();
  korvel_estimates(e, e + in.genes, e + 2 * in.genes, e + 3 * in.genes);
  return o;
}

void expect_same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(bits_of(a[i]), bits_of(b[i])) << "entry " << i;
  }
}

class ThreadsTest : public RunStateTest {
 protected:
  // Every loop splits as far as the threads allow, however small the data.
  void SetUp() override {
    RunStateTest::SetUp();
    korvel::set_min_block_work(1e-9);
  }
  void TearDown() override {
    korvel::set_min_block_work(korvel::kDefaultBlockWork);
    int all = 0;
    korvel_set_threads(&all);
    RunStateTest::TearDown();
  }
};

TEST_F(ThreadsTest, EveryThreadCountGivesTheSameRun) {
  struct Case {
    const char* name;
    bool matched;
    int method;
    int human;
  };
  const Case cases[] = {{"unmatched joint fit, fixed grid", false, 0, 1},
                        {"unmatched joint fit, adaptive grid", false, 0, 2},
                        {"matched joint fit", true, 0, 1},
                        {"unmatched reference fit", false, 1, 1},
                        {"matched reference fit", true, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunInput in = model_input(16, c.matched);
    in.method = c.method;
    in.human = c.human;
    const Outcome one = run_with_threads(in, 1);
    ASSERT_GT(one.lines.size(), 100u);
    for (int threads : {2, 7}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      const Outcome many = run_with_threads(in, threads);
      EXPECT_EQ(many.lines, one.lines);
      expect_same_bits(many.purity, one.purity);
      expect_same_bits(many.result, one.result);
      expect_same_bits(many.estimates, one.estimates);
    }
  }
}

TEST_F(ThreadsTest, EveryLoopGivesTheSameBits) {
  // After a run, each parallel loop again at 1, 2 and 7 threads: the
  // likelihood on both grids, the estimators, the reference fit and the
  // deconvolution of both designs.
  RunInput in = model_input(40, false);
  in.starts = 1;
  run_with_threads(in, 1);
  const std::vector<double> fitted(p->pi, p->pi + nS);
  auto snapshot = [&fitted] {
    std::copy(fitted.begin(), fitted.end(), p->pi);
    korvel::getnormal_raw();
    korvel::gettumor_raw(0);
    korvel::getnormal_log();
    std::vector<double> v;
    for (int human : {1, 2}) {
      nHuman = human;
      v.push_back(korvel::tdistval());
    }
    korvel::getnormal_raw();
    korvel::gettumor_raw(0);
    v.push_back(nCalc);
    korvel::getpi();
    for (int s = 0; s < nS; ++s) v.push_back(p->pi[s]);
    korvel::getnormal_log();
    v.insert(v.end(), p->muT, p->muT + nG);
    v.insert(v.end(), p->varT, p->varT + nG);
    korvel::gettumor_log();
    v.insert(v.end(), p->varT, p->varT + nG);
    for (int matched : {0, 1}) {
      korvel::GetPures(0, matched);
      for (int s = 0; s < nS; ++s) v.insert(v.end(), CD[s], CD[s] + nG);
    }
    return v;
  };
  int n = 1;
  korvel_set_threads(&n);
  const std::vector<double> one = snapshot();
  for (int threads : {2, 7}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    n = threads;
    korvel_set_threads(&n);
    expect_same_bits(snapshot(), one);
  }
}

TEST_F(ThreadsTest, ThreadCountSetting) {
  int n = 0;
  korvel_set_threads(&n);
  EXPECT_GE(n, 1);  // every available core
  n = 3;
  korvel_set_threads(&n);
  EXPECT_EQ(n, 3);
  n = 1 << 20;
  korvel_set_threads(&n);
  EXPECT_EQ(n, 1024);
  n = -4;
  korvel_set_threads(&n);
  EXPECT_EQ(n, korvel::threads());
}

// The header allows the hooks and the thread count to be set from any thread
// during a run: a run whose settings another thread keeps changing gives the
// bits of the same run alone.
namespace changing {
void progress(int, int, int, double, double) {}
void quiet(int, const char*) {}
}  // namespace changing

TEST_F(ThreadsTest, SettingsMayChangeFromAnotherThreadDuringARun) {
  RunInput in = model_input(12, false);
  in.starts = 1;
  const Outcome alone = run_with_threads(in, 2);
  std::atomic<bool> done{false};
  std::thread changer([&done] {
    for (int k = 0; !done.load(); ++k) {
      korvel_set_progress(k % 2 == 0 ? nullptr : &changing::progress);
      korvel_set_output(&changing::quiet, nullptr);
      int n = 1 + k % 3;
      korvel_set_threads(&n);
    }
  });
  korvel_set_output(&changing::quiet, nullptr);
  korvel_test::RunOutput out = run_korvelft(in);
  done.store(true);
  changer.join();
  korvel_set_progress(nullptr);
  korvel_set_output(nullptr, nullptr);
  EXPECT_EQ(out.status, KORVEL_DONE);
  expect_same_bits(out.purity, alone.purity);
  expect_same_bits(out.result, alone.result);
}

TEST_F(ThreadsTest, AProcessMayForkAfterARun) {
  int n = 4;
  korvel_set_threads(&n);
  RunInput in = model_input(12, false);
  in.starts = 1;
  const Outcome parent = run_with_threads(in, 4);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(60);  // a hang ends the child instead of the test run
    const Outcome again = run_with_threads(in, 4);
    _exit(again.lines == parent.lines && again.purity == parent.purity ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}


// Loops nest without multiplying threads, and a failing block stops the
// others of its loop at their next poll; the first failure is the one
// rethrown, and no worker ever calls the host's interrupt hook.
TEST(LoopsTest, NestedLoopsStayOnTheirThreadAndAFailureStopsTheLoop) {
  int four = 4;
  korvel_set_threads(&four);
  static std::atomic<int> host_polls{0};
  static std::thread::id caller;
  caller = std::this_thread::get_id();
  korvel_set_output(nullptr, [] {
    if (std::this_thread::get_id() != caller) host_polls += 1000;
    return 0;
  });
  std::atomic<int> nested_blocks{0};
  std::vector<std::thread::id> inner(4);
  korvel::run_blocks(4, [&](int b) {
    const std::thread::id outer = std::this_thread::get_id();
    korvel::run_blocks(3, [&](int) {
      nested_blocks += std::this_thread::get_id() == outer ? 1 : 100;
      korvel::check_interrupt();
    });
    EXPECT_EQ(korvel::block_count(1000, 1e9), 1);
    inner[static_cast<std::size_t>(b)] = outer;
  });
  EXPECT_EQ(nested_blocks.load(), 12);
  EXPECT_EQ(host_polls.load(), 0);

  std::atomic<int> stopped{0};
  try {
    korvel::run_blocks(4, [&](int b) {
      if (b == 2) throw std::bad_alloc();
      for (;;) {
        try {
          korvel::check_interrupt();
        } catch (const korvel::Interrupted&) {
          ++stopped;
          throw;
        }
        std::this_thread::yield();
      }
    });
    ADD_FAILURE() << "the loop did not rethrow";
  } catch (const std::bad_alloc&) {
  }
  EXPECT_EQ(stopped.load(), 3);
  korvel_set_output(nullptr, nullptr);
}

}  // namespace
