/*
 * Turns test specs into keys and signed certificates, raising an exception when a step fails so
 * that a test stops in its setup. `mint` does the work: it fills a template from the spec and
 * signs it with the issuer's key or the new key itself, and `mint_ca` goes through it. Other
 * functions collect such certificates into chains, write them as PEM or patch their DER bytes.
 */
#include "support/certificates.hpp"

#include <stdexcept>

#include "support/files.hpp"
#include "vmm_asn.hpp"

namespace test_support {

Credential mint(const Certificate_spec& spec, const Credential* issuer) {
  static std::uint64_t serial = 0;
  auto key = x509::Private_key::generate(spec.key_type);
  if (!key) throw std::runtime_error(key.error());
  x509::Certificate_template made;
  made.common_name = spec.common_name;
  made.serial = ++serial;
  made.not_before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - std::chrono::hours(1);
  // The lifetime counts from `not_before`, not from now: the default two hours leave about one,
  // and 30 minutes give a certificate that has already expired.
  made.not_after = made.not_before + spec.lifetime;
  made.ca = spec.ca;
  if (spec.command)
    made.extensions.push_back({std::string(vmm_asn::oid), spec.critical, vmm_asn::to_cert_extension(*spec.command)});
  // A spec with both a command and a value gets two extensions of the same OID, the command first.
  if (spec.extension_value) made.extensions.push_back({std::string(vmm_asn::oid), spec.critical, *spec.extension_value});
  made.extensions.insert(made.extensions.end(), spec.extensions.begin(), spec.extensions.end());
  // `signer` points into `key`, so the key is moved out only after signing.
  const x509::Issuer signer = issuer ? x509::Issuer{&issuer->certificate, &issuer->key} : x509::Issuer{nullptr, &*key};
  auto certificate = x509::sign(made, *key, signer, spec.hash);
  if (!certificate) throw std::runtime_error(certificate.error());
  return {std::move(*key), std::move(*certificate)};
}

Credential mint_ca(const std::string& common_name, x509::Key_type key_type) {
  return mint({.common_name = common_name, .ca = true, .key_type = key_type});
}

vmm_commands::Command policy_add(const vmm_core::Policy& policy) {
  return vmm_commands::Policy_cmd{vmm_commands::Policy_add{policy}};
}

std::vector<x509::Certificate> certificates(const std::vector<const Credential*>& credentials) {
  std::vector<x509::Certificate> out;
  for (const Credential* credential : credentials) out.push_back(credential->certificate);
  return out;
}

x509::Certificate with_unknown_key_algorithm(const x509::Certificate& certificate) {
  // The algorithm identifiers of the signature, the key and the signature
  // again, in this order.
  const std::string ed25519("\x06\x03\x2b\x65\x70", 5);
  std::string der = certificate.to_der();
  const auto signature = der.find(ed25519);
  // A failed first search is passed on as it is, since npos + 1 would wrap to 0.
  const auto key = signature == std::string::npos ? signature : der.find(ed25519, signature + 1);
  if (key == std::string::npos) throw std::invalid_argument("not an Ed25519 certificate");
  // Only the OID's last byte changes, 0x70 (112) to 0x63 (99), so the DER lengths around it still
  // hold.
  der[key + ed25519.size() - 1] = 0x63;
  auto changed = x509::Certificate::of_der(der);
  if (!changed) throw std::runtime_error(changed.error());
  return *changed;
}

void write_pem(const std::string& path, const std::vector<x509::Certificate>& certificates) {
  std::string pem;
  for (const x509::Certificate& certificate : certificates) pem += certificate.to_pem();
  write_image_file(path, pem);
}

void write_pem(const std::string& path, const x509::Private_key& key) { write_image_file(path, key.to_pem()); }

}  // namespace test_support
