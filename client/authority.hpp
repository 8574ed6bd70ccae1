#pragma once
// A small certificate authority: a self-signed CA with a server certificate
// for the TLS endpoint, and the signing of requests into tenants' CA
// certificates, command certificates and server certificates. Issued
// certificates are recorded in a database file of serial numbers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exit_status.hpp"
#include "keys.hpp"
#include "result.hpp"
#include "x509.hpp"

namespace quorvel_client {

// The extensions of a CA certificate, all critical: a CA (with the path
// length when given) that signs certificates and revocation lists, digital
// signature and content commitment.
std::vector<x509::Extension> d_exts(std::optional<int> path_length = std::nullopt);

// The extensions of a server certificate: server authentication, not a CA,
// digital signature and key encipherment, all critical.
std::vector<x509::Extension> server_extensions();

// Issues the request for `days` days under the subject of `issuer` (none:
// the request's own) with `key`. With a database file, the key identifiers
// join `extensions` and the serial number and name are appended to it. The
// certificate goes to "<name>.pem" (name: `name`, else the request's common
// name), followed by `ca` when that is given and not self-signed. A name
// that is not a plain file name (no "/", no control characters, not "." or
// ".."), a file that would be the database, and a validity of less than a
// day or past what a certificate time here can hold (2262-04-11, the end
// of the system clock) are refused before anything is written.
[[nodiscard]] Result<x509::Certificate> sign(const std::optional<std::string>& database,
                                             const std::optional<std::string>& name, const x509::Certificate* ca,
                                             std::vector<x509::Extension> extensions,
                                             const x509::Certificate* issuer, const x509::Private_key& key,
                                             const x509::Signing_request& request, std::int64_t days);

// Chooses the extensions and default validity by the command the request
// carries, checks the command against the CA's own policy and signs the
// request with the command re-encoded in it. `key` must be the key of `ca`.
[[nodiscard]] Result<x509::Certificate> sign_csr(const std::string& database, const x509::Certificate& ca,
                                                 const x509::Private_key& key, const x509::Signing_request& request,
                                                 std::optional<std::int64_t> days);

// The subcommand sign: reads the CA certificate, its key and the request,
// whose certificate file may not be either of the first two.
Exit_status sign_main(const std::string& ca_file, const std::string& database, const std::string& key_file,
                      const std::string& request_file, std::optional<std::int64_t> days);

// The subcommand generate: the CA "<ca_name>.key" and cacert.pem, and a
// server key and certificate recorded in the database.
Exit_status generate(const std::string& ca_name, const std::string& database, std::int64_t days,
                     const std::string& server, std::int64_t server_days, Key_type type);

}  // namespace quorvel_client
