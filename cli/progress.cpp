// The progress display of a run (see progress.h).
#include "progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace korvel_cli {

// The caller holds lock_, as for the other private methods: a std::mutex cannot be locked twice by
// one thread, so none of them takes it. A line too long for text is cut short.
std::string Progress::describe(double seconds, bool running) const {
  char text[200];
  if (start_ == kBootstrap) {
    std::snprintf(text, sizeof text, "bootstrap: %d of %d replicates, %.1f s", evaluations_,
                  starts_, seconds - start_began_);
    return text;
  }
  // Six decimals, as the library prints the likelihood; values far from the
  // usual range in exponent form.
  const char* value_format = std::fabs(best_) < 1e6 ? "%.6f" : "%.6g";
  char value[48];
  std::snprintf(value, sizeof value, value_format, best_);
  const std::string name = resumed_ ? "the best start, run on to convergence"
                           : namer_ ? namer_(start_, starts_)
                                    : "start " + std::to_string(start_ + 1) + " of " +
                                          std::to_string(starts_);
  std::snprintf(text, sizeof text, "%s: %d evaluations%s, best log-likelihood %s, %.1f s",
                name.c_str(), evaluations_, running ? " so far" : "", value,
                seconds - start_began_);
  return text;
}

// The terminal line ends without a newline, so that the next carriage return overwrites it.
// kSilent prints nothing but still moves last_draw_.
void Progress::draw(double seconds) {
  if (mode_ == DisplayMode::kTerminal) {
    sink_("\r" + describe(seconds, false) + "\033[K");
    drawn_ = true;
  } else if (mode_ == DisplayMode::kLines) {
    sink_(describe(seconds, true) + "\n");
  }
  last_draw_ = seconds;
}

void Progress::close_start(double seconds) {
  if (!open_) return;
  if (mode_ == DisplayMode::kTerminal) {
    sink_("\r" + describe(seconds, false) + "\033[K\n");
  } else if (mode_ == DisplayMode::kLines) {
    sink_(describe(seconds, false) + "\n");
  }
  open_ = false;
  drawn_ = false;
  // The next line's time counts from here; the first one's counts from 0, the beginning of the
  // run.
  start_began_ = seconds;
}

void Progress::advance(int start, double seconds) {
  const bool fresh = !open_;
  open_ = true;
  start_ = start;
  // Opening counts as a draw, so off the terminal a start opened at 42 s gets no running line
  // before 52 s.
  if (fresh) last_draw_ = seconds;
  if (mode_ == DisplayMode::kTerminal) {
    if (fresh || !drawn_ || seconds - last_draw_ >= kRedrawInterval) draw(seconds);
  } else if (seconds - last_draw_ >= kLineInterval) {
    draw(seconds);
  }
}

void Progress::update(int start, int starts, int evaluations, double best, double seconds) {
  std::lock_guard<std::mutex> hold(lock_);
  // This comes before the fields below are overwritten, since the closing line still describes the
  // old start.
  if (open_ && start != start_) close_start(seconds);
  if (!open_) {
    // Decided only as a line opens: after starts 0, 1 and 2, start 1 is below latest_ = 2 and so
    // has resumed.
    resumed_ = start < latest_;
    latest_ = std::max(latest_, start);
  }
  starts_ = starts;
  evaluations_ = evaluations;
  best_ = best;
  advance(start, seconds);
}

void Progress::replicate(int done, int replicates, double seconds) {
  std::lock_guard<std::mutex> hold(lock_);
  if (open_ && start_ != kBootstrap) close_start(seconds);
  starts_ = replicates;
  evaluations_ = done;
  advance(kBootstrap, seconds);
}

void Progress::tick(double seconds) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!open_) return;
  // last_draw_ is shared with the evaluations, so a tick less than a second after one of their
  // redraws leaves the terminal alone.
  const double interval = mode_ == DisplayMode::kTerminal ? kClockRedrawInterval : kLineInterval;
  if (seconds - last_draw_ >= interval) draw(seconds);
}

void Progress::finish(double seconds) {
  std::lock_guard<std::mutex> hold(lock_);
  close_start(seconds);
}

}  // namespace korvel_cli
