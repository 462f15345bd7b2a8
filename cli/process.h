// korvel's process: its standard streams and the signals that stop a run.
//
// Messages are no result: a message that cannot be written (a closed pipe, a
// full disk) ends the writing to that stream and never the run. So SIGPIPE is
// ignored (a write to a closed pipe fails with EPIPE instead of killing the
// process), and so is SIGXFSZ (a write past the file-size limit fails with
// EFBIG, which the writer reports). Standard streams that are closed when
// korvel starts are opened on /dev/null, so that no file korvel opens takes
// their place.
//
// Every message on standard error is one line: control characters in it (a
// path with a newline, say) are written escaped.
//
// SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGXCPU and SIGALRM are
// caught once the run makes things on disk, unless korvel started with one
// ignored (nohup ignores SIGHUP; a shell starts background jobs with SIGINT
// and SIGQUIT ignored), which then stays ignored: the first asks the run to stop
// (the library polls for it and unwinds), korvel removes what it made and
// then dies of that signal; a second acts as it would without korvel (but for
// SIGXCPU, which the kernel repeats by itself). What
// cannot be caught (SIGKILL) leaves a fresh folder beside the output folder,
// which the next run on it removes (result_folder.h).
// State: the signal caught, and whether each stream still takes text.
#ifndef KORVEL_CLI_PROCESS_H
#define KORVEL_CLI_PROCESS_H

#include <signal.h>

#include <string>

namespace korvel_cli {

// Opens closed standard streams on /dev/null and ignores SIGPIPE and SIGXFSZ.
void prepare_process();
// Whether standard output was closed when korvel started (and so is
// /dev/null now).
bool stdout_was_closed();

// The descriptors that a run holds open at once besides the standard streams:
// the fresh folder (with its lock, for the whole run), an output file or the
// parent folder or a folder listed beside it, and the earlier set (locked
// while a swap in steps moves it aside) with the listing of its removal.
constexpr int kRunDescriptors = 4;
// "" when kRunDescriptors more descriptors can be opened, else the line that
// says how many the limit leaves.
std::string descriptors_missing();

// text with its control characters escaped as \n, \r, \t and \xHH.
std::string one_line(const std::string& text);

// Text on standard output, as it is; dropped once a write has failed.
void say(const std::string& text);
// "korvel: LINE" on standard error, one_line; dropped once a write has failed.
void complain(const std::string& line);

void catch_signals();
// The signal caught, or 0.
int caught_signal();
// Lets the caught signal end the process as it would have (after clean-up).
[[noreturn]] void die_of_signal(int signal);
// Blocks the caught signals in the calling thread, and so in the threads it
// starts until restore_signals (the display's clock), so that they reach the
// main thread. Returns the mask to restore.
sigset_t block_caught_signals();
void restore_signals(const sigset_t& previous);

}  // namespace korvel_cli

#endif  // KORVEL_CLI_PROCESS_H
