/*
 * Checks how statistics records become Influx line protocol and how a subscription is sent, by
 * calling the functions directly with no exporter process. Builder functions supply records with
 * fixed figures, and the tests compare the encoders' output with whole expected strings. The
 * current time is passed in, which makes the uptime reproducible. The subscription tests run
 * query_sock over a connected socket pair and read or close the daemon's end themselves.
 */
#include "quorvel_influx/encode.hpp"

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "quorvel_influx.hpp"
#include "support/daemons.hpp"
#include "support/run_task.hpp"

namespace quorvel_influx {
namespace {

using vmm_core::Ifdata;
using vmm_core::Kinfo_mem;
using vmm_core::Name;
using vmm_core::Rusage;
using vmm_core::Stats_record;

// 160.5 s after the epoch; with the start of 100.25 s in kinfo_mem() the uptime is 60.25 s.
const std::chrono::system_clock::time_point now{std::chrono::microseconds(160'500'000)};

// Integer fields all differ, so two swapped fields would show in the output. The -1 covers the
// unsigned printing.
Rusage rusage() {
  return {.utime = {12, 345},
          .stime = {0, 999999},
          .maxrss = 1,
          .ixrss = 2,
          .idrss = 3,
          .isrss = 4,
          .minflt = 5,
          .majflt = 6,
          .nswap = 7,
          .inblock = 8,
          .outblock = 9,
          .msgsnd = 10,
          .msgrcv = 11,
          .nsignals = 12,
          .nvcsw = 13,
          .nivcsw = -1};
}
// The key for majflt is maxflt, and dashboards or queries depend on that spelling. The -1 of
// nivcsw appears as 2^64 - 1.
const std::string rusage_line =
    "resource_usage,vm=web utime=12.000345,stime=0.999999,maxrss=1i,ixrss=2i,idrss=3i,isrss=4i,minflt=5i,"
    "maxflt=6i,nswap=7i,inblock=8i,outblock=9i,msgsnd=10i,msgrcv=11i,nsignals=12i,nvcsw=13i,"
    "nivcsw=18446744073709551615i";

// The line does not follow the order of the struct: cow is written as cow_faults and comes before
// runtime.
Kinfo_mem kinfo_mem() {
  return {.vsize = 100, .rss = 200, .tsize = 300, .dsize = 400, .ssize = 500, .runtime = 600, .cow = 7,
          .start = {100, 250000}};
}
const std::string kinfo_mem_line =
    "kinfo_mem,vm=web vsize=100i,rss=200i,tsize=300i,dsize=400i,ssize=500i,cow_faults=7i,runtime=600i,"
    "uptime=60.250000";

// Input figures run from 11 to 15 and output figures from 21 to 25, so a mixed-up direction is
// visible at once. `flags` has a value but no field in the line.
Ifdata ifdata(std::string bridge) {
  return {.bridge = std::move(bridge),
          .flags = 0x8843,
          .send_length = 1,
          .max_send_length = 1000,
          .send_drops = -1,
          .mtu = 1500,
          .baudrate = 10000000,
          .input_packets = 11,
          .input_errors = 12,
          .output_packets = 21,
          .output_errors = 22,
          .collisions = 5,
          .input_bytes = 13,
          .output_bytes = 23,
          .input_mcast = 14,
          .output_mcast = 24,
          .input_dropped = 15,
          .output_dropped = 25};
}
// Input of the tap is traffic from the VM and becomes vm_to_host, output becomes host_to_vm.
// send_drops is a 32-bit figure, so its -1 is printed as 2^32 - 1.
std::string interface_line(const std::string& bridge) {
  return "interface,vm=web,bridge=" + bridge +
         " send_queue_length=1i,max_send_queue_length=1000i,send_queue_drops=4294967295i,mtu=1500i,"
         "baudrate=10000000i,vm_to_host_packets=11i,vm_to_host_errors=12i,vm_to_host_bytes=13i,"
         "vm_to_host_mcast=14i,vm_to_host_dropped=15i,collisions=5i,host_to_vm_packets=21i,"
         "host_to_vm_errors=22i,host_to_vm_bytes=23i,host_to_vm_mcast=24i,host_to_vm_dropped=25i";
}

// Negative figures are printed as the unsigned number of the same width: -1 is 2^64 - 1 from i64
// and 2^32 - 1 from i32. Microseconds are padded to six digits, as 345 would otherwise read as
// .345 s.
TEST(QuorvelInfluxNumbers, PrintUnsignedWithIntegerSuffixAndPaddedMicroseconds) {
  EXPECT_EQ(tv({12, 345}), "12.000345");
  EXPECT_EQ(tv({0, 0}), "0.000000");
  EXPECT_EQ(tv({-1, 5}), "18446744073709551615.000005");
  EXPECT_EQ(i64(0), "0i");
  EXPECT_EQ(i64(INT64_MAX), "9223372036854775807i");
  EXPECT_EQ(i64(-1), "18446744073709551615i");
  EXPECT_EQ(i32(INT32_MAX), "2147483647i");
  EXPECT_EQ(i32(-1), "4294967295i");
}

TEST(QuorvelInfluxVmTag, DropsThePathUnlessAskedNotTo) {
  struct Case {
    std::string name;  // relative to the subscription's path
    bool no_drop_path;
    std::string tag;
  };
  const std::vector<Case> cases{
      // subscription a: (or a:web), unikernel a:web
      {":web", false, "web"},
      {":web", true, ":web"},
      // root subscription, unikernel a:web
      {"a:web", false, "web"},
      {"a:web", true, "a:web"},
      {"a:b:web", false, "web"},
      // a name without label keeps its text form
      {"a:", false, "a:"},
      {"a:", true, "a:"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vm_tag(Name::of_string(c.name).value(), c.no_drop_path), c.tag)
        << c.name << " no_drop_path " << c.no_drop_path;
}

TEST(QuorvelInfluxEncode, RusageAloneIsOneLine) {
  EXPECT_EQ(encode("web", Stats_record{.rusage = rusage(), .kinfo_mem = {}, .vmm = {}, .ifdata = {}}, now), rusage_line + "\n");
}

// A line needs at least one field, so counters that are present but empty must be left out just
// like absent ones.
TEST(QuorvelInfluxEncode, EmptyVmmCountersGiveNoLine) {
  EXPECT_EQ(encode("web", Stats_record{.rusage = rusage(), .kinfo_mem = {}, .vmm = vmm_core::Vmm_stats{}, .ifdata = {}}, now), rusage_line + "\n");
}

TEST(QuorvelInfluxEncode, AllLinesInOrder) {
  const Stats_record record{.rusage = rusage(),
                            .kinfo_mem = kinfo_mem(),
                            .vmm = vmm_core::Vmm_stats{{"vcpu exits", 3}, {"total", -1}},
                            .ifdata = {ifdata("service"), ifdata("other")}};
  // Each line ends in a newline here, whereas the encoders of single lines return theirs without
  // one. Interfaces keep the order of the record.
  EXPECT_EQ(encode("web", record, now), rusage_line + "\n" + kinfo_mem_line + "\n" +
                                            "vmm,vm=web vcpu\\ exits=3i,total=18446744073709551615i\n" +
                                            interface_line("service") + "\n" + interface_line("other") + "\n");
}

TEST(QuorvelInfluxEncode, MemoryUptimeIsMeasuredFromTheProcessStart) {
  EXPECT_EQ(encode_kinfo_mem("web", kinfo_mem(), now), kinfo_mem_line);
  Kinfo_mem later = kinfo_mem();
  // This start equals `now`, 160.5 s, so the difference is exactly zero.
  later.start = {160, 500000};
  EXPECT_TRUE(encode_kinfo_mem("web", later, now).ends_with(",uptime=0.000000"));
}

// A backslash in a key is passed through as it is; only comma, space and equals get one put in
// front.
TEST(QuorvelInfluxEncode, CounterKeysEscapeCommaSpaceAndEquals) {
  const vmm_core::Vmm_stats vmm{{"a,b c=d", 1}, {"back\\slash", 2}};
  EXPECT_EQ(encode_vmm("web", vmm), "vmm,vm=web a\\,b\\ c\\=d=1i,back\\slash=2i");
}

TEST(QuorvelInfluxEncode, InterfaceTagsTheBridgeAndMapsTapInputToVmToHost) {
  EXPECT_EQ(encode_if("web", ifdata("service")), interface_line("service"));
}

// The exporter's end of a connection to the statistics daemon, and the
// daemon's end.
struct Stats_connection {
  // Each descriptor gets one owner: the first goes to the asio socket, the second to the daemon's
  // client.
  Stats_connection() {
    std::array<int, 2> fds{};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()) != 0) throw std::runtime_error("socketpair");
    exporter.assign(asio::generic::stream_protocol(AF_UNIX, 0), fds[0]);
    daemon = std::make_unique<test_support::Wire_client>(fds[1]);
  }
  // Declared before the socket that uses it, so that it is destroyed after that socket.
  asio::io_context io;
  vmm_lwt::Socket exporter{io};
  std::unique_ptr<test_support::Wire_client> daemon;
};

TEST(QuorvelInfluxQuerySock, SubscribesWithTheCounterAndIncreasesIt) {
  Stats_connection connection;
  std::uint64_t counter = 7;
  const Name name = Name::of_string("a:").value();
  // The message fits into the socket's buffer, so the task can finish before the daemon's end is
  // read.
  EXPECT_TRUE(test_support::run_task(connection.io, query_sock(connection.exporter, name, counter)));
  // The counter is passed by reference: the message carries the old value, 7, and the caller is
  // left with the next one.
  EXPECT_EQ(counter, 8u);
  const vmm_commands::Wire sent = connection.daemon->expect_message();
  EXPECT_EQ(sent.header, vmm_commands::header(name, vmm_commands::current_version, 7));
  EXPECT_EQ(sent.payload,
            vmm_commands::Payload(vmm_commands::Command(vmm_commands::Stats_cmd(vmm_commands::Stats_subscribe{}))));
}

TEST(QuorvelInfluxQuerySock, AFailedWriteIsTheError) {
  Stats_connection connection;
  // With the peer closed the write fails, and the failure has to come back as a Result with a
  // text, not as an exception.
  connection.daemon->close();
  std::uint64_t counter = 1;
  const Result<void> sent = test_support::run_task(connection.io, query_sock(connection.exporter, Name::root(), counter));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "error exception while writing to stat socket");
}

// These words become part of the exporter's log lines, such as the one about an end of file while
// reading the vmm socket.
TEST(QuorvelInfluxStrOfE, NamesEachFailure) {
  EXPECT_EQ(str_of_e(vmm_lwt::Eof{}), "end of file");
  EXPECT_EQ(str_of_e(vmm_lwt::Toomuch{}), "too much");
  EXPECT_EQ(str_of_e(vmm_lwt::Exception{}), "exception");
}

}  // namespace
}  // namespace quorvel_influx
