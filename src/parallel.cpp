// Threads of the per-cell loops of a run.
//
// A parallel loop splits its items into contiguous blocks, runs the first
// block on the calling thread and every other block on a thread of its own,
// and joins them all before it returns. Each item is computed exactly as the
// serial loop computes it, and every sum over items is formed afterwards in
// the serial order, so results are bit-identical for every thread count.
// Threads live only for the length of one loop: no thread outlives a call into
// the library, so a host may fork after a run (R's parallel workers do).
//
// State: the thread count, process-wide; set by korvel_set_threads (from any
// thread: it is an atomic word, and a run in progress takes the new count at
// its next loop), read by the loops. By default it is the number of cores this
// process may run on (its CPU affinity mask), so a run uses every core it is
// given.
//
// Loops nest: a loop started inside a block (a bootstrap replicate's fit, say)
// runs all its blocks on the thread of that block, so that threads never
// multiply. A worker thread never calls the host's hooks: check_interrupt
// there only asks whether another block of its loop has failed or been
// interrupted, and if so stops this block too, so that the loop ends promptly
// and rethrows the first failure.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include "output.h"
#include "parallel.h"

namespace korvel {
namespace {

std::atomic<int> g_threads{0};  // 0: every available core

// A block gets at least this much work (kDefaultBlockWork unless a test
// changes it).
double g_min_block_work = kDefaultBlockWork;

// More threads than this are never started, whatever is asked for.
constexpr int kMaxThreads = KORVEL_MAX_THREADS;

// The loop whose block this thread runs: how deep in loops it is, whether it
// is a worker (not the thread that called the library), and the loop's stop
// flag, raised when one of its blocks fails.
thread_local int t_depth = 0;
thread_local bool t_worker = false;
thread_local const std::atomic<bool>* t_stop = nullptr;

struct BlockScope {
  BlockScope(bool worker, const std::atomic<bool>* stop)
      : worker_(t_worker), stop_(t_stop) {
    ++t_depth;
    t_worker = t_worker || worker;
    t_stop = stop;
  }
  ~BlockScope() {
    --t_depth;
    t_worker = worker_;
    t_stop = stop_;
  }
  bool worker_;
  const std::atomic<bool>* stop_;
};

int available_cores() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace

int set_threads(int requested) {
  g_threads = requested > 0 ? std::min(requested, kMaxThreads) : 0;
  return threads();
}

int threads() {
  const int n = g_threads.load();
  return n > 0 ? n : std::min(available_cores(), kMaxThreads);
}

void run_blocks(int blocks, const std::function<void(int)>& task) {
  if (blocks <= 1 || t_depth > 0) {
    // One block, or a loop inside a block: every block on this thread, in order.
    for (int b = 0; b < blocks; ++b) task(b);
    return;
  }
  std::vector<std::exception_ptr> errors(static_cast<std::size_t>(blocks));
  std::atomic<bool> stop{false};
  std::atomic<int> first{-1};  // the block that failed first
  std::vector<std::thread> workers;
  workers.reserve(static_cast<std::size_t>(blocks - 1));
  auto guarded = [&](int b) {
    BlockScope scope(b != 0, &stop);
    try {
      task(b);
    } catch (...) {
      errors[static_cast<std::size_t>(b)] = std::current_exception();
      int none = -1;
      first.compare_exchange_strong(none, b);
      stop.store(true);
    }
  };
  for (int b = 1; b < blocks; ++b) {
    try {
      workers.emplace_back(guarded, b);
    } catch (...) {
      // No thread to be had: the calling thread takes the block itself.
      guarded(b);
    }
  }
  guarded(0);
  for (std::thread& w : workers) w.join();
  const int failed = first.load();
  if (failed >= 0) std::rethrow_exception(errors[static_cast<std::size_t>(failed)]);
}

bool on_worker_thread() { return t_worker; }

bool loop_stopped() { return t_stop != nullptr && t_stop->load(); }

int block_count(std::size_t items, double work_per_item) {
  if (t_depth > 0) return items > 0 ? 1 : 0;
  const double blocks = static_cast<double>(items) * work_per_item / g_min_block_work;
  const int cap = threads();
  if (!(blocks >= 1)) return items > 0 ? 1 : 0;
  const double bounded = std::min(blocks, static_cast<double>(std::min<std::size_t>(items, cap)));
  return std::max(1, static_cast<int>(bounded));
}

void set_min_block_work(double work) { g_min_block_work = work > 0 ? work : 1e-300; }

void parallel_for(std::size_t n, double work_per_item,
                  const std::function<void(std::size_t, std::size_t)>& body) {
  const int blocks = block_count(n, work_per_item);
  run_blocks(blocks, [&](int b) {
    const std::size_t begin = n * static_cast<std::size_t>(b) / static_cast<std::size_t>(blocks);
    const std::size_t end = n * static_cast<std::size_t>(b + 1) / static_cast<std::size_t>(blocks);
    if (begin < end) body(begin, end);
  });
}

}  // namespace korvel

extern "C" {

KORVEL_API void korvel_set_threads(int* n) {
  *n = korvel::guard("korvel_set_threads", 1, [&] { return korvel::set_threads(*n); });
}

}  // extern "C"
