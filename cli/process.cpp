// korvel's process (see process.h).
#include "process.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvel_cli {
namespace {

volatile std::sig_atomic_t g_signal = 0;

const int kCaught[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGXCPU, SIGALRM};

bool g_out_failed = false;
bool g_err_failed = false;
bool g_out_closed = false;

extern "C" void on_signal(int signal) { g_signal = signal; }

// Writes all of text to stream; false if it cannot.
bool put(std::FILE* stream, const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
         std::fflush(stream) == 0;
}

}  // namespace

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      if (fd == STDOUT_FILENO) g_out_closed = true;
      // open() takes the lowest free descriptor: this one.
      const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null >= 0 && null != fd) ::close(null);
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

bool stdout_was_closed() { return g_out_closed; }

std::string descriptors_missing() {
  int fds[kRunDescriptors];
  int opened = 0;
  while (opened < kRunDescriptors && (fds[opened] = ::dup(STDERR_FILENO)) >= 0) ++opened;
  const int err = errno;
  for (int k = 0; k < opened; ++k) ::close(fds[k]);
  if (opened == kRunDescriptors) return "";
  struct rlimit limit;
  const std::string allowed =
      ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
          ? " (ulimit -n is " + std::to_string(limit.rlim_cur) + ")"
          : "";
  return "too few file descriptors: a run holds " + std::to_string(kRunDescriptors) +
         " open at once besides the standard streams, and only " + std::to_string(opened) +
         " more could be opened" + allowed + ": " + std::strerror(err) +
         "; raise the limit with ulimit -n; nothing was written";
}

std::string one_line(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

void say(const std::string& text) {
  if (!g_out_failed && !put(stdout, text)) g_out_failed = true;
}

void complain(const std::string& line) {
  if (!g_out_failed) std::fflush(stdout);
  if (!g_err_failed && !put(stderr, "korvel: " + one_line(line) + "\n")) g_err_failed = true;
}

void catch_signals() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int s : kCaught) {
    struct sigaction was;
    if (sigaction(s, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
    // A second signal acts as it would without korvel; but past its soft CPU
    // limit the kernel sends SIGXCPU again every second of CPU time (a
    // fraction of a second on many threads), which is no second request:
    // the hard limit's SIGKILL ends a clean-up that takes too long.
    action.sa_flags = s == SIGXCPU ? 0 : SA_RESETHAND;
    sigaction(s, &action, nullptr);
  }
}

int caught_signal() { return g_signal; }

void die_of_signal(int signal) {
  std::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  std::raise(signal);
  std::_Exit(128 + signal);
}

sigset_t block_caught_signals() {
  sigset_t caught;
  sigset_t previous;
  sigemptyset(&caught);
  for (int s : kCaught) sigaddset(&caught, s);
  pthread_sigmask(SIG_BLOCK, &caught, &previous);
  return previous;
}

void restore_signals(const sigset_t& previous) { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }

}  // namespace korvel_cli
