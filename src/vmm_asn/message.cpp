// One wire message: the header and the payload it carries.

#include <variant>

#include "overloaded.hpp"
#include "vmm_asn/grammar.hpp"

namespace vmm_asn {

namespace {

// Payload alternatives.
constexpr std::uint32_t kCommand = 0;
constexpr std::uint32_t kSuccess = 1;
constexpr std::uint32_t kFailure = 2;
constexpr std::uint32_t kData = 3;

}  // namespace

void der_header::encode(der::Writer& w, const vmm_commands::Header& h) {
  w.sequence([&] {
    der_version::encode(w, h.version);
    der_int64::encode(w, h.sequence);
    der_name::encode(w, h.name);
  });
}

Result<vmm_commands::Header> der_header::decode(der::Reader& r) {
  der::Reader s = TRY(r.sequence());
  vmm_commands::Header h;
  h.version = TRY(der_version::decode(s));
  h.sequence = TRY(der_int64::decode(s));
  h.name = TRY(der_name::decode(s));
  TRY(s.end());
  return h;
}

// REQUIRES: a Success payload passes der_success::encodable.
void der_payload::encode(der::Writer& w, const vmm_commands::Payload& p) {
  std::visit(Overloaded{
                 [&](const vmm_commands::Command& c) {
                   w.explicit_tag(kCommand, [&] { der_command::encode(w, c); });
                 },
                 [&](const vmm_commands::Success& s) {
                   w.explicit_tag(kSuccess, [&] { der_success::encode(w, s); });
                 },
                 [&](const vmm_commands::Failure& f) {
                   w.explicit_tag(kFailure, [&] { w.utf8(f.message); });
                 },
                 [&](const vmm_commands::Data& d) {
                   w.explicit_tag(kData, [&] { der_data::encode(w, d); });
                 },
             },
             p);
}

Result<vmm_commands::Payload> der_payload::decode(der::Reader& r) {
  auto [n, alt] = TRY(r.any_explicit());
  vmm_commands::Payload p;
  switch (n) {
    case kCommand: p = TRY(der_command::decode(alt)); break;
    case kSuccess: p = TRY(der_success::decode(alt)); break;
    case kFailure: p = vmm_commands::Failure{TRY(alt.utf8())}; break;
    case kData: p = TRY(der_data::decode(alt)); break;
    default: return der::unknown_alternative(n);
  }
  TRY(alt.end());
  return p;
}

void der_wire::encode(der::Writer& w, const vmm_commands::Wire& m) { encode(w, m.header, m.payload); }

void der_wire::encode(der::Writer& w, const vmm_commands::Header& h, const vmm_commands::Payload& p) {
  w.sequence([&] {
    der_header::encode(w, h);
    der_payload::encode(w, p);
  });
}

Result<vmm_commands::Wire> der_wire::decode(der::Reader& r) {
  der::Reader s = TRY(r.sequence());
  vmm_commands::Header header = TRY(der_header::decode(s));
  vmm_commands::Payload payload = TRY(der_payload::decode(s));
  TRY(s.end());
  return vmm_commands::Wire{std::move(header), std::move(payload)};
}

}  // namespace vmm_asn
