// The fit report: how the proportions of the last run were fitted.
//
// The joint fit records every evaluation of its objective (to tell a flat
// objective, on which the minimiser never moves, from a fitted one), and per
// start its final value, its evaluations, whether the minimiser stopped at its
// step cap, and its best vertex; the reference fit records which samples'
// searches never left a bracket end. The entry point opens a report when a run
// begins and publishes it when the run completes, so that korvel_fit_report
// always describes one whole run. Nothing here changes what a run computes.
//
// State: the report of the run in progress and that of the last run, process-
// wide like the run state (one run at a time). Writers: korvelft, the joint
// fit, the reference fit. Reader: korvel_fit_report.
#include <algorithm>
#include <cstring>

#include "run_state.h"

namespace korvel {
namespace {

FitReport g_building;
FitReport g_last;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

FitReport& report_in_progress() { return g_building; }

void report_begin_run(int samples) {
  g_building = FitReport{};
  g_building.at_bound.assign(static_cast<std::size_t>(samples > 0 ? samples : 0), KORVEL_INSIDE);
  g_last = FitReport{};
}

void report_evaluation(double value) {
  FitReport& r = g_building;
  if (r.evaluations == 0) {
    r.first_value = value;
  } else if (!same_bits(value, r.first_value)) {
    r.flat = false;
  }
  ++r.evaluations;
}

void report_completed_run(int method, int informative, long long mixed_cells) {
  g_building.method = method;
  g_building.informative = informative;
  g_building.mixed_cells = mixed_cells;
  g_last = std::move(g_building);
  g_building = FitReport{};
}

void report_failed_run() {
  g_building = FitReport{};
  g_last = FitReport{};
}

void korvel_fit_report(int* summary, double* loglik, const int* capacity, double* start_loglik,
                       int* start_evaluations, int* start_capped, double* start_purity,
                       int* at_bound) {
  const FitReport& r = g_last;
  const int starts = static_cast<int>(r.starts.size());
  summary[KORVEL_REPORT_METHOD] = r.method;
  summary[KORVEL_REPORT_STARTS] = starts;
  summary[KORVEL_REPORT_CHOSEN] = r.chosen;
  summary[KORVEL_REPORT_INFORMATIVE] = r.informative;
  summary[KORVEL_REPORT_MIXED_CELLS] =
      static_cast<int>(std::min<long long>(r.mixed_cells, 2147483647LL));
  summary[KORVEL_REPORT_FLAT] = r.method == 0 && starts > 0 && r.flat ? 1 : 0;
  summary[KORVEL_REPORT_EVALUATIONS] = r.evaluations;
  *loglik = r.chosen >= 0 ? r.starts[static_cast<std::size_t>(r.chosen)].loglik : kNaN;
  if (r.method < 0) return;
  const int shown = std::min(*capacity, starts);
  const std::size_t samples = r.at_bound.size();
  for (int s = 0; s < shown; ++s) {
    const StartRecord& start = r.starts[static_cast<std::size_t>(s)];
    start_loglik[s] = start.loglik;
    start_evaluations[s] = start.evaluations;
    start_capped[s] = start.capped ? 1 : 0;
    std::copy(start.purity.begin(), start.purity.end(),
              start_purity + static_cast<std::size_t>(s) * samples);
  }
  std::copy(r.at_bound.begin(), r.at_bound.end(), at_bound);
}

}  // namespace korvel

extern "C" {

KORVEL_API void korvel_fit_report(int* summary, double* loglik, const int* capacity,
                                  double* start_loglik, int* start_evaluations,
                                  int* start_capped, double* start_purity, int* at_bound) {
  korvel::guard_void("korvel_fit_report", [&] {
    korvel::korvel_fit_report(summary, loglik, capacity, start_loglik, start_evaluations,
                              start_capped, start_purity, at_bound);
  });
}

}  // extern "C"
