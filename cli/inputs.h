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
  // The data as the fit takes them: its columns in its order (the matched
  // design paired by patient, each tumor sample after its normal sample;
  // empty: every column as it stands), and for the exact likelihood's fits
  // the genes left out of it (constant_genes[g] 1: the gene's values all
  // equal among the normal samples or among the tumor samples, a normal or
  // tumor variance of 0; empty: none), whose likelihood has no maximum in
  // their normal or tumor parameters.
  std::vector<int> fit_columns;
  std::vector<char> constant_genes;
  // Warnings about the inputs, one line each: values unusually large for
  // log2 data, a patient column that the unmatched design does not use.
  std::vector<std::string> warnings;
};

// Reads and checks the inputs: the expression table, the groups table, the
// design (the matched design's pairs), the scale of the values (linear-scale
// data are refused, by the library's rule korvel_data_scale), what the
// method asks of the values (the joint and reference fits need every log2
// value to be at least 0; the exact likelihood's fits leave constant genes
// out and need one gene that is not), and the reference table when the
// method reads one. Throws InputError for a bad input and NotEnoughMemory when
// an allocation fails.
Inputs read_inputs(const Source& expr, const Source& groups, const Source& reference, Method method,
                   bool matched);

}  // namespace korvel_cli

#endif  // KORVEL_CLI_INPUTS_H
