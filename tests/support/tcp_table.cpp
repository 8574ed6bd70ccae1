/*
 * Parses the kernel's IPv4 and IPv6 tables with the same code, since the columns used here are
 * laid out alike, and appends both to one list, IPv4 first.
 */
#include "support/tcp_table.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace test_support {
namespace {

// The port after the colon of an "ADDRESS:PORT" column, in hexadecimal.
std::uint16_t port_of(const std::string& column) {
  // "0100007F:1F90" gives 0x1F90, port 8080.
  return static_cast<std::uint16_t>(std::stoul(column.substr(column.rfind(':') + 1), nullptr, 16));
}

void read_table(const std::string& path, std::vector<Tcp_connection>& out) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read " + path);
  std::string line;
  std::getline(file, line);  // the heading
  while (std::getline(file, line)) {
    std::istringstream columns(line);
    std::string slot;
    std::string local;
    std::string remote;
    std::string state;
    std::string queues;  // "TX:RX"
    // A line with fewer than five columns is skipped, not reported.
    if (!(columns >> slot >> local >> remote >> state >> queues)) continue;
    // State 01 is established; a listening socket has 0A and gives false. Queues
    // "00000010:00000000" give a send queue of 16.
    out.push_back({.local_port = port_of(local),
                   .remote_port = port_of(remote),
                   .established = std::stoul(state, nullptr, 16) == 1,
                   .send_queue = std::stoul(queues.substr(0, queues.find(':')), nullptr, 16)});
  }
}

}  // namespace

std::vector<Tcp_connection> tcp_table() {
  std::vector<Tcp_connection> out;
  read_table("/proc/thread-self/net/tcp", out);
  read_table("/proc/thread-self/net/tcp6", out);
  return out;
}

}  // namespace test_support
