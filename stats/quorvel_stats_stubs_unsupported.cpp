// The FreeBSD-only bindings on other hosts: they fail as the system would
// for a missing facility, so that callers log and leave the figure out.

#include <cerrno>

#include "quorvel_stats_stubs.hpp"

namespace quorvel_stats_stubs {

Binding_result<std::pair<vmm_core::Rusage, vmm_core::Kinfo_mem>> vmherder_sysctl_kinfo_proc(std::int64_t) {
  return std::unexpected(System_error{ENOSYS, "sysctl ctl_kern.kern_proc.kern_proc_pid"});
}

Binding_result<Vmmapi_handle> vmherder_vmmapi_open(const std::string& device) {
  if (device.find('\0') != std::string::npos) return std::unexpected(Not_found{});
  return std::unexpected(System_error{ENOSYS, "vm_open"});
}

// No handle can exist here.
void vmherder_vmmapi_close(Vmmapi_handle) {}

vmm_core::Vmm_stats vmherder_vmmapi_stats(Vmmapi_handle) { return {}; }

Binding_result<vmm_core::Ifdata> vmherder_sysctl_ifdata(unsigned) {
  return std::unexpected(System_error{ENOSYS, "sysctl"});
}

}  // namespace quorvel_stats_stubs
