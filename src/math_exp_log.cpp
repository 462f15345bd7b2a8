// The exponential and the natural logarithm with the same bits everywhere.
//
// Both use only IEEE 754 double additions, multiplications and divisions
// (rounded to nearest; the library is built without contraction into fused
// multiply-adds), operations on the bits of doubles, and constants written as
// hexadecimal literals, evaluated in a fixed order: every conforming compiler
// and processor gives the same bits.
//
// exp. Tang's table-driven method (Tang 1989, "Table-driven implementation
// of the exponential function in IEEE floating-point arithmetic", ACM TOMS
// 15, 144-157): x = (32 k + j) ln 2 / 32 + r with 32 k + j the integer
// nearest 32 x / ln 2, so |r| <= ln 2 / 64 (a hair more where 32 x / ln 2 is
// rounded), and e^x = 2^k 2^(j/32) e^r. The integer comes from adding
// 1.5 * 2^52 to 32 x / ln 2, which rounds it into the low bits of the sum
// with no conversion to an integer type (which the processors' vector units
// lack for 64-bit integers); (32 k + j) ln 2 / 32 is subtracted in two parts,
// the first with trailing zeros so that the product is exact (Cody & Waite
// 1980, "Software Manual for the Elementary Functions", Prentice-Hall). e^r -
// 1 is the Taylor polynomial to r^6 (truncation error below r^7 / 7! < 4e-18
// for |r| <= 0.011), and 2^(j/32) is held as a sum of two doubles, the first
// correctly rounded and the second the rest (from 60 digits), so that
//   e^x = 2^k (T_hi + (T_lo + T_hi p)),  p = e^r - 1,
// rounds once at its last addition. The power of two is built from its
// exponent bits: exact for normal results; near the overflow and in the
// subnormal range it takes two steps (one rounding).
//
// log. The reduction of Sun's fdlibm (e_log.c, 1993): x = 2^k m with
// sqrt(2) / 2 <= m < sqrt(2), f = m - 1 (exact), s = f / (2 + f), so that
// log(1 + f) = 2 atanh(s) = 2 s + s R(s^2), R(z) = sum over n >= 1 of
// 2 z^n / (2n + 1), here z P(z) with P of degree 6 the Chebyshev fit to
// R(z) / z on [0, (3 - 2 sqrt(2))^2] (mpmath's chebyfit at 60 digits; its
// error, below 3.2e-16, costs log x less than 5e-18 relative), and
//   log x = k ln2_hi - ((hfsq - (s (hfsq + R) + k ln2_lo)) - f),  hfsq = f^2 / 2,
// the order in which fdlibm's error analysis bounds the result within 1 ulp.
// Subnormal x are scaled by 2^54 first.
//
// Accuracy, measured against the long double functions over the ranges the
// fits use and beyond (math_exp_log_test.cpp): within 1 ulp, for every x
// whose result is normal.
//
// State: none. Callers: the fits' loops over quadrature nodes, the tests and
// the benchmarks.
#include "math_exp_log.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace korvel {
namespace {

static_assert(std::numeric_limits<double>::is_iec559, "IEEE 754 doubles");

inline std::uint64_t bits_of(double x) {
  std::uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

inline double double_of(std::uint64_t u) {
  double x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}

// ln 2 in two parts: the first has 32 significant bits, so that an integer
// below 2^21 times it (or times it / 32) is exact; the second is ln 2 less
// the first, rounded.
constexpr double kLn2Hi = 0x1.62e42feep-1;
constexpr double kLn2Lo = 0x1.a39ef35793c76p-33;
// 32 / ln 2.
constexpr double kThirtyTwoOverLn2 = 0x1.71547652b82fep5;
// Adding it rounds a double of magnitude below 2^51 to an integer, which the
// low bits of the sum hold (offset by 2^51).
constexpr double kShifter = 0x1.8p52;
constexpr std::uint64_t kShifterBits = 0x4338000000000000ull;

// 1 / n!, n = 2 .. 6, correctly rounded.
constexpr double kE2 = 0x1p-1;
constexpr double kE3 = 0x1.5555555555555p-3;
constexpr double kE4 = 0x1.5555555555555p-5;
constexpr double kE5 = 0x1.1111111111111p-7;
constexpr double kE6 = 0x1.6c16c16c16c17p-10;

// 2^(j/32), j = 0 .. 31, as the double nearest it and the rest.
constexpr double kTwoToTheHi[32] = {
    0x1.0000000000000p+0, 0x1.059b0d3158574p+0, 0x1.0b5586cf9890fp+0,
    0x1.11301d0125b51p+0, 0x1.172b83c7d517bp+0, 0x1.1d4873168b9aap+0,
    0x1.2387a6e756238p+0, 0x1.29e9df51fdee1p+0, 0x1.306fe0a31b715p+0,
    0x1.371a7373aa9cbp+0, 0x1.3dea64c123422p+0, 0x1.44e086061892dp+0,
    0x1.4bfdad5362a27p+0, 0x1.5342b569d4f82p+0, 0x1.5ab07dd485429p+0,
    0x1.6247eb03a5585p+0, 0x1.6a09e667f3bcdp+0, 0x1.71f75e8ec5f74p+0,
    0x1.7a11473eb0187p+0, 0x1.82589994cce13p+0, 0x1.8ace5422aa0dbp+0,
    0x1.93737b0cdc5e5p+0, 0x1.9c49182a3f090p+0, 0x1.a5503b23e255dp+0,
    0x1.ae89f995ad3adp+0, 0x1.b7f76f2fb5e47p+0, 0x1.c199bdd85529cp+0,
    0x1.cb720dcef9069p+0, 0x1.d5818dcfba487p+0, 0x1.dfc97337b9b5fp+0,
    0x1.ea4afa2a490dap+0, 0x1.f50765b6e4540p+0};
constexpr double kTwoToTheLo[32] = {
    0x0.0p+0, 0x1.d73e2a475b465p-55, 0x1.8a62e4adc610bp-54,
    -0x1.6c51039449b3ap-54, -0x1.19041b9d78a76p-55, 0x1.e016e00a2643cp-54,
    0x1.9b07eb6c70573p-54, 0x1.612e8afad1255p-55, 0x1.6f46ad23182e4p-55,
    -0x1.63aeabf42eae2p-54, 0x1.ada0911f09ebcp-55, 0x1.89b7a04ef80d0p-59,
    0x1.d4397afec42e2p-56, -0x1.07abe1db13cadp-55, 0x1.6324c054647adp-54,
    -0x1.383c17e40b497p-54, -0x1.bdd3413b26456p-54, -0x1.16e4786887a99p-55,
    -0x1.41577ee04992fp-55, -0x1.d4c1dd41532d8p-54, 0x1.6e9f156864b27p-54,
    -0x1.75fc781b57ebcp-57, 0x1.c7c46b071f2bep-56, -0x1.d2f6edb8d41e1p-54,
    0x1.7a1cd345dcc81p-54, -0x1.5584f7e54ac3bp-56, 0x1.11065895048ddp-55,
    0x1.503cbd1e949dbp-56, 0x1.2ed02d75b3707p-55, -0x1.1a5cd4f184b5cp-54,
    -0x1.e9c23179c2893p-54, 0x1.9d3e12dd8a18bp-54};

// The coefficients of P (see the head of the file).
constexpr double kL1 = 0x1.5555555555558p-1;
constexpr double kL2 = 0x1.99999999952e2p-2;
constexpr double kL3 = 0x1.2492492df148dp-2;
constexpr double kL4 = 0x1.c71c62e5800a1p-3;
constexpr double kL5 = 0x1.7462b4ab2ef6bp-3;
constexpr double kL6 = 0x1.39fe606542ddep-3;
constexpr double kL7 = 0x1.2b584aae78a57p-3;

// Where the exponential's result is normal and its power of two is one
// double: k within [-1021, 1023].
constexpr double kExpLow = -708.0;
constexpr double kExpHigh = 709.0;
// Beyond these the result is 0 or infinite: e^x rounds to 0 below
// log(2^-1075) and overflows above log(DBL_MAX).
constexpr double kExpZero = -745.2;
constexpr double kExpInfinite = 709.79;

// 2^(j/32) e^r for x = (32 k + j) ln 2 / 32 + r (see the head of the
// file), and 32 k + j + 1023 * 32 in *n, modulo 2^64 (j is its low five bits
// either way).
inline double exp_reduced(double x, std::uint64_t* n) {
  const double t = x * kThirtyTwoOverLn2 + kShifter;
  const double kd = t - kShifter;
  const double r = (x - kd * (kLn2Hi / 32)) - kd * (kLn2Lo / 32);
  *n = bits_of(t) - kShifterBits + 1023 * 32;
  const std::uint64_t j = *n & 31;
  double q = kE6;
  q = q * r + kE5;
  q = q * r + kE4;
  q = q * r + kE3;
  q = q * r + kE2;
  const double p = r + (r * r) * q;
  return kTwoToTheHi[j] + (kTwoToTheLo[j] + kTwoToTheHi[j] * p);
}

// 2^(k + shift) for the n of exp_reduced, k + shift within [-1022, 1023]
// (so that n + 32 shift is positive).
inline double power_of_two(std::uint64_t n, int shift) {
  return double_of(((n + static_cast<std::uint64_t>(32 * shift)) >> 5) << 52);
}

// e^x for x within [kExpLow, kExpHigh].
inline double exp_normal(double x) {
  std::uint64_t k;
  const double e = exp_reduced(x, &k);
  return e * power_of_two(k, 0);
}

double exp_outside(double x) {
  if (x != x) return x;
  if (x > kExpInfinite) return std::numeric_limits<double>::infinity();
  if (x < kExpZero) return 0.0;
  std::uint64_t k;
  const double e = exp_reduced(x, &k);
  // Near the overflow k is up to 1024, in the subnormal range down to -1075:
  // scaled in two steps, the second the one that rounds.
  if (x > 0) return (e * power_of_two(k, -1)) * 2.0;
  return (e * power_of_two(k, 100)) * 0x1p-100;
}

// log x for a positive normal x times 2^-shift (shift 0, or 54 for a
// subnormal scaled up). The reduction without a comparison (as musl's log
// takes it): subtracting the bits of sqrt(2) / 2 from x's borrows from the
// exponent field exactly where x's significand is below sqrt(2)'s, which
// gives k and, subtracted from x's exponent, m.
inline double log_normal(double x, int shift) {
  constexpr std::uint64_t kHalfRoot2Bits = 0x3fe6a09e667f3bcdull;
  const std::uint64_t u = bits_of(x);
  // The biased exponent of x / sqrt(2) rounded down, plus 1022: k + 1022.
  const std::uint64_t e = (u - kHalfRoot2Bits + (0x3feull << 52)) >> 52;
  const double m = double_of(u - ((e - 1022) << 52));
  const double kd = double_of(kShifterBits + e - static_cast<std::uint64_t>(1022 + shift)) - kShifter;
  const double f = m - 1.0;
  const double s = f / (2.0 + f);
  const double z = s * s;
  double p = kL7;
  p = p * z + kL6;
  p = p * z + kL5;
  p = p * z + kL4;
  p = p * z + kL3;
  p = p * z + kL2;
  p = p * z + kL1;
  const double r = z * p;
  const double hfsq = 0.5 * f * f;
  return kd * kLn2Hi - ((hfsq - (s * (hfsq + r) + kd * kLn2Lo)) - f);
}

// Positive, normal and finite: the exponent field within [1, 2046], the sign 0.
inline bool log_is_normal(double x) {
  return bits_of(x) - 0x0010000000000000ull < 0x7fe0000000000000ull;
}

double log_outside(double x) {
  if (x != x) return x;
  if (x < 0) return std::numeric_limits<double>::quiet_NaN();
  if (x == 0) return -std::numeric_limits<double>::infinity();
  if (x == std::numeric_limits<double>::infinity()) return x;
  return log_normal(x * 0x1p54, 54);  // subnormal
}

// The arrays go in chunks, each computed on the fast path for all its
// values, with no branch so that the loop vectorises (values outside its
// range give meaningless bits there, from operations that cannot fail), then
// those values mended one by one. The chunk's inputs are copied first, so
// that y may be x.
constexpr std::size_t kChunk = 64;

// The loops of the arrays, compiled twice where the processor may have
// AVX2 (x86 with GCC or Clang on ELF systems): for the baseline instruction
// set and for AVX2, four lanes to a vector instead of two. Each lane does the
// same IEEE operations in the same order either way (no fused multiply-adds:
// the AVX2 form does not enable them, and the library forbids contraction),
// so both give the same bits; the AVX2 form is taken where the processor has
// it.
template <class Fast, class Holds, class Outside>
__attribute__((always_inline)) inline void array_body(const double* x, double* y, std::size_t n,
                                                      Fast fast, Holds holds, Outside outside) {
  double in[kChunk];
  for (std::size_t c = 0; c < n; c += kChunk) {
    const std::size_t m = n - c < kChunk ? n - c : kChunk;
    std::memcpy(in, x + c, m * sizeof(double));
    double* out = y + c;
#pragma omp simd
    for (std::size_t i = 0; i < m; ++i) out[i] = fast(in[i]);
    for (std::size_t i = 0; i < m; ++i) {
      if (!holds(in[i])) out[i] = outside(in[i]);
    }
  }
}

__attribute__((always_inline)) inline void exp_body(const double* x, double* y, std::size_t n) {
  array_body(
      x, y, n, [](double v) { return exp_normal(v); },
      [](double v) { return v >= kExpLow && v <= kExpHigh; }, exp_outside);
}

__attribute__((always_inline)) inline void log_body(const double* x, double* y, std::size_t n) {
  array_body(
      x, y, n, [](double v) { return log_normal(v, 0); }, log_is_normal, log_outside);
}

}  // namespace

namespace detail {

void portable_exp_generic(const double* x, double* y, std::size_t n) { exp_body(x, y, n); }
void portable_log_generic(const double* x, double* y, std::size_t n) { log_body(x, y, n); }

#if KORVEL_X86_DISPATCH
__attribute__((target("avx2"))) void portable_exp_avx2(const double* x, double* y, std::size_t n) {
  exp_body(x, y, n);
}
__attribute__((target("avx2"))) void portable_log_avx2(const double* x, double* y, std::size_t n) {
  log_body(x, y, n);
}
bool has_avx2() { return __builtin_cpu_supports("avx2") != 0; }
#else
bool has_avx2() { return false; }
#endif

}  // namespace detail

double portable_exp(double x) {
  return x >= kExpLow && x <= kExpHigh ? exp_normal(x) : exp_outside(x);
}

double portable_log(double x) { return log_is_normal(x) ? log_normal(x, 0) : log_outside(x); }

// The arrays' form for this processor, chosen at the first call.
void portable_exp(const double* x, double* y, std::size_t n) {
#if KORVEL_X86_DISPATCH
  static const bool avx2 = detail::has_avx2();
  if (avx2) return detail::portable_exp_avx2(x, y, n);
#endif
  detail::portable_exp_generic(x, y, n);
}

void portable_log(const double* x, double* y, std::size_t n) {
#if KORVEL_X86_DISPATCH
  static const bool avx2 = detail::has_avx2();
  if (avx2) return detail::portable_log_avx2(x, y, n);
#endif
  detail::portable_log_generic(x, y, n);
}

}  // namespace korvel
