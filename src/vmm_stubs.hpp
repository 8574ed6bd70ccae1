#pragma once
// Host figures read from the operating system, all sizes in MB (2^20 bytes).

#include <cstdint>
#include <string>

namespace vmm_stubs {

// a × b / 2^20, dividing a factor first wherever that is exact, so that the
// product of a block count and a block size does not overflow in practice.
std::uint64_t to_mb(std::uint64_t a, std::uint64_t b);

// The number of online CPUs.
int vmm_cpu_count();

// Physical memory, truncated to a signed 32-bit integer.
std::int32_t vmm_memory();

// The total size (not the free space) of a file system of `blocks` blocks of
// `block_size` bytes. Throws std::system_error EOVERFLOW named "statfs" when
// it does not fit in a signed 32-bit integer.
std::int32_t file_system_size(std::uint64_t blocks, std::uint64_t block_size);

// file_system_size of the file system holding `path`. Throws std::system_error
// named "statfs" when statfs fails.
std::int32_t vmm_disk_space(const std::string& path);

}  // namespace vmm_stubs
