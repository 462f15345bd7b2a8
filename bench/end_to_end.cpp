// End-to-end timing of whole runs of korvelft on generated data.
//
//   end_to_end [--cases standard,adaptive,large] [--threads N]
//
// Cases (unmatched design, joint fit):
//   standard   10 normal and 50 mixed samples, 1000 genes, 2 starts, fixed grid
//   adaptive   the same with the adaptive grid
//   large      10 normal and 200 mixed samples, 4000 genes, 1 start, fixed grid
// The data come from the shared generator (workload.h); every run starts from
// the generator words 123456789, 362436069, 521288629.
// Each case runs twice, with one thread and with N threads (default: every
// core), each run in a child process of its own so that its peak memory is its
// own. It prints the wall time and peak memory of both, their ratio, the
// objective evaluations and grid points per second, and whether both runs gave
// the same bits. Last, it measures the time of one grid point of the
// likelihood beside the time of the two exponentials and three divisions each
// point needs, in this binary, and how far a loop of exponentials alone speeds
// up on this machine's threads.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "parallel.h"
#include "workload.h"

namespace {

struct Case {
  const char* name;
  int normals, mixed, genes, starts, human;
};

const Case kCases[] = {{"standard", 10, 50, 1000, 2, 1},
                       {"adaptive", 10, 50, 1000, 2, 2},
                       {"large", 10, 200, 4000, 1, 1}};

struct Measure {
  double seconds = 0;
  double peak_mib = 0;
  double evaluations = 0;
  double points = 0;
  std::uint64_t digest = 0;  // FNV-1a of the outputs and the printed lines
  int status = -1;
};

std::uint64_t g_digest = 1469598103934665603ull;
double g_evaluations = 0;
double g_points = 0;

void digest(const void* data, std::size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) g_digest = (g_digest ^ b[i]) * 1099511628211ull;
}

void on_text(int, const char* text) { digest(text, std::strlen(text)); }

void on_progress(int, int, int, double, double) {
  g_evaluations += 1;
  g_points += korvel_bench::grid_points();
}

// One run in this process (the child): returns its measures.
Measure run_once(const korvel_bench::Workload& w, const Case& c, int threads) {
  korvel_set_threads(&threads);
  korvel_set_output(on_text, nullptr);
  korvel_set_progress(on_progress);
  const int samples = c.normals + c.mixed, bits = 64, matched = 0, method = 0;
  const std::uint64_t words[3] = {123456789u, 362436069u, 521288629u};
  std::vector<double> purity(static_cast<std::size_t>(samples));
  std::vector<double> result(static_cast<std::size_t>(samples) * static_cast<std::size_t>(c.genes));
  double ref = 0;
  const auto t0 = std::chrono::steady_clock::now();
  korvelft_seeded(w.expr.data(), w.groups.data(), &samples, &c.genes, &bits, &matched, &method,
                  &ref, &c.starts, &c.human, purity.data(), result.data(), words);
  const auto t1 = std::chrono::steady_clock::now();
  Measure m;
  korvel_status(&m.status);
  m.seconds = std::chrono::duration<double>(t1 - t0).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  m.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  m.evaluations = g_evaluations;
  m.points = g_points;
  digest(purity.data(), purity.size() * sizeof(double));
  digest(result.data(), result.size() * sizeof(double));
  m.digest = g_digest;
  return m;
}

Measure run_in_child(const korvel_bench::Workload& w, const Case& c, int threads) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(3);
  std::fflush(nullptr);  // the child must not print the parent's buffered lines again
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const Measure m = run_once(w, c, threads);
    if (write(fds[1], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  Measure m;
  if (read(fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) m.status = -1;
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return m;
}

// Nanoseconds per point of tdistval at the standard size, one thread, beside
// the floor of two exponentials and three divisions per point.
void point_cost() {
  const auto w = korvel_bench::make_workload(10, 50, 1000);
  korvel_bench::load_workload(w, 1);
  int one = 1;
  korvel_set_threads(&one);
  korvel::tdistval();  // the first evaluation fills the grid cache
  const double points = korvel_bench::grid_points();
  double best_point = 1e300, best_floor = 1e300;
  std::vector<double> u(points > 0 ? static_cast<std::size_t>(points) : 1), v(u.size()),
      x(u.size());
  for (std::size_t k = 0; k < u.size(); ++k) {
    u[k] = -8.0 * static_cast<double>(k % 4096) / 4096;
    v[k] = -0.5 - 3.0 * static_cast<double>((k * 37) % 4096) / 4096;
    x[k] = 1.0 + static_cast<double>(k % 4096);
  }
  volatile double sink = 0;
  for (int rep = 0; rep < 7; ++rep) {
    auto t0 = std::chrono::steady_clock::now();
    sink = korvel::tdistval();
    auto t1 = std::chrono::steady_clock::now();
    best_point = std::min(best_point, std::chrono::duration<double, std::nano>(t1 - t0).count() / points);
    // The floor in the likelihood's own form: exponentials in one pass, the
    // chained divisions vectorised in the next.
    const double s_n = 0.7 + sink * 0.0, s_t = 1.3;
    constexpr std::size_t kChunk = 128;
    double sum = 0;
    t0 = std::chrono::steady_clock::now();
    for (std::size_t first = 0; first + kChunk <= u.size(); first += kChunk) {
      double e1[kChunk], e2[kChunk];
      for (std::size_t k = 0; k < kChunk; ++k) {
        e1[k] = std::exp(u[first + k]);
        e2[k] = std::exp(v[first + k]);
      }
#pragma omp simd
      for (std::size_t k = 0; k < kChunk; ++k) e1[k] = e1[k] / s_n / x[first + k] / s_t * e2[k];
      for (std::size_t k = 0; k < kChunk; ++k) sum += e1[k];
    }
    t1 = std::chrono::steady_clock::now();
    sink = sum;
    best_floor = std::min(best_floor, std::chrono::duration<double, std::nano>(t1 - t0).count() /
                                          static_cast<double>(u.size() / kChunk * kChunk));
  }
  std::printf("grid point: %.2f ns; two exponentials and three divisions: %.2f ns; ratio %.2f\n",
              best_point, best_floor, best_point / best_floor);
  korvel::release_run_state();
}

// The machine's own scaling: the same loop of exponentials, with no memory
// traffic and no shared data, on one thread and split over threads.
void machine_scaling(int threads) {
  auto loop = [](long n) {
    double s = 0;
    for (long i = 0; i < n; ++i) s += std::exp(-1e-7 * static_cast<double>(i));
    return s;
  };
  const long n = 40000000;
  auto timed = [&](int t) {
    double best = 1e300;
    for (int rep = 0; rep < 3; ++rep) {
      std::vector<double> out(static_cast<std::size_t>(t));
      const auto t0 = std::chrono::steady_clock::now();
      korvel::run_blocks(t, [&](int b) { out[static_cast<std::size_t>(b)] = loop(n / t); });
      const auto t1 = std::chrono::steady_clock::now();
      best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
  };
  const double one = timed(1), all = timed(threads);
  std::printf("machine: a loop of exponentials alone speeds up %.2f with %d threads (%.2f per "
              "thread)\n", one / all, threads, one / all / threads);
}

}  // namespace

int main(int argc, char** argv) {
  std::string cases = "standard,adaptive,large";
  int threads = korvel::threads();
  for (int a = 1; a + 1 < argc; a += 2) {
    if (std::strcmp(argv[a], "--cases") == 0) cases = argv[a + 1];
    if (std::strcmp(argv[a], "--threads") == 0) threads = std::atoi(argv[a + 1]);
  }
  std::printf("korvelft end to end: %d cores available, all-thread runs use %d\n",
              korvel::threads(), threads);
  for (const Case& c : kCases) {
    if (("," + cases + ",").find(std::string(",") + c.name + ",") == std::string::npos) continue;
    const auto w = korvel_bench::make_workload(c.normals, c.mixed, c.genes);
    const Measure one = run_in_child(w, c, 1);
    const Measure all = run_in_child(w, c, threads);
    std::printf("\n%s: %d normal + %d mixed samples, %d genes, %d start%s, %s grid\n", c.name,
                c.normals, c.mixed, c.genes, c.starts, c.starts == 1 ? "" : "s",
                c.human == 1 ? "fixed" : "adaptive");
    for (const Measure* m : {&one, &all}) {
      std::printf("  %2d thread%s: %8.2f s, peak %7.1f MiB, %6.0f evaluations (%.1f/s), "
                  "%.3g grid points/s%s\n",
                  m == &one ? 1 : threads, m == &one ? " " : "s", m->seconds, m->peak_mib,
                  m->evaluations, m->evaluations / m->seconds, m->points / m->seconds,
                  m->status == KORVEL_DONE ? "" : " (run failed)");
    }
    std::printf("  speed-up %.2f with %d threads (%.2f per thread); outputs %s\n",
                one.seconds / all.seconds, threads, one.seconds / all.seconds / threads,
                one.digest == all.digest ? "bit-identical" : "DIFFER");
  }
  std::printf("\n");
  point_cost();
  machine_scaling(threads);
  return 0;
}
