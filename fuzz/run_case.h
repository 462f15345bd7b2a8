// The case of one input of the whole-run fuzz target (run_fuzzer.cpp): a
// small data set drawn from the model by the shared generator
// (synth/model_data.h) and spoilt, the settings of its run, and korvel's
// input files of it.
//
// The input steers 2 to 6 normal and 2 to 6 tumor samples, 1 to 8 genes, the
// generator's seed, and the samples' order (normal samples first, the
// matched design's pairs, or any order). Then it spoils the draw: values
// replaced by NaN, infinities, values too large or too small for the linear
// scale, values below 0, huge and tiny ones that still fit, zeros and
// subnormals; genes whose values are all equal, and genes with no variance
// among the normal or the tumor samples. It picks the design, the method
// (joint fit; reference fit, the reference being the draw's true tumor means
// and variances with spoilt variances of its own; or, one input in four, the
// exact likelihood's fits, half of them the empirical-Bayes fit, whose fits
// take longer), the integration mode, 1 or 2 threads, the seed of the starts
// and, for one input in eight, a bootstrap of two replicates; the matched
// design takes the reference or the exact likelihood's fits, as korvel
// refuses the joint fit there. For half the inputs the groups file names
// each sample's patient (N0k and T0k are patient Pk), and for half of those
// the columns are shuffled, for the matched design to pair by patient.
//
// The bytes are read in a fixed order, and what came later to the target
// (the maximum-likelihood fit, the bootstrap, then the empirical-Bayes fit
// and the patients) is read last, so that the inputs of the committed corpus
// keep drawing the cases they were made for.
// State: none.
#ifndef KORVEL_FUZZ_RUN_CASE_H
#define KORVEL_FUZZ_RUN_CASE_H

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "session.h"

namespace korvel_fuzz {

struct RunCase {
  // Per sample in column order: its group code and name, and its patient
  // (empty: no patient column; "" or "NA" in it: none).
  std::vector<int> groups;
  std::vector<std::string> names;
  std::vector<std::string> patients;
  int genes = 0;
  std::vector<double> values;  // sample s, gene g at s * genes + g (spoilt)
  std::vector<double> means, variances;  // the reference, per gene (spoilt)
  // korvel's input files of the case.
  std::string expr_text, groups_text, reference_text;
  // The run: method, design, one start, integration, seed, bootstrap.
  korvel_cli::RunSettings settings;
  bool adaptive = false;  // adaptive integration (settings.integration 2)
  int threads = 1;
  // Run again on two threads with the smallest blocks, and once more after.
  bool check_threads = false;
};

// Reads the case from the input's bytes.
RunCase build_case(FuzzedDataProvider& in);

// With KORVEL_FUZZ_SHOW set in the environment: the case's settings as a
// korvel command line and its files, on standard error, so that a failing
// input can be written down and run by hand.
void show_case(const RunCase& c);

}  // namespace korvel_fuzz

#endif  // KORVEL_FUZZ_RUN_CASE_H
