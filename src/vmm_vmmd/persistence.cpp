// What outlives the process: the state file, the policies restored from it,
// the block files found on disk; and the statistics daemon's registration.

#include <algorithm>
#include <string>
#include <tuple>

#include "vmm_asn.hpp"
#include "vmm_unix/block.hpp"
#include "vmm_unix/state_file.hpp"
#include "vmm_vmmd.hpp"
#include "vmm_vmmd/common.hpp"
#include "vmm_vmmd/log.hpp"

namespace vmm_vmmd {

namespace {

// A file named for a path, left from before such names were refused, would
// stand in for the device one level up; it stays on disk, unregistered.
[[nodiscard]] Result<vmm_resources::Resources> with_block(const vmm_resources::Resources& resources,
                                                          const vmm_core::Name& name, std::int64_t size) {
  TRY(detail::check_object_name(name));
  return vmm_resources::insert_block(resources, name, size);
}

}  // namespace

Result<void> store_state(const Vmmd_state& state) {
  const std::string cannot = "the state file cannot be written: ";
  // The shutdown stops every unikernel; the file keeps them for the next
  // start.
  if (state.in_shutdown) return error(cannot + "daemon is shutting down");
  auto configs = state.unrestored;
  for (const auto& [name, config] : state.recreating.all()) configs = configs.insert(name, config).first;
  for (const auto& [name, unikernel] : state.resources.unikernels.all())
    configs = configs.insert(name, unikernel.config).first;
  // The images are written from where they are, not copied into one buffer.
  const der::Pieces bytes = vmm_asn::state_to_pieces(configs, state.resources.policies);
  const auto written = vmm_unix::dump(std::nullopt, bytes.parts());
  if (!written) {
    logs::err(log_source(), "failed to dump unikernels: {}", written.error());
    return error(cannot + written.error());
  }
  logs::info(log_source(), "dumped current state");
  return {};
}

void dump_state(const Vmmd_state& state) { std::ignore = store_state(state); }

Result<std::pair<Unikernel_configs, Policies>> restore_state() {
  const auto contents = vmm_unix::restore();
  if (!contents) return error("while reading state: " + contents.error());
  if (!*contents) {
    logs::warn(log_source(), "no state dump found, starting with no unikernels");
    return std::pair{Unikernel_configs::empty(), Policies::empty()};
  }
  auto state = vmm_asn::state_of_str(**contents);
  if (!state) return error("couldn't parse state: " + state.error());
  logs::info(log_source(), "restored {} unikernels and {} policies", state->first.all().size(),
             state->second.all().size());
  return std::move(*state);
}

Result<Vmmd_state> restore_policies(const Vmmd_state& state, const Policies& policies) {
  auto resources = state.resources;
  for (const auto& [name, policy] : policies.all()) {
    auto installed = vmm_resources::insert_policy(resources, name.path(), policy);
    if (!installed)
      return error(fmt::format("couldn't insert policy {} for {}: {}", vmm_core::Policy::pp(policy), name,
                               installed.error()));
    resources = std::move(*installed);
  }
  Vmmd_state next = state;
  next.resources = std::move(resources);
  return next;
}

Vmmd_state allow_dev_zvol(const Vmmd_state& state, const std::optional<vmm_core::Path>& path) {
  Vmmd_state next = state;
  next.resources = vmm_resources::empty(path);
  return next;
}

Vmmd_state init_block_devices(const Vmmd_state& state) {
  const auto found = vmm_unix::find_block_devices();
  if (!found) {
    logs::warn(log_source(), "couldn't find block devices {}", found.error());
    return state;
  }
  Vmmd_state next = state;
  for (const auto& [name, size] : *found) {
    auto inserted = with_block(next.resources, name, size);
    if (!inserted) {
      logs::err(log_source(), "couldn't insert block device {} ({}MB): {}", name.to_string(), size,
                inserted.error());
      continue;
    }
    next.resources = std::move(*inserted);
  }
  return next;
}

Result<Vmmd_state> restore_resources(const Vmmd_state& state, const Policies& policies) {
  const Vmmd_state registered = init_block_devices(state);
  auto restored = restore_policies(registered, policies);
  if (restored) return restored;
  auto installed = restore_policies(state, policies);
  if (!installed) return restored;
  // A device is checked against the policy at its own path, counting what
  // lies at and below it. At a path, the devices a running daemon accepted
  // fit its policy together; those below the path may exceed it. So the
  // devices of a path go in before any below it.
  auto devices = registered.resources.block_devices.all();
  std::stable_sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) {
    return a.first.path().to_labels().size() < b.first.path().to_labels().size();
  });
  for (const auto& [name, entry] : devices) {
    auto inserted = vmm_resources::insert_block(installed->resources, name, entry.size);
    // No running daemon could have left this device: the policy at its
    // path cannot hold it.
    if (!inserted) return restored;
    installed->resources = std::move(*inserted);
  }
  return installed;
}

std::pair<Vmmd_state, Next_step> handle_stats_initial(const Vmmd_state& state, const vmm_commands::Header& header) {
  Vmmd_state next = state;
  next.stats_counter = header.sequence + 1;
  std::vector<vmm_commands::Wire> messages;
  for (const auto& [name, unikernel] : state.resources.unikernels.all()) {
    auto [advanced, message] = setup_stats(next, name, unikernel);
    next = std::move(advanced);
    messages.push_back(std::move(message));
  }
  std::reverse(messages.begin(), messages.end());
  return {std::move(next), Replace_stats{vmm_commands::Empty{}, std::move(messages)}};
}

}  // namespace vmm_vmmd
