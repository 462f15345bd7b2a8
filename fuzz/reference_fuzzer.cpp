// Fuzz target: the reference file reader on arbitrary bytes, against a fixed
// expression table of four genes.
//
// A refusal must be korvel's one-line message naming the reference file or
// the expression file. An accepted file (its columns read by the names of its
// header, or a gene and a mean a row without one) gives the library's
// reference layout (genes x 2: the mean of gene g at g, its variance at
// genes + g) with every mean a log2 value whose power of two is a positive
// finite double and every variance a finite number that is not negative (0
// where the file gives means alone); written back as plain rows under a
// header it must read again to the same bits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tables.h"

namespace {

using korvel_fuzz::kExprFile;
using korvel_fuzz::kReferenceFile;
using korvel_fuzz::require;

std::string number(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

void check_accepted(const korvel_cli::Expression& expr, const std::vector<double>& ref) {
  const std::size_t ng = expr.genes.size();
  require(ref.size() == 2 * ng, "the reference is not genes x 2");
  for (std::size_t g = 0; g < ng; ++g) {
    require(korvel_fuzz::log2_value_ok(ref[g]), "a tumor mean outside the log2 range was accepted");
    require(std::isfinite(ref[ng + g]) && ref[ng + g] >= 0.0,
            "a tumor variance that is negative or not finite was accepted");
  }
  std::string text = "gene\ttumor_mean\ttumor_var\n";
  for (std::size_t g = 0; g < ng; ++g) {
    text += "\"" + expr.genes[g] + "\"\t" + number(ref[g]) + "\t" + number(ref[ng + g]) + "\n";
  }
  std::vector<double> again;
  try {
    again = korvel_cli::parse_reference(text, "again.tsv", expr, kExprFile);
  } catch (const korvel_cli::InputError& e) {
    korvel_fuzz::fail(std::string("the reference written back is refused: ") + e.what());
  }
  for (std::size_t i = 0; i < ref.size(); ++i) {
    require(korvel_fuzz::same_bits(again[i], ref[i]),
            "a reference value changes when written back and read again");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const korvel_cli::Expression& expr = korvel_fuzz::fixed_expression();
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<double> ref;
  try {
    ref = korvel_cli::parse_reference(text, kReferenceFile, expr, kExprFile);
  } catch (const korvel_cli::InputError& e) {
    korvel_fuzz::check_message(e.what(), {kReferenceFile, kExprFile});
    return 0;
  }
  check_accepted(expr, ref);
  return 0;
}
