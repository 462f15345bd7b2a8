// Which method to use when, for --help (see method_figures.h).
#include "method_figures.h"

#include <sstream>

#include "bench_figures.h"

namespace korvel_cli {

// Fills lines greedily. Reading with >> splits at any whitespace, so runs of blanks or newlines in
// text count as one break, and text without words gives an empty string. Lengths are counted in
// bytes.
std::string wrap(const std::string& text, std::size_t indent, std::size_t width) {
  std::istringstream words(text);
  std::string out, line, word;
  while (words >> word) {
    // The 1 is the blank before the word, and a line of exactly width still fits: with indent 23
    // and width 79, a line of 50 characters takes a word of 5 (23 + 50 + 1 + 5 = 79), while a word
    // of 6 opens the next line. Without the test for an empty line, an overlong first word would
    // first write a line of indent alone.
    if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
      out += std::string(indent, ' ') + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  // The loop writes a line only when the next word overflows it, so the last line is still pending
  // here.
  if (!line.empty()) out += std::string(indent, ' ') + line + "\n";
  return out;
}

std::string method_figures() {
  using namespace figures;
  // The first piece is made a std::string so that each + after it joins strings and does not add
  // to a pointer.
  const std::string s = std::string("Which to use, by the accuracy benchmark (bench/README.md; ") +
                        kDraws + " draws per setting, 300 genes; RMSE of the purities): eb in "
                        "the unmatched design, above all in small cohorts: " + kEb6 +
                        " with 6 tumors, " + kEb12 + " with 12 and " + kEb30 +
                        " with 30 (8 normal samples), against ml's " + kMl6 + ", " + kMl12 +
                        " and " + kMl30 + " and the joint fit's " + kJoint6 + ", " + kJoint12 +
                        " and " + kJoint30 + "; under sample-level departures (12 tumors, 4 "
                        "normal samples) " + kEbDepartures + ", against " + kMlDepartures +
                        " and " + kJointDepartures + ", its 95% intervals holding the truth " +
                        kEbDeparturesCoverage + " of the time (ml's " + kMlDeparturesCoverage +
                        "). Its intervals are wide where there are no departures (median "
                        "width " + kEb12MedianWidth + " with 12 tumors, holding the truth " +
                        kEb12Coverage + " of the time), and it takes longer than ml (" +
                        kEb12Seconds + " s against " + kMl12Seconds +
                        " s for 12 tumors on one thread). ml in the matched design (" +
                        kMlMatched + " with 12 tumors, eb " + kEbMatched +
                        "; its intervals hold the truth " + kMlMatchedCoverage +
                        " of the time). joint only to reproduce earlier results; reference "
                        "where the tumors' profile is known (" + kReference12 +
                        " with 12 tumors, given the true one).";
  return wrap(s, 23, 79);
}

}  // namespace korvel_cli
