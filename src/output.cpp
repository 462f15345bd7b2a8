// Output of the library: progress lines, error lines and the host's interrupt hook.
//
// This is the only file that writes to a stream. By default progress goes to
// standard output through std::vprintf and errors to standard error; a host
// (the R package) may route both through a write function of its own, and may
// give an interrupt hook that the long loops of a run poll on the calling thread.
// The R build compiles this file with KORVEL_NO_STANDARD_STREAMS (src/Makevars):
// a package's compiled code must not touch stdout or stderr, so there the
// library has no default streams at all, and its lines reach R's console only
// through the write hook that the package installs when it loads (the same
// text, byte for byte); with no hook installed they are dropped.
// State: the output, interrupt and progress hooks and the time of the last
// poll, process-wide. Each is an atomic word: a host may set a hook from any
// thread, even during a run, and every print, poll and progress report reads
// the hook once, so it calls either the old hook or the new one, never a torn
// pointer or one cleared between the test and the call. The count of live
// QuietOutput objects is per thread, so that a bootstrap muting its replicates
// on one thread leaves a run on another thread audible.
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "output.h"
#include "parallel.h"

namespace korvel {
namespace {

std::atomic<KorvelWriteFn> g_write{nullptr};
std::atomic<KorvelInterruptFn> g_interrupted{nullptr};
std::atomic<KorvelProgressFn> g_progress{nullptr};
// steady_clock ticks of the last poll; 0 (the clock's epoch) before the first.
std::atomic<std::chrono::steady_clock::rep> g_last_poll{0};
thread_local int t_quiet = 0;  // live QuietOutput objects of this thread

// The hook is asked at most this often, so polling costs nothing measurable
// even in loops that call check_interrupt once per cell.
constexpr auto kPollInterval = std::chrono::milliseconds(50);

void vwrite(int channel, const char* fmt, std::va_list ap) {
  const KorvelWriteFn write = g_write.load();
  if (write == nullptr) {
#ifndef KORVEL_NO_STANDARD_STREAMS
    if (channel == KORVEL_CHANNEL_OUT) {
      std::vprintf(fmt, ap);
    } else {
      std::vfprintf(stderr, fmt, ap);
    }
#endif
    return;
  }
  char small[512];
  std::va_list again;
  va_copy(again, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  if (n < 0) {
    va_end(again);
    return;
  }
  if (static_cast<std::size_t>(n) < sizeof small) {
    write(channel, small);
  } else {
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(&big[0], big.size(), fmt, again);
    write(channel, big.c_str());
  }
  va_end(again);
}

}  // namespace

void print(const char* fmt, ...) {
  if (t_quiet > 0) return;
  std::va_list ap;
  va_start(ap, fmt);
  vwrite(KORVEL_CHANNEL_OUT, fmt, ap);
  va_end(ap);
}

void print_error(const char* fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  vwrite(KORVEL_CHANNEL_ERR, fmt, ap);
  va_end(ap);
}

// The R build's text goes through the write hook, which flushes R's console.
void flush_all() {
#ifndef KORVEL_NO_STANDARD_STREAMS
  std::fflush(nullptr);
#endif
}

void set_output(KorvelWriteFn write, KorvelInterruptFn interrupted) {
  g_write.store(write);
  g_interrupted.store(interrupted);
  g_last_poll.store(0);
}

void check_interrupt() {
  // A block stops when another block of its loop has failed; a worker thread
  // never calls the host.
  if (loop_stopped()) throw Interrupted();
  if (on_worker_thread()) return;
  const KorvelInterruptFn interrupted = g_interrupted.load();
  if (interrupted == nullptr) return;
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const auto last = std::chrono::steady_clock::duration(g_last_poll.load());
  if (last.count() != 0 && now - last < kPollInterval) return;
  g_last_poll.store(now.count());
  if (interrupted() != 0) throw Interrupted();
}

void set_progress(KorvelProgressFn progress) { g_progress.store(progress); }

QuietOutput::QuietOutput() { ++t_quiet; }
QuietOutput::~QuietOutput() { --t_quiet; }

void report_progress(int start, int starts, int evaluations, double value, double best) {
  // A worker thread never calls the host (its blocks are a muted bootstrap's
  // replicates).
  if (t_quiet > 0 || on_worker_thread()) return;
  const KorvelProgressFn progress = g_progress.load();
  if (progress != nullptr) progress(start, starts, evaluations, value, best);
}

void report_exception(const char* routine) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    print_error("korvelv1: %s: out of memory\n", routine);
  } catch (const Interrupted&) {
    print_error("korvelv1: %s: interrupted\n", routine);
  } catch (const std::exception& e) {
    print_error("korvelv1: %s: %s\n", routine, e.what());
  } catch (...) {
    print_error("korvelv1: %s: unexpected failure\n", routine);
  }
}

}  // namespace korvel

extern "C" {

KORVEL_API void korvel_set_output(KorvelWriteFn write, KorvelInterruptFn interrupted) {
  korvel::set_output(write, interrupted);
}

KORVEL_API void korvel_set_progress(KorvelProgressFn progress) {
  korvel::set_progress(progress);
}

}  // extern "C"
