// The KISS generator and its draws, the normal and gamma samplers, the derived
// variates and the numeric helpers.
//
// Exact checks: the generator's given sequences, outputs chosen to hit the ends
// of [0, 1], and scripted uniform sequences that drive each branch of the
// samplers (through the templates of unmatched2.h). Distribution checks: fixed
// seeds, so every statistic is deterministic; the bounds are those a correct
// sampler passes with overwhelming probability (DKW for Kolmogorov-Smirnov
// statistics, five standard errors for moments and shares).
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "unmatched2.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kMaxOutput = ~std::uint64_t{0};

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

// The inverse of the congruential multiplier modulo 2^64 (Newton's iteration
// doubles the number of correct low bits).
constexpr std::uint64_t inverse_mod_2_64(std::uint64_t a) {
  std::uint64_t x = a;  // correct to 3 bits for odd a
  for (int i = 0; i < 5; ++i) x *= 2u - a * x;
  return x;
}
constexpr std::uint64_t kInvMultiplier = inverse_mod_2_64(69069u);
static_assert(kInvMultiplier * 69069u == 1u, "inverse of 69069 modulo 2^64");

// A state whose next step outputs r: zero xorshift and shift-register words
// stay zero, so the output is the congruential word alone.
KissState state_with_output(std::uint64_t r) {
  return KissState{(r - 23606797u) * kInvMultiplier, 0, 0};
}

// The output r that gives the uniform u exactly when M = 2^-64 (u dyadic).
std::uint64_t output_for(double u) {
  return static_cast<std::uint64_t>(std::ldexp(u, 64));
}

bool same_state(const KissState& a, const KissState& b) {
  return a.cong == b.cong && a.xsh == b.xsh && a.sreg == b.sreg;
}

// The state after n steps.
KissState advanced(KissState s, int n) {
  for (int i = 0; i < n; ++i) korvel::kiss_step(s);
  return s;
}

// A fixed, well-mixed seed for the distribution checks.
constexpr KissState kSeed{123456789u, 362436069u, 521288629u};

// Sets M to 2^-64 for the test and back to its load-time 0 afterwards.
class KissTest : public ::testing::Test {
 protected:
  void SetUp() override { M = std::ldexp(1.0, -64); }
  void TearDown() override { M = 0.0; }
};

// A uniform source that plays a script and counts what it hands out. Past the
// end of the script it returns fill (0.5 unless set) and notes the overrun.
class ScriptedUniform {
 public:
  explicit ScriptedUniform(std::vector<double> script, double fill = 0.5)
      : script_(std::move(script)), fill_(fill) {}
  double operator()() {
    ++used_;
    if (next_ < script_.size()) return script_[next_++];
    return fill_;
  }
  std::size_t used() const { return used_; }

 private:
  std::vector<double> script_;
  double fill_;
  std::size_t next_ = 0;
  std::size_t used_ = 0;
};

// The KISS uniforms of a state, for the templates.
struct KissSource {
  KissState* state;
  double operator()() const { return korvel::kiss_uniform(*state); }
};

// Standard normal distribution function and its upper-tail quantile, in long
// double: the references for the tables and the distribution checks.
long double phi_l(long double x) { return 0.5L * std::erfc(-x / std::sqrt(2.0L)); }
long double upper_quantile(long double q) {  // z with 1 - Phi(z) = q
  long double lo = -40.0L, hi = 40.0L;
  for (int it = 0; it < 400 && lo < hi; ++it) {
    const long double mid = 0.5L * (lo + hi);
    if (mid == lo || mid == hi) break;
    if (0.5L * std::erfc(mid / std::sqrt(2.0L)) > q) lo = mid; else hi = mid;
  }
  return 0.5L * (lo + hi);
}

// Regularized lower incomplete gamma function P(a, x) (series below a + 1,
// Lentz's continued fraction for the complement above).
long double gamma_p(long double a, long double x) {
  if (x <= 0.0L) return 0.0L;
  const long double front = std::exp(-x + a * std::log(x) - std::lgamma(a));
  if (x < a + 1.0L) {
    long double term = 1.0L / a, sum = term, ap = a;
    for (int n = 0; n < 100000; ++n) {
      ap += 1.0L;
      term *= x / ap;
      sum += term;
      if (std::fabs(term) < std::fabs(sum) * 1e-19L) break;
    }
    return sum * front;
  }
  constexpr long double tiny = 1e-300L;
  long double b = x + 1.0L - a, c = 1.0L / tiny, d = 1.0L / b, h = d;
  for (int i = 1; i < 100000; ++i) {
    const long double an = -i * (i - a);
    b += 2.0L;
    d = an * d + b;
    if (std::fabs(d) < tiny) d = tiny;
    c = b + an / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1.0L / d;
    const long double del = d * c;
    h *= del;
    if (std::fabs(del - 1.0L) < 1e-19L) break;
  }
  return 1.0L - front * h;
}

// Kolmogorov-Smirnov statistic of the sample against the distribution function.
double ks_statistic(std::vector<double> x, const std::function<double(double)>& cdf) {
  std::sort(x.begin(), x.end());
  const double n = static_cast<double>(x.size());
  double d = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double f = cdf(x[i]);
    d = std::max({d, f - static_cast<double>(i) / n, static_cast<double>(i + 1) / n - f});
  }
  return d;
}

// The DKW bound: a correct sampler exceeds it with probability below alpha.
double dkw_bound(std::size_t n, double alpha = 1e-4) {
  return std::sqrt(std::log(2.0 / alpha) / (2.0 * static_cast<double>(n)));
}

struct Moments {
  double mean;
  double var;
};
Moments moments(const std::vector<double>& x) {
  double sum = 0.0;
  for (double v : x) sum += v;
  const double mean = sum / static_cast<double>(x.size());
  double ss = 0.0;
  for (double v : x) ss += (v - mean) * (v - mean);
  return {mean, ss / static_cast<double>(x.size() - 1)};
}

// Pearson's statistic of counts against expected counts.
double chi_square(const std::vector<double>& observed, const std::vector<double>& expected) {
  double chi2 = 0.0;
  for (std::size_t i = 0; i < observed.size(); ++i) {
    const double d = observed[i] - expected[i];
    chi2 += d * d / expected[i];
  }
  return chi2;
}
// A bound that a chi-square statistic with df degrees of freedom stays below
// unless something is wrong: the mean plus six standard deviations.
double chi_square_bound(std::size_t df) {
  return static_cast<double>(df) + 6.0 * std::sqrt(2.0 * static_cast<double>(df));
}

// ===========================================================================
// KISS generator and the uniform-based draws
// ===========================================================================

// The words and outputs below were derived by hand from the recurrence of
// kiss_step (generator.h), not recorded from a build. From (1, 2, 3):
//   cong = 69069 * 1 + 23606797 = 23675866;
//   xsh: t = 2 ^ (2 << 17) = 262146, xsh = t ^ (t >> 15) = 262146 ^ 8 = 262154;
//   sreg: w = (3 ^ (3 << 18)) & (2^31 - 1) = 786435, sreg = w ^ (w >> 13)
//         = 786435 ^ 96 = 786531;
//   output = 23675866 + 262154 + 786531 = 24724551.
// The second step:
//   cong = 69069 * 23675866 + 23606797 = 1635291995551;
//   xsh: t = 262154 ^ 34361049088 = 34360786954, xsh = t ^ 1048608 = 34359738410;
//   sreg: w = (786531 ^ 206184382464) & (2^31 - 1) = 25165923,
//         sreg = w ^ 3072 = 25168995;
//   output = 1635291995551 + 34359738410 + 25168995 = 1669676902956.
TEST_F(KissTest, StepFromOneTwoThreeGivesTheWordsOfTheRecurrence) {
  KissState s{1, 2, 3};
  EXPECT_EQ(korvel::kiss_step(s), 24724551u);
  EXPECT_TRUE(same_state(s, KissState{23675866u, 262154u, 786531u}));
  EXPECT_EQ(korvel::kiss_step(s), 1669676902956u);
  EXPECT_TRUE(same_state(s, KissState{1635291995551u, 34359738410u, 25168995u}));
  // kiss is one step scaled by M.
  KissState k{1, 2, 3};
  EXPECT_EQ(korvel::kiss(&k), 24724551.0 * std::ldexp(1.0, -64));
  EXPECT_TRUE(same_state(k, KissState{23675866u, 262154u, 786531u}));
}

TEST_F(KissTest, ZeroStateRunsOnTheCongruentialWordAlone) {
  KissState s{0, 0, 0};
  EXPECT_EQ(korvel::kiss_step(s), 23606797u);
  std::uint64_t cong = 23606797u;
  for (int i = 0; i < 1000; ++i) {
    cong = 69069u * cong + 23606797u;
    ASSERT_EQ(korvel::kiss_step(s), cong) << "step " << i + 2;
    ASSERT_EQ(s.xsh, 0u);
    ASSERT_EQ(s.sreg, 0u);
  }
}

TEST_F(KissTest, HighBitsOfTheShiftRegisterWordDoNotMatter) {
  KissState a{1, 2, 3};
  KissState b{1, 2, 3u | (std::uint64_t{1} << 31) | (std::uint64_t{0xdead} << 40)};
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(korvel::kiss_step(a), korvel::kiss_step(b));
  EXPECT_LT(a.sreg, std::uint64_t{1} << 31);
}

TEST_F(KissTest, LargestOutputGivesTheTopOfEveryRange) {
  const double cum[] = {0.25, 0.5, 1.0};
  for (double scale : {std::ldexp(1.0, -64), std::exp(-64 * 0.6931471805599453)}) {
    SCOPED_TRACE(scale);
    M = scale;
    KissState s = state_with_output(kMaxOutput);
    const double u = korvel::kiss(&s);
    EXPECT_EQ(u, 0x1p64 * scale);  // 2^64 - 1 converts to 2^64
    EXPECT_GE(u, 1.0);             // exactly 1, or just above with the exp form
    s = state_with_output(kMaxOutput);
    EXPECT_EQ(korvel::runiform_n(7, &s), 6);
    s = state_with_output(kMaxOutput);
    EXPECT_EQ(korvel::runiform_n(INT_MAX, &s), INT_MAX - 1);
    s = state_with_output(kMaxOutput);
    EXPECT_EQ(korvel::rmultinomial(cum, 3, &s), 2);
    s = state_with_output(kMaxOutput);
    EXPECT_EQ(korvel::runif_atob(&s, 0.1, 0.7), u * (0.7 - 0.1) + 0.1);
  }
  M = std::ldexp(1.0, -64);
  KissState s = state_with_output(kMaxOutput);
  EXPECT_EQ(korvel::runif_atob(&s, 0.1, 0.7), (0.7 - 0.1) + 0.1);
}

TEST_F(KissTest, ZeroOutputGivesTheBottomOfEveryRange) {
  KissState s = state_with_output(0);
  EXPECT_EQ(korvel::kiss(&s), 0.0);
  s = state_with_output(0);
  EXPECT_EQ(korvel::runiform_n(7, &s), 0);
  s = state_with_output(0);
  EXPECT_EQ(korvel::runif_atob(&s, -2.0, 3.0), -2.0);
  s = state_with_output(0);
  EXPECT_EQ(korvel::rexp(&s, 2.0), kInf);
  s = state_with_output(0);
  EXPECT_EQ(korvel::rpois(&s, 3.0), 0);
  // A permutation step with u = 0 exchanges v[m - 1] with v[0]; the last step
  // (m = 1) exchanges nothing.
  double v[] = {10, 20};
  s = state_with_output(0);
  korvel::permute_sample(v, 2, &s);
  EXPECT_EQ(v[0], 20);
  EXPECT_EQ(v[1], 10);
}

TEST_F(KissTest, DrawsWithoutCategoriesReturnMinusOneAfterOneStep) {
  const double probs[] = {1.0};
  const KissState start = kSeed;
  KissState s = start;
  EXPECT_EQ(korvel::runiform_n(0, &s), -1);
  EXPECT_TRUE(same_state(s, advanced(start, 1)));
  s = start;
  EXPECT_EQ(korvel::rmultinomial(probs, 0, &s), -1);
  EXPECT_TRUE(same_state(s, advanced(start, 1)));
  s = start;
  EXPECT_EQ(korvel::rmultinomial2(probs, 0, &s), -1);
  EXPECT_TRUE(same_state(s, advanced(start, 1)));
  s = start;
  EXPECT_EQ(korvel::rmultinomial2(probs, -3, &s), -4);
  EXPECT_TRUE(same_state(s, advanced(start, 1)));
}

TEST_F(KissTest, CategoryDrawsUseStrictComparisons) {
  // u exactly equal to a cumulative probability does not choose that category.
  const double cum[] = {0.25, 0.5, 0.5, 1.0};
  const double prob[] = {0.25, 0.25, 0.0, 0.5};
  struct Case {
    double u;
    std::int64_t expected;
  };
  for (const Case c : {Case{0.0, 0}, Case{0.25, 1}, Case{0.5, 3}, Case{0.75, 3}}) {
    SCOPED_TRACE(c.u);
    KissState s = state_with_output(output_for(c.u));
    EXPECT_EQ(korvel::rmultinomial(cum, 4, &s), c.expected);
    s = state_with_output(output_for(c.u));
    EXPECT_EQ(korvel::rmultinomial2(prob, 4, &s), c.expected);
  }
  // Probabilities that fall short of u give the last category; the exact-size
  // heap arrays let AddressSanitizer see any read past prob[n - 1].
  const std::vector<double> short_cum = {0.1, 0.3};
  const std::vector<double> short_prob = {0.1, 0.2};
  KissState s = state_with_output(output_for(0.5));
  EXPECT_EQ(korvel::rmultinomial(short_cum.data(), 2, &s), 1);
  s = state_with_output(output_for(0.5));
  EXPECT_EQ(korvel::rmultinomial2(short_prob.data(), 2, &s), 1);
}

TEST_F(KissTest, CategoryDrawsAgreeAndFollowTheProbabilities) {
  const std::vector<double> prob = {0.1, 0.2, 0.3, 0.4};
  std::vector<double> cum(prob.size());
  double g = 0.0;
  for (std::size_t i = 0; i < prob.size(); ++i) cum[i] = g += prob[i];
  constexpr int kDraws = 200000;
  KissState a = kSeed, b = kSeed;
  std::vector<double> counts(prob.size(), 0.0), expected;
  for (int i = 0; i < kDraws; ++i) {
    const std::int64_t k = korvel::rmultinomial(cum.data(), 4, &a);
    ASSERT_EQ(korvel::rmultinomial2(prob.data(), 4, &b), k);
    counts[static_cast<std::size_t>(k)] += 1.0;
  }
  for (double q : prob) expected.push_back(q * kDraws);
  EXPECT_LT(chi_square(counts, expected), chi_square_bound(3));
}

TEST_F(KissTest, UniformIntegersAreUniform) {
  constexpr int kN = 10, kDraws = 200000;
  KissState s = kSeed;
  std::vector<double> counts(kN, 0.0);
  for (int i = 0; i < kDraws; ++i) {
    const int k = korvel::runiform_n(kN, &s);
    ASSERT_GE(k, 0);
    ASSERT_LT(k, kN);
    counts[static_cast<std::size_t>(k)] += 1.0;
  }
  EXPECT_LT(chi_square(counts, std::vector<double>(kN, kDraws / double(kN))),
            chi_square_bound(kN - 1));
}

TEST_F(KissTest, UniformOnAnIntervalAndExponentialFollowTheirLaws) {
  constexpr std::size_t kDraws = 100000;
  KissState s = kSeed;
  std::vector<double> x(kDraws), y(kDraws);
  for (auto& v : x) v = korvel::runif_atob(&s, -1.5, 2.5);
  for (auto& v : y) v = korvel::rexp(&s, 2.0);
  EXPECT_LT(ks_statistic(x, [](double v) { return std::clamp((v + 1.5) / 4.0, 0.0, 1.0); }),
            dkw_bound(kDraws));
  EXPECT_LT(ks_statistic(y, [](double v) { return v <= 0 ? 0.0 : -std::expm1(-2.0 * v); }),
            dkw_bound(kDraws));
}

TEST_F(KissTest, PoissonFollowsItsProbabilities) {
  for (double lambda : {0.7, 4.5, 30.0, 250.0}) {
    SCOPED_TRACE(lambda);
    constexpr int kDraws = 50000;
    KissState s = kSeed;
    // Bins of the counts with at least 20 expected draws, the rest pooled.
    const int top = static_cast<int>(lambda + 12.0 * std::sqrt(lambda) + 10.0);
    std::vector<long double> pmf(static_cast<std::size_t>(top) + 1);
    for (int k = 0; k <= top; ++k)
      pmf[k] = std::exp(k * std::log(static_cast<long double>(lambda)) - lambda -
                        std::lgamma(k + 1.0L));
    std::vector<double> hist(static_cast<std::size_t>(top) + 2, 0.0);
    double sum = 0.0;
    for (int i = 0; i < kDraws; ++i) {
      const int k = korvel::rpois(&s, lambda);
      ASSERT_GE(k, 0);
      sum += k;
      hist[static_cast<std::size_t>(std::min(k, top + 1))] += 1.0;
    }
    std::vector<double> obs, exp;
    double o = 0.0, e = 0.0;
    long double tail = 1.0L;
    for (int k = 0; k <= top; ++k) {
      o += hist[k];
      e += static_cast<double>(pmf[k] * kDraws);
      tail -= pmf[k];
      if (e >= 20.0 && static_cast<double>(tail * kDraws) >= 20.0) {
        obs.push_back(o);
        exp.push_back(e);
        o = e = 0.0;
      }
    }
    obs.push_back(o + hist[top + 1]);
    exp.push_back(e + static_cast<double>(tail * kDraws));
    EXPECT_LT(chi_square(obs, exp), chi_square_bound(obs.size() - 1));
    EXPECT_NEAR(sum / kDraws, lambda, 5.0 * std::sqrt(lambda / kDraws));
  }
}

TEST_F(KissTest, PoissonSearchEndsWhenTheSumCannotPassTheUniform) {
  // u = 1 (or the largest double below it, or just above 1 with the entry
  // point's M): the sum of the terms stops growing before it passes u.
  const std::uint64_t outputs[] = {kMaxOutput, kMaxOutput - 2047};
  for (double scale : {std::ldexp(1.0, -64), std::exp(-64 * 0.6931471805599453)}) {
    M = scale;
    for (std::uint64_t r : outputs) {
      for (double lambda : {0.5, 5.0, 30.0, 700.0, 1e5}) {
        SCOPED_TRACE(::testing::Message() << "M " << scale << " r " << r << " lambda " << lambda);
        KissState s = state_with_output(r);
        const int k = korvel::rpois(&s, lambda);
        EXPECT_GT(k, lambda);
        EXPECT_LT(k, lambda + 40.0 * std::sqrt(lambda) + 40.0);
        EXPECT_TRUE(same_state(s, advanced(state_with_output(r), 1)));
      }
    }
  }
  M = std::ldexp(1.0, -64);
  // A sum that is not a number ends at once; so does lambda = 0 with u = 1.
  KissState s = kSeed;
  EXPECT_EQ(korvel::rpois(&s, std::nan("")), 1);
  EXPECT_EQ(korvel::rpois(&s, kInf), 1);
  s = state_with_output(kMaxOutput);
  EXPECT_EQ(korvel::rpois(&s, 0.0), 1);
  s = kSeed;
  EXPECT_EQ(korvel::rpois(&s, 0.0), 0);
}

TEST_F(KissTest, PermutationsTakeOneStepPerEntry) {
  const KissState start = kSeed;
  double one[] = {4.5};
  KissState s = start;
  korvel::permute_sample(one, 1, &s);
  EXPECT_EQ(one[0], 4.5);
  EXPECT_TRUE(same_state(s, advanced(start, 1)));
  s = start;
  korvel::permute_sample(one, 0, &s);
  korvel::permute_sample(nullptr, -3, &s);
  korvel::permute_sample_int(nullptr, 0, &s);
  EXPECT_TRUE(same_state(s, start));
  // Both element types give the same permutation from the same state.
  std::vector<double> v(10);
  std::vector<int> w(10);
  for (int i = 0; i < 10; ++i) v[i] = w[i] = i;
  KissState a = start, b = start;
  korvel::permute_sample(v.data(), 10, &a);
  korvel::permute_sample_int(w.data(), 10, &b);
  EXPECT_TRUE(same_state(a, advanced(start, 10)));
  EXPECT_TRUE(same_state(a, b));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(v[i], w[i]);
  std::sort(w.begin(), w.end());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(w[i], i);
}

TEST_F(KissTest, IndicesStayInRangeWhenMIsFarAboveTwoToMinus64) {
  // A run with 60 bits scales outputs by about 2^-60: uniforms up to 16.
  M = std::exp(-60 * 0.6931471805599453);
  KissState s = kSeed;
  std::vector<int> w(7);
  for (int rep = 0; rep < 200; ++rep) {
    for (int i = 0; i < 7; ++i) w[i] = i;
    korvel::permute_sample_int(w.data(), 7, &s);
    std::vector<int> sorted = w;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < 7; ++i) ASSERT_EQ(sorted[i], i);
    const int k = korvel::runiform_n(5, &s);
    ASSERT_GE(k, 0);
    ASSERT_LE(k, 4);
  }
}

TEST_F(KissTest, PermutationsAreUniform) {
  constexpr int kDraws = 60000;
  KissState s = kSeed;
  std::vector<double> counts(27, 0.0);  // indexed by the base-3 code of the order
  for (int i = 0; i < kDraws; ++i) {
    int v[] = {0, 1, 2};
    korvel::permute_sample_int(v, 3, &s);
    counts[static_cast<std::size_t>(v[0] * 9 + v[1] * 3 + v[2])] += 1.0;
  }
  std::vector<double> obs;
  for (int code : {0 * 9 + 1 * 3 + 2, 0 * 9 + 2 * 3 + 1, 1 * 9 + 0 * 3 + 2, 1 * 9 + 2 * 3 + 0,
                   2 * 9 + 0 * 3 + 1, 2 * 9 + 1 * 3 + 0})
    obs.push_back(counts[static_cast<std::size_t>(code)]);
  EXPECT_LT(chi_square(obs, std::vector<double>(6, kDraws / 6.0)), chi_square_bound(5));
}

// ===========================================================================
// Tables of algorithm FL
// ===========================================================================

// The defining formulas of the tables, in long double.
struct FormulaTables {
  long double a[33], d[32], t[32], h[32];  // paper's index, from 1
  FormulaTables() {
    for (int i = 1; i <= 32; ++i) a[i] = upper_quantile(0.5L - (i - 1) / 64.0L);
    for (int i = 1; i <= 31; ++i) {
      d[i] = upper_quantile(std::ldexp(1.0L, -(i + 1))) - upper_quantile(std::ldexp(1.0L, -i));
      t[i] = (a[i + 1] * a[i + 1] - a[i] * a[i]) / 2.0L;
      h[i] = (a[i + 1] - a[i]) / (1.0L - t[i]);
    }
  }
};

TEST(FlTables, FourteenPlaceTablesLieWithinFiveE14OfTheirFormulas) {
  const FormulaTables f;
  const korvel::FlTables& tab = korvel::kFlTables14;
  for (int i = 1; i <= 32; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(tab.a[i - 1], static_cast<double>(f.a[i]), 5e-14);
    if (i == 32) break;
    EXPECT_NEAR(tab.d[i - 1], static_cast<double>(f.d[i]), 5e-14);
    EXPECT_NEAR(tab.t[i - 1], static_cast<double>(f.t[i]), 5e-14);
    EXPECT_NEAR(tab.h[i - 1], static_cast<double>(f.h[i]), 5e-14);
  }
  // The published constants are not the formulas rounded to 14 places.
  EXPECT_EQ(tab.a[1], 0.03917608550309);
  EXPECT_EQ(tab.a[31], 2.15387469406144);
  EXPECT_EQ(tab.d[5], 0.26368432217502);
  EXPECT_EQ(tab.t[0], 0.00076738283767);
  EXPECT_EQ(tab.h[0], 0.03920617164634);
  EXPECT_EQ(tab.h[30], 0.70104742502766);
}

TEST(FlTables, SevenDigitTablesLieWithinTheirPrintedPrecision) {
  const FormulaTables f;
  const korvel::FlTables& tab = korvel::kFlTables7;
  // About seven significant digits; the printed a(4) = 0.11777 lies 1.25e-7
  // from its formula, the most of any small entry.
  const auto near = [](double got, long double want) {
    const double w = static_cast<double>(want);
    return std::fabs(got - w) <= 6e-7 * std::fabs(w) + 1.3e-7;
  };
  for (int i = 1; i <= 32; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(near(tab.a[i - 1], f.a[i])) << tab.a[i - 1];
    if (i == 32) break;
    if (i <= 5) {
      EXPECT_EQ(tab.d[i - 1], 0.0);
    } else {
      EXPECT_TRUE(near(tab.d[i - 1], f.d[i])) << tab.d[i - 1];
    }
    EXPECT_TRUE(near(tab.t[i - 1], f.t[i])) << tab.t[i - 1];
    EXPECT_TRUE(near(tab.h[i - 1], f.h[i])) << tab.h[i - 1];
  }
  EXPECT_EQ(tab.a[3], 0.11777);
  EXPECT_EQ(tab.h[2], 0.03951);
  EXPECT_EQ(tab.a[31], 2.153875);
}

// The published constants (tests/cpp/data/fl-tables.tsv, as distributed with
// the algorithm): every entry equal.
TEST(FlTables, FourteenPlaceTablesEqualThePublishedConstants) {
  std::string here = __FILE__;
  const std::string path = here.substr(0, here.rfind('/')) + "/data/fl-tables.tsv";
  std::ifstream in(path);
  ASSERT_TRUE(in) << "cannot read " << path;
  const korvel::FlTables& tab = korvel::kFlTables14;
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == 'i') continue;
    std::istringstream fields(line);
    std::string cell[5];
    for (auto& c : cell) std::getline(fields, c, '\t');
    const int i = std::stoi(cell[0]);
    SCOPED_TRACE(i);
    EXPECT_EQ(tab.a[i - 1], std::strtod(cell[1].c_str(), nullptr));
    if (i <= 31) {
      EXPECT_EQ(tab.d[i - 1], std::strtod(cell[2].c_str(), nullptr));
      EXPECT_EQ(tab.t[i - 1], std::strtod(cell[3].c_str(), nullptr));
      EXPECT_EQ(tab.h[i - 1], std::strtod(cell[4].c_str(), nullptr));
    }
    ++rows;
  }
  EXPECT_EQ(rows, 32);
}

// ===========================================================================
// Algorithm FL on scripted uniforms
// ===========================================================================

struct FlScript {
  const char* name;
  std::vector<double> uniforms;
  std::size_t used;                                  // uniforms consumed
  std::function<double(const korvel::FlTables&)> value;  // the variate
};

// The paper's a(i), d(i), t(i), h(i) of a table.
double A(const korvel::FlTables& t, int i) { return t.a[i - 1]; }
double D(const korvel::FlTables& t, int i) { return t.d[i - 1]; }
double T(const korvel::FlTables& t, int i) { return t.t[i - 1]; }
double H(const korvel::FlTables& t, int i) { return t.h[i - 1]; }

// a(32) + d(6) + ... + d(30), summed in this order: where the tail walk stops.
double tail_end(const korvel::FlTables& t) {
  double base = A(t, 32);
  for (int i = 6; i <= 30; ++i) base += D(t, i);
  return base;
}

const std::vector<FlScript>& fl_scripts() {
  static const std::vector<FlScript> scripts = {
      // u0 = 0.5: u = 32, i = 31, u* = 1 accepted at once; positive.
      {"HalfGivesTheLastIntervalPositive", {0.5}, 1,
       [](const korvel::FlTables& t) { return A(t, 31) + (1.0 - T(t, 31)) * H(t, 31); }},
      // u0 = 1: the same magnitude, negative.
      {"OneGivesTheLastIntervalNegative", {1.0}, 1,
       [](const korvel::FlTables& t) { return -(A(t, 31) + (1.0 - T(t, 31)) * H(t, 31)); }},
      // Uniforms of 1e-37 or less are skipped.
      {"TinyUniformsAreSkipped", {0.0, 1e-37, 0.5}, 3,
       [](const korvel::FlTables& t) { return A(t, 31) + (1.0 - T(t, 31)) * H(t, 31); }},
      // Centre interval 20, u* = 1/32 below t(20): one Forsythe comparison accepts.
      {"CentreAcceptsAfterOneComparison", {(20.0 + 1.0 / 32) / 64, 0.5}, 2,
       [](const korvel::FlTables& t) {
         return A(t, 20) + 0.5 * (A(t, 21) - A(t, 20));
       }},
      // Centre interval 20, u* = 1/64: u = 0.01 <= u* continues the run, u* =
      // 0.005 < tt, u = 0.9 > u* rejects; the new u* = 0.6 is accepted at once.
      {"CentreRejectsAndRetries", {(20.0 + 1.0 / 64) / 64, 0.5, 0.01, 0.005, 0.9, 0.6}, 6,
       [](const korvel::FlTables& t) { return A(t, 20) + (0.6 - T(t, 20)) * H(t, 20); }},
      // u0 = 1/128: u = 0.5, the tail's first segment starts at a(32); w = 0.
      {"TailStartsAtTheLastCentreBound", {1.0 / 128, 0.3}, 2,
       [](const korvel::FlTables& t) { return A(t, 32); }},
      {"NegativeTailStartsAtTheLastCentreBound", {0.5 + 1.0 / 128, 0.3}, 2,
       [](const korvel::FlTables& t) { return -A(t, 32); }},
      // u0 = 3/512: one doubling stays below 1 (segment d(6)), then u = 0.5 in
      // d(7); u* = 0.2 <= tt, u = 0.1 continues, u* = 0.05, u = 0.7 rejects; the
      // new u = 0.25 is accepted by u* = 0.9.
      {"TailRejectsAndRetries", {3.0 / 512, 0.2, 0.1, 0.05, 0.7, 0.25, 0.9}, 7,
       [](const korvel::FlTables& t) { return (A(t, 32) + D(t, 6)) + 0.25 * D(t, 7); }},
      // u0 = 2^-40: u = 2^-34 is below 2^-26, so the walk reaches d(31) and keeps
      // doubling; it ends with u = 1, so w = 0 at the end of d(30).
      {"TailWalkStopsAtTheLastSegment", {std::ldexp(1.0, -40), 0.5}, 2,
       [](const korvel::FlTables& t) { return tail_end(t); }},
      // u0 = 3 * 2^-41: the walk ends with u = 1.5, so w = 0.5 d(31).
      {"TailWalkUsesTheLastSegmentWidth", {3 * std::ldexp(1.0, -41), 0.9}, 2,
       [](const korvel::FlTables& t) { return tail_end(t) + 0.5 * D(t, 31); }},
  };
  return scripts;
}

struct FlSampler {
  const char* name;
  const korvel::FlTables* tab;
  double (*sample)(KissState*);
};
void PrintTo(const FlSampler& c, std::ostream* os) { *os << c.name; }
const FlSampler kFlSamplers[] = {{"snorm", &korvel::kFlTables14, korvel::snorm},
                                 {"snorm2", &korvel::kFlTables7, korvel::snorm2}};

class FlSamplerTest : public KissTest, public ::testing::WithParamInterface<FlSampler> {};

TEST_P(FlSamplerTest, ScriptedUniformsTakeEachBranch) {
  const korvel::FlTables& tab = *GetParam().tab;
  for (const FlScript& script : fl_scripts()) {
    SCOPED_TRACE(script.name);
    ScriptedUniform uniform(script.uniforms);
    korvel::FlWork work{};
    const double y = korvel::fl_normal(uniform, tab, work);
    EXPECT_EQ(y, script.value(tab));
    EXPECT_EQ(uniform.used(), script.used);
  }
}

TEST_P(FlSamplerTest, LastCentreIntervalEndsAtTheTailBound) {
  const korvel::FlTables& tab = *GetParam().tab;
  const double tol = &tab == &korvel::kFlTables14 ? 1e-13 : 1e-6;
  EXPECT_NEAR(A(tab, 31) + (1.0 - T(tab, 31)) * H(tab, 31), A(tab, 32), tol);
  // The tail walk's last base is Phi^-1(1 - 2^-31).
  EXPECT_NEAR(tail_end(tab), static_cast<double>(upper_quantile(std::ldexp(1.0L, -31))),
              &tab == &korvel::kFlTables14 ? 2e-12 : 2e-5);
}

// u0 = 2e-37, the smallest uniform kept: some 117 doublings of the tail walk,
// none of them beyond d(31), so the variate ends in the last segment, past
// a(32) + d(6) + ... + d(30) by less than d(31).
TEST_P(FlSamplerTest, SmallestKeptUniformEndsInTheLastSegment) {
  const korvel::FlTables& tab = *GetParam().tab;
  ScriptedUniform uniform({1e-37, 2e-37, 0.9});
  korvel::FlWork work{};
  const double y = korvel::fl_normal(uniform, tab, work);
  EXPECT_EQ(uniform.used(), 3u);
  EXPECT_GE(y, tail_end(tab));
  EXPECT_LT(y, tail_end(tab) + D(tab, 31));
}

// From (1, 2, 3) the first uniform is 24724551 * 2^-64, about 1.3e-12: the tail
// walk runs past the end of its table unless it stops at d(31).
TEST_P(FlSamplerTest, HandMadeSeedWithTinyFirstUniformStaysInTheTable) {
  KissState s{1, 2, 3};
  const double y = GetParam().sample(&s);
  const double lo = static_cast<double>(upper_quantile(std::ldexp(1.0L, -31)));
  const double hi = static_cast<double>(upper_quantile(std::ldexp(1.0L, -32)));
  EXPECT_GE(y, lo - 2e-5);
  EXPECT_LT(y, hi + 2e-5);
}

TEST_P(FlSamplerTest, FollowsTheStandardNormalDistribution) {
  constexpr std::size_t kDraws = std::size_t{1} << 20;
  const korvel::FlTables& tab = *GetParam().tab;
  KissState s = kSeed;
  std::vector<double> x(kDraws);
  for (auto& v : x) v = GetParam().sample(&s);

  EXPECT_LT(ks_statistic(x, [](double v) { return static_cast<double>(phi_l(v)); }),
            dkw_bound(kDraws));
  const Moments m = moments(x);
  EXPECT_NEAR(m.mean, 0.0, 5.0 / std::sqrt(double(kDraws)));
  EXPECT_NEAR(m.var, 1.0, 5.0 * std::sqrt(2.0 / double(kDraws)));

  // Every centre interval [a(i), a(i+1)] of either sign, and either tail beyond
  // a(32), receives 1/64 of the draws.
  std::vector<double> bins(64, 0.0);
  double beyond3 = 0.0;
  for (double v : x) {
    const double z = std::fabs(v);
    int i = 31;  // the tail
    for (int k = 1; k <= 31; ++k) {
      if (z < A(tab, k + 1)) {
        i = k - 1;
        break;
      }
    }
    bins[static_cast<std::size_t>(v < 0 ? 32 + i : i)] += 1.0;
    if (z > 3.0) beyond3 += 1.0;
  }
  EXPECT_LT(chi_square(bins, std::vector<double>(64, kDraws / 64.0)), chi_square_bound(63));
  const double p3 = static_cast<double>(2.0L * (1.0L - phi_l(3.0L)));
  EXPECT_NEAR(beyond3 / kDraws, p3, 5.0 * std::sqrt(p3 / kDraws));
}

INSTANTIATE_TEST_SUITE_P(Samplers, FlSamplerTest, ::testing::ValuesIn(kFlSamplers),
                         [](const auto& row) { return std::string(row.param.name); });

// ===========================================================================
// Algorithms GD and GS
// ===========================================================================

// The normal deviate that algorithm FL makes of a script (14-place tables).
double fl_of(std::vector<double> script) {
  ScriptedUniform uniform(std::move(script));
  korvel::FlWork work{};
  return korvel::fl_normal(uniform, korvel::kFlTables14, work);
}

TEST(GammaScripts, ImmediateAcceptanceOfTheNormalDeviate) {
  // Step 3 with t >= 0, for a = 2 and for a = 1 (which is GD: the test is a < 1).
  for (double a : {2.0, 1.0}) {
    SCOPED_TRACE(a);
    korvel::SamplerStorage storage;
    ScriptedUniform uniform({0.5});
    const double x = std::sqrt(a - 0.5) + 0.5 * fl_of({0.5});
    EXPECT_EQ(korvel::gamma_variate(uniform, a, storage), x * x);
    EXPECT_EQ(uniform.used(), 1u);
    EXPECT_EQ(storage.cache.aa, a);
    EXPECT_EQ(storage.cache.aaa, 0.0);  // step 5 not reached
  }
}

TEST(GammaScripts, SqueezeAcceptsASmallNegativeDeviate) {
  // u0 = 0.5 + 1.5/64 gives t = -(0.5 - t(1)) h(1), about -0.02; step 4 accepts.
  const double u0 = 0.5 + 1.5 / 64;
  korvel::SamplerStorage storage;
  ScriptedUniform uniform({u0, 0.5});
  const double t = fl_of({u0});
  ASSERT_LT(t, 0.0);
  const double x = std::sqrt(1.5) + 0.5 * t;
  EXPECT_EQ(korvel::gamma_variate(uniform, 2.0, storage), x * x);
  EXPECT_EQ(uniform.used(), 2u);
  EXPECT_EQ(storage.cache.aaa, 0.0);
}

TEST(GammaScripts, QuotientTestAcceptsAfterTheSetUp) {
  // u0 = 1 gives t = -2.15; with u = 0.95 the squeeze fails and step 8 accepts.
  korvel::SamplerStorage storage;
  ScriptedUniform uniform({1.0, 0.95});
  const double x = std::sqrt(1.5) + 0.5 * fl_of({1.0});
  EXPECT_EQ(korvel::gamma_variate(uniform, 2.0, storage), x * x);
  EXPECT_EQ(uniform.used(), 2u);
  EXPECT_EQ(storage.cache.aaa, 2.0);
}

TEST(GammaScripts, DoubleExponentialRejectionAndAcceptance) {
  // u = 0.5 makes the squeeze and quotient tests fail (a = 2, t = -2.15). The
  // first double-exponential trial (e = -ln 0.01, u = 0.25, so t = b - si e)
  // falls below -0.7187449; the second (e = -ln 0.9, u = 0.5 so that u + (u - 1)
  // = 0) takes t = b + si e and passes the final test with c |u| = 0.
  korvel::SamplerStorage storage;
  ScriptedUniform uniform({1.0, 0.5, 0.01, 0.25, 0.9, 0.5});
  const double got = korvel::gamma_variate(uniform, 2.0, storage);
  EXPECT_EQ(uniform.used(), 6u);
  const double s2 = 1.5, s = std::sqrt(s2);
  const double b = 0.463 + s + 0.178 * s2;
  EXPECT_LT(b - 1.235 * -std::log(0.01), -0.7187449);
  const double t = b + 1.235 * -std::log(0.9);
  const double x = s + 0.5 * t;
  EXPECT_EQ(got, x * x);
}

TEST(GammaScripts, SmallShapesUseGs) {
  const double a = 0.5, b0 = 1.0 + 0.3678794 * a;
  struct Case {
    const char* name;
    std::vector<double> uniforms;
    std::size_t used;
    double value;
  };
  const Case cases[] = {
      // p = b0 u1 < 1: x = p^(1/a), accepted as x <= e = ln 2.
      {"PowerBranch", {0.5, 0.5}, 2, std::exp(std::log(b0 * 0.5) / a)},
      // p >= 1: x = -ln((b0 - p)/a), accepted as (1 - a) ln x <= e = -ln 0.1.
      {"ExponentialBranch", {0.99, 0.1}, 2, -std::log((b0 - b0 * 0.99) / a)},
      // The first trial (p >= 1, e = -ln 0.9) is rejected.
      {"Rejection", {0.99, 0.9, 0.5, 0.5}, 4, std::exp(std::log(b0 * 0.5) / a)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    korvel::SamplerStorage storage;
    storage.cache.aa = 2.0;  // GS leaves the cache of GD as it is
    storage.cache.aaa = 2.0;
    ScriptedUniform uniform(c.uniforms);
    EXPECT_EQ(korvel::gamma_variate(uniform, a, storage), c.value);
    EXPECT_EQ(uniform.used(), c.used);
    EXPECT_EQ(storage.cache.aa, 2.0);
    EXPECT_EQ(storage.cache.aaa, 2.0);
  }
}

// Step 5's set-up has three regimes of the double-exponential's constants,
// which switch at a = 3.686 and 13.022 (the paper's bounds, inclusive below):
// the small shapes' si is the constant 1.235, the large shapes' b and si the
// constants 1.77 and 0.75, and the medium shapes' si = 1.68 / s + 0.275 lies
// between 0.74 and 1.27 without being either. (The constants' values are the
// paper's; the variates' laws are checked by the distribution tests.)
TEST(GammaScripts, SetUpCasesSwitchAtTheirShapeBounds) {
  enum { kSmall, kMedium, kLarge };
  struct Case {
    double a;
    int regime;
  };
  const Case cases[] = {{1.0, kSmall},     {3.686, kSmall},  {3.6860001, kMedium},
                        {13.022, kMedium}, {13.0220001, kLarge}, {50.0, kLarge}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    // u0 = 1 (t = -2.15) and u = 0.01 fail the squeeze, so step 5 runs.
    korvel::SamplerStorage storage;
    ScriptedUniform uniform({1.0, 0.01});
    korvel::gamma_variate(uniform, c.a, storage);
    const korvel::GammaCache& k = storage.cache;
    ASSERT_EQ(k.aaa, c.a);
    EXPECT_EQ(k.s2, c.a - 0.5);
    EXPECT_EQ(k.si == 1.235, c.regime == kSmall);
    EXPECT_EQ(k.b == 1.77 && k.si == 0.75, c.regime == kLarge);
    if (c.regime == kMedium) {
      EXPECT_TRUE(k.si > 0.74 && k.si < 1.27) << k.si;
    }
  }
}

// The polynomials of steps 7 and 12 stand for q0 + 2 s2 (ln(1 + v) - v + v^2/2)
// with t = 2 s v, and for e^q - 1; the published coefficients are good to about
// 2e-7 relative, so a mistyped one shows.
TEST(GammaPolynomials, ApproximateTheFunctionsTheyReplace) {
  for (double a : {1.0, 2.5, 13.0, 400.0}) {
    korvel::GammaCache c;
    c.s2 = a - 0.5;
    c.s = std::sqrt(c.s2);
    c.q0 = 0.0;
    for (int k = -1000; k <= 1000; ++k) {
      if (k == 0) continue;
      const double v = k / 4000.0;  // |v| <= 0.25
      const double t = v * (c.s + c.s);
      const long double lv = v;
      const long double exact =
          2.0L * c.s2 * (std::log1p(lv) - lv + lv * lv / 2.0L);
      ASSERT_NEAR(korvel::gd_q(t, v, c), static_cast<double>(exact),
                  static_cast<double>(5e-7L * 2.0L * c.s2 * std::fabs(lv * lv * lv)) + 1e-15)
          << "a " << a << " v " << v;
    }
    for (double v : {-0.3, 0.3}) {  // beyond 0.25: the logarithm itself
      const double t = v * (c.s + c.s);
      EXPECT_EQ(korvel::gd_q(t, v, c),
                c.q0 - c.s * t + 0.25 * t * t + (c.s2 + c.s2) * std::log(1.0 + v));
    }
  }
  for (int k = 1; k <= 1000; ++k) {
    const double q = k / 2000.0;  // (0, 0.5]
    ASSERT_NEAR(korvel::gd_expm1(q), std::expm1(q), 5e-7 * std::expm1(q)) << q;
  }
  EXPECT_EQ(korvel::gd_expm1(0.75), std::exp(0.75) - 1.0);
}

// The values used for a shape depend on that shape alone: one cache kept over
// a mixed sequence of shapes gives the same variates as a fresh cache per call,
// and so does the exported sgamma with its per-thread cache.
TEST_F(KissTest, GammaCacheChangesNoVariate) {
  const double shapes[] = {2.5, 2.5, 0.4, 2.5, 7.0, 2.5, 1.0, 20.0, 0.9, 20.0, 3.686, 2.5};
  KissState kept = kSeed, fresh = kSeed, exported = kSeed;
  KissSource kept_source{&kept}, fresh_source{&fresh};
  korvel::SamplerStorage storage;
  for (int round = 0; round < 2000; ++round) {
    for (double a : shapes) {
      korvel::SamplerStorage once;
      const double x = korvel::gamma_variate(kept_source, a, storage);
      ASSERT_EQ(x, korvel::gamma_variate(fresh_source, a, once)) << "round " << round << " a " << a;
      ASSERT_EQ(x, korvel::sgamma(&exported, a)) << "round " << round << " a " << a;
    }
  }
  EXPECT_TRUE(same_state(kept, fresh));
  EXPECT_TRUE(same_state(kept, exported));
  EXPECT_EQ(korvel::sgamma_storage.cache.aa, 2.5);
}

// Threads that draw at the same time, each from its own state, get the
// variates they get alone: every thread has its own working values and set-up
// cache (a shared one would mix the threads' intermediate values). Each thread
// alternates shapes so that it rewrites its cache at almost every call.
TEST_F(KissTest, SamplersOnConcurrentThreadsGiveTheSequencesOfOneThread) {
  constexpr int kThreads = 4;
  constexpr int kDraws = 20000;
  auto draw = [](int t) {
    KissState s{kSeed.cong + static_cast<std::uint64_t>(t), kSeed.xsh, kSeed.sreg};
    const double shapes[] = {0.5 + t, 2.5 + t, 0.7, 14.0 + t};
    std::vector<double> x;
    x.reserve(3 * kDraws);
    for (int k = 0; k < kDraws; ++k) {
      x.push_back(::sgamma(&s, shapes[k % 4]));
      x.push_back(::snorm(&s));
      x.push_back(::snorm2(&s));
    }
    return x;
  };
  std::vector<std::vector<double>> alone;
  for (int t = 0; t < kThreads; ++t) alone.push_back(draw(t));
  // A new thread starts with an empty cache, whatever this thread has drawn.
  double cached_shape = -1.0;
  std::thread([&cached_shape] { cached_shape = korvel::sgamma_storage.cache.aa; }).join();
  EXPECT_EQ(cached_shape, 0.0);
  EXPECT_NE(korvel::sgamma_storage.cache.aa, 0.0);

  std::vector<std::vector<double>> together(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&together, &draw, t] { together[static_cast<std::size_t>(t)] = draw(t); });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(testing::Message() << "thread " << t);
    const std::vector<double>& a = alone[static_cast<std::size_t>(t)];
    const std::vector<double>& b = together[static_cast<std::size_t>(t)];
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
      ASSERT_EQ(korvel_test::bits_of(a[k]), korvel_test::bits_of(b[k])) << "draw " << k;
    }
  }
}

struct GammaShape {
  const char* name;
  double a;
};
void PrintTo(const GammaShape& c, std::ostream* os) { *os << c.name; }
const GammaShape kGammaShapes[] = {{"a0_25", 0.25},  {"a0_9", 0.9},       {"a1", 1.0},
                                   {"a2_5", 2.5},    {"a3_686", 3.686},   {"a5", 5.0},
                                   {"a13_022", 13.022}, {"a40", 40.0}};

class GammaDistributionTest : public KissTest, public ::testing::WithParamInterface<GammaShape> {};

TEST_P(GammaDistributionTest, FollowsTheGammaDistribution) {
  constexpr std::size_t kDraws = 100000;
  const double a = GetParam().a;
  KissState s = kSeed;
  std::vector<double> x(kDraws);
  for (auto& v : x) {
    v = korvel::sgamma(&s, a);
    ASSERT_GE(v, 0.0);
  }
  EXPECT_LT(ks_statistic(x, [a](double v) { return static_cast<double>(gamma_p(a, v)); }),
            dkw_bound(kDraws));
  const Moments m = moments(x);
  const double n = static_cast<double>(kDraws);
  EXPECT_NEAR(m.mean, a, 5.0 * std::sqrt(a / n));
  EXPECT_NEAR(m.var, a, 5.0 * std::sqrt((2.0 * a * a + 6.0 * a) / n));
}

INSTANTIATE_TEST_SUITE_P(Shapes, GammaDistributionTest, ::testing::ValuesIn(kGammaShapes),
                         [](const auto& row) { return std::string(row.param.name); });

// ===========================================================================
// Derived variates
// ===========================================================================

TEST_F(KissTest, DerivedVariatesTransformTheStandardOnes) {
  KissState s = kSeed, c = kSeed;
  EXPECT_EQ(korvel::rnorm(&s, 3.0, 0.5), korvel::snorm(&c) * 0.5 + 3.0);
  EXPECT_EQ(korvel::rgamma(&s, 2.5, 4.0), korvel::sgamma(&c, 2.5) / 4.0);
  EXPECT_EQ(korvel::rinverse_gamma(&s, 3.0, 2.0), 2.0 / korvel::sgamma(&c, 3.0));
  // rbeta draws the variate of shape a before the one of shape b.
  const double x = korvel::sgamma(&c, 2.5);
  const double y = korvel::sgamma(&c, 0.7);
  EXPECT_EQ(korvel::rbeta(&s, 2.5, 0.7), x / (y + x));
  EXPECT_TRUE(same_state(s, c));
  KissState swapped = c;
  const double y2 = korvel::sgamma(&swapped, 0.7);
  const double x2 = korvel::sgamma(&swapped, 2.5);
  KissState again = c;
  EXPECT_NE(korvel::rbeta(&again, 2.5, 0.7), x2 / (y2 + x2));
}

TEST_F(KissTest, BetaAndDirichletHaveTheirMeans) {
  constexpr int kDraws = 50000;
  KissState s = kSeed;
  std::vector<double> beta(kDraws);
  for (auto& v : beta) v = korvel::rbeta(&s, 2.0, 5.0);
  const Moments m = moments(beta);
  const double var = 10.0 / (49.0 * 8.0);
  EXPECT_NEAR(m.mean, 2.0 / 7.0, 5.0 * std::sqrt(var / kDraws));
  EXPECT_NEAR(m.var, var, 0.05 * var);

  const double alpha[] = {0.5, 2.0, 5.5};
  double mean[3] = {0, 0, 0};
  for (int i = 0; i < kDraws; ++i) {
    double* g = korvel::rdirichlet(alpha, 3, &s);
    ASSERT_NE(g, nullptr);
    EXPECT_NEAR(g[0] + g[1] + g[2], 1.0, 1e-15);
    for (int k = 0; k < 3; ++k) mean[k] += g[k] / kDraws;
    std::free(g);
  }
  for (int k = 0; k < 3; ++k) {
    const double p = alpha[k] / 8.0;
    EXPECT_NEAR(mean[k], p, 5.0 * std::sqrt(p * (1 - p) / 9.0 / kDraws)) << k;
  }
}

TEST_F(KissTest, DirichletDividesItsGammaVariatesByTheirSum) {
  const double alpha[] = {0.5, 2.0, 5.5};
  KissState s = kSeed, c = kSeed;
  double g[3], sum = 0.0;
  for (int i = 0; i < 3; ++i) sum += g[i] = korvel::sgamma(&c, alpha[i]);
  double* x = korvel::rdirichlet(alpha, 3, &s);
  ASSERT_NE(x, nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(x[i], g[i] / sum);
  EXPECT_TRUE(same_state(s, c));
  std::free(x);
  // n = 1: the one variate divided by itself.
  x = korvel::rdirichlet(alpha + 1, 1, &s);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x[0], 1.0);
  std::free(x);
}

TEST_F(KissTest, DirichletWithoutEntriesReturnsAReleasableArray) {
  for (int n : {0, -4}) {
    SCOPED_TRACE(n);
    KissState s = kSeed;
    double* x = korvel::rdirichlet(nullptr, n, &s);
    EXPECT_NE(x, nullptr);
    EXPECT_TRUE(same_state(s, kSeed));  // nothing drawn
    std::free(x);
    x = ::rdirichlet(nullptr, n, &s);  // the exported routine, and its release
    EXPECT_NE(x, nullptr);
    ::free_vector(x);
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define KORVEL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVEL_TEST_ASAN 1
#endif
#endif

TEST_F(KissTest, DirichletReturnsNullWhenTheAllocationFails) {
#ifdef KORVEL_TEST_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves the address space that this test limits";
#else
  constexpr int kHuge = 1 << 28;  // 2 GiB of doubles
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
  rlimit low = old;
  low.rlim_cur = rlim_t{1} << 30;  // 1 GiB of address space
  if (old.rlim_cur != RLIM_INFINITY && old.rlim_cur < low.rlim_cur) low.rlim_cur = old.rlim_cur;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &low), 0);
  void* probe = std::calloc(kHuge, sizeof(double));
  KissState s = kSeed;
  double* x = probe == nullptr ? korvel::rdirichlet(nullptr, kHuge, &s) : nullptr;
  std::free(probe);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
  if (probe != nullptr) GTEST_SKIP() << "the address-space limit did not take";
  EXPECT_EQ(x, nullptr);
  EXPECT_TRUE(same_state(s, kSeed));
#endif
}

// ===========================================================================
// Numeric helpers
// ===========================================================================

struct SignCase {
  const char* name;
  double num, sign, expected;
};
void PrintTo(const SignCase& c, std::ostream* os) { *os << c.name; }
const SignCase kSignCases[] = {
    {"PositiveToNegative", 3, -2, -3}, {"NegativeToPositive", -3, 2, 3},
    {"ZeroSignKeepsNum", -3, 0, -3},   {"ZeroNumStaysZero", 0, -1, 0},
    {"SameSignKept", -3, -2, -3},      {"PositiveKept", 3, 2, 3},
    {"NanSignKeepsNum", -3, std::numeric_limits<double>::quiet_NaN(), -3},
};
class FsignTest : public ::testing::TestWithParam<SignCase> {};
TEST_P(FsignTest, TransfersTheSign) {
  EXPECT_EQ(korvel::fsign(GetParam().num, GetParam().sign), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Cases, FsignTest, ::testing::ValuesIn(kSignCases),
                         [](const auto& row) { return std::string(row.param.name); });

struct FactCase {
  const char* name;
  int n;
  int expected;
};
void PrintTo(const FactCase& c, std::ostream* os) { *os << c.name; }
// Computed in exact integer arithmetic: 13! = 6227020800 is 1932053504 modulo
// 2^32; 17! = 355687428096000 is 4006445056 modulo 2^32, which reads as
// -288522240 signed; 32! is 2^31 modulo 2^32, INT_MIN signed; 34! is a
// multiple of 2^32.
const FactCase kFactCases[] = {
    {"Zero", 0, 1},           {"One", 1, 1},
    {"Negative", -5, 1},      {"MostNegative", INT_MIN, 1},
    {"Five", 5, 120},         {"TwelveIsExact", 12, 479001600},
    {"ThirteenWraps", 13, 1932053504}, {"SeventeenWrapsNegative", 17, -288522240},
    {"ThirtyTwoIsTwoToThe31", 32, INT_MIN}, {"ThirtyFourIsZero", 34, 0},
    {"LargestInt", INT_MAX, 0},
};
class FactTest : public ::testing::TestWithParam<FactCase> {};
TEST_P(FactTest, WrapsAroundIn32Bits) {
  EXPECT_EQ(korvel::fact(GetParam().n), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Cases, FactTest, ::testing::ValuesIn(kFactCases),
                         [](const auto& row) { return std::string(row.param.name); });

struct ChooseCase {
  const char* name;
  int n, k;
  int expected;
};
void PrintTo(const ChooseCase& c, std::ostream* os) { *os << c.name; }
const ChooseCase kChooseCases[] = {
    {"FiveTwo", 5, 2, 10},
    {"TwelveSix", 12, 6, 924},
    {"ZeroZero", 0, 0, 1},
    {"TwelveTwelve", 12, 12, 1},
    {"KAboveN", 3, 5, 0},
    {"NegativeK", 5, -1, 0},
    // 13! wraps: 1932053504 / 479001600 truncates to 4.
    {"ThirteenOneWraps", 13, 1, 4},
    // The divisor 2! 38! is a multiple of 2^32: 0, without dividing.
    {"DivisorWrapsToZero", 40, 2, 0},
    {"BothFactorialsWrapToZero", 68, 34, 0},
    // n - k wraps in 32 bits instead of overflowing.
    {"DifferenceWrapsUp", INT_MAX, -1, 0},
    {"DifferenceWrapsDown", INT_MIN, 1, 0},
};
class ChooseTest : public ::testing::TestWithParam<ChooseCase> {};
TEST_P(ChooseTest, DividesThe32BitFactorials) {
  EXPECT_EQ(korvel::choose(GetParam().n, GetParam().k), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Cases, ChooseTest, ::testing::ValuesIn(kChooseCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Choose, IsTheBinomialCoefficientUpToTwelve) {
  for (int n = 0; n <= 12; ++n) {
    int row = 1;  // n over k, k = 0 ... n
    for (int k = 0; k <= n; ++k) {
      EXPECT_EQ(korvel::choose(n, k), row) << n << " " << k;
      row = row * (n - k) / (k + 1);
    }
  }
}

TEST(FactLn, SumsTheLogarithms) {
  EXPECT_EQ(korvel::fact_ln(0), 0.0);
  EXPECT_EQ(korvel::fact_ln(1), 0.0);
  EXPECT_EQ(korvel::fact_ln(-4), 0.0);
  EXPECT_DOUBLE_EQ(korvel::fact_ln(3), std::log(6.0));
  EXPECT_EQ(korvel::fact_ln(3), (0.0 + std::log(1.0) + std::log(2.0)) + std::log(3.0));
  EXPECT_NEAR(korvel::fact_ln(170), std::lgamma(171.0), 1e-12 * std::lgamma(171.0));
}

struct AdjustCase {
  const char* name;
  double a, b;
  double factor;  // the expected factor
};
void PrintTo(const AdjustCase& c, std::ostream* os) { *os << c.name; }
const AdjustCase kAdjustCases[] = {
    {"EqualRatesKeepTheValue", 0.3, 0.3, 1.0},
    {"SmallExcessRaises", 0.02, 0.0, 1.008},
    {"SmallShortfallLowers", 0.0, 0.02, 0.992},
    {"LargeExcessIsClippedAt1_1", 0.1, 0.0, 1.1},
    {"LargeShortfallIsClippedAt0_9", 0.0, 0.1, 0.9},
};
class AdjustAcceptanceTest : public ::testing::TestWithParam<AdjustCase> {};
TEST_P(AdjustAcceptanceTest, ScalesByTheClippedFactor) {
  double v = 2.5;
  korvel::adjust_acceptance(&v, GetParam().a, GetParam().b);
  EXPECT_DOUBLE_EQ(v, GetParam().factor * 2.5);
}
INSTANTIATE_TEST_SUITE_P(Cases, AdjustAcceptanceTest, ::testing::ValuesIn(kAdjustCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(AdjustAcceptance, ClipsExactlyAndPassesNaN) {
  double v = 3.0;
  korvel::adjust_acceptance(&v, 0.1, 0.0);
  EXPECT_EQ(v, 1.1 * 3.0);
  v = 3.0;
  korvel::adjust_acceptance(&v, 0.3, 0.3);
  EXPECT_EQ(v, 3.0);
  v = 3.0;
  korvel::adjust_acceptance(&v, 0.046, 0.0);  // just inside the bound
  EXPECT_LT(v, 1.1 * 3.0);
  EXPECT_GT(v, 1.09 * 3.0);
  v = 3.0;
  korvel::adjust_acceptance(&v, std::nan(""), 0.0);
  EXPECT_TRUE(std::isnan(v));
}

struct QnormCase {
  const char* name;
  double x;
  double expected;
  double tol;  // 0: exact
};
void PrintTo(const QnormCase& c, std::ostream* os) { *os << c.name; }
const QnormCase kQnormCases[] = {
    // Derived by hand: at 0, t = 1 and the polynomial is the sum of its five
    // coefficients, 1.253314136; so 1 - 0.3989423 * 1.253314136, not exactly 0.5.
    {"ZeroIsNotQuiteAHalf", 0.0, 1.0 - 0.3989423 * 1.253314136, 1e-16},
    {"NegativeZeroAsZero", -0.0, 1.0 - 0.3989423 * 1.253314136, 1e-16},
    // Computed: the formula with these constants gives 0.99999999900988 at 6,
    // here to 11 places. 1e-11 is a hundredth of its distance 9.9e-10 from 1,
    // so the row tells the formula from the cut to 1 that starts just above 6;
    // it cannot tell the formula from the exact Phi(6) = 0.99999999901341.
    {"SixTakesTheFormula", 6.0, 0.99999999901, 1e-11},
    {"AboveSixIsOne", 6.000001, 1.0, 0.0},
    {"BelowMinusSixIsZero", -6.000001, 0.0, 0.0},
    {"PlusInfinity", kInf, 1.0, 0.0},
    {"MinusInfinity", -kInf, 0.0, 0.0},
    // Phi(1) and Phi(-1.96) to seven places, as tables of the normal
    // distribution give them; 1e-7 covers that rounding and the formula's own
    // error (it gives 0.84134473 and 0.02499783).
    {"One", 1.0, 0.8413447, 1e-7},
    {"MinusOneNinetySix", -1.96, 0.0249979, 1e-7},
};
class QnormTest : public ::testing::TestWithParam<QnormCase> {};
TEST_P(QnormTest, ListedValues) {
  const double got = korvel::qnorm(GetParam().x);
  if (GetParam().tol == 0.0) {
    EXPECT_EQ(got, GetParam().expected);
  } else {
    EXPECT_NEAR(got, GetParam().expected, GetParam().tol);
  }
}
INSTANTIATE_TEST_SUITE_P(Cases, QnormTest, ::testing::ValuesIn(kQnormCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Qnorm, MirrorsAndStaysWithinTheApproximationError) {
  for (double x : {0.25, 1.0, 2.5, 6.0}) EXPECT_EQ(korvel::qnorm(-x), 1.0 - korvel::qnorm(x));
  EXPECT_TRUE(std::isnan(korvel::qnorm(std::nan(""))));
  // 7.5e-8 of the approximation plus what the seven-digit 1/sqrt(2 pi) adds.
  for (int k = -600; k <= 600; ++k) {
    const double x = k / 100.0;
    ASSERT_NEAR(korvel::qnorm(x), static_cast<double>(phi_l(x)), 1e-7) << x;
  }
}

struct PhinormCase {
  const char* name;
  double x, v, truncated, lo, hi;
  double expected;
};
void PrintTo(const PhinormCase& c, std::ostream* os) { *os << c.name; }
double dens(double x, double v) {
  return (1.0 / std::sqrt(v * 6.283182)) * std::exp(x * x * (-0.5 / v));
}
const PhinormCase kPhinormCases[] = {
    // 1/sqrt(6.283182) = 0.39894238539..., against 0.39894228... for 2 pi.
    {"StandardAtZero", 0.0, 1.0, 0.0, 0.0, 0.0, 0.3989423853939024},
    {"Variance", 1.0, 4.0, 0.0, -1.0, 1.0, dens(1.0, 4.0)},
    {"NegativeZeroFlagIsUnset", 1.0, 4.0, -0.0, -1.0, 1.0, dens(1.0, 4.0)},
    // The bounds are standard scores, not scaled by the variance.
    {"Truncated", 1.0, 4.0, 1.0, -1.0, 1.0,
     dens(1.0, 4.0) / (korvel::qnorm(1.0) - korvel::qnorm(-1.0))},
    {"NanFlagIsSet", 0.5, 1.0, std::numeric_limits<double>::quiet_NaN(), -1.0, 2.0,
     dens(0.5, 1.0) / (korvel::qnorm(2.0) - korvel::qnorm(-1.0))},
    {"EqualBoundsDivideByZero", 0.5, 1.0, 1.0, 0.3, 0.3, kInf},
};
class PhinormTest : public ::testing::TestWithParam<PhinormCase> {};
TEST_P(PhinormTest, ListedValues) {
  const PhinormCase& c = GetParam();
  EXPECT_EQ(korvel::phinorm(c.x, c.v, c.truncated, c.lo, c.hi), c.expected);
}
INSTANTIATE_TEST_SUITE_P(Cases, PhinormTest, ::testing::ValuesIn(kPhinormCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ===========================================================================
// The exported routines
// ===========================================================================

TEST_F(KissTest, ExportedRoutinesAreTheInternalOnes) {
  KissState s = kSeed, c = kSeed;
  EXPECT_EQ(::kiss(&s), korvel::kiss(&c));
  EXPECT_EQ(::runiform_n(9, &s), korvel::runiform_n(9, &c));
  EXPECT_EQ(::runif_atob(&s, 1, 2), korvel::runif_atob(&c, 1, 2));
  EXPECT_EQ(::rexp(&s, 3), korvel::rexp(&c, 3));
  EXPECT_EQ(::rpois(&s, 3), korvel::rpois(&c, 3));
  const double cum[] = {0.5, 1.0};
  EXPECT_EQ(::rmultinomial(cum, 2, &s), korvel::rmultinomial(cum, 2, &c));
  EXPECT_EQ(::rmultinomial2(cum, 2, &s), korvel::rmultinomial2(cum, 2, &c));
  double v[] = {1, 2, 3}, w[] = {1, 2, 3};
  ::permute_sample(v, 3, &s);
  korvel::permute_sample(w, 3, &c);
  int vi[] = {1, 2, 3}, wi[] = {1, 2, 3};
  ::permute_sample_int(vi, 3, &s);
  korvel::permute_sample_int(wi, 3, &c);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(v[i], w[i]);
    EXPECT_EQ(vi[i], wi[i]);
  }
  EXPECT_EQ(::snorm(&s), korvel::snorm(&c));
  EXPECT_EQ(::snorm2(&s), korvel::snorm2(&c));
  EXPECT_EQ(::sgamma(&s, 1.7), korvel::sgamma(&c, 1.7));
  EXPECT_EQ(::rnorm(&s, 1, 2), korvel::rnorm(&c, 1, 2));
  EXPECT_EQ(::rgamma(&s, 0.3, 2), korvel::rgamma(&c, 0.3, 2));
  EXPECT_EQ(::rinverse_gamma(&s, 4, 2), korvel::rinverse_gamma(&c, 4, 2));
  EXPECT_EQ(::rbeta(&s, 2, 3), korvel::rbeta(&c, 2, 3));
  const double alpha[] = {1.0, 2.0};
  double* x = ::rdirichlet(alpha, 2, &s);
  double* y = korvel::rdirichlet(alpha, 2, &c);
  EXPECT_EQ(x[0], y[0]);
  EXPECT_EQ(x[1], y[1]);
  ::free_vector(x);
  std::free(y);
  EXPECT_TRUE(same_state(s, c));
  EXPECT_EQ(::fsign(2, -1), -2.0);
  EXPECT_EQ(::fact_ln(4), korvel::fact_ln(4));
  EXPECT_EQ(::fact(13), 1932053504);
  EXPECT_EQ(::choose(40, 2), 0);
  double p = 2.0;
  ::adjust_acceptance(&p, 1.0, 0.0);
  EXPECT_EQ(p, 1.1 * 2.0);
  EXPECT_EQ(::qnorm(0.3), korvel::qnorm(0.3));
  EXPECT_EQ(::phinorm(0.3, 2, 1, -1, 1), korvel::phinorm(0.3, 2, 1, -1, 1));
}

}  // namespace
