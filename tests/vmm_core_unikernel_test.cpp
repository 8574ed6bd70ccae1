/*
 * Tests the static functions of Unikernel: bridge names, the policy check, the restart handler,
 * the listing built from a running record, and the printers. full_config() supplies a
 * configuration with set and unset options, and running_unikernel() wraps it with a pid, taps and
 * digest; info() turns that record into the Unikernel_listing that the pp_info printers take.
 * Expected strings are compared whole, including doubled or trailing spaces left by empty lists,
 * so a change in spacing fails here too.
 */
#include "vmm_core/unikernel.hpp"

#include <chrono>
#include <map>

#include <gtest/gtest.h>

namespace vmm_core {
namespace {

using namespace std::chrono_literals;

const Macaddr mac_a(Macaddr::Bytes{0x00, 0x80, 0x41, 0x01, 0x02, 0x03});
// The bytes 0xaa, 0xbb and 0x0c make lower-case hex and zero padding visible in printed addresses.
const Macaddr mac_b(Macaddr::Bytes{0x00, 0x80, 0x41, 0xaa, 0xbb, 0x0c});
// Differs from the configured mac_b so that a listing showing the configured MAC is caught.
const Macaddr mac_tap(Macaddr::Bytes{0x00, 0x80, 0x41, 0x0d, 0x0e, 0x0f});
const Timestamp started =
    std::chrono::sys_days{std::chrono::year{2023} / 3 / 12} + 23h + 42min + 15s;

// Exercises every optional field in both states.
Unikernel_config full_config() {
  // The first block device and bridge leave their options unset and the second ones set them, so
  // both forms show up in one printed line. pp_config() gives the image by length alone, here
  // 1048576 bytes.
  return {
      .typ = Typ::Solo5,
      .compressed = false,
      .image = std::string(1048576, '\0'),
      .fail_behaviour = Restart{Int_set{2, 3}},
      .startup = 5,
      .add_name = true,
      .cpuids = {0, 2},
      .memory = 64,
      .block_devices = {{"data", std::nullopt, std::nullopt}, {"log", "disk1", 4096}},
      .bridges = {{"service", std::nullopt, std::nullopt}, {"ext", "br0", mac_b}},
      .argv = std::vector<std::string>{"--ipv4=10.0.0.2/24", "-l", "*:debug"},
      .cpus = 2,
      .linux_boot_partition = std::nullopt,
  };
}

Unikernel running_unikernel() {
  // Taps stand in the order of the configured bridges, as info() pairs them by position. The
  // digest needs its explicit length of 4: it starts with a zero byte, where a plain C string
  // would end.
  return {
      .config = full_config(),
      .cmd = {"solo5-hvt", "--mem=64", "/tmp/:web01.img"},
      .pid = 4242,
      .taps = {{"vmmtap0", mac_a}, {"vmmtap1", mac_tap}},
      .digest = std::string("\x00\x01\xab\xff", 4),
      .started = started,
  };
}

Policy policy_with(Int_set cpuids, std::int64_t memory, String_set bridges) {
  return {.unikernels = 10,
          .cpuids = std::move(cpuids),
          .memory = memory,
          .block = std::nullopt,
          .bridges = std::move(bridges)};
}

TEST(UnikernelBridges, DefaultsToInterfaceNameAndKeepsDuplicates) {
  Unikernel_config config;
  // An unset host name falls back to the interface name. Two interfaces on br0 yield it twice,
  // since the result is a list and not a set.
  config.bridges = {{"service", std::nullopt, std::nullopt},
                    {"ext", "br0", std::nullopt},
                    {"ext2", "br0", mac_a}};
  EXPECT_EQ(Unikernel::bridges(config), (std::vector<std::string>{"service", "br0", "br0"}));
}

TEST(UnikernelFineWithPolicy, ReportsFirstFailingCondition) {
  struct Case {
    Policy policy;
    Int_set cpuids;
    std::int64_t memory;
    std::vector<Network_interface> interfaces;
    std::string expected;  // empty: accepted
  };
  const std::vector<Network_interface> on_x = {{"a", "x", std::nullopt}, {"b", "x", std::nullopt}};
  // The first two rows break several conditions at once, which fixes the order: CPUids, memory,
  // bridges. Row one asks for {0, 2, 3} under {0} and names just 2, 3, though memory and bridges
  // would fail too. Memory equal to the limit passes, as with 256 in row three. In row four an
  // interface without a host name is matched by its own name, so "a" passes and only x is
  // reported.
  const Case cases[] = {
      {policy_with({0}, 256, {}), {0, 2, 3}, 512, on_x,
       "the CPUids 2, 3 requested by the unikernel are not allowed by policy"},
      {policy_with({0, 1}, 256, {}), {1}, 512, on_x,
       "512 MB memory assigned to unikernel exceeds policy (256MB)"},
      {policy_with({0}, 256, {"b", "a"}), {0}, 256, on_x,
       "Bridge(s) x, x not allowed by policy (available: a, b)"},
      {policy_with({0}, 256, {"a"}), {}, 256,
       {{"a", std::nullopt, std::nullopt}, {"b", "x", std::nullopt}, {"c", "a", std::nullopt}},
       "Bridge(s) x not allowed by policy (available: a)"},
      {policy_with({}, 256, {}), {0}, 16, {},
       "the CPUids 0 requested by the unikernel are not allowed by policy"},
      {policy_with({0, 1}, 256, {"service"}), {1}, 256, {{"service", std::nullopt, std::nullopt}},
       ""},
      {policy_with({}, 0, {}), {}, 0, {}, ""},
  };
  for (const auto& c : cases) {
    Unikernel_config config;
    config.cpuids = c.cpuids;
    config.memory = c.memory;
    config.bridges = c.interfaces;
    const auto result = Unikernel::fine_with_policy(c.policy, config);
    if (c.expected.empty()) {
      // GoogleTest evaluates the streamed part only on failure, so error() is read only when there
      // is one.
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.expected;
      EXPECT_EQ(result.error(), c.expected);
    }
  }
}

TEST(UnikernelRestartHandler, FalseOnlyForQuit) {
  Unikernel_config config;
  config.fail_behaviour = Quit{};
  EXPECT_FALSE(Unikernel::restart_handler(config));
  // No set, an empty set and a filled one give the same answer: the handler depends on the kind of
  // behaviour, not on the codes.
  for (const auto& codes : {std::optional<Int_set>{}, std::optional<Int_set>{Int_set{}},
                            std::optional<Int_set>{Int_set{2}}}) {
    config.fail_behaviour = Restart{codes};
    EXPECT_TRUE(Unikernel::restart_handler(config));
  }
}

TEST(UnikernelInfo, DerivesListingFromRunningRecord) {
  std::vector<std::string> asked;
  // "log" is a decoy: a lookup by device name would return 7 instead of the 100 held under disk1.
  // "data" is left out, so its lookup finds nothing and the listing shows size 0.
  const std::map<std::string, std::int64_t> sizes = {{"disk1", 100}, {"log", 7}};
  const Block_size_lookup lookup = [&](const std::string& host) -> std::optional<std::int64_t> {
    asked.push_back(host);
    const auto it = sizes.find(host);
    return it == sizes.end() ? std::nullopt : std::optional(it->second);
  };
  const Unikernel_config config = full_config();

  const Unikernel_listing listing = Unikernel::info(lookup, running_unikernel());

  // Unset options come back filled in: the host device takes the device name and the sector size
  // becomes 512. MACs come from the taps, so ext shows mac_tap although the configuration says
  // mac_b.
  const Unikernel_listing expected{
      .typ = Typ::Solo5,
      .fail_behaviour = config.fail_behaviour,
      .startup = 5,
      .cpuids = {0, 2},
      .memory = 64,
      .block_devices = {{"data", "data", 512, 0}, {"log", "disk1", 4096, 100}},
      .bridges = {{"service", "service", mac_a}, {"ext", "br0", mac_tap}},
      .argv = config.argv,
      .digest = std::string("\x00\x01\xab\xff", 4),
      .started = started,
      .cpus = 2,
      .linux_boot_partition = std::nullopt,
  };
  EXPECT_EQ(listing, expected);
  // The size is looked up by the host device, not by the unikernel's device name.
  EXPECT_EQ(asked, (std::vector<std::string>{"data", "disk1"}));
}

TEST(UnikernelPrinters, FailBehaviourAndTyp) {
  EXPECT_EQ(Unikernel::pp_fail_behaviour(Quit{}), "quit");
  EXPECT_EQ(Unikernel::pp_fail_behaviour(Restart{}), "restart all except 1");
  EXPECT_EQ(Unikernel::pp_fail_behaviour(Restart{Int_set{64, 2, 10}}), "restart 2, 10, 64");
  EXPECT_EQ(Unikernel::pp_typ(Typ::Solo5), "solo5");
  EXPECT_EQ(Unikernel::pp_typ(Typ::BHyve), "BHyve");
}

TEST(UnikernelPrinters, ConfigWithEveryField) {
  const Unikernel_config config = full_config();
  const std::string text =
      "typ solo5 compression false image 1048576 bytes fail behaviour restart 2, 3 startup at 5 "
      "add_name true CPUids 0, 2 64 MB memory block devices data -> data, log -> disk1, "
      "sector-size: 4096 bridge service -> service, ext -> br0@00:80:41:aa:bb:0c #cpus 2 "
      "linux_boot not specified";
  // Some parts print only when set: "log" shows its sector size and ext its MAC after @, while
  // "data" and service show neither.
  EXPECT_EQ(Unikernel::pp_config(config), text);
  EXPECT_EQ(Unikernel::pp_config_with_argv(config), text + " argv --ipv4=10.0.0.2/24 -l *:debug");
}

TEST(UnikernelPrinters, ConfigWithEmptyFields) {
  // Empty lists print as nothing between their separators, which gives the double spaces, while an
  // unset startup prints as "not specified".
  Unikernel_config config;
  config.typ = Typ::BHyve;
  config.compressed = true;
  config.linux_boot_partition = "hd0,msdos1";
  const std::string text =
      "typ BHyve compression true image 0 bytes fail behaviour quit startup at not specified "
      "add_name false CPUids  0 MB memory block devices  bridge  #cpus 1 linux_boot hd0,msdos1";
  EXPECT_EQ(Unikernel::pp_config(config), text);
  EXPECT_EQ(Unikernel::pp_config_with_argv(config), text + " argv no");
  // Unset arguments print as "no", but an empty list prints nothing after "argv ".
  config.argv = std::vector<std::string>{};
  EXPECT_EQ(Unikernel::pp_config_with_argv(config), text + " argv ");
}

TEST(UnikernelPrinters, Arguments) {
  const Unikernel_config c = full_config();
  // The partition is set here because full_config() leaves it unset. This printer labels it
  // linux_boot_partition, where pp_config() writes linux_boot.
  const Unikernel_arguments arguments{
      .fail_behaviour = c.fail_behaviour,
      .startup = c.startup,
      .add_name = c.add_name,
      .cpuids = c.cpuids,
      .memory = c.memory,
      .block_devices = c.block_devices,
      .bridges = c.bridges,
      .argv = c.argv,
      .cpus = c.cpus,
      .linux_boot_partition = "hd0",
  };
  const std::string text =
      "fail behaviour restart 2, 3 startup at 5 add_name true CPUids 0, 2 64 MB memory "
      "block devices data -> data, log -> disk1, sector-size: 4096 bridge service -> service, "
      "ext -> br0@00:80:41:aa:bb:0c #cpus 2 linux_boot_partition hd0";
  EXPECT_EQ(Unikernel::pp_arguments(arguments), text);
  EXPECT_EQ(Unikernel::pp_arguments_with_argv(arguments),
            text + " argv --ipv4=10.0.0.2/24 -l *:debug");
}

TEST(UnikernelPrinters, RunningRecord) {
  Unikernel unikernel = running_unikernel();
  EXPECT_EQ(Unikernel::pp(unikernel),
            "pid 4242 taps vmmtap0: 00:80:41:01:02:03, vmmtap1: 00:80:41:0d:0e:0f "
            "(block data -> data, log -> disk1, sector-size: 4096) "
            "cmdline solo5-hvt --mem=64 /tmp/:web01.img digest 0001abff");

  // The type decides how the digest prints: Solo5 gives hex, bytes 00 01 ab ff as 0001abff, while
  // BHyve gives the text as it is, under the label bhyve-vmname.
  unikernel.config = Unikernel_config{};
  unikernel.config.typ = Typ::BHyve;
  unikernel.taps = {};
  unikernel.digest = "quorvel-web01";
  EXPECT_EQ(Unikernel::pp(unikernel),
            "pid 4242 taps  (block ) cmdline solo5-hvt --mem=64 /tmp/:web01.img "
            "bhyve-vmname quorvel-web01");
}

TEST(UnikernelPrinters, Listing) {
  const Unikernel_listing listing =
      Unikernel::info([](const std::string& host) -> std::optional<std::int64_t> {
        if (host == "disk1") return 100;
        return std::nullopt;
      }, running_unikernel());
  const std::string text =
      "typ solo5 started 2023-03-12T23:42:15-00:00 fail behaviour restart 2, 3 startup at 5 "
      "CPUids 0, 2 64 MB memory block devices data -> data (sector-size: 512 bytes, size 0 MB), "
      "log -> disk1 (sector-size: 4096 bytes, size 100 MB) bridge service -> service "
      "(mac 00:80:41:01:02:03), ext -> br0 (mac 00:80:41:0d:0e:0f) digest 0001abff #cpus 2 "
      "linux_boot_partition not specified";
  EXPECT_EQ(Unikernel::pp_info(listing), text);
  EXPECT_EQ(Unikernel::pp_info_with_argv(listing), text + " argv --ipv4=10.0.0.2/24 -l *:debug");

  // Built by hand and not by info(), so the fields not assigned show their defaults: quit, one
  // CPU, empty lists and no arguments.
  Unikernel_listing bhyve;
  bhyve.typ = Typ::BHyve;
  bhyve.digest = "quorvel-web01";
  bhyve.started = started;
  bhyve.linux_boot_partition = "hd0";
  EXPECT_EQ(Unikernel::pp_info_with_argv(bhyve),
            "typ BHyve started 2023-03-12T23:42:15-00:00 fail behaviour quit startup at not "
            "specified CPUids  0 MB memory block devices  bridge  bhyve-vmname quorvel-web01 "
            "#cpus 1 linux_boot_partition hd0 argv no");
}

}  // namespace
}  // namespace vmm_core
