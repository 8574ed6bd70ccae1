/*
 * Checks a unikernel configuration against a policy, turns a running unikernel into the listing
 * shown to clients, and prints configurations, arguments, unikernels and listings. Configurations
 * keep optional fields such as host device, bridge and sector size unset; the fallbacks are
 * applied where the values are used, and info writes the resolved values into the listing. The
 * small printers at the top are shared, so a change to one alters several outputs.
 */
#include "vmm_core/unikernel.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

#include <fmt/ranges.h>

namespace vmm_core {

// The string moves to the heap first and bytes_ is taken from there, because a reference into the
// parameter would not outlive the constructor. bytes_ must also be set before owned is moved,
// which leaves that pointer null.
Image::Image(std::string bytes) {
  auto owned = std::make_shared<const std::string>(std::move(bytes));
  bytes_ = *owned;
  owner_ = std::move(owned);
}

namespace {

// Applied only when a listing is built; the configuration printer leaves the sector size out when
// none is set.
constexpr std::int64_t default_sector_size = 512;

// The printers' "%u": the value's 64-bit pattern as an unsigned decimal.
std::uint64_t as_unsigned(std::int64_t value) { return static_cast<std::uint64_t>(value); }

const char* pp_bool(bool value) { return value ? "true" : "false"; }

// CPU ids and exit codes: ascending, separated by ", ".
std::string pp_int_set(const Int_set& values) { return fmt::format("{}", fmt::join(values, ", ")); }

std::string pp_startup(const std::optional<std::int64_t>& startup) {
  return startup ? std::to_string(*startup) : "not specified";
}

std::string pp_linux_boot(const std::optional<std::string>& partition) {
  return partition ? *partition : "not specified";
}

// An absent argument list prints "no", whereas a present but empty one prints nothing.
std::string pp_argv(const std::optional<std::vector<std::string>>& argv) {
  return argv ? fmt::format("{}", fmt::join(*argv, " ")) : "no";
}

// A device without a host device is backed by one of its own name, so "data" alone prints as "data
// -> data". The same fallback is used in info, and the two have to agree.
std::string pp_block_devices(const std::vector<Block_device>& devices) {
  std::vector<std::string> items;
  for (const auto& d : devices) {
    std::string item = fmt::format("{} -> {}", d.name, d.host_device.value_or(d.name));
    if (d.sector_size) item += fmt::format(", sector-size: {}", *d.sector_size);
    items.push_back(std::move(item));
  }
  return fmt::format("{}", fmt::join(items, ", "));
}

std::string pp_interfaces(const std::vector<Network_interface>& interfaces) {
  std::vector<std::string> items;
  for (const auto& i : interfaces) {
    std::string item = fmt::format("{} -> {}", i.name, i.bridge.value_or(i.name));
    if (i.mac) item += fmt::format("@{}", i.mac->to_string());
    items.push_back(std::move(item));
  }
  return fmt::format("{}", fmt::join(items, ", "));
}

// For BHyve the digest field is printed verbatim as a name; otherwise it holds raw bytes. Reading
// them as unsigned char keeps each in 0 to 255, so each gives two hex digits and a byte of 10
// prints as "0a".
std::string pp_digest(Typ typ, const std::string& digest) {
  if (typ == Typ::BHyve) return "bhyve-vmname " + digest;
  std::string hex;
  for (unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  return "digest " + hex;
}

}  // namespace

// Gives one entry per interface in configuration order, so a bridge used by two interfaces appears
// twice. An interface without a bridge uses the bridge of its own name.
std::vector<std::string> Unikernel::bridges(const Unikernel_config& config) {
  std::vector<std::string> result;
  for (const auto& i : config.bridges) result.push_back(i.bridge.value_or(i.name));
  return result;
}

// Compares CPUs, memory and bridges, in that order, and reports the first kind that fails. Memory
// equal to the policy's passes. The policy's unikernel count and block limit are not consulted
// here.
Result<void> Unikernel::fine_with_policy(const Policy& policy, const Unikernel_config& config) {
  Int_set missing_cpuids;
  // Relies on both sets iterating in ascending order. A request for CPUs 1 and 3 under a policy
  // with 1 and 2 leaves 3.
  std::ranges::set_difference(config.cpuids, policy.cpuids,
                              std::inserter(missing_cpuids, missing_cpuids.end()));
  if (!missing_cpuids.empty())
    return error(fmt::format("the CPUids {} requested by the unikernel are not allowed by policy",
                             pp_int_set(missing_cpuids)));
  if (config.memory > policy.memory)
    return error(fmt::format("{} MB memory assigned to unikernel exceeds policy ({}MB)",
                             as_unsigned(config.memory), as_unsigned(policy.memory)));
  std::vector<std::string> disallowed;
  // The loop owns the vector returned by bridges, so moving names out of it leaves the
  // configuration untouched.
  for (auto& bridge : bridges(config))
    if (!policy.bridges.contains(bridge)) disallowed.push_back(std::move(bridge));
  if (!disallowed.empty())
    return error(fmt::format("Bridge(s) {} not allowed by policy (available: {})",
                             fmt::join(disallowed, ", "), fmt::join(policy.bridges, ", ")));
  return {};
}

// False only for Quit. should_restart expects this to have been checked beforehand.
bool Unikernel::restart_handler(const Unikernel_config& config) {
  return !std::holds_alternative<Quit>(config.fail_behaviour);
}

// Most fields are copied from the configuration, while digest, start time and MAC addresses come
// from the running unikernel. A listed MAC is therefore the one recorded for the tap, not the
// optional one in the configuration.
Unikernel_listing Unikernel::info(const Block_size_lookup& lookup, const Unikernel& unikernel) {
  const Unikernel_config& c = unikernel.config;
  Unikernel_listing listing{
      .typ = c.typ,
      .fail_behaviour = c.fail_behaviour,
      .startup = c.startup,
      .cpuids = c.cpuids,
      .memory = c.memory,
      .block_devices = {},
      .bridges = {},
      .argv = c.argv,
      .digest = unikernel.digest,
      .started = unikernel.started,
      .cpus = c.cpus,
      .linux_boot_partition = c.linux_boot_partition,
  };
  for (const auto& d : c.block_devices) {
    std::string host_device = d.host_device.value_or(d.name);
    // The lookup takes the host's name for the device, not the unikernel's, and has to run before
    // host_device is moved into the listing. An unknown size is listed as 0, the same as a size of
    // zero.
    const std::int64_t size = lookup(host_device).value_or(0);
    listing.block_devices.push_back({.name = d.name,
                                     .host_device = std::move(host_device),
                                     .sector_size = d.sector_size.value_or(default_sector_size),
                                     .size = size});
  }
  // There is one tap per interface; the shorter list bounds the pairing all the same.
  const std::size_t n = std::min(c.bridges.size(), unikernel.taps.size());
  // Interfaces and taps are matched by position, so taps must be stored in the order of
  // config.bridges or MACs would be listed under the wrong interface. With two interfaces and one
  // tap, only the first interface is listed.
  for (std::size_t i = 0; i < n; ++i) {
    const Network_interface& iface = c.bridges[i];
    listing.bridges.push_back({.name = iface.name,
                               .bridge = iface.bridge.value_or(iface.name),
                               .mac = unikernel.taps[i].mac});
  }
  return listing;
}

std::string Unikernel::pp_typ(Typ typ) { return typ == Typ::Solo5 ? "solo5" : "BHyve"; }

std::string Unikernel::pp_fail_behaviour(const Fail_behaviour& f) {
  if (std::holds_alternative<Quit>(f)) return "quit";
  // An absent set and an empty one differ: absent prints "all except 1", while an empty set prints
  // no codes and matches none in should_restart.
  const auto& codes = std::get<Restart>(f).exit_codes;
  return "restart " + (codes ? pp_int_set(*codes) : std::string("all except 1"));
}

// Shows the image by its size only and leaves out the arguments, which pp_config_with_argv
// appends.
std::string Unikernel::pp_config(const Unikernel_config& config) {
  return fmt::format(
      "typ {} compression {} image {} bytes fail behaviour {} startup at {} add_name {} "
      "CPUids {} {} MB memory block devices {} bridge {} #cpus {} linux_boot {}",
      pp_typ(config.typ), pp_bool(config.compressed), config.image.size(),
      pp_fail_behaviour(config.fail_behaviour), pp_startup(config.startup),
      pp_bool(config.add_name), pp_int_set(config.cpuids), config.memory,
      pp_block_devices(config.block_devices), pp_interfaces(config.bridges),
      as_unsigned(config.cpus), pp_linux_boot(config.linux_boot_partition));
}

std::string Unikernel::pp_config_with_argv(const Unikernel_config& config) {
  return fmt::format("{} argv {}", pp_config(config), pp_argv(config.argv));
}

// Covers the fields of pp_config apart from type, compression and image. The last label differs
// too, "linux_boot_partition" here against "linux_boot" there.
std::string Unikernel::pp_arguments(const Unikernel_arguments& arguments) {
  return fmt::format(
      "fail behaviour {} startup at {} add_name {} CPUids {} {} MB memory block devices {} "
      "bridge {} #cpus {} linux_boot_partition {}",
      pp_fail_behaviour(arguments.fail_behaviour), pp_startup(arguments.startup),
      pp_bool(arguments.add_name), pp_int_set(arguments.cpuids), arguments.memory,
      pp_block_devices(arguments.block_devices), pp_interfaces(arguments.bridges),
      as_unsigned(arguments.cpus), pp_linux_boot(arguments.linux_boot_partition));
}

std::string Unikernel::pp_arguments_with_argv(const Unikernel_arguments& arguments) {
  return fmt::format("{} argv {}", pp_arguments(arguments), pp_argv(arguments.argv));
}

// Prints the block devices as configured, so a sector size appears only where one was set, while
// the taps show the MACs in use.
std::string Unikernel::pp(const Unikernel& unikernel) {
  std::vector<std::string> taps;
  for (const auto& tap : unikernel.taps) taps.push_back(tap.name + ": " + tap.mac.to_string());
  return fmt::format("pid {} taps {} (block {}) cmdline {} {}", unikernel.pid,
                     fmt::join(taps, ", "), pp_block_devices(unikernel.config.block_devices),
                     fmt::join(unikernel.cmd, " "),
                     pp_digest(unikernel.config.typ, unikernel.digest));
}

// Needs no fallbacks for devices and interfaces, since info has already resolved them: a device
// configured only as "data" reads "data -> data (sector-size: 512 bytes, size 0 MB)" when its size
// is unknown.
std::string Unikernel::pp_info(const Unikernel_listing& listing) {
  std::vector<std::string> devices;
  for (const auto& d : listing.block_devices)
    devices.push_back(fmt::format("{} -> {} (sector-size: {} bytes, size {} MB)", d.name,
                                  d.host_device, as_unsigned(d.sector_size),
                                  as_unsigned(d.size)));
  std::vector<std::string> interfaces;
  for (const auto& i : listing.bridges)
    interfaces.push_back(fmt::format("{} -> {} (mac {})", i.name, i.bridge, i.mac.to_string()));
  return fmt::format(
      "typ {} started {} fail behaviour {} startup at {} CPUids {} {} MB memory "
      "block devices {} bridge {} {} #cpus {} linux_boot_partition {}",
      pp_typ(listing.typ), rfc3339(listing.started), pp_fail_behaviour(listing.fail_behaviour),
      pp_startup(listing.startup), pp_int_set(listing.cpuids), as_unsigned(listing.memory),
      fmt::join(devices, ", "), fmt::join(interfaces, ", "),
      pp_digest(listing.typ, listing.digest), as_unsigned(listing.cpus),
      pp_linux_boot(listing.linux_boot_partition));
}

// Kept apart from pp_info so that a caller chooses whether the unikernel's arguments appear in the
// output.
std::string Unikernel::pp_info_with_argv(const Unikernel_listing& listing) {
  return fmt::format("{} argv {}", pp_info(listing), pp_argv(listing.argv));
}

}  // namespace vmm_core
