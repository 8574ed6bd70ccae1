#pragma once
// Statistics records as Influx line protocol: one line per measurement,
// without timestamps (the server stamps each line on receipt). Pure
// functions; the exporter's clock is a parameter.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "vmm_core.hpp"

namespace quorvel_influx {

// A float field: the seconds as an unsigned 64-bit decimal, ".", and the
// microseconds padded to 6 digits ("12.000345").
std::string tv(const vmm_core::Timeval& time);
// Integer fields: the value's bits as an unsigned decimal, then "i".
std::string i64(std::int64_t value);
std::string i32(std::int32_t value);

// The "vm" tag of a unikernel named `name` (relative to the subscription's
// path): its text form with `no_drop_path`, else its final label (the text
// form when it has none).
std::string vm_tag(const vmm_core::Name& name, bool no_drop_path);

// The lines below end without a newline. Tag values are written as they
// are.
std::string encode_ru(std::string_view vm, const vmm_core::Rusage& ru);
// uptime is the time from the process's start to `now`.
std::string encode_kinfo_mem(std::string_view vm, const vmm_core::Kinfo_mem& mem,
                             std::chrono::system_clock::time_point now);
// REQUIRES: !vmm.empty() (an empty list has no line).
std::string encode_vmm(std::string_view vm, const vmm_core::Vmm_stats& vmm);
std::string encode_if(std::string_view vm, const vmm_core::Ifdata& ifdata);

// The lines of one record, each followed by "\n": resource usage, memory if
// present, vmm counters if present and not empty, one line per interface in
// list order.
std::string encode(std::string_view vm, const vmm_core::Stats_record& stats,
                   std::chrono::system_clock::time_point now);

}  // namespace quorvel_influx
