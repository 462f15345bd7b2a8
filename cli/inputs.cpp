// The inputs of one run of korvel (see inputs.h).
#include "inputs.h"

#include <cstdio>
#include <new>

#include "korvelv1.h"

namespace korvel_cli {
namespace {

// Text held in memory takes precedence; the source's name then serves as the reader's label and is
// not opened as a path.
LineReader open(const Source& source) {
  if (source.text != nullptr) return LineReader::from_text(*source.text, source.name);
  return LineReader::open_file(source.name);
}

// The name of a source in messages.
std::string display(const Source& source) {
  // The standard-input name is replaced only when there is no in-memory text, since a text source
  // may bear the same name without being read from there.
  return source.text == nullptr && source.name == kStandardInput ? kStandardInputName
                                                                 : source.name;
}

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The format must take exactly one double. Output beyond 47 characters is cut off, not written
// past the buffer.
std::string number_text(double v, const char* format) {
  char text[48];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

// The scale of the values, by the library's rule: linear-scale expression is
// refused, unusually large log2 values are warned about.
void check_scale(const Expression& e, const std::string& file, std::vector<std::string>& warnings) {
  // Linear-scale data ends the run with an InputError, while large values only add to warnings and
  // the run goes on.
  double largest = 0.0;
  double skew = 0.0;
  const int scale =
      korvel_data_scale(e.values.data(), static_cast<long>(e.values.size()), &largest, &skew);
  if (scale == KORVEL_SCALE_LINEAR) {
    throw InputError(file + ": the values look like linear-scale expression: the largest is " +
                     number_text(largest, "%g") +
                     " and they are heavily right-skewed ((q99 - q50) / (q50 - q1) = " +
                     number_text(skew, "%.3g") +
                     "); korvel expects log2 expression: for counts or TPM give log2(x + 1)");
  }
  if (scale == KORVEL_SCALE_LARGE) {
    warnings.push_back(file + ": the largest value is " + number_text(largest, "%g") +
                       ", unusually large for log2 expression (2^" +
                       number_text(korvel_rule_threshold(KORVEL_RULE_LINEAR_MAX), "%g") +
                       " is about 10^9); check the scale of the data");
  }
}

// Genes whose values are all equal among the normal samples or among the
// tumor samples, which the exact fits leave out (korvel_constant_genes, as
// the R package): 1 per such gene.
std::vector<char> constant_genes(const Expression& e, const std::vector<int>& groups) {
  // The library call fills an array of int, which is then narrowed to one char per gene, in the
  // order of e.genes.
  std::vector<int> flags(e.genes.size());
  korvel_constant_genes(e.values.data(), groups.data(), static_cast<int>(groups.size()),
                        static_cast<int>(e.genes.size()), flags.data(), nullptr, nullptr);
  return std::vector<char>(flags.begin(), flags.end());
}

}  // namespace

// The expression table is read first because the groups and the reference are both parsed against
// it. Input problems found here leave as InputError, and a method's own demands are checked only
// after the design and the scale.
Inputs read_inputs(const Source& expr, const Source& groups, const Source& reference, Method method,
                   bool matched) {
  const MethodInfo& m = method_info(method);
  const std::string expr_name = display(expr);
  Inputs in;
  {
    LineReader r = open(expr);
    in.expr = parse_expression(r);
  }
  // Taken before the try block, so that the handler can still say how much the expression values
  // occupy. Running out of memory while parsing the expression itself is not caught here.
  const std::size_t held = in.expr.values.size() * sizeof(double);
  try {
    Groups read;
    {
      LineReader r = open(groups);
      read = parse_groups(r, in.expr, expr_name);
    }
    in.groups = read.codes;
    // The design check needs the parsed groups with their patients, of which only the codes are
    // kept in the result.
    in.fit_columns = check_design(read, matched, in.expr, expr_name, display(groups));
    if (!matched && !read.patients.empty()) {
      in.warnings.push_back(display(groups) +
                            ": its third column names each sample's patient, which pairs the "
                            "samples in the matched design only (--design matched); this "
                            "unmatched run does not use it");
    }
    // This comes before the check for negative values, so a linear-scale table is reported as such
    // even if it also holds values below 0.
    check_scale(in.expr, expr_name, in.warnings);
    const BelowZero& z = in.expr.below_zero;
    // Only the recorded value is located in the message, and the rest are counted: with a count of
    // 3 it adds that 2 other values are below 0 too.
    if (m.needs_log2_from_0 && z.count > 0) {
      throw InputError(locate(
          expr_name, z.line, z.column,
          shown(z.text) + " is below 0 (gene " + shown(in.expr.genes[z.gene]) + ", sample " +
              shown(in.expr.samples[z.sample]) +
              (z.count > 1
                   ? "; " + plural(z.count - 1, "other value is", "other values are") + " too"
                   : "") +
              "): the " + m.fit +
              " needs log2 values of at least 0, that is linear values "
              "of at least 1; for counts or TPM give log2(x + 1)"));
    }
    if (m.exact) {
      in.constant_genes = constant_genes(in.expr, in.groups);
      std::size_t constant = 0;
      for (char c : in.constant_genes) constant += c != 0 ? 1 : 0;
      // If each gene is flagged, the fit would have none left, so the run stops here.
      if (constant == in.constant_genes.size()) {
        throw InputError(expr_name + ": every gene's values are all equal among the normal "
                         "samples or among the tumor samples, so no gene can inform the "
                         "purities");
      }
      // An empty vector stands for no gene left out, as informative_genes also reads it, so later
      // code can test emptiness instead of searching the flags.
      if (constant == 0) in.constant_genes.clear();
    }
    // The reference source is opened only for a method that needs it; otherwise it is never
    // touched and in.reference keeps its initial state.
    if (m.needs_reference) {
      LineReader r = open(reference);
      in.reference = parse_reference(r, in.expr, expr_name);
    }
  } catch (const std::bad_alloc&) {
    throw NotEnoughMemory("not enough memory to read the groups and reference beside the " +
                          megabytes(held) + " of values of " + expr_name);
  }
  return in;
}

}  // namespace korvel_cli
