#include "quorvel_stats/connection.hpp"

#include <utility>

namespace quorvel_stats {

Connection::Connection(vmm_lwt::Socket socket) : socket_(std::move(socket)), write_lock_(socket_.get_executor()) {}

bool Connection::reserve(std::size_t count) {
  if (waiting_ + count > max_waiting) return false;
  waiting_ += count;
  return true;
}

asio::awaitable<vmm_lwt::Write_result> Connection::write_reserved(std::string bytes, std::size_t count) {
  co_await write_lock_.lock();
  const vmm_lwt::Write_result written = co_await vmm_lwt::write_raw(socket_, bytes);
  write_lock_.unlock();
  waiting_ -= count;
  co_return written;
}

asio::awaitable<vmm_lwt::Write_result> Connection::write_wire(const vmm_commands::Wire& wire) {
  co_await write_lock_.lock();
  const vmm_lwt::Write_result written = co_await vmm_lwt::write_wire(socket_, wire);
  write_lock_.unlock();
  co_return written;
}

void Connection::close() { vmm_lwt::safe_close(socket_); }

}  // namespace quorvel_stats
