// The glue between the library's output and R's console, R's interrupt and
// a progress display: the hooks of the library (korvel_set_output,
// korvel_set_progress, the bootstraps' replicate hook), installed when R
// loads the package, and the routines korvel() switches them with.
//   - write: progress lines (channel 0) go through Rprintf, so that sink(),
//     capture.output() and GUI consoles see them, unless korvel(verbose = FALSE)
//     switched them off; error lines (channel 1) go through REprintf, or, while
//     korvel() runs, into a buffer that korvel() turns into the message of its
//     R error;
//   - interrupted: tells the library whether the user asked R to stop (Ctrl-C,
//     the GUI's stop button).
// While korvel() shows a progress bar, the progress hook hands the fit's
// progress to an R function, at most a few times a second, and the
// bootstraps' replicate hook does the same for their replicates.
// R's own functions may end in a long jump (an error, an interrupt); the hooks
// are called from inside the library's C++ frames, so every call into R that
// might jump runs under R_ToplevelExec, which stops the jump at its own
// boundary. No long jump ever crosses a C++ frame.
// State: the verbose and capture switches, the captured error text and the
// progress function, process-wide. The library writes and polls on the calling thread, which is
// R's; text that should ever come from another thread is held (under a mutex)
// until the next write on R's thread, since R may be called only from its own.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "r_glue.h"

namespace korvel_r {

namespace {

bool g_verbose = true;
bool g_capture = false;
std::string g_errors;
std::thread::id g_r_thread;

bool on_r_thread() { return std::this_thread::get_id() == g_r_thread; }

struct ConsoleText {
  int channel;
  const char* text;
};

void write_console(void* data) {
  const ConsoleText* t = static_cast<const ConsoleText*>(data);
  if (t->channel == KORVEL_CHANNEL_OUT) {
    Rprintf("%s", t->text);
    R_FlushConsole();
  } else {
    REprintf("%s", t->text);
  }
}

void write_r(int channel, const char* text) {
  if (channel == KORVEL_CHANNEL_OUT) {
    if (!g_verbose) return;
  } else if (g_capture) {
    g_errors += text;
    return;
  }
  ConsoleText t{channel, text};
  // A failing sink() connection raises an R error inside Rprintf; it ends here.
  R_ToplevelExec(write_console, &t);
}

// Text written on a thread other than R's, kept for the next write on R's
// thread: R may be called only from its own thread.
std::mutex g_pending_mutex;
std::string g_pending[2];

void write_hook(int channel, const char* text) {
  const int c = channel == KORVEL_CHANNEL_OUT ? 0 : 1;
  if (!on_r_thread()) {
    std::lock_guard<std::mutex> lock(g_pending_mutex);
    g_pending[c] += text;
    return;
  }
  std::string pending[2];
  {
    std::lock_guard<std::mutex> lock(g_pending_mutex);
    pending[0].swap(g_pending[0]);
    pending[1].swap(g_pending[1]);
  }
  for (int k = 0; k < 2; ++k) {
    if (!pending[k].empty()) write_r(k, pending[k].c_str());
  }
  write_r(c, text);
}

void check_user_interrupt(void*) { R_CheckUserInterrupt(); }

// Set when a call into R from the progress hook ended in a jump: the R
// function catches its own errors, so the jump was an interrupt, which R has
// consumed; the next poll of the interrupt hook passes it on.
bool g_interrupt_seen = false;

// R_CheckUserInterrupt jumps when an interrupt is pending; under
// R_ToplevelExec the jump ends at its boundary and R_ToplevelExec answers
// FALSE. R has then consumed the interrupt, and korvel() raises it again once
// the library has unwound (korvel_status gives KORVEL_INTERRUPTED).
int interrupt_hook() {
  if (!on_r_thread()) return 0;
  if (g_interrupt_seen) return 1;
  return R_ToplevelExec(check_user_interrupt, nullptr) ? 0 : 1;
}

// --- Progress -----------------------------------------------------------------
//
// The joint fit reports after every evaluation of its objective, which can be
// thousands of times a second on small data. The R function (korvel()'s
// progress bar) is called on the first evaluation of every start and then at
// most every kProgressInterval, so that drawing costs nothing measurable.

constexpr auto kProgressInterval = std::chrono::milliseconds(200);

SEXP g_progress_fn = R_NilValue;  // preserved while set
int g_progress_start = -1;
std::chrono::steady_clock::time_point g_progress_last{};

struct ProgressCall {
  int start, starts, evaluations;
  double value, best;
};

void call_progress(void* data) {
  const ProgressCall* c = static_cast<const ProgressCall*>(data);
  SEXP args = PROTECT(Rf_allocVector(REALSXP, 5));
  double* a = REAL(args);
  a[0] = c->start;
  a[1] = c->starts;
  a[2] = c->evaluations;
  a[3] = c->value;
  a[4] = c->best;
  SEXP call = PROTECT(Rf_lang2(g_progress_fn, args));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(2);
}

void progress_hook(int start, int starts, int evaluations, double value, double best) {
  if (g_progress_fn == R_NilValue || !on_r_thread() || g_interrupt_seen) return;
  const auto now = std::chrono::steady_clock::now();
  if (start == g_progress_start && now - g_progress_last < kProgressInterval) return;
  g_progress_start = start;
  g_progress_last = now;
  ProgressCall c{start, starts, evaluations, value, best};
  if (!R_ToplevelExec(call_progress, &c)) g_interrupt_seen = true;
}

// A bootstrap's progress: fn(c(done, replicates)) after the first replicate,
// the last, and otherwise at most every kProgressInterval.
void call_replicates(void* data) {
  const int* c = static_cast<const int*>(data);
  SEXP args = PROTECT(Rf_allocVector(REALSXP, 2));
  REAL(args)[0] = c[0];
  REAL(args)[1] = c[1];
  SEXP call = PROTECT(Rf_lang2(g_progress_fn, args));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(2);
}

std::chrono::steady_clock::time_point g_replicates_last{};

void replicate_hook(int done, int replicates) {
  if (g_progress_fn == R_NilValue || !on_r_thread() || g_interrupt_seen) return;
  const auto now = std::chrono::steady_clock::now();
  if (done > 1 && done < replicates && now - g_replicates_last < kProgressInterval) return;
  g_replicates_last = now;
  int c[2] = {done, replicates};
  if (!R_ToplevelExec(call_replicates, c)) g_interrupt_seen = true;
}

}  // namespace

void install_hooks() {
  g_r_thread = std::this_thread::get_id();
  korvel_set_output(write_hook, interrupt_hook);
}

KorvelReplicateFn replicate_progress() {
  return g_progress_fn == R_NilValue ? nullptr : replicate_hook;
}

// .Call(C_korvel_r_progress, fn): from now on the fit's progress goes to
// fn(c(start, starts, evaluations, value, best)), start 0-based, and a
// bootstrap's to fn(c(done, replicates)); NULL turns both off. Returns NULL.
SEXP korvel_r_progress(SEXP fn) {
  if (fn != R_NilValue && !Rf_isFunction(fn)) {
    Rf_error("korvel_r_progress: fn must be a function or NULL");
  }
  if (g_progress_fn != R_NilValue) R_ReleaseObject(g_progress_fn);
  g_progress_fn = R_NilValue;
  g_progress_start = -1;
  if (fn != R_NilValue) {
    R_PreserveObject(fn);
    g_progress_fn = fn;
    korvel_set_progress(progress_hook);
  } else {
    korvel_set_progress(nullptr);
  }
  return R_NilValue;
}

// Switches for korvel(): verbose (progress lines on or off) and capture
// (error lines into the buffer, which is cleared, instead of R's error
// stream). Returns the previous settings, c(verbose, capture).
SEXP korvel_r_console(SEXP verbose, SEXP capture) {
  const Args a("korvel_r_console");
  const bool new_verbose = a.flag(verbose, "verbose") != 0;
  const bool new_capture = a.flag(capture, "capture") != 0;
  SEXP previous = PROTECT(vector(LGLSXP, 2));
  LOGICAL(previous)[0] = g_verbose ? 1 : 0;
  LOGICAL(previous)[1] = g_capture ? 1 : 0;
  g_verbose = new_verbose;
  g_capture = new_capture;
  if (g_capture) g_errors.clear();
  UNPROTECT(1);
  return previous;
}

// The error lines captured since capture was switched on, as one string.
SEXP korvel_r_errors() { return Rf_mkString(g_errors.c_str()); }

// TRUE when an interrupt ended a call of the progress function since the
// last call of this routine. A run may complete before the library polls for
// it again; korvel() then raises the interrupt itself.
SEXP korvel_r_take_interrupt() {
  const bool seen = g_interrupt_seen;
  g_interrupt_seen = false;
  return Rf_ScalarLogical(seen ? 1 : 0);
}

// korvel_set_threads(n): the threads of the library's loops (0 for every
// core this process may use); returns the number in effect.
SEXP korvel_r_set_threads(SEXP n) {
  int threads = Args("korvel_r_set_threads").integer(n, "n");
  korvel_set_threads(&threads);
  return Rf_ScalarInteger(threads);
}

}  // namespace korvel_r
