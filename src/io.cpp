// Input and output of a run: the seed file, the loader (load_data) and the
// writer (saveFiles).
//
// The loader turns the caller's log2 matrix into FD on the linear scale, copies
// the group codes into Dgroup with the counts fNorm and intx, marks every gene in
// use and, in the reference mode, fills the reference profile. The writer copies
// the proportions of the mixed samples and the log2 result matrix back into the
// caller's arrays. korvelft calls each once per run.
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "output.h"
#include "run_state.h"

namespace korvel {

// Reads the three words of the generator state from "seed.dat" in the working
// directory, in the order cong, xsh, sreg. Returns false when the file cannot
// be opened. A value that cannot be read leaves its word at 0, and so do the
// values after it, since every later read stops at the same place.
bool read_seed_file(KissState& state) {
  std::FILE* f = std::fopen("seed.dat", "r");
  if (f == nullptr) return false;
  std::uint64_t* words[] = {&state.cong, &state.xsh, &state.sreg};
  for (std::uint64_t* w : words) {
    if (std::fscanf(f, "%" SCNu64 " ", w) != 1) *w = 0;
  }
  std::fclose(f);
  return true;
}

void load_data(const double* data, const int* groups, const double* ref) {
  // Observed expression on the linear scale.
  for (int s = 0; s < nS; ++s) {
    const double* row = data + static_cast<std::size_t>(s) * static_cast<std::size_t>(nG);
    for (int g = 0; g < nG; ++g) FD[s][g] = std::exp2(row[g]);
  }
  // Reference profile: an nG x 2 column-major matrix, the tumor mean of gene g
  // at position g and its variance at nG + g (R's cbind(mean, var)).
  if (nOpt == 1) {
    for (int g = 0; g < nG; ++g) {
      const double m = ref[g];
      const double v = ref[nG + g];
      p->refT[g] = std::exp2(m);
      p->muT[g] = m;
      p->varT[g] = v;
      p->refVarT[g] = v;
    }
  }
  // Group codes, one progress line per sample, and the counts.
  fNorm = 0;
  for (int s = 0; s < nS; ++s) {
    Dgroup[s] = groups[s];
    if (groups[s] == 0) ++fNorm;
    print("%d : %d \n", s, groups[s]);
  }
  intx = nS - fNorm;
  // Working rows and the gene mask: every gene enters the likelihoods.
  allocate_loader_rows();
  for (int g = 0; g < nG; ++g) use[g] = 1;
  // The closing line with the counts.
  print(" FD Read Succed : %d Pure %d Mixed\n", fNorm, intx);
}

void saveFiles(double* pi_out, double* result) {
  for (int s = 0; s < nS; ++s) {
    if (Dgroup[s] == 1) pi_out[s] = p->pi[s];
  }
  const std::size_t stride = static_cast<std::size_t>(nS > 0 ? nS : 0);
  for (int g = 0; g < nG; ++g) {
    double* out = result + static_cast<std::size_t>(g) * stride;
    for (int s = 0; s < nS; ++s) {
      out[s] = std::log2(Dgroup[s] == 1 ? CD[s][g] : FD[s][g]);
    }
  }
}

}  // namespace korvel

extern "C" {

KORVEL_API void load_data(const double* data, const int* groups, const double* ref) {
  korvel::guard_void("load_data", [&] { korvel::load_data(data, groups, ref); });
}

KORVEL_API void saveFiles(double* pi_out, double* result) {
  korvel::guard_void("saveFiles", [&] { korvel::saveFiles(pi_out, result); });
}

}  // extern "C"
