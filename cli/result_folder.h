// The output folder of korvel, replaced by each run's results as one set.
//
// A run writes its files into a fresh folder beside the output folder
// (".NAME.korvel-SUFFIX" in the same parent), flushes them to disk, and then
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
// complete sets, paired by their names. Every run on the folder, before it
// reads its inputs and whether it then succeeds or fails, puts the newest
// complete set back where the output folder is missing or holds no results
// (an empty folder, as a wrapper's mkdir -p makes; a symbolic link to the
// missing folder), before it removes anything. A set that a message has named
// to the user is never removed: where the earlier folder, moved aside, can
// move neither forward nor back, it is kept as "NAME.earlier-XXXXXX", which no
// run touches.
//
// The folders korvel makes beside the output folder are known by more than
// their names: SUFFIX is the run's random number and a check of it and of the
// output folder's path, and each folder carries a mark (a file written into
// it first, or into the earlier set just before it leaves the output folder)
// that names the folder and the output folder. A run repairs or removes only
// folders of this output folder that pass both; anything else named like them
// (a user's copy, the folders of earlier versions) it leaves alone and says so.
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
  // Prepares the output folder at path before the run: puts back the set
  // that a stopped swap left (as recover() does), makes its missing parents,
  // checks that an existing folder is one korvel may replace (a folder that
  // it can write, that holds only korvel's results, and that is not the
  // working directory or one of its parents), removes the leftovers of runs
  // on it that were killed, and makes the fresh folder. Throws InputError
  // (naming the folder as the user gave it) when it cannot, and WriteError
  // when the file system fails.
  explicit ResultFolder(const std::string& path, FileSystem& fs = system_file_system());

  // Puts back the newest complete set that a run stopped in the middle of
  // its swap left beside the output folder at path, where that folder is
  // missing or holds no results; makes and removes nothing else, and fails
  // silently (the preparation then names what is wrong). Returns what it
  // did, one line each. Runs call it before they read their inputs.
  static std::vector<std::string> recover(const std::string& path,
                                          FileSystem& fs = system_file_system());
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
  // "OUT keeps its earlier results" (when it held results before the run).
  std::string unchanged() const;

  // What the preparation did or left alone, one line each: a set put back
  // in place, folders named like korvel's that it left alone.
  const std::vector<std::string>& notices() const { return notices_; }

 private:
  struct Recovery {};
  ResultFolder(const std::string& path, FileSystem& fs, Recovery);
  // Sets target_ (an absolute path), parent_ and prefix_.
  void place(const std::string& target);
  // restore_stopped_swap() for the output folder at target ("" for none)
  // when it is missing or holds no results.
  void recover_at(const std::string& target);
  std::string in_parent(const std::string& name) const;
  // What a hidden entry of the parent is to runs on this output folder, by
  // its name: another folder's (kOther); named like this one's but not by
  // korvel (kLookalike); a fresh folder or an earlier set moved aside, whose
  // unique characters suffix gets.
  enum class Hidden { kOther, kLookalike, kFresh, kAside };
  Hidden hidden_kind(const std::string& name, std::string* suffix) const;
  // The marks: of a fresh folder, of an earlier set on its way out.
  enum class Mark { kNone, kFresh, kEarlier };
  std::string mark_text(Mark mark, const std::string& suffix) const;
  // The mark of the folder dir, named suffix, if it carries a whole one.
  Mark mark_of(const std::string& dir, const std::string& suffix) const;
  // Marks dir with this run's suffix (flushed to disk with flush); false
  // (errno set) when it cannot.
  bool write_mark(const std::string& dir, Mark mark, bool flush);
  void clear_mark(const std::string& dir);
  void check_existing(const struct stat& st);
  void restore_stopped_swap();
  void remove_leftovers();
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
  std::string keep(const std::string& dir);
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
  std::string suffix_;                // the fresh folder's unique characters
  int fresh_fd_ = -1;                 // open on the fresh folder, holding its lock
  int earlier_fd_ = -1;               // open on the earlier set while it is moved, locked
  bool can_exchange_ = true;          // false once the file system refused to swap
  bool existed_ = false;              // the output folder was there before the run
  bool held_set_ = false;             // and held results
  mode_t mode_ = 0;                   // the permissions the new output folder gets
  std::vector<std::string> created_;  // parents made here, outermost first
  std::vector<std::string> written_;  // files in the fresh folder
  std::vector<std::string> notices_;
  std::vector<std::string> late_;     // warnings of the swap, for commit's
  bool committed_ = false;
};

}  // namespace korvel_cli

#endif  // KORVEL_CLI_RESULT_FOLDER_H
