/*
 * Turns one statistics record into text of the form "measurement,tags fields". encode is the entry
 * point: it calls the encoder of each section present and adds the newlines those leave out. The
 * encoders format numbers with tv, i64 and i32 and join the pairs with fields, except encode_vmm,
 * whose keys come from the record and so pass through escape_key first. vm arrives already chosen,
 * as by vm_tag, and goes into each line unchanged.
 */
#include "quorvel_influx/encode.hpp"

#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorvel_influx {
namespace {

struct Field {
  std::string_view key;
  std::string value;
};

// "key=value" pairs joined with ",".
std::string fields(const std::vector<Field>& fields) {
  std::string out;
  for (const Field& field : fields) {
    // Testing out is enough to spot the first pair, since after it the string holds at least its
    // "=".
    if (!out.empty()) out += ',';
    out += field.key;
    out += '=';
    out += field.value;
  }
  return out;
}

// A field key may hold any character but ",", " " and "=" unescaped.
std::string escape_key(std::string_view key) {
  std::string out;
  for (const char c : key) {
    if (c == ',' || c == ' ' || c == '=') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string tv(const vmm_core::Timeval& time) {
  return fmt::format("{}.{:06}", static_cast<std::uint64_t>(time.seconds), time.microseconds);
}

std::string i64(std::int64_t value) { return fmt::format("{}i", static_cast<std::uint64_t>(value)); }

// The cast stays at 32 bits, so -1 gives "4294967295i"; going through i64 would sign-extend it to
// "18446744073709551615i".
std::string i32(std::int32_t value) { return fmt::format("{}i", static_cast<std::uint32_t>(value)); }

// Without the path, unikernels that share a final label under different paths get the same tag and
// so fall into the same series; no_drop_path keeps them apart.
std::string vm_tag(const vmm_core::Name& name, bool no_drop_path) {
  if (!no_drop_path && name.name()) return name.name()->to_string();
  return name.to_string();
}

std::string encode_ru(std::string_view vm, const vmm_core::Rusage& ru) {
  return fmt::format("resource_usage,vm={} {}", vm,
                     fields({{"utime", tv(ru.utime)},
                             {"stime", tv(ru.stime)},
                             {"maxrss", i64(ru.maxrss)},
                             {"ixrss", i64(ru.ixrss)},
                             {"idrss", i64(ru.idrss)},
                             {"isrss", i64(ru.isrss)},
                             {"minflt", i64(ru.minflt)},
                             {"maxflt", i64(ru.majflt)},
                             {"nswap", i64(ru.nswap)},
                             {"inblock", i64(ru.inblock)},
                             {"outblock", i64(ru.outblock)},
                             {"msgsnd", i64(ru.msgsnd)},
                             {"msgrcv", i64(ru.msgrcv)},
                             {"nsignals", i64(ru.nsignals)},
                             {"nvcsw", i64(ru.nvcsw)},
                             {"nivcsw", i64(ru.nivcsw)}}));
}

std::string encode_kinfo_mem(std::string_view vm, const vmm_core::Kinfo_mem& mem,
                             std::chrono::system_clock::time_point now) {
  // Both times are seconds since the epoch as doubles. A start of 100 s and 500000 microseconds
  // with now at 160.75 s gives 60.25, written as "60.250000" and, lacking the "i" suffix, read as
  // a float. The result is negative if the clock was set back to before the start.
  const double now_seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  const double start_seconds =
      static_cast<double>(mem.start.seconds) + static_cast<double>(mem.start.microseconds) / 1'000'000.;
  return fmt::format("kinfo_mem,vm={} {}", vm,
                     fields({{"vsize", i64(mem.vsize)},
                             {"rss", i64(mem.rss)},
                             {"tsize", i64(mem.tsize)},
                             {"dsize", i64(mem.dsize)},
                             {"ssize", i64(mem.ssize)},
                             {"cow_faults", i64(mem.cow)},
                             {"runtime", i64(mem.runtime)},
                             {"uptime", fmt::format("{:f}", now_seconds - start_seconds)}}));
}

std::string encode_vmm(std::string_view vm, const vmm_core::Vmm_stats& vmm) {
  std::vector<std::string> counters;
  for (const auto& [description, value] : vmm) counters.push_back(escape_key(description) + "=" + i64(value));
  return fmt::format("vmm,vm={} {}", vm, fmt::join(counters, ","));
}

// The bridge tag separates the interfaces of one unikernel; with equal tags, lines stamped alike
// would overwrite one another. Directions are named from the unikernel's side: what the host's
// interface counts as input is what the unikernel sent.
std::string encode_if(std::string_view vm, const vmm_core::Ifdata& i) {
  return fmt::format("interface,vm={},bridge={} {}", vm, i.bridge,
                     fields({{"send_queue_length", i32(i.send_length)},
                             {"max_send_queue_length", i32(i.max_send_length)},
                             {"send_queue_drops", i32(i.send_drops)},
                             {"mtu", i32(i.mtu)},
                             {"baudrate", i64(i.baudrate)},
                             {"vm_to_host_packets", i64(i.input_packets)},
                             {"vm_to_host_errors", i64(i.input_errors)},
                             {"vm_to_host_bytes", i64(i.input_bytes)},
                             {"vm_to_host_mcast", i64(i.input_mcast)},
                             {"vm_to_host_dropped", i64(i.input_dropped)},
                             {"collisions", i64(i.collisions)},
                             {"host_to_vm_packets", i64(i.output_packets)},
                             {"host_to_vm_errors", i64(i.output_errors)},
                             {"host_to_vm_bytes", i64(i.output_bytes)},
                             {"host_to_vm_mcast", i64(i.output_mcast)},
                             {"host_to_vm_dropped", i64(i.output_dropped)}}));
}

std::string encode(std::string_view vm, const vmm_core::Stats_record& stats,
                   std::chrono::system_clock::time_point now) {
  std::string out = encode_ru(vm, stats.rusage) + "\n";
  if (stats.kinfo_mem) out += encode_kinfo_mem(vm, *stats.kinfo_mem, now) + "\n";
  // An empty list would give a line with no fields, which line protocol does not permit.
  if (stats.vmm && !stats.vmm->empty()) out += encode_vmm(vm, *stats.vmm) + "\n";
  for (const vmm_core::Ifdata& ifdata : stats.ifdata) out += encode_if(vm, ifdata) + "\n";
  return out;
}

}  // namespace quorvel_influx
