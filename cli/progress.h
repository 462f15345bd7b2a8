// The progress display of the joint fit, fed by the library's progress hook
// after every evaluation and by a clock about once a second.
//
// On a terminal each random start gets one line, redrawn in place (a carriage
// return and an erase-to-end-of-line) at most ten times a second on an
// evaluation, every second on the clock, and once more when the start ends.
// Elsewhere (a file, a pipe) there are no control characters: a line at least
// every ten seconds of a start, and a summary line when it ends. The lines
// read "start k of N: E evaluations, best log-likelihood B, T s" ("E
// evaluations so far" while the start runs), T being the time spent in that
// start.
// State: the start being shown; one object per run. Its calls may come from
// two threads (the fit's and the clock's): each takes the object's lock.
#ifndef KORVEL_CLI_PROGRESS_H
#define KORVEL_CLI_PROGRESS_H

#include <functional>
#include <mutex>
#include <string>

namespace korvel_cli {

enum class DisplayMode { kTerminal, kLines, kSilent };

// Seconds between two redraws of the terminal line on evaluations, and on the
// clock.
constexpr double kRedrawInterval = 0.1;
constexpr double kClockRedrawInterval = 1.0;
// The longest a start runs without a line where standard output is no
// terminal.
constexpr double kLineInterval = 10.0;

class Progress {
 public:
  using Sink = std::function<void(const std::string&)>;

  Progress(DisplayMode mode, Sink sink) : mode_(mode), sink_(std::move(sink)) {}

  // One evaluation of the joint fit: start (from 0) of starts, the evaluations
  // so far in that start, the best log-likelihood so far in that start, and the
  // seconds since the run began.
  void update(int start, int starts, int evaluations, double best, double seconds);

  // The clock: the seconds since the run began.
  void tick(double seconds);

  // The fit is over: the last start's line is completed.
  void finish(double seconds);

 private:
  std::string describe(double seconds, bool running) const;
  void close_start(double seconds);
  void draw(double seconds);

  std::mutex lock_;
  DisplayMode mode_;
  Sink sink_;
  bool open_ = false;   // a start is under way and not yet closed
  bool drawn_ = false;  // the terminal line of the open start is on screen
  int start_ = 0;
  int starts_ = 0;
  int evaluations_ = 0;
  double best_ = 0.0;
  double start_began_ = 0.0;  // seconds since the run began
  double last_draw_ = 0.0;    // the last terminal draw or line
};

}  // namespace korvel_cli

#endif  // KORVEL_CLI_PROGRESS_H
