// The scalar encodings every production is built from.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vmm_asn/grammar.hpp"

namespace vmm_asn {

namespace {

// The exact length der_int64 writes and the least it accepts when reading.
constexpr std::size_t kInt64Octets = 8;
// The only version number that is written, and the only one der_version::decode accepts.
constexpr std::int64_t kWireVersion = 5;

}  // namespace

// An INTEGER takes as many octets as its value needs, unlike der_int64, which has a fixed length.
void der_int::encode(der::Writer& w, std::int64_t v) { w.integer(v); }

Result<std::int64_t> der_int::decode(der::Reader& r) { return r.integer(); }

// Writes the value as an OCTET STRING of eight octets, highest first. The cast to unsigned makes
// the shifts independent of the sign: -1 becomes eight octets of 0xFF.
void der_int64::encode(der::Writer& w, std::int64_t v) {
  std::array<char, kInt64Octets> bytes;
  const auto u = static_cast<std::uint64_t>(v);
  // For v = 258, i = 6 shifts by 8 and gives 1, i = 7 shifts by 0 and gives 2, and the six octets
  // before them are 0.
  for (std::size_t i = 0; i < kInt64Octets; ++i)
    bytes[i] = static_cast<char>((u >> (8 * (kInt64Octets - 1 - i))) & 0xFF);
  w.octet_string(std::string_view(bytes.data(), bytes.size()));
}

// The first eight octets carry the value; octets after them are ignored.
Result<std::int64_t> der_int64::decode(der::Reader& r) {
  const std::string bytes = TRY(r.octet_string());
  if (bytes.size() < kInt64Octets)
    return error(fmt::format("int64: expected 8 bytes, got {}", bytes.size()));
  std::uint64_t u = 0;
  // Each char is cast to an unsigned octet first; a plain char of 0x80 or more could be negative
  // and would set all the higher bits. Octets 1 and 2 at the end give (1 << 8) | 2 = 258.
  for (std::size_t i = 0; i < kInt64Octets; ++i) u = (u << 8) | static_cast<std::uint8_t>(bytes[i]);
  return static_cast<std::int64_t>(u);
}

void der_int32::encode(der::Writer& w, std::int32_t v) { w.integer(v); }

// Only the low 32 bits are meaningful: a wider INTEGER is truncated, not refused.
Result<std::int32_t> der_int32::decode(der::Reader& r) {
  const std::int64_t v = TRY(r.integer());
  // For example 4294967297 (2^32 + 1) becomes 1, and 2147483648 (2^31) becomes -2147483648.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

// The argument is ignored: whatever version is passed, the same number goes out.
void der_version::encode(der::Writer& w, vmm_commands::Version) { w.integer(kWireVersion); }

Result<vmm_commands::Version> der_version::decode(der::Reader& r) {
  const std::int64_t v = TRY(r.integer());
  // The number is shown in hex as unsigned, so 6 is reported as 0x6 and -1 as sixteen F digits.
  if (v != kWireVersion)
    return error(fmt::format("unknown version number 0x{:X}", static_cast<std::uint64_t>(v)));
  return vmm_commands::Version::AV5;
}

void der_name::encode(der::Writer& w, const vmm_core::Name& n) { w.utf8(n.to_string()); }

Result<vmm_core::Name> der_name::decode(der::Reader& r) {
  const std::string text = TRY(r.utf8());
  // The text must also pass Name::of_string, whose error is returned as it is.
  return vmm_core::Name::of_string(text);
}

void der_mac::encode(der::Writer& w, const Macaddr& m) {
  const auto& bytes = m.bytes();
  w.octet_string(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The length is not checked here; of_octets decides, and its message gets a prefix.
Result<Macaddr> der_mac::decode(der::Reader& r) {
  const std::string bytes = TRY(r.octet_string());
  auto mac = Macaddr::of_octets(bytes);
  if (!mac) return error("bad mac address: Macaddr: " + mac.error());
  return *mac;
}

void der_time::encode(der::Writer& w, Timestamp t) { w.generalized_time(t); }

Result<Timestamp> der_time::decode(der::Reader& r) { return r.generalized_time(); }

void der_timeval::encode(der::Writer& w, const vmm_core::Timeval& t) {
  w.sequence([&] {
    der_int64::encode(w, t.seconds);
    der_int::encode(w, t.microseconds);
  });
}

Result<vmm_core::Image> der_image::decode(der::Reader& r) {
  const std::string_view bytes = TRY(r.octet_string_view());
  // With an owner the image is built from the owner and a view into its buffer. Without one,
  // nothing is known to keep the viewed bytes alive, so they are copied into a string.
  if (r.owner() != nullptr) return vmm_core::Image(*r.owner(), bytes);
  return vmm_core::Image(std::string(bytes));
}

// The two parts use different encodings: seconds in the eight-octet form, microseconds as INTEGER.
Result<vmm_core::Timeval> der_timeval::decode(der::Reader& r) {
  der::Reader s = TRY(r.sequence());
  vmm_core::Timeval t;
  t.seconds = TRY(der_int64::decode(s));
  t.microseconds = TRY(der_int::decode(s));
  TRY(s.end());
  return t;
}

}  // namespace vmm_asn
