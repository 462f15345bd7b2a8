// Samplers of the random family as templates on a source of uniform numbers.
//
// A Uniform is any callable that returns the next uniform number of [0, 1] as a
// double. The exported snorm, snorm2 and sgamma (unmatched2.cpp) run these
// templates on the KISS uniforms of the caller's state, one generator step per
// uniform; the tests run them on scripted sequences that drive each branch.
//
// Standard normal variates: algorithm FL of Ahrens & Dieter (1973), "Extensions
// of Forsythe's method for random sampling from the normal distribution",
// Math. Comp. 27, 927-937, with 32 intervals.
// Standard gamma variates: algorithm GD of Ahrens & Dieter (1982), "Generating
// gamma variates by a modified rejection technique", Comm. ACM 25, 47-54, for
// shapes a >= 1; algorithm GS of Ahrens & Dieter (1974), "Computer methods for
// sampling from gamma, beta, Poisson and binomial distributions", Computing 12,
// 223-246, for a < 1.
// "Step n" below is the paper's step n as the library numbers it. Lines marked
// "Addition:" are not in the papers.
//
// State: the templates keep their working values, and the gamma sampler its
// set-up cache, in storage that the caller gives them. The exported sgamma
// uses sgamma_storage, one per thread; snorm and snorm2 work in storage of
// each call. So threads that draw from states of their own at the same time
// never share a value, and since the cache changes no variate (the set-up
// depends on the shape alone), a thread's draws are the same whatever other
// threads do.
#ifndef KORVEL_UNMATCHED2_H
#define KORVEL_UNMATCHED2_H

#include <cmath>

#include "generator.h"

namespace korvel {

// --- Algorithm FL ----------------------------------------------------------

// Tables of algorithm FL, the paper's index i at position i - 1. With Phi the
// standard normal distribution function:
//   a(i) = Phi^-1(1/2 + (i - 1)/64)                       i = 1 ... 32
//   d(i) = Phi^-1(1 - 2^-(i+1)) - Phi^-1(1 - 2^-i)         i = 1 ... 31
//   t(i) = (a(i+1)^2 - a(i)^2) / 2                         i = 1 ... 31
//   h(i) = (a(i+1) - a(i)) / (1 - t(i))                    i = 1 ... 31
// The centre interval [a(i), a(i+1)] carries probability 1/32 of the
// half-normal distribution; the tail segment d(i) half the probability of
// d(i - 1), so a(32) + d(6) + ... + d(k) = Phi^-1(1 - 2^-(k+1)). Only d(6) ...
// d(31) are read.
struct FlTables {
  double a[32];
  double d[31];
  double t[31];
  double h[31];
};

// The constants published with the algorithm, 14 places (snorm). They are not
// the formulas rounded to 14 places; each is within 5e-14 of its formula.
extern const FlTables kFlTables14;
// The seven-digit tables of snorm2; d(1) ... d(5) are 0.
extern const FlTables kFlTables7;

// Addition: step 1 discards uniforms at or below this bound.
constexpr double kFlSmallestU0 = 1e-37;
// Last index of the tables d, t and h.
constexpr int kFlLast = 31;

// Working values of algorithm FL, in the paper's symbols (base is the paper's
// aa, the left end of the interval that the variate falls in).
struct FlWork {
  double u0;
  double s;
  double u;
  double ustar;
  double base;
  double w;
  double tt;
  int i;
};

// One standard normal variate by algorithm FL on the tables tab.
template <class Uniform>
double fl_normal(Uniform& uniform, const FlTables& tab, FlWork& work) {
  double& u0 = work.u0;
  double& s = work.s;
  double& u = work.u;
  double& ustar = work.ustar;
  double& base = work.base;
  double& w = work.w;
  double& tt = work.tt;
  int& i = work.i;
  // The paper's a(k), d(k), t(k), h(k), indexed from 1.
  auto a = [&tab](int k) { return tab.a[k - 1]; };
  auto d = [&tab](int k) { return tab.d[k - 1]; };
  auto t = [&tab](int k) { return tab.t[k - 1]; };
  auto h = [&tab](int k) { return tab.h[k - 1]; };

  // Step 1. Addition: uniforms of 1e-37 or less are discarded.
  do {
    u0 = uniform();
  } while (u0 <= kFlSmallestU0);
  // Step 2. u0 alone decides the sign. u0 = 0.5 and u0 = 1 give u = 32, which
  // the bound i <= 31 takes into the last centre interval.
  s = u0 > 0.5 ? 1.0 : 0.0;
  u = 32.0 * ((u0 - s) + u0);
  i = u < 31.0 ? static_cast<int>(u) : kFlLast;

  if (i != 0) {
    // Step 4. Centre interval i.
    ustar = u - i;
    base = a(i);
    for (;;) {
      // Step 5. The part of the interval that is accepted at once.
      if (ustar > t(i)) {
        w = (ustar - t(i)) * h(i);
        break;
      }
      // Step 6.
      u = uniform();
      w = u * (a(i + 1) - base);
      tt = (0.5 * w + base) * w;
      // Step 7. Forsythe's comparisons.
      bool accepted = false;
      for (;;) {
        if (ustar > tt) {
          accepted = true;
          break;
        }
        u = uniform();
        if (ustar < u) break;
        tt = u;
        ustar = uniform();
      }
      if (accepted) break;
      ustar = uniform();
    }
  } else {
    // Step 8. Tail: each doubling of u that stays below 1 moves one segment out.
    // Addition: the walk adds d(6) ... d(30) at most and then keeps doubling
    // without adding, so that it ends at i = 31 and reads no entry beyond d(31);
    // u below 2^-26 would otherwise pass the end of the table. This cuts the
    // variate at Phi^-1(1 - 2^-32), beyond which 2^-31 of the probability of
    // the half-normal distribution lies.
    i = 6;
    base = a(32);
    u += u;
    while (u < 1.0) {
      if (i < kFlLast) {
        base += d(i);
        ++i;
      }
      u += u;
    }
    // Step 9.
    u -= 1.0;
    for (;;) {
      // Step 10.
      w = u * d(i);
      tt = (0.5 * w + base) * w;
      // Step 11.
      bool accepted = false;
      for (;;) {
        ustar = uniform();
        if (ustar > tt) {
          accepted = true;
          break;
        }
        u = uniform();
        if (ustar < u) break;
        tt = u;
      }
      if (accepted) break;
      u = uniform();
    }
  }
  // Step 12.
  const double y = base + w;
  return s == 1.0 ? -y : y;
}

// --- Algorithms GD and GS --------------------------------------------------

// Set-up cache of the gamma sampler, kept from call to call and keyed on the
// last shape. Shapes are positive, so the initial 0 matches no shape.
struct GammaCache {
  double aa = 0.0;  // last shape >= 1 for which s2, s and d were computed
  double s2 = 0.0;  // a - 0.5
  double s = 0.0;   // sqrt(s2)
  double d = 0.0;   // 5.656854 - 12 s
  double aaa = 0.0;  // last shape for which q0, b, si and c were computed
  double q0 = 0.0;
  double b = 0.0;
  double si = 0.0;
  double c = 0.0;
};

// Working values of GD and GS: t, x, u, e, v, q and w of GD (t the normal
// deviate of step 3, from step 9 on the double-exponential deviate), g its
// candidate result, r = 1/a; b0, p and the uniforms u1, u2 of GS.
struct GammaWork {
  double t;
  double x;
  double g;
  double u;
  double r;
  double v;
  double q;
  double e;
  double w;
  double u1;
  double u2;
  double b0;
  double p;
};

// The working values and the set-up cache of the gamma sampler.
struct SamplerStorage {
  GammaCache cache;
  GammaWork gamma{};
  FlWork normal{};
};

// The storage of the exported sgamma on the calling thread (unmatched2.cpp).
extern thread_local SamplerStorage sgamma_storage;

// Coefficients of algorithm GD: q1 ... q7 of q0, a1 ... a7 of q for |v| <= 0.25,
// e1 ... e5 of e^q - 1 for q <= 0.5.
constexpr double kGdQ[8] = {0.0,         0.04166669, 0.02083148, 0.00801191,
                            0.00144121,  -0.00007388, 0.00024511, 0.0002424};
constexpr double kGdA[8] = {0.0,        0.3333333,  -0.250003, 0.2000062,
                            -0.1662921, 0.1423657, -0.1367177, 0.1233795};
constexpr double kGdE[6] = {0.0, 1.0, 0.4999897, 0.166829, 0.0407753, 0.010293};
// sqrt(32) to seven digits, in d = 5.656854 - 12 s.
constexpr double kGdSqrt32 = 5.656854;
// Step 10 rejects double-exponential deviates t below this bound.
constexpr double kGdTMin = -0.7187449;
// Shape bounds of the three cases of step 5.
constexpr double kGdCase1Max = 3.686;
constexpr double kGdCase2Max = 13.022;
// e^-1 to seven digits, in b0 = 1 + 0.3678794 a of GS.
constexpr double kGsInvE = 0.3678794;

// q of steps 7 and 11 for the deviate t and v = t / (s + s).
inline double gd_q(double t, double v, const GammaCache& c) {
  if (std::fabs(v) <= 0.25) {
    return c.q0 + 0.5 * t * t *
                      ((((((kGdA[7] * v + kGdA[6]) * v + kGdA[5]) * v + kGdA[4]) * v + kGdA[3]) *
                            v +
                        kGdA[2]) *
                           v +
                       kGdA[1]) *
                      v;
  }
  return c.q0 - c.s * t + 0.25 * t * t + (c.s2 + c.s2) * std::log(1.0 + v);
}

// w of step 12: e^q - 1, by the polynomial in e1 ... e5 for q <= 0.5.
inline double gd_expm1(double q) {
  if (q <= 0.5) return ((((kGdE[5] * q + kGdE[4]) * q + kGdE[3]) * q + kGdE[2]) * q + kGdE[1]) * q;
  return std::exp(q) - 1.0;
}

// Algorithm GS for 0 < a < 1 (step 13). b0 is a working value of this branch;
// the cache of GD stays as it is.
template <class Uniform>
double gs_gamma(Uniform& uniform, double a, GammaWork& work) {
  work.b0 = 1.0 + kGsInvE * a;
  for (;;) {
    work.u1 = uniform();
    work.p = work.b0 * work.u1;
    work.u2 = uniform();
    work.e = -std::log(work.u2);
    if (work.p < 1.0) {
      work.x = std::exp(std::log(work.p) / a);
      if (work.x <= work.e) return work.x;
    } else {
      work.x = -std::log((work.b0 - work.p) / a);
      if ((1.0 - a) * std::log(work.x) <= work.e) return work.x;
    }
  }
}

// One standard gamma variate of shape a (scale 1): GD for a >= 1, GS below.
// The normal deviate of step 3 is algorithm FL on the 14-place tables.
template <class Uniform>
double gamma_variate(Uniform& uniform, double a, SamplerStorage& storage) {
  GammaCache& c = storage.cache;
  GammaWork& wk = storage.gamma;

  // Step 1. The same shape as last time reuses s2, s and d.
  if (a != c.aa) {
    // Step 2.
    if (a < 1.0) return gs_gamma(uniform, a, wk);
    c.aa = a;
    c.s2 = a - 0.5;
    c.s = std::sqrt(c.s2);
    c.d = kGdSqrt32 - 12.0 * c.s;
  }
  // Step 3. Immediate acceptance of the normal deviate's upper half.
  wk.t = fl_normal(uniform, kFlTables14, storage.normal);
  wk.x = c.s + 0.5 * wk.t;
  wk.g = wk.x * wk.x;
  if (wk.t >= 0.0) return wk.g;
  // Step 4. Squeeze.
  wk.u = uniform();
  if (wk.t * wk.t * wk.t >= c.d * wk.u) return wk.g;
  // Step 5. Set-up of the quotient test, cached on aaa.
  if (a != c.aaa) {
    c.aaa = a;
    wk.r = 1.0 / a;
    c.q0 = ((((((kGdQ[7] * wk.r + kGdQ[6]) * wk.r + kGdQ[5]) * wk.r + kGdQ[4]) * wk.r +
              kGdQ[3]) *
                 wk.r +
             kGdQ[2]) *
                wk.r +
            kGdQ[1]) *
           wk.r;
    if (a <= kGdCase1Max) {
      c.b = 0.463 + c.s + 0.178 * c.s2;
      c.si = 1.235;
      c.c = 0.195 / c.s - 0.079 + 0.16 * c.s;
    } else if (a <= kGdCase2Max) {
      c.b = 1.654 + 0.0076 * c.s2;
      c.si = 1.68 / c.s + 0.275;
      c.c = 0.062 / c.s + 0.024;
    } else {
      c.b = 1.77;
      c.si = 0.75;
      c.c = 0.1515 / c.s;
    }
  }
  // Step 6. (Written as "not x <= 0" so that a deviate that is not a number
  // takes step 7, as the comparison x <= 0 sends it.)
  if (!(wk.x <= 0.0)) {
    // Step 7.
    wk.v = wk.t / (c.s + c.s);
    wk.q = gd_q(wk.t, wk.v, c);
    // Step 8. Quotient acceptance; u is the uniform of step 4.
    if (std::log(1.0 - wk.u) <= wk.q) return wk.g;
  }
  for (;;) {
    // Step 9. Double-exponential deviate t = b +- si e, its sign from u.
    wk.u1 = uniform();
    wk.e = -std::log(wk.u1);
    wk.u = uniform();
    wk.u = wk.u + (wk.u - 1.0);
    wk.t = c.b + korvel::fsign(c.si * wk.e, wk.u);
    // Step 10.
    if (wk.t < kGdTMin) continue;
    // Step 11.
    wk.v = wk.t / (c.s + c.s);
    wk.q = gd_q(wk.t, wk.v, c);
    // Step 12.
    if (wk.q <= 0.0) continue;
    wk.w = gd_expm1(wk.q);
    if (c.c * std::fabs(wk.u) > wk.w * std::exp(wk.e - 0.5 * wk.t * wk.t)) continue;
    wk.x = c.s + 0.5 * wk.t;
    return wk.x * wk.x;
  }
}

}  // namespace korvel

#endif  // KORVEL_UNMATCHED2_H
