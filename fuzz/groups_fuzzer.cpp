// Fuzz target: the groups file reader on arbitrary bytes, against a fixed
// expression table of six samples, then the design check in both designs.
//
// A refusal must be korvel's one-line message naming the groups file or the
// expression file. An accepted file gives one code, 0 or 1, per sample of the
// expression table, and a patient per sample or none at all; written back as
// plain rows in reverse order it must read again to the same codes and
// patients. The design check accepts a design only with at least two samples
// of each group and, in the matched design, every tumor sample paired: by
// patient (each patient one normal and one tumor sample, and columns that
// pair by their order pairing the same patients), where the file names
// patients, else right after a normal sample; and the columns it gives the
// fit put each tumor sample right after its patient's normal sample, the
// normal samples of no patient first, every sample once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "korvelv1.h"
#include "result_files.h"
#include "tables.h"

namespace {

using korvel_fuzz::kExprFile;
using korvel_fuzz::kGroupsFile;
using korvel_fuzz::require;

bool design_ok(const korvel_cli::Groups& g, bool matched) {
  const std::vector<int>& codes = g.codes;
  int normals = 0;
  int tumors = 0;
  for (int c : codes) (c == korvel_cli::kNormal ? normals : tumors) += 1;
  if (normals < 2 || tumors < 2) return false;
  if (!matched) return true;
  // The matched layout by the library's rule, which the reader applies.
  if (!g.patients.empty()) return korvel_fuzz::pairs_by_patient_ok(codes, g.patients);
  return korvel_unpaired_tumor(codes.data(), static_cast<int>(codes.size())) < 0;
}

// The fit's columns of a design paired by patient.
void check_columns(const korvel_cli::Groups& g, const std::vector<int>& columns) {
  if (g.patients.empty()) {
    require(columns.empty(), "columns reordered without patients");
    return;
  }
  std::vector<int> seen = columns;
  std::sort(seen.begin(), seen.end());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    require(seen[i] == static_cast<int>(i) && seen.size() == g.codes.size(),
            "the fit's columns are not every sample once");
  }
  bool pairs_begun = false;
  int last_tumor = -1;
  for (std::size_t k = 0; k < columns.size(); ++k) {
    const std::size_t s = static_cast<std::size_t>(columns[k]);
    if (g.codes[s] == korvel_cli::kTumor) {
      require(k > 0, "a tumor sample first among the fit's columns");
      const std::size_t n = static_cast<std::size_t>(columns[k - 1]);
      require(g.codes[n] == korvel_cli::kNormal && g.patients[n] == g.patients[s],
              "a tumor sample does not follow its patient's normal sample");
      require(columns[k] > last_tumor, "the pairs are not in the order of their tumor samples");
      last_tumor = columns[k];
    } else if (g.patients[s].empty()) {
      require(!pairs_begun, "a normal sample of no patient after the pairs");
    } else {
      pairs_begun = true;
    }
  }
}

void check_accepted(const korvel_cli::Expression& expr, const korvel_cli::Groups& groups) {
  require(groups.codes.size() == expr.samples.size(), "not one group per sample");
  require(groups.patients.empty() || groups.patients.size() == expr.samples.size(),
          "not one patient per sample");
  for (int g : groups.codes) {
    require(g == korvel_cli::kNormal || g == korvel_cli::kTumor, "a group code is not 0 or 1");
  }
  std::string text;
  for (std::size_t s = groups.codes.size(); s-- > 0;) {
    text += "\"" + expr.samples[s] + "\"\t" +
            (groups.codes[s] == korvel_cli::kTumor ? "tumor" : "normal") +
            (groups.patients.empty() ? "" : "\t" + korvel_cli::format_name(groups.patients[s])) +
            "\n";
  }
  korvel_cli::Groups again;
  try {
    again = korvel_cli::parse_groups(text, "again.tsv", expr, kExprFile);
  } catch (const korvel_cli::InputError& e) {
    korvel_fuzz::fail(std::string("the groups written back are refused: ") + e.what());
  }
  require(again.codes == groups.codes && again.patients == groups.patients,
          "the groups change when written back and read again");

  for (bool matched : {false, true}) {
    bool accepted = true;
    std::vector<int> columns;
    try {
      columns = korvel_cli::check_design(groups, matched, expr, kExprFile, kGroupsFile);
    } catch (const korvel_cli::InputError& e) {
      korvel_fuzz::check_message(e.what(), {kExprFile, kGroupsFile});
      accepted = false;
    }
    require(accepted == design_ok(groups, matched),
            matched ? "the matched design check is wrong" : "the unmatched design check is wrong");
    if (accepted && matched) check_columns(groups, columns);
    if (accepted && !matched) require(columns.empty(), "unmatched columns reordered");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const korvel_cli::Expression& expr = korvel_fuzz::fixed_expression();
  const std::string text(reinterpret_cast<const char*>(data), size);
  korvel_cli::Groups groups;
  try {
    groups = korvel_cli::parse_groups(text, kGroupsFile, expr, kExprFile);
  } catch (const korvel_cli::InputError& e) {
    korvel_fuzz::check_message(e.what(), {kGroupsFile, kExprFile});
    return 0;
  }
  check_accepted(expr, groups);
  return 0;
}
