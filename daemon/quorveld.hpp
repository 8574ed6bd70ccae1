#pragma once
// The unikernel daemon: restores its state, serves one connection per
// client, drives every creation through the console and statistics
// channels, watches each started unikernel until it exits (restarting it
// when its configuration asks for that) and stops them all at shutdown.
//
// The command logic (vmm_vmmd) decides; this module does every connection's
// work. All state changes are serialised by one fair lock (`create_lock`):
// it is held while a command is decided, during a whole creation, while the
// statistics channel is replayed, during exit handling and restarts, and
// during the shutdown's kill phase. One io_context on one thread; everything
// here is loop thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "manual.hpp"
#include "quorveld_utils.hpp"
#include "result.hpp"
#include "vmm_commands.hpp"
#include "vmm_core.hpp"
#include "vmm_lwt.hpp"
#include "vmm_vmmd.hpp"

namespace quorveld {

struct Options {
  bool no_drop_path = false;
  std::optional<vmm_core::Path> allow_zvol_for;
  bool syslog = false;
  bool systemd_socket_activation = false;
  std::optional<quorveld_utils::Influx_endpoint> influx;
  std::string tmpdir;
  std::string dbdir;
};

manual::Info info();

// The program's options and action (jump) on `program`; `options` must
// outlive the run.
void command_line(manual::Command& program, Options& options);

// Runs the daemon until it has shut down and gives the exit status. Throws
// when it cannot start (a missing host command, no root policy, no console
// daemon, no listening socket).
int jump(const Options& options);

// Hands a creation's reply to whoever asked for it.
using Reply_writer = std::function<asio::awaitable<void>(vmm_commands::Payload)>;

class Daemon {
 public:
  Daemon(asio::any_io_executor executor, vmm_vmmd::Vmmd_state state);
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Connects to the console daemon; whether that worked.
  asio::awaitable<bool> connect_console();
  // The listening socket, closed by the shutdown.
  void set_listener(vmm_lwt::Acceptor& listener) { listener_ = &listener; }

  // Serves one accepted connection until it is closed, or kept as the
  // statistics channel.
  asio::awaitable<void> handle(vmm_lwt::Socket socket, vmm_lwt::Sockaddr peer);

  // Creates a unikernel and hands the reply to `reply`.
  // REQUIRES: the caller holds create_lock.
  asio::awaitable<void> create(Reply_writer reply, vmm_core::Name name, bool dump, vmm_core::Unikernel_config config);

  // Re-creates stored unikernels one at a time, lowest startup priority
  // first (50 when unset), equal priorities in the given order. Until each
  // has had its turn the state file keeps listing it.
  asio::awaitable<void> recreate(vmm_vmmd::Unikernel_configs configs);

  // The console announcement of a creation. A connection found ended (the
  // console daemon closes it after refusing a request, or was restarted) is
  // opened anew first, and one whose exchange failed is dropped, so that one
  // failure never disables the creations after it.
  asio::awaitable<Result<void>> console_out(std::string context, vmm_commands::Wire wire);
  // A message for the statistics daemon; a failed or slow exchange drops the
  // channel. Never fails. REQUIRES: the caller holds create_lock.
  asio::awaitable<void> stat_out(std::string context, vmm_commands::Wire wire);

  // Closes the listening socket, kills every unikernel and waits for all
  // exits; a second call waits for the first.
  asio::awaitable<void> self_destruct();

 private:
  enum class Served { Close, Next, Retain };

  asio::awaitable<Served> serve(std::shared_ptr<vmm_lwt::Socket> connection, vmm_commands::Wire wire);
  // The rest of a Wait or Wait_and_create step, once its waiter is
  // registered and create_lock released.
  asio::awaitable<void> wait_for_exit(std::shared_ptr<vmm_lwt::Socket> connection, vmm_commands::Header header,
                                      vmm_vmmd::Exit_task exit, vmm_vmmd::Next_step step);
  // These two run without create_lock.
  asio::awaitable<void> send_stream(std::shared_ptr<vmm_lwt::Socket> connection, vmm_commands::Header header,
                                    vmm_vmmd::Send_stream step);
  asio::awaitable<void> recv_stream(std::shared_ptr<vmm_lwt::Socket> connection, vmm_commands::Header header,
                                    vmm_vmmd::Recv_stream step);
  // REQUIRES: the caller holds create_lock until this completes.
  asio::awaitable<void> replace_stats(std::shared_ptr<vmm_lwt::Socket> connection, vmm_commands::Header header,
                                      vmm_vmmd::Replace_stats step);

  asio::awaitable<void> watch(vmm_core::Name name, vmm_core::Unikernel unikernel);
  asio::awaitable<void> restart_after(vmm_core::Name name, vmm_core::Unikernel_config config,
                                      vmm_vmmd::Exit_task exit);
  void spawn(asio::awaitable<void> task);
  vmm_vmmd::Task_creator task_creator() const;

  const asio::any_io_executor executor_;
  vmm_vmmd::Vmmd_state state_;
  std::optional<vmm_lwt::Socket> console_;
  std::shared_ptr<vmm_lwt::Socket> stats_channel_;
  vmm_lwt::Acceptor* listener_ = nullptr;  // owned by the accept loop, which outlives the shutdown
  vmm_lwt::Async_mutex create_lock_;
  vmm_lwt::Async_mutex shutdown_lock_;
};

}  // namespace quorveld
