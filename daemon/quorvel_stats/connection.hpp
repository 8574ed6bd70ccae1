#pragma once
// A connection of the statistics daemon: a subscriber, a client or the
// unikernel daemon's channel. Each gathering pushes one batch to a
// subscriber's connection, however many unikernels it covers; at most
// max_waiting batches wait for one connection, so that a subscriber that
// stops reading cannot make the daemon grow. Loop thread only.

#include <cstddef>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "vmm_core.hpp"
#include "vmm_lwt.hpp"

namespace quorvel_stats {

// A reading subscriber has at most two batches waiting: the one being
// written and the next gathering's.
inline constexpr std::size_t max_waiting = 4;

class Connection : public vmm_lwt::Connection {
 public:
  using vmm_lwt::Connection::Connection;

  // Counts one more batch as waiting; false, counting none, when
  // max_waiting already wait.
  [[nodiscard]] bool reserve();
  std::size_t waiting() const { return waiting_; }

  // Writes `bytes`, the whole framed messages of one reserved batch, after
  // every earlier write; then the batch no longer waits.
  asio::awaitable<vmm_lwt::Write_result> write_reserved(std::string bytes);

  // The names subscribed on this connection, so that its subscriptions go
  // when it ends; a name may since have passed to another connection.
  const std::vector<vmm_core::Name>& subscribed() const { return subscribed_; }
  void add_subscribed(const vmm_core::Name& name);

 private:
  std::size_t waiting_ = 0;
  std::vector<vmm_core::Name> subscribed_;
};

}  // namespace quorvel_stats
