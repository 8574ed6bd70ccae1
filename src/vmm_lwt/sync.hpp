#pragma once
// Coordination of tasks on the loop: bounded streams between a producer and
// a consumer, a fair mutex, a one-shot event and value, and handles of
// spawned tasks.
// Loop thread only.

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

// channel.hpp must come before any of Asio's experimental coro headers.
#include <asio/experimental/channel.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vmm_lwt {

// A queue of at most `capacity` items from one producer to one consumer; the
// producer waits while it is full, the consumer while it is empty. The end
// travels as an item of its own, behind everything pushed before it.
template <typename T>
class Bounded_stream {
 public:
  explicit Bounded_stream(const asio::any_io_executor& executor, std::size_t capacity = 2)
      : channel_(executor, capacity) {}
  Bounded_stream(const Bounded_stream&) = delete;
  Bounded_stream& operator=(const Bounded_stream&) = delete;

  // REQUIRES: close() has not been called.
  asio::awaitable<void> push(T item) {
    // Built before the co_await: g++ 12 mishandles temporaries inside it.
    std::optional<T> boxed(std::move(item));
    co_await send(std::move(boxed));
  }

  // Ends the stream once the consumer has taken every item pushed before.
  // REQUIRES: called once.
  asio::awaitable<void> close() {
    std::optional<T> end;
    co_await send(std::move(end));
  }

  // The next item, or nothing once the stream has ended.
  asio::awaitable<std::optional<T>> next() {
    if (ended_) co_return std::nullopt;
    co_await throw_if_cancelled();
    // An item already there is taken without a round through the loop: a
    // block transfer moves every 4096-byte piece through such streams.
    // Plain statements around the co_await: g++ 12 mishandles one inside a
    // conditional expression.
    std::optional<T> item;
    bool taken = false;
    channel_.try_receive([&item, &taken](asio::error_code, std::optional<T> received) {
      item = std::move(received);
      taken = true;
    });
    if (!taken) item = co_await channel_.async_receive(asio::use_awaitable);
    if (!item) ended_ = true;
    co_return item;
  }

 private:
  // Without suspending while there is room (try_send leaves the item alone
  // when it fails).
  asio::awaitable<void> send(std::optional<T> item) {
    co_await throw_if_cancelled();
    if (channel_.try_send(asio::error_code{}, std::move(item))) co_return;
    co_await channel_.async_send(asio::error_code{}, std::move(item), asio::use_awaitable);
  }

  // A cancelled task stops at a push or take that completes at once as it
  // would at one that waits.
  static asio::awaitable<void> throw_if_cancelled() {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
  }

  asio::experimental::channel<void(asio::error_code, std::optional<T>)> channel_;
  bool ended_ = false;
};

// A mutex for tasks; waiters get it in the order in which they asked. The
// holder is whoever placed the one item the channel can buffer; a waiting
// sender's item moves into the buffer when the holder takes the item out.
class Async_mutex {
 public:
  explicit Async_mutex(const asio::any_io_executor& executor) : channel_(executor, 1) {}
  Async_mutex(const Async_mutex&) = delete;
  Async_mutex& operator=(const Async_mutex&) = delete;

  asio::awaitable<void> lock() { co_await channel_.async_send(asio::error_code{}, true, asio::use_awaitable); }

  // REQUIRES: the caller holds the mutex.
  void unlock() {
    channel_.try_receive([](asio::error_code, bool) {});
  }

 private:
  asio::experimental::channel<void(asio::error_code, bool)> channel_;
};

// Happens once; any number of tasks wait for it, before or after.
class Event {
 public:
  explicit Event(const asio::any_io_executor& executor) : timer_(executor, asio::steady_timer::time_point::max()) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Wakes every waiter; later calls change nothing.
  void set() {
    if (set_) return;
    set_ = true;
    timer_.cancel();
  }
  bool is_set() const { return set_; }

  // Completes once set. REQUIRES: the event outlives the wait.
  asio::awaitable<void> wait() {
    while (!set_) co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }

 private:
  asio::steady_timer timer_;  // never expires; cancelled once set
  bool set_ = false;
};

// A value given once; any number of tasks wait for it, before or after.
template <typename T>
class Promise {
 public:
  explicit Promise(const asio::any_io_executor& executor) : given_(executor) {}
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;

  // Only the first call counts.
  void resolve(T value) {
    if (given_.is_set()) return;
    value_.emplace(std::move(value));
    given_.set();
  }

  // Completes with the value once given. REQUIRES: the promise outlives the
  // wait.
  asio::awaitable<T> get() {
    co_await given_.wait();
    co_return *value_;
  }

 private:
  Event given_;
  std::optional<T> value_;
};

// A handle of a task running on the loop, to wait for its end or to cancel
// it. An exception escaping the task is a bug; it is rethrown from
// io_context::run().
class Task {
 public:
  static Task spawn(const asio::any_io_executor& executor, asio::awaitable<void> body);

  bool done() const { return finished_->is_set(); }

  // Cancels the operation the task waits for, or its next one; the task
  // decides how it ends. Nothing once it has ended.
  void cancel() const;

  // Completes once the task has ended; any number of waiters.
  asio::awaitable<void> wait() const {
    const auto finished = finished_;
    co_await finished->wait();
  }

 private:
  Task(std::shared_ptr<Event> finished, std::shared_ptr<asio::cancellation_signal> cancel)
      : finished_(std::move(finished)), cancel_(std::move(cancel)) {}
  std::shared_ptr<Event> finished_;
  std::shared_ptr<asio::cancellation_signal> cancel_;
};

}  // namespace vmm_lwt
