#include "vmm_unix/taps.hpp"

#include <charconv>
#include <set>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "vmm_unix/log.hpp"

namespace vmm_unix {
namespace {

// The first six characters ("vmmtap" for our taps) are not compared.
constexpr std::size_t prefix_length = 6;

// Destroys a tap of a failed creation; a failure is logged, since the caller
// reports the failure that led here.
void discard_tap(const std::string& tap) {
  if (auto destroyed = destroy_tap(tap); !destroyed)
    logs::err(log_source(), "couldn't destroy tap {}: {}", tap, destroyed.error());
}

[[nodiscard]] Result<std::string> new_tap(Host_os os) {
  if (os == Host_os::FreeBSD) return run_out_string(tap_create_cmd(os, {}));
  const auto lines = TRY(run_out_lines(tap_list_cmd()));
  const std::string tap = fmt::format("vmmtap{}", free_tap_number(lines));
  if (auto created = run(tap_create_cmd(os, tap)); !created) {
    // A command killed for running too long, or failing late, may have made
    // the tap already: nobody else would ever remove it.
    if (file_status("/sys/class/net/" + tap)) discard_tap(tap);
    return error(created.error());
  }
  return tap;
}

// "vmmtap" and a number as free_tap_number reads it, without leading zeros.
bool own_tap_name(std::string_view name) {
  constexpr std::string_view prefix = "vmmtap";
  if (!name.starts_with(prefix)) return false;
  const std::string_view number = name.substr(prefix.size());
  int n = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  return ec == std::errc() && end == number.data() + number.size() && n >= 0 && fmt::format("{}", n) == number;
}

// Whether the descriptors of some process, as /proc shows them, hold `tap`.
bool held_by_a_process(const std::string& tap) {
  const auto processes = list_directory("/proc");
  // Unsure is held.
  if (!processes) return true;
  const std::string mark = "iff:\t" + tap + "\n";
  for (const auto& pid : *processes) {
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string dir = "/proc/" + pid + "/fdinfo";
    // A process that ended meanwhile holds nothing.
    const auto fds = list_directory(dir);
    if (!fds) continue;
    for (const auto& fd : *fds) {
      const auto info = read_file(dir + "/" + fd);
      if (info && info->find(mark) != std::string::npos) return true;
    }
  }
  return false;
}

// Whether a process holds the tap open: see remove_unused_taps.
bool tap_in_use(const std::string& tap) {
  const auto carrier = read_file("/sys/class/net/" + tap + "/carrier");
  // Only an up interface tells its carrier.
  if (carrier) return carrier->starts_with("1");
  return held_by_a_process(tap);
}

}  // namespace

Cmd tap_create_cmd(Host_os os, const std::string& tap) {
  switch (os) {
    case Host_os::FreeBSD: return {"ifconfig", "tap", "create"};
    case Host_os::Linux: return {"ip", "tuntap", "add", tap, "mode", "tap"};
  }
  throw std::logic_error("unknown Host_os");
}

std::vector<Cmd> tap_attach_cmds(Host_os os, const std::string& tap, const std::string& bridge) {
  switch (os) {
    case Host_os::FreeBSD: return {{"ifconfig", bridge, "addm", tap}};
    case Host_os::Linux:
      return {{"ip", "link", "set", "dev", tap, "up"}, {"ip", "link", "set", "dev", tap, "master", bridge}};
  }
  throw std::logic_error("unknown Host_os");
}

Cmd tap_destroy_cmd(Host_os os, const std::string& tap) {
  switch (os) {
    case Host_os::FreeBSD: return {"ifconfig", tap, "destroy"};
    case Host_os::Linux: return {"ip", "tuntap", "del", "dev", tap, "mode", "tap"};
  }
  throw std::logic_error("unknown Host_os");
}

Cmd bridge_show_cmd(Host_os os, const std::string& bridge) {
  switch (os) {
    case Host_os::FreeBSD: return {"ifconfig", bridge};
    case Host_os::Linux: return {"ip", "link", "show", bridge};
  }
  throw std::logic_error("unknown Host_os");
}

Cmd tap_list_cmd() { return {"ip", "tuntap", "show"}; }

int free_tap_number(const std::vector<std::string>& lines) {
  std::set<int> used;
  for (const auto& line : lines) {
    if (line.size() <= prefix_length) continue;
    std::string_view number = std::string_view(line).substr(prefix_length);
    number = number.substr(0, number.find(':'));
    int n = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    if (ec == std::errc() && end == number.data() + number.size()) used.insert(n);
  }
  int n = 0;
  while (used.contains(n)) ++n;
  return n;
}

Result<std::string> create_tap(const std::string& bridge) {
  const Host_os os = host_os();
  const std::string tap = TRY(new_tap(os));
  for (const auto& cmd : tap_attach_cmds(os, tap, bridge)) {
    if (auto attached = run(cmd); !attached) {
      // A tap that is not attached is of no use to anyone: do not leak it.
      discard_tap(tap);
      return error(attached.error());
    }
  }
  return tap;
}

Result<void> destroy_tap(const std::string& tap) { return run(tap_destroy_cmd(host_os(), tap)); }

std::string device_name(const vmm_core::Network_interface& interface) {
  return interface.bridge.value_or(interface.name);
}

Result<void> bridge_exists(const std::string& bridge) {
  // run_out_err captures both outputs, which are of no interest here.
  if (!run_out_err(bridge_show_cmd(host_os(), bridge)))
    return error(fmt::format("interface {} does not exist", bridge));
  return {};
}

Result<void> bridges_exist(const std::vector<vmm_core::Network_interface>& interfaces) {
  for (const auto& interface : interfaces) TRY(bridge_exists(device_name(interface)));
  return {};
}

std::vector<std::string> own_taps(const std::vector<std::string>& lines) {
  std::vector<std::string> taps;
  for (const auto& line : lines) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view name = std::string_view(line).substr(0, colon);
    const std::string_view mode = std::string_view(line).substr(colon + 1);
    if (own_tap_name(name) && (mode == " tap" || mode.starts_with(" tap "))) taps.emplace_back(name);
  }
  return taps;
}

void remove_unused_taps() {
  if (host_os() != Host_os::Linux) return;
  const auto lines = run_out_lines(tap_list_cmd());
  if (!lines) {
    logs::warn(log_source(), "couldn't look for unused taps: {}", lines.error());
    return;
  }
  for (const auto& tap : own_taps(*lines)) {
    if (tap_in_use(tap)) continue;
    if (auto destroyed = destroy_tap(tap); !destroyed)
      logs::warn(log_source(), "couldn't destroy unused tap {}: {}", tap, destroyed.error());
    else
      logs::info(log_source(), "destroyed unused tap {}", tap);
  }
}

}  // namespace vmm_unix
