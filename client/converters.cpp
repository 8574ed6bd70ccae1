/*
 * Turns option texts into typed values and back, with a parse and a print function paired in a
 * constant for each kind of value. The device parser is the shared base: block devices and network
 * interfaces first split off an "@" suffix, then hand the rest to it. Integers and timestamps are
 * read by hand-written scanners that report failure as an empty optional, which the parsers around
 * them turn into an error text. The functions keep no state, so they can be called in any order.
 */
#include "converters.hpp"

#include <cctype>
#include <chrono>
#include <tuple>
#include <limits>
#include <vector>

#include <asio/ip/address.hpp>
#include <fmt/format.h>

#include "text.hpp"

namespace quorvel_client {
namespace {

// Letters count as digits whatever the base, and the caller compares the result with its base. The
// 99 for other characters is above every base used, so that one comparison also rejects them.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

Result<Bridge_tap> parse_bridge_tap(std::string_view text) {
  const auto pieces = text::split(text, ':');
  // Exactly one colon is required, but either side of it may be empty.
  if (pieces.size() != 2) return error("broken, format is bridge:tap");
  return Bridge_tap{std::string(pieces[0]), std::string(pieces[1])};
}

std::string print_bridge_tap(const Bridge_tap& value) { return value.first + ":" + value.second; }

Result<Device> parse_device(std::string_view text) {
  const auto pieces = text::split(text, ':');
  // Without a colon the second part stays unset instead of being copied from the name, so callers
  // can tell the two forms apart.
  if (pieces.size() == 1) return Device{std::string(pieces[0]), std::nullopt};
  if (pieces.size() == 2) return Device{std::string(pieces[0]), std::string(pieces[1])};
  return error("format is 'name' or 'name:device-name'");
}

// An unset second part is printed as the name: "a" comes out as "a:a". Parsing that again gives a
// set second part, so the round trip does not restore the unset one.
std::string print_device(const Device& value) { return value.first + ":" + value.second.value_or(value.first); }

Result<vmm_core::Block_device> parse_block(std::string_view text) {
  const auto pieces = text::split(text, '@');
  if (pieces.size() == 1) {
    auto [name, device] = TRY(parse_device(pieces[0]));
    return vmm_core::Block_device{std::move(name), std::move(device), std::nullopt};
  }
  if (pieces.size() == 2) {
    // The size goes through int_of_string, so 0x1000 is accepted as 4096.
    const std::optional<std::int64_t> sector = int_of_string(pieces[1]);
    if (!sector) return error("sector size must be an integer");
    // A power of two has a single bit set, so clearing its lowest bit leaves 0: 4096 & 4095 is 0,
    // while 1000 & 999 is 992. The lower bound is tested first, which also keeps 0 and negative
    // numbers away from the bit test.
    if (*sector < 512 || (*sector & (*sector - 1)) != 0)
      return error("sector size must be a power of two greater than or equal 512");
    auto [name, device] = TRY(parse_device(pieces[0]));
    return vmm_core::Block_device{std::move(name), std::move(device), *sector};
  }
  return error("format is 'name[@sector-size]' or 'name:device-name[@sector-size]'");
}

std::string print_block(const vmm_core::Block_device& value) {
  std::string out = print_device({value.name, value.host_device});
  if (value.sector_size) out += fmt::format("@{}", *value.sector_size);
  return out;
}

Result<vmm_core::Network_interface> parse_net(std::string_view text) {
  const auto pieces = text::split(text, '@');
  if (pieces.size() == 1) {
    auto [name, bridge] = TRY(parse_device(pieces[0]));
    return vmm_core::Network_interface{std::move(name), std::move(bridge), std::nullopt};
  }
  if (pieces.size() == 2) {
    // The address is parsed before the names, so when both are wrong its error is the one
    // reported.
    const Macaddr mac = TRY(Macaddr::of_string(pieces[1]));
    auto [name, bridge] = TRY(parse_device(pieces[0]));
    return vmm_core::Network_interface{std::move(name), std::move(bridge), mac};
  }
  return error("format is [name:]bridge[@mac]");
}

std::string print_net(const vmm_core::Network_interface& value) {
  std::string out = print_device({value.name, value.bridge});
  if (value.mac) out += fmt::format("@{}", value.mac->to_string());
  return out;
}

Result<Timestamp> parse_timestamp(std::string_view text) {
  if (auto t = timestamp_of_rfc3339(text)) return *t;
  // A bare date is completed to midnight UTC: "2024-05-01" is read as "2024-05-01T00:00:00-00:00".
  // A text that already has a time fails here again, because the scanner accepts nothing after the
  // offset.
  if (auto t = timestamp_of_rfc3339(std::string(text) + "T00:00:00-00:00")) return *t;
  return error("couldn't parse timestamp");
}

std::string print_timestamp(const Timestamp& value) { return rfc3339(value); }

Result<vmm_core::Path> parse_path(std::string_view text) { return vmm_core::Path::of_string(text); }

std::string print_path(const vmm_core::Path& value) {
  return fmt::format("{}", vmm_core::Name::make_of_path(value));
}

Result<vmm_core::Name> parse_name(std::string_view text) { return vmm_core::Name::of_string(text); }

std::string print_name(const vmm_core::Name& value) { return fmt::format("{}", value); }

// Reads exactly `count` decimal digits at `at`.
std::optional<int> fixed_digits(std::string_view text, std::size_t& at, std::size_t count) {
  // The position moves only on success; on failure it still points at the start of the field.
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += count;
  return value;
}

// Consumes one character if it is among the allowed ones, and otherwise leaves the position alone.
bool expect(std::string_view text, std::size_t& at, std::string_view allowed) {
  if (at >= text.size() || allowed.find(text[at]) == std::string_view::npos) return false;
  ++at;
  return true;
}

Result<std::string> parse_http_host(std::string_view text) {
  const auto pieces = text::split(text, '/');
  const bool shaped = (pieces.size() == 3 || (pieces.size() == 4 && pieces[3].empty())) &&
                      (pieces[0] == "http:" || pieces[0] == "https:") && pieces[1].empty();
  if (!shaped) return error("expected http[s]://hostname");
  if (pieces.size() == 4) text.remove_suffix(1);
  return std::string(text);
}

std::string print_http_host(const std::string& value) { return value; }

// A domain name whose labels follow the host-name rules: 1 to 63 letters,
// digits or "-", neither first nor last.
bool host_name(std::string_view text) {
  // One final dot, as in a fully qualified name, is dropped before the length and the labels are
  // checked. A second one would leave an empty label, which fails.
  if (text.ends_with('.')) text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  for (const std::string_view label : text::split(text, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
  }
  return true;
}

}  // namespace

Result<Remote> remote_host(std::int64_t default_port, std::string_view text) {
  std::vector<std::string_view> pieces = text::split(text, ':');
  std::int64_t port = default_port;
  std::string host(text);
  if (pieces.size() > 1) {
    const std::optional<std::int64_t> given = int_of_string(pieces.back());
    if (!given) return error("failed to parse port");
    port = *given;
    // Cuts off the last piece and its colon, keeping earlier colons: "::1:443" gives host "::1"
    // and port 443.
    host = std::string(text.substr(0, text.size() - pieces.back().size() - 1));
  }
  // The "-" needs its own test because a label may not begin with a hyphen. Dotted IPv4 addresses
  // already pass as host names, since labels may be all digits, so the address parser below
  // matters mainly for IPv6.
  if (host == "-" || host_name(host)) return Remote{std::move(host), port};
  asio::error_code ec;
  std::ignore = asio::ip::make_address(host, ec);
  if (ec) return error(fmt::format("{} is neither an IP address nor a host name: {}", host, ec.message()));
  return Remote{std::move(host), port};
}

std::string print_remote(const Remote& remote) { return fmt::format("remote {}:{}", remote.host, remote.port); }

std::optional<std::int64_t> int_of_string(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 1 && text[0] == '0') {
    switch (text[1]) {
      case 'x': case 'X': base = 16; break;
      case 'o': case 'O': base = 8; break;
      case 'b': case 'B': base = 2; break;
      default: break;
    }
    // Drops the prefix only when a base was recognised; "010" keeps its zero and is read as
    // decimal 10.
    if (base != 10) text.remove_prefix(2);
  }
  // Catches a lone sign or a bare prefix such as "0x". Underscores are skipped later on, but may
  // not come first.
  if (text.empty() || text[0] == '_') return std::nullopt;
  // Accumulated negatively, so that the smallest integer is representable.
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (const char c : text) {
    if (c == '_') continue;
    const int digit = digit_value(c);
    if (digit >= base) return std::nullopt;
    // Checks before multiplying, as signed overflow is undefined. Division rounds towards zero,
    // which gives the exact smallest value that still fits: in base 10, -922337203685477580 may be
    // followed by 8 but not by 9.
    if (value < (lowest + digit) / base) return std::nullopt;
    value = value * base - digit;
  }
  if (negative) return value;
  // The lowest integer has no positive counterpart, so negating it would overflow.
  if (value == lowest) return std::nullopt;
  return -value;
}

std::optional<Timestamp> timestamp_of_rfc3339(std::string_view text) {
  std::size_t at = 0;
  const auto year = fixed_digits(text, at, 4);
  if (!year || !expect(text, at, "-")) return std::nullopt;
  const auto month = fixed_digits(text, at, 2);
  if (!month || !expect(text, at, "-")) return std::nullopt;
  const auto day = fixed_digits(text, at, 2);
  if (!day || !expect(text, at, "Tt ")) return std::nullopt;
  const auto hour = fixed_digits(text, at, 2);
  if (!hour || !expect(text, at, ":")) return std::nullopt;
  const auto minute = fixed_digits(text, at, 2);
  if (!minute || !expect(text, at, ":")) return std::nullopt;
  const auto second = fixed_digits(text, at, 2);
  if (!second) return std::nullopt;
  // The fraction is kept to the millisecond, as the wire carries it; digits beyond it are dropped.
  std::int64_t millis = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t first = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == first) return std::nullopt;
    // Missing digits count as 0, so ".5" gives 500 and ".1239" gives 123.
    for (std::size_t i = 0; i < 3; ++i) millis = millis * 10 + (first + i < at ? text[first + i] - '0' : 0);
  }
  int offset_minutes = 0;  // "Z" is UTC
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at] == '-' ? -1 : 1;
    ++at;
    const auto off_hour = fixed_digits(text, at, 2);
    if (!off_hour || !expect(text, at, ":")) return std::nullopt;
    const auto off_minute = fixed_digits(text, at, 2);
    if (!off_minute || *off_hour > 23 || *off_minute > 59) return std::nullopt;
    // The sign covers hours and minutes together: "-05:30" is -330.
    offset_minutes = sign * (*off_hour * 60 + *off_minute);
  } else if (!expect(text, at, "Zz")) {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  // Building the date does not validate it. The ok() test below rejects days such as 30 February
  // and has to run before the conversion to sys_days.
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // A leap second reads as the last second of its minute.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const Timestamp local = std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
                          std::chrono::seconds(std::min(*second, 59)) + std::chrono::milliseconds(millis);
  // The offset says how far local time is ahead of UTC, so it is subtracted: 12:00+02:00 becomes
  // 10:00 UTC.
  return local - std::chrono::minutes(offset_minutes);
}

// The extern declarations in the header give these constants external linkage; a namespace-scope
// const would otherwise be private to this source file.
const Converter<Bridge_tap> bridge_tap_conv{parse_bridge_tap, print_bridge_tap};
const Converter<std::string> http_host_conv{parse_http_host, print_http_host};
const Converter<Device> device_conv{parse_device, print_device};
const Converter<vmm_core::Block_device> block_conv{parse_block, print_block};
const Converter<vmm_core::Network_interface> net_conv{parse_net, print_net};
const Converter<Timestamp> timestamp_conv{parse_timestamp, print_timestamp};
const Converter<vmm_core::Path> path_conv{parse_path, print_path};
const Converter<vmm_core::Name> name_conv{parse_name, print_name};

}  // namespace quorvel_client
