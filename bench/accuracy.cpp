// Accuracy of the purity estimators against the truth, on fresh draws from the
// model and from departures from it (synth/model_data.h).
//
//   accuracy [--replicates N] [--jobs N] [--settings NAME,NAME,...]
//            [--bootstrap B] [--bootstrap-methods NAME,NAME,...]
//
// Every setting draws N data sets (default 50) with seeds of its own (none of
// them the bundled example's) and fits each with every method:
//   joint      the specified joint fit: korvelft_seeded, 3 starts, fixed grid;
//   reference  the specified reference fit, given the true tumor means and
//              variances as its reference;
//   ml         the exact maximum-likelihood fit, korvel_ml_fit with its defaults.
// It prints per setting and method the root mean square error, the bias (mean
// of estimate - truth) and the correlation with the truth (the mean over draws
// of the correlation within each draw) of the purities, and for every kind of
// 95% interval (kIntervals) the share of intervals that hold the true purity
// and their mean width: the exact fit's information interval, and the
// bootstrap percentile interval (B replicates, default 100; korvel_bootstrap
// and korvel_bootstrap_ml) of the methods named by --bootstrap-methods
// (default ml; the joint fit's bootstrap costs B joint fits per draw).
// --bootstrap 0 leaves the bootstrap out. Another kind of interval is one
// more entry of kIntervals.
//
// The draws run in --jobs child processes (default: every core), one thread
// each: the joint fit keeps its state process-wide, so each process fits one
// data set at a time. The tables are the same for every --jobs.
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

struct Setting {
  const char* name;
  const char* what;
  int tumors;
  bool matched;
  double t_df;
  double odd_fraction;
};

const Setting kSettings[] = {
    {"model-12", "model, 12 tumors", 12, false, 0, 0},
    {"model-30", "model, 30 tumors", 30, false, 0, 0},
    {"matched-12", "model, matched design, 12 tumors", 12, true, 0, 0},
    {"matched-30", "model, matched design, 30 tumors", 30, true, 0, 0},
    {"heavy-12", "tumor deviations Student t, 5 df, 12 tumors", 12, false, 5, 0},
    {"heavy-30", "tumor deviations Student t, 5 df, 30 tumors", 30, false, 5, 0},
    {"odd-12", "10% of genes off the model in the tumor, 12 tumors", 12, false, 0, 0.1},
    {"odd-30", "10% of genes off the model in the tumor, 30 tumors", 30, false, 0, 0.1},
};
constexpr int kGenes = 300;
constexpr int kNormals = 8;  // unmatched; matched: one per tumor sample
constexpr std::uint64_t kSeedBase = 7000000;

const char* const kMethods[] = {"joint", "reference", "ml"};
constexpr int kMethodCount = 3;

// What the ml fit leaves for the intervals.
struct MlOutcome {
  std::vector<double> purity, se;  // per tumor sample; se of logit(purity)
};

// A kind of interval of one method: fills lower and upper bounds per tumor
// sample (NaN where it has none).
struct IntervalKind {
  const char* name;
  int method;  // index into kMethods
  void (*bounds)(const korvel_synth::ModelData& d, const MlOutcome& ml, std::vector<double>* lo,
                 std::vector<double>* hi);
};

// Bootstrap settings, from the command line, the same in every worker.
int g_bootstrap = 100;
bool g_bootstrap_method[kMethodCount] = {false, false, true};

// 95% Wald interval on the logit scale from the profiled observed information.
void information_interval(const korvel_synth::ModelData&, const MlOutcome& ml,
                          std::vector<double>* lo, std::vector<double>* hi) {
  for (std::size_t t = 0; t < ml.purity.size(); ++t) {
    const double logit = std::log(ml.purity[t] / (1 - ml.purity[t]));
    const double h = 1.959963984540054 * ml.se[t];
    (*lo)[t] = 1 / (1 + std::exp(-(logit - h)));
    (*hi)[t] = 1 / (1 + std::exp(-(logit + h)));
  }
}

// 95% percentile interval of B bootstrap replicates of method m.
void bootstrap_interval(int m, const korvel_synth::ModelData& d, std::vector<double>* lo,
                        std::vector<double>* hi) {
  if (!g_bootstrap_method[m] || g_bootstrap < 1) return;
  const int samples = static_cast<int>(d.groups.size()), genes = d.genes, b = g_bootstrap;
  const std::uint64_t words[3] = {123456789u, 362436069u, 521288629u};
  std::vector<double> replicates(static_cast<std::size_t>(b) * samples);
  int status;
  if (m == 2) {
    status = korvel_bootstrap_ml(d.expr.data(), d.groups.data(), samples, genes,
                                 d.matched ? 1 : 0, nullptr, words, b, nullptr,
                                 replicates.data());
  } else {
    std::vector<double> ref(2 * static_cast<std::size_t>(genes));
    for (int g = 0; g < genes; ++g) {
      ref[g] = d.mu_t[g];
      ref[genes + g] = d.var_t[g];
    }
    status = korvel_bootstrap(d.expr.data(), d.groups.data(), samples, genes, d.matched ? 1 : 0,
                              m, ref.data(), 3, 1, words, b, nullptr, replicates.data());
  }
  if (status != KORVEL_DONE) return;
  for (std::size_t t = 0; t < d.tumor_column.size(); ++t) {
    korvel_percentile_interval(replicates.data() + d.tumor_column[t], b, samples, 0.95,
                               &(*lo)[t], &(*hi)[t]);
  }
}

const IntervalKind kIntervals[] = {
    {"information", 2, information_interval},
    {"bootstrap", 0,
     [](const korvel_synth::ModelData& d, const MlOutcome&, std::vector<double>* lo,
        std::vector<double>* hi) { bootstrap_interval(0, d, lo, hi); }},
    {"bootstrap", 1,
     [](const korvel_synth::ModelData& d, const MlOutcome&, std::vector<double>* lo,
        std::vector<double>* hi) { bootstrap_interval(1, d, lo, hi); }},
    {"bootstrap", 2,
     [](const korvel_synth::ModelData& d, const MlOutcome&, std::vector<double>* lo,
        std::vector<double>* hi) { bootstrap_interval(2, d, lo, hi); }},
};
constexpr int kIntervalCount = sizeof kIntervals / sizeof kIntervals[0];

korvel_synth::ModelData draw(const Setting& s, int setting, int replicate) {
  korvel_synth::ModelSpec spec;
  spec.tumors = s.tumors;
  spec.genes = kGenes;
  spec.normals = s.matched ? s.tumors : kNormals;
  spec.matched = s.matched;
  spec.tumor_t_df = s.t_df;
  spec.odd_gene_fraction = s.odd_fraction;
  spec.seed = kSeedBase + 1000 * static_cast<std::uint64_t>(setting) + replicate;
  return korvel_synth::draw_model_data(spec);
}

// The purities of one korvelft_seeded run, in tumor order.
std::vector<double> specified_fit(const korvel_synth::ModelData& d, int opt) {
  const int samples = static_cast<int>(d.groups.size()), genes = d.genes;
  const int bits = 64, matched = d.matched ? 1 : 0, starts = 3, human = 1;
  const std::uint64_t words[3] = {123456789u, 362436069u, 521288629u};
  std::vector<double> ref(2 * static_cast<std::size_t>(genes));
  for (int g = 0; g < genes; ++g) {
    ref[g] = d.mu_t[g];
    ref[genes + g] = d.var_t[g];
  }
  std::vector<double> pi(samples, NAN), result(static_cast<std::size_t>(samples) * genes);
  korvelft_seeded(d.expr.data(), d.groups.data(), &samples, &genes, &bits, &matched, &opt,
                  ref.data(), &starts, &human, pi.data(), result.data(), words);
  int status = -1;
  korvel_status(&status);
  std::vector<double> out;
  for (int c : d.tumor_column) out.push_back(status == KORVEL_DONE ? pi[c] : NAN);
  return out;
}

MlOutcome ml_fit(const korvel_synth::ModelData& d) {
  const int samples = static_cast<int>(d.groups.size());
  std::vector<double> purity(samples, NAN), se(samples, NAN);
  KorvelMlResult r{};
  r.purity = purity.data();
  r.purity_se = se.data();
  MlOutcome o;
  const int status = korvel_ml_fit(d.expr.data(), d.groups.data(), samples, d.genes,
                                   d.matched ? 1 : 0, nullptr, &r);
  for (int c : d.tumor_column) {
    o.purity.push_back(status == KORVEL_DONE ? purity[c] : NAN);
    o.se.push_back(status == KORVEL_DONE ? se[c] : NAN);
  }
  return o;
}

// One fitted draw: the truth, each method's estimates and seconds, each
// interval kind's bounds. Written as doubles, in this order.
struct Record {
  int setting = 0, replicate = 0, tumors = 0;
  std::vector<double> truth;
  std::vector<double> estimate[kMethodCount];
  double seconds[kMethodCount] = {0, 0, 0};
  std::vector<double> lo[kIntervalCount], hi[kIntervalCount];
};

Record fit_draw(int setting, int replicate) {
  const Setting& s = kSettings[setting];
  const korvel_synth::ModelData d = draw(s, setting, replicate);
  Record r;
  r.setting = setting;
  r.replicate = replicate;
  r.tumors = s.tumors;
  r.truth = d.purity;
  MlOutcome ml;
  for (int m = 0; m < kMethodCount; ++m) {
    const auto t0 = std::chrono::steady_clock::now();
    if (m == 2) {
      ml = ml_fit(d);
      r.estimate[m] = ml.purity;
    } else {
      r.estimate[m] = specified_fit(d, m);
    }
    r.seconds[m] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  for (int k = 0; k < kIntervalCount; ++k) {
    r.lo[k].assign(s.tumors, NAN);
    r.hi[k].assign(s.tumors, NAN);
    kIntervals[k].bounds(d, ml, &r.lo[k], &r.hi[k]);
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
  for (int k = 0; k < kIntervalCount; ++k) {
    put(r.lo[k]);
    put(r.hi[k]);
  }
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
  for (int k = 0; k < kIntervalCount; ++k) ok = ok && get(&r->lo[k]) && get(&r->hi[k]);
  return ok;
}

void report(const Setting& s, const std::vector<Record>& records) {
  std::printf("\n%s: %s x %d genes, %zu draws\n", s.name, s.what, kGenes, records.size());
  std::printf("  %-10s %7s %8s %7s %9s  %s\n", "method", "RMSE", "bias", "corr", "s/fit",
              "95% intervals: cover / width");
  for (int m = 0; m < kMethodCount; ++m) {
    double sq = 0, bias = 0, corr = 0, secs = 0;
    int n = 0, failed = 0, corr_n = 0;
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
        ++failed;
      }
      secs += r.seconds[m];
    }
    std::printf("  %-10s %7.4f %+8.4f %7.3f %9.3f", kMethods[m], std::sqrt(sq / n), bias / n,
                corr_n > 0 ? corr / corr_n : NAN, secs / records.size());
    for (int k = 0; k < kIntervalCount; ++k) {
      if (kIntervals[k].method != m) continue;
      int held = 0, total = 0;
      double width = 0;
      for (const Record& r : records) {
        for (std::size_t t = 0; t < r.truth.size(); ++t) {
          if (!std::isfinite(r.lo[k][t]) || !std::isfinite(r.hi[k][t])) continue;
          ++total;
          held += r.lo[k][t] <= r.truth[t] && r.truth[t] <= r.hi[k][t];
          width += r.hi[k][t] - r.lo[k][t];
        }
      }
      if (total > 0) {
        std::printf("  %s %.3f / %.3f", kIntervals[k].name, static_cast<double>(held) / total,
                    width / total);
      }
    }
    if (failed > 0) std::printf("  (%d draws without a result)", failed);
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  int replicates = 50;
  int jobs = static_cast<int>(std::thread::hardware_concurrency());
  std::vector<int> chosen;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--replicates" && i + 1 < argc) {
      replicates = std::atoi(argv[++i]);
    } else if (a == "--bootstrap" && i + 1 < argc) {
      g_bootstrap = std::atoi(argv[++i]);
    } else if (a == "--bootstrap-methods" && i + 1 < argc) {
      const std::string list = std::string(",") + argv[++i] + ",";
      for (int m = 0; m < kMethodCount; ++m) {
        g_bootstrap_method[m] = list.find(std::string(",") + kMethods[m] + ",") != std::string::npos;
      }
    } else if (a == "--jobs" && i + 1 < argc) {
      jobs = std::atoi(argv[++i]);
    } else if (a == "--settings" && i + 1 < argc) {
      std::string list = argv[++i];
      std::size_t at = 0;
      while (at <= list.size()) {
        const std::size_t comma = list.find(',', at);
        const std::string name = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        bool found = false;
        for (int k = 0; k < static_cast<int>(sizeof kSettings / sizeof kSettings[0]); ++k) {
          if (name == kSettings[k].name) {
            chosen.push_back(k);
            found = true;
          }
        }
        if (!found) {
          std::fprintf(stderr, "accuracy: unknown setting \"%s\"\n", name.c_str());
          return 2;
        }
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
    } else {
      std::fprintf(stderr,
                   "usage: accuracy [--replicates N] [--jobs N] [--settings NAME,...] "
                   "[--bootstrap B] [--bootstrap-methods NAME,...]\n");
      return 2;
    }
  }
  if (chosen.empty()) {
    for (int k = 0; k < static_cast<int>(sizeof kSettings / sizeof kSettings[0]); ++k) chosen.push_back(k);
  }
  if (replicates < 1 || jobs < 1) {
    std::fprintf(stderr, "accuracy: --replicates and --jobs must be at least 1\n");
    return 2;
  }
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
        write_record(f, fit_draw(tasks[t].first, tasks[t].second));
      }
      std::fflush(f);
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
  if (!ok) {
    std::fprintf(stderr, "accuracy: a worker failed\n");
    return 1;
  }
  std::vector<std::vector<Record>> by_setting(sizeof kSettings / sizeof kSettings[0]);
  for (std::FILE* f : files) {
    std::rewind(f);
    Record r;
    while (read_record(f, &r)) by_setting[static_cast<std::size_t>(r.setting)].push_back(r);
    std::fclose(f);
  }
  for (std::vector<Record>& v : by_setting) {
    std::sort(v.begin(), v.end(), [](const Record& a, const Record& b) { return a.replicate < b.replicate; });
  }
  std::printf("Purity accuracy on data drawn from the model and from departures from it\n");
  std::printf("(%d genes; %d normal samples unmatched, one per tumor sample matched)\n", kGenes, kNormals);
  for (int s : chosen) report(kSettings[s], by_setting[static_cast<std::size_t>(s)]);
  return 0;
}
