#pragma once
// Where the service sockets live, and the connection counters the daemons
// report. The temporary directory is set once at start-up, before any path is
// computed. Loop thread only.

#include <cstdint>
#include <string>
#include <string_view>

#include "metrics.hpp"

namespace vmm_core {

// Initially "/nonexisting".
const std::string& tmpdir();
void set_tmpdir(std::string dir);

enum class Service { Vmmd, Console, Stats };

// "vmmd", "console" or "stat".
std::string_view service_base(Service service);
// <tmpdir>/util/<base>.sock
std::string socket_path(Service service);
// "socket: <path>"
std::string pp_socket(Service service);

// The "connections" metric source of one kind ("unix", "fifo", "vmmapi")
// with its counters.
class Connection_counter {
 public:
  enum class Event { Open, Close };

  explicit Connection_counter(std::string kind);

  // Open: active and total + 1; Close: active − 1. Reports when enabled.
  void operator()(Event event);

  std::int64_t active() const { return active_; }
  std::int64_t total() const { return total_; }

 private:
  metrics::Source source_;
  std::string kind_;
  std::int64_t active_ = 0;
  std::int64_t total_ = 0;
};

Connection_counter conn_metrics(std::string kind);

}  // namespace vmm_core
