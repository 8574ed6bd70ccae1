/*
 * Covers tap devices and bridges on three levels. The command builders and the parsers of "ip
 * tuntap show" output are checked as plain functions, the order of bridge checks against a fake
 * command runner that records what it is given, and the rest with real devices in a private
 * network namespace, skipped where none can be made. The command runner, the command time limit,
 * PATH and the namespace belong to the whole process: a test that changes one of the first three
 * puts it back at its end, while the namespace is entered once and kept.
 */
#include "vmm_unix/taps.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/netns.hpp"
#include "support/outcome.hpp"
#include "support/temp_dir.hpp"

namespace vmm_unix {
namespace {

using test_support::outcome;

TEST(TapCommands, BySystem) {
  // The name is ignored on FreeBSD, where ifconfig picks the number of a new tap itself. On Linux
  // the caller has to choose it, and attaching takes two commands instead of one.
  EXPECT_EQ(tap_create_cmd(Host_os::FreeBSD, "ignored"), (Cmd{"ifconfig", "tap", "create"}));
  EXPECT_EQ(tap_create_cmd(Host_os::Linux, "vmmtap3"), (Cmd{"ip", "tuntap", "add", "vmmtap3", "mode", "tap"}));
  EXPECT_EQ(tap_attach_cmds(Host_os::FreeBSD, "tap7", "bridge0"),
            (std::vector<Cmd>{{"ifconfig", "bridge0", "addm", "tap7"}}));
  EXPECT_EQ(tap_attach_cmds(Host_os::Linux, "vmmtap3", "br0"),
            (std::vector<Cmd>{{"ip", "link", "set", "dev", "vmmtap3", "up"},
                              {"ip", "link", "set", "dev", "vmmtap3", "master", "br0"}}));
  EXPECT_EQ(tap_destroy_cmd(Host_os::FreeBSD, "tap7"), (Cmd{"ifconfig", "tap7", "destroy"}));
  EXPECT_EQ(tap_destroy_cmd(Host_os::Linux, "vmmtap3"),
            (Cmd{"ip", "tuntap", "del", "dev", "vmmtap3", "mode", "tap"}));
  EXPECT_EQ(bridge_show_cmd(Host_os::FreeBSD, "bridge0"), (Cmd{"ifconfig", "bridge0"}));
  EXPECT_EQ(bridge_show_cmd(Host_os::Linux, "br0"), (Cmd{"ip", "link", "show", "br0"}));
  EXPECT_EQ(tap_list_cmd(), (Cmd{"ip", "tuntap", "show"}));
}

// The expected values fit reading the number from the seventh character, after the length of
// "vmmtap", up to the colon, without comparing the prefix. Thus "foobar0: tun" takes up 0 and the
// answer is 1. A foreign name can at worst make a number go unused, so this may be laxer than
// own_taps. The order of the lines does not matter.
TEST(TapNumber, SmallestUnused) {
  const struct {
    std::vector<std::string> lines;
    int expected;
  } cases[] = {
      {{}, 0},
      {{"vmmtap0: tap persist", "vmmtap2: tap persist"}, 1},
      {{"vmmtap1: tap persist", "vmmtap0: tap persist", "vmmtap2: tap persist"}, 3},
      {{"vmmtap12"}, 0},                                  // no colon: up to the end of the line
      {{"vmmtap0", "vmmtap1 persist"}, 1},               // "1 persist" is no number
      {{"other0: tap", "foobar0: tun", "tap00: tap"}, 1},  // only "foobar0" reads as 0
      {{"vmmtapx: tap", "vmmtap", "short"}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(free_tap_number(c.lines), c.expected) << ::testing::PrintToString(c.lines);
  }
}

// Stricter than the number search, because names of this kind are what remove_unused_taps may
// delete. The prefix, a plain decimal number and the whole word "tap" as mode must all be there:
// "tapestry" fails, and so does "vmmtap6", which has no mode, while "vmmtap9: tap" passes without
// any flags after it.
TEST(OwnTaps, NamedAsOursAndInTapMode) {
  const std::vector<std::string> lines = {
      "vmmtap0: tap persist",
      "vmmtap12: tap vnet_hdr persist user 0",
      "vmmtap3: tun persist",    // not a tap
      "vmmtap07: tap persist",   // we never write leading zeros
      "vmmtap-1: tap persist",
      "vmmtapx: tap persist",
      "vmmtap: tap persist",
      "othertap4: tap persist",  // someone else's
      "vmmtap5: tapestry",
      "vmmtap6",
      "vmmtap9: tap",
  };
  EXPECT_EQ(own_taps(lines), (std::vector<std::string>{"vmmtap0", "vmmtap12", "vmmtap9"}));
}

TEST(DeviceName, BridgeOrOwnName) {
  EXPECT_EQ(device_name({.name = "service", .bridge = std::nullopt, .mac = std::nullopt}), "service");
  EXPECT_EQ(device_name({.name = "service", .bridge = "br0", .mac = std::nullopt}), "br0");
}

// Records the commands run; a bridge named "missing..." does not exist.
class FakeHostTest : public ::testing::Test {
 protected:
  // Called before the first SetUp puts the fake in place, so that a command run by this call would
  // go to the real runner and not into ran_.
  static void SetUpTestSuite() { (void)host_os(); }

  void SetUp() override {
    // The lambda captures the fixture, so TearDown has to take it out again before the object is
    // gone.
    set_command_runner([this](const Cmd& cmd, Stderr) -> Result<Command_outcome> {
      ran_.push_back(cmd);
      // The device name is the last word of "ip link show br0", so the last argument decides. A
      // command without any words would break this.
      const bool missing = cmd.back().starts_with("missing");
      return Command_outcome{vmm_core::Exit{missing ? 1 : 0}, "", ""};
    });
  }
  void TearDown() override { set_command_runner({}); }

  std::vector<Cmd> ran_;
};

TEST_F(FakeHostTest, NoInterfacesNoCommand) {
  EXPECT_EQ(outcome(bridges_exist({})), "ok");
  EXPECT_TRUE(ran_.empty());
}

// "missing2" would fail as well but is not asked about, which shows that the check stops at the
// first failure. The error names the bridge, not the interface "admin" that wants it.
TEST_F(FakeHostTest, BridgesCheckedInOrderUpToTheFirstMissing) {
  const std::vector<vmm_core::Network_interface> interfaces = {
      {.name = "service", .bridge = std::nullopt, .mac = std::nullopt},
      {.name = "admin", .bridge = "missing-br", .mac = std::nullopt},
      {.name = "missing2", .bridge = std::nullopt, .mac = std::nullopt},
  };
  EXPECT_EQ(outcome(bridges_exist(interfaces)), "interface missing-br does not exist");
  EXPECT_EQ(ran_, (std::vector<Cmd>{{"ip", "link", "show", "service"}, {"ip", "link", "show", "missing-br"}}));
}

// Runs `command` through the shell; its standard output, or a failure.
std::string shell_out(const std::string& command) {
  // The deleter closes the pipe and collects the shell. Its exit status is dropped, and a failed
  // popen gives an empty string, so callers see text or nothing.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buffer[4096];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
  return out;
}

// Real taps and bridges, made in a network namespace of this test process.
class TapsNetnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool entered = false;
    // The suite can be set up more than once in a process, as with --gtest_repeat; the flag keeps
    // it in the namespace it already has.
    if (entered || !test_support::can_make_namespaces()) return;
    test_support::enter_private_network_namespace();
    entered = true;
  }

  void SetUp() override {
    if (!test_support::can_make_namespaces()) GTEST_SKIP() << "needs root";
    shell("ip link add br0 type bridge");
  }

  // Removes every interface but the loopback, so the next test starts bare.
  void TearDown() override {
    // TearDown runs even when SetUp has skipped the test. Without this check the loop would then
    // go through the interfaces of the host itself and try to delete them.
    if (!test_support::can_make_namespaces()) return;
    std::istringstream lines(shell_out("ip -o link show"));
    std::string line;
    while (std::getline(lines, line)) {
      // In "2: br0: ..." the first ": " is at 1, so the name starts at 3; the next colon is at 6,
      // and 6 - 1 - 2 gives the length 3 of "br0".
      const auto first = line.find(": ");
      const auto name = line.substr(first + 2, line.find(':', first + 2) - first - 2);
      if (name != "lo") shell("ip link del " + name);
    }
  }

  // A failing ASSERT leaves just this helper; the test is marked as failed but goes on with its
  // next line.
  static void shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

  static std::string taps() { return shell_out("ip tuntap show"); }
  static std::string link(const std::string& name) { return shell_out("ip -o link show " + name); }
};

TEST_F(TapsNetnsTest, FirstTapIsZeroAndAttached) {
  const auto tap = create_tap("br0");
  ASSERT_TRUE(tap) << tap.error();
  EXPECT_EQ(*tap, "vmmtap0");
  const std::string shown = link("vmmtap0");
  // No process holds the tap, so it has no carrier and LOWER_UP does not follow: UP is the last
  // flag before the bracket.
  EXPECT_NE(shown.find(",UP>"), std::string::npos) << shown;
  EXPECT_NE(shown.find(" master br0 "), std::string::npos) << shown;
}

// With 0 and 2 taken, the first call gets 1 and the second, which must see that tap too, gets 3.
TEST_F(TapsNetnsTest, FillsTheGapFirst) {
  shell("ip tuntap add vmmtap0 mode tap");
  shell("ip tuntap add vmmtap2 mode tap");
  const auto first = create_tap("br0");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "vmmtap1");
  const auto second = create_tap("br0");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, "vmmtap3");
  EXPECT_NE(link("vmmtap3").find(" master br0 "), std::string::npos);
  EXPECT_EQ(link("vmmtap2").find(" master "), std::string::npos);  // untouched
}

TEST_F(TapsNetnsTest, DestroyRemovesTheTap) {
  const auto tap = create_tap("br0");
  ASSERT_TRUE(tap) << tap.error();
  EXPECT_EQ(outcome(destroy_tap(*tap)), "ok");
  EXPECT_EQ(taps(), "");
}

TEST_F(TapsNetnsTest, FailedAttachDestroysTheNewTap) {
  // Taking number 0 beforehand makes the new tap vmmtap1, so the listing at the end shows that the
  // clean-up hit the new tap and spared the old one. The error reported is that of the failed
  // attach.
  shell("ip tuntap add vmmtap0 mode tap");
  const auto tap = create_tap("nobridge");
  ASSERT_FALSE(tap);
  EXPECT_EQ(tap.error(), "cmd [ip link set dev vmmtap1 master nobridge]: exited with 255");
  EXPECT_EQ(taps(), "vmmtap0: tap persist\n");
}

// An `ip` that makes the tap and then does not end in time, itself or through
// a child of another session holding its output, leaves no tap behind.
TEST_F(TapsNetnsTest, TapMadeByACommandKilledLateIsDestroyed) {
  const std::string real_ip = shell_out("command -v ip");
  ASSERT_FALSE(real_ip.empty());
  const test_support::Temp_dir bin;
  const char* path = std::getenv("PATH");
  // Copied, since setenv may invalidate the pointer that getenv returned.
  const std::string old_path = path != nullptr ? path : "";
  setenv("PATH", (bin.str() + ":" + old_path).c_str(), 1);
  set_command_time_limit(std::chrono::milliseconds(300));
  // In the first case the command itself goes on running. In the second it ends, but setsid puts
  // the sleep in a session of its own, out of reach of a kill of the command's process group, and
  // it still holds standard output.
  for (const std::string hang : {"exec sleep 5", "setsid sleep 5 2>/dev/null &"}) {
    SCOPED_TRACE(hang);
    {
      // The inner scope closes the file before it is run: Linux refuses to execute a file that is
      // still open for writing. The script passes anything but "tuntap add" straight to the real
      // ip, so listing and destroying are not held up.
      std::ofstream ip(bin.file("ip"));
      ip << "#!/bin/sh\n"
         << "[ \"$1 $2\" = \"tuntap add\" ] || exec " << real_ip.substr(0, real_ip.size() - 1) << " \"$@\"\n"
         << real_ip.substr(0, real_ip.size() - 1) << " \"$@\" || exit\n"
         << hang << "\n";
    }
    std::filesystem::permissions(bin.file("ip"), std::filesystem::perms::owner_all);
    const auto tap = create_tap("br0");
    ASSERT_FALSE(tap);
    EXPECT_EQ(tap.error(), "cmd [ip tuntap add vmmtap0 mode tap]: still running after 0.3 s, killed");
    EXPECT_EQ(taps(), "");
  }
  set_command_time_limit(default_command_time_limit);
  setenv("PATH", old_path.c_str(), 1);
}

// Holds the existing tap `name` open, as a tender does, until destroyed.
class Held_tap {
 public:
  // Close-on-exec keeps commands started meanwhile from inheriting the descriptor and holding the
  // tap as well.
  explicit Held_tap(const std::string& name) : fd_(::open("/dev/net/tun", O_RDWR | O_CLOEXEC)) {
    ifreq request{};
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    // copy adds no NUL; the zeroed request and the limit of IFNAMSIZ - 1 leave one at the end.
    name.copy(request.ifr_name, IFNAMSIZ - 1);
    EXPECT_EQ(::ioctl(fd_, TUNSETIFF, &request), 0) << name << ": " << std::strerror(errno);
  }
  Held_tap(const Held_tap&) = delete;
  Held_tap& operator=(const Held_tap&) = delete;
  ~Held_tap() { ::close(fd_); }

 private:
  int fd_;
};

TEST_F(TapsNetnsTest, UnusedTapsOfOursAreRemoved) {
  // High numbers: a down tap is looked for among the descriptors of every
  // process, which may hold namesakes in other namespaces.
  shell("for tap in vmmtap900 vmmtap901 vmmtap902 vmmtap903 othertap0; do ip tuntap add $tap mode tap; done");
  // Expected to go: 900, up and unheld, and 901, down and unheld. Expected to stay: 902 and 903,
  // held while up and while down, 904 for being a tun, and othertap0 for its name.
  shell("ip tuntap add vmmtap904 mode tun");
  shell("ip link set dev vmmtap900 up && ip link set dev vmmtap902 up && ip link set dev othertap0 up");
  const Held_tap up_held("vmmtap902");
  const Held_tap down_held("vmmtap903");
  remove_unused_taps();
  std::istringstream listed(taps());
  std::set<std::string> left;
  for (std::string line; std::getline(listed, line);) left.insert(line);
  EXPECT_EQ(left, (std::set<std::string>{"othertap0: tap persist", "vmmtap902: tap persist",
                                         "vmmtap903: tap persist", "vmmtap904: tun persist"}));
}

TEST_F(TapsNetnsTest, BridgeExistsQuietly) {
  EXPECT_EQ(outcome(bridge_exists("br0")), "ok");
  // Standard error goes to a file for the call, to see that ip's complaint
  // about the missing device is not passed on.
  const test_support::Temp_dir dir;
  const int saved = ::dup(2);
  const int err = ::open(dir.file("stderr").c_str(), O_WRONLY | O_CREAT, 0600);
  ::dup2(err, 2);
  // The result is kept and checked after descriptor 2 is back, so that a failure message does not
  // end up in the captured file.
  const auto missing = bridge_exists("nobridge");
  ::dup2(saved, 2);
  ::close(err);
  ::close(saved);
  EXPECT_EQ(outcome(missing), "interface nobridge does not exist");
  std::ifstream captured(dir.file("stderr"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(captured), {}), "");
}

TEST_F(TapsNetnsTest, BridgesOfInterfaces) {
  shell("ip link add service type bridge");
  // No device is called "uplink"; the check passes because its bridge br0 is looked up instead.
  // "service" has no bridge, so a device of its own name must exist.
  EXPECT_EQ(outcome(bridges_exist({{.name = "service", .bridge = std::nullopt, .mac = std::nullopt},
                                   {.name = "uplink", .bridge = "br0", .mac = std::nullopt}})),
            "ok");
  EXPECT_EQ(outcome(bridges_exist({{.name = "admin", .bridge = std::nullopt, .mac = std::nullopt}})),
            "interface admin does not exist");
}

}  // namespace
}  // namespace vmm_unix
