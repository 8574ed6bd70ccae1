#pragma once
// The rules that turn a client's certificate chain into one remote request:
// the leaf carries the command and names its target, the intermediate CA
// certificates carry the tenants' policies and, with their common names,
// the path under which the tenant acts. Pure functions over certificates.

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "result.hpp"
#include "vmm_commands.hpp"
#include "vmm_core.hpp"
#include "x509.hpp"

namespace vmm_tls {

// The certificate has no command extension.
struct Not_present {
  friend bool operator==(Not_present, Not_present) = default;
};
using Extension_error = std::variant<Not_present, std::string>;

// (path, policy), the pair of the intermediate nearest the leaf first.
using Policy_list = std::vector<std::pair<vmm_core::Path, vmm_core::Policy>>;

struct Request {
  vmm_core::Name name;
  Policy_list policies;
  vmm_commands::Version version;
  vmm_commands::Command command;
  friend bool operator==(const Request&, const Request&) = default;
};

// The most certificates a chain may hold.
inline constexpr std::size_t max_chain = 9;

// The largest certificate message a TLS handshake carries. A create's image
// travels inside the client's leaf, so the whole of it is allowed.
inline constexpr std::size_t max_certificate_message = (std::size_t{1} << 24) - 1;

// The version and command of the certificate's command extension,
// critical or not.
[[nodiscard]] std::expected<std::pair<vmm_commands::Version, vmm_commands::Command>, Extension_error>
wire_command_of_cert(const x509::Certificate& certificate);

// The common name, nothing when the certificate has no command extension or
// its command needs no name, or an error for a command that needs one.
[[nodiscard]] Result<std::optional<std::string>> cert_name(const x509::Certificate& certificate);

// (leaf, the other certificates nearest the root first), or "empty chain".
[[nodiscard]] Result<std::pair<x509::Certificate, std::vector<x509::Certificate>>> separate_chain(
    const std::vector<x509::Certificate>& chain);

// (the tenant path, its policies) from the intermediates, nearest the root
// first.
[[nodiscard]] Result<std::pair<vmm_core::Path, Policy_list>> extract_policies(
    const std::vector<x509::Certificate>& intermediates);

// The request of a chain, leaf first.
[[nodiscard]] Result<Request> handle(const std::vector<x509::Certificate>& chain);

}  // namespace vmm_tls
