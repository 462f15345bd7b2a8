// Registration of korvelv1 with R, and the glue between the library's output
// and R's console.
//
// This is the only file that knows R. It registers the routines that the
// package's R code calls through .C, turns dynamic lookup off, and installs
// two hooks of the library (korvel_set_output) when R loads the package:
//   - write: progress lines (channel 0) go through Rprintf, so that sink(),
//     capture.output() and GUI consoles see them, unless korvel(verbose = FALSE)
//     switched them off; error lines (channel 1) go through REprintf, or, while
//     korvel() runs, into a buffer that korvel() turns into the message of its
//     R error;
//   - interrupted: tells the library whether the user asked R to stop (Ctrl-C,
//     the GUI's stop button).
// R's own functions may end in a long jump (an error, an interrupt); the hooks
// are called from inside the library's C++ frames, so every call into R that
// might jump runs under R_ToplevelExec, which stops the jump at its own
// boundary. No long jump ever crosses a C++ frame.
// State: the verbose and capture switches and the captured error text,
// process-wide. The library writes and polls on the calling thread, which is
// R's; text that should ever come from another thread is held (under a mutex)
// until the next write on R's thread, since R may be called only from its own.
#include <mutex>
#include <string>
#include <thread>

#define R_NO_REMAP
#include <R.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
#include <Rinternals.h>

#include "korvelv1.h"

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

// R_CheckUserInterrupt jumps when an interrupt is pending; under
// R_ToplevelExec the jump ends at its boundary and R_ToplevelExec answers
// FALSE. R has then consumed the interrupt, and korvel() raises it again once
// the library has unwound (korvel_status gives KORVEL_INTERRUPTED).
int interrupt_hook() {
  if (!on_r_thread()) return 0;
  return R_ToplevelExec(check_user_interrupt, nullptr) ? 0 : 1;
}

// Switches for korvel(): *verbose (progress lines on or off) and *capture
// (error lines into the buffer, which is cleared, instead of R's error
// stream). On return both hold the previous settings.
void korvel_r_console(int* verbose, int* capture) {
  const int old_verbose = g_verbose ? 1 : 0;
  const int old_capture = g_capture ? 1 : 0;
  g_verbose = *verbose != 0;
  g_capture = *capture != 0;
  if (g_capture) g_errors.clear();
  *verbose = old_verbose;
  *capture = old_capture;
}

// The error lines captured since capture was switched on, as one string.
// .C makes its R string from the pointer on return, while the buffer still
// holds the text; nothing here allocates R memory (which could jump).
void korvel_r_errors(char** text) { *text = const_cast<char*>(g_errors.c_str()); }

// A routine's address as R's generic function pointer type; the detour
// through void (*)() says that the types differ on purpose.
template <class F>
DL_FUNC routine(F* f) {
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(f));
}

R_NativePrimitiveArgType korvelft_types[] = {REALSXP, INTSXP, INTSXP, INTSXP,
                                             INTSXP,  INTSXP, INTSXP, REALSXP,
                                             INTSXP,  INTSXP, REALSXP, REALSXP};
R_NativePrimitiveArgType four_double_types[] = {REALSXP, REALSXP, REALSXP, REALSXP};
R_NativePrimitiveArgType one_int_types[] = {INTSXP};
R_NativePrimitiveArgType two_int_types[] = {INTSXP, INTSXP};
R_NativePrimitiveArgType one_string_types[] = {STRSXP};

// Every routine that the R code calls through .C; with dynamic lookup off,
// nothing else is callable.
const R_CMethodDef c_methods[] = {
    {"korvelft", routine(&korvelft), 12, korvelft_types},
    {"korvel_estimates", routine(&korvel_estimates), 4, four_double_types},
    {"korvel_status", routine(&korvel_status), 1, one_int_types},
    {"korvel_set_threads", routine(&korvel_set_threads), 1, one_int_types},
    {"korvel_r_console", routine(&korvel_r_console), 2, two_int_types},
    {"korvel_r_errors", routine(&korvel_r_errors), 1, one_string_types},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

extern "C" {

attribute_visible void R_init_korvelv1(DllInfo* dll) {
  R_registerRoutines(dll, c_methods, nullptr, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  g_r_thread = std::this_thread::get_id();
  korvel_set_output(write_hook, interrupt_hook);
}

}  // extern "C"
