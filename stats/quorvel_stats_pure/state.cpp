// The statistics state: commands, vmm handles and one gathering.

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quorvel_stats_pure.hpp"
#include "quorvel_stats_pure/log.hpp"
#include "vmm_unix/host.hpp"

namespace quorvel_stats_pure {
namespace {

namespace stubs = quorvel_stats_stubs;
using vmm_core::Name;

// Each hint is logged at most once per process.
bool vmm_hint_logged = false;
// Set by rusage at the first failed kinfo_proc call on FreeBSD.
bool visibility_hint_logged = false;

// The cause of the last failure of each tap whose figures could not be
// read, until they can again. One entry per failing tap name: the taps are
// the host's interfaces, and quorveld reuses its tap names.
std::map<std::string, std::string>& ifdata_failures() {
  // This map lives outside Stats_state, so it is shared by all states and changes even when a
  // caller drops the state it got back.
  static std::map<std::string, std::string> failures;
  return failures;
}

// Where the interface figures do not exist (on Linux) every gathering fails
// for every tap: a cause already logged for the tap is logged at debug
// level only.
void log_ifdata_failure(const std::string& tap, const std::string& cause) {
  // try_emplace leaves an existing entry alone, so `known` still holds the previous cause for the
  // comparison. Causes A, A, B in a row are logged as error, debug, error.
  auto [known, added] = ifdata_failures().try_emplace(tap, cause);
  if (added || known->second != cause) {
    known->second = cause;
    logs::err(log_source(), "exception {}", cause);
    logs::warn(log_source(), "failed to get ifdata for {}", tap);
    return;
  }
  logs::debug(log_source(), "exception {}", cause);
  logs::debug(log_source(), "failed to get ifdata for {}", tap);
}

// Where the subscriber of `name` is kept among those of its labels.
std::optional<Stats_subscriber>& slot(Subscriptions& subscriptions, const Name& name) {
  // Returns a reference so that remove_entry can reset the slot and handle can exchange it in
  // place.
  return name.name() ? subscriptions.named : subscriptions.path_only;
}

Host real_host() {
  Host h;
  h.freebsd = vmm_unix::host_os() == vmm_unix::Host_os::FreeBSD;
  h.clock_tick = stubs::vmherder_sysconf_clock_tick;
  h.kinfo_proc = stubs::vmherder_sysctl_kinfo_proc;
  h.vmmapi_open = stubs::vmherder_vmmapi_open;
  h.vmmapi_close = stubs::vmherder_vmmapi_close;
  h.vmmapi_stats = stubs::vmherder_vmmapi_stats;
  h.ifindex_by_name = stubs::vmherder_get_ifindex_by_name;
  h.ifdata = stubs::vmherder_sysctl_ifdata;
  return h;
}

}  // namespace

Host& host() {
  // Built at the first call. Callers get the one mutable object, so a replaced function takes
  // effect for every later call.
  static Host h = real_host();
  return h;
}

vmm_core::Connection_counter& vmmapi_counter() {
  static vmm_core::Connection_counter counter = vmm_core::conn_metrics("vmmapi");
  return counter;
}

void close_vmm(const Monitored_unikernel& unikernel) {
  // An int in the variant means no handle is open, and nothing is closed or counted. The entry
  // still holds the handle afterwards, so the caller must erase or overwrite it, or a later call
  // would close it again.
  if (const auto* handle = std::get_if<Vmmapi_handle>(&unikernel.vmm)) {
    host().vmmapi_close(*handle);
    vmmapi_counter()(vmm_core::Connection_counter::Event::Close);
  }
}

void log_failure(const stubs::Failure& failure) {
  logs::err(log_source(), "exception {}", stubs::describe(failure));
}

std::string pp_nics(const std::vector<std::pair<std::string, std::string>>& taps) {
  std::string text;
  for (const auto& [bridge, tap] : taps) {
    if (!text.empty()) text += ", ";
    text += bridge + ": " + tap;
  }
  return text;
}

Stats_state empty() { return {{}, vmm_trie::Trie<std::int64_t>::empty(), vmm_trie::Trie<Subscriptions>::empty()}; }

Result<Stats_state> add_pid(Stats_state state, const Name& name, const std::string& vmm_device, std::int64_t pid,
                            const std::vector<std::pair<std::string, std::string>>& taps) {
  // Checked before anything is looked up or closed, so a refused command has no side effects.
  if (state.names.lookup(name) != nullptr) return error("already monitored");
  std::vector<Monitored_interface> interfaces;
  for (const auto& [bridge, tap] : taps) {
    // A tap without an index is left out, but the unikernel is still added. wrap has already
    // logged the cause.
    const std::optional<unsigned> index = wrap([&tap] { return host().ifindex_by_name(tap); });
    if (!index) {
      logs::debug(log_source(), "failed to get ifindex for: \"{}\"", tap);
      continue;
    }
    interfaces.push_back({bridge, *index, tap});
  }
  logs::info(log_source(), "adding {} {} {}", name, pid, pp_nics(taps));
  // The pid may already be in the map under another name. Its entry is overwritten next, and with
  // it the last record of its handle, so the handle is closed first.
  if (const auto earlier = state.pids.find(pid); earlier != state.pids.end()) close_vmm(earlier->second);
  // The device is not opened here: the entry starts with its attempts, and try_open_vmmapi uses
  // them in later gatherings.
  state.pids.insert_or_assign(pid, Monitored_unikernel{vmm_open_attempts, vmm_device, std::move(interfaces)});
  state.names = state.names.insert(name, pid).first;
  return state;
}

Stats_state remove_vmid(Stats_state state, const Name& name) {
  logs::info(log_source(), "removing vmid {}", name);
  // The pointer leads into state.names, so the pid must be used before the name is removed from it
  // below.
  const std::int64_t* pid = state.names.lookup(name);
  if (pid == nullptr) {
    logs::warn(log_source(), "no pid found for {}", name);
    return state;
  }
  logs::info(log_source(), "removing pid {}", *pid);
  // The name is removed even when its pid has no entry, which can happen when two names shared the
  // pid.
  if (const auto entry = state.pids.find(*pid); entry != state.pids.end()) {
    // Closing acts on the host, not just on this state. A caller must go on with the returned
    // state, since older copies still hold the closed handle.
    close_vmm(entry->second);
    state.pids.erase(entry);
  }
  state.names = state.names.remove(name);
  return state;
}

Stats_state remove_entry(Stats_state state, const Name& name) {
  const Subscriptions* found = state.subscribers.lookup(name);
  if (found == nullptr) return state;
  // The lookup gives read-only access, so a copy is changed and stored back. The node goes only
  // when neither subscription is left; otherwise removing a:b would also drop a:b: from the trie.
  Subscriptions rest = *found;
  slot(rest, name).reset();
  if (!rest.path_only && !rest.named)
    state.subscribers = state.subscribers.remove(name);
  else
    state.subscribers = state.subscribers.insert(name, std::move(rest)).first;
  return state;
}

const Stats_subscriber* subscriber(const Stats_state& state, const Name& name) {
  const Subscriptions* found = state.subscribers.lookup(name);
  if (found == nullptr) return nullptr;
  // The same choice as in slot, for a constant state. The pointer returned leads into `state` and
  // must not outlive it.
  const std::optional<Stats_subscriber>& kept = name.name() ? found->named : found->path_only;
  return kept ? &*kept : nullptr;
}

std::vector<std::pair<Name, Stats_subscriber>> covering(const Stats_state& state, const Name& name) {
  std::vector<std::pair<Name, Stats_subscriber>> result;
  for (const auto& [stored, subscriptions] : state.subscribers.collect(name)) {
    // The trie keeps labels only, so the names are rebuilt: labels a and b give a:b for the named
    // subscription and a:b: for the path-only one.
    std::vector<vmm_core::Label> labels = stored.to_labels();
    // A named subscription has at least its final label.
    if (subscriptions.named)
      result.emplace_back(Name::make(vmm_core::Path::of_labels({labels.begin(), labels.end() - 1}), labels.back()),
                          *subscriptions.named);
    // This moves from `labels`, so it has to come after the named case, which still reads them.
    if (subscriptions.path_only)
      result.emplace_back(Name::make_of_path(vmm_core::Path::of_labels(std::move(labels))),
                          *subscriptions.path_only);
  }
  return result;
}

Vmm open_vmmapi(int attempts, const std::string& vmm_device) {
  // With 4 attempts, four failed calls leave 3, 2, 1 and 0. From then on the device is not tried
  // again, and each gathering that opens handles only logs at debug level.
  if (attempts == 0) {
    logs::debug(log_source(), "(ignored 0) vmmapi_open failed for {}", vmm_device);
    if (!vmm_hint_logged) {
      vmm_hint_logged = true;
      logs::err(log_source(),
                "HINT: are the VMM devices readable by the quorvel user? Did you add a local devfs ruleset 'add "
                "path 'vmm/*' mode 0660 group quorvel' to /etc/devfs.rules, enable it in /etc/rc.conf and did a "
                "'service devfs restart'?");
    }
    return 0;
  }
  const std::optional<Vmmapi_handle> handle = wrap([&vmm_device] { return host().vmmapi_open(vmm_device); });
  if (!handle) {
    const int left = std::max(0, attempts - 1);
    logs::warn(log_source(), "(ignored, {} attempts left) vmmapi_open failed for {}", left, vmm_device);
    return left;
  }
  // Counted only on success, to match the Close that close_vmm counts for the same handle.
  vmmapi_counter()(vmm_core::Connection_counter::Event::Open);
  logs::info(log_source(), "vmmapi_open succeeded for {}", vmm_device);
  return *handle;
}

// Works on its own copy of the map and leaves entries with an open handle untouched.
Pids try_open_vmmapi(Pids pids) {
  for (auto& [pid, unikernel] : pids)
    if (const int* attempts = std::get_if<int>(&unikernel.vmm)) unikernel.vmm = open_vmmapi(*attempts, unikernel.vmm_device);
  return pids;
}

// An empty result has consequences: tick takes the process for gone and stops monitoring it.
std::optional<std::pair<vmm_core::Rusage, vmm_core::Kinfo_mem>> rusage(std::int64_t pid) {
  if (host().freebsd) {
    auto figures = wrap([pid] { return host().kinfo_proc(pid); });
    // wrap logs every failure, but the hint appears only with the first.
    if (!figures && !visibility_hint_logged) {
      visibility_hint_logged = true;
      logs::err(log_source(),
                "HINT: Is the process visible? Are sysctls 'security.bsd.see_other_uids' and "
                "'security.bsd.see_other_gids' enabled (set to 1)?");
    }
    return figures;
  }
  auto figures = linux_rusage(pid);
  if (!figures) {
    logs::err(log_source(), "error {} while reading /proc/", figures.error());
    return std::nullopt;
  }
  return std::move(*figures);
}

Gathered gather(std::int64_t pid, const Vmm& vmm, const std::vector<Monitored_interface>& interfaces) {
  Gathered gathered;
  if (auto figures = rusage(pid)) {
    gathered.rusage = figures->first;
    gathered.kinfo_mem = figures->second;
  }
  for (const Monitored_interface& interface : interfaces) {
    // Not wrap, which would log each failure as an error in every gathering. log_ifdata_failure
    // decides the level instead.
    Binding_result<vmm_core::Ifdata> data = repeat_interrupted([&interface] { return host().ifdata(interface.index); });
    if (!data) {
      log_ifdata_failure(interface.tap, stubs::describe(data.error()));
      continue;
    }
    // Forgetting the cause makes the next failure of this tap an error in the log again, even with
    // the same text.
    ifdata_failures().erase(interface.tap);
    // The figures are fetched by index alone, so the bridge name is added from the monitored
    // interface.
    data->bridge = interface.bridge;
    gathered.ifdata.push_back(std::move(*data));
  }
  std::reverse(gathered.ifdata.begin(), gathered.ifdata.end());
  // While the variant still holds attempts, the vmm figures stay empty and the rest is reported
  // without them.
  if (const auto* handle = std::get_if<Vmmapi_handle>(&vmm)) gathered.vmm = host().vmmapi_stats(*handle);
  return gathered;
}

std::pair<Stats_state, std::vector<Stats_output>> tick(bool gather_bhyve, Stats_state state) {
  // A handle opened by this gathering is first used by the next one.
  std::optional<Pids> opened;
  // The handles are opened in a copy, so the loop below still sees the entries as they were.
  if (gather_bhyve) opened = try_open_vmmapi(state.pids);
  // A reference into `state`, so state.pids must not change until the loop is done. Vanished names
  // are therefore collected in `gone` and removed at the end.
  const Pids& before = state.pids;
  std::vector<Stats_output> outputs;
  std::vector<Name> gone;
  for (const auto& [name, pid] : state.names.all()) {
    // Listeners are looked up before any figures are read. A process nobody subscribed to costs no
    // reads, and its end goes unnoticed until somebody subscribes.
    const std::vector<std::pair<Name, Stats_subscriber>> listeners = covering(state, name);
    if (listeners.empty()) {
      logs::debug(log_source(), "nobody is listening");
      continue;
    }
    const auto monitored = before.find(pid);
    if (monitored == before.end()) {
      logs::warn(log_source(), "couldn't find nics of {}", pid);
      continue;
    }
    Gathered gathered = gather(pid, monitored->second.vmm, monitored->second.interfaces);
    // Only missing process figures count as the end of the process. Missing vmm or interface
    // figures just leave gaps in the record.
    if (!gathered.rusage) {
      logs::err(log_source(), "failed to get rusage for {}", pid);
      gone.push_back(name);
      continue;
    }
    // Built once and copied into each listener's message. `gathered` is partly moved from here and
    // must not be read afterwards.
    const vmm_commands::Data item = vmm_commands::Stats_data{vmm_core::Stats_record{
        *gathered.rusage, gathered.kinfo_mem, std::move(gathered.vmm), std::move(gathered.ifdata)}};
    for (const auto& [subscription, subscriber] : listeners) {
      // Each listener gets the name relative to its own subscription's path: for unikernel a:b:c,
      // the subscription a:b: gets c.
      Name relative;
      try {
        relative = name.drop_prefix_exn(subscription.path());
      } catch (const std::invalid_argument& e) {
        // A path-only subscription whose labels equal the unikernel's name
        // cannot name it relative to itself: skipped for this unikernel.
        logs::debug(log_source(), "not sending {} to the subscription {}: {}", name, subscription, e.what());
        continue;
      }
      // The header carries the version the listener subscribed with, so listeners of one unikernel
      // may get different headers around the same figures.
      outputs.push_back({subscriber.connection, subscription,
                         vmm_commands::Wire{vmm_commands::header(relative, subscriber.version, 0), item}});
    }
  }
  // Each output went in front of the list.
  std::reverse(outputs.begin(), outputs.end());
  // This must come before the removals: remove_vmid then finds and closes a handle that was opened
  // in this very gathering for a vanished process. In the other order the removed entries would
  // also come back.
  if (opened) state.pids = std::move(*opened);
  for (const Name& name : gone) state = remove_vmid(std::move(state), name);
  return {std::move(state), std::move(outputs)};
}

// The given state is not modified; each branch changes a copy. Handles closed on the way stay
// closed, though, so the caller should continue with the state in the result.
Result<Handled> handle(const Stats_state& state, const std::shared_ptr<quorvel_stats::Connection>& connection,
                       const vmm_commands::Wire& wire) {
  using namespace vmm_commands;
  const auto* command = std::get_if<Command>(&wire.payload);
  const auto* stats = command != nullptr ? std::get_if<Stats_cmd>(command) : nullptr;
  if (stats == nullptr) {
    logs::err(log_source(), "unexpected wire {}", wire);
    return error("unexpected command");
  }
  const Name& name = wire.header.name;
  if (const auto* add = std::get_if<Stats_add>(stats)) {
    Stats_state added = TRY(add_pid(state, name, add->vmm_device, add->pid, add->taps));
    return Handled{std::move(added), std::nullopt, "added"};
  }
  if (std::holds_alternative<Stats_remove>(*stats)) return Handled{remove_vmid(state, name), std::nullopt, "removed"};
  if (std::holds_alternative<Stats_subscribe>(*stats)) {
    // Only a subscription under the same name is replaced, not one whose
    // name merely has the same labels.
    const Subscriptions* found = state.subscribers.lookup(name);
    // Starting from the stored pair keeps the other subscription on the same node: subscribing to
    // a:b leaves a:b: as it was.
    Subscriptions subscriptions = found != nullptr ? *found : Subscriptions{};
    std::optional<Stats_subscriber> replaced =
        std::exchange(slot(subscriptions, name), Stats_subscriber{wire.header.version, connection});
    // The earlier subscriber goes back to the caller, who has to close its connection; nothing is
    // closed here.
    Stats_state subscribed = state;
    subscribed.subscribers = state.subscribers.insert(name, std::move(subscriptions)).first;
    return Handled{std::move(subscribed), std::move(replaced), "subscribed"};
  }
  // Reached by a statistics command that is none of the three kinds above. The state stays as it
  // is and the sender gets a failure.
  logs::warn(log_source(), "unexpected message initial");
  return error("unexpected message initial");
}

}  // namespace quorvel_stats_pure
