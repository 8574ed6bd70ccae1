/*
 * Prepares a file upload in two stages: file_upload() examines and opens the file at once, and the
 * function it returns starts the reading task when it is given an executor. The reader fills a
 * shared stream, which is handed on as it is or through a compressor. A read error travels beside
 * the data in a shared failure slot.
 */
#include "upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "vmm_lwt/zlib_stream.hpp"
#include "vmm_unix/block.hpp"

namespace quorvel_client {
namespace {

// The parameters are taken by value because the coroutine can outlive the call that spawned it,
// where references would dangle.
asio::awaitable<void> read_file_into(int fd, std::int64_t size, std::shared_ptr<vmm_lwt::Byte_stream> stream,
                                     std::string path, std::shared_ptr<std::optional<std::string>> failure) {
  const Result<void> read = co_await vmm_unix::dump_file_stream(fd, size, std::move(stream), std::move(path));
  if (!read) *failure = read.error();
}

}  // namespace

Upload_source file_upload(const std::string& path, std::int64_t level) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::system_error(errno, std::generic_category(), "stat " + path);
  int fd = -1;
  // Only an open interrupted by a signal is retried; other errors leave the loop and throw.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  const std::int64_t size = info.st_size;
  return [fd, size, path, level](const asio::any_io_executor& executor) {
    auto stream = std::make_shared<vmm_lwt::Byte_stream>(executor, 2);
    auto failure = std::make_shared<std::optional<std::string>>();
    vmm_lwt::Task reader = vmm_lwt::Task::spawn(executor, read_file_into(fd, size, stream, path, failure));
    // Level 0 hands on the reader's own stream, with no compressor task.
    if (level == 0) return Upload{reader, std::nullopt, std::move(failure), std::move(stream)};
    // A file read in part must not reach the daemon as a valid zlib stream.
    vmm_lwt::Input_complete complete = [reader, failure]() -> asio::awaitable<bool> {
      // The slot is final only once the reader has finished, so the wait must precede the test.
      co_await reader.wait();
      co_return !failure->has_value();
    };
    auto [compressed, compressor] =
        vmm_lwt::compress_stream(executor, static_cast<int>(level), stream, std::move(complete));
    return Upload{reader, std::move(compressor), std::move(failure), std::move(compressed)};
  };
}

}  // namespace quorvel_client
