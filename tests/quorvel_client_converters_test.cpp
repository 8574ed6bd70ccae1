/*
 * Checks the client's command-line converters in both directions: text to a value or an error
 * message, and a value back to text. Most tests pass a table of rows to check_table, which parses
 * every text and compares the outcome with the row, and then check printing on its own, because
 * the printed form is not always the text that was parsed. Error texts are compared too, so
 * rewording a message in a converter breaks the rows that quote it. The tests share no state and
 * can run in any order.
 */
#include "converters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quorvel_client;

// One row of a table. A Result is built from either a plain value or error(...), so successes and
// failures can stand side by side in one list.
template <typename T>
struct Case {
  std::string text;
  Result<T> expected;
};

// The outcome kinds are compared with ASSERT, which returns from this helper on a mismatch. The
// remaining rows are then skipped, but the calling test carries on with the checks after its
// table.
template <typename T>
void check_table(const Converter<T>& conv, const std::vector<Case<T>>& cases) {
  for (const auto& c : cases) {
    const Result<T> parsed = conv.parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
    // Both sides are known to agree here, so looking at parsed alone also tells whether c.expected
    // holds a value or an error.
    if (parsed)
      EXPECT_EQ(*parsed, *c.expected) << c.text;
    else
      EXPECT_EQ(parsed.error(), c.expected.error()) << c.text;
  }
}

TEST(QuorvelClientConverters, BridgeTap) {
  // Exactly one colon is required: "br0" has none and "br0:tap7:x" has two, and both get the same
  // message. An empty bridge in front of the colon is accepted.
  check_table<Bridge_tap>(bridge_tap_conv, {
                                               {"br0:tap7", Bridge_tap{"br0", "tap7"}},
                                               {":tap7", Bridge_tap{"", "tap7"}},
                                               {"br0", error("broken, format is bridge:tap")},
                                               {"br0:tap7:x", error("broken, format is bridge:tap")},
                                           });
  EXPECT_EQ(bridge_tap_conv.print({"br0", "tap7"}), "br0:tap7");
}

TEST(QuorvelClientConverters, HttpHost) {
  const std::string expected = "expected http[s]://hostname";
  check_table<std::string>(http_host_conv, {
                                               {"https://builds.example.org", "https://builds.example.org"},
                                               {"https://builds.example.org/", "https://builds.example.org"},
                                               {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
                                               {"http://", "http://"},
                                               {"ftp://builds.example.org", error(expected)},
                                               {"HTTPS://builds.example.org", error(expected)},
                                               {"https://builds.example.org/repo", error(expected)},
                                               {"https://builds.example.org//", error(expected)},
                                               {"https:builds.example.org", error(expected)},
                                               {"builds.example.org", error(expected)},
                                           });
  EXPECT_EQ(http_host_conv.print("https://h"), "https://h");
}

TEST(QuorvelClientConverters, Device) {
  // Without a colon the second field stays unset rather than being filled with the name.
  check_table<Device>(device_conv, {
                                       {"disk", Device{"disk", std::nullopt}},
                                       {"disk:shared", Device{"disk", "shared"}},
                                       {"a:b:c", error("format is 'name' or 'name:device-name'")},
                                   });
  // Printing fills an unset device name with the name itself, so "disk" comes back as "disk:disk".
  EXPECT_EQ(device_conv.print({"disk", std::nullopt}), "disk:disk");
  EXPECT_EQ(device_conv.print({"disk", "shared"}), "disk:shared");
}

TEST(QuorvelClientConverters, Block) {
  using vmm_core::Block_device;
  // One message covers three causes: 1000 is not a power of two, 256 is one but lies below 512,
  // and -512 is negative. Text that is no integer at all has a message of its own.
  const std::string power = "sector size must be a power of two greater than or equal 512";
  // Sizes go through integer parsing with prefixes, so 0x1000 gives 4096. A second @ is reported
  // as a format error of the whole text, not as a bad sector size.
  check_table<Block_device>(
      block_conv, {
                      {"disk", Block_device{"disk", std::nullopt, std::nullopt}},
                      {"disk:shared", Block_device{"disk", "shared", std::nullopt}},
                      {"disk@512", Block_device{"disk", std::nullopt, 512}},
                      {"disk:shared@4096", Block_device{"disk", "shared", 4096}},
                      {"disk@0x1000", Block_device{"disk", std::nullopt, 4096}},
                      {"disk@1000", error(power)},
                      {"disk@256", error(power)},
                      {"disk@-512", error(power)},
                      {"disk@x", error("sector size must be an integer")},
                      // The sector size is checked before the device part.
                      {"a:b:c@x", error("sector size must be an integer")},
                      {"a:b:c@512", error("format is 'name' or 'name:device-name'")},
                      {"disk@512@1", error("format is 'name[@sector-size]' or 'name:device-name[@sector-size]'")},
                  });
  // The size is printed only when it is set, whereas the device name always appears, taken from
  // the name if need be.
  EXPECT_EQ(block_conv.print({"disk", std::nullopt, 4096}), "disk:disk@4096");
  EXPECT_EQ(block_conv.print({"disk", "shared", std::nullopt}), "disk:shared");
}

TEST(QuorvelClientConverters, Net) {
  using vmm_core::Network_interface;
  const Macaddr mac = *Macaddr::of_string("00:11:22:33:44:55");
  // The message for a malformed address is fetched from Macaddr itself, so this row follows its
  // wording. With a valid address the device part is judged next, and "a:b:c" fails there with the
  // same message the Device test expects.
  check_table<Network_interface>(
      net_conv, {
                    {"service", Network_interface{"service", std::nullopt, std::nullopt}},
                    {"service:br0", Network_interface{"service", "br0", std::nullopt}},
                    {"service:br0@00:11:22:33:44:55", Network_interface{"service", "br0", mac}},
                    {"service@zz", error(Macaddr::of_string("zz").error())},
                    {"a:b:c@00:11:22:33:44:55", error("format is 'name' or 'name:device-name'")},
                    {"a@b@c", error("format is [name:]bridge[@mac]")},
                });
  EXPECT_EQ(net_conv.print({"service", "br0", mac}), "service:br0@00:11:22:33:44:55");
}

TEST(QuorvelClientConverters, Timestamp) {
  using namespace std::chrono;
  const Timestamp instant = sys_days(year(2023) / 3 / 12) + hours(23) + minutes(42) + seconds(15);
  // A date without a time stands for midnight UTC on that day.
  const Timestamp midnight = sys_days(year(2023) / 3 / 12);
  // Digits after the milliseconds are cut off: .123456789123 counts as 123 ms. Offsets are
  // subtracted to reach UTC, so 01:12:15 on the 13th at +01:30 is 23:42:15 on the 12th. A time
  // without a zone is refused, as are hour 24, 30 February and trailing text. The years 2999 and
  // 9999 lie past 2262, where a signed 64-bit count of nanoseconds since 1970 ends, so Timestamp
  // cannot be that fine.
  check_table<Timestamp>(timestamp_conv, {
                                             {"2023-03-12T23:42:15Z", instant},
                                             {"2023-03-12t23:42:15z", instant},
                                             {"2023-03-12T23:42:15.25Z", instant + milliseconds(250)},
                                             {"2023-03-12T23:42:15.123456789123Z", instant + milliseconds(123)},
                                             {"2023-03-13T01:12:15.5+01:30", instant + milliseconds(500)},
                                             {"2023-03-13T01:12:15+01:30", instant},
                                             {"2023-03-12T22:42:15-01:00", instant},
                                             {"2023-03-12T23:42:15-00:00", instant},
                                             {"2023-03-12", midnight},
                                             {"2999-01-01", sys_days(year(2999) / 1 / 1)},
                                             {"9999-12-31T23:59:59Z", sys_days(year(9999) / 12 / 31) + hours(23) +
                                                                          minutes(59) + seconds(59)},
                                             {"0000-01-01", sys_days(year(0) / 1 / 1)},
                                             {"yesterday", error("couldn't parse timestamp")},
                                             {"2023-02-30", error("couldn't parse timestamp")},
                                             {"2023-03-12T24:00:00Z", error("couldn't parse timestamp")},
                                             {"2023-03-12T23:42:15", error("couldn't parse timestamp")},
                                             {"2023-03-12T23:42:15Zjunk", error("couldn't parse timestamp")},
                                         });
  // UTC is printed with the offset -00:00 instead of Z; the table above has a row showing that
  // this form parses to the same instant.
  EXPECT_EQ(timestamp_conv.print(instant), "2023-03-12T23:42:15-00:00");
}

TEST(QuorvelClientConverters, PathAndName) {
  // A path prints with a closing colon that the input may omit, so "a:b" becomes "a:b:" and the
  // root is a lone colon.
  const Result<vmm_core::Path> path = path_conv.parse("a:b");
  ASSERT_TRUE(path);
  EXPECT_EQ(path_conv.print(*path), "[unikernel: a:b:]");
  EXPECT_EQ(path_conv.print(vmm_core::Path::root()), "[unikernel: :]");
  // The converter must hand on the message of the underlying parser unchanged, so the expected
  // text is taken from that parser.
  EXPECT_EQ(path_conv.parse("a b").error(), vmm_core::Path::of_string("a b").error());

  const Result<vmm_core::Name> name = name_conv.parse("a:web");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, *vmm_core::Name::of_string("a:web"));
  EXPECT_EQ(name_conv.print(*name), "[unikernel: a:web]");
  EXPECT_EQ(name_conv.parse("a:-x").error(), vmm_core::Name::of_string("a:-x").error());
}

TEST(QuorvelClientConverters, IntegersReadLikeThePlatformParser) {
  // The rows cover both ends of the 64-bit range: 9223372036854775807 fits and one more yields no
  // value instead of wrapping. Underscores may stand between digits but not in front, a prefix
  // needs at least one digit, and digits must suit the base, so "0b2" fails. 0o1000 and
  // 0b1000000000 are both 512.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases{
      {"512", 512},   {"+512", 512}, {"-512", -512},         {"0x200", 512},
      {"0o1000", 512}, {"0b1000000000", 512}, {"1_024", 1024}, {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", std::nullopt}, {"", std::nullopt},
      {"0x", std::nullopt}, {"12a", std::nullopt}, {"_1", std::nullopt}, {"0b2", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(int_of_string(text), expected) << text;
}

}  // namespace

namespace {

TEST(QuorvelClientConverters, RemoteHost) {
  // remote_host also takes a default port, so the lambda fixes it at 1025 to fit the one-argument
  // parser a Converter needs.
  const Converter<Remote> conv{[](std::string_view text) { return remote_host(1025, text); }, print_remote};
  // The port is what follows the last colon, which is why "::1:1025" splits into "::1" and 1025. A
  // colon with nothing after it is an error and does not fall back to the default, and a service
  // name such as https is not looked up.
  check_table<Remote>(conv, {
                                {"example.org", Remote{"example.org", 1025}},
                                {"192.0.2.1:4433", Remote{"192.0.2.1", 4433}},
                                {"::1:1025", Remote{"::1", 1025}},
                                {"-", Remote{"-", 1025}},
                                {"-:99", Remote{"-", 99}},
                                {"example.org:https", error("failed to parse port")},
                                {"example.org:", error("failed to parse port")},
                            });
  // A lone "-" is accepted above, but a host name starting with a dash is not. Only the fixed part
  // of the message is searched for.
  for (const std::string bad : {"ex!ample.org", "a_b", "-host", "[::1]:80"}) {
    const Result<Remote> parsed = conv.parse(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_NE(parsed.error().find("is neither an IP address nor a host name"), std::string::npos) << parsed.error();
  }
  EXPECT_EQ(conv.print(Remote{"192.0.2.1", 4433}), "remote 192.0.2.1:4433");
}

}  // namespace
