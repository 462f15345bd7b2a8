// The inputs of one run of korvel (see inputs.h).
#include "inputs.h"

#include <new>

namespace korvel_cli {
namespace {

LineReader open(const Source& source) {
  if (source.text != nullptr) return LineReader::from_text(*source.text, source.name);
  return LineReader::open_file(source.name);
}

// The name of a source in messages.
std::string display(const Source& source) {
  return source.text == nullptr && source.name == kStandardInput ? kStandardInputName
                                                                 : source.name;
}

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

Inputs read_inputs(const Source& expr, const Source& groups, const Source& reference, Method method,
                   bool matched) {
  const MethodInfo& m = method_info(method);
  const std::string expr_name = display(expr);
  Inputs in;
  {
    LineReader r = open(expr);
    in.expr = parse_expression(r);
  }
  const std::size_t held = in.expr.values.size() * sizeof(double);
  try {
    {
      LineReader r = open(groups);
      in.groups = parse_groups(r, in.expr, expr_name);
    }
    check_design(in.groups, matched, in.expr, expr_name, display(groups));
    const BelowZero& z = in.expr.below_zero;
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
