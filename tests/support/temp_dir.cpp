/*
 * Ties a temporary directory and a change of working directory to object lifetimes; both
 * destructors discard errors, since throwing there would end the program.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace test_support {

Temp_dir::Temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quorvel-test-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  path_ = pattern;
}

Temp_dir::~Temp_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// The old directory is saved before the change, so it can be restored.
Working_directory::Working_directory(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

Working_directory::~Working_directory() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
}

}  // namespace test_support
