// The random generator and the numeric helpers of the library (namespace
// korvel, unmatched2.cpp): the KISS step with its uniform and index, the
// draws and samplers built on it, and the small numeric helpers, under their
// exported names. The sampler templates are unmatched2.h's.
//
// Who may include it: the units of a korvelft run (run_state.h's), which
// draw their starts from the run's state, the bootstrap, which draws its
// genes from a stream of its own, and unmatched2.h. The uniform of a step is
// scaled by the run state's M, so the exact and empirical-Bayes fits, which
// keep no run state, do not include it.
#ifndef KORVEL_GENERATOR_H
#define KORVEL_GENERATOR_H

#include <cmath>
#include <cstdint>

#include "base.h"

namespace korvel {

// --- KISS step, uniform and index (unmatched2.cpp's draws, the joint fits'
// starts on the run's state and the bootstrap's resampled genes on a stream of
// its own use them). ----------------------------------------------------------

inline std::uint64_t kiss_step(KissState& s) {
  s.cong = 69069u * s.cong + 23606797u;
  std::uint64_t t = s.xsh ^ (s.xsh << 17);
  s.xsh = t ^ (t >> 15);
  std::uint64_t w = (s.sreg ^ (s.sreg << 18)) & 0x7fffffffu;
  s.sreg = w ^ (w >> 13);
  return s.cong + s.xsh + s.sreg;
}

// The uniform of a step: its output as the nearest double, times scale (M,
// or a caller's exact 2^-64).
inline double kiss_uniform(KissState& s, double scale) {
  return static_cast<double>(kiss_step(s)) * scale;
}
inline double kiss_uniform(KissState& s) { return kiss_uniform(s, ::M); }

// floor(u * n) for a uniform u; u = 1 (or just above) gives n, which is
// taken back to n - 1, and so is any product of n or more (an M far above
// 2^-64, from a run with fewer than 64 bits).
inline int uniform_index(double u, int n) {
  const double f = std::floor(u * n);
  return f < n ? static_cast<int>(f) : n - 1;
}

// --- Random generator, samplers and numeric helpers (unmatched2.cpp) -------

double kiss(KissState* state);
int runiform_n(int n, KissState* state);
double runif_atob(KissState* state, double a, double b);
double rexp(KissState* state, double rate);
int rpois(KissState* state, double lambda);
std::int64_t rmultinomial(const double* cum, std::int64_t n, KissState* state);
std::int64_t rmultinomial2(const double* prob, std::int64_t n, KissState* state);
void permute_sample(double* v, int n, KissState* state);
void permute_sample_int(int* v, int n, KissState* state);
double snorm(KissState* state);
double snorm2(KissState* state);
double sgamma(KissState* state, double a);
double rnorm(KissState* state, double mu, double sigma);
double rgamma(KissState* state, double shape, double rate);
double rinverse_gamma(KissState* state, double a, double b);
double rbeta(KissState* state, double a, double b);
double* rdirichlet(const double* alpha, int n, KissState* state);
double fsign(double num, double sign);
double fact_ln(int n);
int fact(int n);
int choose(int n, int k);
void adjust_acceptance(double* p, double a, double b);
double qnorm(double x);
double phinorm(double x, double v, double truncated, double lo, double hi);

}  // namespace korvel

#endif  // KORVEL_GENERATOR_H
