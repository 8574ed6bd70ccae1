#pragma once
// Private keys of every type the client makes, the command extension of
// certificates and requests, and the signing requests that carry a command
// for a certificate authority to sign.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exit_status.hpp"
#include "result.hpp"
#include "vmm_commands.hpp"
#include "x509.hpp"

namespace quorvel_client {

enum class Key_type { Rsa2048, Rsa4096, Ed25519, P256, P384, P521 };

// The words of --key-type with their types, in the order the manual lists
// them.
const std::vector<std::pair<std::string, Key_type>>& key_types();

[[nodiscard]] Result<x509::Private_key> gen_key(Key_type type);

// The command extension holding `command` at the current protocol version,
// not critical.
x509::Extension command_extension(const vmm_commands::Command& command);

// The key in the file `<cn>.key` of the current directory, or else a new key
// of `type` written there with mode 0400. A symbolic link or anything but a
// regular file at that name is refused.
[[nodiscard]] Result<x509::Private_key> priv_key(Key_type type, const std::string& cn);

// A request for the subject of the single common name `cn`, whose only
// requested extension is the command extension of `command`.
[[nodiscard]] Result<x509::Signing_request> csr(const x509::Private_key& key, const std::string& cn,
                                                const vmm_commands::Command& command);

// The value bytes of the request's command extension, critical or not.
[[nodiscard]] Result<std::string> quorvel_extension(const x509::Signing_request& request);

// Writes the key (when there is none yet) and `<cn>.req`, the request
// carrying `command`, in the current directory; logs a failure.
Exit_status write_csr(Key_type type, const std::string& cn, const vmm_commands::Command& command);

}  // namespace quorvel_client
