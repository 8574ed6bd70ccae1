#pragma once
// Exclusive use of a directory by one process: an flock(2) on a file in it,
// held until the process ends. The kernel drops the lock with its holder, so
// a killed daemon leaves nothing that would stop the next one.

#include <string>

#include "result.hpp"

namespace vmm_unix {

enum class Lock { Taken, Busy };

// Locks the file `path`, created with mode 0600 when missing; Busy while
// another holder has it, also another descriptor of this process. The
// descriptor stays open, and is inherited by no child, until the process
// ends. "%s: %s" (path, system message) on failure.
[[nodiscard]] Result<Lock> lock_for_life(const std::string& path);

}  // namespace vmm_unix
