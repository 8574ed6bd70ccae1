#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "vmm_unix/host.hpp"

namespace quorvel_client {
std::string file_error(std::string_view what, const std::string& path, int code) {
  return fmt::format("{} {}: {}", what, path, std::strerror(code));
}

namespace {

// With `sync` the data reach the disk before the file is closed, so that a
// file renamed over another never replaces it with less.
Result<void> write_and_close(int fd, const std::string& path, std::string_view data, bool sync = false) {
  if (const int code = vmm_unix::write_all(fd, data); code != 0) {
    ::close(fd);
    return error(file_error("write", path, code));
  }
  if (sync && ::fsync(fd) != 0) {
    const int code = errno;
    ::close(fd);
    return error(file_error("write", path, code));
  }
  if (::close(fd) != 0 && errno != EINTR) return error(file_error("close", path, errno));
  return {};
}

// One read of `fd` into `data`, again when interrupted; `fd` is closed
// when it fails.
Result<std::size_t> read_once(int fd, char* data, std::size_t size, const std::string& path) {
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    const int code = errno;
    ::close(fd);
    return error(file_error("read", path, code));
  }
}

// The rest of `fd`, which is closed.
Result<std::string> read_all(int fd, const std::string& path) {
  std::string contents;
  char buffer[65536];
  for (;;) {
    const std::size_t n = TRY(read_once(fd, buffer, sizeof buffer, path));
    if (n == 0) break;
    contents.append(buffer, n);
  }
  ::close(fd);
  return contents;
}

std::string too_large(const std::string& path, std::size_t limit) {
  return fmt::format("{} is larger than {} bytes", path, limit);
}

// The rest of `fd`, which is closed, when it is at most `limit` bytes. The
// buffer has room for `expected` bytes and one more from the start, so that
// a file of the expected size is read without growing the buffer and its end
// is seen without a second one. REQUIRES: expected <= limit < SIZE_MAX.
Result<std::string> read_at_most(int fd, const std::string& path, std::size_t expected, std::size_t limit) {
  std::string contents(expected + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == contents.size()) {
      if (filled > limit) {
        ::close(fd);
        return error(too_large(path, limit));
      }
      // The file grew since it was measured, or is a pipe.
      contents.resize(std::min(std::max(2 * filled, std::size_t{65536}), limit + 1));
    }
    const std::size_t n = TRY(read_once(fd, contents.data() + filled, contents.size() - filled, path));
    if (n == 0) break;
    filled += n;
  }
  ::close(fd);
  contents.resize(filled);
  return contents;
}

mode_t current_umask() {
  // The umask is read by setting it; no other thread of the client creates
  // files.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

Result<int> open_for_reading(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return error(file_error("open", path, errno));
  return fd;
}

}  // namespace

Result<std::string> read_file(const std::string& path) { return read_all(TRY(open_for_reading(path)), path); }

Result<std::string> read_file(const std::string& path, std::size_t limit) {
  const int fd = TRY(open_for_reading(path));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int code = errno;
    ::close(fd);
    return error(file_error("stat", path, code));
  }
  // Only a regular file's size says how much a read will give.
  std::size_t expected = 0;
  if (S_ISREG(info.st_mode)) {
    if (static_cast<std::uintmax_t>(info.st_size) > limit) {
      ::close(fd);
      return error(too_large(path, limit));
    }
    expected = static_cast<std::size_t>(info.st_size);
  }
  return read_at_most(fd, path, expected, limit);
}

Result<std::optional<std::string>> read_regular_file(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  if (fd < 0 && errno == ELOOP) return error(fmt::format("{} is a symbolic link, refusing to use it", path));
  if (fd < 0) return error(file_error("open", path, errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return error(fmt::format("{} is not a regular file, refusing to use it", path));
  }
  return read_all(fd, path);
}

Result<New_file> New_file::create(std::string path, mode_t mode) {
  // Fails early rather than after a long download or dump; publish checks
  // again.
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) return error(file_error("create", path, EEXIST));
  return beside(std::move(path), mode, false);
}

Result<New_file> New_file::replacing(std::string path, mode_t mode) { return beside(std::move(path), mode, true); }

Result<New_file> New_file::beside(std::string path, mode_t mode, bool replace) {
  std::string temporary = path + "~XXXXXX";
  auto created = Held_temporary::create(temporary);
  if (!created) return error(file_error("create", path, created.error()));
  auto& [held, fd] = *created;
  New_file file(std::move(path), std::move(temporary), std::move(held), fd, replace);
  if (::fchmod(fd, mode & ~current_umask()) != 0) return error(file_error("create", file.path_, errno));
  return file;
}

New_file::New_file(std::string path, std::string temporary, Held_temporary held, int fd, bool replace)
    : path_(std::move(path)), temporary_(std::move(temporary)), held_(std::move(held)), fd_(fd), replace_(replace) {}

New_file::New_file(New_file&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::exchange(other.temporary_, {})),
      held_(std::move(other.held_)),
      fd_(std::exchange(other.fd_, -1)),
      replace_(other.replace_) {}

New_file::~New_file() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

int New_file::release_fd() { return std::exchange(fd_, -1); }

Result<void> New_file::publish() {
  if (replace_) {
    // A rename replaces what is at the name, a symbolic link too, and
    // never follows it.
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) return error(file_error("create", path_, errno));
    temporary_.clear();
  } else {
    // A link, unlike a rename, never replaces what is at the name.
    if (::link(temporary_.c_str(), path_.c_str()) != 0) return error(file_error("create", path_, errno));
    ::unlink(std::exchange(temporary_, {}).c_str());
  }
  held_.release();
  return {};
}

Result<void> write_new_file(const std::string& path, std::string_view data, mode_t mode) {
  New_file file = TRY(New_file::create(path, mode));
  TRY(write_and_close(file.release_fd(), path, data));
  return file.publish();
}

Result<void> replace_file(const std::string& path, std::string_view data) {
  New_file file = TRY(New_file::replacing(path));
  TRY(write_and_close(file.release_fd(), path, data, true));
  return file.publish();
}

Result<void> append(const std::string& path, std::string_view text) {
  const Signals_held held;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return error(file_error("open", path, errno));
  return write_and_close(fd, path, text);
}

}  // namespace quorvel_client
