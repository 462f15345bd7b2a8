// The progress display of a run: where standard output is not a terminal, a
// line at least every ten seconds and a summary line per start and for the
// bootstrap; on a terminal, one line redrawn in place.
#include <gtest/gtest.h>

#include <string>

#include "progress.h"

namespace korvel_cli {
namespace {

struct Recorder {
  std::string text;
  Progress::Sink sink() {
    return [this](const std::string& t) { text += t; };
  }
};

// Two starts: three evaluations in the first, two in the second.
void feed(Progress& p) {
  p.update(0, 2, 1, -3.0, 0.5);
  p.update(0, 2, 2, -2.0, 0.55);
  p.update(0, 2, 3, -1.5, 1.0);
  p.update(1, 2, 1, -4.0, 1.3);
  p.update(1, 2, 2, -1.25, 3.5);
  p.finish(4.0);
}

TEST(Progress, LinesModeWritesOneSummaryPerStartWithoutControlCharacters) {
  Recorder r;
  Progress p(DisplayMode::kLines, r.sink());
  feed(p);
  EXPECT_EQ(r.text,
            "start 1 of 2: 3 evaluations, best log-likelihood -1.500000, 1.3 s\n"
            "start 2 of 2: 2 evaluations, best log-likelihood -1.250000, 2.7 s\n");
}

TEST(Progress, LinesModeWritesALineAtLeastEveryTenSecondsOfAStart) {
  Recorder r;
  Progress p(DisplayMode::kLines, r.sink());
  p.update(0, 1, 1, -3.0, 0.5);
  p.tick(9.0);
  p.update(0, 1, 2, -2.0, 10.6);  // ten seconds after the start's first evaluation
  p.tick(15.0);
  p.tick(20.7);  // a slow evaluation: the clock writes the line
  p.update(0, 1, 3, -1.5, 21.0);
  p.finish(22.0);
  EXPECT_EQ(r.text,
            "start 1 of 1: 2 evaluations so far, best log-likelihood -2.000000, 10.6 s\n"
            "start 1 of 1: 2 evaluations so far, best log-likelihood -2.000000, 20.7 s\n"
            "start 1 of 1: 3 evaluations, best log-likelihood -1.500000, 22.0 s\n");
}

TEST(Progress, TerminalModeRedrawsInPlaceAtMostTenTimesASecond) {
  Recorder r;
  Progress p(DisplayMode::kTerminal, r.sink());
  feed(p);
  // The update at 0.55 s comes too soon after the one at 0.5 s and is not drawn;
  // each start's last state is drawn when it ends.
  EXPECT_EQ(r.text,
            "\rstart 1 of 2: 1 evaluations, best log-likelihood -3.000000, 0.5 s\033[K"
            "\rstart 1 of 2: 3 evaluations, best log-likelihood -1.500000, 1.0 s\033[K"
            "\rstart 1 of 2: 3 evaluations, best log-likelihood -1.500000, 1.3 s\033[K\n"
            "\rstart 2 of 2: 1 evaluations, best log-likelihood -4.000000, 0.0 s\033[K"
            "\rstart 2 of 2: 2 evaluations, best log-likelihood -1.250000, 2.2 s\033[K"
            "\rstart 2 of 2: 2 evaluations, best log-likelihood -1.250000, 2.7 s\033[K\n");
}

TEST(Progress, TheClockRedrawsTheTerminalLineEverySecond) {
  Recorder r;
  Progress p(DisplayMode::kTerminal, r.sink());
  p.tick(0.2);  // no start yet
  p.update(0, 1, 1, -3.0, 0.5);
  p.tick(1.0);
  p.tick(1.6);
  EXPECT_EQ(r.text,
            "\rstart 1 of 1: 1 evaluations, best log-likelihood -3.000000, 0.5 s\033[K"
            "\rstart 1 of 1: 1 evaluations, best log-likelihood -3.000000, 1.6 s\033[K");
}

TEST(Progress, ValuesFarFromTheUsualRangeAreWrittenInExponentForm) {
  Recorder r;
  Progress p(DisplayMode::kLines, r.sink());
  p.update(0, 1, 4, -1e15, 0.25);
  p.finish(0.5);
  EXPECT_EQ(r.text, "start 1 of 1: 4 evaluations, best log-likelihood -1e+15, 0.5 s\n");
}

TEST(Progress, TheBootstrapFollowsTheStartsOnALineOfItsOwn) {
  Recorder r;
  // The maximum-likelihood fit's fit on all genes comes as one start more.
  Progress p(DisplayMode::kLines, r.sink(), [](int start, int) {
    return start == 1 ? std::string("all genes") : "start " + std::to_string(start + 1);
  });
  p.update(0, 2, 5, -3.0, 1.0);
  p.update(1, 2, 2, -2.5, 2.0);
  p.replicate(0, 40, 2.5);
  p.replicate(20, 40, 9.0);
  p.replicate(30, 40, 13.0);  // ten seconds into the bootstrap
  p.replicate(40, 40, 16.0);
  p.finish(16.5);
  EXPECT_EQ(r.text,
            "start 1: 5 evaluations, best log-likelihood -3.000000, 2.0 s\n"
            "all genes: 2 evaluations, best log-likelihood -2.500000, 0.5 s\n"
            "bootstrap: 30 of 40 replicates, 10.5 s\n"
            "bootstrap: 40 of 40 replicates, 14.0 s\n");
}

TEST(Progress, ABestStartRunOnAfterTheLastIsNoStartAgain) {
  Recorder r;
  Progress p(DisplayMode::kLines, r.sink());
  p.update(0, 3, 8, -2.0, 1.0);
  p.update(1, 3, 8, -1.0, 2.0);
  p.update(2, 3, 8, -3.0, 3.0);
  p.update(1, 3, 9, -0.5, 3.5);
  p.update(1, 3, 12, -0.25, 5.0);
  p.finish(5.0);
  EXPECT_EQ(r.text,
            "start 1 of 3: 8 evaluations, best log-likelihood -2.000000, 2.0 s\n"
            "start 2 of 3: 8 evaluations, best log-likelihood -1.000000, 1.0 s\n"
            "start 3 of 3: 8 evaluations, best log-likelihood -3.000000, 0.5 s\n"
            "the best start, run on to convergence: 12 evaluations, best log-likelihood "
            "-0.250000, 1.5 s\n");
}

TEST(Progress, SilentModeWritesNothing) {
  Recorder r;
  Progress p(DisplayMode::kSilent, r.sink());
  feed(p);
  p.tick(30.0);
  EXPECT_EQ(r.text, "");
  Progress none(DisplayMode::kLines, r.sink());
  none.finish(1.0);
  EXPECT_EQ(r.text, "");
}

}  // namespace
}  // namespace korvel_cli
