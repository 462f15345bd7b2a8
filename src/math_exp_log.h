// The exponential and the natural logarithm of doubles with the same bits on
// every platform and compiler (namespace korvel, math_exp_log.cpp), for the
// fits' loops over whole levels of quadrature nodes: the standard library's
// exp and log differ in their last bits from one mathematical library to the
// next (and glibc picks its code by the processor), these do not. Each is
// within 1 ulp of the true value over the doubles whose results are normal,
// and the arrays' loops vectorise.
//
// Pure functions, reentrant; may be called from any thread.
#ifndef KORVEL_MATH_EXP_LOG_H
#define KORVEL_MATH_EXP_LOG_H

#include <cstddef>

namespace korvel {

// e^x: +inf above about 709.78, 0 below about -745.13, NaN for NaN.
double portable_exp(double x);

// log x: -inf at +-0, NaN below 0 and for NaN, +inf at +inf.
double portable_log(double x);

// y[i] = portable_exp(x[i]) and portable_log(x[i]) for i < n; y may be x.
// Where the processor has AVX2 (x86, GCC or Clang, ELF systems) their loops
// run four values to a vector instead of two, with the same bits.
void portable_exp(const double* x, double* y, std::size_t n);
void portable_log(const double* x, double* y, std::size_t n);

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__)) && \
    defined(__ELF__)
#define KORVEL_X86_DISPATCH 1
#else
#define KORVEL_X86_DISPATCH 0
#endif

// The arrays' loops for the baseline instruction set, whatever the
// processor, and whether the processor has AVX2 (the tests compare the two
// forms' bits).
namespace detail {
void portable_exp_generic(const double* x, double* y, std::size_t n);
void portable_log_generic(const double* x, double* y, std::size_t n);
bool has_avx2();
}  // namespace detail

}  // namespace korvel

#endif  // KORVEL_MATH_EXP_LOG_H
