// Run state: the exported variables that hold a whole run, the parameter record
// and its preparation (initialSet, ReSet), and the allocation and release of the
// run's arrays.
//
// Every variable is zero or null when the library is loaded. korvelft writes the
// sizes and settings and, through allocate_run_state, a complete new set of
// arrays for every run; the loader fills FD, Dgroup, use, fNorm, intx; the
// estimators, fits and the deconvolution read and update the rest. The host may
// read everything after a run. A new run releases the previous run's arrays
// first, so repeated runs in one process do not grow memory.
#include <cstdlib>

#include "run_state.h"

extern "C" {

// Sizes, counts and switches. Writers / readers in brackets.
KORVEL_API int nS = 0;       // [korvelft / nearly every routine]
KORVEL_API int nG = 0;       // [korvelft / nearly every routine]
KORVEL_API int fNorm = 0;    // [load_data / estimators, joint fit]
KORVEL_API int intx = 0;     // [load_data / tumor estimates, likelihood, joint fit]
KORVEL_API int nMatched = 0; // [korvelft / korvelft, joint-fit objective]
KORVEL_API int nOpt = 0;     // [korvelft / korvelft, load_data]
KORVEL_API int Nstart = 0;   // [korvelft / joint fit]
KORVEL_API int nHuman = 0;   // [korvelft / convolution likelihood]
KORVEL_API int nP = 0;       // [korvelft / nothing]
KORVEL_API int nCalc = 0;    // [gettumor_raw / convolution likelihood]
KORVEL_API int nSpace = 0;   // [convolution likelihood / nothing]
KORVEL_API double M = 0.0;   // [korvelft / every uniform draw]
KORVEL_API int nRef = 0;     // [host only / bootstrap reference fit]
KORVEL_API double RefRatio = 0.0;  // [host only / bootstrap reference fit]

// Pointers and arrays.
KORVEL_API KissState* seed = nullptr;  // [korvelft / joint fits]
KORVEL_API ParamSet* p = nullptr;      // [korvelft / estimators, fits, deconvolution]
KORVEL_API double** FD = nullptr;      // [korvelft rows, load_data contents / most]
KORVEL_API double** CD = nullptr;      // [korvelft rows, GetPures contents / saveFiles]
KORVEL_API int* Dgroup = nullptr;      // [load_data / most]
KORVEL_API int* use = nullptr;         // [load_data / likelihoods]
KORVEL_API int* caluse = nullptr;      // [gettumor_raw / convolution likelihood]
KORVEL_API double** Y = nullptr;       // [load_data / nothing]
KORVEL_API double** tY = nullptr;      // [load_data / nothing]
KORVEL_API int* resam = nullptr;       // [host only / bootstrap reference fit]
KORVEL_API BootRef** BD = nullptr;     // [host only / bootstrap reference fit]

// Exported and touched by no routine.
KORVEL_API double WG = 0.0;
KORVEL_API double Yespi = 0.0;
KORVEL_API int NREF = 0;
KORVEL_API int nBoot = 0;
KORVEL_API int nLog = 0;
KORVEL_API int nPer = 0;
KORVEL_API int nSave = 0;
KORVEL_API int nVar = 0;

}  // extern "C"

namespace korvel {
namespace {

// Row counts of the arrays as allocated, so that release never depends on
// sizes that the host (or a later run) may have changed.
int g_rows_fd = 0;  // rows of FD and CD
int g_rows_y = 0;   // rows of Y and tY

void release_rows(double**& rows, int count) {
  if (rows == nullptr) return;
  for (int i = 0; i < count; ++i) std::free(rows[i]);
  std::free(rows);
  rows = nullptr;
}

void release_param_set(ParamSet*& ps) {
  if (ps == nullptr) return;
  double* doubles[] = {ps->muN, ps->spareG, ps->muT,    ps->refT, ps->varN,
                       ps->refVarT, ps->varT, ps->pi, ps->spareS};
  for (double* a : doubles) std::free(a);
  std::free(ps->spareSI);
  std::free(ps->spareGI);
  std::free(ps);
  ps = nullptr;
}

template <class T>
void release(T*& a) {
  std::free(a);
  a = nullptr;
}

}  // namespace

void initialSet(ParamSet* ps) {
  const std::size_t g = static_cast<std::size_t>(nG > 0 ? nG : 0);
  const std::size_t s = static_cast<std::size_t>(nS > 0 ? nS : 0);
  ps->muN = zalloc<double>(g);
  ps->spareG = zalloc<double>(g);
  ps->muT = zalloc<double>(g);
  ps->refT = zalloc<double>(g);
  ps->varN = zalloc<double>(g);
  ps->refVarT = zalloc<double>(g);
  ps->varT = zalloc<double>(g);
  ps->pi = zalloc<double>(s);
  ps->spareS = zalloc<double>(s);
  ps->spareGI = zalloc<int>(g);
  ps->spareSI = zalloc<int>(s);
}

void ReSet(ParamSet* ps) {
  double* fields[] = {ps->muN, ps->spareG, ps->muT, ps->refT, ps->varN, ps->refVarT, ps->varT};
  for (double* a : fields) {
    for (int g = 0; g < nG; ++g) a[g] = 0.0;
  }
}

void release_run_state() {
  release(seed);
  release_param_set(p);
  release_rows(FD, g_rows_fd);
  release_rows(CD, g_rows_fd);
  g_rows_fd = 0;
  release_rows(Y, g_rows_y);
  release_rows(tY, g_rows_y);
  g_rows_y = 0;
  release(use);
  release(caluse);
  release(Dgroup);
  // The sizes that index the arrays go with them.
  nS = nG = fNorm = intx = 0;
}

void allocate_run_state() {
  const std::size_t s = static_cast<std::size_t>(nS > 0 ? nS : 0);
  const std::size_t g = static_cast<std::size_t>(nG > 0 ? nG : 0);
  p = zalloc<ParamSet>(1);
  FD = zalloc<double*>(s);
  CD = zalloc<double*>(s);
  for (std::size_t i = 0; i < s; ++i) {
    // Count each row pair as it appears, so a failure here releases what exists.
    g_rows_fd = static_cast<int>(i) + 1;
    FD[i] = zalloc<double>(g);
    CD[i] = zalloc<double>(g);
  }
  use = zalloc<int>(g);
  caluse = zalloc<int>(g);
  Dgroup = zalloc<int>(s);
}

void allocate_loader_rows() {
  release_rows(Y, g_rows_y);
  release_rows(tY, g_rows_y);
  g_rows_y = 0;
  const std::size_t g = static_cast<std::size_t>(nG > 0 ? nG : 0);
  const std::size_t k = static_cast<std::size_t>(intx > 0 ? intx : 0);
  Y = zalloc<double*>(g);
  tY = zalloc<double*>(g);
  for (std::size_t i = 0; i < g; ++i) {
    g_rows_y = static_cast<int>(i) + 1;
    Y[i] = zalloc<double>(k);
    tY[i] = zalloc<double>(k);
  }
}

}  // namespace korvel

extern "C" {

KORVEL_API void initialSet(ParamSet* ps) {
  korvel::guard_void("initialSet", [&] { korvel::initialSet(ps); });
}

KORVEL_API void ReSet(ParamSet* ps) {
  korvel::guard_void("ReSet", [&] { korvel::ReSet(ps); });
}

}  // extern "C"
