/*
 * Builds the console daemon's command line and runs its event loop. The options write into one
 * Options object while the arguments are parsed; the action then passes it to jump, which prepares
 * the process, opens the listening socket and gives accepted connections to a single
 * Console_daemon. The acceptor, the daemon and its coroutines share the io_context that jump owns,
 * so the daemon's state needs no locking.
 */
#include "quorvel_console.hpp"

#include <csignal>
#include <exception>
#include <stdexcept>

#include <CLI/CLI.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "quorvel_cli.hpp"

namespace quorvel_console {

manual::Info info() {
  return {
      .name = "quorvel-console",
      .summary = "Quorvel console",
      .description = {"$(tname) reads the console output of a unikernel and preserves the latest 1024 lines in "
                      "a ring buffer in memory for clients. Each unikernel may have multiple subscribed clients, "
                      "which is sent to until the client closes the connection (each new line is sent as new "
                      "message on the stream). The quorvel-daemon informs quorvel-console when a new unikernel "
                      "is created, and quorvel-console starts reading from the fifo the unikernel is writing "
                      "to."},
  };
}

void command_line(manual::Command& program, Options& options) {
  program.app()
      .add_option("--max-subscribers", options.max_subscribers, "Maximum subscribers per unikernel console.")
      ->type_name("INT")
      ->default_str(std::to_string(default_max_subscribers));
  quorveld_utils::syslog(program, options.syslog);
  quorveld_utils::systemd_socket_activation(program, options.systemd_socket_activation);
  quorveld_utils::influx(program, options.influx);
  quorvel_cli::tmpdir(program, options.tmpdir);
  // Runs ahead of the action, so jump does not see a limit below 1. maybe_drop_subscriber casts
  // the limit to an unsigned size, where -1 would turn into a huge number and nobody would be
  // dropped.
  program.before_action([&options]() -> Result<void> {
    if (options.max_subscribers < 1) return error("max subscribers must be greater than or equal to 1");
    return {};
  });
  // Passed by reference because the flag has its final value only after parsing.
  quorvel_cli::setup_log(program, options.syslog);
  program.action([&options]() -> Result<int> {
    jump(options);
    return 0;
  });
}

void jump(const Options& options) {
  // A write to a client that has gone would otherwise raise SIGPIPE and end the process; ignored,
  // it fails with an error on that connection.
  std::signal(SIGPIPE, SIG_IGN);
  // Must come before the first fifo is opened, since fifo paths lie under this directory.
  quorvel_cli::set_tmpdir(options.tmpdir);
  asio::io_context io;
  quorveld_utils::init_influx(io, "quorvel_console", options.influx);
  Result<vmm_lwt::Acceptor> acceptor = options.systemd_socket_activation
                                           ? vmm_lwt::systemd_socket(io.get_executor())
                                           : vmm_lwt::service_socket(io.get_executor(), vmm_core::Service::Console);
  if (!acceptor) throw std::runtime_error(acceptor.error());
  Console_daemon daemon(io.get_executor(), options.max_subscribers);
  vmm_core::Connection_counter connections = vmm_core::conn_metrics("unix");
  const auto serve = [&daemon](vmm_lwt::Socket socket, vmm_lwt::Sockaddr peer) {
    return daemon.handle(std::make_shared<Connection>(std::move(socket)), std::move(peer));
  };
  // An exception rethrown in this handler leaves through io.run() and so ends jump.
  asio::co_spawn(io, vmm_lwt::accept_loop(*acceptor, connections, serve), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  io.run();
  throw std::logic_error("the accept loop ended");
}

}  // namespace quorvel_console
