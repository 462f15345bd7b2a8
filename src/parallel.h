// Threads of the library's loops (namespace korvel, parallel.cpp): the
// thread count and the loops that split their items into blocks, with
// results bit-identical at every thread count. Any file of src/ may include
// this.
#ifndef KORVEL_PARALLEL_H
#define KORVEL_PARALLEL_H

#include <cstddef>
#include <functional>

namespace korvel {

// Sets the number of threads of the per-cell loops (0 or less: every core the
// process may use; at most 1024) and returns the number in effect.
int set_threads(int requested);
int threads();
// Runs task(b) for b = 0 .. blocks - 1, block 0 on the calling thread and each
// other block on a thread of its own; returns when all are done and rethrows
// the exception of the block that failed first. Inside a block of another
// loop, every block runs on the calling thread. Only the calling thread may
// print or poll the interrupt hook.
void run_blocks(int blocks, const std::function<void(int)>& task);
// Whether this thread is a worker of a loop (not the thread that called the
// library), and whether another block of its loop has failed.
bool on_worker_thread();
bool loop_stopped();
// The number of blocks for items of the given work each, in units of one grid
// point of the likelihood: one per thread, but none with too little work, so
// that small loops stay on the calling thread; one inside a block of a loop.
int block_count(std::size_t items, double work_per_item);
// Runs body(begin, end) over block_count(n, work_per_item) contiguous parts of
// [0, n).
void parallel_for(std::size_t n, double work_per_item,
                  const std::function<void(std::size_t, std::size_t)>& body);
// Sets the least work of a block (tests set it tiny to split every loop, and
// back to kDefaultBlockWork).
void set_min_block_work(double work);
// The least work of a block, in units of one grid point of the likelihood
// (about 20 ns), so that starting its thread (some 30 us) is paid for many
// times over.
constexpr double kDefaultBlockWork = 20000;

}  // namespace korvel

#endif  // KORVEL_PARALLEL_H
