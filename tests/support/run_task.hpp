#pragma once
// Runs a coroutine on a test's own io_context until it completes.

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace test_support {

namespace detail {
// The loop ran dry before the task completed: it waits for an event that
// nothing will cause.
inline void run_until_done(asio::io_context& io, const bool& done) {
  io.restart();
  io.run();
  if (!done) throw std::logic_error("the loop ran out of work before the task completed");
}
}  // namespace detail

// Runs `io` until it has no work left and returns what `task` gave, or
// rethrows what escaped it. (asio::use_future completes on another thread,
// too late for a check right after run().)
template <typename T>
T run_task(asio::io_context& io, asio::awaitable<T> task) {
  bool done = false;
  std::exception_ptr failure;
  std::optional<T> value;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    done = true;
    failure = e;
    if (!e) value.emplace(std::move(v));
  });
  detail::run_until_done(io, done);
  if (failure) std::rethrow_exception(failure);
  return std::move(*value);
}

inline void run_task(asio::io_context& io, asio::awaitable<void> task) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    done = true;
    failure = e;
  });
  detail::run_until_done(io, done);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace test_support
