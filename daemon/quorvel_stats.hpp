#pragma once
// The statistics daemon: registers with quorveld and serves that channel as
// its source of monitored unikernels, accepts subscribers on the statistics
// socket, and every interval gathers the figures of the unikernels somebody
// subscribed to and pushes them. One io_context on one thread; everything
// here is loop thread only.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "manual.hpp"
#include "quorvel_stats/connection.hpp"
#include "quorvel_stats_pure.hpp"
#include "quorveld_utils.hpp"
#include "vmm_lwt.hpp"

namespace quorvel_stats {

inline constexpr int default_interval = 10;
// How long to wait before registering with quorveld again.
inline constexpr std::chrono::seconds retry_delay{1};

class Stats_daemon {
 public:
  Stats_daemon(asio::any_io_executor executor, bool gather_bhyve);
  Stats_daemon(const Stats_daemon&) = delete;
  Stats_daemon& operator=(const Stats_daemon&) = delete;

  // Serves the commands of one connection until it ends or a command fails,
  // then closes it.
  asio::awaitable<void> handle(std::shared_ptr<Connection> connection, vmm_lwt::Sockaddr peer);

  // One gathering: applies it to the state and starts its pushes.
  void timer();

  // A gathering every `interval`, the first one interval from now.
  asio::awaitable<void> run_timer(std::chrono::seconds interval);

  // Registers with quorveld and serves its channel, again and again.
  asio::awaitable<void> vmmd_connect();

  // What the daemon knows now.
  const quorvel_stats_pure::Stats_state& state() const { return state_; }

 private:
  struct Push {
    std::shared_ptr<Connection> connection;
    std::vector<vmm_core::Name> subscriptions;  // whose messages these are
    std::string bytes;                          // the framed messages
  };
  asio::awaitable<void> push(Push push);
  // Removes the subscriptions of a connection whose push failed, and closes it.
  void drop(const Push& push);
  // Removes the subscriptions that `connection`, which has ended, still
  // holds: nothing would push to a name that covers no unikernel, and they
  // would stay for ever.
  void forget_subscriptions(const Connection& connection);
  // Whether one registration succeeded; the connection is closed otherwise.
  asio::awaitable<bool> register_with(Connection& connection);
  // Forgets every monitored unikernel, closing its vmm handle.
  void forget_unikernels();

  const asio::any_io_executor executor_;
  const bool gather_bhyve_;
  quorvel_stats_pure::Stats_state state_ = quorvel_stats_pure::empty();
};

struct Options {
  int interval = default_interval;
  bool gather_bhyve = false;
  bool syslog = false;
  bool systemd_socket_activation = false;
  std::optional<quorveld_utils::Influx_endpoint> influx;
  std::string tmpdir;
};

manual::Info info();

// The program's options and action (jump) on `program`; `options` must
// outlive the run.
void command_line(manual::Command& program, Options& options);

// Runs the daemon; returns only by throwing, when it cannot listen or an
// accept fails.
void jump(const Options& options);

}  // namespace quorvel_stats
