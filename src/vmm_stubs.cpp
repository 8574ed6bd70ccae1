/*
 * Queries sysconf and statfs for host figures; memory and disk sizes both go through to_mb as a
 * count times a unit size, and the disk size is then range-checked before it is narrowed.
 */
#include "vmm_stubs.hpp"

#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

namespace vmm_stubs {

std::uint64_t to_mb(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t mb = std::uint64_t{1} << 20;
  constexpr std::uint64_t kb = 1024;
  if (a % mb == 0) return (a / mb) * b;
  if (b % mb == 0) return a * (b / mb);
  if (a % kb == 0) {
    if (b % kb == 0) return (a / kb) * (b / kb);
    return (a / kb) * b / kb;
  }
  // For 1,000,000 pages of 4096 bytes this computes 1,000,000 * 4 / 1024 = 3906; the last division
  // drops the fraction.
  if (b % kb == 0) return a * (b / kb) / kb;
  return a * b / mb;
}

int vmm_cpu_count() { return static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)); }

std::int32_t vmm_memory() {
  const auto pages = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES));
  const auto page_size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return static_cast<std::int32_t>(to_mb(pages, page_size));
}

std::int32_t file_system_size(std::uint64_t blocks, std::uint64_t block_size) {
  const std::uint64_t size = to_mb(blocks, block_size);
  // Compared while still unsigned 64-bit, before the cast could wrap it; the largest size accepted
  // is 2147483647 MB.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    throw std::system_error(EOVERFLOW, std::generic_category(), "statfs");
  return static_cast<std::int32_t>(size);
}

std::int32_t vmm_disk_space(const std::string& path) {
  struct statfs fs{};
  if (::statfs(path.c_str(), &fs) != 0) throw std::system_error(errno, std::generic_category(), "statfs");
  return file_system_size(fs.f_blocks, static_cast<std::uint64_t>(fs.f_bsize));
}

}  // namespace vmm_stubs
