// The lines of one input file of korvel, read as a stream.
//
// The reader holds one buffer of at most a line and a read-ahead block, so a
// file of any size is read in memory proportional to its longest line; the
// tables keep only what they parse. A line is the text up to "\n", without
// it and without a "\r" right before it. A UTF-8 byte-order mark at the start
// is skipped.
//
// What is not a text table is named before its bytes are taken for fields:
// a UTF-16 file, a gzip or ZIP file, any other file with a NUL byte, a line
// longer than kMaxLineBytes, and lines that end in a lone "\r" (old Mac OS
// files, which would otherwise read as one long line). Each gets an
// InputError naming the file (and the line where there is one).
// State: the open file or the text, the position and the line number.
#ifndef KORVEL_CLI_LINE_READER_H
#define KORVEL_CLI_LINE_READER_H

#include <cstddef>
#include <stdexcept>
#include <string>

namespace korvel_cli {

// A bad input: one line of text, without the program's name.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An allocation that failed: one line that says what korvel was doing and how
// much memory that took, "not enough memory to ... N MB".
class NotEnoughMemory : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bytes as whole megabytes (2^20 bytes), rounded up: "12 MB".
std::string megabytes(std::size_t bytes);

// "file: line L, column C: what", "file: line L: what" or "file: what"
// (line and column 0 are left out). Lines are counted in 64 bits: a file may
// hold more than 2^31 of them (blank lines, or reference rows of other genes).
std::string locate(const std::string& file, long long line, int column, const std::string& what);

// The name of standard input on the command line, and in messages.
constexpr const char* kStandardInput = "-";
constexpr const char* kStandardInputName = "standard input";

// The longest line korvel reads: 16 MiB, room for a row of about a million
// values. A longer one is no row of a table that korvel can run on.
constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;

class LineReader {
 public:
  // Opens the file at path; its name in messages is the path as given, but
  // kStandardInput reads standard input, named kStandardInputName.
  // InputError "cannot read PATH: reason" when it cannot be opened.
  static LineReader open_file(const std::string& path);
  // Reads text held in memory, named name in messages (tests, fuzzers), as
  // if it followed lines_before lines of a file.
  static LineReader from_text(std::string text, std::string name, long long lines_before = 0);

  LineReader(LineReader&& other) noexcept;
  LineReader& operator=(LineReader&&) = delete;
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader();

  // The next line, or false at the end of the file. The line stays valid
  // until the next call, which may write into it (the tables cut fields in
  // place).
  bool next(std::string*& line);
  // The number of the line last returned, from 1.
  long long line_number() const { return line_; }
  const std::string& name() const { return name_; }

 private:
  LineReader(int fd, bool owns_fd, std::string text, std::string name);
  // Appends the next block of the file to pending_; false at its end.
  bool refill();
  // Names a file that is no text table by its first bytes.
  void check_start();
  // The NUL byte at pending_[at].
  [[noreturn]] void refuse_nul(std::size_t at) const;

  int fd_;  // -1 for text held in memory
  bool owns_fd_;  // closes fd_ (not standard input)
  std::string name_;
  std::string pending_;   // bytes read and not yet returned
  std::size_t pos_ = 0;   // first byte of pending_ not yet returned
  std::size_t scan_ = 0;  // first byte of pending_ not yet searched for a line end
  std::string line_text_;
  long long line_ = 0;
  bool started_ = false;
  bool at_end_ = false;
};

}  // namespace korvel_cli

#endif  // KORVEL_CLI_LINE_READER_H
