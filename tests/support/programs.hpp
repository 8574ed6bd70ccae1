#pragma once
// Programs of other packages that tests run beside ours.

#include <string>

#include <gtest/gtest.h>

namespace test_support {

// Success when `program` is on the search path, else a failure that names
// `package`, which has it. Tests fail rather than skip without it, so that
// a machine lacking it cannot pass them untested.
::testing::AssertionResult installed(const std::string& program, const std::string& package);

}  // namespace test_support
