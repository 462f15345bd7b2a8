// The output folder of korvel (see result_folder.h).
#include "result_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace korvel_cli {
namespace {

// Bytes written to a file at a time.
constexpr std::size_t kWriteBytes = std::size_t{1} << 16;

// Attempts of the swap when other runs keep changing the output folder
// between its steps.
constexpr int kSwapAttempts = 100;

std::string reason() { return std::strerror(errno); }

bool digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// The name of a file that korvel writes into an output folder, or that an
// earlier version left there while it wrote (".NAME.PID.K.tmp", and its
// writability probe ".korvel-probe.PID.K.tmp").
bool korvels_own(const std::string& name) {
  for (const char* r : kResultNames) {
    if (name == r) return true;
  }
  const std::string tmp = ".tmp";
  if (name.size() < 2 + tmp.size() || name[0] != '.' ||
      name.compare(name.size() - tmp.size(), tmp.size(), tmp) != 0) {
    return false;
  }
  const std::string middle = name.substr(1, name.size() - 1 - tmp.size());  // NAME.PID.K
  const std::size_t k = middle.rfind('.');
  if (k == std::string::npos || !digits(middle.substr(k + 1))) return false;
  const std::size_t pid = middle.rfind('.', k - 1);
  if (pid == std::string::npos || !digits(middle.substr(pid + 1, k - pid - 1))) return false;
  const std::string file = middle.substr(0, pid);
  if (file == "korvel-probe") return true;
  for (const char* r : kResultNames) {
    if (file == r) return true;
  }
  return false;
}

// The entries of a folder but "." and ".."; false (errno set) if it cannot be
// read.
bool entries(const std::string& dir, std::vector<std::string>& names) {
  names.clear();
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return false;
  errno = 0;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  return errno == 0;
}

// Removes korvel's own files of a folder and then the folder. Entries that
// are not korvel's stay, and so does the folder then; they are listed in
// foreign. False (errno set) when a removal fails.
bool remove_set(FileSystem& fs, const std::string& dir, std::vector<std::string>& foreign) {
  std::vector<std::string> names;
  if (!entries(dir, names)) return errno == ENOENT;  // another run removed it first
  for (const std::string& n : names) {
    if (!korvels_own(n)) {
      foreign.push_back(n);
    } else if (fs.unlink(dir + "/" + n) != 0 && errno != ENOENT) {
      return false;
    }
  }
  if (!foreign.empty()) return true;
  return fs.rmdir(dir) == 0 || errno == ENOENT;
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return "";
  return resolved;
}

// The permissions of a plain new folder: 0777 less the umask.
mode_t folder_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0777 & ~mask;
}

// Writes a file's text through the file-system layer in blocks, asking stop
// before each; WriteStopped or a failed write (errno set) ends it.
class FileSink : public TextSink {
 public:
  FileSink(FileSystem& fs, int fd, const std::function<bool()>& stop)
      : fs_(fs), fd_(fd), stop_(stop) {
    buffer_.reserve(kWriteBytes);
  }
  void put(const char* data, std::size_t size) override {
    buffer_.append(data, size);
    if (buffer_.size() >= kWriteBytes) flush();
  }
  // false with errno set when a write failed.
  bool flush() {
    if (stop_ && stop_()) throw WriteStopped();
    std::size_t done = failed_ == 0 ? 0 : buffer_.size();
    while (done < buffer_.size()) {
      const ssize_t n = fs_.write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed_ = errno;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
    if (failed_ != 0) errno = failed_;
    return failed_ == 0;
  }

 private:
  FileSystem& fs_;
  int fd_;
  const std::function<bool()>& stop_;
  std::string buffer_;
  int failed_ = 0;
};

}  // namespace

ResultFolder::ResultFolder(const std::string& path, FileSystem& fs) : fs_(fs), shown_(path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();

  // The missing parents, outermost first. Another run may make one at the
  // same time: a folder that is there by then is as good.
  for (std::size_t slash = p.find('/', 1); slash != std::string::npos;
       slash = p.find('/', slash + 1)) {
    const std::string prefix = p.substr(0, slash);
    if (prefix.back() == '/') continue;  // "//"
    struct stat st;
    bool folder = false;
    if (::stat(prefix.c_str(), &st) == 0) {
      folder = S_ISDIR(st.st_mode);
    } else if (errno == ENOENT && fs_.mkdir(prefix, 0777) == 0) {
      // Absolute, so that the clean-up finds it from anywhere.
      created_.push_back(real_path(prefix));
      continue;
    } else if (errno == EEXIST && ::stat(prefix.c_str(), &st) == 0) {
      folder = S_ISDIR(st.st_mode);
    } else {
      const std::string why = "cannot make the output folder " + shown_ + ": " + reason();
      discard();
      throw InputError(why);
    }
    if (!folder) {
      discard();
      throw InputError("cannot use " + shown_ + " as the output folder: " + prefix +
                       " is not a folder");
    }
  }

  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      discard();
      throw InputError("cannot use " + shown_ + " as the output folder: " + p + " is not a folder");
    }
    existed_ = true;
    target_ = real_path(p);
    mode_ = st.st_mode & 07777;
  } else if (errno == ENOENT) {
    const std::string parent = real_path(parent_of(p));
    if (!parent.empty()) {
      target_ = (parent == "/" ? "" : parent) + "/" + p.substr(p.rfind('/') + 1);
    }
    mode_ = folder_mode();
  }
  if (target_.empty()) {
    const std::string why = "cannot use the output folder " + shown_ + ": " + reason();
    discard();
    throw InputError(why);
  }
  if (target_ == "/") {
    discard();
    throw InputError("cannot use / as the output folder");
  }
  parent_ = parent_of(target_);
  const std::string base = target_.substr(target_.rfind('/') + 1);
  // Cut so that the fresh folder's name stays within the longest name of a
  // file (255 bytes on the usual file systems).
  prefix_ = "." + base.substr(0, 200) + ".korvel-";

  if (existed_) {
    auto refuse = [&](const std::string& why) {
      discard();
      throw InputError(why);
    };
    if (::access(target_.c_str(), W_OK) != 0) {
      refuse("cannot write to the output folder " + shown_ + ": " + reason());
    }
    // The swap would pull the working directory from under this process and
    // the shell that started it.
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) {
      const std::string here = real_path(cwd);
      if (here == target_ || here.compare(0, target_.size() + 1, target_ + "/") == 0) {
        refuse("cannot use " + shown_ +
               " as the output folder: it holds the working directory, "
               "and korvel replaces the output folder as a whole; give a folder of its own, "
               "such as --out results");
      }
    }
    std::vector<std::string> names;
    if (!entries(target_, names)) {
      refuse("cannot use the output folder " + shown_ + ": " + reason());
    }
    for (const std::string& n : names) {
      if (!korvels_own(n)) {
        refuse("cannot use " + shown_ + " as the output folder: it holds " + shown(n) +
               ", which korvel did not write, and korvel replaces the output folder as a "
               "whole; give a new folder or one that holds only korvel's results");
      }
    }
    struct stat up;
    if (::geteuid() != 0 && ::stat(parent_.c_str(), &up) == 0 && (up.st_mode & S_ISVTX) != 0 &&
        st.st_uid != ::geteuid() && up.st_uid != ::geteuid()) {
      refuse("cannot replace the output folder " + shown_ + ": it belongs to another user, in " +
             parent_ + ", where only an entry's owner may rename it");
    }
  }

  remove_leftovers();
  make_fresh_folder();
}

void ResultFolder::remove_leftovers() const {
  std::vector<std::string> names;
  if (!entries(parent_, names)) return;
  for (const std::string& n : names) {
    if (n.compare(0, prefix_.size(), prefix_) != 0) continue;
    const std::string dir = in_parent(n);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // A run that is alive holds the lock of its fresh folder.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::vector<std::string> foreign;
      remove_set(fs_, dir, foreign);
    }
    ::close(fd);
  }
}

void ResultFolder::make_fresh_folder() {
  for (int attempt = 0;; ++attempt) {
    std::string dir = in_parent(prefix_ + "XXXXXX");
    if (fs_.make_temporary_folder(dir) != 0) {
      const std::string why =
          existed_ ? "cannot write beside the output folder " + shown_ + ", in " + parent_ +
                         ", where korvel makes the new results before it swaps them in: " + reason()
                   : "cannot make the output folder " + shown_ + ": " + reason();
      discard();
      throw InputError(why);
    }
    const int fd = fs_.open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) {
      const std::string why = "cannot make the output folder " + shown_ + ": " + reason();
      fs_.rmdir(dir);
      discard();
      throw InputError(why);
    }
    // Another run's clean-up may take a fresh folder for a leftover in the
    // moment before it is locked: then it is gone, and another is made. (A
    // file system without locks leaves the folder unlocked, and then no run
    // removes it as a leftover.)
    const bool locked = ::flock(fd, LOCK_EX) == 0;
    struct stat mine;
    struct stat there;
    const bool ours = (locked || errno != EINTR) && ::fstat(fd, &mine) == 0 &&
                      ::stat(dir.c_str(), &there) == 0 && mine.st_ino == there.st_ino &&
                      mine.st_dev == there.st_dev;
    if (ours) {
      fresh_ = dir;
      fresh_fd_ = fd;
      if (fs_.fchmod(fd, mode_) == 0) return;
      const std::string why = "cannot make the output folder " + shown_ + ": " + reason();
      discard();
      throw InputError(why);
    }
    fs_.close(fd);
    if (attempt == 3) {
      discard();
      throw InputError("cannot make the output folder " + shown_ +
                       ": its fresh folder was removed by another run, four times over");
    }
  }
}

std::string ResultFolder::in_parent(const std::string& name) const {
  return (parent_ == "/" ? "" : parent_) + "/" + name;
}

std::string ResultFolder::unchanged() const {
  return existed_ ? shown_ + " keeps its earlier results" : "nothing was written";
}

std::vector<std::string> ResultFolder::commit(const std::vector<OutputFile>& files,
                                              const std::function<bool()>& stop) {
  auto fail = [&](const std::string& what) {
    const std::string why = what + ": " + reason() + "; " + unchanged();
    discard();
    throw WriteError(why);
  };
  try {
    for (const OutputFile& f : files) {
      const std::string path = fresh_ + "/" + f.name;
      const int fd = fs_.open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) fail("cannot write " + shown_ + "/" + f.name);
      written_.push_back(f.name);
      FileSink sink(fs_, fd, stop);
      try {
        f.write(sink);
      } catch (...) {
        fs_.close(fd);
        throw;
      }
      // Flushed to disk before the swap, so that after a crash the output
      // folder holds either the earlier set or the whole new one.
      int err = 0;
      if (!sink.flush() || fs_.fsync(fd) != 0) err = errno;
      if (fs_.close(fd) != 0 && err == 0) err = errno;
      if (err != 0) {
        errno = err;
        fail("cannot write " + shown_ + "/" + f.name);
      }
    }
    if (fs_.fsync(fresh_fd_) != 0) fail("cannot write " + shown_);
    if (stop && stop()) throw WriteStopped();
  } catch (const WriteStopped&) {
    discard();
    throw;
  } catch (const std::bad_alloc&) {
    discard();
    throw;
  }

  // From here the run is done: a signal no longer stops it.
  const std::string earlier = swap_in();
  committed_ = true;
  std::vector<std::string> warnings;
  // The parent records the swap on disk.
  const int up = ::open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (up < 0 || fs_.fsync(up) != 0) {
    warnings.push_back("the results are in " + shown_ + ", but " + parent_ +
                       " could not be flushed to disk (" + reason() +
                       "), so a crash of the system may undo the change");
  }
  if (up >= 0) ::close(up);
  if (!earlier.empty()) remove_earlier(earlier, warnings);
  fs_.close(fresh_fd_);
  fresh_fd_ = -1;
  fresh_.clear();
  return warnings;
}

std::string ResultFolder::swap_in() {
  for (int attempt = 0; attempt < kSwapAttempts; ++attempt) {
    if (fs_.exchange(fresh_, target_) == 0) return fresh_;
    if (errno == EINVAL) {
      // No swap on this file system: the earlier folder moves aside (over an
      // empty folder made for it), then the fresh one takes its place.
      std::string aside = in_parent(prefix_ + "XXXXXX");
      if (fs_.make_temporary_folder(aside) != 0) break;
      if (fs_.rename(target_, aside) == 0) {
        if (fs_.rename(fresh_, target_) == 0) return aside;
        const int err = errno;
        if (fs_.rename(aside, target_) != 0) {
          errno = err;
          const std::string why = "cannot put the results in " + shown_ + ": " + reason() +
                                  "; the earlier results are now in " + aside;
          discard();
          throw WriteError(why);
        }
        errno = err;
        break;
      }
      const int err = errno;
      fs_.rmdir(aside);
      errno = err;
    }
    if (errno != ENOENT) break;
    // No output folder yet: the fresh one becomes it. When another run has
    // just made it, it is swapped on the next attempt.
    if (fs_.rename(fresh_, target_) == 0) return "";
    if (errno != EEXIST && errno != ENOTEMPTY) break;
  }
  const std::string why =
      "cannot put the results in " + shown_ + ": " + reason() + "; " + unchanged();
  discard();
  throw WriteError(why);
}

void ResultFolder::remove_earlier(const std::string& earlier, std::vector<std::string>& warnings) {
  std::vector<std::string> foreign;
  if (!remove_set(fs_, earlier, foreign)) {
    warnings.push_back("the earlier results, moved to " + earlier + ", could not be removed (" +
                       reason() + "); a later run on the same folder removes them");
    return;
  }
  if (foreign.empty()) return;
  // Files that came into the output folder while the run was at work are not
  // korvel's to remove: the earlier folder is kept under a name of its own.
  std::string kept = target_ + ".earlier-XXXXXX";
  if (fs_.make_temporary_folder(kept) == 0 && fs_.rename(earlier, kept) == 0) {
    warnings.push_back(shown_ + " held " + shown(foreign.front()) +
                       (foreign.size() > 1 ? " and other files" : "") +
                       ", which korvel did not write, when the new results replaced it; that "
                       "earlier folder is kept as " +
                       kept);
    return;
  }
  fs_.rmdir(kept);
  warnings.push_back(shown_ + " held " + shown(foreign.front()) +
                     ", which korvel did not write, when the new results replaced it; that "
                     "earlier folder is kept as " +
                     earlier);
}

void ResultFolder::discard() {
  if (!committed_ && !fresh_.empty()) {
    for (const std::string& n : written_) fs_.unlink(fresh_ + "/" + n);
    fs_.rmdir(fresh_);
  }
  written_.clear();
  fresh_.clear();
  if (fresh_fd_ >= 0) fs_.close(fresh_fd_);
  fresh_fd_ = -1;
  if (!committed_) {
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) ::rmdir(it->c_str());
    created_.clear();
  }
}

}  // namespace korvel_cli
