// The bindings over FreeBSD's process and interface sysctls and libvmmapi.
// Compiled on FreeBSD only.

#include <sys/param.h>
#include <sys/types.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/user.h>

#include <machine/vmm.h>
#include <net/if.h>
#include <net/if_mib.h>
#include <unistd.h>
#include <vmmapi.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quorvel_stats_stubs.hpp"

namespace quorvel_stats_stubs {
namespace {

bool valid_usec(suseconds_t usec) { return usec >= 0 && usec <= 999999999; }

vmm_core::Timeval timeval_of(const struct timeval& tv) {
  return {static_cast<std::int64_t>(tv.tv_sec), static_cast<std::int64_t>(tv.tv_usec)};
}

// The handle carries untyped pointers, so the header needs no libvmmapi types; the two casts below
// restore them.
vmctx* context_of(Vmmapi_handle handle) { return static_cast<vmctx*>(handle.context); }
vcpu* vcpu_of(Vmmapi_handle handle) { return static_cast<struct vcpu*>(handle.vcpu); }

}  // namespace

Binding_result<std::pair<vmm_core::Rusage, vmm_core::Kinfo_mem>> vmherder_sysctl_kinfo_proc(std::int64_t pid) {
  const char* const call = "sysctl ctl_kern.kern_proc.kern_proc_pid";
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  struct kinfo_proc proc;
  // In and out: sysctl takes the size of the buffer from it and writes back the number of bytes
  // filled in.
  std::size_t length = sizeof proc;
  if (::sysctl(mib, 4, &proc, &length, nullptr, 0) < 0)
    return std::unexpected(System_error{errno, call});
  // Refers into proc, so it must not outlive this call; each figure is copied out below.
  const struct rusage& ru = proc.ki_rusage;
  // One time out of range fails the whole call with EINVAL, before any record is filled, so
  // callers never get half a result.
  if (!valid_usec(proc.ki_start.tv_usec) || !valid_usec(ru.ru_utime.tv_usec) || !valid_usec(ru.ru_stime.tv_usec))
    return std::unexpected(System_error{EINVAL, call});

  vmm_core::Kinfo_mem mem;
  // Units differ from field to field: the virtual size is in bytes, while the resident, text, data
  // and stack sizes are in pages, and the run time is in microseconds.
  mem.vsize = static_cast<std::int64_t>(proc.ki_size);
  mem.rss = static_cast<std::int64_t>(proc.ki_rssize);
  mem.tsize = static_cast<std::int64_t>(proc.ki_tsize);
  mem.dsize = static_cast<std::int64_t>(proc.ki_dsize);
  mem.ssize = static_cast<std::int64_t>(proc.ki_ssize);
  mem.runtime = static_cast<std::int64_t>(proc.ki_runtime);
  // Keeps the bits of the unsigned 32-bit counter, as the signed int it goes into.
  mem.cow = static_cast<std::int32_t>(proc.ki_cow);
  mem.start = timeval_of(proc.ki_start);

  vmm_core::Rusage usage;
  usage.utime = timeval_of(ru.ru_utime);
  usage.stime = timeval_of(ru.ru_stime);
  // In kilobytes, unlike the page counts above. The three integrals that follow are in kilobytes
  // times clock ticks, so averaging them needs the tick rate from vmherder_sysconf_clock_tick.
  usage.maxrss = ru.ru_maxrss;
  usage.ixrss = ru.ru_ixrss;
  usage.idrss = ru.ru_idrss;
  usage.isrss = ru.ru_isrss;
  usage.minflt = ru.ru_minflt;
  usage.majflt = ru.ru_majflt;
  usage.nswap = ru.ru_nswap;
  usage.inblock = ru.ru_inblock;
  usage.outblock = ru.ru_oublock;
  usage.msgsnd = ru.ru_msgsnd;
  usage.msgrcv = ru.ru_msgrcv;
  usage.nsignals = ru.ru_nsignals;
  usage.nvcsw = ru.ru_nvcsw;
  usage.nivcsw = ru.ru_nivcsw;
  return std::pair{usage, mem};
}

Binding_result<Vmmapi_handle> vmherder_vmmapi_open(const std::string& device) {
  // A name cut at its NUL could open a different machine.
  if (device.find('\0') != std::string::npos) return std::unexpected(Not_found{});
  vmctx* context = ::vm_open(device.c_str());
  if (context == nullptr) return std::unexpected(System_error{errno, "vm_open"});
  // The counters are later read through this vCPU, so they are those of vCPU 0 and not a sum over
  // the machine.
  return Vmmapi_handle{context, ::vm_vcpu_open(context, 0)};
}

// The order matters: the device descriptor is looked up in the context, so the context is freed
// last. Afterwards each copy of the handle dangles.
void vmherder_vmmapi_close(Vmmapi_handle handle) {
  ::vm_vcpu_close(vcpu_of(handle));
  ::close(::vm_get_device_fd(context_of(handle)));
  std::free(context_of(handle));
}

vmm_core::Vmm_stats vmherder_vmmapi_stats(Vmmapi_handle handle) {
  int count = 0;
  // The array isn't freed here; its values are copied into the result below.
  const std::uint64_t* counters = ::vm_get_stats(vcpu_of(handle), nullptr, &count);
  vmm_core::Vmm_stats stats;
  if (counters == nullptr || count <= 0) return stats;
  // Counts down with a signed index, so the loop ends after 0: a count of 3 visits 2, 1, 0.
  for (int i = count - 1; i >= 0; --i) {
    // A machine that went away between the two calls has no description:
    // that counter is left out.
    const char* description = ::vm_get_stat_desc(context_of(handle), i);
    // Skipping makes the result shorter than count, so a position in it can't be turned back into
    // a counter index.
    if (description == nullptr) continue;
    // The cast keeps the 64 bits: a counter above the signed maximum comes out negative.
    stats.emplace_back(description, static_cast<std::int64_t>(counters[i]));
  }
  return stats;
}

Binding_result<vmm_core::Ifdata> vmherder_sysctl_ifdata(unsigned index) {
  // The interface index is the row of the MIB table, and IFDATA_GENERAL picks the record that
  // matches struct ifmibdata.
  int mib[6] = {CTL_NET, PF_LINK, NETLINK_GENERIC, IFMIB_IFDATA, static_cast<int>(index), IFDATA_GENERAL};
  struct ifmibdata data;
  std::size_t length = sizeof data;
  if (::sysctl(mib, 6, &data, &length, nullptr, 0) != 0) return std::unexpected(System_error{errno, "sysctl"});
  const struct if_data& counters = data.ifmd_data;
  vmm_core::Ifdata result;
  // The length is bounded by the array, so a name that fills it without a closing NUL is still
  // read correctly.
  result.bridge = std::string(data.ifmd_name, ::strnlen(data.ifmd_name, sizeof data.ifmd_name));
  result.flags = data.ifmd_flags;
  result.send_length = data.ifmd_snd_len;
  result.max_send_length = data.ifmd_snd_maxlen;
  result.send_drops = data.ifmd_snd_drops;
  result.mtu = static_cast<std::int32_t>(counters.ifi_mtu);
  result.baudrate = static_cast<std::int64_t>(counters.ifi_baudrate);
  result.input_packets = static_cast<std::int64_t>(counters.ifi_ipackets);
  result.input_errors = static_cast<std::int64_t>(counters.ifi_ierrors);
  result.output_packets = static_cast<std::int64_t>(counters.ifi_opackets);
  result.output_errors = static_cast<std::int64_t>(counters.ifi_oerrors);
  result.collisions = static_cast<std::int64_t>(counters.ifi_collisions);
  result.input_bytes = static_cast<std::int64_t>(counters.ifi_ibytes);
  result.output_bytes = static_cast<std::int64_t>(counters.ifi_obytes);
  result.input_mcast = static_cast<std::int64_t>(counters.ifi_imcasts);
  result.output_mcast = static_cast<std::int64_t>(counters.ifi_omcasts);
  result.input_dropped = static_cast<std::int64_t>(counters.ifi_iqdrops);
  result.output_dropped = static_cast<std::int64_t>(counters.ifi_oqdrops);
  return result;
}

}  // namespace quorvel_stats_stubs
