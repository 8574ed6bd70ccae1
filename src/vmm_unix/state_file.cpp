#include "vmm_unix/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "vmm_unix/host.hpp"

namespace vmm_unix {
namespace {

// "%s: %s", the path and the system's message.
std::unexpected<std::string> file_error(const std::string& path, int code) {
  return error(fmt::format("{}: {}", path, pp_unix_err(code)));
}

// Whether a regular file (links followed) is at `path`.
[[nodiscard]] Result<bool> regular_file_exists(const std::string& path) {
  struct stat st{};
  for (;;) {
    if (::stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode);
    if (errno == ENOENT) return false;
    if (errno != EINTR) return error(fmt::format("file {} exists: {}", path, pp_unix_err(errno)));
  }
}

// Gives the file mode 0644 and the data, and syncs it: after a crash the
// renamed file must hold the data, not nothing. Returns 0 or the error code.
int fill(int fd, const std::string& data) {
  if (::fchmod(fd, 0644) != 0) return errno;
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    written += static_cast<std::size_t>(n);
  }
  return ::fsync(fd) == 0 ? 0 : errno;
}

// Writes `data` to a fresh file beside `path` and renames it over `path`.
[[nodiscard]] Result<void> write_atomically(const std::string& path, const std::string& data) {
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return file_error(path, errno);
  int code = fill(fd, data);
  if (::close(fd) != 0 && code == 0 && errno != EINTR) code = errno;
  if (code == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) code = errno;
  if (code != 0) {
    ::unlink(temporary.c_str());
    return file_error(path, code);
  }
  return {};
}

[[nodiscard]] Result<std::string> read_all(const std::string& path) {
  int fd = 0;
  try {
    fd = openfile(path, O_RDONLY | O_CLOEXEC, 0);
  } catch (const std::system_error& e) {
    return file_error(path, e.code().value());
  }
  std::string contents;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      close_no_err(fd);
      return file_error(path, code);
    }
    contents.append(buffer.data(), static_cast<std::size_t>(n));
  }
  close_no_err(fd);
  return contents;
}

}  // namespace

std::string state_file(const std::optional<std::string>& name) {
  const std::string& text = name ? *name : std::string("state");
  if (text.find('/') != std::string::npos || text.find('\0') != std::string::npos) return text;
  return fmt::format("{}/{}", dbdir(), text);
}

Result<void> dump(const std::optional<std::string>& name, const std::string& data) {
  const std::string path = state_file(name);
  if (TRY(regular_file_exists(path))) {
    const std::string bak = path + ".bak";
    if (::rename(path.c_str(), bak.c_str()) != 0)
      return error(fmt::format("rename {} to {}: {}", path, bak, pp_unix_err(errno)));
  }
  return write_atomically(path, data);
}

Result<std::optional<std::string>> restore(const std::optional<std::string>& name) {
  const std::string path = state_file(name);
  if (!TRY(regular_file_exists(path))) return std::nullopt;
  return TRY(read_all(path));
}

Cmd backup_cmd(const std::string& source, const std::string& destination) {
  return {"cp", source, destination};
}

Result<Backup> backup(const std::optional<std::string>& name, const std::string& destination) {
  const std::string source = state_file(name);
  if (!TRY(regular_file_exists(source))) return Backup::NoFile;
  TRY(run(backup_cmd(source, state_file(destination))));
  return Backup::Copied;
}

}  // namespace vmm_unix
