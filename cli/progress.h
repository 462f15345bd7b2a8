// The progress display of a run, fed by the library's progress hook after
// every evaluation of the likelihood, by its bootstrap after every replicate,
// and by a clock about once a second.
//
// On a terminal each start of the fit gets one line, and so does the
// bootstrap, redrawn in place (a carriage return and an erase-to-end-of-line)
// at most ten times a second on an evaluation or replicate, every second on
// the clock, and once more when it ends. Elsewhere (a file, a pipe) there are
// no control characters: a line at least every ten seconds, and a summary
// line at the end of each. The lines read "start k of N: E evaluations, best
// log-likelihood B, T s" ("E evaluations so far" while the start runs) and
// "bootstrap: D of R replicates, T s", T being the time spent in that start
// or in the bootstrap. A start that comes back after a later one (the
// maximum-likelihood fit runs its best start on to convergence once every
// start has taken its first steps) is "the best start, run on to
// convergence", never its own line again.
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
  // The name of a start's line: "start k of N" when empty.
  using Namer = std::function<std::string(int start, int starts)>;

  Progress(DisplayMode mode, Sink sink, Namer namer = {})
      : mode_(mode), sink_(std::move(sink)), namer_(std::move(namer)) {}

  // One evaluation of the fit's likelihood: start (from 0) of starts, the
  // evaluations so far in that start, the best log-likelihood so far in that
  // start, and the seconds since the run began.
  void update(int start, int starts, int evaluations, double best, double seconds);

  // The bootstrap has done done of its replicates (0 as it begins).
  void replicate(int done, int replicates, double seconds);

  // The clock: the seconds since the run began.
  void tick(double seconds);

  // The fit is over: the last start's line is completed.
  void finish(double seconds);

 private:
  // The start index of the bootstrap's line.
  static constexpr int kBootstrap = -1;

  std::string describe(double seconds, bool running) const;
  void close_start(double seconds);
  void draw(double seconds);
  // Opens the line of start (or kBootstrap) unless it is open, then draws it
  // if it is due. The caller has closed the line of another.
  void advance(int start, double seconds);

  std::mutex lock_;
  DisplayMode mode_;
  Sink sink_;
  Namer namer_;
  bool open_ = false;   // a start (or the bootstrap) is under way and not yet closed
  bool drawn_ = false;  // the terminal line of the open start is on screen
  int start_ = 0;       // kBootstrap for the bootstrap
  int latest_ = -1;     // the latest start shown
  bool resumed_ = false;  // start_ came back after a later start
  int starts_ = 0;
  int evaluations_ = 0;  // for the bootstrap, the replicates done
  double best_ = 0.0;
  double start_began_ = 0.0;  // seconds since the run began
  double last_draw_ = 0.0;    // the last terminal draw or line
};

}  // namespace korvel_cli

#endif  // KORVEL_CLI_PROGRESS_H
