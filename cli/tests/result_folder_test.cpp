// korvel's output folder: the results replace it as one set, under every
// fault of the file system that the writer can meet, with concurrent runs, and
// after runs that were killed; and what it refuses to replace.
#include "result_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace korvel_cli {
namespace {

namespace fs = std::filesystem;

// A private scratch folder.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "korvel-folder-test-XXXXXX").string();
    if (::mkdtemp(&tmpl[0]) == nullptr) std::abort();
    dir_ = tmpl;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir_, ignored);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The entries of a folder and their content ("name=content"), sorted.
std::vector<std::string> contents(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    out.push_back(e.is_directory() ? name + "/" : name + "=" + slurp(e.path()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

OutputFile file(const std::string& name, const std::string& text) {
  return {name, [text](TextSink& out) { out.put(text); }};
}

const std::vector<OutputFile> kNewSet = {file("purity.tsv", "new purity\n"),
                                         file("tumor_expression.tsv", "new tumor\n"),
                                         file("genes.tsv", "new genes\n")};
const std::vector<std::string> kNewContents = {"genes.tsv=new genes\n", "purity.tsv=new purity\n",
                                               "tumor_expression.tsv=new tumor\n"};
const std::vector<std::string> kOldContents = {"fit.tsv=old fit\n", "genes.tsv=old genes\n",
                                               "purity.tsv=old purity\n",
                                               "tumor_expression.tsv=old tumor\n"};

void write_old_set(const fs::path& out) {
  fs::create_directories(out);
  std::ofstream(out / "purity.tsv") << "old purity\n";
  std::ofstream(out / "tumor_expression.tsv") << "old tumor\n";
  std::ofstream(out / "genes.tsv") << "old genes\n";
  std::ofstream(out / "fit.tsv") << "old fit\n";
}

bool never() { return false; }

TEST(ResultFolder, MakesMissingParentsAndReplacesTheSetAsAWhole) {
  Scratch s;
  const fs::path out = s.dir() / "a" / "b";
  {
    ResultFolder folder(out.string());
    EXPECT_FALSE(fs::exists(out));  // the set appears only when it is complete
    EXPECT_EQ(folder.commit({file("purity.tsv", "x\n"), file("fit.tsv", "f\n")}, never),
              std::vector<std::string>{});
  }
  EXPECT_EQ(contents(out), (std::vector<std::string>{"fit.tsv=f\n", "purity.tsv=x\n"}));
  EXPECT_EQ(names(s.dir() / "a"), std::vector<std::string>{"b"});

  // A second run's set replaces the first one whole: no fit.tsv of the first
  // stays beside it.
  {
    ResultFolder folder(out.string() + "/");
    folder.commit(kNewSet, never);
  }
  EXPECT_EQ(contents(out), kNewContents);
  EXPECT_EQ(names(s.dir() / "a"), std::vector<std::string>{"b"});
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::owner_all, fs::perms::owner_all);
}

TEST(ResultFolder, ARunThatWritesNothingLeavesNothing) {
  Scratch s;
  const fs::path out = s.dir() / "new" / "deeper";
  {
    ResultFolder folder(out.string());
    EXPECT_EQ(folder.unchanged(), "nothing was written");
  }
  EXPECT_EQ(names(s.dir()), std::vector<std::string>{});

  write_old_set(s.dir() / "kept");
  {
    ResultFolder folder((s.dir() / "kept").string());
    EXPECT_EQ(folder.unchanged(), (s.dir() / "kept").string() + " keeps its earlier results");
  }
  EXPECT_EQ(contents(s.dir() / "kept"), kOldContents);
  EXPECT_EQ(names(s.dir()), std::vector<std::string>{"kept"});
}

std::string refusal(const std::string& path) {
  try {
    ResultFolder folder(path);
  } catch (const InputError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(ResultFolder, RefusesWhatItMustNotReplace) {
  Scratch s;
  const std::string d = s.dir().string();
  std::ofstream(s.dir() / "file") << "x";
  EXPECT_EQ(refusal(d + "/file"),
            "cannot use " + d + "/file as the output folder: " + d + "/file is not a folder");
  EXPECT_EQ(refusal(d + "/file/sub"),
            "cannot use " + d + "/file/sub as the output folder: " + d + "/file is not a folder");

  // A folder with a file that korvel did not write.
  write_old_set(s.dir() / "mixed");
  std::ofstream(s.dir() / "mixed" / "notes.txt") << "mine";
  EXPECT_EQ(
      refusal(d + "/mixed"),
      "cannot use " + d +
          "/mixed as the output folder: it holds \"notes.txt\", which "
          "korvel did not write, and korvel replaces the output folder as a whole; give a new "
          "folder or one that holds only korvel's results");

  // The working directory, or a folder that holds it.
  fs::create_directories(s.dir() / "here" / "inside");
  const fs::path previous = fs::current_path();
  fs::current_path(s.dir() / "here" / "inside");
  const std::string here = refusal(".");
  const std::string above = refusal(d + "/here");
  fs::current_path(previous);
  EXPECT_EQ(here,
            "cannot use . as the output folder: it holds the working directory, and "
            "korvel replaces the output folder as a whole; give a folder of its own, such "
            "as --out results");
  EXPECT_NE(above.find("it holds the working directory"), std::string::npos) << above;
  EXPECT_EQ(refusal("/"), "cannot use / as the output folder");

  // A folder named like one of korvel's files is the user's, not a result.
  fs::create_directories(s.dir() / "results" / "purity.tsv");
  EXPECT_EQ(refusal(d + "/results"),
            "cannot use " + d +
                "/results as the output folder: it holds \"purity.tsv\", a folder, which korvel "
                "did not write, and korvel replaces the output folder as a whole; give a new "
                "folder or one that holds only korvel's results");

  // A symbolic link that leads nowhere, as the folder or on its way; the
  // link stays as it was, and nothing is made beside it.
  fs::create_directory(s.dir() / "links");
  fs::create_symlink(s.dir() / "unmounted" / "results", s.dir() / "links" / "out");
  EXPECT_EQ(refusal(d + "/links/out"),
            "cannot use " + d + "/links/out as the output folder: it is a symbolic link to " + d +
                "/unmounted/results, which does not exist; make that folder first, or give "
                "--out another folder");
  EXPECT_EQ(refusal(d + "/links/out/sub"),
            "cannot use " + d + "/links/out/sub as the output folder: " + d +
                "/links/out is a symbolic link to " + d +
                "/unmounted/results, which does not exist; make that folder first, or give "
                "--out another folder");
  EXPECT_EQ(names(s.dir() / "links"), std::vector<std::string>{"out"});
  EXPECT_TRUE(fs::is_symlink(s.dir() / "links" / "out"));
  EXPECT_FALSE(fs::exists(s.dir() / "unmounted"));

  if (::geteuid() != 0) {
    fs::create_directory(s.dir() / "locked");
    ::chmod((s.dir() / "locked").c_str(), 0555);
    EXPECT_EQ(refusal(d + "/locked"),
              "cannot write to the output folder " + d + "/locked: Permission denied");
    EXPECT_EQ(refusal(d + "/locked/sub"),
              "cannot make the output folder " + d + "/locked/sub: Permission denied");
    ::chmod((s.dir() / "locked").c_str(), 0755);
  }
}

// A mount point cannot be renamed, so korvel refuses one before the fit.
// The shell tests mount a tmpfs where a user namespace allows it; this one
// takes the machine's own /dev/shm, a tmpfs that everyone may write to,
// where it is a file system of its own.
TEST(ResultFolder, RefusesAMountPoint) {
  struct stat shm, dev;
  if (::stat("/dev/shm", &shm) != 0 || ::stat("/dev", &dev) != 0 || shm.st_dev == dev.st_dev ||
      ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no writable /dev/shm of its own file system";
  }
  EXPECT_EQ(refusal("/dev/shm"),
            "cannot use /dev/shm as the output folder: it is a mount point, and korvel replaces "
            "the output folder as a whole, which a mount point cannot be; give a folder inside "
            "it, such as /dev/shm/results");
}

TEST(ResultFolder, TakesAFolderWithWhatAnEarlierKorvelLeftInIt) {
  Scratch s;
  const fs::path out = s.dir() / "out";
  write_old_set(out);
  std::ofstream(out / ".purity.tsv.4242.0.tmp") << "half";
  std::ofstream(out / ".korvel-probe.4242.1.tmp") << "";
  {
    ResultFolder folder(out.string());
    folder.commit(kNewSet, never);
  }
  EXPECT_EQ(contents(out), kNewContents);
  EXPECT_EQ(names(s.dir()), std::vector<std::string>{"out"});
}

// A fault of the file system: the nth call (from 1) of one of its calls
// fails with the given errno, and with every = true every call from then on.
struct Fault {
  const char* call;
  int nth;
  int err;
  bool every;
};

// A file-system layer with faults.
class FaultyFileSystem : public FileSystem {
 public:
  explicit FaultyFileSystem(std::vector<Fault> faults) : faults_(std::move(faults)) {}

  int mkdir(const std::string& p, mode_t m) override {
    return fault("mkdir") ? -1 : FileSystem::mkdir(p, m);
  }
  int make_temporary_folder(std::string& p) override {
    return fault("make_temporary_folder") ? -1 : FileSystem::make_temporary_folder(p);
  }
  int open(const std::string& p, int flags, mode_t m) override {
    return fault("open") ? -1 : FileSystem::open(p, flags, m);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    return fault("write") ? -1 : FileSystem::write(fd, data, size);
  }
  int fsync(int fd) override { return fault("fsync") ? -1 : FileSystem::fsync(fd); }
  int close(int fd) override {
    // The descriptor is released however close ends, as on Linux.
    const int r = FileSystem::close(fd);
    return fault("close") ? -1 : r;
  }
  int exchange(const std::string& a, const std::string& b) override {
    return fault("exchange") ? -1 : FileSystem::exchange(a, b);
  }
  int rename(const std::string& from, const std::string& to) override {
    return fault("rename") ? -1 : FileSystem::rename(from, to);
  }
  int unlink(const std::string& p) override { return fault("unlink") ? -1 : FileSystem::unlink(p); }
  int rmdir(const std::string& p) override { return fault("rmdir") ? -1 : FileSystem::rmdir(p); }

 private:
  bool fault(const std::string& call) {
    const int n = ++calls_[call];
    for (const Fault& f : faults_) {
      if (call == f.call && (n == f.nth || (f.every && n > f.nth))) {
        errno = f.err;
        return true;
      }
    }
    return false;
  }

  std::vector<Fault> faults_;
  std::map<std::string, int> calls_;
};

struct FaultCase {
  const char* name;
  std::vector<Fault> faults;
  bool earlier_set;  // the output folder holds a set before the run
  // The WriteError's message ("" when the commit succeeds), with OUT for the
  // folder; and the warning after a successful commit.
  const char* error;
  const char* warning;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// No swap on this file system: every exchange fails so.
const Fault kNoSwap = {"exchange", 1, EINVAL, true};

// In each, a run marks its fresh folder (opened after the folder itself;
// open, write, fsync, close), writes three files into it (open, write,
// fsync, close each; then the folder's fsync), marks the earlier set (open,
// write, close), swaps it in (exchange; rename when there is no output
// folder yet, or without a swap three renames: the earlier folder aside, the
// fresh one in, the earlier one to the fresh one's name), removes the new
// set's mark (the first unlink), flushes the parent (the sixth fsync), and
// removes the earlier set (unlink each, rmdir).
const FaultCase kFaults[] = {
    {"open_second_file",
     {{"open", 4, EACCES, false}},
     true,
     "cannot write OUT/tumor_expression.tsv: Permission denied; OUT keeps its earlier results",
     ""},
    {"disk_full",
     {{"write", 2, ENOSPC, false}},
     true,
     "cannot write OUT/purity.tsv: No space left on device; OUT keeps its earlier results",
     ""},
    {"fsync_third_file",
     {{"fsync", 4, EIO, false}},
     true,
     "cannot write OUT/genes.tsv: Input/output error; OUT keeps its earlier results",
     ""},
    {"close_file",
     {{"close", 3, EIO, false}},
     true,
     "cannot write OUT/tumor_expression.tsv: Input/output error; OUT keeps its earlier results",
     ""},
    {"fsync_folder",
     {{"fsync", 5, EIO, false}},
     true,
     "cannot write OUT: Input/output error; OUT keeps its earlier results",
     ""},
    {"swap_fails",
     {{"exchange", 1, EIO, false}},
     true,
     "cannot put the results in OUT: Input/output error; OUT keeps its earlier results",
     ""},
    // The earlier folder belongs to another user in a sticky parent.
    {"swap_not_permitted",
     {{"exchange", 1, EPERM, false}},
     true,
     "cannot put the results in OUT: Operation not permitted; OUT keeps its earlier results",
     ""},
    {"first_set_rename_fails",
     {{"rename", 1, EIO, false}},
     false,
     "cannot put the results in OUT: Input/output error; nothing was written",
     ""},
    {"disk_full_first_set",
     {{"write", 3, ENOSPC, false}},
     false,
     "cannot write OUT/tumor_expression.tsv: No space left on device; nothing was written",
     ""},
    // Without a swap the earlier folder moves aside and the new one in; when
    // the second move fails, the earlier folder moves back.
    {"no_swap", {kNoSwap}, true, "", ""},
    {"no_swap_first_set", {kNoSwap}, false, "", ""},
    {"no_swap_second_move_fails",
     {kNoSwap, {"rename", 2, EIO, false}},
     true,
     "cannot put the results in OUT: Input/output error; OUT keeps its earlier results",
     ""},
    // The earlier set, moved aside, can go neither forward nor back: it is
    // kept under a name that no run removes, and the message gives it.
    {"no_swap_neither_move_works",
     {kNoSwap, {"rename", 2, EIO, false}, {"rename", 3, EIO, false}},
     true,
     "cannot put the results in OUT: Input/output error; the earlier results are now in KEPT",
     ""},
    // After the swap the new set is in place whatever fails.
    {"earlier_set_not_removed",
     {{"unlink", 2, EIO, false}},
     true,
     "",
     "the earlier results, moved to FRESH, could not be removed (Input/output error); a later "
     "run on the same folder removes them"},
    {"parent_not_flushed",
     {{"fsync", 6, EIO, false}},
     true,
     "",
     "the results are in OUT, but PARENT could not be flushed to disk (Input/output error), so "
     "a crash of the system may undo the change"},
};

class Faults : public testing::TestWithParam<FaultCase> {};

std::string substitute(std::string text, const std::string& key, const std::string& value) {
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), value);
    at += value.size();
  }
  return text;
}

TEST_P(Faults, LeaveTheEarlierSetOrTheNewOneAndSayWhich) {
  const FaultCase& c = GetParam();
  Scratch s;
  const fs::path out = s.dir() / "out";
  if (c.earlier_set) write_old_set(out);
  FaultyFileSystem faulty(c.faults);
  std::string error;
  std::vector<std::string> warnings;
  {
    ResultFolder folder(out.string(), faulty);
    try {
      warnings = folder.commit(kNewSet, never);
    } catch (const WriteError& e) {
      error = e.what();
    }
  }
  std::string kept;
  for (const std::string& n : names(s.dir())) {
    if (n.compare(0, 12, "out.earlier-") == 0) kept = (s.dir() / n).string();
  }
  EXPECT_EQ(error, substitute(substitute(c.error, "OUT", out.string()), "KEPT", kept));
  if (!kept.empty()) {
    // Kept, out of the way of every later run.
    EXPECT_EQ(contents(kept), kOldContents);
    { ResultFolder next(out.string()); }
    EXPECT_EQ(names(s.dir()), std::vector<std::string>{fs::path(kept).filename().string()});
    return;
  }
  if (error.empty()) {
    EXPECT_EQ(contents(out), kNewContents);
  } else if (c.earlier_set) {
    EXPECT_EQ(contents(out), kOldContents);
  } else {
    EXPECT_FALSE(fs::exists(out));
  }
  std::vector<std::string> left = names(s.dir());
  if (std::string(c.warning).empty()) {
    EXPECT_EQ(warnings, std::vector<std::string>{});
    EXPECT_EQ(left, (error.empty() || c.earlier_set ? std::vector<std::string>{"out"}
                                                    : std::vector<std::string>{}));
  } else {
    // The earlier set that could not be removed stays in the fresh folder,
    // which the next run on the folder removes.
    ASSERT_EQ(warnings.size(), 1u);
    std::string fresh;
    for (const std::string& n : left) {
      if (n != "out") fresh = (s.dir() / n).string();
    }
    EXPECT_EQ(warnings[0],
              substitute(substitute(substitute(c.warning, "FRESH", fresh), "OUT", out.string()),
                         "PARENT", s.dir().string()));
    { ResultFolder next(out.string()); }
    EXPECT_EQ(names(s.dir()), std::vector<std::string>{"out"});
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Faults, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.name);
                         });

// What the preparation of the folder says when the file system fails: a
// refusal (exit 2) for what the user can change, a fault (exit 1) for what
// the system did.
struct PreparationCase {
  const char* name;
  Fault fault;
  bool earlier_set;
  bool is_fault;  // WriteError, not InputError
  const char* message;
};

void PrintTo(const PreparationCase& c, std::ostream* os) { *os << c.name; }

const PreparationCase kPreparations[] = {
    {"no_permission_beside",
     {"mkdir", 1, EACCES, false},
     true,
     false,
     "cannot write beside the output folder OUT, in PARENT, where korvel makes the new results "
     "before it swaps them in: Permission denied"},
    {"disk_full_beside",
     {"mkdir", 1, ENOSPC, false},
     true,
     true,
     "cannot write beside the output folder OUT, in PARENT, where korvel makes the new results "
     "before it swaps them in: No space left on device; OUT keeps its earlier results"},
    {"io_error_on_a_parent",
     {"mkdir", 1, EIO, false},
     false,
     true,
     "cannot make the output folder OUT: Input/output error; nothing was written"},
    {"read_only_parent",
     {"mkdir", 1, EROFS, false},
     false,
     false,
     "cannot make the output folder OUT: Read-only file system"},
};

class Preparation : public testing::TestWithParam<PreparationCase> {};

TEST_P(Preparation, NamesTheFaultOrTheRefusal) {
  const PreparationCase& c = GetParam();
  Scratch s;
  const fs::path out = c.earlier_set ? s.dir() / "out" : s.dir() / "new" / "out";
  if (c.earlier_set) write_old_set(out);
  FaultyFileSystem faulty({c.fault});
  std::string message;
  bool is_fault = false;
  try {
    ResultFolder folder(out.string(), faulty);
    ADD_FAILURE() << "accepted";
  } catch (const WriteError& e) {
    message = e.what();
    is_fault = true;
  } catch (const InputError& e) {
    message = e.what();
  }
  EXPECT_EQ(message, substitute(substitute(c.message, "OUT", out.string()), "PARENT",
                                out.parent_path().string()));
  EXPECT_EQ(is_fault, c.is_fault);
  EXPECT_EQ(names(s.dir()), c.earlier_set ? std::vector<std::string>{"out"}
                                          : std::vector<std::string>{});
  if (c.earlier_set) {
    EXPECT_EQ(contents(out), kOldContents);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Preparation, testing::ValuesIn(kPreparations),
                         [](const testing::TestParamInfo<PreparationCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(ResultFolder, StopsWhenAskedAndLeavesTheEarlierSet) {
  Scratch s;
  const fs::path out = s.dir() / "out";
  write_old_set(out);
  int asked = 0;
  {
    ResultFolder folder(out.string());
    EXPECT_THROW(folder.commit(kNewSet, [&] { return ++asked == 2; }), WriteStopped);
  }
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(contents(out), kOldContents);
  EXPECT_EQ(names(s.dir()), std::vector<std::string>{"out"});
}

TEST(ResultFolder, ConcurrentRunsEachPutAWholeSetInPlaceAndTheLastWins) {
  Scratch s;
  const fs::path out = s.dir() / "new";
  {
    // Both prepared before either writes: neither made the folder, and the
    // one that finishes last wins.
    ResultFolder first(out.string());
    ResultFolder second(out.string());
    second.commit({file("purity.tsv", "second\n")}, never);
    EXPECT_EQ(contents(out), std::vector<std::string>{"purity.tsv=second\n"});
    first.commit({file("purity.tsv", "first\n"), file("genes.tsv", "first\n")}, never);
  }
  EXPECT_EQ(contents(out), (std::vector<std::string>{"genes.tsv=first\n", "purity.tsv=first\n"}));
  EXPECT_EQ(names(s.dir()), std::vector<std::string>{"new"});

  // A run that fails leaves the other's set.
  {
    ResultFolder failing(out.string());
    ResultFolder other(out.string());
    other.commit({file("purity.tsv", "other\n")}, never);
  }
  EXPECT_EQ(contents(out), std::vector<std::string>{"purity.tsv=other\n"});
  EXPECT_EQ(names(s.dir()), std::vector<std::string>{"new"});

  // A run that made the missing parents and then fails leaves them to the
  // other run that works in them.
  const fs::path deep = s.dir() / "made" / "for" / "it";
  {
    auto maker = std::make_unique<ResultFolder>(deep.string());
    ResultFolder other(deep.string());
    maker.reset();
    other.commit({file("purity.tsv", "other\n")}, never);
  }
  EXPECT_EQ(contents(deep), std::vector<std::string>{"purity.tsv=other\n"});
}

TEST(ResultFolder, KeepsFilesThatCameIntoTheFolderDuringTheRun) {
  // A file of the user's, and a folder named like one of korvel's files.
  for (const char* name : {"notes.txt", "bootstrap.tsv"}) {
    Scratch s;
    const fs::path out = s.dir() / "out";
    write_old_set(out);
    std::vector<std::string> warnings;
    {
      ResultFolder folder(out.string());
      if (std::string(name) == "notes.txt") {
        std::ofstream(out / name) << "mine";
      } else {
        fs::create_directory(out / name);
      }
      warnings = folder.commit(kNewSet, never);
    }
    EXPECT_EQ(contents(out), kNewContents);
    std::string kept;
    for (const std::string& n : names(s.dir())) {
      if (n != "out") kept = (s.dir() / n).string();
    }
    ASSERT_EQ(warnings.size(), 1u) << name;
    EXPECT_EQ(warnings[0], out.string() + " held \"" + name +
                               "\", which korvel did not write, when the new results replaced "
                               "it; that earlier folder is kept as " +
                               kept);
    EXPECT_EQ(contents(kept), std::string(name) == "notes.txt"
                                  ? std::vector<std::string>{"notes.txt=mine"}
                                  : std::vector<std::string>{"bootstrap.tsv/"});
    // No later run touches what was kept.
    { ResultFolder next(out.string()); }
    EXPECT_EQ(names(s.dir()).size(), 2u) << name;
  }
}

// A file-system layer that kills its process with SIGKILL, which nothing
// catches, at its nth call: a run stopped there as by a crash. Without swap
// every exchange fails with EINVAL, as on a file system that cannot swap.
class KillingFileSystem : public FileSystem {
 public:
  KillingFileSystem(int nth, bool no_swap) : nth_(nth), no_swap_(no_swap) {}

  int mkdir(const std::string& p, mode_t m) override { return step(), FileSystem::mkdir(p, m); }
  int make_temporary_folder(std::string& p) override {
    return step(), FileSystem::make_temporary_folder(p);
  }
  int open(const std::string& p, int flags, mode_t m) override {
    return step(), FileSystem::open(p, flags, m);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    return step(), FileSystem::write(fd, data, size);
  }
  int fsync(int fd) override { return step(), FileSystem::fsync(fd); }
  int close(int fd) override { return step(), FileSystem::close(fd); }
  int fchmod(int fd, mode_t m) override { return step(), FileSystem::fchmod(fd, m); }
  int exchange(const std::string& a, const std::string& b) override {
    step();
    if (!no_swap_) return FileSystem::exchange(a, b);
    errno = EINVAL;
    return -1;
  }
  int rename(const std::string& from, const std::string& to) override {
    return step(), FileSystem::rename(from, to);
  }
  int unlink(const std::string& p) override { return step(), FileSystem::unlink(p); }
  int rmdir(const std::string& p) override { return step(), FileSystem::rmdir(p); }

 private:
  void step() {
    if (++calls_ == nth_) ::raise(SIGKILL);
  }
  int nth_;
  bool no_swap_;
  int calls_ = 0;
};

// A run that puts the new set over the earlier one in a child process,
// killed at its nth file-system call; false when the run ended first.
bool killed_at(const fs::path& out, int nth, bool no_swap) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    KillingFileSystem fs(nth, no_swap);
    {
      ResultFolder folder(out.string(), fs);
      folder.commit(kNewSet, never);
    }
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The files of a set, without the mark that a run killed as it swapped may
// leave in the output folder (the next run's swap takes it away).
std::vector<std::string> set_of(const fs::path& dir) {
  std::vector<std::string> out = contents(dir);
  out.erase(std::remove_if(out.begin(), out.end(),
                           [](const std::string& e) { return e.rfind(".korvel-folder=", 0) == 0; }),
            out.end());
  return out;
}

// What comes after the killed run: the next run straight away; a wrapper's
// mkdir -p of the output folder first; a run that fails on its inputs first
// (it only recovers, and writes nothing); or runs through a symbolic link to
// the output folder, which the kill may leave dangling.
enum class Next { kRun, kMadeEmpty, kFailingRun, kThroughLink };

struct KilledCase {
  const char* name;
  bool no_swap;
  Next next;
};

void PrintTo(const KilledCase& c, std::ostream* os) { *os << c.name; }

class KilledRun : public testing::TestWithParam<KilledCase> {};

// Killed at every step of its writing and its swap (by exchange, or in steps
// where the file system cannot swap), a run leaves the earlier set, the new
// one, or, in the middle of the swap in steps, no output folder; the next
// run puts the new set back in place before it removes anything (before it
// reads its inputs, and into an empty output folder or through a dangling
// link too), and then nothing of the killed run is left.
TEST_P(KilledRun, TheNextRunHasTheNewestCompleteSetInPlace) {
  const KilledCase& c = GetParam();
  int missing = 0;
  int nth = 1;
  for (; nth < 300; ++nth) {
    Scratch s;
    const fs::path out = s.dir() / "out";
    const fs::path given = c.next == Next::kThroughLink ? s.dir() / "link" : out;
    write_old_set(out);
    if (c.next == Next::kThroughLink) fs::create_symlink(out, given);
    if (!killed_at(given, nth, c.no_swap)) break;
    const bool there = fs::exists(out);
    missing += there ? 0 : 1;
    const std::vector<std::string> left = there ? set_of(out) : kNewContents;
    EXPECT_TRUE(left == kOldContents || left == kNewContents) << "killed at call " << nth;
    if (!there && c.next == Next::kMadeEmpty) fs::create_directory(out);
    std::vector<std::string> notices;
    if (c.next == Next::kFailingRun) {
      notices = ResultFolder::recover(given.string());
      EXPECT_EQ(set_of(out), left) << "killed at call " << nth;
    }
    {
      ResultFolder next(given.string());
      EXPECT_EQ(set_of(out), left) << "killed at call " << nth;
      notices.insert(notices.end(), next.notices().begin(), next.notices().end());
      EXPECT_EQ(next.unchanged(), given.string() + " keeps its earlier results");
      next.commit({file("purity.tsv", "third\n")}, never);
    }
    EXPECT_EQ(notices.size(), there ? 0u : 1u) << "killed at call " << nth;
    if (!notices.empty()) {
      EXPECT_NE(notices[0].find(" are back in " + given.string()), std::string::npos)
          << notices[0];
    }
    EXPECT_EQ(contents(out), std::vector<std::string>{"purity.tsv=third\n"});
    EXPECT_EQ(names(s.dir()), (c.next == Next::kThroughLink
                                   ? std::vector<std::string>{"link", "out"}
                                   : std::vector<std::string>{"out"}))
        << "killed at call " << nth;
  }
  // Every step was reached (the run ended on its own at last), and only the
  // swap in steps has a moment without an output folder.
  EXPECT_LT(nth, 300);
  EXPECT_GT(nth, 20);
  EXPECT_EQ(missing, c.no_swap ? 1 : 0);
}

const KilledCase kKilled[] = {
    {"by_exchange", false, Next::kRun},
    {"in_steps", true, Next::kRun},
    {"in_steps_then_mkdir", true, Next::kMadeEmpty},
    {"in_steps_then_a_failing_run", true, Next::kFailingRun},
    {"in_steps_through_a_link", true, Next::kThroughLink},
};

INSTANTIATE_TEST_SUITE_P(Swap, KilledRun, testing::ValuesIn(kKilled),
                         [](const testing::TestParamInfo<KilledCase>& info) {
                           return std::string(info.param.name);
                         });

// The leftovers of killed runs are removed: a fresh folder half written, and
// an earlier set moved aside whose run was killed after its new set was in
// place; the fresh folder of a run at work (it holds its lock) is not.
TEST(ResultFolder, RemovesTheFoldersOfKilledRunsButNotOfLiveOnes) {
  // The kill at the ninth call leaves a fresh folder whose purity.tsv is
  // being written (after the folder, its mark and the file's opening); in
  // steps, the kill at the rename that would give the earlier set the fresh
  // folder's name leaves that set aside.
  int aside_at = 0;
  for (int nth = 1; nth < 100 && aside_at == 0; ++nth) {
    Scratch probe;
    write_old_set(probe.dir() / "out");
    if (!killed_at(probe.dir() / "out", nth, true)) break;
    for (const std::string& n : names(probe.dir())) {
      if (n.size() > 8 && n.compare(n.size() - 8, 8, ".earlier") == 0 &&
          fs::exists(probe.dir() / "out")) {
        aside_at = nth;
      }
    }
  }
  ASSERT_GT(aside_at, 0);
  for (const auto& [nth, no_swap] : {std::pair<int, bool>{9, false}, {aside_at, true}}) {
    Scratch s;
    const fs::path out = s.dir() / "out";
    write_old_set(out);
    ASSERT_TRUE(killed_at(out, nth, no_swap));
    const std::vector<std::string> leftover = names(s.dir());
    ASSERT_EQ(leftover.size(), 2u);
    {
      ResultFolder live(out.string());
      EXPECT_EQ(live.notices(), std::vector<std::string>{});
      const std::vector<std::string> with_live = names(s.dir());
      ASSERT_EQ(with_live.size(), 2u);
      EXPECT_NE(with_live, leftover);
      {
        ResultFolder other(out.string());
        other.commit(kNewSet, never);
      }
      EXPECT_EQ(names(s.dir()), with_live);
      live.commit({file("purity.tsv", "live\n")}, never);
    }
    EXPECT_EQ(names(s.dir()), std::vector<std::string>{"out"});
    EXPECT_EQ(contents(out), std::vector<std::string>{"purity.tsv=live\n"});
  }
}

// Folders named like korvel's but without its mark are the user's, and stay
// as they are: a copy of a set under a name of the pattern's shape, a
// folder of that name with a result file in it, a set where an earlier set
// moved aside would be (while the output folder is missing), a complete set
// kept as the output folder of other runs, and what other output folders'
// runs left; korvel says once that it leaves them alone.
TEST(ResultFolder, LeavesFoldersNamedLikeItsOwnButNotMarkedAlone) {
  Scratch s;
  const fs::path a = s.dir() / "a";
  write_old_set(s.dir() / ".a.korvel-saved1");
  fs::create_directory(s.dir() / ".a.korvel-backup");
  std::ofstream(s.dir() / ".a.korvel-backup" / "purity.tsv") << "mine\n";
  write_old_set(s.dir() / ".a.korvel-x.earlier");
  write_old_set(s.dir() / ".a.korvel-0123456789abcdef0123.earlier");
  {
    // A set kept as an output folder of its own, named like a's folders.
    ResultFolder kept((s.dir() / ".a.korvel-abcdef").string());
    kept.commit(kNewSet, never);
  }
  fs::create_directory(s.dir() / ".other.korvel-Dead02");
  std::ofstream(s.dir() / ".a.korvel-notes") << "mine";
  const std::vector<std::string> before = names(s.dir());
  std::vector<std::string> notices = ResultFolder::recover(a.string());
  EXPECT_EQ(notices, std::vector<std::string>{});
  {
    ResultFolder folder(a.string());
    notices = folder.notices();
    folder.commit({file("purity.tsv", "new\n")}, never);
  }
  std::vector<std::string> after = names(s.dir());
  after.erase(std::find(after.begin(), after.end(), "a"));
  EXPECT_EQ(after, before);
  EXPECT_EQ(contents(a), std::vector<std::string>{"purity.tsv=new\n"});
  EXPECT_EQ(contents(s.dir() / ".a.korvel-saved1"), kOldContents);
  EXPECT_EQ(contents(s.dir() / ".a.korvel-backup"), std::vector<std::string>{"purity.tsv=mine\n"});
  EXPECT_EQ(contents(s.dir() / ".a.korvel-abcdef"), kNewContents);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0],
            "beside " + a.string() +
                ", \".a.korvel-0123456789abcdef0123.earlier\", \".a.korvel-abcdef\", "
                "\".a.korvel-backup\", \".a.korvel-saved1\" and \".a.korvel-x.earlier\" are "
                "named like the folders that korvel makes there but do not carry their mark, so "
                "korvel leaves them alone");
}

// A layer whose fresh folder is seen, once made and before it is locked, by
// the clean-up of another run on the same folder, which takes it for the
// leftover of a killed run (as a delayed mkdir lets happen).
class RacedFileSystem : public FileSystem {
 public:
  explicit RacedFileSystem(std::string out) : out_(std::move(out)) {}
  int mkdir(const std::string& p, mode_t m) override {
    const int r = FileSystem::mkdir(p, m);
    if (r == 0 && !raced_) {
      raced_ = true;
      ResultFolder other(out_);
    }
    return r;
  }

 private:
  std::string out_;
  bool raced_ = false;
};

TEST(ResultFolder, AFreshFolderThatAnotherRunRemovedIsMadeAgain) {
  Scratch s;
  const fs::path out = s.dir() / "out";
  write_old_set(out);
  RacedFileSystem raced(out.string());
  {
    ResultFolder folder(out.string(), raced);
    folder.commit(kNewSet, never);
  }
  EXPECT_EQ(contents(out), kNewContents);
  EXPECT_EQ(names(s.dir()), std::vector<std::string>{"out"});
}

}  // namespace
}  // namespace korvel_cli
