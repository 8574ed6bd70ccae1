/*
 * Checks the system bindings against the running host. Successful calls are judged by a plausible
 * value, refused ones by comparing the whole Failure, and the FreeBSD-only bindings are tested
 * just where they cannot work.
 */
#include "quorvel_stats_stubs.hpp"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace quorvel_stats_stubs {
namespace {

using namespace std::string_literals;

TEST(ClockTick, IsTheSystemsTickRate) {
  const Binding_result<std::int64_t> ticks = vmherder_sysconf_clock_tick();
  ASSERT_TRUE(ticks.has_value());
  EXPECT_GT(*ticks, 0);
}

TEST(IfindexByName, FindsLoopbackAndRefusesUnknownOrNulNames) {
  const Binding_result<unsigned> loopback = vmherder_get_ifindex_by_name("lo");
  ASSERT_TRUE(loopback.has_value());
  EXPECT_GT(*loopback, 0U);
  // The s suffix keeps what follows the NUL, so the second name has four bytes; cut at the NUL it
  // would be "lo" and be found.
  for (const std::string& name : {"no-such-if0"s, "lo\0x"s, ""s})
    EXPECT_EQ(vmherder_get_ifindex_by_name(name), std::unexpected(Failure{Not_found{}})) << name;
}

TEST(Describe, NamesTheCallAndTheSystemMessage) {
  EXPECT_EQ(describe(System_error{ENOENT, "sysctl"}), "sysctl: No such file or directory");
  EXPECT_EQ(describe(Not_found{}), "not found");
}

#ifndef __FreeBSD__
TEST(FreebsdOnlyBindings, FailAsOrdinarySystemErrors) {
  EXPECT_EQ(vmherder_sysctl_kinfo_proc(1),
            std::unexpected(Failure{System_error{ENOSYS, "sysctl ctl_kern.kern_proc.kern_proc_pid"}}));
  EXPECT_EQ(vmherder_vmmapi_open("solo5-1"), std::unexpected(Failure{System_error{ENOSYS, "vm_open"}}));
  // A name holding a NUL gives Not_found, not ENOSYS: it is refused before the system is asked.
  EXPECT_EQ(vmherder_vmmapi_open("solo5\0-1"s), std::unexpected(Failure{Not_found{}}));
  EXPECT_EQ(vmherder_sysctl_ifdata(1), std::unexpected(Failure{System_error{ENOSYS, "sysctl"}}));
}
#endif

}  // namespace
}  // namespace quorvel_stats_stubs
