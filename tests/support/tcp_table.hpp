#pragma once
// The TCP connections of the calling thread's network namespace as the
// kernel lists them (/proc/thread-self/net/tcp and tcp6): what a test sees
// of a program's sockets from outside it.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace test_support {

struct Tcp_connection {
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  bool established = false;
  // Bytes queued towards the peer: sent and not acknowledged, or not sent
  // yet.
  std::size_t send_queue = 0;
};

// Listening sockets included; throws when the table cannot be read.
std::vector<Tcp_connection> tcp_table();

}  // namespace test_support
