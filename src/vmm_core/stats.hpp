#pragma once
// Statistics records of a unikernel, how a process ended, and whether an
// exited unikernel is started again.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "vmm_core/name.hpp"
#include "vmm_core/unikernel.hpp"

namespace vmm_core {

struct Timeval {
  std::int64_t seconds = 0;
  std::int64_t microseconds = 0;
  friend bool operator==(const Timeval&, const Timeval&) = default;
};

struct Rusage {
  Timeval utime, stime;
  std::int64_t maxrss = 0, ixrss = 0, idrss = 0, isrss = 0, minflt = 0, majflt = 0, nswap = 0,
               inblock = 0, outblock = 0, msgsnd = 0, msgrcv = 0, nsignals = 0, nvcsw = 0,
               nivcsw = 0;
  friend bool operator==(const Rusage&, const Rusage&) = default;
};

struct Kinfo_mem {
  std::int64_t vsize = 0, rss = 0, tsize = 0, dsize = 0, ssize = 0, runtime = 0;
  std::int64_t cow = 0;
  Timeval start;
  friend bool operator==(const Kinfo_mem&, const Kinfo_mem&) = default;
};

// (counter description, value)
using Vmm_stats = std::vector<std::pair<std::string, std::int64_t>>;

struct Ifdata {
  std::string bridge;
  std::int32_t flags = 0, send_length = 0, max_send_length = 0, send_drops = 0, mtu = 0;
  std::int64_t baudrate = 0, input_packets = 0, input_errors = 0, output_packets = 0,
               output_errors = 0, collisions = 0, input_bytes = 0, output_bytes = 0,
               input_mcast = 0, output_mcast = 0, input_dropped = 0, output_dropped = 0;
  friend bool operator==(const Ifdata&, const Ifdata&) = default;
};

struct Stats_record {
  Rusage rusage;
  std::optional<Kinfo_mem> kinfo_mem;
  std::optional<Vmm_stats> vmm;
  std::vector<Ifdata> ifdata;
  friend bool operator==(const Stats_record&, const Stats_record&) = default;
};

namespace Stats {
std::string pp(const Stats_record& stats);
std::string pp_rusage(const Rusage& rusage);
std::string pp_kinfo_mem(const Kinfo_mem& mem);
std::string pp_vmm(const Vmm_stats& vmm);
std::string pp_ifdata(const Ifdata& ifdata);
}  // namespace Stats

// How a process ended.
struct Exit {
  std::int64_t code = 0;
  friend bool operator==(const Exit&, const Exit&) = default;
};
struct Signal {
  int signal = 0;  // the signal that killed it
  friend bool operator==(const Signal&, const Signal&) = default;
};
struct Stop {
  int signal = 0;  // the signal that stopped it
  friend bool operator==(const Stop&, const Stop&) = default;
};
using Process_exit = std::variant<Exit, Signal, Stop>;

// "SIGKILL" and the like; "SIG(%d)" for a number without a name.
std::string signal_name(int signal);

// "exit %d", "signal %a (numeric %d)", "stop %a (numeric %d)"
std::string pp_process_exit(const Process_exit& exit);

// Whether the unikernel `name`, configured with `config` and ended by
// `exit`, is started again; logs the reason.
// REQUIRES: Unikernel::restart_handler(config).
bool should_restart(const Unikernel_config& config, const Name& name, const Process_exit& exit);

}  // namespace vmm_core
