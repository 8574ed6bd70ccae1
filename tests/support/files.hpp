#pragma once
// Whole files read and written by tests.

#include <string>

namespace test_support {

// The whole file, empty when it cannot be read.
std::string read_file(const std::string& path);

// Writes `bytes` to `path`, replacing it; throws on failure.
void write_image_file(const std::string& path, const std::string& bytes);

}  // namespace test_support
