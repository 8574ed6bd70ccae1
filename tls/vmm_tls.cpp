/*
 * Turns a certificate chain into a request: the command in the leaf, the name it acts on and the
 * policies that its intermediates add. The chain is split into leaf and intermediates, which are
 * then walked from the far end of the chain towards the leaf, those with an extension each adding
 * a label to the path and a policy to the list. The leaf's common name completes that path, and
 * its command must be of a kind that a leaf may carry. Signatures and validity dates are not
 * examined here; the chain is taken as given.
 */
#include "vmm_tls.hpp"

#include <algorithm>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logs.hpp"
#include "overloaded.hpp"
#include "vmm_asn.hpp"

namespace vmm_tls {
namespace {

using namespace vmm_commands;

// Built on first use, so it doesn't depend on the order in which static objects of different
// source files are initialised.
const logs::Source& log_source() {
  static const logs::Source source("vmm_tls");
  return source;
}

// The error of a command that acts on a name and so needs one.
std::optional<std::string_view> empty_name_error(const Command& command) {
  if (const auto* policy = std::get_if<Policy_cmd>(&command)) {
    if (std::holds_alternative<Policy_add>(*policy)) return "policy add may not have an empty name";
    if (std::holds_alternative<Policy_remove>(*policy)) return "policy remove may not have an empty name";
    return std::nullopt;
  }
  if (const auto* block = std::get_if<Block_cmd>(&command)) {
    return std::visit(
        [](const auto& c) -> std::optional<std::string_view> {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, Block_remove>) return "block remove may not have an empty name";
          if constexpr (std::is_same_v<T, Block_add>) return "block add may not have an empty name";
          if constexpr (std::is_same_v<T, Block_set>) return "block set may not have an empty name";
          if constexpr (std::is_same_v<T, Block_dump> || std::is_same_v<T, Old_block_dump>)
            return "block dump may not have an empty name";
          if constexpr (std::is_same_v<T, Old_block_set>) return "old block set may not have an empty name";
          if constexpr (std::is_same_v<T, Old_block_add>) return "old block add may not have an empty name";
          // Block commands not listed above may go without a name.
          return std::nullopt;
        },
        *block);
  }
  // The other command families have no such rule: a nameless leaf with a Unikernel_cmd passes, and
  // handle then names it by the path alone.
  return std::nullopt;
}

// What a leaf may ask for: policies enter only through the intermediates,
// and consoles and statistics sources are registered by the daemons alone.
bool allowed_for_leaf(const Command& command) {
  // There is no catch-all case, so a new command family doesn't compile until it is decided here
  // whether a leaf may carry it.
  return std::visit(Overloaded{
                        [](const Unikernel_cmd&) { return true; },
                        [](const Block_cmd&) { return true; },
                        [](const Console_cmd& c) {
                          return std::holds_alternative<Console_subscribe>(c) ||
                                 std::holds_alternative<Console_list_inactive>(c);
                        },
                        [](const Stats_cmd& c) { return std::holds_alternative<Stats_subscribe>(c); },
                        [](const Policy_cmd& c) { return std::holds_alternative<Policy_info>(c); },
                    },
                    command);
}

}  // namespace

// Absence is kept apart from a decoding failure because callers treat them differently:
// extract_policies skips a certificate without the extension, while handle refuses such a leaf.
std::expected<std::pair<Version, Command>, Extension_error> wire_command_of_cert(
    const x509::Certificate& certificate) {
  const auto extension = certificate.extension(vmm_asn::oid);
  if (!extension) return std::unexpected(Not_present{});
  auto decoded = vmm_asn::of_cert_extension(extension->value);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return std::move(*decoded);
}

Result<std::optional<std::string>> cert_name(const x509::Certificate& certificate) {
  const auto extension = certificate.extension(vmm_asn::oid);
  // Without the extension even an existing common name is ignored.
  if (!extension) return std::nullopt;
  // A common name is returned before the extension is decoded, so a malformed extension in a named
  // certificate is reported only by wire_command_of_cert.
  if (auto common_name = certificate.common_name()) return common_name;
  const auto decoded = vmm_asn::of_cert_extension(extension->value);
  if (!decoded) return error("couldn't parse quorvel extension");
  if (const auto needed = empty_name_error(decoded->second)) return error(std::string(*needed));
  return std::nullopt;
}

Result<std::pair<x509::Certificate, std::vector<x509::Certificate>>> separate_chain(
    const std::vector<x509::Certificate>& chain) {
  // Must come first: front() and rend() - 1 are not valid on an empty vector.
  if (chain.empty()) return error("empty chain");
  // Reverses the chain and drops its first element: {leaf, tenant, root} gives leaf and {root,
  // tenant}. A chain of one gives no intermediates.
  return std::pair(chain.front(), std::vector<x509::Certificate>(chain.rbegin(), chain.rend() - 1));
}

Result<std::pair<vmm_core::Path, Policy_list>> extract_policies(const std::vector<x509::Certificate>& intermediates) {
  vmm_core::Path path = vmm_core::Path::root();
  Policy_list policies;
  for (const x509::Certificate& certificate : intermediates) {
    auto decoded = wire_command_of_cert(certificate);
    if (!decoded) {
      // Such a certificate adds neither a label nor a policy, so a plain root leaves the path
      // unchanged.
      if (std::holds_alternative<Not_present>(decoded.error())) continue;
      return error(std::get<std::string>(std::move(decoded).error()));
    }
    const auto* policy = std::get_if<Policy_cmd>(&decoded->second);
    const auto* add = policy ? std::get_if<Policy_add>(policy) : nullptr;
    // Null both for another command family and for a Policy_cmd other than Policy_add; either one
    // refuses the whole chain.
    if (add == nullptr) return error(fmt::format("unexpected wire {}", decoded->second));
    const auto name = TRY(cert_name(certificate));
    if (!name) return error("policy add may not have an empty name");
    path = path.append(TRY(vmm_core::Label::of_string(*name)));
    // The path already includes this certificate's own label. Inserting at the front puts the
    // deepest first: labels a, then b, give the policy for a and b together, followed by the one
    // for a.
    policies.insert(policies.begin(), {path, add->policy});
  }
  return std::pair(std::move(path), std::move(policies));
}

Result<Request> handle(const std::vector<x509::Certificate>& chain) {
  // The limit counts the leaf as well and is applied before anything is decoded.
  if (chain.size() > max_chain) return error("certificate chain too long");
  auto [leaf, intermediates] = TRY(separate_chain(chain));
  auto [path, policies] = TRY(extract_policies(intermediates));
  const auto common_name = TRY(cert_name(leaf));
  vmm_core::Name name;
  // A missing name, "." and ":" all stand for the path itself and never reach Label::of_string.
  // Under the path tenant, "web" names web below tenant, while "." names tenant.
  if (!common_name || *common_name == "." || *common_name == ":")
    name = vmm_core::Name::make_of_path(path);
  else
    name = vmm_core::Name::make(path, TRY(vmm_core::Label::of_string(*common_name)));
  // Subjects are gathered only when the message will be logged.
  if (logs::enabled(logs::Level::Debug)) {
    std::vector<std::string> subjects;
    for (const x509::Certificate& certificate : intermediates) subjects.push_back(certificate.subject());
    logs::debug(log_source(), "name is {} leaf is {}, chain {}", name, leaf.subject(),
                fmt::join(subjects, " -> "));
  }
  // A leaf without the extension gets this far, because cert_name reports that case as no name and
  // not as an error.
  auto decoded = wire_command_of_cert(leaf);
  if (!decoded) {
    if (std::holds_alternative<Not_present>(decoded.error()))
      return error("leaf certificate does not contain an quorvel extension");
    return error(std::get<std::string>(std::move(decoded).error()));
  }
  // The version is the leaf's own; those decoded from the intermediates are dropped.
  auto [version, command] = std::move(*decoded);
  if (!allowed_for_leaf(command)) return error("unexpected command");
  return Request{std::move(name), std::move(policies), version, std::move(command)};
}

}  // namespace vmm_tls
