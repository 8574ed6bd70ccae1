#pragma once
// Block-device files: every block device is a plain file <dbdir>/block/<name
// text> whose size is a whole number of MB. Creating, sizing, listing,
// reading and deleting them, and moving their data through bounded streams.
// Loop thread only.
//
// The streaming tasks read and write their descriptors with ordinary
// blocking calls: they are meant for regular files, whose reads and writes
// do not wait for a peer. They suspend only on the streams.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "result.hpp"
#include "vmm_core/name.hpp"
#include "vmm_lwt/sync.hpp"
#include "vmm_lwt/zlib_stream.hpp"

namespace vmm_unix {

// <dbdir>/block; created with mode 0700 along with the first block file.
std::string block_dir();

// block_dir()/<name text>.
std::string block_file(const vmm_core::Name& name);

// mb × 2^20 for a positive count; "size must be a positive number of MB,
// not <mb>" for 0 or a negative count, "overflow while computing bytes" for
// one whose byte count does not fit.
[[nodiscard]] Result<std::int64_t> bytes_of_mb(std::int64_t mb);

// The MB in a positive multiple of 2^20 bytes; otherwise "size is either 0
// or not MB aligned".
[[nodiscard]] Result<std::int64_t> mb_of_bytes(std::int64_t bytes);

// Sets the block file's length to mb MB, cutting or extending with zeros.
[[nodiscard]] Result<void> truncate(const vmm_core::Name& name, std::int64_t mb);

// A block file of mb MB (mode 0600) holding `data` (none: zeros), cut or
// zero-extended to that size, its directory created when missing. The file
// appears under its name only once whole: a failure leaves no file. "file
// already exists" when a regular file is at the path (it is left untouched);
// file-system errors read "%s: %s" (path, system message).
[[nodiscard]] Result<void> create_block(const std::optional<std::string>& data, const vmm_core::Name& name,
                                        std::int64_t mb);

// Replaces the block file's contents with `data`, cut or zero-extended to mb
// MB, through a temporary file (mode 0600) beside it that is renamed over
// it: on failure the file keeps its old contents. File-system errors read
// "%s: %s" (path, system message).
[[nodiscard]] Result<void> replace_block(const std::string& data, const vmm_core::Name& name, std::int64_t mb);

// Deletes the block file; a missing file is no error.
[[nodiscard]] Result<void> destroy_block(const vmm_core::Name& name);

// The whole contents, or "file does not exist".
[[nodiscard]] Result<std::string> dump_block(const vmm_core::Name& name);

struct Block_fd {
  int fd;             // read-only, close-on-exec; the caller owns it
  std::int64_t size;  // bytes
  std::string path;
};

// Opens the block file for reading, or "file does not exist". A failing
// stat gives "%s: %s" (path, system message); a failing open throws
// std::system_error.
[[nodiscard]] Result<Block_fd> open_block_fd(const vmm_core::Name& name);

// Reads `size` bytes of `fd` into `stream` in pieces of at most 4096 bytes,
// then ends the stream; the end of the file ends it early. Takes ownership
// of `fd` and closes it. Never pushes an empty piece. On a read failure
// logs "error streaming <path>: <error>", still ends the stream (its
// consumer must not wait forever) and fails with "streaming block device".
// Cancelled while waiting on the stream: still ends the stream, once its
// consumer makes room, and succeeds.
[[nodiscard]] asio::awaitable<Result<void>> dump_file_stream(int fd, std::int64_t size,
                                                             std::shared_ptr<vmm_lwt::Byte_stream> stream,
                                                             std::string path);

// Writes the Data items of `stream` to `fd` until the stream ends, at most
// `max_size` bytes in total (none: no limit). Takes ownership of `fd` and
// always closes it. Fails with "stream exceeds size" when a chunk would go
// beyond the limit, with "error writing to file descriptor" on a Malformed
// item or a failed write (logged as "error writing <path>: <error>"); after
// a failure the rest of the stream is taken and dropped, so that its
// producer can finish.
[[nodiscard]] asio::awaitable<Result<void>> stream_to_fd(std::optional<std::int64_t> max_size, int fd,
                                                         std::shared_ptr<vmm_lwt::Item_stream> stream,
                                                         std::string path);

// stream_to_fd into a fresh temporary file (mode 0600) beside the block
// file, sized to mb MB; once the stream has ended, waits for `whole`, which
// the upload's receiver gives when it knows how the upload ended (true: the
// sender marked its end). Only a whole upload is renamed over the block
// file; otherwise the temporary is deleted: a refused, failed or cut-off
// upload leaves the block file as it was. A cut-off upload is no failure
// here: its receiver reports it. When the temporary cannot be made: logs
// "error opening <path> for writing: <error>", drains the stream and fails
// with "error opening block device".
[[nodiscard]] asio::awaitable<Result<void>> stream_to_block(std::int64_t mb, std::int64_t max_size,
                                                            std::shared_ptr<vmm_lwt::Item_stream> stream,
                                                            vmm_core::Name name,
                                                            std::shared_ptr<vmm_lwt::Promise<bool>> whole);

// (name, size in MB) of every block file, in directory order. Entries that
// are not regular files, whose size is not a positive number of MB or whose
// name is no valid name are skipped with a warning. A missing block
// directory is an error.
[[nodiscard]] Result<std::vector<std::pair<vmm_core::Name, std::int64_t>>> find_block_devices();

// Deletes what uploads and block writes cut off by a crash left in the
// block directory: the temporaries beside the block files ("~" is in no
// name). Logs what it removes and what it cannot.
void remove_block_temporaries();

}  // namespace vmm_unix
