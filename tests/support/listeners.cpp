/*
 * Opens listening sockets and reads from accepted connections, with time limits so that a silent
 * program cannot hang a test. Listener and Tcp_peer each own a descriptor, with -1 meaning none. A
 * Tcp_peer collects incoming bytes in one growing string, and its read functions loop over
 * read_some() until their condition holds.
 */
#include "support/listeners.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace test_support {
namespace {

[[noreturn]] void fail(const std::string& call) { throw std::runtime_error(call + ": " + std::strerror(errno)); }

int listening(int family, const sockaddr* address, socklen_t length) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  // Lets a fixed TCP port be bound again while old connections to it linger in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, address, length) != 0 || ::listen(fd, 8) != 0) {
    // Saved because ::close may change errno, which fail() turns into the message.
    const int code = errno;
    ::close(fd);
    errno = code;
    fail("bind/listen");
  }
  return fd;
}

}  // namespace

Listener Listener::unix_socket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for a terminating null: with Linux's 108-byte sun_path, 107
  // characters fit.
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(address.sun_path, path.data(), path.size());
  ::unlink(path.c_str());
  return Listener(listening(AF_UNIX, reinterpret_cast<sockaddr*>(&address), sizeof address));
}

Listener Listener::tcp_loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return Listener(listening(AF_INET, reinterpret_cast<sockaddr*>(&address), sizeof address));
}

// The source gives up the descriptor, so its destructor does not close the socket now held here.
Listener::Listener(Listener&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

std::uint16_t Listener::port() const {
  // Asks the kernel, which knows the port it picked when 0 was requested.
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
  return ntohs(address.sin_port);
}

int Listener::accept(std::chrono::milliseconds wait) {
  pollfd ready{fd_, POLLIN, 0};
  // A timeout (0) and an error (-1) both come back to the caller as -1.
  if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

std::unique_ptr<Wire_client> Listener::accept_wire() {
  const int fd = accept();
  if (fd < 0) throw std::runtime_error("no connection arrived");
  return std::make_unique<Wire_client>(fd);
}

void Listener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Tcp_peer::Tcp_peer(int fd) : fd_(fd) {
  if (fd_ < 0) throw std::runtime_error("no connection arrived");
}

bool Tcp_peer::read_some() {
  pollfd ready{fd_, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) != 1) return false;
  std::array<char, 4096> buffer{};
  const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
  // A read error, such as a reset by the program, counts as the end just as a normal close does.
  // The timeout above leaves ended_ false, which is how read_until_closed() tells the two apart.
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  received_.append(buffer.data(), static_cast<std::size_t>(n));
  return true;
}

bool Tcp_peer::read_until(const std::string& part, std::size_t times) {
  // Counts in everything received so far, so bytes taken in by earlier calls can satisfy it
  // without a new read.
  while (occurrences(received_, part) < times)
    if (ended_ || !read_some()) return false;
  return true;
}

bool Tcp_peer::read_until_closed() {
  while (!ended_)
    if (!read_some() && !ended_) return false;
  return true;
}

void Tcp_peer::reset() {
  // Lingering for zero seconds makes the close send a reset instead of an orderly end.
  const linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close();
}

void Tcp_peer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace test_support
