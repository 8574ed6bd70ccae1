#pragma once
// The productions of the wire grammar, one struct each: `encode` writes a
// model value, `decode` reads one back (old revisions are only decoded).
// Encoders never fail: whatever can be refused is checked before writing.
// Internal to vmm_asn.

#include <cstdint>
#include <string>

#include "der.hpp"
#include "result.hpp"
#include "timestamp.hpp"
#include "vmm_commands.hpp"
#include "vmm_core.hpp"
#include "vmm_trie.hpp"

namespace vmm_asn {

// Decodes one value of production G from the start of what `reader` reads;
// bytes after it give "trailing bytes".
template <typename G>
[[nodiscard]] auto decode_whole(der::Reader reader) -> decltype(G::decode(std::declval<der::Reader&>())) {
  auto value = G::decode(reader);
  if (!value) return value;
  if (auto end = reader.end(); !end) return std::unexpected(std::move(end).error());
  return value;
}

// The same from the start of `bytes`.
template <typename G>
[[nodiscard]] auto decode_strict(std::string_view bytes) -> decltype(G::decode(std::declval<der::Reader&>())) {
  return decode_whole<G>(der::Reader(bytes));
}

// The DER bytes of one value of production G.
template <typename G, typename T>
std::string encode(const T& value) {
  der::Writer writer;
  G::encode(writer, value);
  return writer.finish();
}

// Scalars.
struct der_int {
  static void encode(der::Writer& w, std::int64_t v);
  [[nodiscard]] static Result<std::int64_t> decode(der::Reader& r);
};
struct der_int64 {  // 8 bytes big-endian in an OCTET STRING
  static void encode(der::Writer& w, std::int64_t v);
  [[nodiscard]] static Result<std::int64_t> decode(der::Reader& r);
};
struct der_int32 {
  static void encode(der::Writer& w, std::int32_t v);
  [[nodiscard]] static Result<std::int32_t> decode(der::Reader& r);
};
struct der_version {
  static void encode(der::Writer& w, vmm_commands::Version v);
  [[nodiscard]] static Result<vmm_commands::Version> decode(der::Reader& r);
};
struct der_name {
  static void encode(der::Writer& w, const vmm_core::Name& n);
  [[nodiscard]] static Result<vmm_core::Name> decode(der::Reader& r);
};
struct der_mac {
  static void encode(der::Writer& w, const Macaddr& m);
  [[nodiscard]] static Result<Macaddr> decode(der::Reader& r);
};
struct der_time {
  static void encode(der::Writer& w, Timestamp t);
  [[nodiscard]] static Result<Timestamp> decode(der::Reader& r);
};
struct der_timeval {
  static void encode(der::Writer& w, const vmm_core::Timeval& t);
  [[nodiscard]] static Result<vmm_core::Timeval> decode(der::Reader& r);
};
// An OCTET STRING holding an image: a view sharing the input where the
// Reader has an owner, else a copy.
struct der_image {
  static void encode(der::Writer& w, const vmm_core::Image& i) { w.octet_string(i.view()); }
  [[nodiscard]] static Result<vmm_core::Image> decode(der::Reader& r);
};

// Messages.
struct der_header {
  static void encode(der::Writer& w, const vmm_commands::Header& h);
  [[nodiscard]] static Result<vmm_commands::Header> decode(der::Reader& r);
};
struct der_payload {
  static void encode(der::Writer& w, const vmm_commands::Payload& p);
  [[nodiscard]] static Result<vmm_commands::Payload> decode(der::Reader& r);
};
struct der_wire {
  static void encode(der::Writer& w, const vmm_commands::Wire& m);
  // The same bytes without first gathering the parts into a Wire (a payload may hold an image).
  static void encode(der::Writer& w, const vmm_commands::Header& h, const vmm_commands::Payload& p);
  [[nodiscard]] static Result<vmm_commands::Wire> decode(der::Reader& r);
};

// Commands and policies.
struct der_command {
  static void encode(der::Writer& w, const vmm_commands::Command& c);
  [[nodiscard]] static Result<vmm_commands::Command> decode(der::Reader& r);
};
struct der_policy {
  static void encode(der::Writer& w, const vmm_core::Policy& p);
  [[nodiscard]] static Result<vmm_core::Policy> decode(der::Reader& r);
};

// Unikernel configurations, arguments and listings.
struct der_typ {
  static void encode(der::Writer& w, vmm_core::Typ t);
  [[nodiscard]] static Result<vmm_core::Typ> decode(der::Reader& r);
};
struct der_fail_behaviour {
  static void encode(der::Writer& w, const vmm_core::Fail_behaviour& f);
  [[nodiscard]] static Result<vmm_core::Fail_behaviour> decode(der::Reader& r);
};
struct der_config {
  static void encode(der::Writer& w, const vmm_core::Unikernel_config& c);
  [[nodiscard]] static Result<vmm_core::Unikernel_config> decode(der::Reader& r);
};
struct der_config_v0 {
  [[nodiscard]] static Result<vmm_core::Unikernel_config> decode(der::Reader& r);
};
struct der_config_v1 {
  [[nodiscard]] static Result<vmm_core::Unikernel_config> decode(der::Reader& r);
};
struct der_config_v2 {
  [[nodiscard]] static Result<vmm_core::Unikernel_config> decode(der::Reader& r);
};
struct der_config_v3 {
  [[nodiscard]] static Result<vmm_core::Unikernel_config> decode(der::Reader& r);
};
struct der_config_v4 {
  [[nodiscard]] static Result<vmm_core::Unikernel_config> decode(der::Reader& r);
};
struct der_arguments {
  static void encode(der::Writer& w, const vmm_core::Unikernel_arguments& a);
  [[nodiscard]] static Result<vmm_core::Unikernel_arguments> decode(der::Reader& r);
};
struct der_arguments_v0 {
  [[nodiscard]] static Result<vmm_core::Unikernel_arguments> decode(der::Reader& r);
};
struct der_arguments_v1 {
  [[nodiscard]] static Result<vmm_core::Unikernel_arguments> decode(der::Reader& r);
};
struct der_info {
  static void encode(der::Writer& w, const vmm_core::Unikernel_listing& l);
  [[nodiscard]] static Result<vmm_core::Unikernel_listing> decode(der::Reader& r);
};
// The old listing forms: written only for a listing with exactly one CPU id
// (check with `encodable` first).
struct der_info_v4 {
  [[nodiscard]] static Result<void> encodable(const vmm_core::Unikernel_listing& l);
  static void encode(der::Writer& w, const vmm_core::Unikernel_listing& l);
  [[nodiscard]] static Result<vmm_core::Unikernel_listing> decode(der::Reader& r);
};
struct der_info_v5 {
  [[nodiscard]] static Result<void> encodable(const vmm_core::Unikernel_listing& l);
  static void encode(der::Writer& w, const vmm_core::Unikernel_listing& l);
  [[nodiscard]] static Result<vmm_core::Unikernel_listing> decode(der::Reader& r);
};

// Success replies and data items.
struct der_success {
  // Fails only for old listing replies that cannot be written.
  [[nodiscard]] static Result<void> encodable(const vmm_commands::Success& s);
  static void encode(der::Writer& w, const vmm_commands::Success& s);
  [[nodiscard]] static Result<vmm_commands::Success> decode(der::Reader& r);
};
struct der_data {
  static void encode(der::Writer& w, const vmm_commands::Data& d);
  [[nodiscard]] static Result<vmm_commands::Data> decode(der::Reader& r);
};
struct der_rusage {
  static void encode(der::Writer& w, const vmm_core::Rusage& u);
  [[nodiscard]] static Result<vmm_core::Rusage> decode(der::Reader& r);
};
// Written as [1] IMPLICIT inside a statistics record.
struct der_kinfo_mem {
  static void encode(der::Writer& w, const vmm_core::Kinfo_mem& m);
  [[nodiscard]] static Result<vmm_core::Kinfo_mem> decode(der::Reader& r);
};
struct der_ifdata {
  static void encode(der::Writer& w, const vmm_core::Ifdata& i);
  [[nodiscard]] static Result<vmm_core::Ifdata> decode(der::Reader& r);
};

// The state dump and the certificate extension.
struct der_state {
  using Value = std::pair<vmm_trie::Trie<vmm_core::Unikernel_config>, vmm_trie::Trie<vmm_core::Policy>>;
  static void encode(der::Writer& w, const Value& s);
  [[nodiscard]] static Result<Value> decode(der::Reader& r);
};
struct der_cert_extension {
  using Value = std::pair<vmm_commands::Version, vmm_commands::Command>;
  static void encode(der::Writer& w, const Value& e);
  // The same bytes without first copying the command into a Value.
  static void encode(der::Writer& w, vmm_commands::Version v, const vmm_commands::Command& c);
  [[nodiscard]] static Result<Value> decode(der::Reader& r);
};

}  // namespace vmm_asn
