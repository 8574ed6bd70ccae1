/*
 * Takes a non-blocking exclusive flock and keeps its descriptor open deliberately.
 */
#include "vmm_unix/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "vmm_unix/host.hpp"

namespace vmm_unix {

Result<Lock> lock_for_life(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of `path` is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return file_error(path, errno);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    if (code == EINTR) continue;
    close_no_err(fd);
    // LOCK_NB turns a held lock into this error instead of waiting.
    if (code == EWOULDBLOCK) return Lock::Busy;
    return file_error(path, code);
  }
  // Never closed: that would release the lock.
  return Lock::Taken;
}

}  // namespace vmm_unix
