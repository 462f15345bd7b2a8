// Output of the library (namespace korvel, output.cpp): progress and error
// lines, the host's interrupt hook and its progress hook. output.cpp is the
// only file that writes to a stream. Any file of src/ may include this.
#ifndef KORVEL_OUTPUT_H
#define KORVEL_OUTPUT_H

#include <exception>

#include "base.h"

namespace korvel {

// Thrown by check_interrupt when the host's interrupt hook asks to stop.
struct Interrupted : std::exception {
  const char* what() const noexcept override { return "interrupted"; }
};

void print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void print_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void flush_all();
void set_output(KorvelWriteFn write, KorvelInterruptFn interrupted);
// Asks the host's interrupt hook (calling thread only, at most about every
// 50 ms) and throws Interrupted if it answers yes.
void check_interrupt();
void set_progress(KorvelProgressFn progress);
// While one lives, the progress lines (channel KORVEL_CHANNEL_OUT) and the
// progress hook are silent on the thread that made it (worker threads never
// report progress); error lines still go out. For runs made inside the
// library, such as bootstrap replicates.
class QuietOutput {
 public:
  QuietOutput();
  ~QuietOutput();
  QuietOutput(const QuietOutput&) = delete;
  QuietOutput& operator=(const QuietOutput&) = delete;
};
// Forwards one evaluation of the joint fit to the host's progress hook, if any.
void report_progress(int start, int starts, int evaluations, double value, double best);

}  // namespace korvel

#endif  // KORVEL_OUTPUT_H
