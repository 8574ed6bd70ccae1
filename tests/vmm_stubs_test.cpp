/*
 * Checks the host figures for memory, disk size and CPU count, and the conversion to megabytes
 * beneath them. The arithmetic is tested with fixed numbers, including products beyond 64 bits and
 * results beyond a signed 32-bit integer. The host queries are compared with the same figure
 * obtained another way: std::filesystem, /proc/meminfo or the sysfs CPU list.
 */
#include "vmm_stubs.hpp"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vmm_stubs {
namespace {

constexpr std::uint64_t mb = std::uint64_t{1} << 20;

TEST(ToMb, DividesTheFactorThatAllowsItFirst) {
  // 1024 × odd is a multiple of 1024 but not of 2^20, and times 4096 it passes 2^64, so only
  // dividing both factors by 1024 first gives the exact result.
  constexpr std::uint64_t odd = (std::uint64_t{1} << 43) + 1;
  const struct {
    std::uint64_t a;
    std::uint64_t b;
    std::uint64_t expected;
  } cases[] = {
      {1048576, 4096, 4096},          // 2^20 pages of 4096 bytes
      {4096, 1048576, 4096},          // b a multiple of 2^20
      {std::uint64_t{1} << 60, 16, std::uint64_t{1} << 44},  // a × b would overflow
      {16, std::uint64_t{1} << 60, std::uint64_t{1} << 44},
      {3072, 4096, 12},               // both multiples of 1024
      {1024 * odd, 4096, odd * 4},    // (a / 1024) × (b / 1024): a × b would overflow
      {3072, 1000, 2},                // (a / 1024) × b / 1024
      {1000, 3072, 2},                // a × (b / 1024) / 1024
      {3000000, 1000, 2861},          // neither: 3e9 / 2^20, truncated
      {1000, 1000, 0},
      {0, 4096, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(to_mb(c.a, c.b), c.expected) << c.a << " × " << c.b;
}

TEST(FileSystemSize, TotalSizeUpToTheLargestSigned32BitValue) {
  EXPECT_EQ(file_system_size(1048576, 4096), 4096);
  // With blocks of 1 MiB the result equals the block count, so this is the largest value that fits
  // and one more block must throw.
  EXPECT_EQ(file_system_size(2147483647, mb), 2147483647);
  try {
    (void)file_system_size(2147483648, mb);
    FAIL() << "no overflow reported";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::error_code(EOVERFLOW, std::generic_category()));
    EXPECT_EQ(std::string(e.what()), "statfs: Value too large for defined data type");
  }
}

TEST(DiskSpace, IsTheSizeOfTheFileSystemNotTheFreeSpace) {
  const test_support::Temp_dir dir;
  const auto space = std::filesystem::space(dir.path());
  // `capacity` counts used blocks as well as free ones; the division truncates to whole megabytes.
  EXPECT_EQ(vmm_disk_space(dir.str()), static_cast<std::int32_t>(space.capacity / mb));
}

TEST(DiskSpace, MissingPathRaisesStatfsError) {
  const test_support::Temp_dir dir;
  try {
    (void)vmm_disk_space(dir.file("missing"));
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::error_code(ENOENT, std::generic_category()));
    EXPECT_EQ(std::string(e.what()), "statfs: No such file or directory");
  }
}

TEST(Memory, MatchesTheKernelsTotal) {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  // Each round reads a name and its number, then skips the unit up to the newline, so the loop
  // ends with `kb` belonging to MemTotal.
  std::uint64_t kb = 0;
  while (meminfo >> key >> kb && key != "MemTotal:") meminfo.ignore(256, '\n');
  ASSERT_EQ(key, "MemTotal:");
  EXPECT_EQ(vmm_memory(), static_cast<std::int32_t>(kb / 1024));
}

TEST(CpuCount, CountsTheOnlineCpus) {
  // /sys/devices/system/cpu/online lists ranges such as "0-7" or "0,2-3".
  std::ifstream online("/sys/devices/system/cpu/online");
  std::string ranges;
  ASSERT_TRUE(std::getline(online, ranges));
  int count = 0;
  std::size_t at = 0;
  while (at < ranges.size()) {
    const auto comma = ranges.find(',', at);
    const std::string range = ranges.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    const auto dash = range.find('-');
    // std::stoi stops at the dash, so it yields the range's first CPU. For "0,2-3", "0" adds 1 and
    // "2-3" adds 3 - 2 + 1 = 2, giving 3.
    count += dash == std::string::npos ? 1 : std::stoi(range.substr(dash + 1)) - std::stoi(range) + 1;
    at = comma == std::string::npos ? ranges.size() : comma + 1;
  }
  EXPECT_EQ(vmm_cpu_count(), count);
}

}  // namespace
}  // namespace vmm_stubs
