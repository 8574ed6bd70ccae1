#pragma once
// Results: a value or an error text. Every fallible operation returns one.

#include <expected>
#include <string>
#include <utility>

template <typename T>
using Result = std::expected<T, std::string>;

[[nodiscard]] inline std::unexpected<std::string> error(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

// Evaluates a Result and yields its value, or returns its error from the
// enclosing function; works for Result<void> too. Ordinary functions only: g++ 12 crashes on co_return
// inside a statement expression.
#define TRY(...)                                                    \
  ({                                                                \
    auto try_result_ = (__VA_ARGS__);                               \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
    std::move(try_result_).value();                                 \
  })
