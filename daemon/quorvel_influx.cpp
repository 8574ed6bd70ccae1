/*
 * Command-line setup and the forwarding loop of the exporter. run_client spawns client on a single
 * io_context and blocks until it ends. client holds the outer loop: maybe_connect yields a
 * statistics socket, query_sock sends the subscription, and read_sock_write_tcp reads records,
 * encodes them and writes the text to the endpoint. A failed read closes both sockets and brings
 * control back to the outer loop, while a failed endpoint write is handled inside
 * read_sock_write_tcp and leaves the subscription in place. Connection attempts that fail pause in
 * wait_before_retry.
 */
#include "quorvel_influx.hpp"

#include <csignal>
#include <exception>
#include <utility>
#include <variant>

#include <CLI/CLI.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "quorvel_cli.hpp"
#include "quorvel_influx/encode.hpp"
#include "quorvel_influx/log.hpp"
#include "vmm_commands.hpp"

namespace quorvel_influx {
namespace {

// Suspends the calling coroutine, not the thread, so the io_context stays free meanwhile; the
// timer lives in this coroutine's frame until the wait is over.
asio::awaitable<void> wait_before_retry() {
  asio::steady_timer timer(co_await asio::this_coro::executor, retry_delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// A connection to the endpoint, retrying every retry_delay. Keepalive
// probes notice an endpoint that went away while nothing was written.
asio::awaitable<vmm_lwt::Socket> connect_tcp(const quorveld_utils::Influx_endpoint& influx) {
  const vmm_lwt::Sockaddr address = vmm_lwt::Inet_address{influx.address, influx.port};
  for (;;) {
    logs::debug(log_source(), "new connection to TCP");
    std::optional<vmm_lwt::Socket> socket = co_await vmm_lwt::connect(address);
    if (socket) {
      asio::error_code ec;
      socket->set_option(asio::socket_base::keep_alive(true), ec);
      // A failure is only logged, since the connection works without the option; a vanished
      // endpoint would then show up at a later write.
      if (ec) logs::warn(log_source(), "error {} setting SO_KEEPALIVE", ec.message());
      co_return std::move(*socket);
    }
    logs::warn(log_source(), "error connecting to influxd {}, retrying in 5s", vmm_lwt::pp_sockaddr(address));
    co_await wait_before_retry();
  }
}

}  // namespace

manual::Info info() {
  return {
      .name = "quorvel-influx",
      .summary = "Quorvel Influx connector",
      .description = {"$(tname) connects to a quorvel stats socket, pulls statistics periodically and pushes "
                      "them via TCP to influx."},
  };
}

void command_line(manual::Command& program, Options& options) {
  program.app()
      .add_option_function<std::string>(
          "-n,--name",
          [&options](const std::string& text) {
            // Throwing ValidationError from the callback turns a malformed name into a usage error
            // of the parser, and options.name keeps its previous value.
            Result<vmm_core::Name> name = vmm_core::Name::of_string(text);
            if (!name) throw CLI::ValidationError("--name", name.error());
            options.name = std::move(*name);
          },
          "name of unikernel.")
      ->type_name("NAME")
      ->default_str(vmm_core::Name::root().to_string());
  program.app().add_flag("--no-drop-path", options.no_drop_path, "Do not drop unikernel path, use full path");
  quorveld_utils::influx(program, options.influx);
  quorveld_utils::syslog(program, options.syslog);
  quorvel_cli::tmpdir(program, options.tmpdir);
  quorvel_cli::setup_log(program, options.syslog);
  program.action([&options]() -> Result<int> {
    TRY(run_client(options));
    return 0;
  });
}

Result<void> run_client(const Options& options) {
  // Without this, writing to a connection whose peer has closed it would kill the process by
  // signal instead of returning the error that query_sock and read_sock_write_tcp handle.
  std::signal(SIGPIPE, SIG_IGN);
  quorvel_cli::set_tmpdir(options.tmpdir);
  asio::io_context io;
  // Empty until client completes. The handler either fills it or rethrows out of io.run(), so
  // value() below finds a result whenever run() returns normally.
  std::optional<Result<void>> outcome;
  asio::co_spawn(io, client(options.name, options.no_drop_path, options.influx),
                 [&outcome](std::exception_ptr failure, Result<void> result) {
                   if (failure) std::rethrow_exception(failure);
                   outcome = std::move(result);
                 });
  io.run();
  return std::move(outcome).value();
}

asio::awaitable<Result<void>> client(vmm_core::Name name, bool no_drop_path,
                                     std::optional<quorveld_utils::Influx_endpoint> influx) {
  if (!influx) co_return error("influx host not provided");
  // Declared outside the loop so that sequence numbers go on across reconnections: the first
  // subscription carries 1, the one after a lost connection 2.
  std::uint64_t counter = 1;
  for (;;) {
    vmm_lwt::Socket stats = co_await maybe_connect();
    if (Result<void> subscribed = co_await query_sock(stats, name, counter); !subscribed) co_return subscribed;
    co_await read_sock_write_tcp(stats, *influx, no_drop_path);
  }
}

asio::awaitable<vmm_lwt::Socket> maybe_connect() {
  const vmm_lwt::Sockaddr address = vmm_lwt::Unix_address{vmm_core::socket_path(vmm_core::Service::Stats)};
  for (;;) {
    logs::debug(log_source(), "connecting to {}", vmm_lwt::pp_sockaddr(address));
    std::optional<vmm_lwt::Socket> socket = co_await vmm_lwt::connect(address);
    if (socket) {
      logs::debug(log_source(), "connected");
      co_return std::move(*socket);
    }
    logs::warn(log_source(), "error connecting to socket {}", vmm_lwt::pp_sockaddr(address));
    co_await wait_before_retry();
  }
}

asio::awaitable<Result<void>> query_sock(vmm_lwt::Socket& stats, const vmm_core::Name& name,
                                         std::uint64_t& counter) {
  const vmm_commands::Header header =
      vmm_commands::header(name, vmm_commands::current_version, static_cast<std::int64_t>(counter));
  ++counter;
  logs::debug(log_source(), "{} requesting {} via socket", counter, name);
  const vmm_commands::Wire request{header, vmm_commands::Command(vmm_commands::Stats_subscribe{})};
  if (const vmm_lwt::Write_result written = co_await vmm_lwt::write_wire(stats, request); !written)
    co_return error(fmt::format("error {} while writing to stat socket", str_of_e(written.error())));
  co_return Result<void>();
}

asio::awaitable<void> read_sock_write_tcp(vmm_lwt::Socket& stats, quorveld_utils::Influx_endpoint influx,
                                          bool no_drop_path) {
  std::optional<vmm_lwt::Socket> tcp;
  for (;;) {
    // The endpoint is reachable before anything is read, so that records
    // wait in the statistics daemon rather than here while it is not.
    if (!tcp) tcp = co_await connect_tcp(influx);
    logs::debug(log_source(), "reading from unix socket");
    vmm_lwt::Read_result<vmm_commands::Wire> wire = co_await vmm_lwt::read_wire(stats);
    if (!wire) {
      logs::err(log_source(), "error {} while reading vmm socket (return)", str_of_e(wire.error()));
      // tcp holds a socket here, because the top of the loop connects whenever it is empty. stats
      // belongs to the caller, which replaces it on its next round.
      safe_close(*tcp);
      safe_close(stats);
      co_return;
    }
    // The payload is a variant whose Data alternative is itself a variant, hence two steps, the
    // second guarded against null. query_sock does not wait for an answer, so one that arrives
    // here is logged and skipped like other payloads without a record.
    const auto* data = std::get_if<vmm_commands::Data>(&wire->payload);
    const auto* record = data ? std::get_if<vmm_commands::Stats_data>(data) : nullptr;
    if (!record) {
      logs::warn(log_source(), "ignoring {}", *wire);
      continue;
    }
    const std::string vm = vm_tag(wire->header.name, no_drop_path);
    const std::string lines = encode(vm, record->stats, std::chrono::system_clock::now());
    logs::debug(log_source(), "writing {} via tcp", lines.size());
    const vmm_lwt::Write_result written = co_await vmm_lwt::write_raw(*tcp, lines);
    if (written) {
      logs::debug(log_source(), "wrote successfully");
      continue;
    }
    // Those lines are lost; the next record goes to a new connection.
    logs::err(log_source(), "error {} while writing to tcp ({})", str_of_e(written.error()), vm);
    // Emptying tcp is what makes the next round call connect_tcp; stats stays open, so no new
    // subscription is needed.
    safe_close(*tcp);
    tcp.reset();
  }
}

std::string str_of_e(const vmm_lwt::Read_error& failure) {
  if (std::holds_alternative<vmm_lwt::Eof>(failure)) return "end of file";
  if (std::holds_alternative<vmm_lwt::Toomuch>(failure)) return "too much";
  return "exception";
}

// Uses the error_code overload, so a failed close does not throw out of a coroutine that is
// recovering from another error.
void safe_close(vmm_lwt::Socket& socket) {
  asio::error_code ec;
  socket.close(ec);
  if (ec) logs::err(log_source(), "exception {} while closing", ec.message());
}

}  // namespace quorvel_influx
