// korvel._native: the Python package's bridge to the korvelv1 library.
//
// Every function here is a thin translation between numpy arrays and the C
// interface of include/korvelv1.h: it checks only the shapes it needs to
// index safely (the Python layer checks the user's input first, as the R
// package and the command-line tool do before they call), and it decides
// nothing. The rules the front ends share are the library's; this file only
// passes them on.
//
// The fits and the bootstraps run with the GIL released. While one runs, the
// library's hooks (korvel_set_output, korvel_set_progress and the bootstraps'
// replicate hook) point here: the error channel is kept for the message of a
// failed run, the progress channel goes to sys.stdout only when the caller
// asked for the library's own lines, progress goes to a Python callable at
// most every kProgressInterval, and the interrupt hook asks Python whether a
// signal is pending (PyErr_CheckSignals, which runs Python's SIGINT handler:
// Ctrl-C). A KeyboardInterrupt found there stops the run through the
// library's own cancellation (KORVEL_INTERRUPTED, nothing written) and is
// raised again once the library has unwound.
// State: the hooks of the run in progress, process-wide as the library's own
// hooks are; the Python package runs one fit at a time (a lock of its own).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvelv1.h"

namespace py = pybind11;

namespace {

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Ints = py::array_t<int, py::array::c_style | py::array::forcecast>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// --- Arrays ---------------------------------------------------------------------

Doubles new_doubles(std::vector<py::ssize_t> shape, double fill = kNaN) {
  Doubles a(shape);
  double* p = a.mutable_data();
  for (py::ssize_t i = 0; i < a.size(); ++i) p[i] = fill;
  return a;
}

Ints new_ints(std::vector<py::ssize_t> shape, int fill = 0) {
  Ints a(shape);
  int* p = a.mutable_data();
  for (py::ssize_t i = 0; i < a.size(); ++i) p[i] = fill;
  return a;
}

// The data as the library reads them: samples x genes, C order (sample s,
// gene g at s * genes + g), and one group code per sample.
struct Data {
  Doubles values;
  Ints groups;
  int samples = 0;
  int genes = 0;
};

Data data_of(const Doubles& values, const Ints& groups) {
  if (values.ndim() != 2) throw std::invalid_argument("data must be samples x genes");
  if (groups.ndim() != 1 || groups.shape(0) != values.shape(0)) {
    throw std::invalid_argument("groups must have one code per sample (row) of data");
  }
  if (values.shape(0) > std::numeric_limits<int>::max() ||
      values.shape(1) > std::numeric_limits<int>::max() ||
      values.size() > std::numeric_limits<int>::max()) {
    throw std::invalid_argument("data has more values than one call can pass");
  }
  return {values, groups, static_cast<int>(values.shape(0)), static_cast<int>(values.shape(1))};
}

// --- The exact fits' settings -----------------------------------------------------

// The settings of KorvelMlOptions by their field names, the names the
// Python layer uses (start_purity apart: the purities the record points to).
const struct {
  const char* name;
  int KorvelMlOptions::*field;
} kMlInts[] = {
    {"starts", &KorvelMlOptions::starts},
    {"moderate", &KorvelMlOptions::moderate},
    {"alternations", &KorvelMlOptions::alternations},
    {"max_newton", &KorvelMlOptions::max_newton},
    {"screen_genes", &KorvelMlOptions::screen_genes},
    {"screen_steps", &KorvelMlOptions::screen_steps},
};
const struct {
  const char* name;
  double KorvelMlOptions::*field;
} kMlDoubles[] = {
    {"purity_lower", &KorvelMlOptions::purity_lower},
    {"purity_upper", &KorvelMlOptions::purity_upper},
    {"normal_var_floor", &KorvelMlOptions::normal_var_floor},
    {"tumor_var_floor", &KorvelMlOptions::tumor_var_floor},
    {"ratio_lower", &KorvelMlOptions::ratio_lower},
    {"ratio_upper", &KorvelMlOptions::ratio_upper},
    {"ratio_start", &KorvelMlOptions::ratio_start},
    {"tolerance", &KorvelMlOptions::tolerance},
};

// KorvelMlOptions and the start purities it points to, built from a dict of
// the record's field names (start_purity a sequence of purities, which sets
// the starts too); fields the dict leaves out keep the library's defaults.
struct MlOptions {
  KorvelMlOptions record{};
  std::vector<double> start_purity;
};

MlOptions ml_options(const py::dict& given) {
  MlOptions o;
  KorvelMlOptions& r = o.record;
  korvel_ml_default_options(&r);
  for (const auto& f : kMlInts) {
    if (given.contains(f.name)) r.*(f.field) = given[f.name].cast<int>();
  }
  for (const auto& f : kMlDoubles) {
    if (given.contains(f.name)) r.*(f.field) = given[f.name].cast<double>();
  }
  if (given.contains("start_purity")) {
    o.start_purity = given["start_purity"].cast<std::vector<double>>();
    r.starts = static_cast<int>(o.start_purity.size());
  } else {
    o.start_purity.assign(r.start_purity, r.start_purity + (r.starts > 0 ? r.starts : 0));
  }
  r.start_purity = o.start_purity.data();
  return o;
}

// The library's defaults, as ml_options reads them.
py::dict ml_default_options() {
  KorvelMlOptions r;
  korvel_ml_default_options(&r);
  py::dict d;
  d["start_purity"] = std::vector<double>(r.start_purity, r.start_purity + r.starts);
  for (const auto& f : kMlInts) d[f.name] = r.*(f.field);
  for (const auto& f : kMlDoubles) d[f.name] = r.*(f.field);
  return d;
}

// --- The hooks of a run ---------------------------------------------------------

constexpr auto kProgressInterval = std::chrono::milliseconds(100);
using Clock = std::chrono::steady_clock;

struct Run {
  bool verbose = false;
  py::object progress;  // progress(kind, a, b, c): see run_hooks below; None for none
  std::string errors;   // the library's error lines
  bool interrupted = false;
  // The exception that stopped the run (KeyboardInterrupt), kept while the
  // library unwinds.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  int last_start = -1;
  Clock::time_point last_call{};
};
Run* g_run = nullptr;

// Takes the Python exception now set: an interrupt (or whatever a signal
// handler of the user's raised) stops the run and is kept, to be raised once
// the library has unwound; any other exception of a display is dropped, and
// that display (the progress callable, or with it the library's lines) is
// shown no more. A display must not fail the fit.
void take_exception(bool from_display) {
  if (from_display && !PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
    PyErr_Clear();
    g_run->progress = py::none();
    g_run->verbose = false;
    return;
  }
  if (g_run->type == nullptr) {
    PyErr_Fetch(&g_run->type, &g_run->value, &g_run->traceback);
  } else {
    PyErr_Clear();
  }
  g_run->interrupted = true;
}

extern "C" void on_text(int channel, const char* text) {
  if (g_run == nullptr) return;
  if (channel == KORVEL_CHANNEL_ERR) {
    g_run->errors += text;
    return;
  }
  if (!g_run->verbose) return;
  py::gil_scoped_acquire hold;
  try {
    py::module_::import("sys").attr("stdout").attr("write")(py::str(text));
  } catch (py::error_already_set& e) {
    e.restore();
    take_exception(true);
  }
}

extern "C" int on_interrupt_poll() {
  if (g_run == nullptr) return 0;
  if (g_run->interrupted) return 1;
  py::gil_scoped_acquire hold;
  if (PyErr_CheckSignals() != 0) take_exception(false);
  return g_run->interrupted ? 1 : 0;
}

void call_progress(const char* kind, int a, int b, int c) {
  py::gil_scoped_acquire hold;
  if (g_run->progress.is_none()) return;
  try {
    g_run->progress(kind, a, b, c);
  } catch (py::error_already_set& e) {
    e.restore();
    take_exception(true);
  }
}

// The fit's progress: the first evaluation of every start, then at most
// every kProgressInterval (the joint fit reports thousands a second).
extern "C" void on_progress(int start, int starts, int evaluations, double, double) {
  if (g_run == nullptr || g_run->interrupted) return;
  const Clock::time_point now = Clock::now();
  if (start == g_run->last_start && now - g_run->last_call < kProgressInterval) return;
  g_run->last_start = start;
  g_run->last_call = now;
  call_progress("start", start, starts, evaluations);
}

// A bootstrap's progress: the first replicate, the last, and otherwise at
// most every kProgressInterval.
extern "C" void on_replicate(int done, int replicates) {
  if (g_run == nullptr || g_run->interrupted) return;
  const Clock::time_point now = Clock::now();
  if (done > 1 && done < replicates && now - g_run->last_call < kProgressInterval) return;
  g_run->last_call = now;
  call_progress("replicate", done, replicates, 0);
}

// Runs body (which calls the library and returns its status) with the GIL
// released and this file's hooks in place, on threads threads (0: every
// core). progress: None, or progress(kind, a, b, c) with kind "start" (a the
// start, 0-based, of b starts, after c evaluations) or "replicate" (a
// replicates done of b). Returns the library's status and its error lines;
// raises the interrupt that stopped the run, if one did.
template <class Body>
std::pair<int, std::string> with_hooks(int threads, const py::object& progress, bool verbose,
                                       Body body) {
  if (g_run != nullptr) {
    throw std::runtime_error("another korvel fit is running in this process");
  }
  Run run;
  run.verbose = verbose;
  run.progress = progress;
  g_run = &run;
  korvel_set_threads(&threads);
  korvel_set_output(on_text, on_interrupt_poll);
  korvel_set_progress(progress.is_none() ? nullptr : on_progress);
  int status = KORVEL_FAILED;
  {
    py::gil_scoped_release release;
    try {
      status = body(progress.is_none() ? nullptr : on_replicate);
    } catch (const std::bad_alloc&) {
      status = KORVEL_FAILED;
      run.errors += "out of memory\n";
    }
  }
  korvel_set_progress(nullptr);
  korvel_set_output(nullptr, nullptr);
  g_run = nullptr;
  if (run.type != nullptr) {
    PyErr_Restore(run.type, run.value, run.traceback);
    throw py::error_already_set();
  }
  if (status == KORVEL_INTERRUPTED) {
    // Stopped by an interrupt the library saw (it polls every 50 ms) before
    // Python's handler ran: raise it as Python would.
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
  }
  return {status, run.errors};
}

// --- The fits ---------------------------------------------------------------

// The empirical-Bayes fit's report, every field by its name: the one place
// that reads KorvelEbReport, so that a field the library adds is one line
// here (and one in the Python dataclass, whose fields the tests compare
// with these names; its stages, per-sample arrays, variance parts and
// covariance are the dataclass's stages, Series, variance_parts and vcov).
struct EbDouble {
  const char* name;
  double KorvelEbReport::*field;
};
struct EbInt {
  const char* name;
  int KorvelEbReport::*field;
};
const EbDouble kEbDoubles[] = {
    {"shift_mean", &KorvelEbReport::shift_mean},
    {"shift_var", &KorvelEbReport::shift_var},
    {"var_df", &KorvelEbReport::var_df},
    {"var_scale", &KorvelEbReport::var_scale},
    {"objective", &KorvelEbReport::objective},
    {"offset_sd", &KorvelEbReport::offset_sd},
    {"strength_sd", &KorvelEbReport::strength_sd},
    {"normal_offset_sd", &KorvelEbReport::normal_offset_sd},
    {"offset_lr", &KorvelEbReport::offset_lr},
    {"strength_lr", &KorvelEbReport::strength_lr},
    {"normal_offset_lr", &KorvelEbReport::normal_offset_lr},
    {"shared_normal_offset", &KorvelEbReport::shared_normal_offset},
    {"variance_factor", &KorvelEbReport::variance_factor},
};
const EbInt kEbInts[] = {
    {"iterations", &KorvelEbReport::iterations},
    {"evaluations", &KorvelEbReport::evaluations},
    {"converged", &KorvelEbReport::converged},
    {"stopped", &KorvelEbReport::stop},
    {"problem", &KorvelEbReport::problem},
    {"departures_kept", &KorvelEbReport::departures_kept},
};
// The per-sample arrays of the report.
const struct {
  const char* name;
  double* KorvelEbReport::*field;
} kEbArrays[] = {
    {"laplace_se", &KorvelEbReport::laplace_se},
    {"tumor_offset", &KorvelEbReport::tumor_offset},
    {"tumor_strength", &KorvelEbReport::tumor_strength},
    {"normal_offset", &KorvelEbReport::normal_offset},
    {"shared_share", &KorvelEbReport::shared_share},
};
// Each stage's record (KorvelEbStage), a field by its name: one entry per
// stage, in the order of KORVEL_EB_STAGE_*.
struct EbStageInt {
  const char* name;
  int KorvelEbStage::*field;
};
const EbStageInt kEbStageInts[] = {
    {"steps", &KorvelEbStage::steps},         {"evaluations", &KorvelEbStage::evaluations},
    {"rounds", &KorvelEbStage::rounds},       {"converged", &KorvelEbStage::converged},
    {"stopped", &KorvelEbStage::stop},
};

// The stages as a table of fields: objective and kEbStageInts, each a list
// of the three stages' values.
py::dict eb_stages(const KorvelEbReport& report) {
  py::dict stages;
  std::vector<double> objective;
  for (const KorvelEbStage& st : report.stage) objective.push_back(st.objective);
  stages["objective"] = objective;
  for (const auto& f : kEbStageInts) {
    std::vector<int> values;
    for (const KorvelEbStage& st : report.stage) values.push_back(st.*(f.field));
    stages[f.name] = values;
  }
  return stages;
}

std::vector<std::string> eb_report_fields() {
  std::vector<std::string> names;
  for (const auto& f : kEbDoubles) names.push_back(f.name);
  for (const auto& f : kEbInts) names.push_back(f.name);
  for (const auto& f : kEbArrays) names.push_back(f.name);
  // The tables: variance_part (as variance_parts), purity_cov (as vcov) and
  // the stages.
  for (const char* name : {"variance_parts", "vcov", "stages"}) names.push_back(name);
  return names;
}

// The per-gene estimates and the cells' posterior moments of an exact fit's
// result record (KorvelMlResult), in arrays the record points to: per gene,
// and per cell genes x samples (the library's result layout).
struct GeneArrays {
  Doubles normal_mean, normal_var, tumor_mean, tumor_var, post_mean, post_sd;

  GeneArrays(py::ssize_t samples, py::ssize_t genes)
      : normal_mean(new_doubles({genes})), normal_var(new_doubles({genes})),
        tumor_mean(new_doubles({genes})), tumor_var(new_doubles({genes})),
        post_mean(new_doubles({genes, samples})), post_sd(new_doubles({genes, samples})) {}

  void point(KorvelMlResult& r) {
    r.normal_mean = normal_mean.mutable_data();
    r.normal_var = normal_var.mutable_data();
    r.tumor_mean = tumor_mean.mutable_data();
    r.tumor_var = tumor_var.mutable_data();
    r.tumor_post_mean = post_mean.mutable_data();
    r.tumor_post_sd = post_sd.mutable_data();
  }

  void put(py::dict& out) const {
    out["normal_mean"] = normal_mean;
    out["normal_var"] = normal_var;
    out["tumor_mean"] = tumor_mean;
    out["tumor_var"] = tumor_var;
    out["post_mean"] = post_mean;
    out["post_sd"] = post_sd;
  }
};

// How an exact fit's call ended: its status, the library's error lines, and
// why it refused its input (reason, bad_option: the setting out of range).
py::dict fit_status(int status, const std::string& errors, const KorvelMlResult& r) {
  py::dict out;
  out["status"] = status;
  out["errors"] = errors;
  out["reason"] = r.reason;
  out["bad_option"] = r.bad_option != nullptr ? py::object(py::str(r.bad_option)) : py::none();
  return out;
}

// The numbers of the result record that tell how the final fit went.
void put_fit_numbers(py::dict& out, const KorvelMlResult& r) {
  out["loglik"] = r.loglik;
  out["chosen"] = r.chosen;
  out["iterations"] = r.iterations;
  out["evaluations"] = r.evaluations;
  out["gradient"] = r.gradient_norm;
  out["converged"] = r.converged != 0;
  out["stop"] = r.stop;
  out["screened_genes"] = r.screened_genes;
  out["singular_genes"] = r.singular_genes;
  out["prior_df"] = r.prior_df;
  out["prior_var"] = r.prior_var;
  out["matched_ratio"] = r.matched_ratio;
}

// korvel_ml_fit or (eb) korvel_eb_fit: the result record's arrays and
// numbers by their field names, the per-cell ones genes x samples (the
// library's result layout), and for eb "eb", the report's fields.
py::dict exact_fit(const Doubles& values, const Ints& groups, bool matched,
                   const py::dict& options, bool eb, int threads, const py::object& progress,
                   bool verbose) {
  const Data d = data_of(values, groups);
  const MlOptions o = ml_options(options);
  const py::ssize_t ns = d.samples, ng = d.genes;
  const py::ssize_t starts = o.record.starts > 0 ? o.record.starts : 0;
  Doubles purity = new_doubles({ns}), purity_se = new_doubles({ns});
  Ints at_bound = new_ints({ns});
  GeneArrays genes(ns, ng);
  Doubles start_loglik = new_doubles({starts}), start_gradient = new_doubles({starts});
  Ints start_iterations = new_ints({starts}), start_evaluations = new_ints({starts});
  Ints start_converged = new_ints({starts}), start_stop = new_ints({starts}, -1);
  KorvelMlResult r{};
  r.purity = purity.mutable_data();
  r.purity_se = purity_se.mutable_data();
  r.at_bound = at_bound.mutable_data();
  genes.point(r);
  r.start_loglik = start_loglik.mutable_data();
  r.start_iterations = start_iterations.mutable_data();
  r.start_evaluations = start_evaluations.mutable_data();
  r.start_gradient = start_gradient.mutable_data();
  r.start_converged = start_converged.mutable_data();
  r.start_stop = start_stop.mutable_data();
  KorvelEbReport report{};
  std::vector<Doubles> eb_arrays;
  for (const auto& f : kEbArrays) {
    eb_arrays.push_back(new_doubles({ns}));
    report.*(f.field) = eb_arrays.back().mutable_data();
  }
  // Sample-major, as the library lays them out: samples x parts, samples x
  // samples.
  Doubles variance_part = new_doubles({ns, py::ssize_t{KORVEL_EB_PARTS}});
  Doubles purity_cov = new_doubles({ns, ns});
  report.variance_part = variance_part.mutable_data();
  report.purity_cov = purity_cov.mutable_data();
  const double* data = d.values.data();
  const int* codes = d.groups.data();
  const auto [status, errors] = with_hooks(threads, progress, verbose, [&](KorvelReplicateFn) {
    return eb ? korvel_eb_fit(data, codes, d.samples, d.genes, matched ? 1 : 0, &o.record, &r,
                              &report)
              : korvel_ml_fit(data, codes, d.samples, d.genes, matched ? 1 : 0, &o.record, &r);
  });
  py::dict out = fit_status(status, errors, r);
  if (status != KORVEL_DONE) return out;
  out["purity"] = purity;
  out["purity_se"] = purity_se;
  out["at_bound"] = at_bound;
  genes.put(out);
  out["start_purity"] = o.start_purity;
  out["start_loglik"] = start_loglik;
  out["start_iterations"] = start_iterations;
  out["start_evaluations"] = start_evaluations;
  out["start_gradient"] = start_gradient;
  out["start_converged"] = start_converged;
  out["start_stop"] = start_stop;
  put_fit_numbers(out, r);
  if (eb) {
    py::dict e;
    for (const auto& f : kEbDoubles) e[f.name] = report.*(f.field);
    for (const auto& f : kEbInts) e[f.name] = report.*(f.field);
    for (std::size_t k = 0; k < eb_arrays.size(); ++k) e[kEbArrays[k].name] = eb_arrays[k];
    e["variance_part"] = variance_part;
    e["purity_cov"] = purity_cov;
    e["stages"] = eb_stages(report);
    out["eb"] = e;
  }
  return out;
}

// korvel_ml_genes_at_purity: the estimates of the genes of data with every
// tumor sample's purity held at purity (one per sample, the tumor samples'
// read) and the matched design's variance ratio at ratio, as exact_fit gives
// them (the per-gene and per-cell arrays, the final fit's numbers).
py::dict genes_at_purity(const Doubles& values, const Ints& groups, bool matched,
                         const Doubles& purity, double ratio, const py::dict& options,
                         int threads) {
  const Data d = data_of(values, groups);
  if (purity.ndim() != 1 || purity.shape(0) != d.samples) {
    throw std::invalid_argument("purity must have one entry per sample");
  }
  const MlOptions o = ml_options(options);
  GeneArrays genes(d.samples, d.genes);
  KorvelMlResult r{};
  genes.point(r);
  const auto [status, errors] = with_hooks(threads, py::none(), false, [&](KorvelReplicateFn) {
    return korvel_ml_genes_at_purity(d.values.data(), d.groups.data(), d.samples, d.genes,
                                     matched ? 1 : 0, purity.data(), ratio, &o.record, &r);
  });
  py::dict out = fit_status(status, errors, r);
  if (status != KORVEL_DONE) return out;
  genes.put(out);
  put_fit_numbers(out, r);
  return out;
}

// The reference profile as korvelft reads it, a genes x 2 column-major
// matrix (the means, then the variances), from the caller's genes x 2 array;
// zeros where the fit reads none (never an empty array).
std::vector<double> reference_layout(const Doubles& reference, int genes, bool read) {
  std::vector<double> ref(static_cast<std::size_t>(2 * genes) + 1, 0.0);
  if (!read) return ref;
  if (reference.ndim() != 2 || reference.shape(0) != genes || reference.shape(1) != 2) {
    throw std::invalid_argument("reference must be genes x 2");
  }
  for (int g = 0; g < genes; ++g) {
    ref[static_cast<std::size_t>(g)] = reference.at(g, 0);
    ref[static_cast<std::size_t>(genes + g)] = reference.at(g, 1);
  }
  return ref;
}

// korvelft_seeded (method 0 the joint fit, 1 the reference fit; reference:
// genes x 2, the means and variances) and then what the run leaves:
// korvel_estimates and korvel_fit_report.
py::dict korvelft_fit(const Doubles& values, const Ints& groups, bool matched, int method,
                      const Doubles& reference, int starts, int integration,
                      std::vector<std::uint64_t> seed, int threads, const py::object& progress,
                      bool verbose) {
  const Data d = data_of(values, groups);
  if (seed.size() != 3) throw std::invalid_argument("seed must be three words");
  const std::vector<double> ref = reference_layout(reference, d.genes, method == 1);
  const py::ssize_t ns = d.samples, ng = d.genes;
  const py::ssize_t capacity = starts > 0 ? starts : 1;
  Doubles purity = new_doubles({ns}), result = new_doubles({ng, ns});
  Doubles normal_mean = new_doubles({ng}), normal_var = new_doubles({ng});
  Doubles tumor_mean = new_doubles({ng}), tumor_var = new_doubles({ng});
  Doubles start_loglik = new_doubles({capacity}), start_purity = new_doubles({capacity, ns});
  Ints start_evaluations = new_ints({capacity}), start_capped = new_ints({capacity});
  Ints at_bound = new_ints({ns});
  int summary[KORVEL_REPORT_SIZE] = {};
  double loglik = kNaN;
  const int bits = 64;
  const int design = matched ? 1 : 0;
  const int room = static_cast<int>(capacity);
  const auto [status, errors] = with_hooks(threads, progress, verbose, [&](KorvelReplicateFn) {
    korvelft_seeded(d.values.data(), d.groups.data(), &d.samples, &d.genes, &bits, &design,
                    &method, ref.data(), &starts, &integration, purity.mutable_data(),
                    result.mutable_data(), seed.data());
    int s = KORVEL_FAILED;
    korvel_status(&s);
    if (s != KORVEL_DONE) return s;
    korvel_estimates(normal_mean.mutable_data(), normal_var.mutable_data(),
                     tumor_mean.mutable_data(), tumor_var.mutable_data());
    korvel_fit_report(summary, &loglik, &room, start_loglik.mutable_data(),
                      start_evaluations.mutable_data(), start_capped.mutable_data(),
                      start_purity.mutable_data(), at_bound.mutable_data());
    return s;
  });
  py::dict out;
  out["status"] = status;
  out["errors"] = errors;
  if (status != KORVEL_DONE) return out;
  const int ran = std::min(std::max(summary[KORVEL_REPORT_STARTS], 0), room);
  out["purity"] = purity;
  out["result"] = result;
  out["normal_mean"] = normal_mean;
  out["normal_var"] = normal_var;
  out["tumor_mean"] = tumor_mean;
  out["tumor_var"] = tumor_var;
  out["method"] = summary[KORVEL_REPORT_METHOD];
  out["starts"] = ran;
  out["chosen"] = summary[KORVEL_REPORT_CHOSEN];
  out["informative"] = summary[KORVEL_REPORT_INFORMATIVE];
  out["mixed_cells"] = summary[KORVEL_REPORT_MIXED_CELLS];
  out["flat"] = summary[KORVEL_REPORT_FLAT] != 0;
  out["evaluations"] = summary[KORVEL_REPORT_EVALUATIONS];
  out["loglik"] = loglik;
  py::slice first(0, ran, 1);
  out["start_loglik"] = start_loglik[first];
  out["start_evaluations"] = start_evaluations[first];
  out["start_capped"] = start_capped[first];
  out["start_purity"] = start_purity[first];
  out["at_bound"] = at_bound;
  return out;
}

// The bootstrap of a fit: korvel_bootstrap_ml or korvel_bootstrap_eb
// (options a dict, as for exact_fit) or korvel_bootstrap (method, reference,
// starts, integration as for korvelft_fit). Returns the status, the error
// lines and the replicates x samples purities.
py::dict bootstrap(const Doubles& values, const Ints& groups, bool matched, py::object options,
                   bool eb, int method, const Doubles& reference, int starts, int integration,
                   std::vector<std::uint64_t> seed, int replicates, int threads,
                   const py::object& progress) {
  const Data d = data_of(values, groups);
  if (seed.size() != 3) throw std::invalid_argument("seed must be three words");
  if (replicates < 1) throw std::invalid_argument("replicates must be at least 1");
  const bool exact = !options.is_none();
  MlOptions o;
  if (exact) o = ml_options(options.cast<py::dict>());
  const std::vector<double> ref = reference_layout(reference, d.genes, !exact && method == 1);
  Doubles purity = new_doubles({replicates, d.samples});
  double* into = purity.mutable_data();
  const double* data = d.values.data();
  const int* codes = d.groups.data();
  const int design = matched ? 1 : 0;
  const auto [status, errors] = with_hooks(threads, progress, false, [&](KorvelReplicateFn hook) {
    if (hook != nullptr) hook(0, replicates);
    if (exact) {
      return eb ? korvel_bootstrap_eb(data, codes, d.samples, d.genes, design, &o.record,
                                      seed.data(), replicates, hook, into)
                : korvel_bootstrap_ml(data, codes, d.samples, d.genes, design, &o.record,
                                      seed.data(), replicates, hook, into);
    }
    return korvel_bootstrap(data, codes, d.samples, d.genes, design, method, ref.data(), starts,
                            integration, seed.data(), replicates, hook, into);
  });
  py::dict out;
  out["status"] = status;
  out["errors"] = errors;
  if (status == KORVEL_DONE) out["purity"] = purity;
  return out;
}

// korvel_profile_loglik: (status, log-likelihood).
std::pair<int, double> profile_loglik(const Doubles& values, const Ints& groups, bool matched,
                                      const Doubles& purity, const py::dict& options,
                                      int threads) {
  const Data d = data_of(values, groups);
  if (purity.ndim() != 1 || purity.shape(0) != d.samples) {
    throw std::invalid_argument("purity must have one entry per sample");
  }
  const MlOptions o = ml_options(options);
  double loglik = kNaN;
  const auto [status, errors] = with_hooks(threads, py::none(), false, [&](KorvelReplicateFn) {
    return korvel_profile_loglik(d.values.data(), d.groups.data(), d.samples, d.genes,
                                 matched ? 1 : 0, purity.data(), &o.record, &loglik);
  });
  return {status, loglik};
}

// --- The inputs the front ends share ---------------------------------------------
// Pure functions of the data, run with the GIL released; where the library
// says its memory ran out (-1), std::bad_alloc, which pybind11 raises as
// MemoryError.

// A samples x genes matrix of counts (C order), its sizes as the library counts them.
std::pair<int, int> matrix_shape(const Doubles& values) {
  if (values.ndim() != 2) throw std::invalid_argument("data must be samples x genes");
  if (values.size() > std::numeric_limits<int>::max()) {
    throw std::invalid_argument("data has more values than one call can pass");
  }
  return {static_cast<int>(values.shape(0)), static_cast<int>(values.shape(1))};
}

void check_sizes(const Doubles& sizes, int samples) {
  if (sizes.ndim() != 1 || sizes.shape(0) != samples) {
    throw std::invalid_argument("library sizes must have one entry per sample");
  }
}

// korvel_expression_scale: KorvelScale's fields by name.
py::dict expression_scale(const Doubles& values, const Ints& groups) {
  const Data d = data_of(values, groups);
  KorvelScale s{};
  int result;
  {
    py::gil_scoped_release release;
    result = korvel_expression_scale(d.values.data(), d.groups.data(), d.samples, d.genes, &s);
  }
  if (result < 0) throw std::bad_alloc();
  py::dict out;
  out["scale"] = s.scale;
  out["refuse"] = s.refuse != 0;
  out["largest"] = s.largest;
  out["skew"] = s.skew;
  out["centred_share"] = s.centred_share;
  out["spread"] = s.spread;
  out["bound"] = s.bound;
  return out;
}

// korvel_counts_problem: (problem, at).
py::tuple counts_problem(const Doubles& counts) {
  const auto [ns, ng] = matrix_shape(counts);
  int at = -1, problem;
  {
    py::gil_scoped_release release;
    problem = korvel_counts_problem(counts.data(), ns, ng, &at);
  }
  if (problem < 0) throw std::bad_alloc();
  return py::make_tuple(problem, at);
}

Doubles library_sizes(const Doubles& counts) {
  const auto [ns, ng] = matrix_shape(counts);
  Doubles size = new_doubles({ns});
  double* into = size.mutable_data();
  {
    py::gil_scoped_release release;
    korvel_library_sizes(counts.data(), ns, ng, into);
  }
  return size;
}

Doubles tmm_factors(const Doubles& counts, const Doubles& sizes) {
  const auto [ns, ng] = matrix_shape(counts);
  check_sizes(sizes, ns);
  const double* given = sizes.data();
  Doubles factor = new_doubles({ns});
  double* into = factor.mutable_data();
  {
    py::gil_scoped_release release;
    korvel_tmm_factors(counts.data(), ns, ng, given, into);
  }
  return factor;
}

// korvel_log_cpm: samples x genes, as counts.
Doubles log_cpm(const Doubles& counts, const Doubles& sizes) {
  const auto [ns, ng] = matrix_shape(counts);
  check_sizes(sizes, ns);
  const double* given = sizes.data();
  Doubles out = new_doubles({ns, ng});
  double* into = out.mutable_data();
  {
    py::gil_scoped_release release;
    korvel_log_cpm(counts.data(), ns, ng, given, into);
  }
  return out;
}

// korvel_low_count_genes: 1 per gene too low to set the purities.
Ints low_count_genes(const Doubles& counts, const Ints& groups, const Doubles& sizes) {
  const Data d = data_of(counts, groups);
  check_sizes(sizes, d.samples);
  const double* given = sizes.data();
  Ints low = new_ints({d.genes});
  int* into = low.mutable_data();
  int found;
  {
    py::gil_scoped_release release;
    found = korvel_low_count_genes(d.values.data(), d.groups.data(), d.samples, d.genes,
                                   given, into);
  }
  if (found < 0) throw std::bad_alloc();
  return low;
}

// korvel_select_genes among the genes eligible (one flag per gene): its
// per-gene arrays and KorvelSelection's fields by name.
py::dict select_genes(const Doubles& values, const Ints& groups, bool matched,
                      const Ints& eligible) {
  const Data d = data_of(values, groups);
  if (eligible.ndim() != 1 || eligible.shape(0) != d.genes) {
    throw std::invalid_argument("eligible must have one flag per gene");
  }
  Doubles statistic = new_doubles({d.genes}), p_value = new_doubles({d.genes});
  Ints direction = new_ints({d.genes}), selected = new_ints({d.genes});
  double* t = statistic.mutable_data();
  double* p = p_value.mutable_data();
  int* dir = direction.mutable_data();
  int* sel = selected.mutable_data();
  KorvelSelection r{};
  int chosen;
  {
    py::gil_scoped_release release;
    chosen = korvel_select_genes(d.values.data(), d.groups.data(), d.samples, d.genes,
                                 matched ? 1 : 0, eligible.data(), t, p, dir, sel, &r);
  }
  if (chosen < 0) throw std::bad_alloc();
  py::dict out;
  out["statistic"] = statistic;
  out["p_value"] = p_value;
  out["direction"] = direction;
  out["selected"] = selected;
  out["outcome"] = r.outcome;
  out["candidates"] = r.candidates;
  out["informative_up"] = r.informative_up;
  out["informative_down"] = r.informative_down;
  out["selected_up"] = r.selected_up;
  out["selected_down"] = r.selected_down;
  out["selected_genes"] = r.selected;
  return out;
}

// --- The rules the front ends share -------------------------------------------

// korvel_constant_genes: (flags, normal_mean, normal_var) per gene.
py::tuple constant_genes(const Doubles& values, const Ints& groups) {
  const Data d = data_of(values, groups);
  Ints flags = new_ints({d.genes});
  Doubles mean = new_doubles({d.genes}), variance = new_doubles({d.genes});
  korvel_constant_genes(d.values.data(), d.groups.data(), d.samples, d.genes,
                        flags.mutable_data(), mean.mutable_data(), variance.mutable_data());
  return py::make_tuple(flags, mean, variance);
}

// korvel_ml_too_few_genes: (few, informative, least; least -1 for none).
py::tuple ml_too_few_genes(const Doubles& values, const Ints& groups) {
  const Data d = data_of(values, groups);
  int informative = 0, least = 0;
  const int few = korvel_ml_too_few_genes(d.values.data(), d.groups.data(), d.samples, d.genes,
                                          &informative, &least);
  return py::make_tuple(few != 0, informative, least);
}

// korvel_degenerate_data: (verdict, statistic, limit, genes).
py::tuple degenerate_data(const Doubles& values, const Ints& groups, bool matched) {
  const Data d = data_of(values, groups);
  double statistic = kNaN, limit = kNaN;
  int genes = 0;
  const int verdict = korvel_degenerate_data(d.values.data(), d.groups.data(), d.samples,
                                             d.genes, matched ? 1 : 0, &statistic, &limit, &genes);
  return py::make_tuple(verdict, statistic, limit, genes);
}

// korvel_far_from_observed: per sample, the deconvolved values (genes x
// samples) far outside their gene's observed range in data (samples x genes).
Ints far_from_observed(const Doubles& deconvolved, const Doubles& values, const Ints& groups) {
  const Data d = data_of(values, groups);
  if (deconvolved.ndim() != 2 || deconvolved.shape(0) != d.genes ||
      deconvolved.shape(1) != d.samples) {
    throw std::invalid_argument("deconvolved must be genes x samples");
  }
  Ints per_sample = new_ints({d.samples});
  korvel_far_from_observed(deconvolved.data(), d.values.data(), d.groups.data(), d.samples,
                           d.genes, per_sample.mutable_data());
  return per_sample;
}

// korvel_joint_starts_disagree: start_purity starts x samples, capped per
// start. Returns (spread, apart) per sample.
py::tuple joint_starts_disagree(const Doubles& start_purity, const Ints& capped, int chosen,
                                const Ints& groups) {
  const py::ssize_t samples = groups.shape(0);
  const int starts = static_cast<int>(capped.shape(0));
  if (start_purity.ndim() != 2 || start_purity.shape(0) != starts ||
      start_purity.shape(1) != samples) {
    throw std::invalid_argument("start_purity must be starts x samples");
  }
  Doubles spread = new_doubles({samples});
  Ints apart = new_ints({samples});
  korvel_joint_starts_disagree(starts, static_cast<int>(samples), start_purity.data(),
                               capped.data(), chosen, groups.data(), spread.mutable_data(),
                               apart.mutable_data());
  return py::make_tuple(spread, apart);
}

Ints ml_starts_disagree(const Doubles& start_loglik, const Ints& start_stop, int chosen,
                        int tumors) {
  const int starts = static_cast<int>(start_loglik.shape(0));
  if (start_stop.shape(0) != starts) throw std::invalid_argument("one stop per start");
  Ints apart = new_ints({starts});
  korvel_ml_starts_disagree(starts, start_loglik.data(), start_stop.data(), chosen, tumors,
                            apart.mutable_data());
  return apart;
}

// korvel_percentile_interval of every column of values (replicates x
// columns): (lower, upper) per column.
py::tuple percentile_intervals(const Doubles& values, double level) {
  if (values.ndim() != 2) throw std::invalid_argument("values must be replicates x columns");
  const py::ssize_t rows = values.shape(0), columns = values.shape(1);
  Doubles lower = new_doubles({columns}), upper = new_doubles({columns});
  for (py::ssize_t c = 0; c < columns; ++c) {
    korvel_percentile_interval(values.data() + c, static_cast<int>(rows),
                               static_cast<int>(columns), level, lower.mutable_data() + c,
                               upper.mutable_data() + c);
  }
  return py::make_tuple(lower, upper);
}

// korvel_information_interval_bounded of each purity from the se of its
// logit, one-sided for a purity at a bound (at_bound as the fits give it;
// None: all inside): (lower, upper).
py::tuple information_interval(const Doubles& purity, const Doubles& se,
                               const std::optional<Ints>& at_bound, double level) {
  if (purity.ndim() != 1 || se.ndim() != 1 || se.shape(0) != purity.shape(0) ||
      (at_bound && (at_bound->ndim() != 1 || at_bound->shape(0) != purity.shape(0)))) {
    throw std::invalid_argument("one se and one bound per purity");
  }
  const py::ssize_t n = purity.shape(0);
  Doubles lower = new_doubles({n}), upper = new_doubles({n});
  korvel_information_interval_bounded(static_cast<int>(n), purity.data(), se.data(),
                                      at_bound ? at_bound->data() : nullptr, level,
                                      lower.mutable_data(), upper.mutable_data());
  return py::make_tuple(lower, upper);
}

// korvel_wide_intervals of the tumor samples' intervals [lower, upper], with
// the parts of their variance (samples x KORVEL_EB_PARTS; None for none):
// (wide per sample, the dominant part or -1, korvel_wide_intervals_why's
// text of it).
py::tuple wide_intervals(const Ints& groups, const Doubles& lower, const Doubles& upper,
                         const std::optional<Doubles>& parts) {
  const py::ssize_t n = groups.shape(0);
  if (lower.shape(0) != n || upper.shape(0) != n ||
      (parts && (parts->ndim() != 2 || parts->shape(0) != n ||
                 parts->shape(1) != KORVEL_EB_PARTS))) {
    throw std::invalid_argument("one interval per sample, and parts samples x 4");
  }
  Ints wide = new_ints({n});
  int dominant = -1;
  korvel_wide_intervals(static_cast<int>(n), groups.data(), lower.data(), upper.data(),
                        parts ? parts->data() : nullptr, wide.mutable_data(), &dominant);
  return py::make_tuple(wide, dominant, std::string(korvel_wide_intervals_why(dominant)));
}

// korvel_without_interval: 1 per tumor sample inside its bounds without an
// information interval.
Ints without_interval(const Ints& groups, const Doubles& purity, const Doubles& se,
                      const Ints& at_bound) {
  const py::ssize_t n = groups.shape(0);
  if (purity.shape(0) != n || se.shape(0) != n || at_bound.shape(0) != n) {
    throw std::invalid_argument("one purity, se and bound per sample");
  }
  Ints none = new_ints({n});
  korvel_without_interval(static_cast<int>(n), groups.data(), purity.data(), se.data(),
                          at_bound.data(), none.mutable_data());
  return none;
}

// korvel_zero_variance: 1 per gene with a fitted variance of 0, but those
// left out of the fit.
Ints zero_variance(const Doubles& normal_var, const Doubles& tumor_var, const Ints& left_out) {
  const py::ssize_t n = normal_var.shape(0);
  if (tumor_var.shape(0) != n || left_out.shape(0) != n) {
    throw std::invalid_argument("one variance of each kind and one flag per gene");
  }
  Ints zero = new_ints({n});
  korvel_zero_variance(static_cast<int>(n), normal_var.data(), tumor_var.data(),
                       left_out.data(), zero.mutable_data());
  return zero;
}

// korvel_bootstrap_checks of the replicates (replicates x samples) and the
// percentile intervals [lower, upper] at level: (mask, missing, outside,
// least).
py::tuple bootstrap_checks(const Doubles& replicates, const Ints& groups, const Doubles& purity,
                           const Doubles& lower, const Doubles& upper, double level) {
  const py::ssize_t n = groups.shape(0);
  if (replicates.ndim() != 2 || replicates.shape(1) != n || purity.shape(0) != n ||
      lower.shape(0) != n || upper.shape(0) != n) {
    throw std::invalid_argument("replicates must be replicates x samples, with one purity and "
                                "interval per sample");
  }
  Ints missing = new_ints({n}), outside = new_ints({n});
  int least = 0;
  const int mask = korvel_bootstrap_checks(
      replicates.data(), static_cast<int>(replicates.shape(0)), static_cast<int>(n),
      groups.data(), purity.data(), lower.data(), upper.data(), level, missing.mutable_data(),
      outside.mutable_data(), &least);
  return py::make_tuple(mask, missing, outside, least);
}

// korvel_pair_by_patient: patients one per sample, None for none. Returns
// (status, order, at); status -1 when memory ran out.
py::tuple pair_by_patient(const Ints& groups, const std::vector<std::optional<std::string>>& patients) {
  const py::ssize_t n = groups.shape(0);
  if (static_cast<py::ssize_t>(patients.size()) != n) {
    throw std::invalid_argument("one patient per sample");
  }
  std::vector<const char*> names;
  for (const auto& p : patients) names.push_back(p ? p->c_str() : nullptr);
  Ints order = new_ints({n}, -1);
  int count = 0, at = -1;
  const int status = korvel_pair_by_patient(groups.data(), names.data(), static_cast<int>(n),
                                            order.mutable_data(), &count, &at);
  py::slice first(0, status == KORVEL_PAIRS_OK ? count : 0, 1);
  return py::make_tuple(status, order[first], at);
}

// korvel_reference_columns: names one per value column, None for none.
// Returns (status, kinds, mean, variance).
py::tuple reference_columns(const std::vector<std::optional<std::string>>& names) {
  std::vector<const char*> pointers;
  for (const auto& n : names) pointers.push_back(n ? n->c_str() : nullptr);
  const int n = static_cast<int>(names.size());
  Ints kinds = new_ints({n});
  int mean = -1, variance = -1;
  const int status = korvel_reference_columns(pointers.data(), n, kinds.mutable_data(), &mean,
                                              &variance);
  return py::make_tuple(status, kinds, mean, variance);
}

// korvel_fit_problems: (mask, remedies of the four problems, by bit).
py::tuple fit_problems(bool eb, bool converged, int stop, bool eb_converged, int eb_problem) {
  int remedies[4] = {0, 0, 0, 0};
  const int mask = korvel_fit_problems(eb ? 1 : 0, converged ? 1 : 0, stop, eb_converged ? 1 : 0,
                                       eb_problem, remedies);
  return py::make_tuple(mask, std::vector<int>(remedies, remedies + 4));
}

// korvel_ratio_at_bound of a fit's variance ratio under the settings options
// (ml_options' dict): INSIDE, AT_LOWER or AT_UPPER.
int ratio_at_bound(double ratio, const py::dict& options) {
  const MlOptions o = ml_options(options);
  return korvel_ratio_at_bound(ratio, &o.record);
}

std::vector<double> ml_start_purities(const py::dict& options, int starts) {
  const MlOptions o = ml_options(options);
  std::vector<double> purity(static_cast<std::size_t>(starts > 0 ? starts : 0));
  if (starts > 0) korvel_ml_start_purities(&o.record, starts, purity.data());
  return purity;
}

std::optional<std::string> ml_bad_option(const py::dict& options) {
  const MlOptions o = ml_options(options);
  const char* name = korvel_ml_bad_option(&o.record);
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

int unpaired_tumor(const Ints& groups) {
  return korvel_unpaired_tumor(groups.data(), static_cast<int>(groups.shape(0)));
}

int set_threads(int n) {
  korvel_set_threads(&n);
  return n;
}

}  // namespace

PYBIND11_MODULE(_native, m) {
  m.doc() = "The korvelv1 library's C interface, as the korvel package calls it (internal).";

  m.def("exact_fit", &exact_fit, py::arg("data"), py::arg("groups"), py::arg("matched"),
        py::arg("options"), py::arg("eb"), py::arg("threads"), py::arg("progress"),
        py::arg("verbose"));
  m.def("korvelft_fit", &korvelft_fit, py::arg("data"), py::arg("groups"), py::arg("matched"),
        py::arg("method"), py::arg("reference"), py::arg("starts"), py::arg("integration"),
        py::arg("seed"), py::arg("threads"), py::arg("progress"), py::arg("verbose"));
  m.def("bootstrap", &bootstrap, py::arg("data"), py::arg("groups"), py::arg("matched"),
        py::arg("options"), py::arg("eb"), py::arg("method"), py::arg("reference"),
        py::arg("starts"), py::arg("integration"), py::arg("seed"), py::arg("replicates"),
        py::arg("threads"), py::arg("progress"));
  m.def("profile_loglik", &profile_loglik, py::arg("data"), py::arg("groups"),
        py::arg("matched"), py::arg("purity"), py::arg("options"), py::arg("threads"));
  m.def("genes_at_purity", &genes_at_purity, py::arg("data"), py::arg("groups"),
        py::arg("matched"), py::arg("purity"), py::arg("ratio"), py::arg("options"),
        py::arg("threads"));

  m.def("ml_default_options", &ml_default_options);
  m.def("ml_start_purities", &ml_start_purities, py::arg("options"), py::arg("starts"));
  m.def("ml_bad_option", &ml_bad_option, py::arg("options"));
  m.def("default_method", [](bool matched) { return std::string(korvel_default_method(matched)); },
        py::arg("matched"));
  m.def("expression_scale", &expression_scale, py::arg("data"), py::arg("groups"));
  m.def("counts_problem", &counts_problem, py::arg("counts"));
  m.def("library_sizes", &library_sizes, py::arg("counts"));
  m.def("tmm_factors", &tmm_factors, py::arg("counts"), py::arg("library_size"));
  m.def("log_cpm", &log_cpm, py::arg("counts"), py::arg("library_size"));
  m.def("low_count_genes", &low_count_genes, py::arg("counts"), py::arg("groups"),
        py::arg("library_size"));
  m.def("select_genes", &select_genes, py::arg("data"), py::arg("groups"), py::arg("matched"),
        py::arg("eligible"));
  m.def("constant_genes", &constant_genes, py::arg("data"), py::arg("groups"));
  m.def("ml_too_few_genes", &ml_too_few_genes, py::arg("data"), py::arg("groups"));
  m.def("degenerate_data", &degenerate_data, py::arg("data"), py::arg("groups"),
        py::arg("matched"));
  m.def("fit_problems", &fit_problems, py::arg("eb"), py::arg("converged"), py::arg("stop"),
        py::arg("eb_converged"), py::arg("eb_problem"));
  m.def("ratio_at_bound", &ratio_at_bound, py::arg("ratio"), py::arg("options"));
  m.def("eb_limits", &korvel_eb_limits, py::arg("tumors"), py::arg("genes"));
  m.def("wide_intervals", &wide_intervals, py::arg("groups"), py::arg("lower"),
        py::arg("upper"), py::arg("parts"));
  m.def("few_informative",
        [](int informative, int cells) { return korvel_few_informative(informative, cells) != 0; },
        py::arg("informative"), py::arg("mixed_cells"));
  m.def("far_from_observed", &far_from_observed, py::arg("deconvolved"), py::arg("data"),
        py::arg("groups"));
  m.def("joint_starts_disagree", &joint_starts_disagree, py::arg("start_purity"),
        py::arg("capped"), py::arg("chosen"), py::arg("groups"));
  m.def("ml_starts_disagree", &ml_starts_disagree, py::arg("start_loglik"),
        py::arg("start_stop"), py::arg("chosen"), py::arg("tumors"));
  m.def("percentile_intervals", &percentile_intervals, py::arg("values"), py::arg("level"));
  m.def("information_interval", &information_interval, py::arg("purity"), py::arg("se"),
        py::arg("at_bound"), py::arg("level"));
  m.def("without_interval", &without_interval, py::arg("groups"), py::arg("purity"),
        py::arg("se"), py::arg("at_bound"));
  m.def("zero_variance", &zero_variance, py::arg("normal_var"), py::arg("tumor_var"),
        py::arg("left_out"));
  m.def("bootstrap_checks", &bootstrap_checks, py::arg("replicates"), py::arg("groups"),
        py::arg("purity"), py::arg("lower"), py::arg("upper"), py::arg("level"));
  m.def("bootstrap_advised", &korvel_bootstrap_advised, py::arg("level"));
  m.def("unpaired_tumor", &unpaired_tumor, py::arg("groups"));
  m.def("pair_by_patient", &pair_by_patient, py::arg("groups"), py::arg("patients"));
  m.def("reference_columns", &reference_columns, py::arg("names"));
  m.def("rule_threshold", &korvel_rule_threshold, py::arg("rule"));
  m.def("chisq_quantile", &korvel_chisq_quantile, py::arg("p"), py::arg("df"));
  m.def("set_threads", &set_threads, py::arg("n"));
  m.def("eb_report_fields", &eb_report_fields);

  // The header's codes, by their names without the KORVEL_ prefix.
  const std::pair<const char*, int> codes[] = {
      {"DONE", KORVEL_DONE}, {"REFUSED", KORVEL_REFUSED}, {"FAILED", KORVEL_FAILED},
      {"INTERRUPTED", KORVEL_INTERRUPTED}, {"BUSY", KORVEL_BUSY},
      {"INSIDE", KORVEL_INSIDE}, {"AT_LOWER", KORVEL_AT_LOWER}, {"AT_UPPER", KORVEL_AT_UPPER},
      {"MAX_THREADS", KORVEL_MAX_THREADS},
      {"ML_OK", KORVEL_ML_OK}, {"ML_TOO_FEW_NORMALS", KORVEL_ML_TOO_FEW_NORMALS},
      {"ML_TOO_FEW_TUMORS", KORVEL_ML_TOO_FEW_TUMORS}, {"ML_NO_GENES", KORVEL_ML_NO_GENES},
      {"ML_UNPAIRED", KORVEL_ML_UNPAIRED}, {"ML_NOT_FINITE", KORVEL_ML_NOT_FINITE},
      {"ML_BAD_OPTIONS", KORVEL_ML_BAD_OPTIONS},
      {"ML_STOP_CONVERGED", KORVEL_ML_STOP_CONVERGED},
      {"ML_STOP_STEP_LIMIT", KORVEL_ML_STOP_STEP_LIMIT},
      {"ML_STOP_NO_GAIN", KORVEL_ML_STOP_NO_GAIN}, {"ML_STOP_SCREENED", KORVEL_ML_STOP_SCREENED},
      {"ML_MIN_GENES_PER_PURITY", KORVEL_ML_MIN_GENES_PER_PURITY},
      {"DEGENERATE_NONE", KORVEL_DEGENERATE_NONE},
      {"DEGENERATE_FEW_GENES", KORVEL_DEGENERATE_FEW_GENES},
      {"DEGENERATE_LIKE_NORMALS", KORVEL_DEGENERATE_LIKE_NORMALS},
      {"EB_OK", KORVEL_EB_OK}, {"EB_NOT_FINITE", KORVEL_EB_NOT_FINITE},
      {"EB_NOT_POSITIVE", KORVEL_EB_NOT_POSITIVE},
      {"EB_MIN_TUMORS", KORVEL_EB_MIN_TUMORS}, {"EB_MIN_GENES", KORVEL_EB_MIN_GENES},
      {"EB_FEW_TUMORS", KORVEL_EB_FEW_TUMORS}, {"EB_FEW_GENES", KORVEL_EB_FEW_GENES},
      {"EB_STAGE_PURITIES", KORVEL_EB_STAGE_PURITIES},
      {"EB_STAGE_DEPARTURES", KORVEL_EB_STAGE_DEPARTURES},
      {"EB_STAGE_INTERVALS", KORVEL_EB_STAGE_INTERVALS},
      {"EB_PART_GENES", KORVEL_EB_PART_GENES}, {"EB_PART_NORMAL", KORVEL_EB_PART_NORMAL},
      {"EB_PART_FACTOR", KORVEL_EB_PART_FACTOR},
      {"EB_PART_DEPARTURES", KORVEL_EB_PART_DEPARTURES}, {"EB_PARTS", KORVEL_EB_PARTS},
      {"PROBLEM_EXACT_NOT_CONVERGED", KORVEL_PROBLEM_EXACT_NOT_CONVERGED},
      {"PROBLEM_EB_NOT_FINITE", KORVEL_PROBLEM_EB_NOT_FINITE},
      {"PROBLEM_EB_NOT_CONVERGED", KORVEL_PROBLEM_EB_NOT_CONVERGED},
      {"PROBLEM_EB_NOT_POSITIVE", KORVEL_PROBLEM_EB_NOT_POSITIVE},
      {"REMEDY_MORE_STEPS", KORVEL_REMEDY_MORE_STEPS},
      {"REMEDY_MORE_STARTS", KORVEL_REMEDY_MORE_STARTS}, {"REMEDY_EB", KORVEL_REMEDY_EB},
      {"REMEDY_ML", KORVEL_REMEDY_ML},
      {"SCALE_LOG2", KORVEL_SCALE_LOG2}, {"SCALE_LARGE", KORVEL_SCALE_LARGE},
      {"SCALE_LINEAR", KORVEL_SCALE_LINEAR}, {"SCALE_NATURAL_LOG", KORVEL_SCALE_NATURAL_LOG},
      {"SCALE_LOG10", KORVEL_SCALE_LOG10}, {"SCALE_TINY", KORVEL_SCALE_TINY},
      {"SCALE_CENTRED", KORVEL_SCALE_CENTRED}, {"SCALE_Z_SCORED", KORVEL_SCALE_Z_SCORED},
      {"COUNTS_OK", KORVEL_COUNTS_OK}, {"COUNTS_NOT_FINITE", KORVEL_COUNTS_NOT_FINITE},
      {"COUNTS_NEGATIVE", KORVEL_COUNTS_NEGATIVE},
      {"COUNTS_EMPTY_SAMPLE", KORVEL_COUNTS_EMPTY_SAMPLE},
      {"COUNTS_LOGGED", KORVEL_COUNTS_LOGGED},
      {"SELECTION_BALANCED", KORVEL_SELECTION_BALANCED},
      {"SELECTION_ONE_DIRECTION", KORVEL_SELECTION_ONE_DIRECTION},
      {"SELECTION_TOO_FEW", KORVEL_SELECTION_TOO_FEW},
      {"BOOTSTRAP_TOO_FEW", KORVEL_BOOTSTRAP_TOO_FEW},
      {"BOOTSTRAP_MISSING", KORVEL_BOOTSTRAP_MISSING},
      {"BOOTSTRAP_OUTSIDE", KORVEL_BOOTSTRAP_OUTSIDE},
      {"RULE_PURITY_SPREAD", KORVEL_RULE_PURITY_SPREAD},
      {"RULE_INFORMATIVE_SHARE", KORVEL_RULE_INFORMATIVE_SHARE},
      {"RULE_START_LEVEL", KORVEL_RULE_START_LEVEL},
      {"RULE_FAR_REACH", KORVEL_RULE_FAR_REACH},
      {"RULE_WIDE_INTERVAL", KORVEL_RULE_WIDE_INTERVAL},
      {"PAIRS_OK", KORVEL_PAIRS_OK}, {"PAIRS_NO_PATIENT", KORVEL_PAIRS_NO_PATIENT},
      {"PAIRS_NOT_ONE_EACH", KORVEL_PAIRS_NOT_ONE_EACH},
      {"PAIRS_COLUMNS_DISAGREE", KORVEL_PAIRS_COLUMNS_DISAGREE},
      {"REFERENCE_OTHER", KORVEL_REFERENCE_OTHER}, {"REFERENCE_MEAN", KORVEL_REFERENCE_MEAN},
      {"REFERENCE_VARIANCE", KORVEL_REFERENCE_VARIANCE},
      {"REFERENCE_OK", KORVEL_REFERENCE_OK}, {"REFERENCE_NO_MEANS", KORVEL_REFERENCE_NO_MEANS},
      {"REFERENCE_TWO_MEANS", KORVEL_REFERENCE_TWO_MEANS},
      {"REFERENCE_TWO_VARIANCES", KORVEL_REFERENCE_TWO_VARIANCES},
  };
  for (const auto& [name, value] : codes) m.attr(name) = value;
}
