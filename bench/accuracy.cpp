// Accuracy of the purity estimators against the truth, on fresh draws from the
// model and from departures from it (synth/model_data.h).
//
//   accuracy [--replicates N] [--jobs N] [--settings NAME,NAME,...]
//            [--methods NAME,NAME,...] [--bootstrap B]
//            [--bootstrap-methods NAME,NAME,...] [--quiet]
//
// Every setting (kSettings) draws N data sets (default 50) with seeds of its
// own (none of them the bundled example's) and fits each with every method of
// kMethods:
//   joint      the specified joint fit: korvelft_seeded, 3 starts, fixed grid;
//   reference  the specified reference fit, given the true tumor means and
//              variances of the genes as its reference;
//   ml         the exact maximum-likelihood fit, korvel_ml_fit with its defaults;
//   eb         the empirical-Bayes fit, korvel_eb_fit with the same options;
//   eb-selected the front ends' default: the empirical-Bayes fit on the genes
//              korvel_select_genes chooses among those that are not constant
//              (korvel_constant_genes) nor, for counts, low (korvel_low_count_genes);
//   eb-truth   the empirical-Bayes fit on the truly informative genes (whole
//              gene sets only).
// The exact fits (ml, eb) take every gene that is not constant, as the front
// ends' fits without a choice of genes do. The whole gene sets and counts
// (settings with genes that do not differ, or counts) leave the joint and
// the reference fit out: they take neither.
// Another estimator is one more entry of kMethods; one whose entry point has
// korvel_ml_fit's arguments and result record fits through ml_record_fit.
//
// Counts settings draw the counts beside the log2 values (model_data.h) and
// give the methods log2 counts per million (korvel_log_cpm): with the library
// sizes of the whole library (as korvel takes them from all genes of an
// experiment), with the sizes over the genes drawn only (as from a set of
// chosen genes), or with the whole library's sizes times the trimmed mean of
// M-values' factors (Robinson & Oshlack 2010, as edgeR's calcNormFactors
// computes them with its defaults). A setting may take the draws of another
// (same_draws): the exact log2 values of the counts' draws are one setting,
// and its counts at every depth and dispersion others.
//
// It prints three tables in Markdown, one row per setting: per method the
// root mean square error, the bias (mean of estimate - truth) and the
// correlation with the truth (the mean over draws of the correlation within
// each draw) of the purities; per method and kind of 95% interval (kIntervals)
// the share of intervals that hold the true purity and their mean and median
// width; and per method the seconds per fit (one thread) and the draws it gave
// no result for. The kinds of interval: the information interval (logit scale,
// from a method's standard error of logit(purity), for the methods that give
// one), and the bootstrap percentile interval (B gene resamplings, default
// 100; korvel_bootstrap and korvel_bootstrap_ml) of the methods named by
// --bootstrap-methods (default ml; the joint fit's bootstrap costs B joint fits
// per draw). --bootstrap 0 leaves the bootstrap out.
//
// The draws run in --jobs child processes (default: every core), one thread
// each: the joint fit keeps its state process-wide, so each process fits one
// data set at a time. The tables are the same for every --jobs. Each worker
// reports every draw it has fitted on stderr (--quiet: not).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "korvelv1.h"
#include "model_data.h"

namespace {

using korvel_synth::ModelData;

// What the methods are given: the log2 values, or log2 counts per million
// of the counts with the whole library's sizes, with the sizes over the
// genes drawn, or with the whole library's sizes and TMM factors.
enum class Input { kLog2, kCounts, kCountsGeneSizes, kCountsTmm };

struct Setting {
  const char* name;
  const char* what;
  int tumors;
  int genes;
  int normals;  // unmatched; matched: one per tumor sample
  bool matched;
  double t_df;
  double odd_fraction;
  bool departures;  // the sample-level departures
  bool wide_genes;
  // Whole gene sets and counts (model_data.h): the share of informative
  // genes, all in one direction or not, the reads and dispersion, and what
  // the methods are given; same_draws: the setting whose seeds this one
  // takes (nullptr: its own).
  double informative_share = 1.0;
  bool one_direction = false;
  double depth = 0;
  double dispersion = 0;
  Input input = Input::kLog2;
  const char* same_draws = nullptr;
  // The departures' size: the tumor offset's sd, the others in proportion to
  // the generator's sizes (0.3, 0.25, 0.2); 0 draws them all at 0.
  double departure_size = 0.3;
  bool whole() const { return informative_share < 1.0 || depth > 0; }
};

// Every setting keeps its place, and so its seeds, whatever is added: new
// ones go at the end. The small cohorts: 6 tumors, 12 tumors on 1000 genes,
// 30 normal samples beside 8. The sample-level departures: the tumor offset
// (sd 0.3) and strength (sd 0.25), the normal arrays' offsets (sd 0.2), 4
// mixing arrays and 4 reference normal samples, with the model's gene
// parameters and with wider ones; then the same recipe at other sizes, all
// three sds scaled alike: 0 (4 reference normals and 4 shared mixing arrays,
// nothing else off the model), 0.15 and 0.5 for the tumor offset, on both
// sides of the 0.3 above.
const Setting kSettings[] = {
    {"model-12", "model", 12, 300, 8, false, 0, 0, false, false},
    {"model-30", "model", 30, 300, 8, false, 0, 0, false, false},
    {"matched-12", "model, matched", 12, 300, 0, true, 0, 0, false, false},
    {"matched-30", "model, matched", 30, 300, 0, true, 0, 0, false, false},
    {"heavy-12", "Student t (5 df) tumor deviations", 12, 300, 8, false, 5, 0, false, false},
    {"heavy-30", "Student t (5 df) tumor deviations", 30, 300, 8, false, 5, 0, false, false},
    {"odd-12", "10% of genes off the model", 12, 300, 8, false, 0, 0.1, false, false},
    {"odd-30", "10% of genes off the model", 30, 300, 8, false, 0, 0.1, false, false},
    {"model-6", "model", 6, 300, 8, false, 0, 0, false, false},
    {"model-12-1000g", "model", 12, 1000, 8, false, 0, 0, false, false},
    {"model-12-30n", "model", 12, 300, 30, false, 0, 0, false, false},
    {"model-30-30n", "model", 30, 300, 30, false, 0, 0, false, false},
    {"departures-12", "sample-level departures", 12, 300, 4, false, 0, 0, true, false},
    {"departures-30-1000g", "sample-level departures", 30, 1000, 4, false, 0, 0, true, false},
    {"departures-30", "sample-level departures", 30, 300, 4, false, 0, 0, true, false},
    {"wide-12", "departures, wider gene parameters", 12, 300, 4, false, 0, 0, true, true},
    {"wide-30-1000g", "departures, wider gene parameters", 30, 1000, 4, false, 0, 0, true, true},
    {"wide-30", "departures, wider gene parameters", 30, 300, 4, false, 0, 0, true, true},
    // Whole gene sets: 2000 genes, 30% informative.
    {"whole-12", "whole gene set, 30% informative", 12, 2000, 8, false, 0, 0, false, false, 0.3},
    {"whole-30", "whole gene set, 30% informative", 30, 2000, 8, false, 0, 0, false, false, 0.3},
    {"whole-6", "whole gene set, 30% informative", 6, 2000, 8, false, 0, 0, false, false, 0.3},
    {"one-direction-12", "whole gene set, 30% informative, all tumor above", 12, 2000, 8, false,
     0, 0, false, false, 0.3, true},
    {"whole-departures-12", "whole gene set, 30% informative, departures", 12, 2000, 4, false,
     0, 0, true, false, 0.3},
    // Counts of the whole-12 draws at three depths and two dispersions, and
    // of the departures' draws.
    {"counts-1m-0.01", "counts, 1M reads, dispersion 0.01, of whole-12", 12, 2000, 8, false, 0,
     0, false, false, 0.3, false, 1e6, 0.01, Input::kCounts, "whole-12"},
    {"counts-1m-0.2", "counts, 1M reads, dispersion 0.2, of whole-12", 12, 2000, 8, false, 0, 0,
     false, false, 0.3, false, 1e6, 0.2, Input::kCounts, "whole-12"},
    {"counts-10m-0.01", "counts, 10M reads, dispersion 0.01, of whole-12", 12, 2000, 8, false, 0,
     0, false, false, 0.3, false, 1e7, 0.01, Input::kCounts, "whole-12"},
    {"counts-10m-0.2", "counts, 10M reads, dispersion 0.2, of whole-12", 12, 2000, 8, false, 0,
     0, false, false, 0.3, false, 1e7, 0.2, Input::kCounts, "whole-12"},
    {"counts-30m-0.01", "counts, 30M reads, dispersion 0.01, of whole-12", 12, 2000, 8, false, 0,
     0, false, false, 0.3, false, 3e7, 0.01, Input::kCounts, "whole-12"},
    {"counts-30m-0.2", "counts, 30M reads, dispersion 0.2, of whole-12", 12, 2000, 8, false, 0,
     0, false, false, 0.3, false, 3e7, 0.2, Input::kCounts, "whole-12"},
    {"counts-10m-0.05-departures", "counts, 10M reads, dispersion 0.05, of whole-departures-12",
     12, 2000, 4, false, 0, 0, true, false, 0.3, false, 1e7, 0.05, Input::kCounts,
     "whole-departures-12"},
    {"counts-1m-0.2-departures", "counts, 1M reads, dispersion 0.2, of whole-departures-12", 12,
     2000, 4, false, 0, 0, true, false, 0.3, false, 1e6, 0.2, Input::kCounts,
     "whole-departures-12"},
    // What other library sizes do, beside the whole library's.
    {"counts-10m-0.05", "counts, 10M reads, dispersion 0.05, of whole-12", 12, 2000, 8, false, 0,
     0, false, false, 0.3, false, 1e7, 0.05, Input::kCounts, "whole-12"},
    {"counts-10m-0.05-gene-sizes", "counts, 10M reads, dispersion 0.05, sizes over the 2000 genes",
     12, 2000, 8, false, 0, 0, false, false, 0.3, false, 1e7, 0.05, Input::kCountsGeneSizes,
     "whole-12"},
    {"counts-10m-0.05-tmm", "counts, 10M reads, dispersion 0.05, TMM factors", 12, 2000, 8, false,
     0, 0, false, false, 0.3, false, 1e7, 0.05, Input::kCountsTmm, "whole-12"},
    // The departures' recipe at other sizes.
    {"departures-0-12", "sample-level departures, tumor offset sd 0", 12, 300, 4, false, 0, 0, true, false, 1.0, false, 0, 0, Input::kLog2, nullptr, 0.0},
    {"departures-0-30", "sample-level departures, tumor offset sd 0", 30, 300, 4, false, 0, 0, true, false, 1.0, false, 0, 0, Input::kLog2, nullptr, 0.0},
    {"departures-0.15-12", "sample-level departures, tumor offset sd 0.15", 12, 300, 4, false, 0, 0, true, false, 1.0, false, 0, 0, Input::kLog2, nullptr, 0.15},
    {"departures-0.15-30", "sample-level departures, tumor offset sd 0.15", 30, 300, 4, false, 0, 0, true, false, 1.0, false, 0, 0, Input::kLog2, nullptr, 0.15},
    {"departures-0.5-12", "sample-level departures, tumor offset sd 0.5", 12, 300, 4, false, 0, 0, true, false, 1.0, false, 0, 0, Input::kLog2, nullptr, 0.5},
    {"departures-0.5-30", "sample-level departures, tumor offset sd 0.5", 30, 300, 4, false, 0, 0, true, false, 1.0, false, 0, 0, Input::kLog2, nullptr, 0.5},
};
constexpr int kSettingCount = sizeof kSettings / sizeof kSettings[0];
constexpr std::uint64_t kSeedBase = 7000000;
const std::uint64_t kWords[3] = {123456789u, 362436069u, 521288629u};

// What one fit leaves, per tumor sample in tumor order: the purity, the
// standard error of logit(purity) (NaN where the method gives none) and
// where the purity lies (KORVEL_INSIDE or at a bound).
struct Outcome {
  std::vector<double> purity, se;
  std::vector<int> at_bound;
};

// An estimator: its fit, its bootstrap (B replicates x samples, as
// korvel_bootstrap writes them; returns a KORVEL_ status) or nullptr, and
// the settings it takes (nullptr: all).
struct Method {
  const char* name;
  Outcome (*fit)(const ModelData& d);
  int (*bootstrap)(const ModelData& d, int replicates, double* purity);
  bool (*applies)(const Setting& s);
};

bool takes(const Method& m, const Setting& s) { return m.applies == nullptr || m.applies(s); }

int sample_count(const ModelData& d) { return static_cast<int>(d.groups.size()); }

// The genes of d that are not constant (korvel_constant_genes), and of those
// the ones that keep asks for (1 per gene; nullptr: all).
std::vector<int> fit_genes(const ModelData& d, const std::vector<int>* keep = nullptr) {
  std::vector<int> constant(static_cast<std::size_t>(d.genes));
  korvel_constant_genes(d.expr.data(), d.groups.data(), sample_count(d), d.genes,
                        constant.data(), nullptr, nullptr);
  std::vector<int> genes;
  for (int g = 0; g < d.genes; ++g) {
    const std::size_t k = static_cast<std::size_t>(g);
    if (constant[k] == 0 && (keep == nullptr || (*keep)[k] != 0)) genes.push_back(g);
  }
  return genes;
}

// d's values of genes (every sample, in d's layout).
std::vector<double> values_of(const ModelData& d, const std::vector<int>& genes) {
  const std::size_t k = genes.size(), ng = static_cast<std::size_t>(d.genes);
  std::vector<double> out(static_cast<std::size_t>(sample_count(d)) * k);
  for (std::size_t s = 0; s < d.groups.size(); ++s) {
    for (std::size_t i = 0; i < k; ++i) {
      out[s * k + i] = d.expr[s * ng + static_cast<std::size_t>(genes[i])];
    }
  }
  return out;
}

// The true tumor means, then variances: the specified reference fit's input.
std::vector<double> true_reference(const ModelData& d) {
  std::vector<double> ref = d.mu_t;
  ref.insert(ref.end(), d.var_t.begin(), d.var_t.end());
  return ref;
}

// korvelft_seeded with method opt (0 joint, 1 reference), 3 starts.
Outcome specified_fit(const ModelData& d, int opt) {
  const int samples = sample_count(d), genes = d.genes;
  const int bits = 64, matched = d.matched ? 1 : 0, starts = 3, human = 1;
  const std::vector<double> ref = true_reference(d);
  std::vector<double> pi(samples, NAN), result(static_cast<std::size_t>(samples) * genes);
  korvelft_seeded(d.expr.data(), d.groups.data(), &samples, &genes, &bits, &matched, &opt,
                  ref.data(), &starts, &human, pi.data(), result.data(), kWords);
  int status = -1;
  korvel_status(&status);
  Outcome o;
  for (int c : d.tumor_column) {
    o.purity.push_back(status == KORVEL_DONE ? pi[c] : NAN);
    o.se.push_back(NAN);
  }
  return o;
}

int specified_bootstrap(const ModelData& d, int opt, int replicates, double* purity) {
  const std::vector<double> ref = true_reference(d);
  return korvel_bootstrap(d.expr.data(), d.groups.data(), sample_count(d), d.genes,
                          d.matched ? 1 : 0, opt, ref.data(), 3, 1, kWords, replicates, nullptr,
                          purity);
}

// An estimator with korvel_ml_fit's arguments and result record, at its
// default options, on the genes of d that are not constant and that keep
// asks for (nullptr: all).
template <typename Options>
Outcome ml_record_fit(int (*fit)(const double*, const int*, int, int, int, const Options*,
                                 KorvelMlResult*),
                      const ModelData& d, const std::vector<int>* keep = nullptr) {
  const int samples = sample_count(d);
  std::vector<double> purity(samples, NAN), se(samples, NAN);
  std::vector<int> at_bound(samples, KORVEL_INSIDE);
  KorvelMlResult r{};
  r.purity = purity.data();
  r.purity_se = se.data();
  r.at_bound = at_bound.data();
  const std::vector<int> genes = fit_genes(d, keep);
  const bool every = static_cast<int>(genes.size()) == d.genes;
  const std::vector<double> some = every ? std::vector<double>() : values_of(d, genes);
  const int status = genes.empty()
                         ? KORVEL_REFUSED
                         : fit(every ? d.expr.data() : some.data(), d.groups.data(), samples,
                               static_cast<int>(genes.size()), d.matched ? 1 : 0, nullptr, &r);
  Outcome o;
  for (int c : d.tumor_column) {
    o.purity.push_back(status == KORVEL_DONE ? purity[c] : NAN);
    o.se.push_back(status == KORVEL_DONE ? se[c] : NAN);
    o.at_bound.push_back(at_bound[c]);
  }
  return o;
}

// The empirical-Bayes fit through korvel_ml_fit's arguments. A fit that
// did not reach its whole result says so on stderr (whatever --quiet says):
// "eb problem not_finite" where the exact fit's results stand, "eb problem
// not_positive" where its own stand without its curvature's se.
int eb_fit(const double* data, const int* groups, int samples, int genes, int matched,
           const KorvelMlOptions* options, KorvelMlResult* result) {
  KorvelEbReport report{};
  const int status =
      korvel_eb_fit(data, groups, samples, genes, matched, options, result, &report);
  if (status == KORVEL_DONE && report.problem != KORVEL_EB_OK) {
    std::fprintf(stderr, "eb problem %s (%d tumors x %d genes)\n",
                 report.problem == KORVEL_EB_NOT_FINITE ? "not_finite" : "not_positive",
                 static_cast<int>(std::count(groups, groups + samples, 1)), genes);
  }
  return status;
}

// The genes the front ends' default chooses (korvel_select_genes) among
// those that are not constant nor, for counts, low (korvel_low_count_genes,
// with the library sizes the log2 counts per million were made with).
std::vector<int> selected_genes(const ModelData& d) {
  const int samples = sample_count(d);
  const std::size_t ng = static_cast<std::size_t>(d.genes);
  std::vector<int> eligible(ng), low(ng, 0);
  korvel_constant_genes(d.expr.data(), d.groups.data(), samples, d.genes, eligible.data(),
                        nullptr, nullptr);
  if (!d.counts.empty()) {
    korvel_low_count_genes(d.counts.data(), d.groups.data(), samples, d.genes,
                           d.library_size.data(), low.data());
  }
  for (std::size_t g = 0; g < ng; ++g) eligible[g] = eligible[g] == 0 && low[g] == 0 ? 1 : 0;
  std::vector<double> statistic(ng), p(ng);
  std::vector<int> direction(ng), selected(ng);
  korvel_select_genes(d.expr.data(), d.groups.data(), samples, d.genes, d.matched ? 1 : 0,
                      eligible.data(), statistic.data(), p.data(), direction.data(),
                      selected.data(), nullptr);
  return selected;
}

bool log2_only(const Setting& s) { return !s.whole(); }
bool partly_informative(const Setting& s) { return s.informative_share < 1.0; }

const Method kMethods[] = {
    {"joint", [](const ModelData& d) { return specified_fit(d, 0); },
     [](const ModelData& d, int b, double* p) { return specified_bootstrap(d, 0, b, p); },
     log2_only},
    {"reference", [](const ModelData& d) { return specified_fit(d, 1); },
     [](const ModelData& d, int b, double* p) { return specified_bootstrap(d, 1, b, p); },
     log2_only},
    {"ml", [](const ModelData& d) { return ml_record_fit(korvel_ml_fit, d); },
     [](const ModelData& d, int b, double* p) {
       return korvel_bootstrap_ml(d.expr.data(), d.groups.data(), sample_count(d), d.genes,
                                  d.matched ? 1 : 0, nullptr, kWords, b, nullptr, p);
     },
     nullptr},
    {"eb", [](const ModelData& d) { return ml_record_fit(eb_fit, d); }, nullptr, nullptr},
    {"eb-selected",
     [](const ModelData& d) {
       const std::vector<int> keep = selected_genes(d);
       return ml_record_fit(eb_fit, d, &keep);
     },
     nullptr, nullptr},
    {"eb-truth", [](const ModelData& d) { return ml_record_fit(eb_fit, d, &d.informative); },
     nullptr, partly_informative},
};
constexpr int kMethodCount = sizeof kMethods / sizeof kMethods[0];

// The methods fitted (--methods; default all) and the bootstrap settings,
// from the command line, the same in every worker.
bool g_method_on[kMethodCount] = {};
int g_bootstrap = 100;
bool g_bootstrap_method[kMethodCount] = {};

// A kind of 95% interval: fills the bounds per tumor sample of method m's
// fit, or leaves them NaN where it has none.
struct IntervalKind {
  const char* name;
  void (*bounds)(int m, const ModelData& d, const Outcome& fit, std::vector<double>* lo,
                 std::vector<double>* hi);
};

// The Wald interval on the logit scale from the standard error of
// logit(purity), one-sided for a purity at a bound that has one
// (korvel_information_interval_bounded).
void information_interval(int, const ModelData&, const Outcome& fit, std::vector<double>* lo,
                          std::vector<double>* hi) {
  const int n = static_cast<int>(fit.purity.size());
  std::vector<int> where = fit.at_bound;
  where.resize(fit.purity.size(), KORVEL_INSIDE);
  korvel_information_interval_bounded(n, fit.purity.data(), fit.se.data(), where.data(), 0.95,
                                      lo->data(), hi->data());
}

// The percentile interval of B bootstrap replicates.
void bootstrap_interval(int m, const ModelData& d, const Outcome&, std::vector<double>* lo,
                        std::vector<double>* hi) {
  if (!g_bootstrap_method[m] || g_bootstrap < 1 || kMethods[m].bootstrap == nullptr) return;
  const int samples = sample_count(d), b = g_bootstrap;
  std::vector<double> replicates(static_cast<std::size_t>(b) * samples);
  if (kMethods[m].bootstrap(d, b, replicates.data()) != KORVEL_DONE) return;
  for (std::size_t t = 0; t < d.tumor_column.size(); ++t) {
    korvel_percentile_interval(replicates.data() + d.tumor_column[t], b, samples, 0.95,
                               &(*lo)[t], &(*hi)[t]);
  }
}

const IntervalKind kIntervals[] = {
    {"information", information_interval},
    {"bootstrap", bootstrap_interval},
};
constexpr int kIntervalCount = sizeof kIntervals / sizeof kIntervals[0];

int setting_index(const char* name) {
  for (int k = 0; k < kSettingCount; ++k) {
    if (std::strcmp(kSettings[k].name, name) == 0) return k;
  }
  return -1;
}

ModelData draw(int setting, int replicate) {
  const Setting& s = kSettings[setting];
  korvel_synth::ModelSpec spec;
  spec.tumors = s.tumors;
  spec.genes = s.genes;
  spec.normals = s.matched ? s.tumors : s.normals;
  spec.matched = s.matched;
  spec.tumor_t_df = s.t_df;
  spec.odd_gene_fraction = s.odd_fraction;
  spec.departures = s.departures;
  const double scale = s.departure_size / spec.tumor_offset_sd;
  spec.tumor_offset_sd *= scale;
  spec.tumor_strength_sd *= scale;
  spec.array_offset_sd *= scale;
  spec.wide_genes = s.wide_genes;
  spec.informative_share = s.informative_share;
  spec.one_direction = s.one_direction;
  spec.counts_depth = s.depth;
  spec.counts_dispersion = s.dispersion > 0 ? s.dispersion : spec.counts_dispersion;
  const int seeded = s.same_draws != nullptr ? setting_index(s.same_draws) : setting;
  spec.seed = kSeedBase + 1000 * static_cast<std::uint64_t>(seeded) + replicate;
  ModelData d = korvel_synth::draw_model_data(spec);
  if (s.input == Input::kLog2) return d;
  // The counts as log2 counts per million; the library sizes they were made
  // with replace the whole library's, for the low-count rule.
  const int samples = sample_count(d);
  std::vector<double> sizes = d.library_size;
  if (s.input == Input::kCountsGeneSizes) {
    korvel_library_sizes(d.counts.data(), samples, d.genes, sizes.data());
  } else if (s.input == Input::kCountsTmm) {
    std::vector<double> f(sizes.size());
    korvel_tmm_factors(d.counts.data(), samples, d.genes, sizes.data(), f.data());
    for (std::size_t k = 0; k < sizes.size(); ++k) sizes[k] *= f[k];
  }
  korvel_log_cpm(d.counts.data(), samples, d.genes, sizes.data(), d.expr.data());
  d.library_size = sizes;
  return d;
}

// One fitted draw: the truth; per method its estimates and seconds; per
// method and interval kind the bounds. Written as doubles, in this order.
struct Record {
  int setting = 0, replicate = 0, tumors = 0;
  std::vector<double> truth;
  std::vector<double> estimate[kMethodCount];
  double seconds[kMethodCount] = {};
  std::vector<double> lo[kMethodCount][kIntervalCount], hi[kMethodCount][kIntervalCount];
};

Record fit_draw(int setting, int replicate) {
  const ModelData d = draw(setting, replicate);
  Record r;
  r.setting = setting;
  r.replicate = replicate;
  r.tumors = d.tumors;
  r.truth = d.purity;
  for (int m = 0; m < kMethodCount; ++m) {
    if (!takes(kMethods[m], kSettings[setting])) {
      r.estimate[m].assign(d.tumors, NAN);
      for (int k = 0; k < kIntervalCount; ++k) {
        r.lo[m][k].assign(d.tumors, NAN);
        r.hi[m][k].assign(d.tumors, NAN);
      }
      continue;
    }
    const auto t0 = std::chrono::steady_clock::now();
    Outcome fit;
    if (g_method_on[m]) {
      fit = kMethods[m].fit(d);
    } else {
      fit.purity.assign(d.tumors, NAN);
      fit.se.assign(d.tumors, NAN);
    }
    r.seconds[m] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.estimate[m] = fit.purity;
    for (int k = 0; k < kIntervalCount; ++k) {
      r.lo[m][k].assign(d.tumors, NAN);
      r.hi[m][k].assign(d.tumors, NAN);
      if (g_method_on[m]) kIntervals[k].bounds(m, d, fit, &r.lo[m][k], &r.hi[m][k]);
    }
  }
  return r;
}

void write_record(std::FILE* f, const Record& r) {
  const double head[3] = {static_cast<double>(r.setting), static_cast<double>(r.replicate),
                          static_cast<double>(r.tumors)};
  std::fwrite(head, sizeof(double), 3, f);
  auto put = [f](const std::vector<double>& v) { std::fwrite(v.data(), sizeof(double), v.size(), f); };
  put(r.truth);
  for (int m = 0; m < kMethodCount; ++m) put(r.estimate[m]);
  std::fwrite(r.seconds, sizeof(double), kMethodCount, f);
  for (int m = 0; m < kMethodCount; ++m) {
    for (int k = 0; k < kIntervalCount; ++k) {
      put(r.lo[m][k]);
      put(r.hi[m][k]);
    }
  }
  std::fflush(f);
}

bool read_record(std::FILE* f, Record* r) {
  double head[3];
  if (std::fread(head, sizeof(double), 3, f) != 3) return false;
  r->setting = static_cast<int>(head[0]);
  r->replicate = static_cast<int>(head[1]);
  r->tumors = static_cast<int>(head[2]);
  const std::size_t n = static_cast<std::size_t>(r->tumors);
  auto get = [f, n](std::vector<double>* v) {
    v->resize(n);
    return std::fread(v->data(), sizeof(double), n, f) == n;
  };
  bool ok = get(&r->truth);
  for (int m = 0; m < kMethodCount; ++m) ok = ok && get(&r->estimate[m]);
  ok = ok && std::fread(r->seconds, sizeof(double), kMethodCount, f) == kMethodCount;
  for (int m = 0; m < kMethodCount; ++m) {
    for (int k = 0; k < kIntervalCount; ++k) ok = ok && get(&r->lo[m][k]) && get(&r->hi[m][k]);
  }
  return ok;
}

// "sample-level departures, 12 x 300, 4 normals"
std::string label(const Setting& s) {
  char text[160];
  if (s.matched) {
    std::snprintf(text, sizeof text, "%s, %d x %d", s.what, s.tumors, s.genes);
  } else {
    std::snprintf(text, sizeof text, "%s, %d x %d, %d normals", s.what, s.tumors, s.genes,
                  s.normals);
  }
  return text;
}

struct PointSummary {
  double rmse = NAN, bias = NAN, corr = NAN, seconds = NAN;
  int failed = 0;  // draws with an estimate that is not finite
};

PointSummary point_summary(int m, const std::vector<Record>& records) {
  double sq = 0, bias = 0, corr = 0, secs = 0;
  int n = 0, corr_n = 0;
  PointSummary p;
  for (const Record& r : records) {
    bool ok = true;
    for (std::size_t t = 0; t < r.truth.size(); ++t) {
      const double e = r.estimate[m][t];
      if (!std::isfinite(e)) {
        ok = false;
        continue;
      }
      sq += (e - r.truth[t]) * (e - r.truth[t]);
      bias += e - r.truth[t];
      ++n;
    }
    if (ok) {
      const double c = korvel_synth::correlation(r.estimate[m], r.truth);
      if (std::isfinite(c)) {
        corr += c;
        ++corr_n;
      }
    } else {
      ++p.failed;
    }
    secs += r.seconds[m];
  }
  if (n > 0) {
    p.rmse = std::sqrt(sq / n);
    p.bias = bias / n;
  }
  if (corr_n > 0) p.corr = corr / corr_n;
  if (!records.empty()) p.seconds = secs / static_cast<double>(records.size());
  return p;
}

struct IntervalSummary {
  int total = 0;  // intervals with finite bounds
  double cover = NAN, mean_width = NAN, median_width = NAN;
};

IntervalSummary interval_summary(int m, int k, const std::vector<Record>& records) {
  IntervalSummary s;
  int held = 0;
  std::vector<double> width;
  for (const Record& r : records) {
    for (std::size_t t = 0; t < r.truth.size(); ++t) {
      const double lo = r.lo[m][k][t], hi = r.hi[m][k][t];
      if (!std::isfinite(lo) || !std::isfinite(hi)) continue;
      held += lo <= r.truth[t] && r.truth[t] <= hi;
      width.push_back(hi - lo);
    }
  }
  s.total = static_cast<int>(width.size());
  if (s.total == 0) return s;
  s.cover = static_cast<double>(held) / s.total;
  double sum = 0;
  for (double w : width) sum += w;
  s.mean_width = sum / s.total;
  std::sort(width.begin(), width.end());
  const std::size_t h = width.size() / 2;
  s.median_width = width.size() % 2 == 1 ? width[h] : 0.5 * (width[h - 1] + width[h]);
  return s;
}

// A Markdown table's title and head: "setting", then the columns.
void table_head(const char* title, const std::vector<std::string>& columns) {
  std::printf("\n%s:\n\n| setting |", title);
  for (const std::string& c : columns) std::printf(" %s |", c.c_str());
  std::printf("\n|---|");
  for (std::size_t c = 0; c < columns.size(); ++c) std::printf("---|");
  std::printf("\n");
}

void report(const std::vector<int>& chosen, const std::vector<std::vector<Record>>& by_setting) {
  std::vector<std::string> methods;
  for (const Method& m : kMethods) methods.push_back(m.name);
  std::vector<std::string> columns = methods;
  columns.insert(columns.begin(), "draws");
  table_head("Purities, RMSE / bias / correlation", columns);
  for (int s : chosen) {
    const std::vector<Record>& records = by_setting[static_cast<std::size_t>(s)];
    std::printf("| %s | %zu |", label(kSettings[s]).c_str(), records.size());
    for (int m = 0; m < kMethodCount; ++m) {
      if (!takes(kMethods[m], kSettings[s])) {
        std::printf(" |");
        continue;
      }
      const PointSummary p = point_summary(m, records);
      std::printf(" %.3f / %+.3f / %.3f |", p.rmse, p.bias, p.corr);
    }
    std::printf("\n");
  }

  // The interval columns: every method and kind that gave an interval.
  std::vector<std::pair<int, int>> kinds;
  columns.clear();
  for (int m = 0; m < kMethodCount; ++m) {
    for (int k = 0; k < kIntervalCount; ++k) {
      bool any = false;
      for (int s : chosen) any = any || interval_summary(m, k, by_setting[s]).total > 0;
      if (!any) continue;
      kinds.emplace_back(m, k);
      columns.push_back(std::string(kMethods[m].name) + " " + kIntervals[k].name);
    }
  }
  if (!kinds.empty()) {
    table_head("95% intervals, coverage / mean width / median width", columns);
    for (int s : chosen) {
      std::printf("| %s |", label(kSettings[s]).c_str());
      for (const auto& c : kinds) {
        const IntervalSummary i = interval_summary(c.first, c.second, by_setting[s]);
        if (i.total == 0) {
          std::printf(" |");
        } else {
          std::printf(" %.3f / %.3f / %.3f |", i.cover, i.mean_width, i.median_width);
        }
      }
      std::printf("\n");
    }
  }

  table_head("Seconds per fit, one thread (draws without a result)", methods);
  for (int s : chosen) {
    std::printf("| %s |", label(kSettings[s]).c_str());
    for (int m = 0; m < kMethodCount; ++m) {
      if (!takes(kMethods[m], kSettings[s])) {
        std::printf(" |");
        continue;
      }
      const PointSummary p = point_summary(m, by_setting[static_cast<std::size_t>(s)]);
      std::printf(p.failed > 0 ? " %.2f (%d) |" : " %.2f |", p.seconds, p.failed);
    }
    std::printf("\n");
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: accuracy [--replicates N] [--jobs N] [--settings NAME,...] "
               "[--methods NAME,...] [--bootstrap B] [--bootstrap-methods NAME,...] "
               "[--quiet]\n"
               "settings:");
  for (const Setting& s : kSettings) std::fprintf(stderr, " %s", s.name);
  std::fprintf(stderr, "\n");
  return 2;
}

// Splits "a,b,c" into its names.
std::vector<std::string> names_of(const std::string& list) {
  std::vector<std::string> names;
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = list.find(',', at);
    names.push_back(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) return names;
    at = comma + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int replicates = 50;
  int jobs = static_cast<int>(std::thread::hardware_concurrency());
  bool quiet = false;
  std::vector<int> chosen;
  for (int m = 0; m < kMethodCount; ++m) {
    g_method_on[m] = true;
    g_bootstrap_method[m] = std::strcmp(kMethods[m].name, "ml") == 0;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--replicates" && i + 1 < argc) {
      replicates = std::atoi(argv[++i]);
    } else if (a == "--bootstrap" && i + 1 < argc) {
      g_bootstrap = std::atoi(argv[++i]);
    } else if (a == "--bootstrap-methods" && i + 1 < argc) {
      std::fill(g_bootstrap_method, g_bootstrap_method + kMethodCount, false);
      for (const std::string& name : names_of(argv[++i])) {
        bool found = false;
        for (int m = 0; m < kMethodCount; ++m) {
          if (name == kMethods[m].name && kMethods[m].bootstrap != nullptr) {
            g_bootstrap_method[m] = found = true;
          }
        }
        if (!found) {
          std::fprintf(stderr, "accuracy: no method \"%s\" with a bootstrap\n", name.c_str());
          return 2;
        }
      }
    } else if (a == "--methods" && i + 1 < argc) {
      std::fill(g_method_on, g_method_on + kMethodCount, false);
      for (const std::string& name : names_of(argv[++i])) {
        bool found = false;
        for (int m = 0; m < kMethodCount; ++m) {
          if (name == kMethods[m].name) g_method_on[m] = found = true;
        }
        if (!found) {
          std::fprintf(stderr, "accuracy: no method \"%s\"\n", name.c_str());
          return 2;
        }
      }
    } else if (a == "--jobs" && i + 1 < argc) {
      jobs = std::atoi(argv[++i]);
    } else if (a == "--settings" && i + 1 < argc) {
      for (const std::string& name : names_of(argv[++i])) {
        bool found = false;
        for (int k = 0; k < kSettingCount; ++k) {
          if (name == kSettings[k].name) {
            chosen.push_back(k);
            found = true;
          }
        }
        if (!found) {
          std::fprintf(stderr, "accuracy: unknown setting \"%s\"\n", name.c_str());
          return usage();
        }
      }
    } else if (a == "--quiet") {
      quiet = true;
    } else {
      return usage();
    }
  }
  if (chosen.empty()) {
    for (int k = 0; k < kSettingCount; ++k) chosen.push_back(k);
  }
  if (replicates < 1 || jobs < 1 || g_bootstrap < 0) {
    std::fprintf(stderr, "accuracy: --replicates and --jobs must be at least 1, --bootstrap at least 0\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  // Tasks: every (setting, replicate); the worker w fits tasks w, w + jobs, ...
  std::vector<std::pair<int, int>> tasks;
  for (int s : chosen) {
    for (int r = 0; r < replicates; ++r) tasks.emplace_back(s, r);
  }
  std::fflush(stdout);
  std::vector<std::FILE*> files;
  std::vector<pid_t> workers;
  for (int w = 0; w < jobs; ++w) {
    std::FILE* f = std::tmpfile();
    if (f == nullptr) {
      std::perror("accuracy: tmpfile");
      return 1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
      std::perror("accuracy: fork");
      return 1;
    }
    if (pid == 0) {
      int one = 1;
      korvel_set_threads(&one);
      korvel_set_output([](int, const char*) {}, nullptr);
      for (std::size_t t = static_cast<std::size_t>(w); t < tasks.size(); t += static_cast<std::size_t>(jobs)) {
        const auto t0 = std::chrono::steady_clock::now();
        write_record(f, fit_draw(tasks[t].first, tasks[t].second));
        if (!quiet) {
          std::fprintf(stderr, "accuracy: %s draw %d: %.1f s\n", kSettings[tasks[t].first].name,
                       tasks[t].second,
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
      }
      _exit(0);
    }
    files.push_back(f);
    workers.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : workers) {
    int status = 0;
    waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  // Each record is flushed once written, so a worker that failed still leaves
  // the draws it finished; the tables then say how many draws they hold.
  std::vector<std::vector<Record>> by_setting(kSettingCount);
  for (std::FILE* f : files) {
    std::rewind(f);
    Record r;
    while (read_record(f, &r)) by_setting[static_cast<std::size_t>(r.setting)].push_back(r);
    std::fclose(f);
  }
  for (std::vector<Record>& v : by_setting) {
    std::sort(v.begin(), v.end(), [](const Record& a, const Record& b) { return a.replicate < b.replicate; });
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("Purity accuracy on data drawn from the model and from departures from it:\n");
  std::printf("%d draws per setting (tumors x genes), bootstrap %d replicates, %d jobs, %.0f s\n",
              replicates, g_bootstrap, jobs, seconds);
  report(chosen, by_setting);
  if (!ok) {
    std::fprintf(stderr, "accuracy: a worker failed; the tables hold the draws finished\n");
    return 1;
  }
  return 0;
}
