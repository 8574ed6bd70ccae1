#include "vmm_lwt/connection.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "vmm_lwt/wire.hpp"

namespace vmm_lwt {

Connection::Connection(Socket socket) : socket_(std::move(socket)), write_lock_(socket_.get_executor()) {}

asio::awaitable<Write_result> Connection::write_raw(std::string_view bytes) {
  return locked(vmm_lwt::write_raw(socket_, bytes));
}

asio::awaitable<Write_result> Connection::write_wire(const vmm_commands::Wire& wire) {
  return locked(vmm_lwt::write_wire(socket_, wire));
}

asio::awaitable<Write_result> Connection::locked(asio::awaitable<Write_result> write) {
  co_await write_lock_.lock();
  const Write_result written = co_await std::move(write);
  write_lock_.unlock();
  co_return written;
}

void Connection::close() { safe_close(socket_); }

asio::awaitable<void> accept_loop(Acceptor& acceptor, vmm_core::Connection_counter& connections,
                                  std::function<asio::awaitable<void>(Socket, Sockaddr)> serve) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) throw std::system_error(ec, "accept");
    connections(vmm_core::Connection_counter::Event::Open);
    const Sockaddr peer = peer_address(socket);
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), peer),
                   [&connections](std::exception_ptr failure) {
                     connections(vmm_core::Connection_counter::Event::Close);
                     if (failure) std::rethrow_exception(failure);
                   });
  }
}

}  // namespace vmm_lwt
