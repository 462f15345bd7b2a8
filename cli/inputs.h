// The inputs of one run of korvel, read and checked in korvel's order, as the
// tool and its fuzzers read them.
// State: none.
#ifndef KORVEL_CLI_INPUTS_H
#define KORVEL_CLI_INPUTS_H

#include <string>
#include <vector>

#include "options.h"
#include "tables.h"

namespace korvel_cli {

// Where an input table comes from: the file at name (standard input for
// kStandardInput), or text held in memory (tests, fuzzers) that messages call
// name.
struct Source {
  std::string name;
  const std::string* text = nullptr;
};

struct Inputs {
  Expression expr;
  std::vector<int> groups;
  std::vector<double> reference;  // empty unless the method reads one
};

// Reads and checks the inputs: the expression table, the groups table, the
// design, what the method asks of the values (the joint and reference fits
// need every log2 value to be at least 0), and the reference table when the
// method reads one. Throws InputError for a bad input and NotEnoughMemory when
// an allocation fails.
Inputs read_inputs(const Source& expr, const Source& groups, const Source& reference, Method method,
                   bool matched);

}  // namespace korvel_cli

#endif  // KORVEL_CLI_INPUTS_H
