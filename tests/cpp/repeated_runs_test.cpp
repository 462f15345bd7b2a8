// Many runs in one process: changing sizes, designs and roads, each run's
// results equal to those of the same run in a fresh process. The sanitizer
// build's leak check at exit shows that runs release what they allocate.
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>

#include "test_support.h"

namespace {

using korvel_test::OutputCapture;
using korvel_test::run_korvelft;
using korvel_test::RunInput;
using korvel_test::RunStateTest;

// A small run of the given shape and settings, from a fixed generator.
RunInput shaped_input(int normals, int tumors, int genes, int matched, int opt, int human) {
  RunInput in;
  in.genes = genes;
  in.matched = matched;
  in.opt = opt;
  in.human = human;
  in.starts = 1;
  // Matched: each tumor sample after a normal one; unmatched: normals first.
  for (int i = 0; i < std::max(normals, tumors); ++i) {
    if (i < normals) in.groups.push_back(0);
    if (matched != 0 && i < tumors) in.groups.push_back(1);
  }
  if (matched == 0) in.groups.insert(in.groups.end(), static_cast<std::size_t>(tumors), 1);
  KissState s{static_cast<std::uint64_t>(normals * 131 + genes), 7, 11};
  M = std::ldexp(1.0, -64);
  for (std::size_t k = 0; k < in.groups.size() * static_cast<std::size_t>(genes); ++k) {
    in.expr.push_back(5 + 4 * korvel::kiss_uniform(s));
  }
  for (int g = 0; g < genes; ++g) in.ref.push_back(7 + korvel::kiss_uniform(s));
  in.ref.insert(in.ref.end(), static_cast<std::size_t>(genes), 0.5);
  return in;
}

// The outputs of a run as one byte string: status, purities, result matrix,
// per-gene estimates and the printed lines.
std::string outcome_of(const RunInput& in) {
  OutputCapture capture;
  korvel_test::RunOutput out = run_korvelft(in);
  std::vector<double> e(4 * static_cast<std::size_t>(in.genes));
  korvel_estimates(e.data(), e.data() + in.genes, e.data() + 2 * in.genes,
                   e.data() + 3 * in.genes);
  std::string bytes(reinterpret_cast<const char*>(&out.status), sizeof out.status);
  for (const std::vector<double>* v : {&out.purity, &out.result, &e}) {
    bytes.append(reinterpret_cast<const char*>(v->data()), v->size() * sizeof(double));
  }
  return bytes + capture.out();
}

// The same run in a child process that has made no run before.
std::string fresh_outcome_of(const RunInput& in) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    korvel::release_run_state();
    const std::string bytes = outcome_of(in);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(fds[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0) _exit(1);
      done += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string bytes;
  char buf[65536];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? bytes : "child failed";
}

using RepeatedRunsTest = RunStateTest;

TEST_F(RepeatedRunsTest, EachRunEqualsTheSameRunInAFreshProcess) {
  struct Shape {
    int normals, tumors, genes, matched, opt, human;
  };
  const Shape shapes[] = {{3, 4, 6, 0, 0, 1}, {2, 2, 3, 1, 1, 1}, {5, 3, 9, 0, 1, 1},
                          {3, 3, 4, 1, 0, 1}, {4, 5, 5, 0, 0, 2}, {2, 6, 12, 0, 1, 1},
                          {3, 4, 6, 0, 0, 1}};
  for (int round = 0; round < 3; ++round) {
    for (const Shape& sh : shapes) {
      SCOPED_TRACE(testing::Message() << "round " << round << ": " << sh.normals << "+"
                                      << sh.tumors << " samples, " << sh.genes << " genes, matched "
                                      << sh.matched << ", opt " << sh.opt << ", human " << sh.human);
      const RunInput in = shaped_input(sh.normals, sh.tumors, sh.genes, sh.matched, sh.opt, sh.human);
      const std::string here = outcome_of(in);
      if (round == 0) EXPECT_EQ(here, fresh_outcome_of(in));
      EXPECT_EQ(here, outcome_of(in));
    }
  }
}

}  // namespace
