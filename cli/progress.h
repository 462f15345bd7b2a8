// The progress display of the joint fit, fed by the library's progress hook.
//
// On a terminal each random start gets one line, redrawn in place (a carriage
// return and an erase-to-end-of-line) at most ten times a second and once more
// when the start ends. Elsewhere (a file, a pipe) there are no control
// characters: one summary line per start, written when the start ends. Both
// lines read "start k of N: E evaluations, best log-likelihood B, T s", T being
// the time spent in that start.
// State: the start being shown; one object per run.
#ifndef KORVEL_CLI_PROGRESS_H
#define KORVEL_CLI_PROGRESS_H

#include <functional>
#include <limits>
#include <string>

namespace korvel_cli {

enum class DisplayMode { kTerminal, kLines, kSilent };

class Progress {
 public:
  using Sink = std::function<void(const std::string&)>;

  Progress(DisplayMode mode, Sink sink) : mode_(mode), sink_(std::move(sink)) {}

  // One evaluation of the joint fit: start (from 0) of starts, the evaluations
  // so far in that start, the best log-likelihood so far in that start, and the
  // seconds since the run began.
  void update(int start, int starts, int evaluations, double best, double seconds);

  // Ends the terminal line being redrawn, so that another message (an error
  // line) starts on a fresh line. The next update draws the display anew.
  void break_line();

  // The fit is over: the last start's line is completed.
  void finish(double seconds);

  // Whether any evaluation was reported, and the highest best value of all
  // starts (a value that is not a number counts as no value).
  bool reported() const { return reported_; }
  double best_overall() const { return best_overall_; }

 private:
  std::string describe(double seconds) const;
  void close_start(double seconds);

  DisplayMode mode_;
  Sink sink_;
  bool reported_ = false;
  bool open_ = false;       // a start is under way and not yet closed
  bool drawn_ = false;      // the terminal line of the open start is on screen
  int start_ = 0;
  int starts_ = 0;
  int evaluations_ = 0;
  double best_ = 0.0;
  double start_began_ = 0.0;  // seconds since the run began
  double last_draw_ = 0.0;
  double best_overall_ = -std::numeric_limits<double>::infinity();
};

// Seconds between two redraws of the terminal line.
constexpr double kRedrawInterval = 0.1;

}  // namespace korvel_cli

#endif  // KORVEL_CLI_PROGRESS_H
