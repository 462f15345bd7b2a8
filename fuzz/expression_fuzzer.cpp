// Fuzz target: the expression file reader on arbitrary bytes.
//
// A refusal must be korvel's one-line message. An accepted table must be what
// the library can take: at least one sample and one gene, names that are
// neither empty nor repeated, every value a log2 value whose power of two is a
// positive finite double, in the library's sample-major layout. Written back
// as a plain table (every name quoted, every number as "%.17g") it must read
// again to the same names and the same bits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "fuzz_support.h"
#include "tables.h"

namespace {

using korvel_cli::Expression;
using korvel_fuzz::require;

std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

std::string number(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

std::string written_back(const Expression& e) {
  std::string text = "\"gene\"";
  for (const std::string& s : e.samples) text += "\t" + quoted(s);
  text += "\n";
  const std::size_t ng = e.genes.size();
  for (std::size_t g = 0; g < ng; ++g) {
    text += quoted(e.genes[g]);
    for (std::size_t s = 0; s < e.samples.size(); ++s) text += "\t" + number(e.values[s * ng + g]);
    text += "\n";
  }
  return text;
}

void check_names(const std::vector<std::string>& names, const char* what) {
  std::set<std::string> seen;
  for (const std::string& n : names) {
    require(!n.empty(), std::string("an empty ") + what + " name was accepted");
    require(seen.insert(n).second, std::string("a repeated ") + what + " name was accepted");
  }
}

void check_accepted(const Expression& e) {
  const std::size_t ns = e.samples.size();
  const std::size_t ng = e.genes.size();
  require(ns >= 1 && ng >= 1, "a table without samples or genes was accepted");
  require(e.sample_columns.size() == ns && e.gene_lines.size() == ng,
          "the columns or lines do not match the names");
  require(e.values.size() == ns * ng, "the values are not samples x genes");
  check_names(e.samples, "sample");
  check_names(e.genes, "gene");
  for (std::size_t s = 0; s < ns; ++s) {
    require(e.sample_columns[s] >= 1 && (s == 0 || e.sample_columns[s] > e.sample_columns[s - 1]),
            "sample columns are not increasing");
  }
  for (std::size_t g = 0; g < ng; ++g) {
    require(e.gene_lines[g] > e.header_line && (g == 0 || e.gene_lines[g] > e.gene_lines[g - 1]),
            "gene lines are not increasing after the header");
  }
  for (double v : e.values) {
    require(korvel_fuzz::log2_value_ok(v), "a value outside the log2 range was accepted");
  }

  Expression again;
  try {
    again = korvel_cli::parse_expression(written_back(e), "again.tsv");
  } catch (const korvel_cli::InputError& err) {
    korvel_fuzz::fail(std::string("the table written back is refused: ") + err.what());
  }
  require(again.samples == e.samples, "sample names change when written back and read again");
  require(again.genes == e.genes, "gene names change when written back and read again");
  for (std::size_t i = 0; i < e.values.size(); ++i) {
    require(korvel_fuzz::same_bits(again.values[i], e.values[i]),
            "a value changes when written back and read again");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    check_accepted(korvel_cli::parse_expression(text, korvel_fuzz::kExprFile));
  } catch (const korvel_cli::InputError& e) {
    korvel_fuzz::check_message(e.what(), {korvel_fuzz::kExprFile});
  }
  return 0;
}
