/*
 * Fixes the text that the Stats printers and pp_process_exit() produce, and the decisions and log
 * lines of should_restart(). The printer tests compare sample records against hand-written
 * strings, so a sample and its text must change together. The restart tests run in a fixture that
 * swaps in a reporter which collects log lines; expect() makes one call, then compares both the
 * answer and what was collected. The log level and reporter outlive a single test, so SetUp and
 * TearDown have to replace them in pairs.
 */
#include "vmm_core/stats.hpp"

#include <csignal>

#include <gtest/gtest.h>

#include "logs.hpp"

namespace vmm_core {
namespace {

// The counters all differ, so a printer that swaps two fields would change the text. The -1 shows
// how a negative count prints.
Rusage sample_rusage() {
  return {.utime = {3, 5},
          .stime = {0, 123456},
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
// Microseconds are padded to six digits, so {3, 5} becomes 3.000005. The nivcsw of -1 comes out as
// 2^64 - 1, since the counter prints as an unsigned 64-bit value.
const std::string sample_rusage_text =
    "utime 3.000005 stime 0.123456 maxrss 1 ixrss 2 idrss 3 isrss 4 minflt 5 majflt 6 nswap 7 "
    "inblock 8 outblock 9 msgsnd 10 msgrcv 11 signals 12 nvcsw 13 nivcsw 18446744073709551615";

Ifdata sample_ifdata(std::string bridge) {
  return {.bridge = std::move(bridge),
          .flags = 0x8843,
          .send_length = 0,
          .max_send_length = 1000,
          .send_drops = -1,
          .mtu = 1500,
          .baudrate = 10000000,
          .input_packets = 1,
          .input_errors = 2,
          .output_packets = 3,
          .output_errors = 4,
          .collisions = 5,
          .input_bytes = 6,
          .output_bytes = 7,
          .input_mcast = 8,
          .output_mcast = 9,
          .input_dropped = 10,
          .output_dropped = 11};
}
// Flags print in hex without a prefix, and send_drops of -1 as 4294967295, its unsigned 32-bit
// reading.
std::string sample_ifdata_text(const std::string& bridge) {
  return "bridge " + bridge +
         " flags 8843 send_length 0 max_send_length 1000 send_drops 4294967295 mtu 1500 "
         "baudrate 10000000 input_packets 1 input_errors 2 output_packets 3 output_errors 4 "
         "collisions 5 input_bytes 6 output_bytes 7 input_mcast 8 output_mcast 9 "
         "input_dropped 10 output_dropped 11";
}

TEST(StatsPrinters, Rusage) { EXPECT_EQ(Stats::pp_rusage(sample_rusage()), sample_rusage_text); }

TEST(StatsPrinters, KinfoMem) {
  const Kinfo_mem mem{.vsize = 1048576,
                      .rss = 2048,
                      .tsize = 10,
                      .dsize = 20,
                      .ssize = 30,
                      .runtime = 4000,
                      .cow = 7,
                      .start = {1678664535, 42}};
  EXPECT_EQ(Stats::pp_kinfo_mem(mem),
            "virtual-size 1048576 rss 2048 text-size 10 data-size 20 stack-size 30 runtime 4000 "
            "cow 7 start 1678664535.000042");
}

TEST(StatsPrinters, VmmCountersOnePerLineSigned) {
  // Newlines stand between counters, not after the last, so an empty list gives an empty string.
  // Pairs keep the order given.
  EXPECT_EQ(Stats::pp_vmm({{"vm exits", 12}, {"delta", -3}}), "vm exits: 12\ndelta: -3");
  EXPECT_EQ(Stats::pp_vmm({}), "");
}

TEST(StatsPrinters, IfdataFlagsInUpperHex) {
  EXPECT_EQ(Stats::pp_ifdata(sample_ifdata("br0")), sample_ifdata_text("br0"));
  Ifdata all_flags = sample_ifdata("br0");
  all_flags.flags = -1;
  all_flags.mtu = 0xabc;
  const std::string text = Stats::pp_ifdata(all_flags);
  EXPECT_NE(text.find(" flags FFFFFFFF send_length "), std::string::npos) << text;
  EXPECT_NE(text.find(" mtu 2748 "), std::string::npos) << text;
}

TEST(StatsPrinters, RecordWithoutOptionalParts) {
  // Missing kinfo_mem and vmm each leave a placeholder line, but missing ifdata leaves nothing, so
  // the text ends in the newline after the vmm part.
  const Stats_record record{.rusage = sample_rusage(), .kinfo_mem = {}, .vmm = {}, .ifdata = {}};
  EXPECT_EQ(Stats::pp(record), sample_rusage_text + "\nno kinfo_mem stats\nno vmm stats\n");
}

TEST(StatsPrinters, RecordWithEveryPart) {
  const Stats_record record{
      .rusage = sample_rusage(),
      .kinfo_mem = Kinfo_mem{.vsize = 1, .rss = 2, .tsize = 3, .dsize = 4, .ssize = 5,
                             .runtime = 6, .cow = 0, .start = {7, 8}},
      .vmm = Vmm_stats{{"a", 1}, {"b", 2}},
      .ifdata = {sample_ifdata("br0"), sample_ifdata("service")},
  };
  EXPECT_EQ(Stats::pp(record),
            sample_rusage_text +
                "\nvirtual-size 1 rss 2 text-size 3 data-size 4 stack-size 5 runtime 6 cow 0 "
                "start 7.000008\na: 1\nb: 2\n" +
                sample_ifdata_text("br0") + "\n\n" + sample_ifdata_text("service"));
}

TEST(ProcessExit, Printer) {
  // The numbers are written out for Linux on x86 and ARM, where SIGSTOP is 19; some other systems
  // number it differently. A number with no known name prints as SIG(n), as 42 and -3 show.
  const std::pair<Process_exit, std::string> cases[] = {
      {Exit{0}, "exit 0"},
      {Exit{-1}, "exit -1"},
      {Signal{SIGKILL}, "signal SIGKILL (numeric 9)"},
      {Signal{SIGSEGV}, "signal SIGSEGV (numeric 11)"},
      {Stop{SIGSTOP}, "stop SIGSTOP (numeric 19)"},
      {Signal{42}, "signal SIG(42) (numeric 42)"},
      {Stop{-3}, "stop SIG(-3) (numeric -3)"},
  };
  for (const auto& [exit, text] : cases) EXPECT_EQ(pp_process_exit(exit), text);
}

struct Logged {
  std::string source;
  logs::Level level;
  std::string text;
  friend bool operator==(const Logged&, const Logged&) = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it has to stay in
// the namespace of Logged.
void PrintTo(const Logged& l, std::ostream* os) {
  *os << l.source << ": [" << logs::level_name(l.level) << "] " << l.text;
}

class ShouldRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old level is read before it is changed, so that TearDown can put it back. Debug lets
    // through the Info lines that the tests compare.
    saved_level_ = logs::level();
    logs::set_level(logs::Level::Debug);
    logs::set_reporter([this](const logs::Source& s, logs::Level l, std::string_view t) {
      logged_.push_back({s.name(), l, std::string(t)});
    });
  }

  // The reporter from SetUp captures this, so it must be replaced before the fixture is destroyed.
  void TearDown() override {
    logs::set_level(saved_level_);
    // The log layer offers no way to read the reporter back; install one that
    // writes as the default one does.
    logs::set_reporter([](const logs::Source& s, logs::Level l, std::string_view t) {
      fmt::print("{}: [{}] {}\n", s.name(), logs::level_name(l), t);
    });
  }

  // Asks once and checks the answer and the single log line it wrote.
  void expect(const Fail_behaviour& fail, const Process_exit& exit, bool restart,
              logs::Level level, const std::string& text) {
    // Tests call expect() several times, and lines from an earlier call would break the comparison
    // below.
    logged_.clear();
    Unikernel_config config;
    config.fail_behaviour = fail;
    SCOPED_TRACE(Unikernel::pp_fail_behaviour(fail) + " / " + pp_process_exit(exit));
    EXPECT_EQ(should_restart(config, web01_, exit), restart);
    EXPECT_EQ(logged_, (std::vector<Logged>{{logs::default_source().name(), level, text}}));
  }

  // A name without a path prints with a leading colon, hence ":web01" in the expected texts.
  const Name web01_ = Name::of_string("web01").value();
  std::vector<Logged> logged_;

 private:
  std::optional<logs::Level> saved_level_;
};

constexpr auto warning = logs::Level::Warning;
constexpr auto info = logs::Level::Info;

TEST_F(ShouldRestartTest, RestartWithoutSet) {
  const Restart any{};
  // 59 and 65 sit just outside the range 60 to 64, which is refused even when no set is given.
  for (int code : {0, 2, 59, 65, 255})
    expect(any, Exit{code}, true, info,
           fmt::format("unikernel [unikernel: :web01] exited {}, restarting", code));
  for (int code : {60, 61, 62, 63, 64})
    expect(any, Exit{code}, false, warning,
           fmt::format("unikernel [unikernel: :web01] exited {}, not restarting", code));
  expect(any, Exit{1}, false, warning, "unikernel [unikernel: :web01] solo5 exit failure (1)");
}

TEST_F(ShouldRestartTest, SignalsNeverRestart) {
  // The word "signal" appears twice because the message ends in the text of pp_process_exit(),
  // which starts with its own "signal" or "stop".
  expect(Restart{}, Signal{SIGKILL}, false, warning,
         "unikernel [unikernel: :web01] exited with signal signal SIGKILL (numeric 9)");
  expect(Restart{}, Stop{SIGSTOP}, false, warning,
         "unikernel [unikernel: :web01] exited with signal stop SIGSTOP (numeric 19)");
}

TEST_F(ShouldRestartTest, RestartWithSet) {
  const Restart two_three{Int_set{2, 3}};
  expect(two_three, Exit{2}, true, info, "unikernel [unikernel: :web01] exited 2, restarting");
  // A code left out of the set is logged as Info with the behaviour's text appended; the fixed
  // codes give a Warning without it.
  expect(two_three, Exit{4}, false, info,
         "unikernel [unikernel: :web01] exited 4, not restarting restart 2, 3");
  expect(two_three, Exit{1}, false, warning,
         "unikernel [unikernel: :web01] solo5 exit failure (1)");
  // The fixed codes win over the set.
  expect(Restart{Int_set{60}}, Exit{60}, false, warning,
         "unikernel [unikernel: :web01] exited 60, not restarting");
  expect(Restart{Int_set{1}}, Exit{1}, false, warning,
         "unikernel [unikernel: :web01] solo5 exit failure (1)");
  // An empty set differs from no set: here exit 0 does not restart, whereas under Restart{} it
  // does. The set prints as nothing, which leaves the trailing space after "restart".
  expect(Restart{Int_set{}}, Exit{0}, false, info,
         "unikernel [unikernel: :web01] exited 0, not restarting restart ");
}

TEST_F(ShouldRestartTest, NameIsPrintedWithItsPath) {
  logged_.clear();
  Unikernel_config config;
  config.fail_behaviour = Restart{};
  EXPECT_TRUE(should_restart(config, Name::of_string("tenant:dev:web01").value(), Exit{0}));
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_EQ(logged_[0].text, "unikernel [unikernel: tenant:dev:web01] exited 0, restarting");
}

// Callers never ask about Quit; if one does, the unikernel stays down.
TEST_F(ShouldRestartTest, QuitIsNotRestarted) {
  expect(Quit{}, Exit{0}, false, info,
         "unikernel [unikernel: :web01] exited 0, not restarting quit");
}

}  // namespace
}  // namespace vmm_core
