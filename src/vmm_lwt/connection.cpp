/*
 * Serialises the writes of one connection and runs each accepted connection as a detached task. A
 * write is first built as a suspended coroutine, then awaited under the connection's lock, so
 * callers queue there. The accept loop hands each socket to a serving task and goes straight back
 * to accepting; the shared counter sees every task's start and end.
 */
#include "vmm_lwt/connection.hpp"

#include <exception>
#include <new>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "vmm_lwt/log.hpp"
#include "vmm_lwt/wire.hpp"

namespace vmm_lwt {

// Takes the executor from the member, since the parameter has been moved from by then.
Connection::Connection(Socket socket) : socket_(std::move(socket)), write_lock_(socket_.get_executor()) {}

asio::awaitable<Write_result> Connection::write_raw(std::string_view bytes) {
  return locked(vmm_lwt::write_raw(socket_, bytes));
}

asio::awaitable<Write_result> Connection::write_wire(const vmm_commands::Wire& wire) {
  return locked(vmm_lwt::write_wire(socket_, wire));
}

asio::awaitable<Write_result> Connection::locked(asio::awaitable<Write_result> write) {
  co_await write_lock_.lock();
  // A failed write comes back as a value, so the unlock below still runs and the next writer gets
  // its turn.
  const Write_result written = co_await std::move(write);
  write_lock_.unlock();
  co_return written;
}

void Connection::close() { safe_close(socket_); }

namespace {

// Holds `peer` by value: the caller's reference may be gone when the log line needs it.
asio::awaitable<void> within_memory(Sockaddr peer, asio::awaitable<void> task) {
  try {
    co_await std::move(task);
  } catch (const std::bad_alloc&) {
    // The task's frames, its socket among them, are gone by now.
    logs::err(log_source(), "memory ran out, closing the connection from {}", pp_sockaddr(peer));
  }
}

}  // namespace

void spawn_connection(const asio::any_io_executor& executor, vmm_core::Connection_counter& connections,
                      const Sockaddr& peer, asio::awaitable<void> task) {
  connections(vmm_core::Connection_counter::Event::Open);
  asio::co_spawn(executor, within_memory(peer, std::move(task)), [&connections](std::exception_ptr failure) {
    // Counted before the rethrow, so a failing task is also subtracted.
    connections(vmm_core::Connection_counter::Event::Close);
    if (failure) std::rethrow_exception(failure);
  });
}

asio::awaitable<void> accept_loop(Acceptor& acceptor, vmm_core::Connection_counter& connections,
                                  std::function<asio::awaitable<void>(Socket, Sockaddr)> serve) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) throw std::system_error(ec, "accept");
    // Read before the socket is moved into the task.
    const Sockaddr peer = peer_address(socket);
    spawn_connection(acceptor.get_executor(), connections, peer, serve(std::move(socket), peer));
  }
}

}  // namespace vmm_lwt
