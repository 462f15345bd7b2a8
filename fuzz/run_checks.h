// The rules that the whole-run fuzz target (run_fuzzer.cpp) holds korvel's
// checks and run to: which cases korvel must accept, and what a completed
// run's results, output files and warnings must be.
//
// Accepted are exactly the cases whose values are all in the log2 range
// (finite, with a positive finite power of two), on a scale the library's
// rule does not refuse (korvel_expression_scale) and, but for the exact
// likelihood's fits, at least
// 0; for those fits with a gene that is not constant; whose reference (the
// reference fit's) has means in that range and variances finite and at
// least 0; and, in the matched design, whose layout pairs every tumor sample
// (the library's rule, korvel_unpaired_tumor, or by patient where the groups
// file names them). Of a completed run:
//   - every output entry the run must write is written, and no other, in the
//     user's columns whatever order the fit took them in; a tumor sample's
//     purity lies in [0, 1] or is NaN, and so do its bootstrap replicates;
//     the genes the exact likelihood's fits left out (constant) hold their
//     value and variances of 0;
//   - its intervals lie in [0, 1], the information interval holding the
//     purity (none at a bound);
//   - the result columns of the normal samples give back their input values
//     (the joint and reference fits);
//   - the fit report is the run's: its method, one start;
//   - each file korvel writes has the shape of its method (one check per
//     file, the names from korvel's own list, kResultNames);
//   - the warnings each name an output file, and those about values that are
//     not finite numbers name exactly the samples and genes that hold them.
// A broken rule aborts (fuzz_support.h).
// State: none.
#ifndef KORVEL_FUZZ_RUN_CHECKS_H
#define KORVEL_FUZZ_RUN_CHECKS_H

#include "inputs.h"
#include "run_case.h"
#include "session.h"

namespace korvel_fuzz {

// Whether korvel must accept the case.
bool must_accept(const RunCase& c);

// The checks of a completed run of inputs under settings. progress_calls:
// the evaluations the progress hook heard of; unwritten: what the run left in
// the entries it did not write (RunSettings::unwritten).
void check_results(const korvel_cli::Inputs& inputs, const korvel_cli::RunSettings& settings,
                   const korvel_cli::RunOutcome& outcome, int progress_calls, double unwritten);

}  // namespace korvel_fuzz

#endif  // KORVEL_FUZZ_RUN_CHECKS_H
