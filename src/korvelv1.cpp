// The entry point korvelft: one whole run, in order.
//
//  1-2. a new generator state, filled from "seed.dat" in the working directory;
//  3-6. the settings, M = 2^-bits, the opening lines;
//  7-9. a new run state (run_state.cpp);
//  10.  the loader (io.cpp);
//  11.  the proportions: the golden-section reference fit (nOpt nonzero) or the
//       multi-start joint fit (nOpt 0);
//  12-13. the final tumor and log2 normal estimates (components.cpp);
//  14.  the per-cell pure tumor expression;
//  15-16. the writer (io.cpp) and the closing line.
//
// Before step 1 the run is refused, with one line on the error channel and no
// output written, when it cannot proceed: the seed file cannot be opened, the
// joint fit is asked for fewer than one start, or the matched design has a
// mixed sample in row 0 (there is no row before it to hold its normal sample).
// An allocation failure or an interrupt by the host ends the run, releases its
// state and leaves the caller's arrays unwritten. korvel_status tells the host
// which of these happened.
#include <cmath>

#include "internal.h"

namespace korvel {
namespace {

int g_status = KORVEL_DONE;

// ln 2 as the double that M = exp(-bits * ln 2) uses; M is deliberately not an
// exact power of two.
constexpr double kLn2 = 0.6931471805599453;

bool refuse_settings(const int* groups, int samples, int opt, int starts, int matched) {
  if (opt == 0 && starts < 1) {
    print_error("korvelv1: the joint fit needs at least one random start, got %d; "
                "the run was not started\n", starts);
    return true;
  }
  if (matched != 0 && samples > 0 && groups[0] == 1) {
    print_error("korvelv1: matched design, but sample 0 is mixed and has no pure normal "
                "sample before it; the run was not started\n");
    return true;
  }
  return false;
}

void run(const double* data, const int* groups, const int* n_samples, const int* n_genes,
         const int* bits, const int* matched, const int* opt, const double* ref,
         const int* nstart, const int* human, double* pi_out, double* result) {
  KissState words{};
  if (!korvel::read_seed_file(words)) {
    print_error("korvelv1: cannot open the seed file \"seed.dat\" (it is looked for in the "
                "working directory); the run was not started\n");
    g_status = KORVEL_REFUSED;
    return;
  }
  if (refuse_settings(groups, *n_samples, *opt, *nstart, *matched)) {
    g_status = KORVEL_REFUSED;
    return;
  }
  korvel::release_run_state();

  // 1.-2.
  seed = zalloc<KissState>(1);
  *seed = words;
  // 3.
  nS = *n_samples;
  nG = *n_genes;
  nP = 1;
  nMatched = *matched;
  nOpt = *opt;
  Nstart = *nstart;
  nHuman = *human;
  // 4.
  flush_all();
  // 5.
  const int b = *bits;
  M = std::exp(-b * kLn2);
  // 6.
  print(" Under %d bit computer machine\n", b);
  print(" Our sample consist of %d subjects with %d genes\n", nS, nG);
  print(" Sample is matched(1)/unmatched(0) without %d\n", nMatched);
  // 7.-8.
  korvel::allocate_run_state();
  print("Step 1:Initialization is over\n");
  // 9.
  korvel::initialSet(p);
  korvel::ReSet(p);
  // 10.
  korvel::load_data(data, groups, ref);
  // 11. A run without mixed samples has no proportion to fit.
  if (nOpt != 0) {
    korvel::getnormal_raw();
    korvel::getpi();
  } else {
    print("Step 2:Data loading is over\n");
    if (!korvel::mixed_samples().empty()) korvel::check_joint_nelder();
    print("Step 3:Optimization is over \n");
    // Every evaluation of the fit's objective leaves the log2 normal estimates.
    korvel::getnormal_raw();
  }
  // 12.-13.
  korvel::gettumor_raw(nMatched);
  korvel::getnormal_log();
  // 14.
  korvel::GetPures(0, nMatched);
  // 15.-16.
  korvel::saveFiles(pi_out, result);
  print("Step 4: Save Files : \n");
  g_status = KORVEL_DONE;
}

}  // namespace

void korvelft(const double* data, const int* groups, const int* n_samples, const int* n_genes,
              const int* bits, const int* matched, const int* opt, const double* ref,
              const int* nstart, const int* human, double* pi_out, double* result) noexcept {
  try {
    run(data, groups, n_samples, n_genes, bits, matched, opt, ref, nstart, human, pi_out,
        result);
    return;
  } catch (const Interrupted&) {
    print_error("korvelv1: the run was interrupted; no output was written\n");
    g_status = KORVEL_INTERRUPTED;
  } catch (const std::bad_alloc&) {
    print_error("korvelv1: out of memory during the run; no output was written\n");
    g_status = KORVEL_FAILED;
  } catch (...) {
    print_error("korvelv1: the run failed; no output was written\n");
    g_status = KORVEL_FAILED;
  }
  // A run that did not complete leaves no half-built state behind.
  korvel::release_run_state();
}

void korvel_estimates(double* normal_mean, double* normal_var, double* tumor_mean,
                      double* tumor_var) {
  if (p == nullptr) return;
  for (int g = 0; g < nG; ++g) {
    normal_mean[g] = p->muN[g];
    normal_var[g] = p->varN[g];
    tumor_mean[g] = p->muT[g];
    tumor_var[g] = p->varT[g];
  }
}

int status() { return g_status; }

}  // namespace korvel

extern "C" {

KORVEL_API void korvelft(const double* data, const int* groups, const int* n_samples,
                         const int* n_genes, const int* bits, const int* matched,
                         const int* opt, const double* ref, const int* nstart,
                         const int* human, double* pi_out, double* result) {
  korvel::korvelft(data, groups, n_samples, n_genes, bits, matched, opt, ref, nstart, human,
                   pi_out, result);
}

KORVEL_API void korvel_estimates(double* normal_mean, double* normal_var, double* tumor_mean,
                                 double* tumor_var) {
  korvel::guard_void("korvel_estimates", [&] {
    korvel::korvel_estimates(normal_mean, normal_var, tumor_mean, tumor_var);
  });
}

KORVEL_API void korvel_status(int* status) { *status = korvel::status(); }

}  // extern "C"
