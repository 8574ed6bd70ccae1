#pragma once
// What the daemons' command lines share (--influx, --systemd-socket-activation,
// --syslog and the TLS endpoint's --port) and the reporting of a daemon's own
// metrics to an Influx endpoint. Loop thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/ip/address.hpp>

#include "manual.hpp"
#include "result.hpp"

namespace asio {
class io_context;
}

namespace quorveld_utils {

inline constexpr std::uint16_t default_influx_port = 8094;

struct Influx_endpoint {
  asio::ip::address address;
  std::uint16_t port = default_influx_port;
  friend bool operator==(const Influx_endpoint&, const Influx_endpoint&) = default;
};

// "ADDRESS" or "ADDRESS:PORT", an IPv6 address with a port in brackets
// ("[::1]:9000"); the port defaults to 8094.
[[nodiscard]] Result<Influx_endpoint> influx_endpoint_of_string(std::string_view text);

// The address, ":" and the port.
std::string pp_influx_endpoint(const Influx_endpoint& endpoint);

// `--influx INFLUXHOST[:PORT]`; `endpoint` stays empty unless it is given.
void influx(manual::Command& command, std::optional<Influx_endpoint>& endpoint);

// `--systemd-socket-activation`, offered on Linux only: elsewhere the option
// does not exist and `flag` stays false.
void systemd_socket_activation(manual::Command& command, bool& flag);

// `--syslog`, listed under "LOGGING OPTIONS"; pass `flag` to
// quorvel_cli::setup_log.
void syslog(manual::Command& command, bool& flag);

struct Port {
  std::uint16_t port;
  friend bool operator==(const Port&, const Port&) = default;
};
struct Systemd_socket {
  friend bool operator==(const Systemd_socket&, const Systemd_socket&) = default;
};
using Listen_choice = std::variant<Port, Systemd_socket>;

// Where to listen, from --port (absent: `default_port`) and the socket
// activation flag; both given is an error.
[[nodiscard]] Result<Listen_choice> listen_choice(std::optional<std::uint16_t> port, bool systemd,
                                                  std::uint16_t default_port);

// `--port` (the manual shows `default_port` as its absent value) and
// `--systemd-socket-activation`, combined into `choice` before the command's
// action; both given is a command-line error.
void port_or_socket(manual::Command& command, std::uint16_t default_port, Listen_choice& choice);

// With an endpoint, reports every metric source of the process to it from
// now on, every 10 seconds, each line tagged "vm" with `name`; without one,
// does nothing. Returns at once; the reporting runs on `io` for the life of
// the process.
void init_influx(asio::io_context& io, std::string name, const std::optional<Influx_endpoint>& endpoint);

}  // namespace quorveld_utils
