// Start-up in its fixed order, the re-creation of the stored unikernels,
// the accept loop and the shutdown that stops every unikernel.

#include <fcntl.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <utility>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

#include "quorvel_cli.hpp"
#include "quorveld.hpp"
#include "quorveld/common.hpp"
#include "vmm_unix/block.hpp"
#include "vmm_unix/host.hpp"
#include "vmm_unix/lock_file.hpp"
#include "vmm_unix/state_file.hpp"
#include "vmm_unix/taps.hpp"
#include "vmm_unix/unikernel.hpp"

namespace quorveld {

using detail::Held;
using detail::log_source;

namespace {

constexpr std::int64_t default_startup_priority = 50;

// A second daemon on either directory ends here, before it has read,
// removed or written anything in them: the files of the one running there,
// its upload temporaries, state file and block files, stay its own.
void take_directories() {
  const struct {
    std::string what;
    std::string dir;
    std::string lock;
  } directories[] = {
      {"temporary", vmm_core::tmpdir(), vmm_core::tmpdir() + "/util/vmmd.lock"},
      {"database", vmm_unix::dbdir(), vmm_unix::dbdir() + "/quorveld.lock"},
  };
  for (const auto& [what, dir, lock] : directories) {
    const auto taken = vmm_unix::lock_for_life(lock);
    if (!taken) throw std::runtime_error(fmt::format("couldn't take the {} directory: {}", what, taken.error()));
    if (*taken == vmm_unix::Lock::Busy)
      throw std::runtime_error(fmt::format("another daemon uses the {} directory {}", what, dir));
  }
}

// The copy of the state file made at start, kept for the day it is damaged.
constexpr char started_copy[] = "state.started";

void backup_state() {
  const auto backed = vmm_unix::backup(std::nullopt, started_copy);
  if (!backed)
    logs::err(log_source(), "backing up state failed: {}", backed.error());
  else if (*backed == vmm_unix::Backup::NoFile)
    logs::err(log_source(), "backing up state failed - no file");
  else
    logs::info(log_source(), "backing up state to {}", started_copy);
}

// What a killed daemon left behind: nothing runs yet that could use it, and
// the images of the unikernels about to be re-created are written anew.
void remove_leftovers(const vmm_vmmd::Unikernel_configs& configs) {
  vmm_unix::remove_state_temporaries();
  vmm_unix::remove_state_temporaries(started_copy);
  vmm_unix::remove_block_temporaries();
  std::vector<vmm_core::Name> restored;
  for (const auto& [name, config] : configs.all()) restored.push_back(name);
  vmm_unix::remove_unused_images(restored);
  vmm_unix::remove_unused_fifos(restored);
  vmm_unix::remove_unused_taps();
}

void on_sigterm(asio::signal_set& signals, Daemon& daemon) {
  signals.async_wait([&signals, &daemon](const asio::error_code& ec, int) {
    if (ec) return;
    detail::spawn_task(signals.get_executor(), daemon.self_destruct());
    on_sigterm(signals, daemon);
  });
}

asio::awaitable<void> accept_loop(Daemon& daemon, vmm_lwt::Acceptor& listener) {
  static vmm_core::Connection_counter connections = vmm_core::conn_metrics("unix");
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      logs::err(log_source(), "exception {}, shutting down", ec.message());
      co_return;
    }
    // No tender or host command is to inherit a client's connection.
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    const vmm_lwt::Sockaddr peer = vmm_lwt::peer_address(socket);
    vmm_lwt::spawn_connection(listener.get_executor(), connections, peer, daemon.handle(std::move(socket), peer));
  }
}

asio::awaitable<void> run(asio::io_context& io, Daemon& daemon, const Options& options,
                          vmm_vmmd::Unikernel_configs configs) {
  if (!co_await daemon.connect_console())
    throw std::runtime_error("Failed to connect to " + vmm_core::socket_path(vmm_core::Service::Console) +
                             ", is quorvel-console started?");

  quorveld_utils::init_influx(io, "quorvel", options.influx);

  auto listener = options.systemd_socket_activation
                      ? vmm_lwt::systemd_socket(io.get_executor())
                      : vmm_lwt::service_socket(io.get_executor(), vmm_core::Service::Vmmd);
  if (!listener)
    throw std::runtime_error(fmt::format("unable to create server socket {}: {}",
                                         vmm_core::pp_socket(vmm_core::Service::Vmmd), listener.error()));
  daemon.set_listener(*listener);

  asio::signal_set signals(io, SIGTERM);
  on_sigterm(signals, daemon);

  co_await daemon.recreate(std::move(configs));
  co_await accept_loop(daemon, *listener);
  co_await daemon.self_destruct();
  // Connections still open (a client streaming a block device, say) must
  // not keep the daemon alive once it has shut down.
  io.stop();
}

}  // namespace

asio::awaitable<void> Daemon::recreate(vmm_vmmd::Unikernel_configs configs) {
  auto stored = configs.all();
  std::stable_sort(stored.begin(), stored.end(), [](const auto& a, const auto& b) {
    return a.second.startup.value_or(default_startup_priority) <
           b.second.startup.value_or(default_startup_priority);
  });
  state_.unrestored = std::move(configs);
  for (auto& [name, config] : stored) {
    co_await create_lock_.lock();
    Held held(create_lock_);
    co_await create(detail::stub_data_out, name, true, std::move(config));
    state_.unrestored = state_.unrestored.remove(name);
  }
}

asio::awaitable<void> Daemon::self_destruct() {
  co_await shutdown_lock_.lock();
  Held shutting_down(shutdown_lock_);
  co_await create_lock_.lock();
  Held held(create_lock_);
  if (listener_ != nullptr) vmm_lwt::safe_close(*listener_);
  auto [next, exits] = vmm_vmmd::killall(state_, task_creator());
  state_ = std::move(next);
  // The exit watchers need the lock to wake the waiters.
  held.unlock();
  for (const auto& exit : exits) co_await exit.wait();
}

int jump(const Options& options) {
  std::signal(SIGPIPE, SIG_IGN);
  quorvel_cli::set_tmpdir(options.tmpdir);
  quorvel_cli::set_dbdir(options.dbdir);
  take_directories();
  vmm_unix::set_drop_path(!options.no_drop_path);

  if (auto checked = vmm_unix::check_commands(); !checked) throw std::invalid_argument(checked.error());
  const auto root = vmm_unix::root_policy();
  if (!root) throw std::invalid_argument(root.error());
  logs::app(log_source(), "root policy: {}", *root);

  auto restored = vmm_vmmd::restore_state();
  if (!restored) {
    logs::err(log_source(), "bailing out: {}", restored.error());
    return 0;
  }
  backup_state();
  auto [configs, stored_policies] = std::move(*restored);
  remove_leftovers(configs);
  auto [policies, replaced] = stored_policies.insert(vmm_core::Name::root(), *root);
  if (replaced && !(*replaced == *root))
    logs::warn(log_source(), "replacing stored root policy {} with discovered {}", *replaced, *root);
  auto installed = vmm_vmmd::restore_resources(
      vmm_vmmd::allow_dev_zvol(vmm_vmmd::Vmmd_state{}, options.allow_zvol_for), policies);
  if (!installed) {
    logs::err(log_source(), "policy restore error: {}", installed.error());
    return 0;
  }

  asio::io_context io(1);  // one thread runs the loop
  Daemon daemon(io.get_executor(), std::move(*installed));
  detail::spawn_task(io.get_executor(), run(io, daemon, options, std::move(configs)));
  io.run();
  return 0;
}

}  // namespace quorveld
