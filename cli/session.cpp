// One run of the library for korvel (see session.h). This is the only file of
// the tool that calls the library.
#include "session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "korvelv1.h"

namespace korvel_cli {
namespace {

volatile std::sig_atomic_t g_signal = 0;

const int kCaught[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

extern "C" void on_signal(int signal) { g_signal = signal; }

// What the library's hooks feed during a run.
struct Hooks {
  Verbosity verbosity = Verbosity::kNormal;
  Progress* progress = nullptr;
  std::chrono::steady_clock::time_point began;
};
Hooks g_hooks;

double seconds_since_start() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - g_hooks.began).count();
}

// The library's progress lines are shown only with --verbose, unchanged; its
// error lines always reach standard error.
extern "C" void on_library_text(int channel, const char* text) {
  if (channel == KORVEL_CHANNEL_ERR) {
    if (g_hooks.progress != nullptr) g_hooks.progress->break_line();
    std::fflush(stdout);
    std::fputs(text, stderr);
    return;
  }
  if (g_hooks.verbosity == Verbosity::kVerbose) std::fputs(text, stdout);
}

extern "C" int on_interrupt_poll() { return g_signal != 0 ? 1 : 0; }

extern "C" void on_progress(int start, int starts, int evaluations, double value, double best) {
  (void)value;
  if (g_hooks.progress != nullptr) {
    g_hooks.progress->update(start, starts, evaluations, best, seconds_since_start());
  }
}

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// A fresh private folder holding "seed.dat" with the three words in decimal,
// in the order the library reads them (cong, xsh, sreg); removed with the
// object.
class SeedFolder {
 public:
  explicit SeedFolder(const std::array<std::uint64_t, 3>& words) {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    std::string pattern = base + "/korvel-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
      throw std::runtime_error(system_error("cannot make a private folder in " + base));
    }
    char resolved[PATH_MAX];
    if (::realpath(buf.data(), resolved) == nullptr) {
      const std::string why =
          system_error("cannot use the private folder " + std::string(buf.data()));
      ::rmdir(buf.data());
      throw std::runtime_error(why);
    }
    dir_ = resolved;
    file_ = dir_ + "/seed.dat";
    char text[80];
    const int n = std::snprintf(text, sizeof text, "%" PRIu64 " %" PRIu64 " %" PRIu64 "\n",
                                words[0], words[1], words[2]);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool ok = fd >= 0 && ::write(fd, text, static_cast<std::size_t>(n)) == n;
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (!ok) {
      errno = err;
      const std::string why = system_error("cannot write the seed file in " + dir_);
      remove();
      throw std::runtime_error(why);
    }
  }
  ~SeedFolder() { remove(); }
  SeedFolder(const SeedFolder&) = delete;
  SeedFolder& operator=(const SeedFolder&) = delete;

  const std::string& dir() const { return dir_; }

 private:
  void remove() {
    ::unlink(file_.c_str());
    ::rmdir(dir_.c_str());
  }

  std::string dir_;
  std::string file_;
};

// The working directory for the length of the call; the previous one is
// restored afterwards (or "/" if it cannot be reopened, since korvel works on
// absolute paths after this point).
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& dir)
      : previous_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (::chdir(dir.c_str()) != 0) {
      const std::string why = system_error("cannot enter the private folder " + dir);
      if (previous_ >= 0) ::close(previous_);
      throw std::runtime_error(why);
    }
  }
  ~WorkingDirectory() {
    if (previous_ < 0 || ::fchdir(previous_) != 0) {
      if (::chdir("/") != 0) {
        // Nothing else to fall back to; every later path is absolute.
      }
    }
    if (previous_ >= 0) ::close(previous_);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  int previous_;
};

}  // namespace

void catch_signals() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;  // a second signal acts as it would without korvel
  for (int s : kCaught) sigaction(s, &action, nullptr);
}

int caught_signal() { return g_signal; }

void die_of_signal(int signal) {
  std::signal(signal, SIG_DFL);
  std::raise(signal);
  std::_Exit(128 + signal);
}

RunOutcome run_library(const Expression& expr, const std::vector<int>& groups,
                       const std::vector<double>& reference, const Options& options,
                       DisplayMode display) {
  const int ns = expr.sample_count();
  const int ng = expr.gene_count();
  RunOutcome outcome;
  Results& r = outcome.results;
  // Entries that the library does not write stay "not a number".
  r.purity.assign(static_cast<std::size_t>(ns), std::numeric_limits<double>::quiet_NaN());
  r.matrix.assign(static_cast<std::size_t>(ns) * static_cast<std::size_t>(ng), 0.0);

  Progress progress(display, [](const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  });
  g_hooks.verbosity = options.verbosity;
  g_hooks.began = std::chrono::steady_clock::now();

  int threads = options.threads;
  korvel_set_threads(&threads);
  if (options.verbosity == Verbosity::kVerbose) {
    std::printf("%d thread%s\n", threads, threads == 1 ? "" : "s");
  }

  int status = KORVEL_FAILED;
  {
    SeedFolder seed_folder(options.seed);
    WorkingDirectory inside(seed_folder.dir());
    g_hooks.progress = &progress;
    korvel_set_output(on_library_text, on_interrupt_poll);
    korvel_set_progress(on_progress);

    const int bits = 64;
    const int matched = options.matched ? 1 : 0;
    const int opt = options.reference_method ? 1 : 0;
    const int starts = options.starts;
    const int human = options.integration;
    // The reference array is read only by the reference road; the joint road
    // gets a valid pointer all the same.
    const double none = 0.0;
    korvelft(expr.values.data(), groups.data(), &ns, &ng, &bits, &matched, &opt,
             reference.empty() ? &none : reference.data(), &starts, &human, r.purity.data(),
             r.matrix.data());
    korvel_status(&status);

    korvel_set_progress(nullptr);
    korvel_set_output(nullptr, nullptr);
    g_hooks.progress = nullptr;
  }
  progress.finish(seconds_since_start());
  std::fflush(stdout);

  outcome.fitted = progress.reported();
  outcome.best = progress.best_overall();
  if (g_signal != 0 || status == KORVEL_INTERRUPTED) {
    outcome.end = RunEnd::kInterrupted;
  } else if (status == KORVEL_DONE) {
    outcome.end = RunEnd::kDone;
    const std::size_t n = static_cast<std::size_t>(ng);
    r.normal_mean.assign(n, 0.0);
    r.normal_var.assign(n, 0.0);
    r.tumor_mean.assign(n, 0.0);
    r.tumor_var.assign(n, 0.0);
    korvel_estimates(r.normal_mean.data(), r.normal_var.data(), r.tumor_mean.data(),
                     r.tumor_var.data());
  } else {
    outcome.end = RunEnd::kFailed;
  }
  return outcome;
}

}  // namespace korvel_cli
