#pragma once
// The certificate minted for each remote run: the operator's CA material,
// the checks of a command against the CA's own policy, and a short-lived
// leaf carrying the command, signed by the CA key.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "keys.hpp"
#include "result.hpp"
#include "vmm_commands.hpp"
#include "vmm_core.hpp"
#include "x509.hpp"

namespace quorvel_client {

// A CA certificate, the certificates that follow it in its file, and its
// key.
struct Ca_material {
  x509::Certificate certificate;
  std::vector<x509::Certificate> chain;
  x509::Private_key key;
};

// The key file as a PEM private key and every PEM certificate of the
// certificate file (at least one: "no certificate found in FILE").
[[nodiscard]] Result<Ca_material> read_cert_key(const std::string& certificate_file, const std::string& key_file);

// Refuses, naming `file`, a certificate read from it whose public key
// OpenSSL cannot read.
[[nodiscard]] Result<void> readable_public_key(const x509::Certificate& certificate, const std::string& file);

// From 10 seconds ago to `span` from now. Throws std::invalid_argument
// "span too big - reached end of ptime" when the end lies past the last
// second a certificate can hold (9999-12-31T23:59:59Z).
x509::Validity timestamps(std::chrono::seconds span);

// `extensions` with the authority key identifier of `issuer_public_key` and
// the subject key identifier of `subject_public_key` (DER public keys), both
// not critical.
[[nodiscard]] Result<std::vector<x509::Extension>> key_ids(std::vector<x509::Extension> extensions,
                                                           const std::string& subject_public_key,
                                                           const std::string& issuer_public_key);

// The policy of the certificate's command extension when it holds a
// Policy_add; nothing without the extension or for another command.
[[nodiscard]] Result<std::optional<vmm_core::Policy>> extract_policy(const x509::Certificate& certificate);

// Whether `command` fits under `ca`'s own policy: a policy no larger, a
// unikernel the policy admits.
[[nodiscard]] Result<void> check_under_ca(const x509::Certificate& ca, const vmm_commands::Command& command);

// The extensions of a client certificate: client authentication, not a CA,
// digital signature and key encipherment, all critical.
std::vector<x509::Extension> client_extensions();

struct Minted {
  x509::Certificate leaf;
  std::vector<x509::Certificate> chain;  // the CA certificate, then its chain
  x509::Private_key key;
};

// A fresh key of `type` and a leaf for it named `cn`, valid for 300 seconds
// and carrying `command`, signed by the CA.
[[nodiscard]] Result<Minted> gen_cert(const Ca_material& ca, Key_type type, const std::string& cn,
                                      const vmm_commands::Command& command);

}  // namespace quorvel_client
