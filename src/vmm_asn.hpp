#pragma once
// The DER encoding of every wire message, of the daemon's state dump and of
// the certificate extension that carries a command. Pure functions.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "der.hpp"
#include "result.hpp"
#include "vmm_commands.hpp"
#include "vmm_core.hpp"
#include "vmm_trie.hpp"

namespace vmm_asn {

// The DER bytes of one message. Fails only for the old listing replies of a
// unikernel with other than one CPU id.
[[nodiscard]] Result<std::string> wire_to_str(const vmm_commands::Header& header,
                                              const vmm_commands::Payload& payload);
// As wire_to_str, with images referred to rather than copied.
[[nodiscard]] Result<der::Pieces> wire_to_pieces(const vmm_commands::Header& header,
                                                 const vmm_commands::Payload& payload);
// One message of protocol version 5, decoded strictly.
[[nodiscard]] Result<vmm_commands::Wire> wire_of_str(std::string_view bytes);
// As wire_of_str, with images decoded in place: they share `owner`.
// REQUIRES: `owner` keeps `bytes` alive.
[[nodiscard]] Result<vmm_commands::Wire> wire_of_shared(const std::shared_ptr<const void>& owner,
                                                        std::string_view bytes);

using Unikernels = vmm_trie::Trie<vmm_core::Unikernel_config>;
using Policies = vmm_trie::Trie<vmm_core::Policy>;

std::string state_to_str(const Unikernels& unikernels, const Policies& policies);
// As state_to_str, with images referred to rather than copied.
der::Pieces state_to_pieces(const Unikernels& unikernels, const Policies& policies);
[[nodiscard]] Result<std::pair<Unikernels, Policies>> state_of_str(std::string_view bytes);

// 1.3.6.1.4.1.32473.42, dotted.
inline constexpr std::string_view oid = "1.3.6.1.4.1.32473.42";
std::string to_cert_extension(const vmm_commands::Command& command);
[[nodiscard]] Result<std::pair<vmm_commands::Version, vmm_commands::Command>> of_cert_extension(
    std::string_view bytes);

// The outer SEQUENCE of a buffer: {header length, content length}.
[[nodiscard]] Result<std::pair<std::size_t, std::size_t>> decode_seq_len(std::string_view bytes);
// The content bytes of the outer SEQUENCE.
[[nodiscard]] Result<std::string_view> seq_hd(std::string_view bytes);
// The protocol version of a message, read from its first bytes only.
[[nodiscard]] Result<vmm_commands::Version> decode_wire_version(std::string_view bytes);

}  // namespace vmm_asn
