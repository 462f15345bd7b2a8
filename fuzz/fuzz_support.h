// What the fuzz targets share: how a target reports a broken invariant, the
// check that every refusal of an input is the one-line message korvel prints,
// and the small fixed tables that the single-file targets read against.
//
// A broken invariant prints one line on standard error and aborts, which
// libFuzzer records as a crash with the input that caused it. Any exception
// other than InputError that escapes a target is a crash too: around its
// readers korvel catches InputError, and NotEnoughMemory for a failed
// allocation (which these small inputs never meet), so anything else would end
// the tool.
// State: none.
#ifndef KORVEL_FUZZ_SUPPORT_H
#define KORVEL_FUZZ_SUPPORT_H

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "korvelv1.h"
#include "tables.h"

namespace korvel_fuzz {

// The file names the targets give the readers; every message must start with
// one of them.
constexpr const char* kExprFile = "expression.tsv";
constexpr const char* kGroupsFile = "groups.tsv";
constexpr const char* kReferenceFile = "reference.tsv";

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "korvel fuzz: invariant broken: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

inline void require(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

// A refusal is one line that names the file it is about: it starts with
// "<file>: " for one of the files read, goes on with the problem, and holds no
// control character (a field quoted in it shows those as '?').
inline void check_message(const char* message, std::initializer_list<const char*> files) {
  const std::string m = message;
  bool named = false;
  for (const char* f : files) {
    const std::string prefix = std::string(f) + ": ";
    if (m.compare(0, prefix.size(), prefix) == 0 && m.size() > prefix.size()) named = true;
  }
  require(named, "a refusal does not start with the file it is about: \"" + m + "\"");
  for (char c : m) {
    const unsigned char u = static_cast<unsigned char>(c);
    require(u >= 0x20 && u != 0x7f, "a refusal holds a control character: \"" + m + "\"");
  }
}

// The reader's rule for a log2 value: a finite number whose power of two is a
// positive finite double.
inline bool log2_value_ok(double v) {
  if (!std::isfinite(v)) return false;
  const double linear = std::exp2(v);
  return std::isfinite(linear) && linear > 0.0;
}

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The matched design's pairs by patient, as the reader must take them
// (patients per sample, "" for none): every tumor sample has a patient, every
// patient one normal and one tumor sample, and where the columns pair by
// their order already (the library's rule, korvel_unpaired_tumor) they pair
// the same patients.
inline bool pairs_by_patient_ok(const std::vector<int>& codes,
                                const std::vector<std::string>& patients) {
  std::map<std::string, std::pair<int, int>> count;  // normals, tumors
  for (std::size_t s = 0; s < codes.size(); ++s) {
    if (patients[s].empty()) {
      if (codes[s] == korvel_cli::kTumor) return false;
      continue;
    }
    auto& c = count[patients[s]];
    (codes[s] == korvel_cli::kNormal ? c.first : c.second) += 1;
  }
  for (const auto& entry : count) {
    if (entry.second.first != 1 || entry.second.second != 1) return false;
  }
  if (korvel_unpaired_tumor(codes.data(), static_cast<int>(codes.size())) >= 0) return true;
  for (std::size_t s = 1; s < codes.size(); ++s) {
    if (codes[s] == korvel_cli::kTumor && patients[s] != patients[s - 1]) return false;
  }
  return true;
}

// The expression table the groups and reference targets read against: six
// samples (one with a blank inside its name, one named like a header field)
// and four genes (one whose name reads as a number).
inline const korvel_cli::Expression& fixed_expression() {
  static const korvel_cli::Expression e = korvel_cli::parse_expression(
      "gene\tN1\tN2\tT1\tT2\tT 3\tsample\n"
      "g1\t8\t8.5\t7\t7.25\t6.5\t9\n"
      "g2\t3\t3\t3\t3\t3\t3\n"
      "7\t-1\t0\t1\t2\t3\t4\n"
      "MYC\t12.5\t11\t10\t9.75\t13\t12\n",
      kExprFile);
  return e;
}

}  // namespace korvel_fuzz

#endif  // KORVEL_FUZZ_SUPPORT_H
