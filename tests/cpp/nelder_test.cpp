// The Nelder-Mead minimiser and its step operations, pinned down by an objective
// that records every point it is called on (as given and as it left it) and the
// value it returned: hand-worked call logs, a differential test of amoeba
// against the exported steps driven by hand in amoeba's order, the step cap,
// the tie rules of the ranking, the out-of-domain choices and exception safety.
#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "nelder.h"
#include "output.h"
#include "test_support.h"

namespace {

using korvel_test::bits_of;
using korvel_test::OutputCapture;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kFtol = 1e-10;  // what the joint fits pass

struct Call {
  std::vector<double> in;   // the point as the minimiser handed it over
  std::vector<double> out;  // the point as the objective left it
  double value;
};

// The objective of every test: records each call, then defers to body.
struct Recorder {
  static inline std::vector<Call> calls;
  static inline std::function<double(double*, int)> body;

  static void reset(std::function<double(double*, int)> f) {
    calls.clear();
    body = std::move(f);
  }
  static double objective(double* x, int n) {
    Call c;
    c.in.assign(x, x + n);
    c.value = body(x, n);
    c.out.assign(x, x + n);
    calls.push_back(c);
    return c.value;
  }
};

std::vector<double> ins(const std::vector<Call>& calls) {
  std::vector<double> v;
  for (const Call& c : calls) v.insert(v.end(), c.in.begin(), c.in.end());
  return v;
}

std::vector<double> outs(const std::vector<Call>& calls) {
  std::vector<double> v;
  for (const Call& c : calls) v.insert(v.end(), c.out.begin(), c.out.end());
  return v;
}

std::vector<double> values(const std::vector<Call>& calls) {
  std::vector<double> v;
  for (const Call& c : calls) v.push_back(c.value);
  return v;
}

// Element-wise bit equality (so that NaN equals NaN and -0.0 differs from 0.0).
void expect_same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(bits_of(a[i]), bits_of(b[i])) << "entry " << i << ": " << a[i] << " vs " << b[i];
  }
}

double quadratic_at_2(double* x, int) { return (x[0] - 2.0) * (x[0] - 2.0); }

// ---------------------------------------------------------------------------
// Hand-worked call logs
// ---------------------------------------------------------------------------

// n = 1, f = (x - 2)^2 from 0. Vertices 1 and 0. Pass 1: reflection to 2 is
// accepted and beats the lowest vertex, the expansion to 3 is not accepted.
// From then on the worst vertex is 2 - h: the reflection 2 + h ties with it and
// is refused (acceptance is strict), the contraction 2 - h/2 is accepted. The
// pass with h = 2^-9 stops: its spread 2^-18 is below the absolute 1e-5.
const std::vector<double> kQuadraticLog = {
    1, 0, 2, 3,                                    // start, pass 1
    3, 1.5, 2.5, 1.75, 2.25, 1.875, 2.125, 1.9375,  // h = 1 ... 1/8
    2.0625, 1.96875, 2.03125, 1.984375, 2.015625, 1.9921875,
    2.0078125, 1.99609375, 2.00390625, 1.998046875};  // h = 1/16 ... 1/256

TEST(AmoebaLog, QuadraticInOneDimension) {
  Recorder::reset(quadratic_at_2);
  std::vector<double> start = {0.0};
  EXPECT_EQ(korvel::amoeba(start.data(), 1, Recorder::objective, kFtol), 0.0);
  EXPECT_EQ(start[0], 2.0);
  expect_same_bits(ins(Recorder::calls), kQuadraticLog);
  EXPECT_EQ(values(Recorder::calls)[2], 0.0);
}

// The same run with NaN beyond 2.5: the expansion to 3 (pass 1) and the
// reflection to 3 (pass 2) return NaN, which no strict test accepts, so the
// log is the same point for point.
TEST(AmoebaLog, NaNTrialsAreNeverAccepted) {
  Recorder::reset([](double* x, int n) { return x[0] > 2.5 ? kNaN : quadratic_at_2(x, n); });
  std::vector<double> start = {0.0};
  EXPECT_EQ(korvel::amoeba(start.data(), 1, Recorder::objective, kFtol), 0.0);
  EXPECT_EQ(start[0], 2.0);
  expect_same_bits(ins(Recorder::calls), kQuadraticLog);
  EXPECT_TRUE(std::isnan(values(Recorder::calls)[3]));
  EXPECT_TRUE(std::isnan(values(Recorder::calls)[4]));
}

// f = (x + 5)^2 of x raised to -3 in the vector itself, as the main fit's
// objective does. From -2.5: vertices -1.5, -2.5; the reflection -3.5 is
// clamped and kept as -3, the expansion -4.5 (-3 again) ties and is refused.
// Pass 2 (centroid -3): the reflection -3.5 is clamped and accepted, but not
// below the lowest vertex; the contraction -2.75 is worse, so the simplex
// shrinks: -3 moves to (-3 + -3) / 2. Both values are then 4 and it stops.
// Had the minimiser kept -3.5, pass 2 would have reflected about -3.5.
TEST(AmoebaLog, KeepsWhatTheObjectiveLeftInTheVector) {
  Recorder::reset([](double* x, int) {
    if (x[0] < -3.0) x[0] = -3.0;
    return (x[0] + 5.0) * (x[0] + 5.0);
  });
  std::vector<double> start = {-2.5};
  EXPECT_EQ(korvel::amoeba(start.data(), 1, Recorder::objective, kFtol), 4.0);
  EXPECT_EQ(start[0], -3.0);
  expect_same_bits(ins(Recorder::calls), {-1.5, -2.5, -3.5, -4.5, -3.5, -2.75, -3});
  expect_same_bits(outs(Recorder::calls), {-1.5, -2.5, -3, -3, -3, -2.75, -3});
  expect_same_bits(values(Recorder::calls), {12.25, 6.25, 4, 4, 4, 5.0625, 4});
}

// A NaN at the vertex ranked lowest: P0 = (1, 0) returns NaN and ranks lowest
// (NaN fails y0 > y1), is never replaced or moved, and the stop test never
// holds. Every pass reflects to (1, -1), NaN again: 3 + 200 calls, and the run
// returns the NaN vertex, which the joint fits' start selection never chooses.
TEST(AmoebaLog, NaNAtTheLowestVertexRunsToTheCap) {
  Recorder::reset([](double* x, int) { return x[0] > 0.5 ? kNaN : x[0] * x[0] + x[1] * x[1]; });
  std::vector<double> start = {0.0, 0.0};
  EXPECT_TRUE(std::isnan(korvel::amoeba(start.data(), 2, Recorder::objective, kFtol)));
  expect_same_bits(start, {1.0, 0.0});
  ASSERT_EQ(Recorder::calls.size(), 203u);
  for (std::size_t i = 3; i < Recorder::calls.size(); ++i) {
    expect_same_bits(Recorder::calls[i].in, {1.0, -1.0});
  }
}

// ---------------------------------------------------------------------------
// Constant objective: n + 1 calls at the vertices of the starting simplex.
// ---------------------------------------------------------------------------

struct ConstantCase {
  const char* name;
  std::vector<double> start;
};

void PrintTo(const ConstantCase& c, std::ostream* os) { *os << c.name; }

class AmoebaConstant : public ::testing::TestWithParam<ConstantCase> {};

TEST_P(AmoebaConstant, StopsAfterTheStartAndReturnsTheLastLowestVertex) {
  const std::vector<double> start = GetParam().start;
  const int n = static_cast<int>(start.size());
  Recorder::reset([](double*, int) { return -1e15; });
  std::vector<double> x = start;
  EXPECT_EQ(korvel::amoeba(x.data(), n, Recorder::objective, kFtol), -1e15);

  ASSERT_EQ(Recorder::calls.size(), static_cast<std::size_t>(n) + 1);
  for (int i = 0; i <= n; ++i) {
    std::vector<double> vertex = start;
    if (i < n) vertex[i] += 1.0;
    expect_same_bits(Recorder::calls[i].in, vertex);
  }
  // Ties for lowest go to the later vertex: Pn, the start itself, for n >= 2;
  // with n = 1 the ranking loop does not run and P0 = start + 1 is lowest.
  std::vector<double> expected = start;
  if (n == 1) expected[0] += 1.0;
  expect_same_bits(x, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Nelder, AmoebaConstant,
    ::testing::Values(ConstantCase{"n1", {0.25}}, ConstantCase{"n2", {-0.0, 3.5}},
                      ConstantCase{"n3", {-1.0, -0.5, -0.75}},
                      ConstantCase{"n7", {1, 2, 3, -0.0, 5, 6, 1e300}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Known answers
// ---------------------------------------------------------------------------

// The returned value is the one the objective gave for the point left in start.
void expect_result_is_a_recorded_call(const std::vector<double>& x, double value) {
  bool found = false;
  for (const Call& c : Recorder::calls) {
    if (bits_of(c.value) == bits_of(value) && c.out == x) found = true;
  }
  EXPECT_TRUE(found) << "no call returned " << value << " at the returned point";
}

TEST(AmoebaKnownAnswer, QuadraticAndRosenbrock) {
  {
    SCOPED_TRACE("quadratic, minimum 0 at (1, -2, 0.5)");
    Recorder::reset([](double* x, int) {
      return (x[0] - 1) * (x[0] - 1) + (x[1] + 2) * (x[1] + 2) + (x[2] - 0.5) * (x[2] - 0.5);
    });
    std::vector<double> x = {0.0, 0.0, 0.0};
    const double v = korvel::amoeba(x.data(), 3, Recorder::objective, kFtol);
    // The stop test ends once the values agree to about 1e-5, so the value is
    // of that order and the point within a few 1e-3 of the minimum.
    EXPECT_LT(v, 1e-4);
    EXPECT_NEAR(x[0], 1.0, 1e-2);
    EXPECT_NEAR(x[1], -2.0, 1e-2);
    EXPECT_NEAR(x[2], 0.5, 1e-2);
    EXPECT_LT(Recorder::calls.size(), 4u + 200u * 5u);
    expect_result_is_a_recorded_call(x, v);
  }
  {
    SCOPED_TRACE("Rosenbrock from (-1.2, 1), minimum 0 at (1, 1)");
    Recorder::reset([](double* x, int) {
      const double a = 1.0 - x[0];
      const double b = x[1] - x[0] * x[0];
      return a * a + 100.0 * b * b;
    });
    std::vector<double> x = {-1.2, 1.0};
    const double v = korvel::amoeba(x.data(), 2, Recorder::objective, kFtol);
    EXPECT_LT(v, 1e-3);
    EXPECT_NEAR(x[0], 1.0, 0.05);
    EXPECT_NEAR(x[1], 1.0, 0.1);
    EXPECT_LE(Recorder::calls.size(), 3u + 200u * 4u);
    expect_result_is_a_recorded_call(x, v);
  }
}

// ---------------------------------------------------------------------------
// The step cap: at most 200 steps, then the 201st stop test ends the method.
// ---------------------------------------------------------------------------

struct CapCase {
  const char* name;
  int n;
  bool rising;  // every value worse than all before (else better than all)
  std::size_t calls;
};

void PrintTo(const CapCase& c, std::ostream* os) { *os << c.name; }

class AmoebaCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(AmoebaCap, MakesTwoHundredSteps) {
  const CapCase& c = GetParam();
  const bool rising = c.rising;
  Recorder::reset([rising](double*, int) {
    const double k = static_cast<double>(Recorder::calls.size() + 1);
    return rising ? k : -k;
  });
  std::vector<double> start(static_cast<std::size_t>(c.n), 0.5);
  std::vector<double> x = start;
  const double v = korvel::amoeba(x.data(), c.n, Recorder::objective, kFtol);
  ASSERT_EQ(Recorder::calls.size(), c.calls);
  if (rising) {
    // Every step refuses its reflection and contraction and shrinks toward
    // P0 (value 1), which stays lowest throughout.
    EXPECT_EQ(v, 1.0);
    start[0] += 1.0;
    expect_same_bits(x, start);
  } else {
    // Every step accepts its reflection and expansion; only the 201st ranking
    // sees the expansion point of step 200 as the lowest vertex.
    EXPECT_EQ(v, -static_cast<double>(c.calls));
    expect_same_bits(x, Recorder::calls.back().out);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Nelder, AmoebaCap,
    ::testing::Values(CapCase{"rising_n1", 1, true, 2 + 200 * 3},
                      CapCase{"rising_n4", 4, true, 5 + 200 * 6},
                      CapCase{"falling_n1", 1, false, 2 + 200 * 2},
                      CapCase{"falling_n3", 3, false, 4 + 200 * 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Differential test: the exported steps driven by hand in amoeba's order.
// ---------------------------------------------------------------------------

struct Branches {
  int reflections_accepted = 0;
  int reflections_refused = 0;
  int expansions_accepted = 0;
  int expansions_refused = 0;
  int contractions_accepted = 0;
  int shrinks = 0;
  int capped_runs = 0;
  int converged_runs = 0;
};

// Runs the method with the exported operations, as a host would, and returns
// the lowest vertex of the last ranking in start.
double drive_by_hand(std::vector<double>& start, double ftol, Branches& b) {
  const int n = static_cast<int>(start.size());
  double** s = ::make_simplex(start.data(), n);
  double* y = ::alloc_vector(n + 1);
  double* centroid = ::alloc_vector(n);
  double* direction = ::alloc_vector(n);
  ::evaluate_simplex(s, n, y, Recorder::objective);
  int hi = -1;
  int lo = -1;
  int nh = -1;
  for (int k = 1;; ++k) {
    ::simplex_extreme(y, n, &hi, &lo, &nh);
    ::simplex_bearings(s, n, centroid, direction, &hi);
    if (::check_tol(y[hi], y[lo], ftol) == 1) {
      ++b.converged_runs;
      break;
    }
    if (k >= 201) {
      ++b.capped_runs;
      break;
    }
    if (::update_simplex(s[hi], n, &y[hi], centroid, direction, Recorder::objective, -1.0)) {
      ++b.reflections_accepted;
    } else {
      ++b.reflections_refused;
    }
    if (y[lo] > y[hi]) {
      if (::update_simplex(s[hi], n, &y[hi], centroid, direction, Recorder::objective, -2.0)) {
        ++b.expansions_accepted;
      } else {
        ++b.expansions_refused;
      }
    } else if (y[hi] >= y[nh]) {
      if (::update_simplex(s[hi], n, &y[hi], centroid, direction, Recorder::objective, 0.5)) {
        ++b.contractions_accepted;
      } else {
        ::contract_simplex(s, n, y, &lo, Recorder::objective);
        ++b.shrinks;
      }
    }
  }
  start.assign(s[lo], s[lo] + n);
  const double result = y[lo];
  for (int i = 0; i <= n; ++i) ::free_vector(s[i]);
  ::free_matrix(s);
  ::free_vector(y);
  ::free_vector(centroid);
  ::free_vector(direction);
  return result;
}

// Rugged: many local minima, plateaus (values rounded to 1/16, so ties in the
// ranking and in the acceptance tests), a clamp below -3 that changes the
// vector, and NaN beyond 4 in the first coordinate.
double rugged(double* x, int n) {
  double f = 0.0;
  for (int j = 0; j < n; ++j) {
    if (x[j] < -3.0) x[j] = -3.0;
    f += 0.2 * x[j] * x[j] + std::sin(5.0 * x[j] + j) + 0.3 * std::cos(x[j] * x[(j + 1) % n]);
  }
  if (x[0] > 4.0) return kNaN;
  return std::floor(f * 16.0) / 16.0;
}

// Smooth and steep: tight tolerances keep the method going until the cap.
double smooth(double* x, int n) {
  double f = 0.0;
  for (int j = 0; j < n; ++j) f += (j + 1) * std::sin(x[j]) + 0.01 * x[j] * x[j] * x[j] * x[j];
  return f;
}

struct DiffCase {
  const char* name;
  double (*f)(double*, int);
  std::vector<double> start;
  double ftol;
};

TEST(AmoebaDifferential, StepsDrivenByHandReproduceTheCallLog) {
  const std::vector<DiffCase> cases = {
      {"rugged n1", rugged, {0.3}, kFtol},
      {"rugged n2", rugged, {-2.5, 1.0}, kFtol},
      {"rugged n3", rugged, {3.5, -2.0, 0.0}, kFtol},
      {"rugged n4 ftol 0", rugged, {0.1, 0.2, -0.3, 2.0}, 0.0},
      {"rugged n6 loose", rugged, {-1, -1, -1, -1, -1, -1}, 1e-2},
      {"rugged n8", rugged, {3.9, -2.9, 1.1, 0.0, -0.7, 2.2, -0.0, 0.5}, kFtol},
      {"smooth n2 capped", smooth, {1.0, -1.0}, kFtol},
      {"smooth n5", smooth, {0.5, 0.5, 0.5, 0.5, 0.5}, 1e-6},
  };
  Branches b;
  for (const DiffCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.start.size());
    Recorder::reset(c.f);
    std::vector<double> x = c.start;
    const double v = korvel::amoeba(x.data(), n, Recorder::objective, c.ftol);
    const std::vector<Call> log = Recorder::calls;

    Recorder::reset(c.f);
    std::vector<double> y = c.start;
    const double w = drive_by_hand(y, c.ftol, b);

    ASSERT_EQ(log.size(), Recorder::calls.size());
    expect_same_bits(ins(log), ins(Recorder::calls));
    expect_same_bits(outs(log), outs(Recorder::calls));
    expect_same_bits(values(log), values(Recorder::calls));
    EXPECT_EQ(bits_of(v), bits_of(w));
    expect_same_bits(x, y);
  }
  // The cases between them reach every branch of a pass and both ends.
  EXPECT_GT(b.reflections_accepted, 0);
  EXPECT_GT(b.reflections_refused, 0);
  EXPECT_GT(b.expansions_accepted, 0);
  EXPECT_GT(b.expansions_refused, 0);
  EXPECT_GT(b.contractions_accepted, 0);
  EXPECT_GT(b.shrinks, 0);
  EXPECT_GT(b.capped_runs, 0);
  EXPECT_GT(b.converged_runs, 0);
}

// ---------------------------------------------------------------------------
// The step operations
// ---------------------------------------------------------------------------

struct RankCase {
  const char* name;
  std::vector<double> values;  // n + 1 values
  int hi, lo, nh;
};

void PrintTo(const RankCase& c, std::ostream* os) { *os << c.name; }

class SimplexExtreme : public ::testing::TestWithParam<RankCase> {};

TEST_P(SimplexExtreme, RanksWithTheTieRules) {
  const RankCase& c = GetParam();
  const int n = static_cast<int>(c.values.size()) - 1;
  int hi = -7;
  int lo = -7;
  int nh = -7;
  korvel::simplex_extreme(c.values.data(), n, &hi, &lo, &nh);
  EXPECT_EQ(hi, c.hi);
  EXPECT_EQ(lo, c.lo);
  EXPECT_EQ(nh, c.nh);
}

INSTANTIATE_TEST_SUITE_P(
    Nelder, SimplexExtreme,
    ::testing::Values(
        // n = 1: only the first comparison; nh is lo.
        RankCase{"n1_equal_first_two", {1, 1}, 1, 0, 0},
        RankCase{"n1_first_higher", {2, 1}, 0, 1, 1},
        RankCase{"n1_first_lower", {1, 2}, 1, 0, 0},
        // A later vertex wins a tie for lowest.
        RankCase{"all_equal", {1, 1, 1}, 1, 2, 0},
        RankCase{"later_ties_lowest", {2, 1, 0, 0}, 0, 3, 1},
        // An earlier vertex keeps a tie for highest; the tie goes to nh.
        RankCase{"earlier_keeps_highest", {3, 1, 3}, 0, 1, 2},
        RankCase{"tie_for_highest_and_next", {1, 5, 5, 5}, 1, 0, 2},
        // A new highest hands the old one to nh.
        RankCase{"rising", {0, 1, 2, 3}, 3, 0, 2},
        RankCase{"next_highest_climbs", {0, 4, 2, 3, 1}, 1, 0, 3},
        // NaN fails every comparison.
        RankCase{"nan_first", {kNaN, 1}, 1, 0, 0},
        RankCase{"nan_second", {1, kNaN, 0}, 1, 2, 0},
        RankCase{"nan_first_two", {kNaN, kNaN, 5}, 1, 0, 0},
        RankCase{"infinities", {kInf, -kInf, 0}, 0, 1, 2}),
    [](const auto& info) { return std::string(info.param.name); });

struct TolCase {
  const char* name;
  double a, b, ftol;
  int expected;
};

void PrintTo(const TolCase& c, std::ostream* os) { *os << c.name; }

class CheckTol : public ::testing::TestWithParam<TolCase> {};

TEST_P(CheckTol, RelativePlusAbsoluteStrict) {
  const TolCase& c = GetParam();
  EXPECT_EQ(korvel::check_tol(c.a, c.b, c.ftol), c.expected);
  EXPECT_EQ(korvel::check_tol(c.b, c.a, c.ftol), c.expected);  // symmetric
}

INSTANTIATE_TEST_SUITE_P(
    Nelder, CheckTol,
    ::testing::Values(TolCase{"equal_ftol_0", 3.25, 3.25, 0.0, 1},
                      TolCase{"equal_large", 1e300, 1e300, 1e-10, 1},
                      TolCase{"beyond_absolute", 0.0, 2e-5, 0.0, 0},
                      TolCase{"within_absolute", 0.0, 5e-6, 0.0, 1},
                      // Near 1e5 with ftol 1e-10 the threshold is about 3e-5.
                      TolCase{"near_1e5_within", 1e5, 1e5 + 2.5e-5, 1e-10, 1},
                      TolCase{"near_1e5_beyond", 1e5, 1e5 + 3.5e-5, 1e-10, 0},
                      TolCase{"relative_dominates", 100.0, 101.0, 0.01, 1},
                      TolCase{"nan", kNaN, 1.0, 1e-10, 0},
                      TolCase{"nan_ftol", 1.0, 1.0, kNaN, 0},
                      TolCase{"infinities", kInf, kInf, 0.0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The centroid is summed from zero in ascending vertex order, then divided by
// n: 0.1 + 0.2 + 0.3 gives 0.6000000000000001, and / 3 gives
// 0.20000000000000004; another order of summation, or a multiplication by 1/3,
// gives 0.2.
TEST(SimplexSteps, BearingsUseEveryVertexButTheHighest) {
  std::vector<double> p0 = {0.1, 1, 0}, p1 = {0.2, 2, 0}, p2 = {9, 9, 9}, p3 = {0.3, 3, 0};
  double* s[] = {p0.data(), p1.data(), p2.data(), p3.data()};
  std::vector<double> c(3, -7), d(3, -7);
  const int hi = 2;
  korvel::simplex_bearings(s, 3, c.data(), d.data(), &hi);
  expect_same_bits(c, {0.20000000000000004, 2, 0});
  expect_same_bits(d, {9 - 0.20000000000000004, 7, 9});
}

struct UpdateCase {
  const char* name;
  double coefficient;
  double stored;       // value behind the value pointer
  double trial_value;  // what the objective returns
  std::vector<double> trial;
  int replaced;
};

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class UpdateSimplex : public ::testing::TestWithParam<UpdateCase> {};

// centroid (1, 2), direction (0.5, -4): the trial is direction * a + centroid.
TEST_P(UpdateSimplex, TriesOnePointAndAcceptsOnlyStrictlyBetter) {
  const UpdateCase& c = GetParam();
  const double tv = c.trial_value;
  Recorder::reset([tv](double* x, int) {
    x[1] += 0.125;  // the vertex keeps what the objective left
    return tv;
  });
  const std::vector<double> centroid = {1, 2}, direction = {0.5, -4};
  std::vector<double> vertex = {9, 9};
  double value = c.stored;
  EXPECT_EQ(korvel::update_simplex(vertex.data(), 2, &value, centroid.data(), direction.data(),
                                   Recorder::objective, c.coefficient),
            c.replaced);
  ASSERT_EQ(Recorder::calls.size(), 1u);
  expect_same_bits(Recorder::calls[0].in, c.trial);
  if (c.replaced == 1) {
    expect_same_bits(vertex, {c.trial[0], c.trial[1] + 0.125});
    EXPECT_EQ(value, c.trial_value);
  } else {
    expect_same_bits(vertex, {9, 9});
    EXPECT_EQ(bits_of(value), bits_of(c.stored));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Nelder, UpdateSimplex,
    ::testing::Values(UpdateCase{"reflection_better", -1.0, 5.0, 4.0, {0.5, 6}, 1},
                      UpdateCase{"expansion_better", -2.0, 5.0, -1e9, {0, 10}, 1},
                      UpdateCase{"contraction_better", 0.5, 5.0, 4.999, {1.25, 0}, 1},
                      UpdateCase{"equal_refused", -1.0, 5.0, 5.0, {0.5, 6}, 0},
                      UpdateCase{"worse_refused", 0.5, 5.0, 6.0, {1.25, 0}, 0},
                      UpdateCase{"nan_trial_refused", -1.0, 5.0, kNaN, {0.5, 6}, 0},
                      UpdateCase{"nan_stored_kept", -1.0, kNaN, 4.0, {0.5, 6}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Each moved coordinate is (P_lo + Pi) * 0.5: for 0.1 and 0.7 that is
// 0.39999999999999997, and for 0.3 and -8 it is -3.85, where the form
// P_lo + (Pi - P_lo) * 0.5 would give 0.4 and -3.8500000000000005. The objective
// flips the sign of the second coordinate; the moved vertex keeps that.
TEST(SimplexSteps, ContractMovesEveryVertexButTheLowestInIndexOrder) {
  std::vector<double> p0 = {0.7, 1.1}, p1 = {0.1, 0.3}, p2 = {2, -8};
  double* s[] = {p0.data(), p1.data(), p2.data()};
  std::vector<double> y = {10, -1, 20};
  const int lo = 1;
  Recorder::reset([](double* x, int) {
    x[1] = -x[1];
    return x[0];
  });
  korvel::contract_simplex(s, 2, y.data(), &lo, Recorder::objective);
  expect_same_bits(ins(Recorder::calls), {0.39999999999999997, 0.7000000000000001, 1.05, -3.85});
  expect_same_bits(p0, {0.39999999999999997, -0.7000000000000001});
  expect_same_bits(p1, {0.1, 0.3});
  expect_same_bits(p2, {1.05, 3.85});
  expect_same_bits(y, {0.39999999999999997, -1, 1.05});
}

TEST(SimplexSteps, EvaluateCallsEveryVertexInIndexOrder) {
  std::vector<double> p0 = {1}, p1 = {2};
  double* s[] = {p0.data(), p1.data()};
  std::vector<double> y = {0, 0};
  Recorder::reset([](double* x, int) {
    x[0] *= 10;
    return x[0];
  });
  korvel::evaluate_simplex(s, 1, y.data(), Recorder::objective);
  expect_same_bits(ins(Recorder::calls), {1, 2});
  expect_same_bits(y, {10, 20});
  expect_same_bits(p0, {10});  // the vertex keeps what the objective left
}

// ---------------------------------------------------------------------------
// Storage
// ---------------------------------------------------------------------------

TEST(SimplexStorage, MakeSimplexAddsOneToEachCoordinateInTurn) {
  const std::vector<double> start = {-0.0, 2.5, -4.0};
  double** s = ::make_simplex(start.data(), 3);
  ASSERT_NE(s, nullptr);
  const std::vector<std::vector<double>> expected = {
      {1, 2.5, -4}, {-0.0, 3.5, -4}, {-0.0, 2.5, -3}, {-0.0, 2.5, -4}};
  for (int i = 0; i <= 3; ++i) {
    expect_same_bits(std::vector<double>(s[i], s[i] + 3), expected[i]);
    ::free_vector(s[i]);
  }
  ::free_matrix(s);
}

// Counts below 1 never read start and still give storage that the free
// routines release: one vertex with no coordinate, an empty row array.
TEST(SimplexStorage, EmptyAndNegativeSizesGiveReleasableStorage) {
  for (int n : {0, -3}) {
    double** s = ::make_simplex(nullptr, n);
    ASSERT_NE(s, nullptr);
    ::free_vector(s[0]);
    ::free_matrix(s);
    double* v = ::alloc_vector(n);
    ASSERT_NE(v, nullptr);
    ::free_vector(v);
    double** m = ::alloc_matrix(n, 4);
    ASSERT_NE(m, nullptr);
    ::free_matrix(m);
  }
  double** m = ::alloc_matrix(2, -1);
  ASSERT_NE(m, nullptr);
  ::free_vector(m[0]);
  ::free_vector(m[1]);
  ::free_matrix(m);
}

// free_matrix releases the row array only: the rows stay usable until the
// caller releases each (the sanitizer build would report a use after free).
TEST(SimplexStorage, FreeMatrixLeavesTheRows) {
  double** m = ::alloc_matrix(3, 2);
  ASSERT_NE(m, nullptr);
  std::vector<double*> rows(m, m + 3);
  ::free_matrix(m);
  for (int i = 0; i < 3; ++i) {
    rows[i][0] = i;
    rows[i][1] = -i;
    EXPECT_EQ(rows[i][0] + rows[i][1], 0.0);
    ::free_vector(rows[i]);
  }
}

// ---------------------------------------------------------------------------
// Outside the domain: no call, no store, no access out of bounds.
// ---------------------------------------------------------------------------

TEST(NelderDomain, AmoebaBelowOneDimensionMakesNoCall) {
  for (int n : {0, -1}) {
    Recorder::reset(quadratic_at_2);
    double start = 0.75;
    EXPECT_TRUE(std::isnan(korvel::amoeba(&start, n, Recorder::objective, kFtol)));
    EXPECT_TRUE(std::isnan(::amoeba(&start, n, Recorder::objective, kFtol)));
    EXPECT_EQ(start, 0.75);
    EXPECT_TRUE(Recorder::calls.empty());
  }
}

TEST(NelderDomain, StepsDoNothingBelowOneDimensionOrWithABadIndex) {
  std::vector<double> p0 = {1, 2}, p1 = {3, 4}, p2 = {5, 6};
  double* s[] = {p0.data(), p1.data(), p2.data()};
  std::vector<double> y = {7, 8, 9};
  std::vector<double> c = {-1, -1}, d = {-2, -2};
  Recorder::reset(quadratic_at_2);
  for (int n : {0, -1}) {
    korvel::evaluate_simplex(s, n, y.data(), Recorder::objective);
    int hi = -7, lo = -7, nh = -7;
    korvel::simplex_extreme(y.data(), n, &hi, &lo, &nh);
    EXPECT_EQ(hi, -7);
    EXPECT_EQ(lo, -7);
    EXPECT_EQ(nh, -7);
    const int one = 1;
    korvel::simplex_bearings(s, n, c.data(), d.data(), &one);
    korvel::contract_simplex(s, n, y.data(), &one, Recorder::objective);
    double value = 100;
    EXPECT_EQ(korvel::update_simplex(p0.data(), n, &value, c.data(), d.data(),
                                     Recorder::objective, -1.0),
              0);
    EXPECT_EQ(value, 100);
  }
  for (int bad : {-1, 3, 1000}) {
    korvel::simplex_bearings(s, 2, c.data(), d.data(), &bad);
    korvel::contract_simplex(s, 2, y.data(), &bad, Recorder::objective);
  }
  EXPECT_TRUE(Recorder::calls.empty());
  expect_same_bits(c, {-1, -1});
  expect_same_bits(d, {-2, -2});
  expect_same_bits(y, {7, 8, 9});
  expect_same_bits(p0, {1, 2});
  expect_same_bits(p1, {3, 4});
  expect_same_bits(p2, {5, 6});
}

// ---------------------------------------------------------------------------
// Exceptions of the objective
// ---------------------------------------------------------------------------

// korvel::amoeba lets an exception thrown at any call pass through, leaves the
// start alone and leaks nothing (checked by the sanitizer build).
TEST(NelderExceptions, AmoebaPassesEveryExceptionThrough) {
  Recorder::reset(rugged);
  std::vector<double> start = {0.3, -1.0, 2.0};
  std::vector<double> x = start;
  korvel::amoeba(x.data(), 3, Recorder::objective, kFtol);
  const std::size_t total = Recorder::calls.size();
  ASSERT_GT(total, 10u);
  for (std::size_t t = 0; t < total; ++t) {
    SCOPED_TRACE(t);
    Recorder::reset([t](double* v, int n) {
      if (Recorder::calls.size() == t) throw korvel::Interrupted();
      return rugged(v, n);
    });
    x = start;
    EXPECT_THROW(korvel::amoeba(x.data(), 3, Recorder::objective, kFtol), korvel::Interrupted);
    EXPECT_EQ(Recorder::calls.size(), t);
    expect_same_bits(x, start);
  }
}

TEST(NelderExceptions, StepsPassExceptionsThrough) {
  Recorder::reset([](double*, int) -> double { throw std::bad_alloc(); });
  std::vector<double> p0 = {1}, p1 = {2};
  double* s[] = {p0.data(), p1.data()};
  std::vector<double> y = {3, 4};
  const std::vector<double> c = {0}, d = {1};
  const int lo = 0;
  EXPECT_THROW(korvel::evaluate_simplex(s, 1, y.data(), Recorder::objective), std::bad_alloc);
  EXPECT_THROW(korvel::update_simplex(p0.data(), 1, &y[0], c.data(), d.data(),
                                      Recorder::objective, -1.0),
               std::bad_alloc);
  EXPECT_THROW(korvel::contract_simplex(s, 1, y.data(), &lo, Recorder::objective),
               std::bad_alloc);
  expect_same_bits(p0, {1});
  expect_same_bits(y, {3, 4});
}

// The exported routines stop every exception at the C boundary: one error line
// and the neutral result.
TEST(NelderExceptions, ExportedRoutinesReportAndReturnTheFallback) {
  OutputCapture capture;
  Recorder::reset([](double* x, int n) {
    if (Recorder::calls.size() == 5) throw korvel::Interrupted();
    return quadratic_at_2(x, n);
  });
  double start = 0.0;
  EXPECT_TRUE(std::isnan(::amoeba(&start, 1, Recorder::objective, kFtol)));
  EXPECT_EQ(start, 0.0);
  EXPECT_EQ(capture.err(), "korvelv1: amoeba: interrupted\n");

  capture.clear();
  Recorder::reset([](double*, int) -> double { throw std::bad_alloc(); });
  const double c = 0.0, d = 1.0;
  double vertex = 5.0, value = 1.0;
  EXPECT_EQ(::update_simplex(&vertex, 1, &value, &c, &d, Recorder::objective, -1.0), 0);
  EXPECT_EQ(vertex, 5.0);
  EXPECT_EQ(value, 1.0);
  EXPECT_EQ(capture.err(), "korvelv1: update_simplex: out of memory\n");
  EXPECT_EQ(capture.out(), "");
}

}  // namespace
