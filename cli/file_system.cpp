// The operating system's file-system calls (see file_system.h).
#include "file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace korvel_cli {

int FileSystem::mkdir(const std::string& path, mode_t mode) { return ::mkdir(path.c_str(), mode); }

int FileSystem::make_temporary_folder(std::string& path) {
  return ::mkdtemp(&path[0]) != nullptr ? 0 : -1;
}

int FileSystem::open(const std::string& path, int flags, mode_t mode) {
  return ::open(path.c_str(), flags, mode);
}

ssize_t FileSystem::write(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size);
}

int FileSystem::fsync(int fd) { return ::fsync(fd); }

int FileSystem::close(int fd) { return ::close(fd); }

int FileSystem::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }

int FileSystem::exchange(const std::string& a, const std::string& b) {
#if defined(__linux__) && defined(SYS_renameat2)
  // Through syscall(), since glibc's renameat2() wrapper is newer than some
  // systems korvel builds on; RENAME_EXCHANGE is 2 in the kernel's ABI.
  constexpr unsigned kRenameExchange = 2;
  const long r =
      ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), kRenameExchange);
  if (r == 0) return 0;
  // An old kernel knows no renameat2 at all; for the caller that is the same
  // as a file system that cannot swap.
  if (errno == ENOSYS) errno = EINVAL;
  return -1;
#else
  (void)a;
  (void)b;
  errno = EINVAL;
  return -1;
#endif
}

int FileSystem::rename(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str());
}

int FileSystem::unlink(const std::string& path) { return ::unlink(path.c_str()); }

int FileSystem::rmdir(const std::string& path) { return ::rmdir(path.c_str()); }

FileSystem& system_file_system() {
  static FileSystem fs;
  return fs;
}

}  // namespace korvel_cli
