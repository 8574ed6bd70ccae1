/*
 * Keeps a connection's count of waiting batches and its list of subscribed names, without
 * duplicates.
 */
#include "quorvel_stats/connection.hpp"

#include <algorithm>
#include <utility>

namespace quorvel_stats {

bool Connection::reserve() {
  if (waiting_ >= max_waiting) return false;
  ++waiting_;
  return true;
}

asio::awaitable<vmm_lwt::Write_result> Connection::write_reserved(std::string bytes) {
  const vmm_lwt::Write_result written = co_await write_raw(bytes);
  // Reached after a failed write too. Without an earlier successful reserve() the unsigned count
  // would wrap around.
  --waiting_;
  co_return written;
}

void Connection::add_subscribed(const vmm_core::Name& name) {
  if (std::find(subscribed_.begin(), subscribed_.end(), name) == subscribed_.end()) subscribed_.push_back(name);
}

}  // namespace quorvel_stats
