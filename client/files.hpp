#pragma once
// The client's own file access: reading inputs whole, and creating output
// files that must not exist yet. Downloads go to predictable names in a
// shared temporary directory and the client often runs as root, so an
// output file is never opened through a symbolic link nor reused.

#include <string>
#include <string_view>

#include "result.hpp"

namespace quorvel_client {

// The whole contents of `path`, or "<path>: <system message>".
[[nodiscard]] Result<std::string> read_file(const std::string& path);

// Creates `path` (mode 0644 before the umask) for writing and returns its
// descriptor; refuses an existing file or symbolic link at the path.
[[nodiscard]] Result<int> create_new_file(const std::string& path);

// create_new_file, then writes all of `data` and closes the file.
[[nodiscard]] Result<void> write_new_file(const std::string& path, std::string_view data);

}  // namespace quorvel_client
