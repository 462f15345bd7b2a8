// Fuzz target: the groups file reader on arbitrary bytes, against a fixed
// expression table of six samples, then the design check in both designs.
//
// A refusal must be korvel's one-line message naming the groups file or the
// expression file. An accepted file gives one code, 0 or 1, per sample of the
// expression table; written back as plain rows in reverse order it must read
// again to the same codes. The design check accepts a design only with at
// least two samples of each group and, in the matched design, every tumor
// sample right after a normal one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "korvelv1.h"
#include "tables.h"

namespace {

using korvel_fuzz::kExprFile;
using korvel_fuzz::kGroupsFile;
using korvel_fuzz::require;

bool design_ok(const std::vector<int>& groups, bool matched) {
  int normals = 0;
  int tumors = 0;
  for (int g : groups) (g == korvel_cli::kNormal ? normals : tumors) += 1;
  if (normals < 2 || tumors < 2) return false;
  // The matched layout by the library's rule, which the reader applies.
  return !matched || korvel_unpaired_tumor(groups.data(), static_cast<int>(groups.size())) < 0;
}

void check_accepted(const korvel_cli::Expression& expr, const std::vector<int>& groups) {
  require(groups.size() == expr.samples.size(), "not one group per sample");
  for (int g : groups) {
    require(g == korvel_cli::kNormal || g == korvel_cli::kTumor, "a group code is not 0 or 1");
  }
  std::string text;
  for (std::size_t s = groups.size(); s-- > 0;) {
    text += "\"" + expr.samples[s] + "\"\t" +
            (groups[s] == korvel_cli::kTumor ? "tumor" : "normal") + "\n";
  }
  std::vector<int> again;
  try {
    again = korvel_cli::parse_groups(text, "again.tsv", expr, kExprFile);
  } catch (const korvel_cli::InputError& e) {
    korvel_fuzz::fail(std::string("the groups written back are refused: ") + e.what());
  }
  require(again == groups, "the groups change when written back and read again");

  for (bool matched : {false, true}) {
    bool accepted = true;
    try {
      korvel_cli::check_design(groups, matched, expr, kExprFile, kGroupsFile);
    } catch (const korvel_cli::InputError& e) {
      korvel_fuzz::check_message(e.what(), {kExprFile, kGroupsFile});
      accepted = false;
    }
    require(accepted == design_ok(groups, matched),
            matched ? "the matched design check is wrong" : "the unmatched design check is wrong");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const korvel_cli::Expression& expr = korvel_fuzz::fixed_expression();
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<int> groups;
  try {
    groups = korvel_cli::parse_groups(text, kGroupsFile, expr, kExprFile);
  } catch (const korvel_cli::InputError& e) {
    korvel_fuzz::check_message(e.what(), {kGroupsFile, kExprFile});
    return 0;
  }
  check_accepted(expr, groups);
  return 0;
}
