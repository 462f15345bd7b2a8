// The file-system calls with which korvel puts its results in place, behind
// one interface, so that the tests can make any one of them fail and check
// what the writer then leaves on disk and says about it.
//
// Each call returns what the POSIX call returns and sets errno as it does.
// State: none (system_file_system() is the operating system's).
#ifndef KORVEL_CLI_FILE_SYSTEM_H
#define KORVEL_CLI_FILE_SYSTEM_H

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace korvel_cli {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual int mkdir(const std::string& path, mode_t mode);
  // mkdtemp: replaces the trailing "XXXXXX" of path and makes that folder.
  virtual int make_temporary_folder(std::string& path);
  virtual int open(const std::string& path, int flags, mode_t mode);
  virtual ssize_t write(int fd, const void* data, std::size_t size);
  virtual int fsync(int fd);
  virtual int close(int fd);
  virtual int fchmod(int fd, mode_t mode);
  // Swaps the two entries in one step (Linux's renameat2 with
  // RENAME_EXCHANGE); -1 with errno EINVAL where the system or the file system
  // cannot.
  virtual int exchange(const std::string& a, const std::string& b);
  virtual int rename(const std::string& from, const std::string& to);
  virtual int unlink(const std::string& path);
  virtual int rmdir(const std::string& path);
};

// The operating system's calls.
FileSystem& system_file_system();

}  // namespace korvel_cli

#endif  // KORVEL_CLI_FILE_SYSTEM_H
