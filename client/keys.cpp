/*
 * Makes private keys or loads them from the current directory, and builds signing requests that
 * carry a command as a certificate extension. priv_key and write_csr both go through read_key and
 * write_key, so a key already on disk wins and the requested type counts only when a new key is
 * made. write_csr collects its fallible steps in one lambda, whose single result is then logged
 * and turned into an exit status.
 */
#include "keys.hpp"

#include <unistd.h>

#include <optional>
#include <utility>

#include "files.hpp"
#include "log.hpp"
#include "vmm_asn.hpp"

namespace quorvel_client {

const std::vector<std::pair<std::string, Key_type>>& key_types() {
  static const std::vector<std::pair<std::string, Key_type>> types{
      {"rsa2048", Key_type::Rsa2048}, {"rsa4096", Key_type::Rsa4096}, {"ed25519", Key_type::Ed25519},
      {"p256", Key_type::P256},       {"p384", Key_type::P384},       {"p521", Key_type::P521},
  };
  return types;
}

Result<x509::Private_key> gen_key(Key_type type) {
  switch (type) {
    case Key_type::Rsa2048: return x509::Private_key::generate(x509::Key_type::Rsa, 2048);
    case Key_type::Rsa4096: return x509::Private_key::generate(x509::Key_type::Rsa, 4096);
    case Key_type::Ed25519: return x509::Private_key::generate(x509::Key_type::Ed25519);
    case Key_type::P256: return x509::Private_key::generate(x509::Key_type::P256);
    case Key_type::P384: return x509::Private_key::generate(x509::Key_type::P384);
    case Key_type::P521: return x509::Private_key::generate(x509::Key_type::P521);
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return error("unknown key type");
}

x509::Extension command_extension(const vmm_commands::Command& command) {
  return {std::string(vmm_asn::oid), false, vmm_asn::to_cert_extension(command)};
}

namespace {

// The key in `file`, nothing when there is none.
Result<std::optional<x509::Private_key>> read_key(const std::string& file) {
  // A failed read is passed on as an error, while an absent file gives an empty optional; only the
  // latter lets the callers make a new key.
  const std::optional<std::string> pem = TRY(read_regular_file(file));
  if (!pem) return std::nullopt;
  // A file that is there but does not parse is an error too, never treated as absent, so no new
  // key is generated for a name already taken.
  Result<x509::Private_key> key = x509::Private_key::of_pem(*pem);
  if (!key) return error(file + ": " + key.error());
  return std::move(*key);
}

Result<void> write_key(const std::string& file, const x509::Private_key& key) {
  logs::info(log_source(), "creating new {} key {}", key.type_name(), file);
  // Created read-only for the owner, never widened first.
  return write_new_file(file, key.to_pem(), 0400);
}

}  // namespace

Result<x509::Private_key> priv_key(Key_type type, const std::string& cn) {
  const std::string file = cn + ".key";
  // The type of an existing key is not compared with `type`: asking for P256 where the file holds
  // an RSA key returns the RSA key.
  if (std::optional<x509::Private_key> key = TRY(read_key(file))) return std::move(*key);
  x509::Private_key key = TRY(gen_key(type));
  TRY(write_key(file, key));
  return key;
}

Result<x509::Signing_request> csr(const x509::Private_key& key, const std::string& cn,
                                  const vmm_commands::Command& command) {
  return x509::Signing_request::create(cn, {command_extension(command)}, key);
}

Result<std::string> quorvel_extension(const x509::Signing_request& request) {
  std::optional<x509::Extension> found = request.extension(vmm_asn::oid);
  if (!found) return error("couldn't find quorvel extension in CSR");
  return std::move(found->value);
}

Exit_status write_csr(Key_type type, const std::string& cn, const vmm_commands::Command& command) {
  // A failed run leaves no key behind: the request is made before a new
  // key is written, and a new key goes again when the request cannot be.
  const auto written = [&]() -> Result<void> {
    const std::string key_file = cn + ".key";
    std::optional<x509::Private_key> existing = TRY(read_key(key_file));
    // Decides both whether the key is written and whether it may be removed later, so a key that
    // was there before the run is never unlinked.
    const bool fresh = !existing;
    const x509::Private_key key = fresh ? TRY(gen_key(type)) : std::move(*existing);
    const x509::Signing_request request = TRY(csr(key, cn, command));
    if (fresh) TRY(write_key(key_file, key));
    // Kept in a variable instead of going through TRY, which would return before the new key could
    // be removed. The error reported stays that of replace_file, whatever unlink does.
    Result<void> saved = replace_file(cn + ".req", request.to_pem());
    if (!saved && fresh) ::unlink(key_file.c_str());
    return saved;
  }();
  if (!written) {
    logs::err(log_source(), "error while creating CSR: {}", written.error());
    return Exit_status::Cli_failed;
  }
  return Exit_status::Status_ok;
}

}  // namespace quorvel_client
