#pragma once
// What the statistics daemon knows and decides, without any socket I/O: the
// monitored unikernels (process id, vmm device, taps), the subscriptions and
// the open vmm handles; the statistics commands; and one gathering, which
// reads the figures of every monitored unikernel that somebody subscribed to
// and names one message per subscriber. On Linux the process figures come
// from /proc. Every operation returns a new state and never suspends. Loop
// thread only.

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorvel_stats_stubs.hpp"
#include "result.hpp"
#include "vmm_commands.hpp"
#include "vmm_core.hpp"
#include "vmm_trie.hpp"

namespace quorvel_stats {
// A subscriber's connection, which only the daemon reads, writes and closes.
class Connection;
}  // namespace quorvel_stats

namespace quorvel_stats_pure {

using quorvel_stats_stubs::Binding_result;
using quorvel_stats_stubs::Vmmapi_handle;

// Open attempts given to a newly added unikernel's vmm device.
inline constexpr int vmm_open_attempts = 4;

// The host facilities the figures come from; tests replace them.
struct Host {
  bool freebsd = false;
  // Where the process entries are read on Linux.
  std::string proc_root = "/proc";
  std::function<Binding_result<std::int64_t>()> clock_tick;
  std::function<Binding_result<std::pair<vmm_core::Rusage, vmm_core::Kinfo_mem>>(std::int64_t)> kinfo_proc;
  std::function<Binding_result<Vmmapi_handle>(const std::string&)> vmmapi_open;
  std::function<void(Vmmapi_handle)> vmmapi_close;
  std::function<vmm_core::Vmm_stats(Vmmapi_handle)> vmmapi_stats;
  std::function<Binding_result<unsigned>(const std::string&)> ifindex_by_name;
  std::function<Binding_result<vmm_core::Ifdata>(unsigned)> ifdata;
};

// The process's host: the real bindings, FreeBSD as detected.
Host& host();

// Counts open and closed vmm handles (the "vmmapi" connections).
vmm_core::Connection_counter& vmmapi_counter();

// Reading a process on Linux.

using Status = std::vector<std::pair<std::string, std::string>>;

// The file's first line without its newline; "Error reading file \"<path>\"".
[[nodiscard]] Result<std::string> string_of_file(const std::string& path);
// (pid text, command, remaining fields) of a stat line.
[[nodiscard]] Result<std::vector<std::string>> parse_proc_stat(std::string_view line);
// Every line of <proc>/<pid>/status as (key, value).
[[nodiscard]] Result<Status> read_proc_status(std::int64_t pid);
[[nodiscard]] Result<std::int64_t> i64(std::string_view text);
// The value of the first pair with `key`, as an integer.
[[nodiscard]] Result<std::int64_t> assoc_i64(const Status& status, std::string_view key);
// `ticks` at `rate` ticks per second. REQUIRES: rate > 0.
vmm_core::Timeval time_of_int64(std::int64_t ticks, std::int64_t rate);
// The process's usage and memory figures from <proc>/<pid>.
[[nodiscard]] Result<std::pair<vmm_core::Rusage, vmm_core::Kinfo_mem>> linux_rusage(std::int64_t pid);

// The state.

// An open vmm handle, or the open attempts left.
using Vmm = std::variant<Vmmapi_handle, int>;

struct Monitored_interface {
  std::string bridge;
  unsigned index = 0;
  std::string tap;
  friend bool operator==(const Monitored_interface&, const Monitored_interface&) = default;
};

struct Monitored_unikernel {
  Vmm vmm;
  std::string vmm_device;
  // In the order they were added, without the taps that had no index.
  std::vector<Monitored_interface> interfaces;
  friend bool operator==(const Monitored_unikernel&, const Monitored_unikernel&) = default;
};

using Pids = std::map<std::int64_t, Monitored_unikernel>;

struct Stats_subscriber {
  vmm_commands::Version version;  // of its subscription
  std::shared_ptr<quorvel_stats::Connection> connection;
};

// The subscriptions whose names have the same labels: a path-only name
// (a:b:) and a name with a final label (a:b) share a node of the trie but are
// different names, each with a subscriber of its own.
struct Subscriptions {
  std::optional<Stats_subscriber> path_only;
  std::optional<Stats_subscriber> named;
};

struct Stats_state {
  Pids pids;
  vmm_trie::Trie<std::int64_t> names;
  vmm_trie::Trie<Subscriptions> subscribers;
};

// One message to write to a subscriber, subscribed under `name`.
struct Stats_output {
  std::shared_ptr<quorvel_stats::Connection> connection;
  vmm_core::Name name;
  vmm_commands::Wire message;
};

struct Handled {
  Stats_state state;
  std::optional<Stats_subscriber> replaced;  // its connection is to be closed
  std::string reply;                         // "added", "removed" or "subscribed"
};

Stats_state empty();

// Applies a statistics command that arrived on `connection`; an error is
// replied as a failure.
[[nodiscard]] Result<Handled> handle(const Stats_state& state,
                                     const std::shared_ptr<quorvel_stats::Connection>& connection,
                                     const vmm_commands::Wire& wire);

// One gathering: the state with the vanished processes removed (and, with
// `gather_bhyve`, vmm handles opened), and the messages to write.
std::pair<Stats_state, std::vector<Stats_output>> tick(bool gather_bhyve, Stats_state state);

Stats_state remove_entry(Stats_state state, const vmm_core::Name& name);

// The subscriber under exactly `name`; null when there is none.
const Stats_subscriber* subscriber(const Stats_state& state, const vmm_core::Name& name);

// The subscriptions that cover the unikernel `name`, each with its own name:
// those stored from the root down to `name`, the deepest first and, on one
// node, the named before the path-only one.
std::vector<std::pair<vmm_core::Name, Stats_subscriber>> covering(const Stats_state& state,
                                                                  const vmm_core::Name& name);

// "already monitored" when `name` is.
[[nodiscard]] Result<Stats_state> add_pid(Stats_state state, const vmm_core::Name& name, const std::string& vmm_device,
                                          std::int64_t pid,
                                          const std::vector<std::pair<std::string, std::string>>& taps);

Stats_state remove_vmid(Stats_state state, const vmm_core::Name& name);

struct Gathered {
  std::optional<vmm_core::Rusage> rusage;
  std::optional<vmm_core::Kinfo_mem> kinfo_mem;
  std::optional<vmm_core::Vmm_stats> vmm;
  std::vector<vmm_core::Ifdata> ifdata;  // in reverse interface order
};

Gathered gather(std::int64_t pid, const Vmm& vmm, const std::vector<Monitored_interface>& interfaces);

std::optional<std::pair<vmm_core::Rusage, vmm_core::Kinfo_mem>> rusage(std::int64_t pid);

// Closes the unikernel's vmm handle, if it has one.
void close_vmm(const Monitored_unikernel& unikernel);

Vmm open_vmmapi(int attempts, const std::string& vmm_device);

Pids try_open_vmmapi(Pids pids);

// Logs a failed binding call as "exception %s".
void log_failure(const quorvel_stats_stubs::Failure& failure);

// The call's result, repeating the call while it is interrupted.
template <typename F>
auto repeat_interrupted(F&& call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (result) return result;
    const auto* system = std::get_if<quorvel_stats_stubs::System_error>(&result.error());
    if (system == nullptr || system->error_number != EINTR) return result;
  }
}

// The call's value, repeating it while it is interrupted; nothing (logged)
// when it fails otherwise.
template <typename F>
auto wrap(F&& call) -> std::optional<typename decltype(call())::value_type> {
  auto result = repeat_interrupted(call);
  if (result) return std::move(*result);
  log_failure(result.error());
  return std::nullopt;
}

// "bridge: tap, bridge: tap"
std::string pp_nics(const std::vector<std::pair<std::string, std::string>>& taps);

}  // namespace quorvel_stats_pure
