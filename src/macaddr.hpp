#pragma once
// Ethernet MAC addresses.

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "result.hpp"

class Macaddr {
 public:
  using Bytes = std::array<std::uint8_t, 6>;

  explicit Macaddr(Bytes bytes) : bytes_(bytes) {}

  // Exactly six bytes, else "MAC is exactly 6 bytes".
  [[nodiscard]] static Result<Macaddr> of_octets(std::string_view octets);
  // Six hexadecimal groups of one or two digits separated by ":" or "-".
  [[nodiscard]] static Result<Macaddr> of_string(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  std::string to_octets() const;
  // Six two-digit lower-case hexadecimal groups separated by ":".
  std::string to_string() const;

  friend bool operator==(const Macaddr&, const Macaddr&) = default;
  friend auto operator<=>(const Macaddr&, const Macaddr&) = default;

 private:
  Bytes bytes_;
};

template <>
struct fmt::formatter<Macaddr> : fmt::formatter<std::string_view> {
  auto format(const Macaddr& m, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(m.to_string(), ctx);
  }
};
