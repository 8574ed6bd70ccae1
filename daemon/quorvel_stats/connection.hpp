#pragma once
// A connection of the statistics daemon: a subscriber, a client or the
// unikernel daemon's channel. Subscriptions refer to the object, so a push to
// a connection that has been closed fails even when its descriptor number has
// been reused since. Each write is finished before the next one begins, and
// at most max_waiting pushed messages wait for one connection, so that a
// subscriber that stops reading cannot make the daemon grow. Loop thread only.

#include <cstddef>
#include <string>

#include <asio/awaitable.hpp>

#include "vmm_commands.hpp"
#include "vmm_lwt.hpp"

namespace quorvel_stats {

inline constexpr std::size_t max_waiting = 64;

class Connection {
 public:
  explicit Connection(vmm_lwt::Socket socket);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  vmm_lwt::Socket& socket() { return socket_; }

  // Counts `count` more pushed messages as waiting; false, counting none,
  // when more than max_waiting would then wait.
  [[nodiscard]] bool reserve(std::size_t count);
  std::size_t waiting() const { return waiting_; }

  // Writes `bytes`, the whole framed messages of `count` reserved places,
  // after every earlier write; then they no longer wait.
  asio::awaitable<vmm_lwt::Write_result> write_reserved(std::string bytes, std::size_t count);
  // A reply; a connection has at most one in flight, outside the count.
  asio::awaitable<vmm_lwt::Write_result> write_wire(const vmm_commands::Wire& wire);
  void close();

 private:
  vmm_lwt::Socket socket_;
  vmm_lwt::Async_mutex write_lock_;
  std::size_t waiting_ = 0;
};

}  // namespace quorvel_stats
