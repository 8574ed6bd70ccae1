#pragma once
// Listening sockets of the daemons and outgoing connections. Loop thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/basic_socket_acceptor.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/ip/address.hpp>

#include "result.hpp"
#include "vmm_core/paths.hpp"

namespace vmm_lwt {

// Bytes received on a socket but not yet taken by the chunk reader
// (chunk.hpp), which reads what the socket holds rather than one header or
// payload at a time.
struct Read_ahead {
  std::string bytes;      // allocated by the first read
  std::size_t begin = 0;  // the first byte not yet taken
  std::size_t end = 0;    // after the last byte received
};

// A connected stream socket as Asio gives it, for operations that do not
// read it.
using Stream_socket = asio::generic::stream_protocol::socket;

// A connected stream socket, Unix-domain or TCP. Every read of it goes
// through the chunk reader, or bytes already read ahead would be skipped.
class Socket : public Stream_socket {
 public:
  using Stream_socket::basic_stream_socket;
  // An accepted or connected socket.
  Socket(Stream_socket&& socket) : Stream_socket(std::move(socket)) {}  // NOLINT(google-explicit-constructor)

  Read_ahead& read_ahead() { return read_ahead_; }

 private:
  Read_ahead read_ahead_;
};
// A listening stream socket, Unix-domain or TCP.
using Acceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>;

struct Unix_address {
  std::string path;
};
struct Inet_address {
  asio::ip::address address;
  std::uint16_t port = 0;
};
using Sockaddr = std::variant<Unix_address, Inet_address>;

// The peer of an accepted connection; an empty Unix path when it cannot be
// read (a client's Unix-domain socket is usually unnamed).
Sockaddr peer_address(const Stream_socket& socket);

// "unix domain socket %s" or "TCP %s:%d".
std::string pp_sockaddr(const Sockaddr& address);

// Closes, ignoring every error.
void safe_close(Stream_socket& socket);
void safe_close(Acceptor& acceptor);

// Whether the connection has ended: the peer closed it, it failed, or it was
// closed here. Reads nothing; a peer that has sent nothing since is open.
bool peer_closed(Socket& socket);

// Whether the peer has closed its end for good, or it failed: unlike
// peer_closed, a peer that only ended what it sends (and waits for a reply)
// has not hung up.
bool peer_hung_up(Socket& socket);

// What a TCP peer has taken of what was sent to it: the bytes it
// acknowledged so far, and those the kernel still queues towards it (sent
// and not acknowledged, or not sent yet).
struct Send_queue {
  std::uint64_t acknowledged = 0;
  std::size_t queued = 0;
};
// Nothing for a socket that is closed or not TCP.
std::optional<Send_queue> send_queue(Stream_socket& socket);

// Has the kernel hold at most about `bytes` not yet sent towards a TCP peer,
// while it goes on sizing the send buffer, and so what is in flight, to the
// path. Fails for a socket that is not TCP.
[[nodiscard]] Result<void> bound_unsent(Stream_socket& socket, std::size_t bytes);

// Listens on (address, port) with SO_REUSEADDR; an IPv6 address accepts
// IPv4 connections too.
[[nodiscard]] Result<Acceptor> port_socket(const asio::any_io_executor& executor,
                                           const asio::ip::address& address, std::uint16_t port);

// The single listening socket passed by systemd socket activation, or
// "Systemd socket activation error".
[[nodiscard]] Result<Acceptor> systemd_socket(const asio::any_io_executor& executor);

// The connected stream socket `fd` (a connection inherited from inetd, for
// one), which the result owns from now on.
[[nodiscard]] Result<Socket> adopt_socket(const asio::any_io_executor& executor, int fd);

// Listens on vmm_core::socket_path(service), replacing a stale socket file;
// fails with "another daemon listens on <path>" while a daemon accepts
// connections there, whose file is left alone.
// Waiting connections are queued up to the system's maximum.
// The file's group permissions do not depend on the umask's group bits.
[[nodiscard]] Result<Acceptor> service_socket(const asio::any_io_executor& executor,
                                              vmm_core::Service service);

// How long a connection waits at most for room in the queue of a busy
// Unix-domain listener.
inline constexpr std::chrono::seconds busy_listener_patience{10};

// Connects a stream socket of the address's family; on failure logs a
// warning and gives nothing. A connection to a Unix-domain socket whose
// queue is full waits for room up to busy_listener_patience.
asio::awaitable<std::optional<Socket>> connect(Sockaddr address);

}  // namespace vmm_lwt
