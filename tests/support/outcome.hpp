#pragma once
// A result as text, so that tables of cases compare successes and failures
// alike.

#include <string>

#include "result.hpp"

namespace test_support {

// "ok", or the error.
template <typename T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : r.error();
}

}  // namespace test_support
