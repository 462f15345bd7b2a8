// The output folder of korvel, replaced by each run's results as one set.
//
// A run writes its files into a fresh folder beside the output folder
// (".NAME.korvel-XXXXXX" in the same parent), flushes them to disk, and then
// swaps that folder with the output folder in one step (renameat2 with
// RENAME_EXCHANGE), or moves it into place when there is no output folder yet;
// the earlier set, now under the fresh folder's name, is then removed. So a
// reader of the output folder sees the earlier set or the new one, never a mix
// of the two, whatever happens to the run.
//
// Where the file system cannot swap, the earlier folder is moved aside to the
// fresh folder's name with ".earlier" added, the fresh folder moved into its
// place, and the earlier folder then back to the fresh folder's name, to be
// removed as after a swap. Between the first two steps there is no output
// folder; a run stopped there (SIGKILL, a crash of the system) leaves both
// complete sets, paired by their names, and the next run on the folder puts
// the newer back in place (the fresh one: it is complete before the first
// step) before it removes anything. A set that a message has named to the
// user is never removed: where the earlier folder, moved aside, can move
// neither forward nor back, it is kept as "NAME.earlier-XXXXXX", which no run
// touches.
//
// Since the folder is replaced as a whole, it must be korvel's: a new folder,
// or one that holds only korvel's result files (and what an earlier korvel
// left there). Concurrent runs on one output folder need no lock: each writes
// its own fresh folder and swaps it in, and the last to swap wins. Each run
// holds an flock on its fresh folder for as long as it lives, and on the
// earlier folder while it moves it aside, so a later run can tell the folders
// of a run that was killed (their locks are gone) from those of a run still
// at work, and repairs or removes only the first kind.
// State: the fresh folder, the folders made for it, and what the swap did.
#ifndef KORVEL_CLI_RESULT_FOLDER_H
#define KORVEL_CLI_RESULT_FOLDER_H

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "file_system.h"
#include "result_files.h"

namespace korvel_cli {

// The results could not be put in place; the message says what is on disk.
// Also thrown before the run when the file system fails (EIO, ENOSPC and the
// like) while the folder is prepared: that is a fault, not a bad input.
class WriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The host asked the writer to stop before the results were put in place;
// nothing of the run is left.
class WriteStopped : public std::runtime_error {
 public:
  WriteStopped() : std::runtime_error("stopped") {}
};

class ResultFolder {
 public:
  // Prepares the output folder at path before the run: makes its missing
  // parents, checks that an existing folder is one korvel may replace (a
  // folder that it can write, that holds only korvel's results, and that is
  // not the working directory or one of its parents), removes the leftovers of
  // runs on it that were killed (after it has put back a set that such a run
  // left outside the output folder), and makes the fresh folder. Throws
  // InputError (naming the folder as the user gave it) when it cannot, and
  // WriteError when the file system fails.
  explicit ResultFolder(const std::string& path, FileSystem& fs = system_file_system());
  ~ResultFolder() { discard(); }
  ResultFolder(const ResultFolder&) = delete;
  ResultFolder& operator=(const ResultFolder&) = delete;

  // Writes every file into the fresh folder, flushes it to disk, and puts it
  // in place of the output folder. stop is asked before each piece of the
  // writing; when it says yes, the fresh folder is removed and WriteStopped
  // thrown. Throws WriteError when the results cannot be written or put in
  // place: the fresh folder is then removed and the output folder is as it
  // was (where the file system cannot swap and the earlier folder, moved
  // aside, cannot be moved back, the message says where it is). Returns the
  // warnings of what happened after the swap (the earlier set could not be
  // removed, or held files that korvel did not write, which are kept); the
  // new set is in place all the same.
  std::vector<std::string> commit(const std::vector<OutputFile>& files,
                                  const std::function<bool()>& stop);

  // Removes the fresh folder and the parents made for it, unless the set was
  // put in place. Safe to call more than once.
  void discard();

  // What is on disk when the run writes nothing: "nothing was written" or
  // "OUT keeps its earlier results".
  std::string unchanged() const;

  // What the preparation repaired, one line each (a set put back in place).
  const std::vector<std::string>& repairs() const { return repairs_; }

 private:
  std::string in_parent(const std::string& name) const;
  // What a hidden entry of the parent is to runs on this output folder, by
  // its name; suffix gets its six unique characters.
  enum class Hidden { kOther, kFresh, kAside };
  Hidden hidden_kind(const std::string& name, std::string* suffix) const;
  void check_existing(const struct stat& st);
  void restore_stopped_swap();
  void remove_leftovers() const;
  void make_fresh_folder();
  // Puts the fresh folder in place; returns the path that now holds the
  // earlier set, or "" when there was none.
  std::string swap_in();
  // The swap in steps, for a file system without RENAME_EXCHANGE: kDone
  // (earlier gets the path that now holds the earlier set), kNoTarget when
  // there is no output folder (any more), kAgain when another run changed it
  // between the steps. Throws WriteError when a step fails.
  enum class Steps { kDone, kNoTarget, kAgain };
  Steps swap_in_steps(std::string* earlier);
  // Moves a set aside under a name that no run removes; "" when it cannot.
  std::string keep(const std::string& dir) const;
  void remove_earlier(const std::string& earlier, std::vector<std::string>& warnings);
  // Ends the preparation: InputError(why); refuse_for gives WriteError(why;
  // unchanged()) instead when errno tells of a fault of the file system.
  [[noreturn]] void refuse(const std::string& why);
  [[noreturn]] void refuse_for(const std::string& why);
  // Ends the swap: WriteError("cannot put the results in OUT: reason; " +
  // where), errno being the reason.
  [[noreturn]] void fail_swap(const std::string& where);

  FileSystem& fs_;
  std::string shown_;                 // the folder as the user named it
  std::string parent_;                // the absolute path of its parent
  std::string target_;                // the absolute path of the output folder
  std::string prefix_;                // the name of the fresh folders of runs on it, less "XXXXXX"
  std::string fresh_;                 // the fresh folder, "" when there is none
  std::string suffix_;                // the fresh folder's six unique characters
  int fresh_fd_ = -1;                 // open on the fresh folder, holding its lock
  int earlier_fd_ = -1;               // open on the earlier set while it is moved, locked
  bool can_exchange_ = true;          // false once the file system refused to swap
  bool existed_ = false;              // the output folder was there before the run
  mode_t mode_ = 0;                   // the permissions the new output folder gets
  std::vector<std::string> created_;  // parents made here, outermost first
  std::vector<std::string> written_;  // files in the fresh folder
  std::vector<std::string> repairs_;
  std::vector<std::string> late_;     // warnings of the swap, for commit's
  bool committed_ = false;
};

}  // namespace korvel_cli

#endif  // KORVEL_CLI_RESULT_FOLDER_H
