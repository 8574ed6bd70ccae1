#pragma once
// The Influx exporter: subscribes to a statistics daemon and writes every
// statistics record it receives as Influx line protocol to one TCP endpoint,
// reconnecting to either side as needed. One io_context on one thread;
// everything here is loop thread only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "manual.hpp"
#include "quorveld_utils.hpp"
#include "result.hpp"
#include "vmm_core.hpp"
#include "vmm_lwt.hpp"

namespace quorvel_influx {

// Between two attempts to connect to either side.
inline constexpr std::chrono::seconds retry_delay{5};

struct Options {
  vmm_core::Name name = vmm_core::Name::root();
  bool no_drop_path = false;
  std::optional<quorveld_utils::Influx_endpoint> influx;
  bool syslog = false;
  std::string tmpdir;
};

manual::Info info();

// The program's options and action (run_client) on `program`; `options`
// must outlive the run.
void command_line(manual::Command& program, Options& options);

// Runs the exporter; returns only with the error that ends it.
[[nodiscard]] Result<void> run_client(const Options& options);

// Subscribes to `name` on the statistics socket and forwards, for ever,
// reconnecting and subscribing anew whenever that connection fails. Ends
// only without an endpoint or when a subscription cannot be written.
asio::awaitable<Result<void>> client(vmm_core::Name name, bool no_drop_path,
                                     std::optional<quorveld_utils::Influx_endpoint> influx);

// A connection to the statistics socket, retrying every retry_delay.
asio::awaitable<vmm_lwt::Socket> maybe_connect();

// Writes the subscription to `name` with sequence number `counter`, then
// increases `counter`.
asio::awaitable<Result<void>> query_sock(vmm_lwt::Socket& stats, const vmm_core::Name& name,
                                         std::uint64_t& counter);

// Forwards the records read from `stats` to `influx` until a read fails;
// then both connections are closed.
asio::awaitable<void> read_sock_write_tcp(vmm_lwt::Socket& stats, quorveld_utils::Influx_endpoint influx,
                                          bool no_drop_path);

// "end of file", "too much" or "exception".
std::string str_of_e(const vmm_lwt::Read_error& failure);

// Closes, logging a failure rather than reporting it.
void safe_close(vmm_lwt::Socket& socket);

}  // namespace quorvel_influx
