#include "vmm_unix/block.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>
#include <system_error>
#include <variant>

#include <asio/experimental/channel_error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "vmm_unix.hpp"
#include "vmm_unix/host.hpp"
#include "vmm_unix/log.hpp"

namespace vmm_unix {
namespace {

constexpr std::int64_t mb_bytes = std::int64_t{1} << 20;
constexpr std::size_t dump_piece = 4096;
// "~" is in no name: a temporary left by a crash is never taken for a block
// device.
constexpr std::string_view block_temporary_suffix = "~XXXXXX";

// The status of the regular file (links followed) at `path`; nothing when
// there is none, or something else is there.
[[nodiscard]] Result<std::optional<struct stat>> regular_file(const std::string& path) {
  const auto st = file_status(path);
  if (!st) {
    if (st.error() == ENOENT || st.error() == ENOTDIR) return std::nullopt;
    return file_error(path, st.error());
  }
  if (!S_ISREG(st->st_mode)) return std::nullopt;
  return *st;
}

[[nodiscard]] Result<bool> regular_file_exists(const std::string& path) {
  return TRY(regular_file(path)).has_value();
}

// mkdir -p with mode 0700 for every directory it creates.
[[nodiscard]] Result<void> create_dirs(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return file_error(path, ENOTDIR);
  }
  if (errno != ENOENT) return file_error(path, errno);
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) TRY(create_dirs(path.substr(0, slash)));
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return file_error(path, errno);
  return {};
}

// The path of a block file about to be created, with its directory; fails
// when a regular file is there already.
[[nodiscard]] Result<std::string> new_block_file(const vmm_core::Name& name) {
  std::string path = block_file(name);
  if (TRY(regular_file_exists(path))) return error("file already exists");
  TRY(create_dirs(block_dir()));
  return path;
}

// Errors name `shown`: the block file that a temporary at `path` becomes.
[[nodiscard]] Result<void> truncate_file(const std::string& path, std::int64_t mb, const std::string& shown) {
  const std::int64_t bytes = TRY(bytes_of_mb(mb));
  while (::truncate(path.c_str(), static_cast<off_t>(bytes)) != 0)
    if (errno != EINTR) return file_error(shown, errno);
  return {};
}

// A temporary file that is deleted when this goes, unless it was renamed
// into place; also when a suspended upload's coroutine is destroyed.
class Temporary_file {
 public:
  explicit Temporary_file(std::string path) : path_(std::move(path)) {}
  Temporary_file(const Temporary_file&) = delete;
  Temporary_file& operator=(const Temporary_file&) = delete;
  ~Temporary_file() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }
  [[nodiscard]] Result<void> rename_to(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return file_error(target, errno);
    path_.clear();
    return {};
  }

 private:
  std::string path_;
};

// `data` cut or zero-extended to mb MB at `path`, through a temporary beside
// it that is renamed into place only once whole: a size the file system
// refuses, say, leaves `path` as it was.
[[nodiscard]] Result<void> write_block_file(const std::string& path, std::string_view data, std::int64_t mb) {
  Temporary_file temporary(TRY(write_temporary(path, data, 0600, {.temporary_suffix = block_temporary_suffix})));
  TRY(truncate_file(temporary.path(), mb, path));
  return temporary.rename_to(path);
}

// Read sizes: the count read, or the error code as a negative number.
ssize_t read_some(int fd, char* buffer, std::size_t count) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, count);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

bool cancelled(const asio::system_error& e) {
  return e.code() == asio::error::operation_aborted ||
         e.code() == asio::experimental::error::channel_cancelled;
}

// Takes the stream's remaining items, so that its producer never waits on
// a full stream that nobody reads any more.
asio::awaitable<void> drain(std::shared_ptr<vmm_lwt::Item_stream> stream) {
  for (;;) {
    const auto item = co_await stream->next();
    if (!item) break;
  }
}

}  // namespace

std::string block_dir() { return dbdir() + "/block"; }

std::string block_file(const vmm_core::Name& name) { return block_dir() + "/" + name.to_string(); }

Result<std::int64_t> bytes_of_mb(std::int64_t mb) {
  std::int64_t bytes = 0;
  if (mb <= 0) return error(fmt::format("size must be a positive number of MB, not {}", mb));
  if (__builtin_mul_overflow(mb, mb_bytes, &bytes)) return error("overflow while computing bytes");
  return bytes;
}

Result<std::int64_t> mb_of_bytes(std::int64_t bytes) {
  if (bytes <= 0 || bytes % mb_bytes != 0) return error("size is either 0 or not MB aligned");
  return bytes / mb_bytes;
}

Result<void> truncate(const vmm_core::Name& name, std::int64_t mb) {
  const std::string path = block_file(name);
  return truncate_file(path, mb, path);
}

Result<void> create_block(const std::optional<std::string>& data, const vmm_core::Name& name, std::int64_t mb) {
  return write_block_file(TRY(new_block_file(name)), data ? std::string_view(*data) : std::string_view(), mb);
}

Result<void> replace_block(const std::string& data, const vmm_core::Name& name, std::int64_t mb) {
  return write_block_file(block_file(name), data, mb);
}

Result<void> destroy_block(const vmm_core::Name& name) { return remove_file(block_file(name)); }

Result<std::string> dump_block(const vmm_core::Name& name) {
  const std::string path = block_file(name);
  if (!TRY(regular_file_exists(path))) return error("file does not exist");
  return read_file(path);
}

Result<Block_fd> open_block_fd(const vmm_core::Name& name) {
  std::string path = block_file(name);
  const std::optional<struct stat> st = TRY(regular_file(path));
  if (!st) return error("file does not exist");
  const int fd = openfile(path, O_RDONLY | O_CLOEXEC, 0);
  return Block_fd{fd, static_cast<std::int64_t>(st->st_size), std::move(path)};
}

asio::awaitable<Result<void>> dump_file_stream(int raw_fd, std::int64_t size,
                                               std::shared_ptr<vmm_lwt::Byte_stream> stream, std::string path) {
  Fd fd(raw_fd);
  bool failed = false;
  bool stopped = false;
  try {
    std::int64_t offset = 0;
    // An empty piece would travel as the end marker of an upload, so the
    // end of the file is never pushed as data.
    while (offset < size) {
      std::string piece(static_cast<std::size_t>(std::min<std::int64_t>(size - offset, dump_piece)), '\0');
      const ssize_t n = read_some(fd.get(), piece.data(), piece.size());
      if (n < 0) {
        logs::err(log_source(), "error streaming {}: {}", path, pp_unix_err(static_cast<int>(-n)));
        failed = true;
        break;
      }
      if (n == 0) break;
      piece.resize(static_cast<std::size_t>(n));
      offset += n;
      co_await stream->push(std::move(piece));
    }
    co_await stream->close();
  } catch (const asio::system_error& e) {
    if (!cancelled(e)) throw;
    stopped = true;
  }
  fd.reset();
  if (stopped) {
    // Whatever consumes the stream (a compressor, say) must still see its
    // end, or it would wait forever.
    co_await asio::this_coro::reset_cancellation_state();
    co_await stream->close();
    co_return Result<void>{};
  }
  if (failed) co_return error("streaming block device");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> stream_to_fd(std::optional<std::int64_t> max_size, int raw_fd,
                                           std::shared_ptr<vmm_lwt::Item_stream> stream, std::string path) {
  Fd fd(raw_fd);
  const std::int64_t limit = max_size.value_or(std::numeric_limits<std::int64_t>::max());
  std::int64_t written = 0;
  std::optional<std::string> failure;
  bool too_large = false;
  // No reference into an item lives across a suspension: g++ 12 mishandles
  // reference locals in coroutine frames.
  for (;;) {
    std::optional<vmm_lwt::Stream_item> item = co_await stream->next();
    if (!item) break;
    if (const auto* malformed = std::get_if<vmm_lwt::Malformed>(&*item)) {
      failure = malformed->message;
      break;
    }
    const std::string& bytes = std::get<vmm_lwt::Data>(*item).bytes;
    if (static_cast<std::int64_t>(bytes.size()) > limit - written) {
      too_large = true;
      break;
    }
    if (const int code = write_all(fd.get(), bytes); code != 0) {
      failure = pp_unix_err(code);
      break;
    }
    written += static_cast<std::int64_t>(bytes.size());
  }
  if (too_large) {
    logs::err(log_source(), "stream exceeds size");
    fd.reset();
    co_await drain(stream);
    co_return error("stream exceeds size");
  }
  if (!failure) {
    // The end of the stream: a failed close may have lost written data.
    try {
      fd.close();
      co_return Result<void>{};
    } catch (const std::system_error& e) {
      failure = pp_unix_err(e.code().value());
    }
  }
  logs::err(log_source(), "error writing {}: {}", path, *failure);
  fd.reset();
  co_await drain(stream);
  co_return error("error writing to file descriptor");
}

asio::awaitable<Result<void>> stream_to_block(std::int64_t mb, std::int64_t max_size,
                                              std::shared_ptr<vmm_lwt::Item_stream> stream, vmm_core::Name name,
                                              std::shared_ptr<vmm_lwt::Promise<bool>> whole) {
  const std::string path = block_file(name);
  std::string temporary_path = path + std::string(block_temporary_suffix);
  const int fd = ::mkostemp(temporary_path.data(), O_CLOEXEC);
  if (fd < 0) {
    logs::err(log_source(), "error opening {} for writing: {}", path, pp_unix_err(errno));
    co_await drain(stream);
    co_return error("error opening block device");
  }
  Temporary_file temporary(std::move(temporary_path));
  const auto written = co_await stream_to_fd(max_size, fd, std::move(stream), path);
  if (!written) co_return written;
  // A decompressed stream may end before its receiver has read the end
  // marker, or found that none came.
  if (!co_await whole->get()) co_return Result<void>{};
  if (auto sized = truncate_file(temporary.path(), mb, path); !sized) co_return sized;
  co_return temporary.rename_to(path);
}

Result<std::vector<std::pair<vmm_core::Name, std::int64_t>>> find_block_devices() {
  const std::string dir = block_dir();
  const auto entries = TRY(list_directory(dir));

  std::vector<std::pair<vmm_core::Name, std::int64_t>> devices;
  for (const auto& entry : entries) {
    const std::string path = dir + "/" + entry;
    const std::optional<struct stat> st = TRY(regular_file(path));
    if (!st) {
      logs::warn(log_source(), "file {} doesn't exist, but was listed", path);
      continue;
    }
    const auto mb = mb_of_bytes(static_cast<std::int64_t>(st->st_size));
    if (!mb) {
      logs::warn(log_source(), "file {} size error: {}", path, mb.error());
      continue;
    }
    auto name = vmm_core::Name::of_string(entry);
    if (!name) {
      logs::warn(log_source(), "file {} name error: {}", path, name.error());
      continue;
    }
    devices.emplace_back(std::move(*name), *mb);
  }
  return devices;
}

void remove_block_temporaries() {
  const std::string dir = block_dir();
  const auto entries = list_directory(dir);
  if (!entries) {
    logs::warn(log_source(), "couldn't look for leftover block files: {}", entries.error());
    return;
  }
  for (const auto& entry : *entries) {
    if (entry.find('~') == std::string::npos) continue;
    const std::string path = dir + "/" + entry;
    if (auto removed = remove_file(path); !removed)
      logs::warn(log_source(), "couldn't remove leftover {}", removed.error());
    else
      logs::info(log_source(), "removed leftover {}", path);
  }
}

}  // namespace vmm_unix
