#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "vmm_unix/host.hpp"

namespace quorvel_client {
namespace {

std::string system_error(std::string_view what, const std::string& path, int code) {
  return fmt::format("{} {}: {}", what, path, std::strerror(code));
}

Result<void> write_and_close(int fd, const std::string& path, std::string_view data) {
  if (const int code = vmm_unix::write_all(fd, data); code != 0) {
    ::close(fd);
    return error(system_error("write", path, code));
  }
  if (::close(fd) != 0 && errno != EINTR) return error(system_error("close", path, errno));
  return {};
}

// The rest of `fd`, which is closed.
Result<std::string> read_all(int fd, const std::string& path) {
  std::string contents;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return error(system_error("read", path, code));
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return contents;
}

}  // namespace

Result<std::string> read_file(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return error(system_error("open", path, errno));
  return read_all(fd, path);
}

Result<std::optional<std::string>> read_regular_file(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  if (fd < 0 && errno == ELOOP) return error(fmt::format("{} is a symbolic link, refusing to use it", path));
  if (fd < 0) return error(system_error("open", path, errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return error(fmt::format("{} is not a regular file, refusing to use it", path));
  }
  return read_all(fd, path);
}

Result<int> create_new_file(const std::string& path, mode_t mode) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return error(system_error("create", path, errno));
  return fd;
}

Result<void> write_new_file(const std::string& path, std::string_view data, mode_t mode) {
  const int fd = TRY(create_new_file(path, mode));
  return write_and_close(fd, path, data);
}

Result<void> replace_file(const std::string& path, std::string_view data) {
  // The umask is read by setting it; the client has no other thread.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return vmm_unix::write_file_atomically(path, data, 0644 & ~mask);
}

Result<void> append(const std::string& path, std::string_view text) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return error(system_error("open", path, errno));
  return write_and_close(fd, path, text);
}

}  // namespace quorvel_client
