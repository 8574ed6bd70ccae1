#pragma once
// A daemon's connection to a client or subscriber. Subscribers refer to the
// object, so a write to a connection that has been closed fails even when its
// descriptor number has been reused since. Each write is finished before the
// next one begins, so messages never interleave. Loop thread only.

#include <functional>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "vmm_commands.hpp"
#include "vmm_core/paths.hpp"
#include "vmm_lwt/chunk.hpp"
#include "vmm_lwt/socket.hpp"
#include "vmm_lwt/sync.hpp"

namespace vmm_lwt {

class Connection {
 public:
  explicit Connection(Socket socket);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Socket& socket() { return socket_; }

  // REQUIRES: `bytes` are whole framed messages; `bytes` and `wire` stay
  // valid until the write completes.
  asio::awaitable<Write_result> write_raw(std::string_view bytes);
  asio::awaitable<Write_result> write_wire(const vmm_commands::Wire& wire);
  void close();

 private:
  // Runs `write`, which has not started yet, while holding the write lock.
  asio::awaitable<Write_result> locked(asio::awaitable<Write_result> write);

  Socket socket_;
  Async_mutex write_lock_;
};

// Serves the connection accepted from `peer` with `task`, a task of its own
// that owns its socket: counts an open on `connections` now and a close when
// the task ends. Memory that runs out while serving it (an allocation sized
// by what the peer sent) ends only this connection: it is logged, and the
// socket goes with the task. Any other exception escaping the task is a bug
// and is rethrown from io_context::run().
// REQUIRES: `connections` outlives the task.
void spawn_connection(const asio::any_io_executor& executor, vmm_core::Connection_counter& connections,
                      const Sockaddr& peer, asio::awaitable<void> task);

// Accepts connections forever and serves each with `serve` through
// spawn_connection. Throws when an accept fails.
asio::awaitable<void> accept_loop(Acceptor& acceptor, vmm_core::Connection_counter& connections,
                                  std::function<asio::awaitable<void>(Socket, Sockaddr)> serve);

}  // namespace vmm_lwt
