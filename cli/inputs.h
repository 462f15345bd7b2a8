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
  // RNA-seq counts (--counts): expr holds their log2 counts per million,
  // made with library_size (each sample's reads over all its genes); the
  // genes of low counts (low_count_genes[g] 1; empty: none) take no part in
  // the purities.
  bool counts = false;
  std::vector<double> library_size;
  std::vector<char> low_count_genes;
  // The genes that set the purities (purity_genes[g] 1) for the exact
  // likelihood's fits, whose other genes (not constant) are fitted with the
  // purities held; empty: every gene the fit takes sets them. selected: the
  // library chose them (korvel_select_genes), with selection its report.
  std::vector<char> purity_genes;
  bool selected = false;
  KorvelSelection selection{};
  // Warnings about the inputs, one line each: values on another scale than
  // log2 expression that are not refused, a patient column that the
  // unmatched design does not use, genes that differ in one direction only.
  std::vector<std::string> warnings;
};

// What the tool makes of the data: an expression table of counts rather
// than log2 expression (--counts), the genes that set the purities (--genes
// FILE; no name: none), and whether the library chooses them (--no-select:
// not; every gene sets them).
struct GeneChoice {
  bool counts = false;
  bool tmm = false;  // the counts' library sizes times their TMM factors (--tmm)
  Source genes;
  bool select = true;
};

// Reads and checks the inputs: the expression table (or of counts, made log2
// counts per million by the library's rules), the groups table, the design
// (the matched design's pairs), the scale of the values (by the library's
// rule korvel_expression_scale: refused or warned of by name), what the
// method asks of the values (the joint and reference fits need every log2
// value to be at least 0; the exact likelihood's fits leave constant genes
// out and need one gene that is not), the genes that set the purities (the
// list of --genes, or the library's choice, korvel_select_genes), and the
// reference table when the method reads one. Throws InputError for a bad
// input and NotEnoughMemory when an allocation fails.
Inputs read_inputs(const Source& expr, const Source& groups, const Source& reference, Method method,
                   bool matched, const GeneChoice& choice = {});

}  // namespace korvel_cli

#endif  // KORVEL_CLI_INPUTS_H
