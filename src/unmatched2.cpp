// Random generator, samplers and numeric helpers.
//
// Provides: the draws on the KISS generator (kiss, runiform_n, runif_atob,
// rexp, rpois, rmultinomial, rmultinomial2, permute_sample,
// permute_sample_int); the standard normal samplers snorm and snorm2 and the
// standard gamma sampler sgamma (templates in unmatched2.h); the variates
// derived from them (rnorm, rgamma, rinverse_gamma, rbeta, rdirichlet); and the
// numeric helpers fsign, fact_ln, fact, choose, adjust_acceptance, qnorm and
// phinorm.
// State: every draw reads and advances only the KissState it is given and reads
// the global scale M. sgamma keeps its set-up cache and working values in
// sgamma_storage, one per thread; snorm and snorm2 keep nothing between calls.
// So threads may draw at the same time, each from a state of its own.
// The helpers are pure functions.
// Callers: the host only; no other routine of the library calls these (the joint
// fits and the bootstrap draw with the KISS step, uniform and index of
// generator.h).
#include "unmatched2.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "generator.h"

namespace korvel {

// ===========================================================================
// KISS generator and the uniform-based draws
// ===========================================================================
//
// The generator is a combination in the manner of G. Marsaglia's KISS
// generators: a 64-bit congruential word, a 64-bit xorshift word and a 31-bit
// shift-register word, summed modulo 2^64 (kiss_step in generator.h). The uniform
// of a step is double(r) * M: the nearest double to r (every r from 2^64 - 1024
// up becomes 2^64), scaled by M. So u lies in [0, 1] with both ends reachable,
// and may exceed 1 by less than 2e-15 when M is not exactly 2^-64. Each draw
// below states what it does at the ends; none of them rejects a value.

double kiss(KissState* state) { return kiss_uniform(*state); }

// floor(u * n) with u first; u = 1 (or just above) gives n, which is taken back
// to n - 1. Addition: any product of n or more is taken back as well, so that an
// M far above 2^-64 (a run with fewer than 64 bits) never gives an index
// beyond n - 1; for M of about 2^-64 this is the same rule (uniform_index,
// generator.h).
int runiform_n(int n, KissState* state) { return uniform_index(kiss_uniform(*state), n); }

double runif_atob(KissState* state, double a, double b) {
  const double u = kiss_uniform(*state);
  return u * (b - a) + a;
}

// u = 0 gives +infinity.
double rexp(KissState* state, double rate) {
  const double u = kiss_uniform(*state);
  return -std::log(u) / rate;
}

// Poisson variate by inversion: the smallest count k whose cumulative
// probability F(k) exceeds one uniform u. F is summed term by term, the term of
// k being exp((k ln lambda - lambda) - (ln 1 + ... + ln k)).
int rpois(KissState* state, double lambda) {
  // One uniform, and F(0) = e^-lambda.
  const double u = kiss_uniform(*state);
  double f = std::exp(-lambda);
  if (u < f) return 0;
  // F(k) for k = 1, 2, ..., until it exceeds u.
  const double ln_lambda = std::log(lambda);
  double ln_fact = 0.0;
  int k = 0;
  for (;;) {
    ++k;
    ln_fact += std::log(static_cast<double>(k));
    const double before = f;
    f += std::exp((k * ln_lambda - lambda) - ln_fact);
    if (u < f) return k;
    // Addition: the search also ends when F can no longer pass u: when F is not
    // a number, when a term past the mode (k > lambda) left F unchanged (u = 1
    // or above, or a sum that rounding holds below u), or at the largest int.
    if (std::isnan(f) || (k > lambda && f == before) || k == INT_MAX) return k;
  }
}

// The first index whose cumulative probability exceeds u (strictly); the last
// category when none does. n <= 0 gives n - 1 after one step.
std::int64_t rmultinomial(const double* cum, std::int64_t n, KissState* state) {
  const double u = kiss_uniform(*state);
  for (std::int64_t i = 0; i < n; ++i) {
    if (cum[i] > u) return i;
  }
  return n - 1;
}

// As rmultinomial, with a running sum of the plain probabilities standing in for
// the cumulative array; no entry beyond prob[n - 1] is read.
std::int64_t rmultinomial2(const double* prob, std::int64_t n, KissState* state) {
  const double u = kiss_uniform(*state);
  if (n <= 0) return n - 1;
  double g = prob[0];
  for (std::int64_t i = 0; i < n; ++i) {
    if (g > u) return i;
    if (i + 1 < n) g += prob[i + 1];
  }
  return n - 1;
}

namespace {

// Descending Fisher-Yates shuffle (R. Durstenfeld (1964), "Algorithm 235:
// Random permutation", Comm. ACM 7, 420): for m = n ... 1, exchange v[m - 1]
// with v[j], j = floor(u * m) taken back to m - 1 when u = 1. n steps; none for
// n <= 0.
template <class T>
void shuffle(T* v, int n, KissState* state) {
  for (int m = n; m >= 1; --m) {
    const int j = uniform_index(kiss_uniform(*state), m);
    std::swap(v[j], v[m - 1]);
  }
}

}  // namespace

void permute_sample(double* v, int n, KissState* state) { shuffle(v, n, state); }

void permute_sample_int(int* v, int n, KissState* state) { shuffle(v, n, state); }

// ===========================================================================
// Normal and gamma samplers
// ===========================================================================
//
// Algorithm FL (snorm, snorm2) and algorithms GD and GS (sgamma) are the
// templates of unmatched2.h, run here on the KISS uniforms of the caller's
// state, one step per uniform.

// 14-place constants published with algorithm FL, a(1..32), d(1..31), t(1..31),
// h(1..31); they cannot be recomputed from the formulas of unmatched2.h.
const FlTables kFlTables14 = {
    // a(1) ... a(32)
    {
        0.00000000000000, 0.03917608550309, 0.07841241273311, 0.11776987457909,
        0.15731068461017, 0.19709908429430, 0.23720210932878, 0.27769043982157,
        0.31863936396437, 0.36012989178957, 0.40225006532172, 0.44509652498551,
        0.48877641111466, 0.53340970624127, 0.57913216225555, 0.62609901234641,
        0.67448975019607, 0.72451438349236, 0.77642176114792, 0.83051087820539,
        0.88714655901887, 0.94678175630104, 1.00999016924958, 1.07751556704027,
        1.15034938037600, 1.22985875921658, 1.31801089730353, 1.41779713799625,
        1.53412054435253, 1.67593972277344, 1.86273186742164, 2.15387469406144,
    },
    // d(1) ... d(31)
    {
        0.67448975019607, 0.47585963017993, 0.38377116397654, 0.32861132306910,
        0.29114282663980, 0.26368432217502, 0.24250845238097, 0.22556744380930,
        0.21163416577204, 0.19992426749317, 0.18991075842246, 0.18122518100691,
        0.17360140038056, 0.16684190866667, 0.16079672918053, 0.15534971747692,
        0.15040938382813, 0.14590257684509, 0.14177003276856, 0.13796317369537,
        0.13444176150074, 0.13117215026483, 0.12812596512583, 0.12527909006226,
        0.12261088288608, 0.12010355965651, 0.11774170701949, 0.11551189226063,
        0.11340234879117, 0.11140272044119, 0.10950385201710,
    },
    // t(1) ... t(31)
    {
        0.00076738283767, 0.00230687039764, 0.00386061844387, 0.00543845406707,
        0.00705069876857, 0.00870839582019, 0.01042356984914, 0.01220953194966,
        0.01408124734637, 0.01605578804548, 0.01815290075142, 0.02039573175398,
        0.02281176732513, 0.02543407332319, 0.02830295595118, 0.03146822492920,
        0.03499233438388, 0.03895482964836, 0.04345878381672, 0.04864034918076,
        0.05468333844273, 0.06184222395816, 0.07047982761667, 0.08113194985866,
        0.09462443534514, 0.11230007889456, 0.13649799954975, 0.17168856004707,
        0.22762405488269, 0.33049802776911, 0.58470309390507,
    },
    // h(1) ... h(31)
    {
        0.03920617164634, 0.03932704963665, 0.03950999486086, 0.03975702679515,
        0.04007092772490, 0.04045532602655, 0.04091480886081, 0.04145507115859,
        0.04208311051344, 0.04280748137995, 0.04363862733472, 0.04458931789605,
        0.04567522779560, 0.04691571371696, 0.04833486978119, 0.04996298427702,
        0.05183858644724, 0.05401138183398, 0.05654656186515, 0.05953130423884,
        0.06308488965373, 0.06737503494905, 0.07264543556657, 0.07926471414968,
        0.08781922325338, 0.09930398323927, 0.11555994154118, 0.14043438342816,
        0.18361418337460, 0.27900163464163, 0.70104742502766,
    },};

// Seven-digit tables, as printed; d(1) ... d(5) are 0 (never read).
const FlTables kFlTables7 = {
    // a(1) ... a(32)
    {
        0.0, 0.03917609, 0.07841241, 0.11777, 0.1573107, 0.1970991,
        0.2372021, 0.2776904, 0.3186394, 0.36013, 0.4022501, 0.4450965,
        0.4887764, 0.5334097, 0.5791322, 0.626099, 0.6744898, 0.7245144,
        0.7764218, 0.8305109, 0.8871466, 0.9467818, 1.00999, 1.077516,
        1.150349, 1.229859, 1.318011, 1.417797, 1.534121, 1.67594,
        1.862732, 2.153875,
    },
    // d(1) ... d(31)
    {
        0.0, 0.0, 0.0, 0.0, 0.0, 0.2636843,
        0.2425085, 0.2255674, 0.2116342, 0.1999243, 0.1899108, 0.1812252,
        0.1736014, 0.1668419, 0.1607967, 0.1553497, 0.1504094, 0.1459026,
        0.14177, 0.1379632, 0.1344418, 0.1311722, 0.128126, 0.1252791,
        0.1226109, 0.1201036, 0.1177417, 0.1155119, 0.1134023, 0.1114027,
        0.1095039,
    },
    // t(1) ... t(31)
    {
        0.0007673828, 0.00230687, 0.003860618, 0.005438454, 0.0070507, 0.008708396,
        0.01042357, 0.01220953, 0.01408125, 0.01605579, 0.0181529, 0.02039573,
        0.02281177, 0.02543407, 0.02830296, 0.03146822, 0.03499233, 0.03895483,
        0.04345878, 0.04864035, 0.05468334, 0.06184222, 0.07047983, 0.08113195,
        0.09462444, 0.1123001, 0.136498, 0.1716886, 0.2276241, 0.330498,
        0.5847031,
    },
    // h(1) ... h(31)
    {
        0.03920617, 0.03932705, 0.03951, 0.03975703, 0.04007093, 0.04045533,
        0.04091481, 0.04145507, 0.04208311, 0.04280748, 0.04363863, 0.04458932,
        0.04567523, 0.04691571, 0.04833487, 0.04996298, 0.05183859, 0.05401138,
        0.05654656, 0.0595313, 0.06308489, 0.06737503, 0.07264544, 0.07926471,
        0.08781922, 0.09930398, 0.11556, 0.1404344, 0.1836142, 0.2790016,
        0.7010474,
    },};

thread_local SamplerStorage sgamma_storage;

namespace {

// The uniform source of the exported samplers: one KISS step per uniform.
struct KissUniform {
  KissState* state;
  double operator()() const { return kiss_uniform(*state); }
};

}  // namespace

// snorm and snorm2 keep nothing from call to call: their working values live
// in the call (each is set before it is read).
double snorm(KissState* state) {
  KissUniform uniform{state};
  FlWork work{};
  return fl_normal(uniform, kFlTables14, work);
}

double snorm2(KissState* state) {
  KissUniform uniform{state};
  FlWork work{};
  return fl_normal(uniform, kFlTables7, work);
}

double sgamma(KissState* state, double a) {
  KissUniform uniform{state};
  // The thread's storage, looked up once per call. The empty asm hides its
  // address from the optimiser, which would otherwise specialise
  // gamma_variate on that address and look the thread-local storage up anew
  // at every access: in the shared library a call into the dynamic linker
  // each time, which made sgamma a fifth slower.
  SamplerStorage* storage = &sgamma_storage;
  asm("" : "+r"(storage));
  return gamma_variate(uniform, a, *storage);
}

// ===========================================================================
// Variates derived from the standard samplers
// ===========================================================================

double rnorm(KissState* state, double mu, double sigma) {
  return korvel::snorm(state) * sigma + mu;
}

// The second argument is a rate: the mean is shape / rate.
double rgamma(KissState* state, double shape, double rate) {
  return korvel::sgamma(state, shape) / rate;
}

double rinverse_gamma(KissState* state, double a, double b) {
  return b / korvel::sgamma(state, a);
}

// x of shape a is drawn before y of shape b.
double rbeta(KissState* state, double a, double b) {
  const double x = korvel::sgamma(state, a);
  const double y = korvel::sgamma(state, b);
  return x / (y + x);
}

// A zero-filled array from std::calloc, released by the caller with
// free_vector. n <= 0 draws nothing and returns an array without entries (one
// unused zero), which the caller releases like any other. A failed allocation
// returns a null pointer and draws nothing: the generator state stays as it
// was.
double* rdirichlet(const double* alpha, int n, KissState* state) {
  const std::size_t count = n > 0 ? static_cast<std::size_t>(n) : 1;
  auto* g = static_cast<double*>(std::calloc(count, sizeof(double)));
  if (g == nullptr) return nullptr;
  double sum = 0.0;
  for (int i = 0; i < n; ++i) {
    g[i] = korvel::sgamma(state, alpha[i]);
    sum += g[i];
  }
  for (int i = 0; i < n; ++i) g[i] /= sum;
  return g;
}

// ===========================================================================
// Numeric helpers
// ===========================================================================

namespace {

// A 32-bit word read as a signed 32-bit value (two's complement).
int as_int32(std::uint32_t w) { return static_cast<int>(w); }

}  // namespace

// num with the sign of sign; a sign of zero (or not a number) leaves num as it
// is.
double fsign(double num, double sign) {
  if ((sign > 0.0 && num < 0.0) || (sign < 0.0 && num > 0.0)) return -num;
  return num;
}

// ln n! as the sum ln 1 + ln 2 + ... + ln n, in this order; 0 for n <= 0.
double fact_ln(int n) {
  double sum = 0.0;
  for (int k = 1; k <= n; ++k) sum += std::log(static_cast<double>(k));
  return sum;
}

// n! in 32-bit arithmetic: every product modulo 2^32, read as a signed value.
// Exact up to 12! = 479001600; 13! wraps to 1932053504. The products are formed
// in unsigned words, so wrapping is defined. From 34 on the product is a
// multiple of 2^32, and once it is 0 it stays 0, so the loop stops there.
int fact(int n) {
  if (n < 2) return 1;
  std::uint32_t product = static_cast<std::uint32_t>(n);
  for (int k = n - 1; k >= 2 && product != 0; --k) product *= static_cast<std::uint32_t>(k);
  return as_int32(product);
}

// f(n) / (f(k) f(n - k)) with f the 32-bit factorial of fact, the divisor's
// product and n - k also in 32-bit arithmetic; the quotient truncated toward
// zero. The binomial coefficient for 0 <= k <= n <= 12. A divisor that has
// wrapped to 0 gives 0 without dividing (an integer division by zero would be
// undefined). The divisor is never -1 (an odd 32-bit factorial is 1), so
// INT_MIN / -1 cannot occur.
int choose(int n, int k) {
  const int n_minus_k =
      as_int32(static_cast<std::uint32_t>(n) - static_cast<std::uint32_t>(k));
  const int numerator = korvel::fact(n);
  const int divisor = as_int32(static_cast<std::uint32_t>(korvel::fact(k)) *
                               static_cast<std::uint32_t>(korvel::fact(n_minus_k)));
  if (divisor == 0) return 0;
  return numerator / divisor;
}

namespace {
// Bounds of the factor of adjust_acceptance.
constexpr double kAdjustMin = 0.9;
constexpr double kAdjustMax = 1.1;
}  // namespace

// *value times 1 + 1000 (a - b)^3, the factor held to [0.9, 1.1]; a factor
// that is not a number passes both bounds.
void adjust_acceptance(double* value, double a, double b) {
  const double d = a - b;
  double f = ((1000.0 * d) * d) * d + 1.0;
  if (f < kAdjustMin) f = kAdjustMin;
  if (f > kAdjustMax) f = kAdjustMax;
  *value = f * *value;
}

namespace {
// 1/sqrt(2 pi) to seven digits, as the approximation below uses it.
constexpr double kInvSqrt2Pi7 = 0.3989423;
// The constant that phinorm uses for 2 pi: 6.283182, which is not 2 pi to
// seven digits (that is 6.283185); it is 3.3e-6 below 2 pi, so phinorm's
// densities are 2.6e-7 relative above the normal density (1 / sqrt(6.283182)
// = 0.39894238539 against 0.39894228040). Kept as it is: the results depend
// on it.
constexpr double kPhinormTwoPi = 6.283182;
// Beyond |x| = 6 the distribution function is taken as 0 or 1.
constexpr double kQnormCut = 6.0;
}  // namespace

// The standard normal distribution function Phi(x) (a probability, despite the
// name) by formula 26.2.17 of M. Abramowitz & I. A. Stegun (1964), "Handbook of
// Mathematical Functions", National Bureau of Standards, Applied Mathematics
// Series 55, p. 932; absolute error below 7.5e-8, plus what the seven-digit
// constant 0.3989423 adds. 0 below -6, 1 above 6; x = +-6 take the formula.
double qnorm(double x) {
  // The cut beyond |x| = 6.
  if (x > kQnormCut) return 1.0;
  if (x < -kQnormCut) return 0.0;
  // 26.2.17 for |x|: t = 1 / (1 + p |x|), then 1 - Z(|x|) (b1 t + ... + b5 t^5),
  // Z the standard normal density.
  const double tau = 1.0 / (0.2316419 * std::fabs(x) + 1.0);
  const double poly =
      ((((1.330274429 * tau - 1.821255978) * tau + 1.781477937) * tau - 0.356563782) * tau +
       0.31938153) *
      tau;
  const double r = poly * (std::exp(-x * x / 2.0) * -kInvSqrt2Pi7) + 1.0;
  // Phi(-x) = 1 - Phi(x) below 0.
  return x < 0.0 ? 1.0 - r : r;
}

// The density at x of the normal distribution with mean 0 and variance v;
// with the flag truncated nonzero, divided by Phi(hi) - Phi(lo) (qnorm, the
// bounds taken as standard scores as they are).
double phinorm(double x, double v, double truncated, double lo, double hi) {
  const double dens = (1.0 / std::sqrt(v * kPhinormTwoPi)) * std::exp(x * x * (-0.5 / v));
  if (truncated == 0.0) return dens;
  return dens / (korvel::qnorm(hi) - korvel::qnorm(lo));
}

}  // namespace korvel

extern "C" {

KORVEL_API double kiss(KissState* state) {
  return korvel::guard("kiss", korvel::kNaN, [&] { return korvel::kiss(state); });
}

KORVEL_API int runiform_n(int n, KissState* state) {
  return korvel::guard("runiform_n", 0, [&] { return korvel::runiform_n(n, state); });
}

KORVEL_API double runif_atob(KissState* state, double a, double b) {
  return korvel::guard("runif_atob", korvel::kNaN, [&] { return korvel::runif_atob(state, a, b); });
}

KORVEL_API double rexp(KissState* state, double rate) {
  return korvel::guard("rexp", korvel::kNaN, [&] { return korvel::rexp(state, rate); });
}

KORVEL_API int rpois(KissState* state, double lambda) {
  return korvel::guard("rpois", 0, [&] { return korvel::rpois(state, lambda); });
}

KORVEL_API int64_t rmultinomial(const double* cum, int64_t n, KissState* state) {
  return korvel::guard("rmultinomial", std::int64_t{0},
                       [&] { return korvel::rmultinomial(cum, n, state); });
}

KORVEL_API int64_t rmultinomial2(const double* prob, int64_t n, KissState* state) {
  return korvel::guard("rmultinomial2", std::int64_t{0},
                       [&] { return korvel::rmultinomial2(prob, n, state); });
}

KORVEL_API void permute_sample(double* v, int n, KissState* state) {
  korvel::guard_void("permute_sample", [&] { korvel::permute_sample(v, n, state); });
}

KORVEL_API void permute_sample_int(int* v, int n, KissState* state) {
  korvel::guard_void("permute_sample_int", [&] { korvel::permute_sample_int(v, n, state); });
}

KORVEL_API double snorm(KissState* state) {
  return korvel::guard("snorm", korvel::kNaN, [&] { return korvel::snorm(state); });
}

KORVEL_API double snorm2(KissState* state) {
  return korvel::guard("snorm2", korvel::kNaN, [&] { return korvel::snorm2(state); });
}

KORVEL_API double sgamma(KissState* state, double a) {
  return korvel::guard("sgamma", korvel::kNaN, [&] { return korvel::sgamma(state, a); });
}

KORVEL_API double rnorm(KissState* state, double mu, double sigma) {
  return korvel::guard("rnorm", korvel::kNaN, [&] { return korvel::rnorm(state, mu, sigma); });
}

KORVEL_API double rgamma(KissState* state, double shape, double rate) {
  return korvel::guard("rgamma", korvel::kNaN,
                       [&] { return korvel::rgamma(state, shape, rate); });
}

KORVEL_API double rinverse_gamma(KissState* state, double a, double b) {
  return korvel::guard("rinverse_gamma", korvel::kNaN,
                       [&] { return korvel::rinverse_gamma(state, a, b); });
}

KORVEL_API double rbeta(KissState* state, double a, double b) {
  return korvel::guard("rbeta", korvel::kNaN, [&] { return korvel::rbeta(state, a, b); });
}

KORVEL_API double* rdirichlet(const double* alpha, int n, KissState* state) {
  return korvel::guard("rdirichlet", static_cast<double*>(nullptr),
                       [&] { return korvel::rdirichlet(alpha, n, state); });
}

KORVEL_API double fsign(double num, double sign) {
  return korvel::guard("fsign", korvel::kNaN, [&] { return korvel::fsign(num, sign); });
}

KORVEL_API double fact_ln(int n) {
  return korvel::guard("fact_ln", korvel::kNaN, [&] { return korvel::fact_ln(n); });
}

KORVEL_API int fact(int n) {
  return korvel::guard("fact", 0, [&] { return korvel::fact(n); });
}

KORVEL_API int choose(int n, int k) {
  return korvel::guard("choose", 0, [&] { return korvel::choose(n, k); });
}

KORVEL_API void adjust_acceptance(double* value, double a, double b) {
  korvel::guard_void("adjust_acceptance", [&] { korvel::adjust_acceptance(value, a, b); });
}

KORVEL_API double qnorm(double x) {
  return korvel::guard("qnorm", korvel::kNaN, [&] { return korvel::qnorm(x); });
}

KORVEL_API double phinorm(double x, double v, double truncated, double lo, double hi) {
  return korvel::guard("phinorm", korvel::kNaN,
                       [&] { return korvel::phinorm(x, v, truncated, lo, hi); });
}

}  // extern "C"
