// The entry points korvelft and korvelft_seeded: one whole run, in order.
//
//   a new generator state, from "seed.dat" in the working directory (korvelft)
//   or from the caller's three words (korvelft_seeded); the settings, M =
//   2^-bits and the opening lines; a new run state (run_state.cpp); the loader
//   (io.cpp); the proportions, by the golden-section reference fit (nOpt
//   nonzero) or the multi-start joint fit (nOpt 0); the final tumor and log2
//   normal estimates (components.cpp); the per-cell pure tumor expression; the
//   writer (io.cpp) and the closing line.
//
// Before anything is allocated the run is refused, with one line on the error
// channel and no output written, when it cannot proceed: another run is in
// progress in this process (the run state is process-wide), the seed file
// cannot be opened, the joint fit is asked for fewer than one start, or the
// matched design has a mixed sample in row 0 (there is no row before it to
// hold its normal sample). An allocation failure or an interrupt by the host
// ends the run, releases its state and leaves the caller's arrays unwritten.
// korvel_status tells the calling thread which of these happened.
#include <atomic>
#include <cmath>

#include "output.h"
#include "run_state.h"

namespace korvel {
namespace {

// How the calling thread's last run ended; per thread, so that a run refused
// as busy does not overwrite the status of the run in progress.
thread_local int g_status = KORVEL_DONE;

// Set for the length of a run: the run state is process-wide, so a second run
// while one is in progress (on another thread) is refused.
std::atomic<bool> g_running{false};


bool refuse_settings(const int* groups, int samples, int method, int starts, int matched) {
  if (method == 0 && starts < 1) {
    print_error("korvelv1: the joint fit needs at least one random start, got %d; "
                "the run was not started\n", starts);
    return true;
  }
  // The matched design reads the row before each mixed sample, whatever its
  // group: only a mixed sample in the first row has none, so only that
  // layout is refused here. The front ends check the whole layout first
  // (korvel_unpaired_tumor).
  if (matched != 0 && samples > 0 && groups[0] == 1) {
    print_error("korvelv1: matched design, but sample 0 is mixed and has no pure normal "
                "sample before it; the run was not started\n");
    return true;
  }
  return false;
}

}  // namespace

RunSlot::RunSlot() : acquired_(!g_running.exchange(true)) {}
RunSlot::~RunSlot() {
  if (acquired_) g_running.store(false);
}

void set_status(int status) { g_status = status; }

void release_run() {
  release_run_state();
  release_likelihood_cache();
}

// The run itself, from the generator state words; the seed file, if any, has
// been read.
void run_from_words(const double* data, const int* groups, const int* n_samples,
                    const int* n_genes, const int* bits, const int* matched, const int* method,
                    const double* ref, const int* nstart, const int* human, double* pi_out,
                    double* result, const KissState& words) {
  if (refuse_settings(groups, *n_samples, *method, *nstart, *matched)) {
    g_status = KORVEL_REFUSED;
    return;
  }
  release_run();
  report_begin_run(*n_samples);

  // A new generator state holding the words.
  seed = zalloc<KissState>(1);
  *seed = words;
  // The settings.
  nS = *n_samples;
  nG = *n_genes;
  nP = 1;
  nMatched = *matched;
  nOpt = *method;
  Nstart = *nstart;
  nHuman = *human;
  flush_all();
  const int b = *bits;
  M = std::exp(-b * kLn2);
  // The opening lines.
  print(" Under %d bit computer machine\n", b);
  print(" Our sample consist of %d subjects with %d genes\n", nS, nG);
  print(" Sample is matched(1)/unmatched(0) without %d\n", nMatched);
  korvel::allocate_run_state();
  print("Step 1:Initialization is over\n");
  korvel::initialSet(p);
  korvel::ReSet(p);
  korvel::load_data(data, groups, ref);
  // The proportions. A run without mixed samples has no proportion to fit.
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
  // The final estimates from the settled proportions: the tumor component
  // needs the linear normal means, the deconvolution the log2 estimates.
  korvel::gettumor_raw(nMatched);
  korvel::getnormal_log();
  korvel::GetPures(0, nMatched);
  korvel::saveFiles(pi_out, result);
  print("Step 4: Save Files : \n");
  report_completed_run(nOpt != 0 ? 1 : 0, nCalc,
                       static_cast<long long>(korvel::mixed_samples().size()) * nG);
  g_status = KORVEL_DONE;
}

namespace {

// A run from the given words, or, when words is null, from the seed file.
void guarded_run(const double* data, const int* groups, const int* n_samples,
                 const int* n_genes, const int* bits, const int* matched, const int* method,
                 const double* ref, const int* nstart, const int* human, double* pi_out,
                 double* result, const std::uint64_t* seed_words) noexcept {
  RunSlot slot;
  if (!slot.acquired()) {
    print_error("korvelv1: another run is in progress in this process; the run was not "
                "started\n");
    g_status = KORVEL_BUSY;
    return;
  }
  KissState words{};
  if (seed_words != nullptr) {
    words.cong = seed_words[0];
    words.xsh = seed_words[1];
    words.sreg = seed_words[2];
  } else if (!korvel::read_seed_file(words)) {
    print_error("korvelv1: cannot open the seed file \"seed.dat\" (it is looked for in the "
                "working directory); the run was not started\n");
    g_status = KORVEL_REFUSED;
    return;
  }
  try {
    run_from_words(data, groups, n_samples, n_genes, bits, matched, method, ref, nstart, human,
                   pi_out, result, words);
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
  release_run();
  report_failed_run();
}

}  // namespace

void korvelft(const double* data, const int* groups, const int* n_samples, const int* n_genes,
              const int* bits, const int* matched, const int* method, const double* ref,
              const int* nstart, const int* human, double* pi_out, double* result) noexcept {
  guarded_run(data, groups, n_samples, n_genes, bits, matched, method, ref, nstart, human, pi_out,
              result, nullptr);
}

void korvelft_seeded(const double* data, const int* groups, const int* n_samples,
                     const int* n_genes, const int* bits, const int* matched, const int* method,
                     const double* ref, const int* nstart, const int* human, double* pi_out,
                     double* result, const std::uint64_t* seed_words) noexcept {
  guarded_run(data, groups, n_samples, n_genes, bits, matched, method, ref, nstart, human, pi_out,
              result, seed_words);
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
                         const int* method, const double* ref, const int* nstart,
                         const int* human, double* pi_out, double* result) {
  korvel::korvelft(data, groups, n_samples, n_genes, bits, matched, method, ref, nstart, human,
                   pi_out, result);
}

KORVEL_API void korvelft_seeded(const double* data, const int* groups, const int* n_samples,
                                const int* n_genes, const int* bits, const int* matched,
                                const int* method, const double* ref, const int* nstart,
                                const int* human, double* pi_out, double* result,
                                const uint64_t* seed_words) {
  korvel::korvelft_seeded(data, groups, n_samples, n_genes, bits, matched, method, ref, nstart,
                          human, pi_out, result, seed_words);
}

KORVEL_API void korvel_estimates(double* normal_mean, double* normal_var, double* tumor_mean,
                                 double* tumor_var) {
  korvel::guard_void("korvel_estimates", [&] {
    korvel::korvel_estimates(normal_mean, normal_var, tumor_mean, tumor_var);
  });
}

KORVEL_API void korvel_status(int* status) { *status = korvel::status(); }

}  // extern "C"
