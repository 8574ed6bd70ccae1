/*
 * Checks parsed option values and assembles them into what the daemon commands carry. Creating and
 * restarting both reject repeated device names first, then fill their target through one shared
 * helper, and refuse an empty CPU set last. Creation also reads a Solo5 image and matches it
 * against the devices before storing it. Errors come back as results, while repeats in a policy
 * only log a warning.
 */
#include "builders.hpp"

#include <set>

#include "files.hpp"
#include "log.hpp"
#include "vmm_compress.hpp"
#include "vmm_unix/solo5.hpp"
#include "vmm_unix/unikernel.hpp"

namespace quorvel_client {
namespace {

// Stops at the first name the set refuses to insert. Only the name is compared, so two entries
// that differ in their other fields still clash.
template <typename Entries>
bool names_distinct(const Entries& entries) {
  std::set<std::string> names;
  for (const auto& entry : entries)
    if (!names.insert(entry.name).second) return false;
  return true;
}

vmm_core::Fail_behaviour fail_behaviour(const Unikernel_options& options) {
  // Exit codes count only together with restart_on_fail; on their own they are ignored.
  if (!options.restart_on_fail) return vmm_core::Quit{};
  // With no codes listed, the Restart carries no set at all, rather than an empty one.
  if (options.exit_codes.empty()) return vmm_core::Restart{};
  return vmm_core::Restart{vmm_core::Int_set(options.exit_codes.begin(), options.exit_codes.end())};
}

std::optional<std::vector<std::string>> boot_arguments(const Unikernel_options& options) {
  if (options.args.empty()) return std::nullopt;
  return options.args;
}

[[nodiscard]] Result<void> check_device_sets(const Unikernel_options& options) {
  if (!names_distinct(options.bridges)) return error("Bridge names must be a set");
  if (!names_distinct(options.block_devices)) return error("Block devices must be a set");
  return {};
}

// The fields a configuration and restart arguments share, from the options.
template <typename Target>
void set_run_fields(Target& target, const Unikernel_options& options) {
  target.argv = boot_arguments(options);
  target.fail_behaviour = fail_behaviour(options);
  // Repeats collapse silently here: 0, 0, 1 becomes the set 0, 1. An empty list stays empty, which
  // both callers reject after this call.
  target.cpuids = vmm_core::Int_set(options.cpuids.begin(), options.cpuids.end());
  target.startup = options.startup;
  target.add_name = !options.no_add_name;
  target.memory = options.memory;
  target.block_devices = options.block_devices;
  target.bridges = options.bridges;
  target.cpus = options.cpus;
  target.linux_boot_partition = options.linux_boot;
}

}  // namespace

std::int64_t compress_default(std::optional<std::int64_t> level, const Destination& destination) {
  // Tests presence, not value, so an explicit 0 is kept for a remote destination too.
  if (level) return *level;
  return std::holds_alternative<Local>(destination) ? 0 : 9;
}

vmm_commands::Since_count since_count(std::optional<Timestamp> since, std::int64_t count) {
  // A given time wins, and the count is then ignored.
  if (since) return vmm_commands::Since{*since};
  return vmm_commands::Count{count};
}

Result<vmm_commands::Unikernel_cmd> create_unikernel(vmm_core::Typ typ, bool force, const std::string& image_path,
                                                     const Unikernel_options& options, std::int64_t level) {
  TRY(check_device_sets(options));
  vmm_core::Unikernel_config config;
  config.typ = typ;
  // For other types neither the path nor the level is used.
  if (typ == vmm_core::Typ::Solo5) {
    // The daemon takes no larger image, so a larger one is not read at all.
    std::string image = TRY(read_file(image_path, vmm_unix::image_limit));
    // Has to come before the branches below, which compress the image or move it away.
    TRY(vmm_unix::manifest_devices_match(options.bridges, options.block_devices, image));
    if (level != 0) {
      config.image = vmm_compress::compress(level, image);
      config.compressed = true;
    } else {
      config.image = std::move(image);
    }
  }
  set_run_fields(config, options);
  if (config.cpuids.empty()) return error("CPUids may not be empty");
  if (force) return vmm_commands::Unikernel_force_create{std::move(config)};
  return vmm_commands::Unikernel_create{std::move(config)};
}

Result<vmm_core::Unikernel_arguments> restart_arguments(const Unikernel_options& options) {
  TRY(check_device_sets(options));
  vmm_core::Unikernel_arguments arguments;
  set_run_fields(arguments, options);
  if (arguments.cpuids.empty()) return error("CPUids cannot be empty");
  return arguments;
}

vmm_core::Policy policy(std::int64_t unikernels, std::int64_t memory, const std::vector<std::int64_t>& cpuids,
                        std::optional<std::int64_t> block, const std::vector<std::string>& bridges) {
  vmm_core::String_set bridge_set(bridges.begin(), bridges.end());
  // A set smaller than its list reveals repeats: 1, 1, 2 gives sizes 2 and 3.
  if (bridge_set.size() != bridges.size()) logs::warn(log_source(), "Bridges is not a set");
  vmm_core::Int_set cpu_set(cpuids.begin(), cpuids.end());
  if (cpu_set.size() != cpuids.size()) logs::warn(log_source(), "CPUids is not a set");
  return vmm_core::Policy{unikernels, std::move(cpu_set), memory, block, std::move(bridge_set)};
}

}  // namespace quorvel_client
