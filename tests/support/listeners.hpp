#pragma once
// Tests that play the peer a program connects to: a listening socket,
// Unix-domain or TCP on the loopback, and a TCP connection whose bytes the
// test reads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "support/daemons.hpp"

namespace test_support {

class Listener {
 public:
  // Listens on `path`, replacing what is there.
  static Listener unix_socket(const std::string& path);
  // Listens on 127.0.0.1:`port`; 0 picks a free port.
  static Listener tcp_loopback(std::uint16_t port = 0);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&&) = delete;
  Listener(const Listener&) = delete;
  ~Listener() { close(); }

  std::uint16_t port() const;
  // The listening socket, for a server that waits on it beside other
  // descriptors.
  int fd() const { return fd_; }
  // The next connection, or -1 when none arrives within `wait`. The caller
  // owns it.
  int accept(std::chrono::milliseconds wait = patience);
  // The next connection as a wire client; throws when none arrives.
  std::unique_ptr<Wire_client> accept_wire();
  void close();

 private:
  explicit Listener(int fd) : fd_(fd) {}
  int fd_;
};

// The test's end of a TCP connection, reading what the program sends.
class Tcp_peer {
 public:
  // Takes `fd`, a connected socket.
  explicit Tcp_peer(int fd);
  Tcp_peer(const Tcp_peer&) = delete;
  Tcp_peer& operator=(const Tcp_peer&) = delete;
  ~Tcp_peer() { close(); }

  // Reads until what was received contains `part` `times` times (true) or
  // the connection ends or the patience runs out (false).
  bool read_until(const std::string& part, std::size_t times = 1);
  // Reads until the program closes the connection; false when it is still
  // open after the patience.
  bool read_until_closed();
  // Everything received so far.
  const std::string& received() const { return received_; }
  // Closes with a reset, so the program's next write fails.
  void reset();
  void close();

 private:
  // One read of at most the patience: false at the end of the connection or
  // on timeout.
  bool read_some();

  int fd_;
  bool ended_ = false;
  std::string received_;
};

}  // namespace test_support
