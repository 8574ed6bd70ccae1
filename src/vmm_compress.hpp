#pragma once
// Whole-buffer zlib compression (RFC 1950) of data held in memory: images and
// small block devices. Large block devices use the streamed form.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace vmm_compress {

// The zlib stream of `data` at `level` (0 stores, 9 compresses best).
// Throws std::invalid_argument "Invalid level of compression: <level>" for a
// level outside 0 to 9; callers taking the level from a client check first.
std::string compress(std::int64_t level, std::string_view data);

// The data of the zlib stream `data`, or the decoder's error text; nothing
// partial. Fails as soon as the data would exceed `limit` bytes, so that a
// small hostile input cannot fill the memory, with `too_large` when given
// (else "uncompressed data exceeds the limit of <limit> bytes"). Bytes after
// the end of the stream are ignored.
[[nodiscard]] Result<std::string> uncompress(std::string_view data, std::size_t limit,
                                             std::optional<std::string> too_large = std::nullopt);

}  // namespace vmm_compress
