#include "vmm_lwt/socket.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <limits>
#include <tuple>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vmm_lwt/log.hpp"
#include "vmm_unix.hpp"

namespace vmm_lwt {
namespace {

constexpr std::string_view permission_hint =
    ", are the permissions of the socket file correct? Is the user to execute this daemon the right one?";

std::string system_error(std::string_view call, int code) {
  return fmt::format("{}: {}", call, std::strerror(code));
}

std::string system_error(std::string_view call, const asio::error_code& ec) {
  return fmt::format("{}: {}", call, ec.message());
}

asio::generic::stream_protocol protocol_of(int family) {
  return asio::generic::stream_protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP);
}

// Asio opens sockets without close-on-exec, and a unikernel process must not
// inherit them.
[[nodiscard]] Result<int> open_socket(int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return error(system_error("socket", errno));
  return fd;
}

[[nodiscard]] Result<asio::generic::stream_protocol::endpoint> endpoint_of(const Sockaddr& address) {
  if (const auto* inet = std::get_if<Inet_address>(&address))
    return asio::generic::stream_protocol::endpoint(asio::ip::tcp::endpoint(inet->address, inet->port));
  const auto& path = std::get<Unix_address>(address).path;
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  if (path.size() >= sizeof(un.sun_path)) return error(fmt::format("{}: {}", path, std::strerror(ENAMETOOLONG)));
  std::memcpy(un.sun_path, path.data(), path.size());
  return asio::generic::stream_protocol::endpoint(&un, offsetof(sockaddr_un, sun_path) + path.size() + 1, 0);
}

int family_of(const Sockaddr& address) {
  if (const auto* inet = std::get_if<Inet_address>(&address)) return inet->address.is_v6() ? AF_INET6 : AF_INET;
  return AF_UNIX;
}

// The address family of a socket descriptor.
[[nodiscard]] Result<int> family_of_descriptor(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return error(system_error("getsockname", errno));
  return address.ss_family;
}

// Takes ownership of `fd`, also on failure.
[[nodiscard]] Result<Acceptor> wrap_listener(const asio::any_io_executor& executor, int family, int fd) {
  Acceptor acceptor(executor);
  asio::error_code ec;
  acceptor.assign(protocol_of(family), fd, ec);
  if (ec) {
    ::close(fd);
    return error(system_error("assign", ec));
  }
  return acceptor;
}

// Restores the umask it found when it goes out of scope.
class Umask_for_group_access {
 public:
  Umask_for_group_access() : previous_(::umask(0)) { ::umask(previous_ & 0707); }
  Umask_for_group_access(const Umask_for_group_access&) = delete;
  Umask_for_group_access& operator=(const Umask_for_group_access&) = delete;
  ~Umask_for_group_access() { ::umask(previous_); }

 private:
  const mode_t previous_;
};

// Whether a daemon accepts connections at `endpoint` now. Never waits: a
// daemon whose queue of waiting connections is full listens as well.
bool daemon_listens(const asio::generic::stream_protocol::endpoint& endpoint) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const bool listens = ::connect(fd, static_cast<const sockaddr*>(endpoint.data()), endpoint.size()) == 0 ||
                       errno == EAGAIN;
  ::close(fd);
  return listens;
}

}  // namespace

Sockaddr peer_address(const Stream_socket& socket) {
  asio::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return Unix_address{};
  const sockaddr* address = endpoint.data();
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return Inet_address{asio::ip::make_address_v4(ntohl(in->sin_addr.s_addr)), ntohs(in->sin_port)};
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
    return Inet_address{asio::ip::make_address_v6(bytes), ntohs(in6->sin6_port)};
  }
  // A client's Unix-domain socket is usually unnamed: its path is empty.
  const auto* un = reinterpret_cast<const sockaddr_un*>(address);
  const std::size_t offset = offsetof(sockaddr_un, sun_path);
  const std::size_t length = endpoint.size() > offset ? endpoint.size() - offset : 0;
  return Unix_address{std::string(un->sun_path, strnlen(un->sun_path, length))};
}

std::string pp_sockaddr(const Sockaddr& address) {
  if (const auto* inet = std::get_if<Inet_address>(&address))
    return fmt::format("TCP {}:{}", inet->address.to_string(), inet->port);
  return fmt::format("unix domain socket {}", std::get<Unix_address>(address).path);
}

void safe_close(Stream_socket& socket) {
  asio::error_code ignored;
  socket.close(ignored);
}

void safe_close(Acceptor& acceptor) {
  asio::error_code ignored;
  acceptor.close(ignored);
}

bool peer_closed(Socket& socket) {
  if (!socket.is_open()) return true;
  char byte = 0;
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return n == 0;
    if (errno != EINTR) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

bool peer_hung_up(Socket& socket) {
  if (!socket.is_open()) return true;
  pollfd state{socket.native_handle(), 0, 0};
  for (;;) {
    const int n = ::poll(&state, 1, 0);
    if (n >= 0) return n == 1 && (state.revents & (POLLHUP | POLLERR)) != 0;
    if (errno != EINTR) return false;
  }
}

namespace {

// The kernel's TCP_INFO goes on past glibc's struct tcp_info (whose header
// Asio includes, and which clashes with the kernel's).
struct Tcp_info {
  tcp_info glibc;
  std::uint64_t pacing_rate;
  std::uint64_t max_pacing_rate;
  std::uint64_t bytes_acked;
};
static_assert(offsetof(Tcp_info, bytes_acked) == 120, "the kernel's offset of tcpi_bytes_acked");

}  // namespace

std::optional<Send_queue> send_queue(Stream_socket& socket) {
  if (!socket.is_open()) return std::nullopt;
  // Linux only: the bytes acknowledged come from TCP_INFO, those still
  // queued (sent and not acknowledged, or not sent yet) from SIOCOUTQ.
  Tcp_info info{};
  socklen_t length = sizeof info;
  int queued = 0;
  if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || length < sizeof info ||
      ::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0)
    return std::nullopt;
  return Send_queue{.acknowledged = info.bytes_acked, .queued = static_cast<std::size_t>(queued)};
}

Result<void> bound_unsent(Stream_socket& socket, std::size_t bytes) {
  // Linux only: TCP_NOTSENT_LOWAT.
  const int lowat = static_cast<int>(std::min<std::size_t>(bytes, std::numeric_limits<int>::max()));
  if (::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat) != 0)
    return error(system_error("setsockopt TCP_NOTSENT_LOWAT", errno));
  return {};
}

Result<Acceptor> port_socket(const asio::any_io_executor& executor, const asio::ip::address& address,
                             std::uint16_t port) {
  const Sockaddr sockaddr = Inet_address{address, port};
  const int family = family_of(sockaddr);
  auto acceptor = TRY(wrap_listener(executor, family, TRY(open_socket(family))));
  asio::error_code ec;
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return error(system_error("setsockopt SO_REUSEADDR", ec));
  if (address.is_v6()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) return error(system_error("setsockopt IPV6_V6ONLY", ec));
  }
  acceptor.bind(TRY(endpoint_of(sockaddr)), ec);
  if (ec) {
    const std::string host = address.is_v6() ? fmt::format("[{}]", address.to_string()) : address.to_string();
    return error(system_error(fmt::format("bind {}:{}", host, port), ec));
  }
  // The system's longest queue: a burst of connections from others must not
  // make the kernel drop a client's, which would wait a second to retry.
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return error(system_error("listen", ec));
  return acceptor;
}

Result<Acceptor> systemd_socket(const asio::any_io_executor& executor) {
  const auto fds = vmm_unix::sd_listen_fds();
  if (!fds || fds->size() != 1) return error("Systemd socket activation error");
  const int fd = fds->front();
  return wrap_listener(executor, TRY(family_of_descriptor(fd)), fd);
}

Result<Socket> adopt_socket(const asio::any_io_executor& executor, int fd) {
  const int family = TRY(family_of_descriptor(fd));
  Socket socket(executor);
  asio::error_code ec;
  socket.assign(protocol_of(family), fd, ec);
  if (ec) return error(system_error("assign", ec));
  return socket;
}

Result<Acceptor> service_socket(const asio::any_io_executor& executor, vmm_core::Service service) {
  const std::string path = vmm_core::socket_path(service);
  const auto endpoint = TRY(endpoint_of(Unix_address{path}));
  // Removing the file of a live daemon would leave it running unreachable
  // beside this one; only a stale file (connection refused) is replaced.
  if (daemon_listens(endpoint)) return error(fmt::format("another daemon listens on {}", path));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    if (errno == EACCES) return error(fmt::format("Couldn't unlink old socket file (EACCES){}", permission_hint));
    return error(system_error(fmt::format("unlink {}", path), errno));
  }
  auto acceptor = TRY(wrap_listener(executor, AF_UNIX, TRY(open_socket(AF_UNIX))));
  {
    // The socket file grants its group what the mode allows, whatever the
    // group bits of the umask in force.
    const Umask_for_group_access umask;
    if (::bind(acceptor.native_handle(), static_cast<const sockaddr*>(endpoint.data()), endpoint.size()) != 0) {
      if (errno == EACCES) return error(fmt::format("Couldn't bind socket {} (EACCES){}", path, permission_hint));
      return error(system_error(fmt::format("bind {}", path), errno));
    }
    logs::app(log_source(), "listening on {}", path);
  }
  asio::error_code ec;
  // Room for every client that connects at the same time while the daemon
  // is busy; the system caps it at its own maximum.
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return error(system_error("listen", ec));
  return acceptor;
}

asio::awaitable<std::optional<Socket>> connect(Sockaddr address) {
  Socket socket(co_await asio::this_coro::executor);
  auto failed = [&](const std::string& text) {
    logs::warn(log_source(), "error {} connecting to socket {}", text, pp_sockaddr(address));
    safe_close(socket);
  };
  const int family = family_of(address);
  const auto endpoint = endpoint_of(address);
  if (!endpoint) {
    failed(endpoint.error());
    co_return std::nullopt;
  }
  const auto fd = open_socket(family);
  if (!fd) {
    failed(fd.error());
    co_return std::nullopt;
  }
  asio::error_code ec;
  socket.assign(protocol_of(family), *fd, ec);
  if (ec) {
    ::close(*fd);
    failed(ec.message());
    co_return std::nullopt;
  }
  // A Unix-domain listener whose queue is full refuses a connection that
  // does not block (Asio reports EAGAIN as ENOBUFS); wait for room as a
  // blocking connect would, up to a bound, rather than fail a client of a
  // daemon that is only busy.
  const auto deadline = std::chrono::steady_clock::now() + busy_listener_patience;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    std::tie(ec) = co_await socket.async_connect(*endpoint, asio::experimental::as_tuple(asio::use_awaitable));
    if (family != AF_UNIX || (ec != asio::error::no_buffer_space && ec != asio::error::try_again) ||
        std::chrono::steady_clock::now() >= deadline)
      break;
    asio::steady_timer timer(socket.get_executor(), pause);
    asio::error_code waited;
    std::tie(waited) = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (waited) {
      ec = waited;
      break;
    }
    pause = std::min(2 * pause, std::chrono::milliseconds(100));
  }
  if (ec) {
    failed(ec.message());
    co_return std::nullopt;
  }
  co_return std::move(socket);
}

}  // namespace vmm_lwt
