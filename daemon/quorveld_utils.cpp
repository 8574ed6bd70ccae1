/*
 * Turns command-line text into values a daemon can use: an Influx endpoint, a choice of where to
 * listen, and plain flags. The option functions only register bindings; the variables they refer
 * to are written later, during parsing or just before the action, so they must outlive both. With
 * an endpoint present, init_influx joins the metrics reporter to a cache and starts the coroutine
 * that sends the cache's content.
 */
#include "quorveld_utils.hpp"

#include <charconv>
#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include <CLI/CLI.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "logs.hpp"
#include "metrics.hpp"
#include "quorvel_cli.hpp"
#include "self_metrics.hpp"

namespace quorveld_utils {
namespace {

using namespace std::chrono_literals;

constexpr auto report_period = 10s;

// `whole` is the complete option text and serves only the error message.
[[nodiscard]] Result<std::uint16_t> port_of_string(std::string_view text, std::string_view whole) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number is read into an unsigned, so 65536 arrives intact and fails the range check instead
  // of wrapping to 0. Comparing `end` refuses trailing text: for "80x" parsing stops at the x.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535)
    return error(fmt::format("invalid port in {}", whole));
  return static_cast<std::uint16_t>(value);
}

[[nodiscard]] Result<asio::ip::address> address_of_string(std::string_view text, std::string_view whole) {
  asio::error_code ec;
  const asio::ip::address address = asio::ip::make_address(std::string(text), ec);
  if (ec) return error(fmt::format("invalid IP address in {}", whole));
  return address;
}

}  // namespace

Result<Influx_endpoint> influx_endpoint_of_string(std::string_view text) {
  // For "[::1]:9000" `close` is 4, the address is the 3 characters from index 1, and `rest` is
  // ":9000".
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return error(fmt::format("missing ] in {}", text));
    const asio::ip::address address = TRY(address_of_string(text.substr(1, close - 1), text));
    if (!address.is_v6()) return error(fmt::format("invalid IPv6 address in {}", text));
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return Influx_endpoint{address, default_influx_port};
    if (!rest.starts_with(':')) return error(fmt::format("expected :PORT after ] in {}", text));
    return Influx_endpoint{address, TRY(port_of_string(rest.substr(1), text))};
  }
  // A bare IPv6 address holds colons itself: it takes no port.
  if (auto address = address_of_string(text, text)) return Influx_endpoint{*address, default_influx_port};
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return error(fmt::format("invalid IP address in {}", text));
  const asio::ip::address address = TRY(address_of_string(text.substr(0, colon), text));
  return Influx_endpoint{address, TRY(port_of_string(text.substr(colon + 1), text))};
}

std::string pp_influx_endpoint(const Influx_endpoint& endpoint) {
  return fmt::format("{}:{}", endpoint.address.to_string(), endpoint.port);
}

void influx(manual::Command& command, std::optional<Influx_endpoint>& endpoint) {
  command.app()
      .add_option_function<std::string>(
          "--influx",
          [&endpoint](const std::string& text) {
            Result<Influx_endpoint> parsed = influx_endpoint_of_string(text);
            // CLI11 expects a bad value to be reported by this exception; `endpoint` is left
            // untouched then.
            if (!parsed) throw CLI::ValidationError("--influx", parsed.error());
            endpoint = *parsed;
          },
          "IP address and port (default: 8094) to report metrics to in influx line protocol")
      ->type_name("INFLUXHOST[:PORT]");
}

void systemd_socket_activation(manual::Command& command, bool& flag) {
  // Set before the platform check, so that the flag has a defined value even where the option is
  // not registered.
  flag = false;
  if (quorvel_cli::host_os() != quorvel_cli::Host_os::Linux) return;
  command.app().add_flag("--systemd-socket-activation", flag,
                         "Pass this flag when systemd socket activation is being used");
}

void syslog(manual::Command& command, bool& flag) {
  command.app()
      .add_flag("--syslog", flag, "Pass this flag when syslog should be used for logging e.g. when using inetd.")
      ->group("LOGGING OPTIONS");
}

// `port` is optional so that an explicit --port conflicts with socket activation even when it
// equals the default.
Result<Listen_choice> listen_choice(std::optional<std::uint16_t> port, bool systemd, std::uint16_t default_port) {
  if (port && systemd) return error("Options --port and --systemd-socket-activation are not compatible");
  if (systemd) return Systemd_socket{};
  return Port{port.value_or(default_port)};
}

void port_or_socket(manual::Command& command, std::uint16_t default_port, Listen_choice& choice) {
  struct Values {
    std::uint16_t port = 0;
    bool systemd = false;
  };
  // CLI11 writes to these fields during parsing, after this function has returned. The copy of the
  // pointer in the before_action callback keeps them alive until then.
  auto values = std::make_shared<Values>();
  // default_str only sets the text shown to the user; the field itself stays 0 when the option is
  // absent.
  CLI::Option* port =
      command.app().add_option("--port", values->port, "TCP listen port.")->type_name("PORT")->default_str(
          std::to_string(default_port));
  systemd_socket_activation(command, values->systemd);
  command.before_action([values, port, default_port, &choice]() -> Result<void> {
    // The count tells an absent option from a typed 0: "--port 0" gives Port{0}, no option gives
    // `default_port`.
    const std::optional<std::uint16_t> given =
        port->count() > 0 ? std::optional<std::uint16_t>(values->port) : std::nullopt;
    choice = TRY(listen_choice(given, values->systemd, default_port));
    return {};
  });
}

void init_influx(asio::io_context& io, std::string name, const std::optional<Influx_endpoint>& endpoint) {
  if (!endpoint) return;
  logs::info(log_source(), "stats connecting to {}", pp_influx_endpoint(*endpoint));
  metrics::set_enabled(true);
  // Shared by the reporter and the coroutine, so the reporter still has a valid cache if the
  // coroutine ends.
  auto cache = std::make_shared<Metrics_cache>();
  metrics::set_reporter([cache](const metrics::Source& source, const std::vector<metrics::Tag>& tags,
                                const std::vector<metrics::Field>& fields) { cache->report(source, tags, fields); });
  asio::co_spawn(io, report_metrics(std::move(name), *endpoint, std::move(cache), report_period),
                 [](std::exception_ptr failure) {
                   // A null pointer means an end without exception. Otherwise rethrowing is how
                   // the message is reached; the failure is logged and the loop is not started
                   // again.
                   if (!failure) return;
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& e) {
                     logs::err(log_source(), "metrics reporting ended: {}", e.what());
                   }
                 });
}

}  // namespace quorveld_utils
