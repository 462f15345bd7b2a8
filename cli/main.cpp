// korvel: the command-line front end of korvelv1.
//
// It reads the expression, groups and (for the reference fit) reference
// tables, checks them, runs the library's fit (and, when asked, its
// bootstrap) and puts purity.tsv, tumor_expression.tsv, genes.tsv and what
// the method adds (tumor_sd.tsv, fit.tsv, bootstrap.tsv) in the output
// folder as one set. Every bad input is found before the library is
// called and gets one line on standard error that names the file, line and
// column; nothing is written then. A run whose purities are not fitted writes
// nothing either; a fitted one that the report shows to be doubtful is written
// with a warning on standard error.
//
// Exit status: 0 done; 1 the run failed; 2 bad input or usage; a caught
// signal ends the process as that signal would, after the clean-up.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "gene_information.h"
#include "memory.h"
#include "options.h"
#include "process.h"
#include "progress.h"
#include "result_files.h"
#include "result_folder.h"
#include "results.h"
#include "session.h"
#include "tables.h"
#include "warnings.h"

#ifndef KORVEL_VERSION
#define KORVEL_VERSION "unknown"
#endif

namespace {

using namespace korvel_cli;

constexpr int kExitFailed = 1;
constexpr int kExitBadInput = 2;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point began) {
  return std::chrono::duration<double>(Clock::now() - began).count();
}

std::string settings_line(const Inputs& in, const Options& o) {
  int tumors = 0;
  for (int g : in.groups) tumors += g == kTumor ? 1 : 0;
  const int normals = static_cast<int>(in.groups.size()) - tumors;
  const MethodInfo& m = method_info(o.method);
  std::string line = std::to_string(normals) + " normal and " + std::to_string(tumors) +
                     " tumor samples, " + std::to_string(in.expr.gene_count()) + " genes; " +
                     m.fit;
  if (m.has_starts) {
    line += ", " + std::to_string(o.starts) + (o.starts == 1 ? " start" : " starts");
  }
  if (m.has_integration) {
    line += std::string(", ") + (o.integration == 1 ? "fixed" : "adaptive") + " integration";
  }
  line += std::string(", ") + (o.matched ? "matched" : "unmatched") + " design";
  if (!in.fit_columns.empty()) line += " (paired by patient)";
  if (in.counts) line += o.tmm ? "; counts as log2 counts per million, TMM-normalised"
                               : "; counts as log2 counts per million";
  if (!in.low_count_genes.empty()) {
    std::size_t low = 0;
    for (char c : in.low_count_genes) low += c != 0 ? 1 : 0;
    line += ", " + std::to_string(low) + (low == 1 ? " gene" : " genes") +
            " of low counts taking no part in the purities";
  }
  if (!in.purity_genes.empty() || in.selected) {
    const int sets = fit_genes(in);
    line += "; the purities from " + std::to_string(sets) + " of " +
            std::to_string(in.expr.gene_count()) + " genes";
    const KorvelSelection& c = in.selection;
    if (in.selected && c.outcome != KORVEL_SELECTION_TOO_FEW) {
      line += " (" + std::to_string(c.selected_up) + " with the tumor above the normal, " +
              std::to_string(c.selected_down) + " below)";
    } else if (in.selected) {
      line += " (too few differ between the tumor and the normal samples to choose from)";
    } else if (o.select) {
      line += " (given by --genes)";
    }
  }
  if (m.has_information || o.bootstrap > 0) {
    char level[32];
    std::snprintf(level, sizeof level, "; %g%% intervals", 100.0 * o.level);
    line += level;
    if (m.has_information) line += " from the information";
    if (m.has_information && o.bootstrap > 0) line += " and";
    if (o.bootstrap > 0) {
      line += " from a bootstrap of " + std::to_string(o.bootstrap) +
              (o.bootstrap == 1 ? " replicate" : " replicates");
    }
  }
  return line + "\n";
}

// "a, b and c"
std::string and_list(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
  }
  return out;
}

// The peak memory of the process, for the message of an allocation that
// failed where no better figure is at hand.
std::size_t peak_bytes() {
  struct rusage u;
  return ::getrusage(RUSAGE_SELF, &u) == 0 ? static_cast<std::size_t>(u.ru_maxrss) * 1024 : 0;
}

// Calls the display's clock about once a second while a run lasts, so that
// a start whose evaluations are slow still shows that it is alive.
class Clockwork {
 public:
  Clockwork(Progress& progress, Clock::time_point began) {
    // The clock's thread takes no signal: they reach the main thread, which
    // polls for them.
    const sigset_t previous = block_caught_signals();
    try {
      thread_ = std::thread([this, &progress, began] {
        std::unique_lock<std::mutex> hold(lock_);
        while (!done_) {
          if (wake_.wait_for(hold, std::chrono::seconds(1)) == std::cv_status::timeout) {
            progress.tick(seconds_since(began));
          }
        }
      });
    } catch (const std::exception&) {
      // No thread to be had: the display then moves on evaluations only.
    }
    restore_signals(previous);
  }
  ~Clockwork() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      done_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

[[noreturn]] void interrupted(const std::string& unchanged) {
  complain("interrupted; " + unchanged);
  die_of_signal(caught_signal() != 0 ? caught_signal() : SIGINT);
}

// The run from the moment the output folder is prepared.
int fit_and_write(const Options& o, const Inputs& in, const RunMemory& memory,
                  const std::vector<MemoryLimit>& limits, ResultFolder& folder,
                  Clock::time_point began) {
  DisplayMode display = DisplayMode::kSilent;
  if (o.verbosity == Verbosity::kNormal) {
    display = ::isatty(STDOUT_FILENO) ? DisplayMode::kTerminal : DisplayMode::kLines;
  }
  if (o.verbosity != Verbosity::kQuiet) say(settings_line(in, o));
  if (o.verbosity == Verbosity::kVerbose) {
    say("memory: " + describe(memory) + "; under a limit of the process " +
        memory_text(memory.needed + memory.optional + memory.reserved) +
        " of address space beyond the " + memory_text(address_space_now()) + " it has\n");
  }

  // The exact fit reports its starts' fit on all genes, when it compared
  // them on fewer, as one start more, and the empirical-Bayes fit its own
  // evaluations as one more after that.
  const int genes = fit_genes(in);
  const int eb_start =
      o.method == Method::kEmpiricalBayes ? eb_progress_start(in, o.starts) : -1;
  Progress::Namer namer = [&o, genes, eb_start](int start, int) {
    if (start == eb_start) return std::string("the empirical-Bayes fit");
    if (start >= o.starts) return "all " + std::to_string(genes) + " genes, from the best start";
    return "start " + std::to_string(start + 1) + " of " + std::to_string(o.starts);
  };
  Progress progress(display, [](const std::string& text) { say(text); }, namer);
  RunHooks hooks;
  // The library's progress lines are shown only with --verbose, unchanged;
  // its error lines are kept for the one line that ends a failed run.
  hooks.text = [&o](int channel, const char* text) {
    if (channel == KORVEL_CHANNEL_OUT && o.verbosity == Verbosity::kVerbose) say(text);
  };
  hooks.progress = [&](int start, int starts, int evaluations, double, double best) {
    progress.update(start, starts, evaluations, best, seconds_since(began));
  };
  hooks.replicates = [&](int done, int replicates) {
    progress.replicate(done, replicates, seconds_since(began));
  };
  hooks.interrupted = [] { return caught_signal() != 0; };

  const RunSettings settings = run_settings(o);
  RunOutcome outcome;
  {
    std::unique_ptr<Clockwork> clock;
    if (display != DisplayMode::kSilent) clock = std::make_unique<Clockwork>(progress, began);
    outcome = run_fit(in, settings, hooks);
  }
  progress.finish(seconds_since(began));
  if (o.verbosity == Verbosity::kVerbose) {
    say(std::to_string(outcome.threads) + (outcome.threads == 1 ? " thread\n" : " threads\n"));
  }

  if (outcome.end == RunEnd::kInterrupted || caught_signal() != 0) {
    folder.discard();
    interrupted(folder.unchanged());
  }
  const int ns = in.expr.sample_count();
  const int ng = in.expr.gene_count();
  if (outcome.end == RunEnd::kOutOfMemory) {
    folder.discard();
    // Under a limit of the process the threads' stacks and memory pools take
    // their share of what the estimate left room for.
    // The estimate fell short of what this run took.
    const MemoryLimit* tight = tightest_limit(memory, limits);
    complain("not enough memory for the fit of " + std::to_string(ns) + " samples x " +
             std::to_string(ng) + " genes: it took more than the " +
             (tight != nullptr ? describe_under(memory, *tight) + " that korvel estimated, and " +
                                     tight->what + " before it"
                               : describe(memory) + " that korvel estimated") +
             "; " + folder.unchanged());
    return kExitFailed;
  }
  if (outcome.end != RunEnd::kDone) {
    std::string why = outcome.errors;
    while (!why.empty() && why.back() == '\n') why.pop_back();
    folder.discard();
    complain("the run failed (" + why + "); " + folder.unchanged());
    return kExitFailed;
  }
  // A completed run has no error line; one that came all the same is shown.
  if (!outcome.errors.empty() && outcome.errors.back() == '\n') outcome.errors.pop_back();
  if (!outcome.errors.empty()) complain(outcome.errors);

  const Results& r = outcome.results;
  const std::string why = unfitted(r);
  if (!why.empty()) {
    folder.discard();
    complain(why + "; " + folder.unchanged());
    return kExitFailed;
  }
  std::vector<std::string> warnings = result_warnings(in.expr, in.groups, r, o.matched);
  if (method_info(o.method).exact) {
    // The genes the fit took: not constant, and setting the purities.
    std::vector<char> left_out = in.constant_genes;
    if (!in.purity_genes.empty()) {
      left_out.resize(in.purity_genes.size(), 0);
      for (std::size_t g = 0; g < left_out.size(); ++g) {
        left_out[g] = left_out[g] != 0 || in.purity_genes[g] == 0 ? 1 : 0;
      }
    }
    const std::string few = too_few_genes(in.expr, in.groups, left_out);
    if (!few.empty()) warnings.push_back(few);
  }
  const std::vector<OutputFile> files = result_files(in.expr, in.groups, r);
  try {
    const std::vector<std::string> late =
        folder.commit(files, [] { return caught_signal() != 0; });
    warnings.insert(warnings.end(), late.begin(), late.end());
  } catch (const WriteStopped&) {
    interrupted(folder.unchanged());
  } catch (const WriteError& e) {
    complain(e.what());
    return kExitFailed;
  }
  for (const std::string& w : warnings) complain("warning: " + w);
  if (o.verbosity != Verbosity::kQuiet) {
    std::vector<std::string> names;
    for (const OutputFile& f : files) names.push_back(f.name);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, " (%.1f s)\n", seconds_since(began));
    say("wrote " + and_list(names) + " to " + one_line(o.out) + seconds);
  }
  return 0;
}

// Text that is korvel's product (--help, --version): a failure to write it
// fails the command.
int print_product(const std::string& text) {
  // A standard output that was closed is /dev/null now, which takes the
  // text without a word.
  if (stdout_was_closed()) {
    complain(std::string("cannot write to standard output: ") + std::strerror(EBADF));
    return kExitFailed;
  }
  if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
    complain(std::string("cannot write to standard output: ") + std::strerror(errno));
    return kExitFailed;
  }
  return 0;
}

int run(const std::vector<std::string>& args) {
  Options o;
  try {
    o = parse_options(args);
  } catch (const UsageError& e) {
    complain(std::string(e.what()) + " (see korvel --help)");
    return kExitBadInput;
  }
  if (o.help) return print_product(help_text());
  if (o.version) return print_product(std::string("korvel ") + KORVEL_VERSION + "\n");

  // Refused before the inputs are read, rather than once the fit is done.
  const std::string descriptors = descriptors_missing();
  if (!descriptors.empty()) {
    complain(descriptors);
    return kExitFailed;
  }

  // A complete set that a run stopped in the middle of its swap left beside
  // the output folder goes back in place first, whether this run then
  // succeeds or fails.
  for (const std::string& r : ResultFolder::recover(o.out)) complain("warning: " + r);

  Inputs in;
  try {
    const MethodInfo& m = method_info(o.method);
    GeneChoice choice;
    choice.counts = !o.counts.empty();
    choice.tmm = o.tmm;
    choice.genes = {o.genes};
    choice.select = o.select;
    in = read_inputs({choice.counts ? o.counts : o.expr}, {o.groups},
                     {m.needs_reference ? o.reference : std::string()}, o.method, o.matched,
                     choice);
  } catch (const InputError& e) {
    complain(e.what());
    return kExitBadInput;
  } catch (const NotEnoughMemory& e) {
    complain(std::string(e.what()) + "; nothing was written");
    return kExitFailed;
  }
  for (const std::string& w : in.warnings) complain("warning: " + w);

  // A run that needs more memory than the machine or the process's limits
  // give is refused before it makes anything.
  const RunMemory memory =
      run_memory(in, o, threads_in_effect(o.threads), grid_cache_budget());
  const std::vector<MemoryLimit> limits = memory_limits();
  keep_heap_within(limits);
  const std::string short_of =
      memory_refusal(memory, limits, in.expr.sample_count(), in.expr.gene_count());
  if (!short_of.empty()) {
    complain(short_of);
    return kExitFailed;
  }

  // From here korvel makes things on disk, so a signal is caught and the run
  // stops through the library's interrupt poll, leaving nothing behind.
  catch_signals();
  const Clock::time_point began = Clock::now();
  std::unique_ptr<ResultFolder> folder;
  try {
    folder = std::make_unique<ResultFolder>(o.out);
  } catch (const InputError& e) {
    complain(e.what());
    return kExitBadInput;
  } catch (const WriteError& e) {
    complain(e.what());
    return kExitFailed;
  }
  for (const std::string& n : folder->notices()) complain("warning: " + n);
  if (caught_signal() != 0) {
    folder->discard();
    interrupted(folder->unchanged());
  }
  try {
    return fit_and_write(o, in, memory, limits, *folder, began);
  } catch (const std::bad_alloc&) {
    folder->discard();
    complain("not enough memory to finish the run: korvel held " + megabytes(peak_bytes()) +
             "; " + folder->unchanged());
  } catch (const std::exception& e) {
    folder->discard();
    complain(std::string("internal error: ") + e.what() + "; " + folder->unchanged());
  }
  return kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process();
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return run(args);
  } catch (const std::bad_alloc&) {
    complain("not enough memory to start: korvel held " + megabytes(peak_bytes()) +
             "; nothing was written");
  } catch (const std::exception& e) {
    complain(std::string("internal error: ") + e.what() + "; nothing was written");
  }
  return kExitFailed;
}
