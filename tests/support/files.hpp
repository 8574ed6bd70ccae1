#pragma once
// Whole files read and written by tests.

#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <string>

namespace test_support {

// The whole file, empty when it cannot be read.
std::string read_file(const std::string& path);

// Writes `bytes` to `path`, replacing it; throws on failure.
void write_image_file(const std::string& path, const std::string& bytes);

// While it lives, this process can make no file larger than `bytes`: a
// longer write or truncate fails with EFBIG ("File too large"), as on a file
// system whose files cannot be that large. Throws on failure.
class File_size_limit {
 public:
  explicit File_size_limit(std::uint64_t bytes);
  ~File_size_limit();
  File_size_limit(const File_size_limit&) = delete;
  File_size_limit& operator=(const File_size_limit&) = delete;

 private:
  struct rlimit old_limit_{};
  struct sigaction old_action_{};
};

}  // namespace test_support
