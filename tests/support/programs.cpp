/*
 * Looks for an executable in each directory of the search path, from left to right.
 */
#include "support/programs.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace test_support {

::testing::AssertionResult installed(const std::string& program, const std::string& package) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (;;) {
    const auto colon = dirs.find(':');
    // For "/usr/bin:/bin" this gives "/usr/bin", then "/bin": without a colon, substr takes all
    // that is left.
    const std::string dir(dirs.substr(0, colon));
    // Empty entries are skipped, not read as the current directory.
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return ::testing::AssertionSuccess();
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return ::testing::AssertionFailure() << program << " is missing: install the package " << package
                                       << " (scripts/setup does)";
}

}  // namespace test_support
