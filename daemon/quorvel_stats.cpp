/*
 * Sets up the statistics daemon and runs it on one io_context. jump checks the interval, opens the
 * listening socket and spawns three coroutines: the channel to the unikernel daemon, the gathering
 * timer and accept_loop, which hands each accepted socket to Stats_daemon::handle. An exception
 * that escapes one of them is rethrown by its completion handler, leaves io.run() and so ends
 * jump. The daemon, acceptor and counter are locals of jump, and the coroutines refer to them
 * while io.run() runs.
 */
#include "quorvel_stats.hpp"

#include <csignal>
#include <exception>
#include <stdexcept>
#include <system_error>

#include <CLI/CLI.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "quorvel_cli.hpp"
#include "quorvel_stats/log.hpp"

namespace quorvel_stats {
namespace {

void rethrow(std::exception_ptr failure) {
  if (failure) std::rethrow_exception(failure);  // a bug: ends the daemon
}

asio::awaitable<void> accept_loop(Stats_daemon& daemon, vmm_lwt::Acceptor& acceptor,
                                  vmm_core::Connection_counter& connections) {
  for (;;) {
    // as_tuple delivers the error as a value, so it can be thrown with "accept" as context.
    auto [ec, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) throw std::system_error(ec, "accept");
    connections(vmm_core::Connection_counter::Event::Open);
    // Read before the socket is moved into the Connection on the next line.
    const vmm_lwt::Sockaddr peer = vmm_lwt::peer_address(socket);
    asio::co_spawn(acceptor.get_executor(), daemon.handle(std::make_shared<Connection>(std::move(socket)), peer),
                   [&connections](std::exception_ptr failure) {
                     // Counted before rethrow, so that Open and Close stay balanced also when
                     // handle fails.
                     connections(vmm_core::Connection_counter::Event::Close);
                     rethrow(failure);
                   });
  }
}

}  // namespace

manual::Info info() {
  return {
      .name = "quorvel-stats",
      .summary = "Statistics collection of unikernels",
      .description = {"$(tname) gathers statistics about unikernels. At start it requests the list of running "
                      "unikernels with their process ids and tap devices from the unikernel daemon, then "
                      "collects data periodically, keeping the latest data point, from network interface "
                      "statistics, resource usage and VMM debug counters (the last only on FreeBSD)."},
  };
}

void command_line(manual::Command& program, Options& options) {
  program.app()
      .add_option("--interval", options.interval, "Interval between statistics gatherings (in seconds)")
      ->type_name("INT")
      ->default_str(std::to_string(default_interval));
  program.app().add_flag("--gather-bhyve-stats", options.gather_bhyve, "Gather BHyve debug statistics (VMM)");
  quorveld_utils::syslog(program, options.syslog);
  quorveld_utils::systemd_socket_activation(program, options.systemd_socket_activation);
  quorveld_utils::influx(program, options.influx);
  quorvel_cli::tmpdir(program, options.tmpdir);
  quorvel_cli::setup_log(program, options.syslog);
  program.action([&options]() -> Result<int> {
    jump(options);
    return 0;
  });
}

void jump(const Options& options) {
  std::signal(SIGPIPE, SIG_IGN);
  quorvel_cli::set_tmpdir(options.tmpdir);
  // The option itself sets no range, so it is checked here, before a socket is opened: -5 throws,
  // 0 becomes 1 second, 10 stays 10.
  if (options.interval < 0) throw std::invalid_argument("the interval must not be negative");
  std::chrono::seconds interval(options.interval);
  // A repeating timer of no length would gather without pause.
  if (options.interval == 0) {
    logs::warn(log_source(), "an interval of 0 seconds: gathering every second");
    interval = std::chrono::seconds(1);
  }
  asio::io_context io;
  quorveld_utils::init_influx(io, "quorvel_stats", options.influx);
  Stats_daemon daemon(io.get_executor(), options.gather_bhyve);
  // Spawning only queues the coroutine; nothing runs before io.run(), so a failure to listen below
  // throws before any registration is tried.
  asio::co_spawn(io, daemon.vmmd_connect(), rethrow);
  Result<vmm_lwt::Acceptor> acceptor = options.systemd_socket_activation
                                           ? vmm_lwt::systemd_socket(io.get_executor())
                                           : vmm_lwt::service_socket(io.get_executor(), vmm_core::Service::Stats);
  if (!acceptor) throw std::runtime_error(acceptor.error());
  asio::co_spawn(io, daemon.run_timer(interval), rethrow);
  vmm_core::Connection_counter connections = vmm_core::conn_metrics("unix");
  asio::co_spawn(io, accept_loop(daemon, *acceptor, connections), rethrow);
  io.run();
  // accept_loop leaves only by an exception, which passes through io.run(), so a normal return
  // breaks that assumption.
  throw std::logic_error("the accept loop ended");
}

}  // namespace quorvel_stats
