#pragma once
// The host facilities that quorvel-stats reads its figures from: the clock
// tick, the process-information sysctl, the interface MIB, interface indexes
// and the debug counters of bhyve virtual machines (libvmmapi). Each call
// copies the kernel's figures, unconverted, into the statistics records and
// keeps no state. Only the clock tick and the interface index exist on every
// host; elsewhere than on FreeBSD the others fail with ENOSYS. Loop thread
// only: the calls block for one system call.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "vmm_core/stats.hpp"

namespace quorvel_stats_stubs {

// A failed system call: its error number and the call's name.
struct System_error {
  int error_number = 0;
  std::string call;
  friend bool operator==(const System_error&, const System_error&) = default;
};
// Nothing of that name exists.
struct Not_found {
  friend bool operator==(Not_found, Not_found) = default;
};
using Failure = std::variant<System_error, Not_found>;

template <typename T>
using Binding_result = std::expected<T, Failure>;

// "<call>: <system message>" or "not found".
std::string describe(const Failure& failure);

// An open virtual machine: libvmmapi's context and its vCPU 0. Made only by
// vmherder_vmmapi_open and given back exactly once to vmherder_vmmapi_close;
// copies refer to the same machine, so whoever holds it closes it.
struct Vmmapi_handle {
  void* context = nullptr;
  void* vcpu = nullptr;
  friend bool operator==(const Vmmapi_handle&, const Vmmapi_handle&) = default;
};

// Clock ticks per second; System_error "sysconf" when unknown.
[[nodiscard]] Binding_result<std::int64_t> vmherder_sysconf_clock_tick();

// The process's own usage and memory figures; System_error
// "sysctl ctl_kern.kern_proc.kern_proc_pid", also for a process that does
// not exist.
[[nodiscard]] Binding_result<std::pair<vmm_core::Rusage, vmm_core::Kinfo_mem>> vmherder_sysctl_kinfo_proc(
    std::int64_t pid);

// Not_found for a name with a NUL byte; System_error "vm_open".
[[nodiscard]] Binding_result<Vmmapi_handle> vmherder_vmmapi_open(const std::string& device);

// Errors of the close are ignored.
void vmherder_vmmapi_close(Vmmapi_handle handle);

// The counters, highest index first; empty when the machine gives none.
vmm_core::Vmm_stats vmherder_vmmapi_stats(Vmmapi_handle handle);

// The index of the interface; Not_found for an unknown name or one with a
// NUL byte.
[[nodiscard]] Binding_result<unsigned> vmherder_get_ifindex_by_name(const std::string& name);

// The counters of interface `index`, named by the interface itself;
// System_error "sysctl".
[[nodiscard]] Binding_result<vmm_core::Ifdata> vmherder_sysctl_ifdata(unsigned index);

}  // namespace quorvel_stats_stubs
