/*
 * Issues X.509 certificates from signing requests and writes them as PEM files into the current
 * directory. For a request from outside, the command in it decides the extensions and the default
 * lifetime before sign does the issuing; generate calls sign directly, first for a self-signed CA
 * and then for a server certificate under it. The lasting state is in files: sign finishes its
 * checks on name and lifetime before it writes, then records the serial number, then stores the
 * certificate. Errors travel up as Result values until a subcommand logs them and returns a
 * failing exit status.
 */
#include "authority.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <initializer_list>

#include <fmt/format.h>

#include "files.hpp"
#include "log.hpp"
#include "minting.hpp"
#include "vmm_asn.hpp"

namespace quorvel_client {
namespace {

constexpr std::int64_t day = 86400;

// The extensions and default validity in days for a request's command.
struct Profile {
  std::vector<x509::Extension> extensions;
  std::int64_t days;
};

// Both paths check the command against the CA; a policy to be added must also be usable in itself.
// Adding a policy gives a CA certificate for 365 days, while other commands, the remaining policy
// commands included, give a client certificate for one day.
Result<Profile> profile(const x509::Certificate& ca, const vmm_commands::Command& command) {
  if (const auto* policy_cmd = std::get_if<vmm_commands::Policy_cmd>(&command)) {
    if (const auto* add = std::get_if<vmm_commands::Policy_add>(policy_cmd)) {
      TRY(add->policy.usable());
      TRY(check_under_ca(ca, command));
      return Profile{d_exts(), 365};
    }
  }
  TRY(check_under_ca(ca, command));
  return Profile{client_extensions(), 1};
}

// From now for `days` days, which must be at least one and end by the last
// second that a certificate can hold (9999-12-31T23:59:59Z).
Result<x509::Validity> validity(std::int64_t days) {
  using namespace std::chrono;
  if (days <= 0) return error(fmt::format("invalid validity of {} days, it must be at least one day", days));
  constexpr sys_seconds last = sys_days(year(9999) / December / 31) + hours(23) + minutes(59) + seconds(59);
  const auto now = floor<seconds>(system_clock::now());
  if (days > (last - now).count() / day)
    return error(fmt::format("invalid validity of {} days, it would end after 9999-12-31", days));
  return timestamps(seconds(days * day));
}

// The certificate is written to "<name>.pem" in the current directory and
// the name goes into a line of the database: a name from a request must not
// reach another directory, add a line or take over the CA's own files.
Result<void> check_output_name(const std::string& name) {
  const bool control = std::any_of(name.begin(), name.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xc3 would be negative and so below 0x20; without
    // the cast, names with accents would be refused.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || control)
    return error(fmt::format("the common name {:?} is not a plain file name", name));
  return {};
}

// The first test sees through links but needs files that exist. When it fails or says no, the
// normalized absolute paths decide, so "./ca.pem" and "ca.pem" match even before the file is
// there.
bool same_file(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  const fs::path absolute_a = fs::absolute(a, ec);
  const fs::path absolute_b = fs::absolute(b, ec);
  return absolute_a.lexically_normal() == absolute_b.lexically_normal();
}

// Compares the file that sign would write, not the bare name: the common name "ca" collides with a
// CA file "ca.pem".
Result<void> not_one_of(const std::string& name, std::initializer_list<std::string> files) {
  const std::string output = name + ".pem";
  for (const std::string& file : files)
    if (same_file(output, file)) return error(fmt::format("the certificate {} would replace {}", output, file));
  return {};
}

}  // namespace

std::vector<x509::Extension> d_exts(std::optional<int> path_length) {
  using enum x509::Key_usage;
  // The leading true marks an extension as critical; the second one in the basic constraints makes
  // this a CA.
  return {x509::basic_constraints(true, true, path_length),
          x509::key_usage(true, {Key_cert_sign, Crl_sign, Digital_signature, Content_commitment})};
}

std::vector<x509::Extension> server_extensions() {
  using enum x509::Key_usage;
  return {x509::extended_key_usage(true, {x509::Purpose::Server_auth}), x509::basic_constraints(true, false),
          x509::key_usage(true, {Digital_signature, Key_encipherment})};
}

Result<x509::Certificate> sign(const std::optional<std::string>& database, const std::optional<std::string>& name,
                               const x509::Certificate* ca, std::vector<x509::Extension> extensions,
                               const x509::Certificate* issuer, const x509::Private_key& key,
                               const x509::Signing_request& request, std::int64_t days) {
  const std::optional<std::string> chosen = name ? name : request.common_name();
  if (!chosen) return error("couldn't find name (no common name in CSR subject)");
  TRY(check_output_name(*chosen));
  if (database) TRY(not_one_of(*chosen, {*database}));
  const x509::Validity valid = TRY(validity(days));
  // The first key is the holder's, taken from the request, and the second the signer's.
  if (database) extensions = TRY(key_ids(std::move(extensions), TRY(request.public_key_der()), key.public_der()));
  x509::Certificate certificate = TRY(x509::issue(request, issuer, key, valid, extensions));
  // The record comes before the file: if the append fails, no certificate is written, while a
  // failure afterwards leaves a serial number on record without its file. The name stands last, so
  // spaces in it do not blur the serial number.
  if (database) TRY(append(*database, certificate.serial_hex() + " " + *chosen + "\n"));
  std::string pem = certificate.to_pem();
  // The new certificate has to come first, since a TLS chain runs from the leaf towards the root.
  if (ca != nullptr && !ca->self_signed()) pem += ca->to_pem();
  TRY(replace_file(*chosen + ".pem", pem));
  return certificate;
}

Result<x509::Certificate> sign_csr(const std::string& database, const x509::Certificate& ca,
                                   const x509::Private_key& key, const x509::Signing_request& request,
                                   std::optional<std::int64_t> days) {
  // A certificate signed with another key would name this CA as issuer but fail verification
  // against it.
  if (TRY(ca.public_key_der()) != key.public_der()) return error("Public key of certificate doesn't match private key");
  logs::app(log_source(), "signing certificate with subject {}", request.subject());
  Profile chosen;
  if (const Result<std::string> value = quorvel_extension(request); !value) {
    logs::warn(log_source(), "signing certificate without quorvel extension (e.g. host certificate)");
    chosen = Profile{server_extensions(), 365};
  } else {
    const auto [version, command] = TRY(vmm_asn::of_cert_extension(*value));
    chosen = TRY(profile(ca, command));
    logs::app(log_source(), "signing {}", vmm_commands::pp(command));
    chosen.extensions.push_back(command_extension(command));
  }
  // The CA is passed twice, once to be appended to the PEM file and once as issuer. Only the
  // extensions are moved out of the profile, so its days can still be read in the same call.
  return sign(database, std::nullopt, &ca, std::move(chosen.extensions), &ca, key, request,
              days.value_or(chosen.days));
}

Exit_status sign_main(const std::string& ca_file, const std::string& database, const std::string& key_file,
                      const std::string& request_file, std::optional<std::int64_t> days) {
  // The lambda gives TRY a function to return from, so a failure at any step lands in one place
  // and is logged once.
  const Result<x509::Certificate> signed_ = [&]() -> Result<x509::Certificate> {
    const x509::Certificate ca = TRY(x509::Certificate::of_pem(TRY(read_file(ca_file))));
    TRY(readable_public_key(ca, ca_file));
    const x509::Private_key key = TRY(x509::Private_key::of_pem(TRY(read_file(key_file))));
    const x509::Signing_request request = TRY(x509::Signing_request::of_pem(TRY(read_file(request_file))));
    // sign compares the output with the database alone, so the other two files are checked here. A
    // request without a common name passes this line and is refused in sign.
    if (const std::optional<std::string> name = request.common_name()) TRY(not_one_of(*name, {ca_file, key_file}));
    return sign_csr(database, ca, key, request, days);
  }();
  if (!signed_) {
    logs::err(log_source(), "error while signing: {}", signed_.error());
    return Exit_status::Cli_failed;
  }
  return Exit_status::Status_ok;
}

Exit_status generate(const std::string& ca_name, const std::string& database, std::int64_t days,
                     const std::string& server, std::int64_t server_days, Key_type type) {
  // The first failure ends the sequence, and nothing is rolled back: files written by earlier
  // steps stay.
  const Result<void> generated = [&]() -> Result<void> {
    const x509::Private_key ca_key = TRY(priv_key(type, ca_name));
    const x509::Signing_request ca_request = TRY(x509::Signing_request::create(ca_name, {}, ca_key));
    // Without an issuer the CA signs itself, and without a database it gets neither key
    // identifiers nor a recorded serial number.
    const x509::Certificate ca =
        TRY(sign(std::nullopt, "cacert", nullptr, d_exts(), nullptr, ca_key, ca_request, days));
    const x509::Private_key server_key = TRY(priv_key(type, server));
    const x509::Signing_request server_request = TRY(x509::Signing_request::create(server, {}, server_key));
    // The CA is the issuer here but is not passed for appending, so the server's file holds its
    // own certificate only.
    TRY(sign(database, std::nullopt, nullptr, server_extensions(), &ca, ca_key, server_request, server_days));
    return {};
  }();
  if (!generated) {
    logs::err(log_source(), "error while generating: {}", generated.error());
    return Exit_status::Cli_failed;
  }
  return Exit_status::Status_ok;
}

}  // namespace quorvel_client
