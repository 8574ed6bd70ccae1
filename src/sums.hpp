#pragma once
// Sums of figures that clients choose: MB of memory, MB of block storage.
// In 64 bits two such figures may already overflow, which C++ leaves
// undefined and which once let a large sum pass for a negative one. A Sum is
// exact whatever the figures and their order: it is kept in 128 bits, which
// fewer than 2^64 figures of 64 bits cannot overflow. A sum that 64 bits
// cannot hold is over every limit.

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace sums {

class Sum {
 public:
  constexpr Sum() = default;
  // A single figure is a sum.
  constexpr Sum(std::int64_t figure) : total_(figure) {}  // NOLINT(google-explicit-constructor)

  constexpr Sum& operator+=(const Sum& other) {
    total_ += other.total_;
    return *this;
  }
  friend constexpr Sum operator+(Sum a, const Sum& b) { return a += b; }
  friend constexpr Sum operator-(Sum a, const Sum& b) {
    a.total_ -= b.total_;
    return a;
  }
  friend constexpr bool operator==(const Sum&, const Sum&) = default;

  // Whether 64 bits hold the sum.
  constexpr bool countable() const { return smallest <= total_ && total_ <= largest; }
  // Whether the sum is countable and at most `limit`.
  constexpr bool within(std::int64_t limit) const { return countable() && total_ <= limit; }
  // The sum as an integer field of a metric, held to 0 .. 2^63 - 1: where
  // such fields are read, they are signed 64-bit integers.
  constexpr std::uint64_t reported() const {
    if (total_ < 0) return 0;
    return static_cast<std::uint64_t>(total_ > largest ? largest : total_);
  }

  friend struct fmt::formatter<Sum>;

 private:
  static constexpr __int128 smallest = std::numeric_limits<std::int64_t>::min();
  static constexpr __int128 largest = std::numeric_limits<std::int64_t>::max();
  __int128 total_ = 0;
};

}  // namespace sums

// In decimal, the whole sum.
template <>
struct fmt::formatter<sums::Sum> : fmt::formatter<__int128> {
  auto format(const sums::Sum& sum, fmt::format_context& ctx) const {
    return fmt::formatter<__int128>::format(sum.total_, ctx);
  }
};
