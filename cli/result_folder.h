// The output folder of korvel, replaced by each run's results as one set.
//
// A run writes its files into a fresh folder beside the output folder
// (".NAME.korvel-XXXXXX" in the same parent), flushes them to disk, and then
// swaps that folder with the output folder in one step (renameat2 with
// RENAME_EXCHANGE), or moves it into place when there is no output folder yet;
// the earlier set, now under the fresh folder's name, is then removed. So a
// reader of the output folder sees the earlier set or the new one, never a mix
// of the two, whatever happens to the run. Where the file system cannot swap,
// the earlier folder is moved aside first and the new one moved into its
// place: between the two steps there is no output folder at all, but still
// never a mix.
//
// Since the folder is replaced as a whole, it must be korvel's: a new folder,
// or one that holds only korvel's result files (and what an earlier korvel
// left there). Concurrent runs on one output folder need no lock: each writes
// its own fresh folder and swaps it in, and the last to swap wins. Each run
// holds an flock on its fresh folder for as long as it lives, so a later run
// can tell the fresh folder of a run that was killed (its lock is gone) from
// that of a run still at work, and removes the first kind.
// State: the fresh folder, the folders made for it, and what the swap did.
#ifndef KORVEL_CLI_RESULT_FOLDER_H
#define KORVEL_CLI_RESULT_FOLDER_H

#include <sys/types.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "file_system.h"
#include "result_files.h"

namespace korvel_cli {

// The results could not be put in place; the message says what is on disk.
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
  // runs on it that were killed, and makes the fresh folder. Throws InputError
  // (naming the folder as the user gave it) when it cannot.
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

 private:
  std::string in_parent(const std::string& name) const;
  void remove_leftovers() const;
  void make_fresh_folder();
  // Puts the fresh folder in place; returns the path that now holds the
  // earlier set, or "" when there was none.
  std::string swap_in();
  void remove_earlier(const std::string& earlier, std::vector<std::string>& warnings);

  FileSystem& fs_;
  std::string shown_;                 // the folder as the user named it
  std::string parent_;                // the absolute path of its parent
  std::string target_;                // the absolute path of the output folder
  std::string prefix_;                // the name of the fresh folders of runs on it, less "XXXXXX"
  std::string fresh_;                 // the fresh folder, "" when there is none
  int fresh_fd_ = -1;                 // open on the fresh folder, holding its lock
  bool existed_ = false;              // the output folder was there before the run
  mode_t mode_ = 0;                   // the permissions the new output folder gets
  std::vector<std::string> created_;  // parents made here, outermost first
  std::vector<std::string> written_;  // files in the fresh folder
  bool committed_ = false;
};

}  // namespace korvel_cli

#endif  // KORVEL_CLI_RESULT_FOLDER_H
