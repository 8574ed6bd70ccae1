/*
 * Loads the operator's CA material and mints from it a client certificate that carries one
 * command. gen_cert ties the parts together: it refuses a CA key that does not fit its certificate
 * and a command beyond the CA's policy, and only then makes a key, a request and the signed leaf.
 * The extension list grows on the way, since the key identifiers need the public key taken from
 * the request.
 */
#include "minting.hpp"

#include "files.hpp"
#include "vmm_tls.hpp"

namespace quorvel_client {

Result<Ca_material> read_cert_key(const std::string& certificate_file, const std::string& key_file) {
  const std::string key_pem = TRY(read_file(key_file));
  Result<x509::Private_key> key = x509::Private_key::of_pem(key_pem);
  if (!key) return error(key_file + ": " + key.error());
  const std::string pem = TRY(read_file(certificate_file));
  Result<std::vector<x509::Certificate>> certificates = x509::Certificate::list_of_pem(pem);
  if (!certificates) return error(certificate_file + ": " + certificates.error());
  if (certificates->empty()) return error("no certificate found in " + certificate_file);
  // Copied out before the erase below removes it from the list. A file with certificates a, b, c
  // gives a as the certificate and b, c as the chain, so the CA's own certificate must come first.
  x509::Certificate first = certificates->front();
  TRY(readable_public_key(first, certificate_file));
  certificates->erase(certificates->begin());
  return Ca_material{std::move(first), std::move(*certificates), std::move(*key)};
}

Result<void> readable_public_key(const x509::Certificate& certificate, const std::string& file) {
  if (const Result<std::string> key = certificate.public_key_der(); !key) return error(file + ": " + key.error());
  return {};
}

x509::Validity timestamps(std::chrono::seconds span) {
  using namespace std::chrono;
  constexpr auto last = sys_days(year(9999) / December / 31) + hours(23) + minutes(59) + seconds(59);
  const auto now = time_point_cast<seconds>(system_clock::now());
  // The span is compared with the room left instead of adding it first, so a huge span cannot
  // overflow the sum. A span that ends exactly at the last second passes.
  if (span > last - now) throw std::invalid_argument("span too big - reached end of ptime");
  // A verifier whose clock runs up to 10 seconds behind still finds the certificate valid. A span
  // of 300 gives a window of 310 seconds.
  return {now - seconds(10), now + span};
}

Result<std::vector<x509::Extension>> key_ids(std::vector<x509::Extension> extensions,
                                             const std::string& subject_public_key,
                                             const std::string& issuer_public_key) {
  extensions.push_back(TRY(x509::authority_key_identifier(false, issuer_public_key)));
  extensions.push_back(TRY(x509::subject_key_identifier(false, subject_public_key)));
  return extensions;
}

Result<std::optional<vmm_core::Policy>> extract_policy(const x509::Certificate& certificate) {
  const auto found = vmm_tls::wire_command_of_cert(certificate);
  if (!found) {
    // Only a missing extension counts as "no policy"; one that fails to parse is an error, so that
    // an unreadable restriction is not mistaken for none.
    if (std::holds_alternative<vmm_tls::Not_present>(found.error())) return std::nullopt;
    return error("couldn't parse quorvel extension in cert");
  }
  const auto* policy_cmd = std::get_if<vmm_commands::Policy_cmd>(&found->second);
  if (policy_cmd == nullptr) return std::nullopt;
  const auto* add = std::get_if<vmm_commands::Policy_add>(policy_cmd);
  if (add == nullptr) return std::nullopt;
  return add->policy;
}

Result<void> check_under_ca(const x509::Certificate& ca, const vmm_commands::Command& command) {
  const std::optional<vmm_core::Policy> policy = TRY(extract_policy(ca));
  // A CA without a policy of its own restricts nothing, so every command passes.
  if (!policy) return {};
  if (const auto* policy_cmd = std::get_if<vmm_commands::Policy_cmd>(&command)) {
    // The CA's policy is the first argument and the requested one the second; swapped, the check
    // would ask whether the CA's policy fits under the command's.
    if (const auto* add = std::get_if<vmm_commands::Policy_add>(policy_cmd))
      return vmm_core::Policy::is_smaller(*policy, add->policy);
    return {};
  }
  // A null config means that the command has none to hold against the policy, and it passes.
  if (const vmm_core::Unikernel_config* config = vmm_commands::create_config(command))
    return vmm_core::Unikernel::fine_with_policy(*policy, *config);
  return {};
}

std::vector<x509::Extension> client_extensions() {
  using enum x509::Key_usage;
  return {x509::extended_key_usage(true, {x509::Purpose::Client_auth}), x509::basic_constraints(true, false),
          x509::key_usage(true, {Digital_signature, Key_encipherment})};
}

Result<Minted> gen_cert(const Ca_material& ca, Key_type type, const std::string& cn,
                        const vmm_commands::Command& command) {
  const std::string ca_public_key = ca.key.public_der();
  // Both sides are DER public keys, compared byte for byte. A leaf signed by another key would not
  // verify against this certificate. This and the policy check come before any key is generated.
  if (TRY(ca.certificate.public_key_der()) != ca_public_key) return error("Public key of certificate doesn't match private key");
  TRY(check_under_ca(ca.certificate, command));
  x509::Private_key key = TRY(gen_key(type));
  std::vector<x509::Extension> extensions = client_extensions();
  extensions.push_back(command_extension(command));
  const x509::Signing_request request = TRY(x509::Signing_request::create(cn, extensions, key));
  const x509::Validity validity = timestamps(std::chrono::seconds(300));
  // The identifiers are added after the request was made, so the request lacks them and the leaf
  // gets them through the list passed to issue.
  extensions = TRY(key_ids(std::move(extensions), TRY(request.public_key_der()), ca_public_key));
  x509::Certificate leaf = TRY(x509::issue(request, &ca.certificate, ca.key, validity, extensions));
  // The leaf's size depends on the command it carries, so the limit is checked on the finished DER
  // encoding.
  if (leaf.to_der().size() > vmm_tls::max_certificate_message) return error("certificate too big for TLS");
  std::vector<x509::Certificate> chain{ca.certificate};
  chain.insert(chain.end(), ca.chain.begin(), ca.chain.end());
  return Minted{std::move(leaf), std::move(chain), std::move(key)};
}

}  // namespace quorvel_client
