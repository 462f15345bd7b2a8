// The shared base of every subsystem of the library (namespace korvel): the
// platform checks on the records that cross the C boundary, zero-filled
// allocation, the exception wall of the exported wrappers and the constants
// every part uses. Any file of src/ may include it; it includes nothing of
// the library but the public header.
//
// Every exported routine X of korvelv1.h is a one-line wrapper around korvel::X,
// so internal code calls korvel::X and never an exported name: with
// -Bsymbolic-functions and hidden visibility every call binds inside the library.
// The wrappers catch every exception (guard below); the korvel:: functions may
// throw std::bad_alloc (allocation failure) and korvel::Interrupted (output.h:
// the host's interrupt hook asked the run to stop).
#ifndef KORVEL_BASE_H
#define KORVEL_BASE_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <type_traits>

#include "korvelv1.h"

namespace korvel {

// --- Platform checks: the records cross the C boundary as plain memory. ----
static_assert(std::numeric_limits<double>::is_iec559, "IEEE 754 doubles required");
static_assert(sizeof(int) == 4, "32-bit int required");
static_assert(std::is_standard_layout_v<KissState> && sizeof(KissState) == 24,
              "KissState must be three packed 64-bit words");
static_assert(offsetof(KissState, cong) == 0 && offsetof(KissState, xsh) == 8 &&
                  offsetof(KissState, sreg) == 16,
              "KissState field order");
static_assert(std::is_standard_layout_v<ParamSet> && sizeof(ParamSet) == 11 * sizeof(void*),
              "ParamSet must be eleven pointers");
static_assert(offsetof(ParamSet, muN) == 0 && offsetof(ParamSet, pi) == 7 * sizeof(void*) &&
                  offsetof(ParamSet, spareGI) == 10 * sizeof(void*),
              "ParamSet field order");
static_assert(std::is_standard_layout_v<BootRef> && sizeof(BootRef) == 3 * sizeof(void*),
              "BootRef must be three pointers");

// --- Allocation ------------------------------------------------------------

// A zero-filled heap array of n elements from std::calloc, released with
// std::free. Throws std::bad_alloc on failure; n == 0 gives a valid pointer.
template <class T>
T* zalloc(std::size_t n) {
  void* q = std::calloc(n == 0 ? 1 : n, sizeof(T));
  if (q == nullptr) throw std::bad_alloc();
  return static_cast<T*>(q);
}

// --- The exception wall of the exported wrappers ---------------------------

// Reports one line on the error channel for an exception caught at routine's
// boundary (output.cpp).
void report_exception(const char* routine) noexcept;

template <class R, class F>
R guard(const char* routine, R fallback, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    report_exception(routine);
  }
  return fallback;
}

template <class F>
void guard_void(const char* routine, F&& body) noexcept {
  try {
    body();
  } catch (...) {
    report_exception(routine);
  }
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// ln 2 and 1 / ln 2 as doubles (M = exp(-bits * ln 2) uses the first, so M is
// deliberately not an exact power of two; the exact likelihood converts between
// log2 and natural logs with both).
constexpr double kLn2 = 0.6931471805599453;
constexpr double kInvLn2 = 1.4426950408889634;

}  // namespace korvel

#endif  // KORVEL_BASE_H
