#pragma once
// Keys and certificates minted by tests: CAs, tenants' CAs carrying
// policies, and leaves carrying commands, as the TLS endpoint expects them.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "vmm_commands.hpp"
#include "x509.hpp"

namespace test_support {

struct Credential {
  x509::Private_key key;
  x509::Certificate certificate;
};

struct Certificate_spec {
  std::optional<std::string> common_name{};
  // Carried in the command extension.
  std::optional<vmm_commands::Command> command{};
  // The extension's value bytes as they are, instead of a command.
  std::optional<std::string> extension_value{};
  bool critical = false;
  // Further extensions, after the command extension.
  std::vector<x509::Extension> extensions{};
  bool ca = false;
  x509::Key_type key_type = x509::Key_type::Ed25519;
  std::optional<x509::Hash> hash{};
  // Valid from an hour before now for `lifetime` after that.
  std::chrono::seconds lifetime{std::chrono::hours(2)};
};

// A fresh key and its certificate, signed by `issuer` or else by itself.
// Throws on failure.
Credential mint(const Certificate_spec& spec, const Credential* issuer = nullptr);

// A CA that signs with its own certificate, for chains.
Credential mint_ca(const std::string& common_name, x509::Key_type key_type = x509::Key_type::Ed25519);

// `certificate` with the algorithm of its public key changed to one that
// OpenSSL does not know (1.3.101.99 for Ed25519's 1.3.101.112); nothing else
// changes, so its signature no longer verifies. REQUIRES: an Ed25519
// certificate. Throws on failure.
x509::Certificate with_unknown_key_algorithm(const x509::Certificate& certificate);

// A `Policy_add` command.
vmm_commands::Command policy_add(const vmm_core::Policy& policy);

// The certificates of `credentials`, in order.
std::vector<x509::Certificate> certificates(const std::vector<const Credential*>& credentials);

// Writes the PEM of `certificates` to `path`; throws on failure.
void write_pem(const std::string& path, const std::vector<x509::Certificate>& certificates);
void write_pem(const std::string& path, const x509::Private_key& key);

}  // namespace test_support
