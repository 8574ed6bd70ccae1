/*
 * Converts MAC addresses between raw bytes, text and Macaddr; both parsers return an error rather
 * than a partly filled address, and of_string() accepts what to_string() writes.
 */
#include "macaddr.hpp"

#include <optional>

namespace {

std::optional<std::uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

}  // namespace

Result<Macaddr> Macaddr::of_octets(std::string_view octets) {
  if (octets.size() != 6) return error("MAC is exactly 6 bytes");
  Bytes bytes;
  for (std::size_t i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(octets[i]);
  return Macaddr(bytes);
}

// Walks the text once, one group per byte: "a-B-0c-1-2-3" gives 0a:0b:0c:01:02:03.
Result<Macaddr> Macaddr::of_string(std::string_view text) {
  const auto fail = [&] { return error("invalid MAC address: " + std::string(text)); };
  Bytes bytes;
  std::size_t pos = 0;
  char separator = 0;  // fixed by the first separator: "a:b-c" is refused
  for (std::size_t group = 0; group < 6; ++group) {
    if (group > 0) {
      // The end test comes first, so text[pos] is never read past the view.
      if (pos == text.size() || (text[pos] != ':' && text[pos] != '-')) return fail();
      if (separator == 0) separator = text[pos];
      if (text[pos] != separator) return fail();
      ++pos;
    }
    unsigned value = 0;
    std::size_t digits = 0;
    // Two digits at most keep value within 255, so the cast below loses nothing. A third digit
    // stays at pos, where the next separator test or the final end test refuses it.
    while (pos < text.size() && digits < 2) {
      const auto d = hex_digit(text[pos]);
      if (!d) break;
      value = value * 16 + *d;
      ++digits;
      ++pos;
    }
    if (digits == 0) return fail();
    bytes[group] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return fail();
  return Macaddr(bytes);
}

std::string Macaddr::to_octets() const { return std::string(bytes_.begin(), bytes_.end()); }

std::string Macaddr::to_string() const {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", bytes_[0], bytes_[1], bytes_[2],
                     bytes_[3], bytes_[4], bytes_[5]);
}
