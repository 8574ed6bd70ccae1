#pragma once
// Buffers whose every byte is about to be overwritten, by a read or by zlib.

#include <cstddef>
#include <string>

namespace vmm_lwt {

// A string of `size` bytes left as they are: zeroing a large buffer first
// would cost as much as filling it. Throws std::bad_alloc.
inline std::string uninitialized_string(std::size_t size) {
  std::string bytes;
  // The size is returned explicitly: g++ 12's library hands the operation the
  // grown capacity (30 for any request from 16 to 29 bytes), not the
  // requested size.
  bytes.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
  return bytes;
}

}  // namespace vmm_lwt
