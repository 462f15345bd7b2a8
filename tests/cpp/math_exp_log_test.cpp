// The portable exponential and logarithm: within 1 ulp of the true values
// (the long double functions, where long double is wider than double) over
// the ranges the fits use and over every range whose results are normal;
// their special values; the arrays the same bits as the scalars, in place
// too; and the same bits on every platform, pinned by values and a digest.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "math_exp_log.h"
#include "model_data.h"

namespace {

using korvel::portable_exp;
using korvel::portable_log;

constexpr double kInf = std::numeric_limits<double>::infinity();

std::uint64_t bits_of(double x) {
  std::uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

// The error of y in units in the last place of the reference (the spacing of
// doubles at its magnitude; the least subnormal below the normal range).
double ulps(double y, long double reference) {
  const double r = static_cast<double>(reference);
  const double spacing = std::fabs(r) < std::numeric_limits<double>::min()
                             ? std::numeric_limits<double>::denorm_min()
                             : std::nextafter(std::fabs(r), kInf) - std::fabs(r);
  return static_cast<double>(std::fabs(static_cast<long double>(y) - reference) / spacing);
}

// The reference is long double where that is wider; else the standard
// library's double functions (correctly rounded in all but rare cases), with
// half an ulp more allowed.
constexpr bool kWide = std::numeric_limits<long double>::digits > 53;
constexpr double kBound = kWide ? 1.0 : 1.5;

struct Range {
  double lo, hi;
  int points;
};

// The largest error over a range, at points drawn uniformly and at its ends.
template <class F, class Reference>
double worst(const Range& range, F f, Reference reference, std::uint64_t seed) {
  korvel_synth::Stream stream(seed);
  double most = 0;
  for (int i = 0; i < range.points; ++i) {
    const double x = i == 0 ? range.lo : i == 1 ? range.hi
                                                : range.lo + (range.hi - range.lo) * stream.uniform();
    const double e = ulps(f(x), reference(x));
    EXPECT_LE(e, kBound) << "at x = " << x;
    most = std::max(most, e);
  }
  return most;
}

long double exp_reference(double x) {
  return kWide ? std::exp(static_cast<long double>(x)) : static_cast<long double>(std::exp(x));
}
long double log_reference(double x) {
  return kWide ? std::log(static_cast<long double>(x)) : static_cast<long double>(std::log(x));
}

TEST(PortableExpLog, WithinOneUlpOverTheRangesThatOccurAndBeyond) {
  // The fits take e^x of a node's log integrand less its maximum (down to
  // about -60 in a high cell's window), e^-|t| and e^+-h of the walk's steps,
  // and log of 1 + e^-|t|, of sums and of variances; beyond those, every
  // range whose results are normal (and subnormal ones to their spacing).
  const Range exp_ranges[] = {{-60.0, 0.0, 200000}, {-1.0, 1.0, 100000}, {-0.01, 0.01, 20000},
                              {-708.0, 709.0, 100000}, {709.0, 709.78, 2000},
                              {-745.0, -708.0, 5000}};
  for (const Range& r : exp_ranges) worst(r, [](double x) { return portable_exp(x); }, exp_reference, 1);
  const Range log_ranges[] = {{1.0, 2.0, 200000},   {0.5, 1.5, 100000},     {0.999, 1.001, 20000},
                              {1e-12, 1.0, 50000},  {1.0, 1e12, 50000},     {1e-300, 1e-200, 5000},
                              {1e200, 1e308, 5000}, {1e-320, 2e-308, 2000}};
  for (const Range& r : log_ranges) worst(r, [](double x) { return portable_log(x); }, log_reference, 2);
  // log over the whole exponent range, one point per binade.
  for (int e = -1074; e <= 1023; ++e) {
    const double x = std::ldexp(1.3, e);
    EXPECT_LE(ulps(portable_log(x), log_reference(x)), kBound) << x;
  }
}

TEST(PortableExpLog, SpecialValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(portable_exp(0.0), 1.0);
  EXPECT_EQ(portable_exp(-0.0), 1.0);
  EXPECT_EQ(portable_exp(kInf), kInf);
  EXPECT_EQ(portable_exp(-kInf), 0.0);
  EXPECT_EQ(portable_exp(710.0), kInf);
  EXPECT_EQ(portable_exp(-746.0), 0.0);
  EXPECT_EQ(portable_exp(-745.0), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(portable_exp(709.78), std::exp(709.78));
  EXPECT_TRUE(std::isnan(portable_exp(nan)));
  EXPECT_EQ(portable_log(1.0), 0.0);
  EXPECT_EQ(portable_log(0.0), -kInf);
  EXPECT_EQ(portable_log(-0.0), -kInf);
  EXPECT_EQ(portable_log(kInf), kInf);
  EXPECT_TRUE(std::isnan(portable_log(-1.0)));
  EXPECT_TRUE(std::isnan(portable_log(-kInf)));
  EXPECT_TRUE(std::isnan(portable_log(nan)));
  EXPECT_EQ(portable_log(2.0), 0x1.62e42fefa39efp-1);  // ln 2, correctly rounded
}

// The arrays, with lengths across their chunks and values on both sides of
// the fast path's range, give the scalars' bits, in place as well, in both
// the baseline and the AVX2 form.
TEST(PortableExpLog, ArraysGiveTheScalarsBits) {
  korvel_synth::Stream stream(3);
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64},
                        std::size_t{65}, std::size_t{200}}) {
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double u = stream.uniform();
      x[i] = i % 17 == 3 ? -750 * u : i % 19 == 5 ? 0x1p-1070 * u : i % 23 == 7 ? kInf : 40 * u - 30;
    }
    std::vector<double> e(n), l(n), in_place = x;
    korvel::portable_exp(x.data(), e.data(), n);
    korvel::portable_log(x.data(), l.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(bits_of(e[i]), bits_of(portable_exp(x[i]))) << x[i];
      EXPECT_EQ(bits_of(l[i]), bits_of(portable_log(x[i]))) << x[i];
    }
    korvel::portable_log(in_place.data(), in_place.data(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(bits_of(in_place[i]), bits_of(l[i]));
    // The baseline loops give the bits of the form this processor runs (its
    // AVX2 form where it has one).
    std::vector<double> e0(n), l0(n);
    korvel::detail::portable_exp_generic(x.data(), e0.data(), n);
    korvel::detail::portable_log_generic(x.data(), l0.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(bits_of(e0[i]), bits_of(e[i])) << x[i];
      EXPECT_EQ(bits_of(l0[i]), bits_of(l[i])) << x[i];
    }
  }
}

// The same bits everywhere: values of this implementation, and a digest of
// it on a grid over the ranges above. A platform or compiler that rounds one
// operation otherwise fails here.
TEST(PortableExpLog, TheSameBitsOnEveryPlatform) {
  EXPECT_EQ(bits_of(portable_exp(1.0)), 0x4005bf0a8b145769ull);  // e, correctly rounded
  std::uint64_t digest = 1469598103934665603ull;
  auto add = [&](double v) {
    const std::uint64_t u = bits_of(v);
    for (int b = 0; b < 8; ++b) digest = (digest ^ ((u >> (8 * b)) & 0xff)) * 1099511628211ull;
  };
  for (int i = 0; i <= 100000; ++i) {
    add(portable_exp(-60.0 + 61.0 * i / 100000.0));
    add(portable_log(std::ldexp(1.0 + i / 100000.0, i % 200 - 100)));
  }
  EXPECT_EQ(digest, 0x20e5531e39875b5full);
}

}  // namespace
