#include "vmm_asn.hpp"

#include <cstdint>
#include <limits>
#include <variant>

#include "vmm_asn/grammar.hpp"

namespace vmm_asn {

namespace {

constexpr std::uint8_t kSequenceOctet = 0x30;
constexpr std::uint8_t kIndefiniteLength = 0x80;

std::uint8_t octet(std::string_view bytes, std::size_t pos) { return static_cast<std::uint8_t>(bytes[pos]); }

// Byte strings from this size on are images, which encodings refer to
// rather than copy.
constexpr std::size_t kBorrowFrom = 64 * 1024;

}  // namespace

Result<std::string> wire_to_str(const vmm_commands::Header& header, const vmm_commands::Payload& payload) {
  if (const auto* success = std::get_if<vmm_commands::Success>(&payload)) TRY(der_success::encodable(*success));
  der::Writer writer;
  der_wire::encode(writer, header, payload);
  return writer.finish();
}

Result<der::Pieces> wire_to_pieces(const vmm_commands::Header& header, const vmm_commands::Payload& payload) {
  if (const auto* success = std::get_if<vmm_commands::Success>(&payload)) TRY(der_success::encodable(*success));
  der::Writer writer(kBorrowFrom);
  der_wire::encode(writer, header, payload);
  return writer.finish_pieces();
}

Result<vmm_commands::Wire> wire_of_str(std::string_view bytes) {
  TRY(decode_wire_version(bytes));
  return decode_strict<der_wire>(bytes);
}

Result<vmm_commands::Wire> wire_of_shared(const std::shared_ptr<const void>& owner, std::string_view bytes) {
  TRY(decode_wire_version(bytes));
  return decode_whole<der_wire>(der::Reader(bytes, owner));
}

std::string state_to_str(const Unikernels& unikernels, const Policies& policies) {
  return encode<der_state>(der_state::Value{unikernels, policies});
}

der::Pieces state_to_pieces(const Unikernels& unikernels, const Policies& policies) {
  der::Writer writer(kBorrowFrom);
  der_state::encode(writer, der_state::Value{unikernels, policies});
  return writer.finish_pieces();
}

Result<std::pair<Unikernels, Policies>> state_of_str(std::string_view bytes) {
  return decode_strict<der_state>(bytes);
}

std::string to_cert_extension(const vmm_commands::Command& command) {
  der::Writer writer;
  der_cert_extension::encode(writer, vmm_commands::current_version, command);
  return writer.finish();
}

Result<std::pair<vmm_commands::Version, vmm_commands::Command>> of_cert_extension(std::string_view bytes) {
  return decode_strict<der_cert_extension>(bytes);
}

// Only the outer frame is looked at, so that a message of another protocol
// version is recognised before its contents are decoded. The length octets
// need not be minimal here; the full decode that follows is strict.
Result<std::pair<std::size_t, std::size_t>> decode_seq_len(std::string_view bytes) {
  if (bytes.size() <= 2) return error("buffer too short");
  if (octet(bytes, 0) != kSequenceOctet) return error("not a sequence");
  const std::uint8_t first = octet(bytes, 1);
  std::size_t header = 2;
  std::size_t content = first;
  if (first == kIndefiniteLength) return error("indefinite length");
  if (first > kIndefiniteLength) {
    const std::size_t octets = first & 0x7F;
    if (bytes.size() - 2 <= octets) return error("data too short");
    content = 0;
    for (std::size_t i = 0; i < octets; ++i) {
      // A length beyond what a size can hold is longer than any buffer.
      if (content > (std::numeric_limits<std::size_t>::max() >> 8)) return error("buffer too small");
      content = (content << 8) | octet(bytes, 2 + i);
    }
    header = octets + 2;
  }
  if (bytes.size() - header < content) return error("buffer too small");
  return std::pair{header, content};
}

Result<std::string_view> seq_hd(std::string_view bytes) {
  const auto [header, content] = TRY(decode_seq_len(bytes));
  return bytes.substr(header, content);
}

Result<vmm_commands::Version> decode_wire_version(std::string_view bytes) {
  const std::string_view wire = TRY(seq_hd(bytes));
  const std::string_view header = TRY(seq_hd(wire));
  der::Reader reader(header);
  return der_version::decode(reader);
}

}  // namespace vmm_asn
