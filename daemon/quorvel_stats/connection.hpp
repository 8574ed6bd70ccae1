#pragma once
// A connection of the statistics daemon: a subscriber, a client or the
// unikernel daemon's channel. At most max_waiting pushed messages wait for
// one connection, so that a subscriber that stops reading cannot make the
// daemon grow. Loop thread only.

#include <cstddef>
#include <string>

#include <asio/awaitable.hpp>

#include "vmm_lwt.hpp"

namespace quorvel_stats {

inline constexpr std::size_t max_waiting = 64;

class Connection : public vmm_lwt::Connection {
 public:
  using vmm_lwt::Connection::Connection;

  // Counts `count` more pushed messages as waiting; false, counting none,
  // when more than max_waiting would then wait.
  [[nodiscard]] bool reserve(std::size_t count);
  std::size_t waiting() const { return waiting_; }

  // Writes `bytes`, the whole framed messages of `count` reserved places,
  // after every earlier write; then they no longer wait.
  asio::awaitable<vmm_lwt::Write_result> write_reserved(std::string bytes, std::size_t count);

 private:
  std::size_t waiting_ = 0;
};

}  // namespace quorvel_stats
