// The output folder of korvel (see result_folder.h).
#include "result_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

namespace korvel_cli {
namespace {

// Bytes written to a file at a time.
constexpr std::size_t kWriteBytes = std::size_t{1} << 16;

// Attempts of the swap when other runs keep changing the output folder
// between its steps.
constexpr int kSwapAttempts = 100;

// Attempts at a fresh folder when other runs' clean-up keeps taking it in
// the moment between its making and its lock.
constexpr int kFreshAttempts = 100;

// The unique characters of a fresh folder's name: the run's own random
// number (kRunDigits lowercase hexadecimal digits) and a check of it and of
// the output folder's path (kCheckDigits more), so that only a folder that
// korvel made for this output folder has a name that passes; what its
// earlier set is called while it is moved aside.
constexpr std::size_t kRunDigits = 12;
constexpr std::size_t kCheckDigits = 8;
constexpr std::size_t kSuffixSize = kRunDigits + kCheckDigits;
const std::string kAsideTail = ".earlier";
const std::string kHiddenTail = ".korvel-";

// The mark of every folder that korvel makes beside the output folder, a file
// written first into it: "korvel fresh SUFFIX" (a run's new set) or "korvel
// earlier SUFFIX" (the set it replaces, marked in the output folder just
// before the swap), then the output folder's path, one line each. Only a
// folder whose name passes and whose mark names it and this output folder is
// repaired or removed; the output folder itself holds no mark once a run has
// ended.
const std::string kMarkName = ".korvel-folder";
constexpr std::size_t kMarkBytes = 8192;

// The longest output folder name that its hidden folders' names keep whole:
// ".NAME.korvel-SUFFIX.earlier" stays within 255 bytes, the longest name of a
// file on the usual file systems. A longer one is cut and the cut part
// replaced by its hash, so that two long names never share their folders.
constexpr std::size_t kWholeName = 255 - (1 + 8 + kSuffixSize + 8);
static_assert(kWholeName > 16, "room for the hash of a long name");

std::string reason() { return std::strerror(errno); }

// The errors that are faults of the system (the disk, the memory, the
// descriptors) rather than something about the folder the user gave.
bool system_fault(int err) {
  switch (err) {
    case EIO:
    case ENOSPC:
    case EDQUOT:
    case ENOMEM:
    case EMFILE:
    case ENFILE:
    case ENOLCK:
    case ESTALE:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

bool digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// The name of a file that korvel writes into an output folder, or that an
// earlier version left there while it wrote (".NAME.PID.K.tmp", and its
// writability probe ".korvel-probe.PID.K.tmp").
bool korvels_own(const std::string& name) {
  if (name == kMarkName) return true;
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

// What an entry is when it is not a plain file: "a folder" and the like; ""
// for a plain file, or for one that is gone. korvel writes plain files only,
// so a folder named like one of its files is the user's.
std::string not_a_file(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return "";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  return "a special file";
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

// Removes korvel's own files of a folder, its mark last (so that a run
// stopped in between leaves a folder that the next run still knows), and
// then the folder. Entries that are not korvel's (by their name or their
// kind) stay, and so do the mark and the folder then; they are listed in
// foreign. False (errno set) when a removal fails.
bool remove_set(FileSystem& fs, const std::string& dir, std::vector<std::string>& foreign) {
  std::vector<std::string> names;
  if (!entries(dir, names)) return errno == ENOENT;  // another run removed it first
  bool marked = false;
  for (const std::string& n : names) {
    const std::string path = dir + "/" + n;
    if (!korvels_own(n) || !not_a_file(path).empty()) {
      foreign.push_back(n);
    } else if (n == kMarkName) {
      marked = true;
    } else if (fs.unlink(path) != 0 && errno != ENOENT) {
      return false;
    }
  }
  if (!foreign.empty()) return true;
  if (marked && fs.unlink(dir + "/" + kMarkName) != 0 && errno != ENOENT) return false;
  return fs.rmdir(dir) == 0 || errno == ENOENT;
}

// Opens a folder (not through a symbolic link) and takes its lock without
// waiting; -1 when it is gone, is no folder, or a live run holds its lock.
int lock_folder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The target of a symbolic link at path that leads nowhere, or "" when path
// is no such link.
std::string dangling_target(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return "";
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return "";
  char target[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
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

std::string base_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string without_trailing_slashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The absolute path of the folder that path names, whether it exists or not:
// through symbolic links, also one that leads to a folder that is missing
// (as a run stopped in the middle of its swap leaves it); "" when its parent
// is missing too, or the links go round.
std::string located(const std::string& path) {
  std::string at = without_trailing_slashes(path);
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st;
    if (::stat(at.c_str(), &st) == 0) return real_path(at);
    if (errno != ENOENT) return "";
    char link[PATH_MAX];
    const ssize_t n = ::readlink(at.c_str(), link, sizeof link - 1);
    if (n < 0) {
      const std::string base = base_of(at);
      const std::string parent = real_path(parent_of(at));
      if (parent.empty() || base.empty() || base == "." || base == "..") return "";
      return (parent == "/" ? "" : parent) + "/" + base;
    }
    const std::string to = without_trailing_slashes(std::string(link, static_cast<std::size_t>(n)));
    at = to[0] == '/' ? to : parent_of(at) + "/" + to;
  }
  return "";
}

// The permissions of a plain new folder: 0777 less the umask.
mode_t folder_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0777 & ~mask;
}

// The FNV-1a hash of text (Fowler, Noll and Vo), as hexadecimal digits: the
// low ones, as many as asked (at most 16).
std::string hash_digits(const std::string& text, std::size_t digits) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return std::string(hex + 16 - digits);
}

// The part of the output folder's name in its hidden folders' names: all of
// it up to kWholeName bytes, else its start and the hash of the whole.
std::string hidden_base(const std::string& base) {
  if (base.size() <= kWholeName) return base;
  return base.substr(0, kWholeName - 16) + hash_digits(base, 16);
}

// The check digits of a run's number for the output folder at target.
std::string suffix_check(const std::string& target, const std::string& run) {
  return hash_digits(target + '\0' + run, kCheckDigits);
}

bool hex_digits(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A fresh run's number, from the system's random source.
std::string run_number() {
  std::random_device source;
  const std::uint64_t r = (static_cast<std::uint64_t>(source()) << 32) ^ source();
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(r));
  return std::string(hex + 16 - kRunDigits);
}

// Whether a folder holds a set of results: any of korvel's result files.
bool holds_set(const std::string& dir) {
  std::vector<std::string> names;
  if (!entries(dir, names)) return false;
  for (const std::string& n : names) {
    for (const char* r : kResultNames) {
      if (n == r && not_a_file(dir + "/" + n).empty()) return true;
    }
  }
  return false;
}


bool is_mount_point(const std::string& dir, const struct stat& st, const std::string& parent) {
  struct stat up;
  if (::stat(parent.c_str(), &up) == 0 && up.st_dev != st.st_dev) return true;
#if defined(STATX_ATTR_MOUNT_ROOT)
  // A bind mount of a folder of the same file system has its parent's device.
  struct statx x;
  if (::statx(AT_FDCWD, dir.c_str(), 0, STATX_BASIC_STATS, &x) == 0 &&
      (x.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
      (x.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) {
    return true;
  }
#else
  (void)dir;
#endif
  return false;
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
  const std::string p = without_trailing_slashes(path);
  // First the set that a run stopped in the middle of its swap left beside
  // the folder, should the folder be missing or hold no results: that also
  // mends a symbolic link that leads to the missing folder.
  recover_at(located(p));

  // A symbolic link that leads nowhere is refused rather than followed to
  // make its target: a link into a file system that is not mounted (a disk,
  // a network share) dangles too, and results made at its target would land
  // on the file system under the mount point.
  auto refuse_dangling = [&](const std::string& link, const std::string& target) {
    refuse("cannot use " + shown_ + " as the output folder: " +
           (link == p ? std::string("it") : link) + " is a symbolic link to " + target +
           ", which does not exist; make that folder first, or give --out another folder");
  };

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
    } else if (errno == ENOENT && !dangling_target(prefix).empty()) {
      refuse_dangling(prefix, dangling_target(prefix));
    } else if (errno == ENOENT && fs_.mkdir(prefix, 0777) == 0) {
      // Absolute, so that the clean-up finds it from anywhere.
      created_.push_back(real_path(prefix));
      continue;
    } else if (errno == EEXIST && ::stat(prefix.c_str(), &st) == 0) {
      folder = S_ISDIR(st.st_mode);
    } else {
      refuse_for("cannot make the output folder " + shown_ + ": " + reason());
    }
    if (!folder) {
      refuse("cannot use " + shown_ + " as the output folder: " + prefix + " is not a folder");
    }
  }

  struct stat st;
  std::string target;
  if (::stat(p.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      refuse("cannot use " + shown_ + " as the output folder: " + p + " is not a folder");
    }
    existed_ = true;
    target = real_path(p);
    mode_ = st.st_mode & 07777;
  } else if (errno == ENOENT) {
    const std::string link = dangling_target(p);
    if (!link.empty()) refuse_dangling(p, link);
    target = located(p);
    mode_ = folder_mode();
  }
  if (target.empty()) refuse_for("cannot use the output folder " + shown_ + ": " + reason());
  if (target == "/") refuse("cannot use / as the output folder");
  place(target);
  held_set_ = existed_ && holds_set(target_);
  if (existed_) check_existing(st);
  remove_leftovers();
  make_fresh_folder();
}

ResultFolder::ResultFolder(const std::string& path, FileSystem& fs, Recovery) : fs_(fs), shown_(path) {
  recover_at(located(path));
}

std::vector<std::string> ResultFolder::recover(const std::string& path, FileSystem& fs) {
  const ResultFolder folder(path, fs, Recovery{});
  return folder.notices_;
}

void ResultFolder::place(const std::string& target) {
  target_ = target;
  parent_ = parent_of(target_);
  prefix_ = "." + hidden_base(base_of(target_)) + kHiddenTail;
}

void ResultFolder::recover_at(const std::string& target) {
  if (target.empty() || target == "/") return;
  place(target);
  struct stat st;
  if (::lstat(target_.c_str(), &st) == 0 && !(S_ISDIR(st.st_mode) && !holds_set(target_))) return;
  restore_stopped_swap();
}

void ResultFolder::refuse(const std::string& why) {
  discard();
  throw InputError(why);
}

void ResultFolder::refuse_for(const std::string& why) {
  const int err = errno;
  discard();
  if (system_fault(err)) throw WriteError(why + "; " + unchanged());
  throw InputError(why);
}

void ResultFolder::check_existing(const struct stat& st) {
  if (::access(target_.c_str(), W_OK) != 0) {
    refuse_for("cannot write to the output folder " + shown_ + ": " + reason());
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
  // A mount point cannot be renamed: the swap would fail once the run is done.
  if (is_mount_point(target_, st, parent_)) {
    refuse("cannot use " + shown_ +
           " as the output folder: it is a mount point, and korvel replaces the output folder "
           "as a whole, which a mount point cannot be; give a folder inside it, such as " +
           shown_ + "/results");
  }
  std::vector<std::string> names;
  if (!entries(target_, names)) {
    refuse_for("cannot use the output folder " + shown_ + ": " + reason());
  }
  for (const std::string& n : names) {
    const std::string kind = not_a_file(target_ + "/" + n);
    if (!korvels_own(n) || !kind.empty()) {
      refuse("cannot use " + shown_ + " as the output folder: it holds " + shown(n) +
             (kind.empty() ? "" : ", " + kind) +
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

ResultFolder::Hidden ResultFolder::hidden_kind(const std::string& name,
                                               std::string* suffix) const {
  if (name.compare(0, prefix_.size(), prefix_) != 0) return Hidden::kOther;
  const std::string rest = name.substr(prefix_.size());
  if (rest.size() >= kSuffixSize) {
    const std::string run = rest.substr(0, kRunDigits);
    const std::string check = rest.substr(kRunDigits, kCheckDigits);
    const std::string tail = rest.substr(kSuffixSize);
    if (hex_digits(run + check) && check == suffix_check(target_, run) &&
        (tail.empty() || tail == kAsideTail)) {
      *suffix = rest.substr(0, kSuffixSize);
      return tail.empty() ? Hidden::kFresh : Hidden::kAside;
    }
  }
  return Hidden::kLookalike;
}

std::string ResultFolder::mark_text(Mark mark, const std::string& suffix) const {
  return std::string("korvel ") + (mark == Mark::kFresh ? "fresh " : "earlier ") + suffix + "\n" +
         target_ + "\n";
}

ResultFolder::Mark ResultFolder::mark_of(const std::string& dir,
                                         const std::string& suffix) const {
  const int fd = ::open((dir + "/" + kMarkName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Mark::kNone;
  char text[kMarkBytes];
  std::size_t size = 0;
  for (;;) {
    const ssize_t n = ::read(fd, text + size, sizeof text - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
    if (size == sizeof text) break;
  }
  ::close(fd);
  const std::string found(text, size);
  if (found == mark_text(Mark::kFresh, suffix)) return Mark::kFresh;
  if (found == mark_text(Mark::kEarlier, suffix)) return Mark::kEarlier;
  return Mark::kNone;
}

bool ResultFolder::write_mark(const std::string& dir, Mark mark, bool flush) {
  const int fd =
      fs_.open(dir + "/" + kMarkName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const std::string text = mark_text(mark, suffix_);
  bool done = fs_.write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (done && flush) done = fs_.fsync(fd) == 0;
  const int err = errno;
  if (fs_.close(fd) != 0) done = false;
  errno = err;
  return done;
}

void ResultFolder::clear_mark(const std::string& dir) {
  const int err = errno;
  fs_.unlink(dir + "/" + kMarkName);
  errno = err;
}

void ResultFolder::restore_stopped_swap() {
  std::vector<std::string> names;
  if (!entries(parent_, names)) return;
  // Every complete set that a stopped swap left, locked while one is chosen:
  // the new set of a pair (complete before the swap began, so newer than its
  // earlier one), else an earlier set alone (its pair was put in place, or
  // removed by its run after a failed swap, or its run was stopped before it
  // removed it); among several, the last written (an earlier set is marked,
  // and so written, as it leaves the output folder).
  struct Left {
    std::string dir;
    bool fresh;
    struct timespec written;
  };
  std::vector<Left> left;
  std::vector<int> locks;
  auto consider = [&](const std::string& dir, bool fresh, int fd) {
    locks.push_back(fd);
    struct stat st;
    if (::fstat(fd, &st) == 0) left.push_back({dir, fresh, st.st_mtim});
  };
  for (const std::string& n : names) {
    std::string suffix;
    const Hidden kind = hidden_kind(n, &suffix);
    const std::string dir = in_parent(n);
    if (kind == Hidden::kAside) {
      const int aside = lock_folder(dir);
      if (aside < 0) continue;  // a live run is moving it
      const std::string fresh = in_parent(prefix_ + suffix);
      if (!exists(fresh)) {
        if (mark_of(dir, suffix) == Mark::kEarlier) consider(dir, false, aside);
        else ::close(aside);
        continue;
      }
      locks.push_back(aside);
      const int from = lock_folder(fresh);
      if (from < 0) continue;
      if (mark_of(fresh, suffix) == Mark::kFresh) consider(fresh, true, from);
      else ::close(from);
    } else if (kind == Hidden::kFresh && !exists(dir + kAsideTail)) {
      const int fd = lock_folder(dir);
      if (fd < 0) continue;
      if (mark_of(dir, suffix) == Mark::kEarlier) consider(dir, false, fd);
      else ::close(fd);
    }
  }
  const Left* best = nullptr;
  for (const Left& l : left) {
    if (best == nullptr || l.fresh > best->fresh ||
        (l.fresh == best->fresh &&
         (l.written.tv_sec > best->written.tv_sec ||
          (l.written.tv_sec == best->written.tv_sec &&
           l.written.tv_nsec > best->written.tv_nsec)))) {
      best = &l;
    }
  }
  if (best != nullptr) {
    const bool missing = !exists(target_);
    const std::string what = best->fresh ? "its new results" : "the earlier results";
    // An output folder without results (made anew, as by a wrapper's
    // mkdir -p) is replaced by the set, once korvel's own files that are no
    // result (a mark, the temporary files of earlier versions) are gone.
    if (!missing) {
      std::vector<std::string> inside;
      entries(target_, inside);
      for (const std::string& n : inside) {
        if (korvels_own(n) && not_a_file(target_ + "/" + n).empty()) fs_.unlink(target_ + "/" + n);
      }
    }
    if (fs_.rename(best->dir, target_) == 0) {
      clear_mark(target_);
      notices_.push_back(
          shown_ +
          (missing ? " was missing, as a run stopped in the middle of its swap leaves it; "
                   : " held no results, and a run stopped in the middle of its swap had left ") +
          (missing ? what + ", complete in " + best->dir + ", are back in " + shown_
                   : what + " complete in " + best->dir + ": they are back in " + shown_));
      const int up = ::open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (up >= 0) {
        fs_.fsync(up);
        ::close(up);
      }
    } else {
      notices_.push_back(shown_ + (missing ? " is missing" : " holds no results") +
                         ", and a run stopped in the middle of its swap left " + what +
                         " complete in " + best->dir + ", which korvel could not put back (" +
                         reason() + "); they stay there");
    }
  }
  for (int fd : locks) ::close(fd);
}

void ResultFolder::remove_leftovers() {
  std::vector<std::string> names;
  if (!entries(parent_, names)) return;
  const bool set_there = holds_set(target_);
  std::vector<std::string> alone;
  for (const std::string& n : names) {
    std::string suffix;
    const Hidden kind = hidden_kind(n, &suffix);
    const std::string dir = in_parent(n);
    struct stat st;
    // korvel makes folders only; a file or link of that name is the user's.
    if (kind == Hidden::kOther || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      continue;
    }
    // A run that is alive holds the lock of its folders.
    const int fd = lock_folder(dir);
    if (fd < 0) continue;
    const Mark mark = kind == Hidden::kLookalike ? Mark::kNone : mark_of(dir, suffix);
    std::vector<std::string> inside;
    if (mark == Mark::kNone) {
      // Of the folders korvel names so, only one whose run was stopped as it
      // began to mark it holds no more than the mark in the making.
      entries(dir, inside);
      const bool unmarked_fresh =
          kind != Hidden::kLookalike && (inside.empty() || (inside.size() == 1 && inside[0] == kMarkName));
      if (unmarked_fresh) {
        if (!inside.empty()) fs_.unlink(dir + "/" + kMarkName);
        fs_.rmdir(dir);
      } else {
        alone.push_back(shown(n));
      }
    } else if (set_there || !(mark == Mark::kEarlier || exists(in_parent(prefix_ + suffix + kAsideTail)))) {
      // With no results in the output folder, the complete sets of a stopped
      // swap wait for a run that can put one back.
      std::vector<std::string> foreign;
      remove_set(fs_, dir, foreign);
    }
    ::close(fd);
  }
  if (!alone.empty()) {
    std::sort(alone.begin(), alone.end());
    std::string list;
    for (std::size_t i = 0; i < alone.size(); ++i) {
      list += (i == 0 ? "" : i + 1 == alone.size() ? " and " : ", ") + alone[i];
    }
    notices_.push_back("beside " + shown_ + ", " + list + (alone.size() == 1 ? " is" : " are") +
                       " named like the folders that korvel makes there but " +
                       (alone.size() == 1 ? "does" : "do") +
                       " not carry their mark, so korvel leaves " +
                       (alone.size() == 1 ? "it" : "them") + " alone");
  }
}

void ResultFolder::make_fresh_folder() {
  for (int attempt = 1;; ++attempt) {
    const std::string run = run_number();
    const std::string dir = in_parent(prefix_ + run + suffix_check(target_, run));
    if (fs_.mkdir(dir, 0700) != 0) {
      // Another run's number, by a chance of one in 2^48.
      if (errno == EEXIST && attempt < kFreshAttempts) continue;
      refuse_for(existed_ ? "cannot write beside the output folder " + shown_ + ", in " + parent_ +
                                ", where korvel makes the new results before it swaps them in: " +
                                reason()
                          : "cannot make the output folder " + shown_ + ": " + reason());
    }
    // Another run's clean-up may take the folder for a stopped run's
    // leftover in the moment before it is locked (it is empty and unlocked
    // then): it is gone then, or no longer the folder made here, and another
    // is made. (A file system without locks leaves the folder unlocked, and
    // then no run removes it as a leftover once it is marked.)
    const int fd = fs_.open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0 && errno != ENOENT) {
      const std::string why = "cannot make the output folder " + shown_ + ": " + reason();
      fs_.rmdir(dir);
      refuse_for(why);
    }
    if (fd >= 0) {
      const bool locked = ::flock(fd, LOCK_EX) == 0;
      struct stat mine;
      struct stat there;
      const bool ours = (locked || errno != EINTR) && ::fstat(fd, &mine) == 0 &&
                        ::stat(dir.c_str(), &there) == 0 && mine.st_ino == there.st_ino &&
                        mine.st_dev == there.st_dev;
      if (ours) {
        fresh_ = dir;
        suffix_ = dir.substr(dir.size() - kSuffixSize);
        fresh_fd_ = fd;
        if (fs_.fchmod(fd, mode_) != 0) {
          refuse_for("cannot make the output folder " + shown_ + ": " + reason());
        }
        // The mark first, so that no run takes the folder for another's.
        written_.push_back(kMarkName);
        if (!write_mark(fresh_, Mark::kFresh, true)) {
          refuse_for("cannot make the output folder " + shown_ + ": " + reason());
        }
        return;
      }
      fs_.close(fd);
    }
    if (attempt == kFreshAttempts) {
      refuse("cannot make the output folder " + shown_ + ": its fresh folder was removed by "
             "other runs " + std::to_string(kFreshAttempts) + " times over");
    }
  }
}

std::string ResultFolder::in_parent(const std::string& name) const {
  return (parent_ == "/" ? "" : parent_) + "/" + name;
}

std::string ResultFolder::unchanged() const {
  return held_set_ ? shown_ + " keeps its earlier results" : "nothing was written";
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
  // The new set's mark has done its work.
  clear_mark(target_);
  std::vector<std::string> warnings;
  warnings.swap(late_);
  // The parent records the swap on disk.
  const int up = ::open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (up < 0 || fs_.fsync(up) != 0) {
    warnings.push_back("the results are in " + shown_ + ", but " + parent_ +
                       " could not be flushed to disk (" + reason() +
                       "), so a crash of the system may undo the change");
  }
  if (up >= 0) ::close(up);
  if (!earlier.empty()) remove_earlier(earlier, warnings);
  if (earlier_fd_ >= 0) ::close(earlier_fd_);
  earlier_fd_ = -1;
  fs_.close(fresh_fd_);
  fresh_fd_ = -1;
  fresh_.clear();
  return warnings;
}

void ResultFolder::fail_swap(const std::string& where) {
  const std::string why = "cannot put the results in " + shown_ + ": " + reason() + "; " + where;
  discard();
  throw WriteError(why);
}

std::string ResultFolder::swap_in() {
  for (int attempt = 0; attempt < kSwapAttempts; ++attempt) {
    // The earlier set is marked as it leaves, so that a run stopped before it
    // has removed it leaves a folder that the next run knows (where there is
    // no output folder the mark has nowhere to go, and needs none). The new
    // set's own mark leaves the output folder once the set is in place.
    write_mark(target_, Mark::kEarlier, false);
    if (can_exchange_) {
      if (fs_.exchange(fresh_, target_) == 0) return fresh_;
      if (errno == EINVAL) {
        can_exchange_ = false;
      } else if (errno != ENOENT) {
        break;
      }
    }
    if (!can_exchange_) {
      std::string earlier;
      const Steps done = swap_in_steps(&earlier);
      if (done == Steps::kDone) return earlier;
      if (done == Steps::kAgain) continue;
    }
    // No output folder (any more): the fresh one becomes it. When another run
    // has just made it, it is swapped on the next attempt.
    if (fs_.rename(fresh_, target_) == 0) return "";
    if (errno != EEXIST && errno != ENOTEMPTY) break;
  }
  clear_mark(target_);
  fail_swap(unchanged());
}

ResultFolder::Steps ResultFolder::swap_in_steps(std::string* earlier) {
  // The earlier set is locked where it is, so that no other run takes it for
  // the leftover of a stopped run while it is aside.
  const int fd = ::open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Steps::kNoTarget;
    fail_swap(unchanged());
  }
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct stat held;
  struct stat there;
  if (::fstat(fd, &held) != 0 || ::lstat(target_.c_str(), &there) != 0 ||
      held.st_ino != there.st_ino || held.st_dev != there.st_dev) {
    ::close(fd);
    return Steps::kAgain;
  }
  const std::string aside = fresh_ + kAsideTail;
  if (fs_.rename(target_, aside) != 0) {
    const int err = errno;
    clear_mark(target_);
    ::close(fd);
    errno = err;
    if (err == ENOENT) return Steps::kNoTarget;
    fail_swap(unchanged());
  }
  if (fs_.rename(fresh_, target_) == 0) {
    // The earlier set takes the fresh folder's name, as after a swap, so that
    // a stopped run leaves it as any other leftover.
    *earlier = fs_.rename(aside, fresh_) == 0 ? fresh_ : aside;
    earlier_fd_ = fd;
    return Steps::kDone;
  }
  const int err = errno;
  if (err == EEXIST || err == ENOTEMPTY) {
    // Another run put its set in place between the two steps: the earlier
    // set is older than that one, and no message has named it.
    remove_earlier(aside, late_);
    ::close(fd);
    return Steps::kAgain;
  }
  if (fs_.rename(aside, target_) == 0) {
    clear_mark(target_);
    ::close(fd);
    errno = err;
    fail_swap(unchanged());
  }
  const std::string kept = keep(aside);
  ::close(fd);
  errno = err;
  fail_swap("the earlier results are now in " + (kept.empty() ? aside : kept));
}

std::string ResultFolder::keep(const std::string& dir) {
  std::string kept = target_ + ".earlier-" + suffix_;
  if (fs_.rename(dir, kept) != 0) {
    kept = target_ + ".earlier-XXXXXX";
    if (fs_.make_temporary_folder(kept) != 0) return "";
    if (fs_.rename(dir, kept) != 0) {
      fs_.rmdir(kept);
      return "";
    }
  }
  // What is kept is the user's now.
  clear_mark(kept);
  return kept;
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
  const std::string kept = keep(earlier);
  warnings.push_back(shown_ + " held " + shown(foreign.front()) +
                     (foreign.size() > 1 ? " and other files" : "") +
                     ", which korvel did not write, when the new results replaced it; that "
                     "earlier folder is kept as " +
                     (kept.empty() ? earlier : kept));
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
  if (earlier_fd_ >= 0) ::close(earlier_fd_);
  earlier_fd_ = -1;
  if (!committed_) {
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) ::rmdir(it->c_str());
    created_.clear();
  }
}

}  // namespace korvel_cli
