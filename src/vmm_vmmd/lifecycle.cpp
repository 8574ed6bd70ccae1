// A unikernel's life: the two-phase create, the statistics messages, the
// clean-up after its exit, the waiters for that exit and the shutdown.

#include <algorithm>

#include <fmt/format.h>

#include "vmm_unix/unikernel.hpp"
#include "vmm_vmmd.hpp"
#include "vmm_vmmd/common.hpp"
#include "vmm_vmmd/log.hpp"

namespace vmm_vmmd {

using vmm_commands::Wire;
using vmm_core::Name;
using vmm_core::Unikernel_config;

namespace {

// Carries a unikernel from creation to clean-up on copies of the state, returned together with the
// messages, tasks or callbacks that the caller has to act on. handle_create prepares the host and
// yields a console message with two continuations: one starts the process, the other undoes the
// preparation. After an exit, handle_shutdown frees the system side, while waiter removes the
// resources and hands out the resolver of whoever waits. A name awaiting its exit is in `waiters`;
// one that has exited under a waiter is in `restarting` until may_restart or stop_create takes it
// out.
Wire message(std::int64_t sequence, const Name& name, vmm_commands::Command command) {
  return Wire{vmm_commands::header(name, vmm_commands::Version::AV5, sequence), std::move(command)};
}

// The next message on the statistics channel, numbered in turn.
std::pair<Vmmd_state, Wire> stats_message(const Vmmd_state& state, const Name& name, vmm_commands::Stats_cmd cmd) {
  // The message carries the number before the increment: with the counter at 7 it is numbered 7
  // and the returned state holds 8. The caller must go on with that state, or the next message
  // repeats the number.
  Vmmd_state next = state;
  next.stats_counter = state.stats_counter + 1;
  return {std::move(next), message(state.stats_counter, name, std::move(cmd))};
}

// For the log, such as "net -> tap0, mgmt -> tap1", with @ and the address after a tap that has
// one.
std::string pp_taps(const std::vector<vmm_unix::Prepared_tap>& taps) {
  std::string out;
  for (const auto& tap : taps) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} -> {}", tap.interface, tap.tap);
    if (tap.mac) out += fmt::format("@{}", tap.mac->to_string());
  }
  return out;
}

std::vector<std::string> tap_names(const std::vector<vmm_unix::Prepared_tap>& taps) {
  std::vector<std::string> names;
  for (const auto& tap : taps) names.push_back(tap.tap);
  return names;
}

// What the unikernel adds is checked against what runs when it is added: a
// forced create or a restart is created only once its old instance has
// exited, and other creations may have taken the room meanwhile. The
// start-up re-creates a stored configuration as it is, so that none is lost.
Result<void> check_creation(const Vmmd_state& state, const Name& name, const Unikernel_config& config) {
  // A name in `unrestored` is spared only this check. The policy check below applies to it as
  // well.
  if (state.unrestored.lookup(name) == nullptr)
    TRY(vmm_resources::check_memory_countable(state.resources, name, config.memory));
  return vmm_resources::check_unikernel(state.resources, name, config);
}

}  // namespace

// First phase of a creation: no process runs yet, and the returned state differs from the given
// one only in the console counter. The unikernel enters the resources in on_success, so until then
// its name and memory are not reserved.
Result<std::pair<Vmmd_state, Pending_create>> handle_create(const Vmmd_state& state, const Name& name, bool dump,
                                                            const Unikernel_config& config) {
  // Whatever was pending when the shutdown began (a forced create whose old
  // instance has exited, a restart) must not outlive it.
  if (state.in_shutdown) return error("daemon is shutting down");
  TRY(detail::check_object_name(name));
  if (vmm_resources::find_unikernel(state.resources, name))
    return error("Unikernel with same name is already running");
  logs::debug(log_source(), "now checking resource policies");
  TRY(check_creation(state, name, config));
  // Comes after the checks because it sets up taps on the host. From here on the function no
  // longer returns an error, so the prepared resources always reach the caller along with
  // on_failure, which can free them.
  const auto prepared = TRY(vmm_unix::prepare(name, config));
  logs::debug(log_source(), "prepared unikernel with taps {}", pp_taps(prepared.taps));

  Vmmd_state next = state;
  const auto limit = vmm_resources::unikernels(state.resources, name);
  Wire console = message(state.console_counter, name,
                         vmm_commands::Console_cmd{vmm_commands::Console_add{limit}});
  next.console_counter = state.console_counter + 1;

  // Runs after this function has returned, so it copies what it needs and is given the state of
  // that moment. Building on the earlier state would lose changes made by other commands
  // meanwhile.
  auto on_success = [name, dump, config, prepared](const Vmmd_state& current) -> Result<Created> {
    // The store may have changed while the console daemon was asked.
    TRY(check_creation(current, name, config));
    std::vector<vmm_unix::Block_argument> blocks;
    for (const auto& device : config.block_devices)
      blocks.push_back({device.name, vmm_resources::block_name(name, device), device.sector_size});
    auto unikernel = TRY(vmm_unix::exec(name, config, prepared, blocks));
    logs::debug(log_source(), "exec()ed unikernel");
    // An exited instance of that name, kept for the state file while it
    // waits for its re-creation, gives way to this one.
    Vmmd_state created = give_up_recreation(current, name);
    // Taking the resources from `current` is right here, since give_up_recreation changes only
    // `recreating`.
    created.resources = TRY(vmm_resources::insert_unikernel(current.resources, name, unikernel));
    vmm_commands::Payload reply = vmm_commands::Success{vmm_commands::String{"created unikernel"}};
    // The process runs by now, so a failed write does not undo the creation: Created is returned
    // all the same, and only the reply turns into a failure that says so.
    if (dump) {
      if (auto stored = store_state(created); !stored)
        reply = vmm_commands::Failure{"unikernel created, but " + stored.error()};
    }
    logs::info(log_source(), "created {}: {}", name, vmm_core::Unikernel::pp(unikernel));
    // Built on the state that holds the new unikernel, so that the returned one has both the
    // insertion and the advanced statistics counter.
    auto [with_stats, stats_add] = setup_stats(created, name, unikernel);
    return Created{std::move(with_stats), std::move(stats_add), std::move(reply), name, std::move(unikernel)};
  };

  // Undoes the preparation. A guest that cannot be destroyed is only logged, so that the taps are
  // still freed; trouble with freeing them is added to the reply.
  auto on_failure = [name, config, prepared]() -> vmm_commands::Failure {
    if (config.typ == vmm_core::Typ::BHyve) {
      if (auto destroyed = vmm_unix::destroy_bhyve(prepared.identifier); !destroyed)
        logs::err(log_source(), "{} while destroying guest of {}", destroyed.error(), name);
    }
    const auto freed = vmm_unix::free_system_resources(name, tap_names(prepared.taps));
    if (!freed)
      return {"could not create unikernel: console failed, and also " + freed.error() + " while cleaning resources"};
    return {"could not create unikernel: console failed"};
  };

  return std::pair{std::move(next), Pending_create{std::move(console), std::move(on_success), std::move(on_failure)}};
}

// Bridges and taps are paired by position: bridges net, mgmt and taps tap0, tap1 give (net, tap0)
// and (mgmt, tap1). The taps must therefore stay in the order of the bridges. If the lists differ
// in length, the surplus is left out. A unikernel without a device is sent with an empty device
// name.
std::pair<Vmmd_state, Wire> setup_stats(const Vmmd_state& state, const Name& name,
                                        const vmm_core::Unikernel& unikernel) {
  vmm_commands::Stats_add add;
  add.vmm_device = vmm_unix::unikernel_device(unikernel).value_or("");
  add.pid = unikernel.pid;
  const auto& interfaces = unikernel.config.bridges;
  for (std::size_t i = 0; i < interfaces.size() && i < unikernel.taps.size(); ++i)
    add.taps.emplace_back(interfaces[i].name, unikernel.taps[i].name);
  return stats_message(state, name, std::move(add));
}

std::pair<Vmmd_state, Wire> remove_stats(const Vmmd_state& state, const Name& name) {
  return stats_message(state, name, vmm_commands::Stats_remove{});
}

// For a process that has exited. Failures are logged and the work goes on, so the statistics
// removal is produced in either case. The returned state still lists the unikernel;
// remove_resources takes it out.
std::pair<Vmmd_state, Wire> handle_shutdown(const Vmmd_state& state, const Name& name,
                                            const vmm_core::Unikernel& unikernel,
                                            const vmm_core::Process_exit& exit) {
  if (unikernel.config.typ == vmm_core::Typ::BHyve) {
    if (auto destroyed = vmm_unix::destroy_bhyve(unikernel.digest); !destroyed)
      logs::err(log_source(), "{} while shutdown unikernel {}", destroyed.error(), vmm_core::Unikernel::pp(unikernel));
  }
  std::vector<std::string> taps;
  for (const auto& tap : unikernel.taps) taps.push_back(tap.name);
  if (auto freed = vmm_unix::free_system_resources(name, taps); !freed)
    logs::err(log_source(), "{} while shutdown unikernel {}", freed.error(), vmm_core::Unikernel::pp(unikernel));
  logs::info(log_source(), "unikernel {} (PID {}) stopped with {}", name, unikernel.pid,
             vmm_core::pp_process_exit(exit));
  return remove_stats(state, name);
}

// A name that cannot be removed is logged and the state returned as it was, so that waiter can
// still go on to release whoever waits for the exit.
Vmmd_state remove_resources(const Vmmd_state& state, const Name& name) {
  auto resources = vmm_resources::remove_unikernel(state.resources, name);
  if (!resources) {
    logs::warn(log_source(), "{} while removing unikernel {} from resources", resources.error(), name);
    return state;
  }
  Vmmd_state next = state;
  next.resources = std::move(*resources);
  return next;
}

// If nobody waits, the exit is final and the state file is written at once. With a waiter the file
// is left alone here: the name is marked in `restarting` and its configuration kept in
// `recreating`, so that a re-creation can follow.
std::pair<Vmmd_state, std::optional<Exit_resolver>> waiter(const Vmmd_state& state, const Name& name) {
  // Looked up before the removal below, after which the configuration could no longer be found.
  const auto exited = vmm_resources::find_unikernel(state.resources, name);
  Vmmd_state next = remove_resources(state, name);
  const std::string key = name.to_string();
  const auto found = next.waiters.find(key);
  if (found == next.waiters.end()) {
    dump_state(next);
    return {std::move(next), std::nullopt};
  }
  // Copied out first, as the erase invalidates the iterator.
  Exit_resolver resolver = found->second;
  next.waiters.erase(found);
  next.restarting.insert(key);
  if (exited) next.recreating = next.recreating.insert(name, exited->config).first;
  return {std::move(next), std::move(resolver)};
}

// Called on each creation too, so the name need not be in `recreating`.
Vmmd_state give_up_recreation(const Vmmd_state& state, const Name& name) {
  Vmmd_state next = state;
  next.recreating = state.recreating.remove(name);
  return next;
}

// A name has one waiter at most, and the latest wins: if two clients destroy the same unikernel,
// the second takes the place of the first.
std::pair<Vmmd_state, Exit_task> register_waiter(const Vmmd_state& state, const Name& name,
                                                 const Task_creator& creator) {
  auto [task, resolver] = creator();
  Vmmd_state next = state;
  const auto [entry, added] = next.waiters.try_emplace(name.to_string(), resolver);
  if (!added) {
    // Cancelled before it is overwritten; otherwise the earlier task would be left without the
    // resolver stored for it. The resolver was passed to try_emplace as a copy, so it is still
    // there to be moved in.
    entry->second.cancel();
    entry->second = std::move(resolver);
  }
  return {std::move(next), std::move(task)};
}

// Unlike register_waiter, this gives way to a waiter that is already there. The check comes before
// the creator is called, so a refusal leaves no task behind.
std::optional<std::pair<Vmmd_state, Exit_task>> register_restart(const Vmmd_state& state, const Name& name,
                                                                 const Task_creator& creator) {
  const std::string key = name.to_string();
  if (state.waiters.contains(key)) {
    logs::err(log_source(), "restart attempted to overwrite waiter");
    return std::nullopt;
  }
  auto [task, resolver] = creator();
  Vmmd_state next = state;
  next.waiters.emplace(key, std::move(resolver));
  return std::pair{std::move(next), std::move(task)};
}

// Uses up the mark that waiter set: the first call gives true, a second one false. If stop_create
// came in between, the mark is gone and the answer is false, which tells the caller not to create.
std::pair<Vmmd_state, bool> may_restart(const Vmmd_state& state, const Name& name) {
  const std::string key = name.to_string();
  if (!state.restarting.contains(key)) return {state, false};
  Vmmd_state next = give_up_recreation(state, name);
  next.restarting.erase(key);
  return {std::move(next), true};
}

// Withdraws a re-creation at either of two stages: the exit is still awaited (`waiters`), or it
// has happened and the creation has not (`restarting`). A name in neither is an error. `dump`
// decides whether the state file must hold the change before it counts.
Result<Outcome> stop_create(bool dump, const Vmmd_state& state, const Name& name) {
  const std::string key = name.to_string();
  const auto found = state.waiters.find(key);
  const bool waiting = found != state.waiters.end();
  auto [next, pending] = waiting ? std::pair{state, true} : may_restart(state, name);
  if (!pending) return error("destroy: not found");
  // Does nothing in the `restarting` case. The erase is on the copy, so `found`, which points into
  // `state`, stays valid for the cancel below.
  next.waiters.erase(key);
  // Told that it is gone, the client must not see it come back at the next
  // start.
  if (dump) TRY(detail::stored_or("not destroyed", next));
  // Comes last because it cannot be undone: had the write above failed, the waiter would have to
  // remain in place, as the caller keeps the old state.
  if (waiting) found->second.cancel();
  return Outcome{std::move(next), End{vmm_commands::String{waiting ? "destroyed: removed waiter"
                                                                   : "destroyed: removed from restarting"}}};
}

// Begins the shutdown and returns one task per running unikernel for the caller to await. A waiter
// registered earlier, as for a forced create, is cancelled and replaced.
std::pair<Vmmd_state, std::vector<Exit_task>> killall(const Vmmd_state& state, const Task_creator& creator) {
  const auto running = state.resources.unikernels.all();
  Vmmd_state next = state;
  // From now on handle_create refuses, so nothing new starts while the others are stopping.
  next.in_shutdown = true;
  std::vector<Exit_task> tasks;
  for (const auto& [name, unikernel] : running) {
    auto [registered, task] = register_waiter(next, name, creator);
    next = std::move(registered);
    // Inserted at the front, so the tasks come in reverse: a, b, c running gives the tasks of c,
    // b, a.
    tasks.insert(tasks.begin(), std::move(task));
  }
  // A loop of its own, after the last waiter is registered: no process is signalled before the new
  // state has a waiter for it.
  for (const auto& [name, unikernel] : running) detail::terminate_quietly(unikernel);
  return {std::move(next), std::move(tasks)};
}

}  // namespace vmm_vmmd
