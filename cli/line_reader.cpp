// The lines of one input file of korvel (see line_reader.h).
#include "line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace korvel_cli {
namespace {

// Bytes asked of the file per read.
constexpr std::size_t kBlockBytes = std::size_t{64} << 10;

// Shared by the two ways such a file is recognised: its byte-order mark in check_start and its
// pattern of NUL bytes in refuse_nul.
constexpr const char* kUtf16 =
    "the file is UTF-16 text; korvel reads UTF-8 (or ASCII): convert it first, for instance "
    "with iconv -f UTF-16 -t UTF-8";

// Requires at <= s.size(): the subtraction is unsigned and would wrap. Text shorter than the
// prefix simply does not match.
bool starts_with(const std::string& s, std::size_t at, const char* prefix, std::size_t n) {
  return s.size() - at >= n && s.compare(at, n, prefix, n) == 0;
}

// Text of ASCII characters in UTF-16 has a NUL in every other byte: a file
// without a byte-order mark whose first pairs are nearly all half NUL is read
// as UTF-16 rather than as binary data.
bool looks_like_utf16(const std::string& s, std::size_t at) {
  std::size_t pairs = 0;
  std::size_t halves = 0;
  for (std::size_t i = at; i + 1 < s.size() && pairs < 32; i += 2, ++pairs) {
    if ((s[i] == '\0') != (s[i + 1] == '\0')) ++halves;
  }
  // One pair is too little evidence. Below 10 pairs every one must be half NUL; of the full 32, at
  // least 29 must be (290 >= 288, but 280 is not).
  return pairs >= 2 && halves * 10 >= pairs * 9;
}

}  // namespace

// Adding 2^20 - 1 before the shift rounds up, so 1 byte gives "1 MB" and 0 bytes "0 MB".
std::string megabytes(std::size_t bytes) {
  return std::to_string((bytes + (std::size_t{1} << 20) - 1) >> 20) + " MB";
}

std::string locate(const std::string& file, long long line, int column, const std::string& what) {
  std::string out = file;
  // A column without a line is dropped too, since it would locate nothing.
  if (line > 0) {
    out += ": line " + std::to_string(line);
    if (column > 0) out += ", column " + std::to_string(column);
  }
  return out + ": " + what;
}

// Text in memory has no descriptor, so it starts with at_end_ set and next() never tries to
// refill.
LineReader::LineReader(int fd, bool owns_fd, std::string text, std::string name)
    : fd_(fd), owns_fd_(owns_fd), name_(std::move(name)), pending_(std::move(text)),
      at_end_(fd < 0) {}

// Taking the descriptor out of other leaves it -1 there, so only one of the two destructors closes
// the file.
LineReader::LineReader(LineReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      owns_fd_(other.owns_fd_),
      name_(std::move(other.name_)),
      pending_(std::move(other.pending_)),
      pos_(other.pos_),
      scan_(other.scan_),
      line_text_(std::move(other.line_text_)),
      line_(other.line_),
      started_(other.started_),
      at_end_(other.at_end_) {}

LineReader::~LineReader() {
  if (fd_ >= 0 && owns_fd_) ::close(fd_);
}

LineReader LineReader::open_file(const std::string& path) {
  if (path == kStandardInput) return LineReader(STDIN_FILENO, false, std::string(), kStandardInputName);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw InputError("cannot read " + path + ": " + std::strerror(errno));
  return LineReader(fd, true, std::string(), path);
}

LineReader LineReader::from_text(std::string text, std::string name, long long lines_before) {
  LineReader r(-1, false, std::move(text), std::move(name));
  // The first line returned is then numbered lines_before + 1.
  r.line_ = lines_before;
  return r;
}

bool LineReader::refill() {
  if (fd_ < 0) return false;
  const std::size_t old = pending_.size();
  pending_.resize(old + kBlockBytes);
  ssize_t n = 0;
  do {
    n = ::read(fd_, &pending_[old], kBlockBytes);
  } while (n < 0 && errno == EINTR);
  // A directory opens on Linux but fails on the first read (EISDIR).
  const int err = errno;
  // Cuts the buffer back to the bytes really read, none on failure, before throwing. errno was
  // saved first because resizing may change it.
  pending_.resize(old + static_cast<std::size_t>(n > 0 ? n : 0));
  if (n < 0) throw InputError("cannot read " + name_ + ": " + std::strerror(err));
  return n > 0;
}

void LineReader::check_start() {
  started_ = true;
  // A pipe may deliver fewer bytes than asked, so this reads on until the longest signature below,
  // 4 bytes, can be compared or the input ends.
  while (pending_.size() < 4 && !at_end_) {
    if (!refill()) at_end_ = true;
  }
  // Both positions move past the mark, so it becomes no part of the first line.
  if (starts_with(pending_, 0, "\xEF\xBB\xBF", 3)) pos_ = scan_ = 3;
  if (starts_with(pending_, 0, "\xFF\xFE", 2) || starts_with(pending_, 0, "\xFE\xFF", 2)) {
    throw InputError(locate(name_, 0, 0, kUtf16));
  }
  if (starts_with(pending_, 0, "\x1F\x8B", 2)) {
    throw InputError(locate(name_, 0, 0,
                            "the file is gzip-compressed; decompress it first (gunzip, or give "
                            "<(zcat FILE) from bash)"));
  }
  if (starts_with(pending_, 0, "PK\x03\x04", 4)) {
    throw InputError(locate(name_, 0, 0,
                            "the file is a ZIP archive (an Excel workbook?); save the table as "
                            "tab-separated text"));
  }
  // Binary data is named for its NUL bytes before any other byte of its
  // first block (a carriage return, say) is taken for text.
  const void* nul = std::memchr(pending_.data(), '\0', std::min(pending_.size(), kBlockBytes));
  if (nul != nullptr)
    refuse_nul(static_cast<std::size_t>(static_cast<const char*>(nul) - pending_.data()));
}

void LineReader::refuse_nul(std::size_t at) const {
  // Only before any line has been returned is the UTF-16 guess made; later NUL bytes are reported
  // as binary data.
  if (line_ == 0 && looks_like_utf16(pending_, pos_)) {
    throw InputError(locate(name_, 0, 0, kUtf16));
  }
  const std::size_t before = static_cast<std::size_t>(
      std::count(pending_.begin() + static_cast<std::ptrdiff_t>(pos_),
                 pending_.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
  throw InputError(locate(name_, line_ + 1 + static_cast<long long>(before), 0,
                          "the line holds a NUL byte, so the file is binary data, not a table "
                          "of text"));
}

// Keeps pos_ <= scan_ <= pending_.size(). The search resumes at scan_ after each refill, so a long
// line is not searched again from its start.
bool LineReader::next(std::string*& line) {
  if (!started_) check_start();
  std::size_t end = 0;
  for (;;) {
    const std::size_t size = pending_.size();
    for (; scan_ < size; ++scan_) {
      const char c = pending_[scan_];
      if (c == '\n') break;
      if (c == '\0') refuse_nul(scan_);
      if (c == '\r') {
        // scan_ stays on the carriage return, so it is examined again once the following byte, or
        // the end of the file, is known.
        if (scan_ + 1 == size && !at_end_) break;  // its next byte is not read yet
        if (scan_ + 1 < size && pending_[scan_ + 1] != '\n') {
          throw InputError(locate(
              name_, line_ + 1, 0,
              "a carriage return inside the line: the file's lines end in CR only (as old Mac "
              "OS wrote them); korvel reads lines that end in LF or CRLF (convert with, for "
              "instance, tr '\\r' '\\n')"));
        }
      }
    }
    // Tested before each refill, which bounds the buffer even when no newline ever comes. A line
    // of exactly 16 MiB passes; a trailing carriage return counts towards the length.
    if (scan_ - pos_ > kMaxLineBytes) {
      throw InputError(locate(name_, line_ + 1, 0,
                              "the line is longer than 16 MiB, the longest korvel reads; is the "
                              "file a table of tab-separated text?"));
    }
    if (scan_ < size && pending_[scan_] == '\n') {
      end = scan_;
      break;
    }
    if (at_end_ && scan_ >= size) {
      // A file ending in a newline gives no extra empty line, while a last line without one is
      // still returned.
      if (pos_ == size) return false;
      end = size;
      break;
    }
    // Lines already returned are dropped only when more bytes are needed, not after each line.
    // scan_ must be shifted before pos_ is reset.
    pending_.erase(0, pos_);
    scan_ -= pos_;
    pos_ = 0;
    if (!refill()) at_end_ = true;
  }
  // A copy, so the caller may alter the line without touching the unread bytes in pending_.
  line_text_.assign(pending_, pos_, end - pos_);
  // Steps over the newline; a last line without one leaves pos_ at the end, and the next call
  // returns false.
  pos_ = scan_ = end < pending_.size() ? end + 1 : end;
  ++line_;
  if (!line_text_.empty() && line_text_.back() == '\r') line_text_.pop_back();
  line = &line_text_;
  return true;
}

}  // namespace korvel_cli
