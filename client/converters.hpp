#pragma once
// Readers of the option values that carry structure: each converter parses
// an argument text into a value or an error text (reported for the option
// concerned) and prints a value for the manual.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "builders.hpp"
#include "result.hpp"
#include "timestamp.hpp"
#include "vmm_core.hpp"

namespace quorvel_client {

template <typename T>
struct Converter {
  Result<T> (*parse)(std::string_view text);
  std::string (*print)(const T& value);
};

// Decimal, or with the prefix 0x, 0o or 0b; an optional sign and "_"
// separators; nothing on overflow or any other text.
std::optional<std::int64_t> int_of_string(std::string_view text);

// RFC 3339, leniently: "T", "t" or a space between date and time, optional
// fractional seconds (dropped), "Z", "z" or a numeric offset.
std::optional<Timestamp> timestamp_of_rfc3339(std::string_view text);

// HOST[:PORT] of --destination: the last ":" separates the port, so an IPv6
// address needs one; the host is "-", an IP address or a host name.
[[nodiscard]] Result<Remote> remote_host(std::int64_t default_port, std::string_view text);
// "remote HOST:PORT"
std::string print_remote(const Remote& remote);

using Bridge_tap = std::pair<std::string, std::string>;
using Device = std::pair<std::string, std::optional<std::string>>;

extern const Converter<Bridge_tap> bridge_tap_conv;
// "http://HOST" or "https://HOST", a trailing "/" dropped.
extern const Converter<std::string> http_host_conv;
extern const Converter<Device> device_conv;
extern const Converter<vmm_core::Block_device> block_conv;
extern const Converter<vmm_core::Network_interface> net_conv;
extern const Converter<Timestamp> timestamp_conv;
extern const Converter<vmm_core::Path> path_conv;
extern const Converter<vmm_core::Name> name_conv;

}  // namespace quorvel_client
