#pragma once
// The client's own file access: reading inputs whole, and creating output
// files that must not exist yet. Downloads go to predictable names in a
// shared temporary directory and the client often runs as root, so an
// output file is never opened through a symbolic link nor reused.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace quorvel_client {

// The whole contents of `path`, or "<path>: <system message>".
[[nodiscard]] Result<std::string> read_file(const std::string& path);

// read_file for a file that may be large: a regular file larger than `limit`
// bytes is refused before it is read, a smaller one is read into one buffer
// of its size; a pipe is refused once it gives more than `limit` bytes.
// Error: "<path> is larger than <limit> bytes", or those of read_file.
[[nodiscard]] Result<std::string> read_file(const std::string& path, std::size_t limit);

// The whole regular file at `path`, nothing when there is none; a symbolic
// link or anything else at the path is refused. For files that others may
// plant in a shared directory, such as private keys.
[[nodiscard]] Result<std::optional<std::string>> read_regular_file(const std::string& path);

// Creates `path` (`mode` before the umask) for writing and returns its
// descriptor; refuses an existing file or symbolic link at the path.
[[nodiscard]] Result<int> create_new_file(const std::string& path, mode_t mode = 0644);

// create_new_file, then writes all of `data` and closes the file.
[[nodiscard]] Result<void> write_new_file(const std::string& path, std::string_view data, mode_t mode = 0644);

// Replaces `path` with a file of `data` (mode 0644 before the umask) through
// a temporary file and a rename, so that a symbolic link at the path is
// replaced, never followed.
[[nodiscard]] Result<void> replace_file(const std::string& path, std::string_view data);

// Appends `text` to `path`, creating it with mode 0644 before the umask.
[[nodiscard]] Result<void> append(const std::string& path, std::string_view text);

}  // namespace quorvel_client
