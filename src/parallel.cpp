// Threads of the per-cell loops of a run.
//
// State: the thread count, process-wide; set by korvel_set_threads, read by
// the loops over cells. By default it is the number of cores this process may
// run on (its CPU affinity mask), so a run uses every core it is given.
#include <sched.h>

#include <thread>

#include "internal.h"

namespace korvel {
namespace {

int g_threads = 0;  // 0: not chosen yet, take every available core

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
  g_threads = requested > 0 ? requested : 0;
  return threads();
}

int threads() { return g_threads > 0 ? g_threads : available_cores(); }

}  // namespace korvel

extern "C" {

KORVEL_API void korvel_set_threads(int* n) {
  *n = korvel::guard("korvel_set_threads", 1, [&] { return korvel::set_threads(*n); });
}

}  // extern "C"
