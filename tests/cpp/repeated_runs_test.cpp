// Many runs in one process: changing sizes, designs and methods, each run's
// results equal to those of the same run in a fresh process. The sanitizer
// build's leak check at exit shows that runs release what they allocate.
#include <sys/wait.h>
#include <unistd.h>


#include "test_support.h"

namespace {

using korvel_test::OutputCapture;
using korvel_test::run_korvelft;
using korvel_test::RunInput;
using korvel_test::RunStateTest;

// The shape and settings of one run.
struct Shape {
  int normals, tumors, genes, matched, method, human;
};

// A small run of the given shape and settings on data drawn from the model
// (matched: each tumor sample after its patient's normal sample).
RunInput shaped_input(const Shape& sh) {
  korvel_synth::ModelSpec spec;
  spec.normals = sh.normals;
  spec.tumors = sh.tumors;
  spec.genes = sh.genes;
  spec.matched = sh.matched != 0;
  spec.seed = static_cast<std::uint64_t>(sh.normals * 131 + sh.genes);
  RunInput in = korvel_test::model_run_input(korvel_synth::draw_model_data(spec));
  in.method = sh.method;
  in.human = sh.human;
  in.starts = 1;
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
  const Shape shapes[] = {{3, 4, 6, 0, 0, 1}, {2, 2, 3, 1, 1, 1}, {5, 3, 9, 0, 1, 1},
                          {3, 3, 4, 1, 0, 1}, {4, 5, 5, 0, 0, 2}, {2, 6, 12, 0, 1, 1},
                          {3, 4, 6, 0, 0, 1}};
  for (int round = 0; round < 3; ++round) {
    for (const Shape& sh : shapes) {
      SCOPED_TRACE(testing::Message() << "round " << round << ": " << sh.normals << "+"
                                      << sh.tumors << " samples, " << sh.genes << " genes, matched "
                                      << sh.matched << ", method " << sh.method << ", human "
                                      << sh.human);
      const RunInput in = shaped_input(sh);
      const std::string here = outcome_of(in);
      if (round == 0) {
        EXPECT_EQ(here, fresh_outcome_of(in));
      }
      EXPECT_EQ(here, outcome_of(in));
    }
  }
}

}  // namespace
