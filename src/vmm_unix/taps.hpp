#pragma once
// Tap devices of unikernels and the host bridges they are attached to. The
// taps in use are learned from the host each time. Loop thread only; the
// caller serialises creations, so two never choose the same name.

#include <string>
#include <vector>

#include "result.hpp"
#include "vmm_core/unikernel.hpp"
#include "vmm_unix.hpp"
#include "vmm_unix/host.hpp"

namespace vmm_unix {

// Creates a tap attached to `bridge` and returns its name: the one the
// system chose on FreeBSD, "vmmtap<n>" with the smallest unused n on Linux.
// When attaching fails, the new tap is destroyed again.
[[nodiscard]] Result<std::string> create_tap(const std::string& bridge);

[[nodiscard]] Result<void> destroy_tap(const std::string& tap);

// The interface's bridge, or its name when it has none.
std::string device_name(const vmm_core::Network_interface& interface);

// "interface %s does not exist" unless the bridge is there.
[[nodiscard]] Result<void> bridge_exists(const std::string& bridge);

// The error of the first interface, in list order, whose bridge is missing.
[[nodiscard]] Result<void> bridges_exist(const std::vector<vmm_core::Network_interface>& interfaces);

// The host commands, by system. FreeBSD's system names the new tap itself
// and ignores `tap` in tap_create_cmd.
Cmd tap_create_cmd(Host_os os, const std::string& tap);
std::vector<Cmd> tap_attach_cmds(Host_os os, const std::string& tap, const std::string& bridge);
Cmd tap_destroy_cmd(Host_os os, const std::string& tap);
Cmd bridge_show_cmd(Host_os os, const std::string& bridge);
// Linux only.
Cmd tap_list_cmd();

// The smallest n >= 0 that no line of `ip tuntap show` marks as used: the
// text from the seventh character up to the first ":" read as a number.
int free_tap_number(const std::vector<std::string>& lines);

// The taps of `ip tuntap show` output lines ("<name>: tap ...") that are
// named as this daemon names its taps on Linux: "vmmtap" and a number.
std::vector<std::string> own_taps(const std::vector<std::string>& lines);

// Destroys the taps a killed daemon left: those of own_taps that no process
// holds open. A tap that is up has a carrier exactly while a process holds
// it; for one that is down, the open descriptors of every process are
// searched for it (which may also find a namesake in another network
// namespace: that tap is then kept). Linux only: FreeBSD names taps itself,
// so ours are not told apart from others there. Logs what it removes and
// what it cannot.
void remove_unused_taps();

}  // namespace vmm_unix
