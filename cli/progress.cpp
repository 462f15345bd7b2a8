// The progress display of the joint fit (see progress.h).
#include "progress.h"

#include <cmath>
#include <cstdio>

namespace korvel_cli {

std::string Progress::describe(double seconds) const {
  // Six decimals, as the library prints the likelihood; values far from the
  // usual range (the floor of -1e15 among them) in exponent form.
  const char* value_format = std::fabs(best_) < 1e6 ? "%.6f" : "%.6g";
  char value[48];
  std::snprintf(value, sizeof value, value_format, best_);
  char text[200];
  std::snprintf(text, sizeof text, "start %d of %d: %d evaluations, best log-likelihood %s, %.1f s",
                start_ + 1, starts_, evaluations_, value, seconds - start_began_);
  return text;
}

void Progress::close_start(double seconds) {
  if (!open_) return;
  if (mode_ == DisplayMode::kTerminal) {
    sink_("\r" + describe(seconds) + "\033[K\n");
  } else if (mode_ == DisplayMode::kLines) {
    sink_(describe(seconds) + "\n");
  }
  open_ = false;
  drawn_ = false;
  start_began_ = seconds;
}

void Progress::update(int start, int starts, int evaluations, double best, double seconds) {
  if (open_ && start != start_) close_start(seconds);
  const bool fresh = !open_;
  open_ = true;
  reported_ = true;
  start_ = start;
  starts_ = starts;
  evaluations_ = evaluations;
  best_ = best;
  if (best > best_overall_) best_overall_ = best;
  if (mode_ != DisplayMode::kTerminal) return;
  if (fresh || !drawn_ || seconds - last_draw_ >= kRedrawInterval) {
    sink_("\r" + describe(seconds) + "\033[K");
    drawn_ = true;
    last_draw_ = seconds;
  }
}

void Progress::break_line() {
  if (mode_ == DisplayMode::kTerminal && drawn_) {
    sink_("\n");
    drawn_ = false;
  }
}

void Progress::finish(double seconds) { close_start(seconds); }

}  // namespace korvel_cli
