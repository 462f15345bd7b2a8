// The help's paragraph of the benchmark's figures: wrapped to the option
// column, every figure read from bench/README.md's tables.
#include "method_figures.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace korvel_cli {
namespace {

TEST(Wrap, FillsLinesUpToTheWidthAfterTheIndent) {
  EXPECT_EQ(wrap("a bb ccc  dddd", 2, 7), "  a bb\n  ccc\n  dddd\n");
  EXPECT_EQ(wrap("a muchtoolongword b", 2, 7), "  a\n  muchtoolongword\n  b\n");
  EXPECT_EQ(wrap("", 2, 7), "");
}

TEST(MethodFigures, StandInTheOptionColumnWithEveryFigureFilledIn) {
  const std::string text = method_figures();
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    EXPECT_LE(line.size(), 79u) << line;
    EXPECT_EQ(line.compare(0, 24, std::string(23, ' ') + line[23]), 0) << line;
    EXPECT_NE(line[23], ' ') << line;
  }
  // A figure the generator did not fill in would read "@KORVEL_FIG_...@".
  EXPECT_EQ(text.find('@'), std::string::npos);
  EXPECT_NE(text.find("draws per setting"), std::string::npos);
}

}  // namespace
}  // namespace korvel_cli
