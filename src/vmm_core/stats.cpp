/*
 * Formats statistics records and process exits as text, and decides whether an ended unikernel is
 * started again. The record printer joins the output of one helper per part and puts a fixed
 * phrase where an optional part is absent. The restart decision tests the kind of exit first, then
 * reserved exit codes, and consults the configuration last.
 */
#include "vmm_core/stats.hpp"

#include <cstring>

#include <fmt/ranges.h>

#include "logs.hpp"

namespace vmm_core {
namespace {

// "%Lu": the 64-bit pattern as an unsigned decimal.
std::uint64_t u64(std::int64_t value) { return static_cast<std::uint64_t>(value); }
// "%lu" and "%lX" of the 32-bit counters.
std::uint32_t u32(std::int32_t value) { return static_cast<std::uint32_t>(value); }

// The microseconds are padded to six digits so that they read as a decimal fraction: 3 seconds and
// 42 microseconds give "3.000042", not "3.42".
std::string pp_timeval(const Timeval& t) {
  return fmt::format("{}.{:06}", u64(t.seconds), t.microseconds);
}

}  // namespace

namespace Stats {

std::string pp_rusage(const Rusage& r) {
  // Nearly all arguments have the same type, so two swapped ones would still compile and merely
  // print under the wrong label.
  return fmt::format(
      "utime {} stime {} maxrss {} ixrss {} idrss {} isrss {} minflt {} majflt {} nswap {} "
      "inblock {} outblock {} msgsnd {} msgrcv {} signals {} nvcsw {} nivcsw {}",
      pp_timeval(r.utime), pp_timeval(r.stime), u64(r.maxrss), u64(r.ixrss), u64(r.idrss),
      u64(r.isrss), u64(r.minflt), u64(r.majflt), u64(r.nswap), u64(r.inblock), u64(r.outblock),
      u64(r.msgsnd), u64(r.msgrcv), u64(r.nsignals), u64(r.nvcsw), u64(r.nivcsw));
}

std::string pp_kinfo_mem(const Kinfo_mem& m) {
  return fmt::format(
      "virtual-size {} rss {} text-size {} data-size {} stack-size {} runtime {} cow {} start {}",
      u64(m.vsize), u64(m.rss), u64(m.tsize), u64(m.dsize), u64(m.ssize), u64(m.runtime),
      u64(m.cow), pp_timeval(m.start));
}

// Values keep their sign here, unlike in the other printers. An empty list gives an empty text,
// which differs from the "no vmm stats" printed for an absent one.
std::string pp_vmm(const Vmm_stats& vmm) {
  std::vector<std::string> lines;
  for (const auto& [description, value] : vmm)
    lines.push_back(fmt::format("{}: {}", description, value));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// The 32-bit fields go through u32 rather than u64 so that a set top bit is not sign-extended:
// flags of -1 print as FFFFFFFF, eight digits instead of sixteen.
std::string pp_ifdata(const Ifdata& i) {
  return fmt::format(
      "bridge {} flags {:X} send_length {} max_send_length {} send_drops {} mtu {} baudrate {} "
      "input_packets {} input_errors {} output_packets {} output_errors {} collisions {} "
      "input_bytes {} output_bytes {} input_mcast {} output_mcast {} input_dropped {} "
      "output_dropped {}",
      i.bridge, u32(i.flags), u32(i.send_length), u32(i.max_send_length), u32(i.send_drops),
      u32(i.mtu), u64(i.baudrate), u64(i.input_packets), u64(i.input_errors),
      u64(i.output_packets), u64(i.output_errors), u64(i.collisions), u64(i.input_bytes),
      u64(i.output_bytes), u64(i.input_mcast), u64(i.output_mcast), u64(i.input_dropped),
      u64(i.output_dropped));
}

std::string pp(const Stats_record& stats) {
  std::vector<std::string> interfaces;
  for (const auto& i : stats.ifdata) interfaces.push_back(pp_ifdata(i));
  return fmt::format("{}\n{}\n{}\n{}", pp_rusage(stats.rusage),
                     stats.kinfo_mem ? pp_kinfo_mem(*stats.kinfo_mem) : "no kinfo_mem stats",
                     stats.vmm ? pp_vmm(*stats.vmm) : "no vmm stats",
                     fmt::join(interfaces, "\n\n"));
}

}  // namespace Stats

// sigabbrev_np returns the abbreviation without its "SIG" prefix, such as "KILL" for 9, and null
// for an unknown number.
std::string signal_name(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation ? fmt::format("SIG{}", abbreviation) : fmt::format("SIG({})", signal);
}

std::string pp_process_exit(const Process_exit& exit) {
  if (const auto* e = std::get_if<Exit>(&exit)) return fmt::format("exit {}", e->code);
  if (const auto* s = std::get_if<Signal>(&exit))
    return fmt::format("signal {} (numeric {})", signal_name(s->signal), s->signal);
  // Exit and Signal are ruled out above, so Stop is what remains; a further alternative added to
  // Process_exit would make this std::get throw.
  const int stop = std::get<Stop>(exit).signal;
  return fmt::format("stop {} (numeric {})", signal_name(stop), stop);
}

// With exit_codes {1, 2}, code 2 restarts, while 0 is not listed and 1 is refused before the set
// is looked at. Without exit_codes, code 0 restarts as well.
bool should_restart(const Unikernel_config& config, const Name& name, const Process_exit& exit) {
  const logs::Source& source = logs::default_source();
  const auto* e = std::get_if<Exit>(&exit);
  if (!e) {
    logs::warn(source, "unikernel {} exited with signal {}", name, pp_process_exit(exit));
    return false;
  }
  const std::int64_t code = e->code;
  // Tested before the configuration, so these five codes prevent a restart even when exit_codes
  // lists them.
  if (code >= 60 && code <= 64) {
    logs::warn(source, "unikernel {} exited {}, not restarting", name, code);
    return false;
  }
  if (code == 1) {
    logs::warn(source, "unikernel {} solo5 exit failure (1)", name);
    return false;
  }
  // Null for a Quit configuration, which is why the condition below tests the pointer before
  // reading exit_codes.
  const auto* restart = std::get_if<Restart>(&config.fail_behaviour);
  // A Quit configuration (a caller's slip) falls to the no-restart branch rather than restarting.
  if (restart && (!restart->exit_codes || restart->exit_codes->contains(code))) {
    logs::info(source, "unikernel {} exited {}, restarting", name, code);
    return true;
  }
  logs::info(source, "unikernel {} exited {}, not restarting {}", name, code,
             Unikernel::pp_fail_behaviour(config.fail_behaviour));
  return false;
}

}  // namespace vmm_core
