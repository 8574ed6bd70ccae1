#include "quorvel_stats/connection.hpp"

#include <utility>

namespace quorvel_stats {

bool Connection::reserve(std::size_t count) {
  if (waiting_ + count > max_waiting) return false;
  waiting_ += count;
  return true;
}

asio::awaitable<vmm_lwt::Write_result> Connection::write_reserved(std::string bytes, std::size_t count) {
  const vmm_lwt::Write_result written = co_await write_raw(bytes);
  waiting_ -= count;
  co_return written;
}

}  // namespace quorvel_stats
