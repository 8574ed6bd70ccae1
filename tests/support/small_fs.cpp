/*
 * Mounts a size-limited tmpfs over a temporary directory, so that tests can meet a truly full
 * disk. fill() uses up the space with one filler file, and free_up() removes that file to give the
 * space back.
 */
#include "support/small_fs.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace test_support {
namespace {

void check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(errno, std::generic_category(), what);
}

void enter_private_mount_namespace() {
  // The static makes this happen once per process, however many file systems are made. If a step
  // throws, the next call tries again.
  static const bool entered = [] {
    check(::unshare(CLONE_NEWNS), "unshare");
    // Keep our mounts from propagating back to the host.
    check(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "mount --make-rprivate /");
    return true;
  }();
  (void)entered;
}

}  // namespace

Small_file_system::Small_file_system(std::size_t bytes) {
  enter_private_mount_namespace();
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  check(::mount("tmpfs", dir_.str().c_str(), "tmpfs", 0, options.c_str()), "mount tmpfs");
}

// Detaching succeeds even while files on it are still open.
Small_file_system::~Small_file_system() { ::umount2(dir_.str().c_str(), MNT_DETACH); }

void Small_file_system::fill() const {
  const int fd = ::open(file("filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open filler");
  const std::vector<char> block(4096, 'f');
  int code = 0;
  // Smaller writes take the last pieces a larger one would not fit into.
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    // Sizes go 4096, 2048 and so on down to 1, each repeated until it fails; the last failure must
    // be ENOSPC.
    while (::write(fd, block.data(), size) > 0) {
    }
    code = errno;
  }
  ::close(fd);
  if (code != ENOSPC) throw std::system_error(code, std::generic_category(), "fill");
}

void Small_file_system::free_up() const { ::unlink(file("filler").c_str()); }

}  // namespace test_support
