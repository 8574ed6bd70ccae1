#pragma once
// The content of set-block: a local file streamed to the daemon in bounded
// pieces, compressed on the way when asked.

#include <cstdint>
#include <string>

#include "dispatch.hpp"

namespace quorvel_client {

// Opens `path` now (a file that cannot be examined or opened throws
// std::system_error); the returned source streams it once the run has
// connected. REQUIRES: 0 <= level <= 9.
Upload_source file_upload(const std::string& path, std::int64_t level);

}  // namespace quorvel_client
