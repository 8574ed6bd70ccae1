/*
 * Pins how headers are built, where commands are routed and how messages are printed. Small
 * builders supply fixed policies, configurations and listings, and the tests wrap these in
 * commands, replies or data items and compare the result with an exact text. Where a unikernel
 * configuration, argument set or listing is printed, the expected text is put together from the
 * vmm_core printers, so mainly the surrounding words and the choice of printer are tested here.
 * Later tests put the same values into a whole message with a header and check that the fmt
 * formatters agree with the print functions. The tests share no mutable state and can run in any
 * order.
 */
#include "vmm_commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vmm_commands {
namespace {

using namespace std::chrono_literals;
using vmm_core::Unikernel;

// The text must be a valid name, because the parse result is unwrapped without a check.
Name name(std::string_view text) { return Name::of_string(text).value(); }

// 2023-03-12T23:42:15Z
const Timestamp kTime = std::chrono::sys_days{std::chrono::year{2023} / 3 / 12} + 23h + 42min + 15s;

// Leaves block and bridges empty, so the printed form shows "no block" and has no bridges part.
vmm_core::Policy small_policy() {
  return vmm_core::Policy{
      .unikernels = 2, .cpuids = {3}, .memory = 512, .block = {}, .bridges = {}};
}

// Counterpart of the small policy: a block size, two CPU ids and two bridges bring out the
// optional parts and the comma-separated lists.
vmm_core::Policy big_policy() {
  return vmm_core::Policy{.unikernels = 10,
                          .cpuids = {0, 1},
                          .memory = 2048,
                          .block = 100,
                          .bridges = {"ext", "service"}};
}

vmm_core::Unikernel_config config_with_argv() {
  vmm_core::Unikernel_config config;
  // The image is printed as its length, not its content, so 2^20 filler bytes show up as "1048576
  // bytes".
  config.image = std::string(1048576, 'x');
  config.cpuids = {0};
  config.memory = 64;
  // With argv set, the plain and the verbose printers give different texts, which the verbose
  // tests depend on.
  config.argv = std::vector<std::string>{"-l", "debug"};
  return config;
}

// The single argv entry ends the verbose text, so a test can look for it as a suffix.
vmm_core::Unikernel_arguments arguments_with_argv() {
  vmm_core::Unikernel_arguments arguments;
  arguments.fail_behaviour = vmm_core::Restart{};
  arguments.memory = 32;
  arguments.argv = std::vector<std::string>{"--ipv4=10.0.0.2/24"};
  return arguments;
}

// The memory size is the only thing that varies between listings, so two entries of one reply can
// be told apart. The fixed start time keeps them independent of the clock.
vmm_core::Unikernel_listing listing_with_argv(std::int64_t memory) {
  vmm_core::Unikernel_listing listing;
  listing.memory = memory;
  listing.cpuids = {1};
  listing.digest = std::string(32, '\xab');
  listing.started = kTime;
  listing.argv = std::vector<std::string>{"--hello"};
  return listing;
}

TEST(VmmCommandsTest, HeaderDefaultsToCurrentVersionAndSequenceZero) {
  const Header h = header(name("web01"));
  EXPECT_EQ(h.version, Version::AV5);
  EXPECT_EQ(h.sequence, 0);
  // A bare label and the same label after a colon parse to the same name: both mean a label
  // directly under the root path.
  EXPECT_EQ(h.name, name(":web01"));

  const Header explicit_h = header(name("a:b"), Version::AV5, 42);
  EXPECT_EQ(explicit_h.sequence, 42);
  EXPECT_EQ(explicit_h.name, name("a:b"));
  EXPECT_TRUE(is_current(explicit_h.version));
  EXPECT_EQ(pp_version(current_version), "5");
}

// Each row gives a command with the service that must receive it and the kind of reply to expect.
// A new command needs a row here, since nothing in the loop notices one that is absent.
TEST(VmmCommandsTest, EndpointRoutesEveryCommand) {
  struct Case {
    Command command;
    Service service;
    Reply_kind kind;
  };
  // Console commands go to Console, stats commands to Stats, and unikernel, policy and block
  // commands to Vmmd. The reply kind depends on the single command: adding or subscribing to a
  // console and subscribing to stats give Read, Block_dump gives Dump, and the rest give Single,
  // including Old_block_dump.
  const std::vector<Case> cases = {
      {Console_cmd{Console_add{5}}, Service::Console, Reply_kind::Read},
      {Console_cmd{Console_subscribe{Count{10}}}, Service::Console, Reply_kind::Read},
      {Console_cmd{Console_list_inactive{}}, Service::Console, Reply_kind::Single},
      {Stats_cmd{Stats_add{"", 12, {}}}, Service::Stats, Reply_kind::Single},
      {Stats_cmd{Stats_remove{}}, Service::Stats, Reply_kind::Single},
      {Stats_cmd{Stats_subscribe{}}, Service::Stats, Reply_kind::Read},
      {Stats_cmd{Stats_initial{}}, Service::Stats, Reply_kind::Single},
      {Unikernel_cmd{Unikernel_info{}}, Service::Vmmd, Reply_kind::Single},
      {Unikernel_cmd{Unikernel_create{}}, Service::Vmmd, Reply_kind::Single},
      {Unikernel_cmd{Unikernel_force_create{}}, Service::Vmmd, Reply_kind::Single},
      {Unikernel_cmd{Unikernel_destroy{}}, Service::Vmmd, Reply_kind::Single},
      {Unikernel_cmd{Unikernel_get{9}}, Service::Vmmd, Reply_kind::Single},
      {Unikernel_cmd{Unikernel_restart{}}, Service::Vmmd, Reply_kind::Single},
      {Unikernel_cmd{Old_unikernel_info4{}}, Service::Vmmd, Reply_kind::Single},
      {Unikernel_cmd{Old_unikernel_info5{}}, Service::Vmmd, Reply_kind::Single},
      {Policy_cmd{Policy_info{}}, Service::Vmmd, Reply_kind::Single},
      {Policy_cmd{Policy_add{}}, Service::Vmmd, Reply_kind::Single},
      {Policy_cmd{Policy_remove{}}, Service::Vmmd, Reply_kind::Single},
      {Block_cmd{Block_info{}}, Service::Vmmd, Reply_kind::Single},
      {Block_cmd{Block_add{10}}, Service::Vmmd, Reply_kind::Single},
      {Block_cmd{Block_remove{}}, Service::Vmmd, Reply_kind::Single},
      {Block_cmd{Block_set{true}}, Service::Vmmd, Reply_kind::Single},
      {Block_cmd{Block_dump{6}}, Service::Vmmd, Reply_kind::Dump},
      {Block_cmd{Old_block_add{}}, Service::Vmmd, Reply_kind::Single},
      {Block_cmd{Old_block_set{}}, Service::Vmmd, Reply_kind::Single},
      {Block_cmd{Old_block_dump{6}}, Service::Vmmd, Reply_kind::Single},
  };
  for (const auto& c : cases) {
    // Adds the printed command to any failure in the loop body, which otherwise would not tell
    // which row failed.
    SCOPED_TRACE(pp(c.command));
    const auto [service, kind] = endpoint(c.command);
    EXPECT_EQ(service, c.service);
    EXPECT_EQ(kind, c.kind);
  }
}

TEST(VmmCommandsTest, PrintsCommandsWithFixedTexts) {
  // The texts are compared byte for byte, including "stats add" beside "stat remove". Empty parts
  // keep their separators: a Stats_add with no device and no taps prints two spaces before "pid"
  // and one trailing space. In the policy row "3 CPUids" is the id 3 from the set, not a count.
  // Block data appears as its length, so five bytes print as "data 5", and absent data prints as
  // "no data".
  const std::vector<std::pair<Command, std::string>> cases = {
      {Console_cmd{Console_add{4611686018427387903}},
       "console add (max unikernels 4611686018427387903)"},
      {Console_cmd{Console_add{0}}, "console add (max unikernels 0)"},
      {Console_cmd{Console_subscribe{Since{kTime}}},
       "console subscribe since 2023-03-12T23:42:15-00:00"},
      {Console_cmd{Console_subscribe{Count{20}}}, "console subscribe number 20"},
      {Console_cmd{Console_list_inactive{}}, "console list inactive available ringbuffers"},
      {Stats_cmd{Stats_add{"solo5-1234", 1234, {{"service", "tap0"}, {"ext", "tap1"}}}},
       "stats add: vmm device solo5-1234 pid 1234 taps service: tap0, ext: tap1"},
      {Stats_cmd{Stats_add{"", 7, {}}}, "stats add: vmm device  pid 7 taps "},
      {Stats_cmd{Stats_remove{}}, "stat remove"},
      {Stats_cmd{Stats_subscribe{}}, "stat subscribe"},
      {Stats_cmd{Stats_initial{}}, "stat initial"},
      {Unikernel_cmd{Unikernel_info{}}, "unikernel info"},
      {Unikernel_cmd{Unikernel_destroy{}}, "unikernel destroy"},
      {Unikernel_cmd{Old_unikernel_info4{}}, "old unikernel info4"},
      {Unikernel_cmd{Old_unikernel_info5{}}, "old unikernel info5"},
      {Unikernel_cmd{Unikernel_get{9}}, "unikernel get compress level 9"},
      {Unikernel_cmd{Unikernel_restart{}}, "unikernel restart"},
      {Policy_cmd{Policy_info{}}, "policy info"},
      {Policy_cmd{Policy_remove{}}, "policy remove"},
      {Policy_cmd{Policy_add{small_policy()}},
       "policy add policy: 2 unikernels 3 CPUids 512 MB memory no block"},
      {Block_cmd{Block_info{}}, "block info"},
      {Block_cmd{Block_remove{}}, "block remove"},
      {Block_cmd{Block_add{100}}, "block add 100"},
      {Block_cmd{Block_set{true}}, "block set compressed true"},
      {Block_cmd{Block_set{false}}, "block set compressed false"},
      {Block_cmd{Block_dump{4}}, "block dump, compress level 4"},
      {Block_cmd{Old_block_add{10, true, std::string(5, 'd')}},
       "old block add 10 (compressed true data 5)"},
      {Block_cmd{Old_block_add{10, false, std::nullopt}},
       "old block add 10 (compressed false data no data)"},
      {Block_cmd{Old_block_set{true, std::string(3, 'd')}},
       "old block set compressed true 3 bytes"},
      {Block_cmd{Old_block_dump{0}}, "old block dump, compress level 0"},
  };
  for (const auto& [command, expected] : cases) {
    EXPECT_EQ(pp(command), expected);
    // Only unikernel configurations and arguments react to the verbose flag.
    EXPECT_EQ(pp(command, true), expected);
  }
}

// The expected texts come from the vmm_core printers, so a change in their wording mostly passes
// here, while a wrong prefix or the wrong printer fails.
TEST(VmmCommandsTest, VerboseSwitchesUnikernelPrintersToArgv) {
  const auto config = config_with_argv();
  const Command create = Unikernel_cmd{Unikernel_create{config}};
  EXPECT_EQ(pp(create), "unikernel create " + Unikernel::pp_config(config));
  EXPECT_EQ(pp(create, true), "unikernel create " + Unikernel::pp_config_with_argv(config));
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text has this prefix. Unlike the comparisons above, this fixes the actual wording.
  EXPECT_EQ(
      pp(create, true).rfind("unikernel create typ solo5 compression false image 1048576 bytes", 0),
      0u);
  EXPECT_TRUE(pp(create, true).ends_with(" argv -l debug"));
  // The plain form must not mention the arguments at all; otherwise the flag would make no visible
  // difference.
  EXPECT_EQ(pp(create).find("argv"), std::string::npos);

  const Command force = Unikernel_cmd{Unikernel_force_create{config}};
  EXPECT_EQ(pp(force), "unikernel force create " + Unikernel::pp_config(config));
  EXPECT_EQ(pp(force, true), "unikernel force create " + Unikernel::pp_config_with_argv(config));

  // A restart carries its arguments optionally. Built without them it prints just "unikernel
  // restart", as the table of fixed texts shows; with them the arguments follow after a space.
  const auto arguments = arguments_with_argv();
  const Command restart = Unikernel_cmd{Unikernel_restart{arguments}};
  EXPECT_EQ(pp(restart), "unikernel restart " + Unikernel::pp_arguments(arguments));
  EXPECT_EQ(pp(restart, true), "unikernel restart " + Unikernel::pp_arguments_with_argv(arguments));
  EXPECT_TRUE(pp(restart, true).ends_with(" argv --ipv4=10.0.0.2/24"));
}

// Images print their size instead of their bytes, so 2048 filler characters become "2048 bytes".
// Replies with an empty list print a "no ..." text rather than an empty string, and the three
// unikernel listing replies share the same one.
TEST(VmmCommandsTest, PrintsSingleSuccessReplies) {
  const std::vector<std::pair<Success, std::string>> cases = {
      {Empty{}, "success"},
      {String{"created unikernel"}, "success: created unikernel"},
      {Unikernel_image{true, std::string(2048, 'i')}, "image (compression true) 2048 bytes"},
      {Old_block_device_image{false, std::string(10, 'b')},
       "old block device compressed false, 10 bytes"},
      {Block_device_image{true}, "block device compressed true"},
      {Policies{}, "no policies"},
      {Block_devices{}, "no block devices"},
      {Consoles{}, "no consoles"},
      {Unikernel_info_reply{}, "no unikernels"},
      {Old_unikernel_info4_reply{}, "no unikernels"},
      {Old_unikernel_info5_reply{}, "no unikernels"},
  };
  for (const auto& [success, expected] : cases) EXPECT_EQ(pp_success(success), expected);
}

// Elements are joined by a newline with none after the last, so a list of one prints as a single
// line.
TEST(VmmCommandsTest, ListRepliesPrintOneElementPerLine) {
  // The lines follow the order of the list, here "a:" before the root ":". The first policy has no
  // block and no bridges, the second has both, so both forms of the line are covered.
  const Success policies = Policies{{{name("a:"), small_policy()}, {name(":"), big_policy()}}};
  EXPECT_EQ(pp_success(policies),
            "[unikernel: a:]: policy: 2 unikernels 3 CPUids 512 MB memory no block\n"
            "[unikernel: :]: policy: 10 unikernels 0,1 CPUids 2048 MB memory 100 MB block, "
            "bridges: ext, service");

  // The name "b" was given without a path and prints as ":b", the normal text form of a name under
  // the root.
  const Success devices = Block_devices{{{name("a:disk"), 100, true}, {name("b"), 5, false}}};
  EXPECT_EQ(pp_success(devices),
            "block [unikernel: a:disk] size 100 MB active true\n"
            "block [unikernel: :b] size 5 MB active false");

  const Success one_console = Consoles{{name("a:web")}};
  EXPECT_EQ(pp_success(one_console), "[unikernel: a:web]");
  const Success consoles = Consoles{{name("a:web"), name("b")}};
  EXPECT_EQ(pp_success(consoles), "[unikernel: a:web]\n[unikernel: :b]");
}

// The current listing reply and the two old ones hold the same listings and must print
// identically, in plain and in verbose form.
TEST(VmmCommandsTest, ListingRepliesPrintInfoAndArgvWhenVerbose) {
  const auto first = listing_with_argv(64);
  const auto second = listing_with_argv(128);
  const Listings listings = {{name("a:web"), first}, {name("db"), second}};
  const std::string plain = "[unikernel: a:web]: " + Unikernel::pp_info(first) + "\n" +
                            "[unikernel: :db]: " + Unikernel::pp_info(second);
  const std::string verbose = "[unikernel: a:web]: " + Unikernel::pp_info_with_argv(first) + "\n" +
                              "[unikernel: :db]: " + Unikernel::pp_info_with_argv(second);
  // Guards the loop below: if both printers gave the same text, its checks would pass even when
  // the verbose flag was ignored.
  ASSERT_NE(plain, verbose);
  for (const Success& reply :
       {Success{Unikernel_info_reply{listings}}, Success{Old_unikernel_info4_reply{listings}},
        Success{Old_unikernel_info5_reply{listings}}}) {
    EXPECT_EQ(pp_success(reply), plain);
    EXPECT_EQ(pp_success(reply, true), verbose);
  }
}

// Printable ASCII passes through unchanged, except that quotes and backslashes gain a backslash.
// Newline, tab, carriage return and backspace get their letter escapes. Any other byte becomes a
// backslash and three decimal digits, not octal or hex: 0x1b is 27 and prints as \027, and 0xc3
// 0xa9 prints as \195\169, so UTF-8 text is escaped byte by byte.
TEST(VmmCommandsTest, EscapesConsoleLines) {
  // The row with the NUL byte gives its length explicitly, because a string built from the bare
  // literal would end at the NUL and be empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"hello world ~!", "hello world ~!"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\boot", "C:\\\\boot"},
      {"a\nb\tc\rd\be", "a\\nb\\tc\\rd\\be"},
      {std::string("\0x", 2), "\\000x"},
      {"\x1b[0m", "\\027[0m"},
      {"\x7f", "\\127"},
      {"\x1f", "\\031"},
      {"caf\xc3\xa9", "caf\\195\\169"},
      {"\xff", "\\255"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(escape_console_line(line), expected);
}

TEST(VmmCommandsTest, PrintsDataItems) {
  // Console text goes through the same escaping as above, so the trailing newline prints as a
  // backslash and an n and the item stays on one line.
  EXPECT_EQ(pp_data(Console_data{kTime, "booted \"ok\"\n"}),
            "console 2023-03-12T23:42:15-00:00: booted \\\"ok\\\"\\n");
  EXPECT_EQ(pp_data(Block_data{std::string(4096, 'b')}), "block data 4096 bytes");
  // An empty chunk and an absent one are different: a present string of length 0 prints "0 bytes",
  // while nullopt marks the end of the data.
  EXPECT_EQ(pp_data(Block_data{std::string()}), "block data 0 bytes");
  EXPECT_EQ(pp_data(Block_data{std::nullopt}), "block data eof");

  vmm_core::Stats_record stats;
  stats.rusage.utime = {3, 5};
  EXPECT_EQ(pp_data(Stats_data{stats}), "stats: " + vmm_core::Stats::pp(stats));
}

// Commands, successes and failures are printed after "host" and the name from the header. Data
// items are printed alone, without host or name. The version and sequence number do not appear:
// the item sent with sequence 3 prints only "block data eof".
TEST(VmmCommandsTest, PrintsWholeMessages) {
  const std::vector<std::pair<Wire, std::string>> cases = {
      {Wire{header(name(":web01")), Success{String{"created unikernel"}}},
       "host [unikernel: :web01]: success: created unikernel"},
      {Wire{header(name(":")), Failure{"not found"}},
       "host [unikernel: :]: command failed not found"},
      {Wire{header(name("a:")), Command{Policy_cmd{Policy_info{}}}},
       "host [unikernel: a:]: policy info"},
      {Wire{header(name("a:")), Success{Policies{}}}, "host [unikernel: a:]: no policies"},
      {Wire{header(name("a:web"), Version::AV5, 3), Data{Block_data{std::nullopt}}},
       "block data eof"},
      {Wire{header(name("a:web")), Data{Console_data{kTime, "up"}}},
       "console 2023-03-12T23:42:15-00:00: up"},
  };
  for (const auto& [wire, expected] : cases) {
    EXPECT_EQ(pp_wire(wire), expected);
    EXPECT_EQ(fmt::format("{}", wire), expected);
  }
}

TEST(VmmCommandsTest, WirePassesVerboseToCommandsAndReplies) {
  const auto config = config_with_argv();
  const Wire create{header(name("web")), Command{Unikernel_cmd{Unikernel_create{config}}}};
  EXPECT_EQ(pp_wire(create),
            "host [unikernel: :web]: unikernel create " + Unikernel::pp_config(config));
  EXPECT_EQ(pp_wire(create, true),
            "host [unikernel: :web]: unikernel create " + Unikernel::pp_config_with_argv(config));
  // The formatter has no verbose option and gives the plain form, so the arguments in this
  // configuration stay out of it.
  EXPECT_EQ(fmt::format("{}", create), pp_wire(create));

  const auto listing = listing_with_argv(64);
  // The header names the path "a:" and the listing inside has its own name, so two bracketed names
  // appear in a row.
  const Wire info{header(name("a:")), Success{Unikernel_info_reply{{{name("a:web"), listing}}}}};
  EXPECT_EQ(pp_wire(info, true),
            "host [unikernel: a:]: [unikernel: a:web]: " + Unikernel::pp_info_with_argv(listing));
}

TEST(VmmCommandsTest, FormatsCommandsLikeThePrinter) {
  const Command command = Block_cmd{Block_dump{4}};
  EXPECT_EQ(fmt::format("{}", command), "block dump, compress level 4");
  // The configuration has argv set, so a formatter that used the verbose printer would be noticed
  // here.
  const Command create = Unikernel_cmd{Unikernel_create{config_with_argv()}};
  EXPECT_EQ(fmt::format("{}", create), pp(create));
}

}  // namespace
}  // namespace vmm_commands
