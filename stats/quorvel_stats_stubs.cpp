// The bindings that every host has.

#include "quorvel_stats_stubs.hpp"

#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "overloaded.hpp"

namespace quorvel_stats_stubs {

// Both alternatives of Failure need a handler here, or the visit doesn't compile.
std::string describe(const Failure& failure) {
  return std::visit(Overloaded{
                        [](const System_error& e) { return e.call + ": " + std::strerror(e.error_number); },
                        [](Not_found) { return std::string("not found"); },
                    },
                    failure);
}

Binding_result<std::int64_t> vmherder_sysconf_clock_tick() {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks == -1) return std::unexpected(System_error{errno, "sysconf"});
  return ticks;
}

Binding_result<unsigned> vmherder_get_ifindex_by_name(const std::string& name) {
  // c_str() would be cut at the first NUL, so "em0\0x" would look up "em0" and return another
  // interface's index.
  if (name.find('\0') != std::string::npos) return std::unexpected(Not_found{});
  const unsigned index = ::if_nametoindex(name.c_str());
  // Zero is no valid interface index; whatever errno says, the caller sees Not_found.
  if (index == 0) return std::unexpected(Not_found{});
  return index;
}

}  // namespace quorvel_stats_stubs
