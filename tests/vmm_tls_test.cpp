// The rules over client certificate chains, as tables over certificates
// minted here.

#include "vmm_tls.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/certificates.hpp"
#include "vmm_asn.hpp"

namespace {

using namespace vmm_commands;
using test_support::Certificate_spec;
using test_support::Credential;
using test_support::mint;
using test_support::policy_add;

// The policies minted here differ only in their unikernel count, so outcome can print that one
// number and still tell them apart.
vmm_core::Policy policy(std::int64_t unikernels) {
  return vmm_core::Policy{.unikernels = unikernels, .cpuids = {0}, .memory = 64, .block = std::nullopt, .bridges = {}};
}

// Asks for 32 of memory on cpuid 0, which is within the 64 and the cpuid that policy() grants.
Command create() {
  vmm_core::Unikernel_config config;
  config.image = "image";
  config.memory = 32;
  config.cpuids = {0};
  return Unikernel_cmd{Unikernel_create{config}};
}

// A command that a leaf may carry with or without a common name, so a case built on it turns on
// the chain's names and policies and not on the command.
const Command info = Unikernel_cmd{Unikernel_info{}};

// A certificate carrying `command` (if any) under the common name `name`
// (if any).
x509::Certificate cert(std::optional<std::string> name, std::optional<Command> command, bool critical = false) {
  return mint({.common_name = std::move(name), .command = std::move(command), .critical = critical}).certificate;
}

// Takes the extension's bytes as they are, so a certificate can carry a value that does not decode
// or that has bytes after the command.
x509::Certificate cert_with_value(std::optional<std::string> name, std::string value) {
  return mint({.common_name = std::move(name), .extension_value = std::move(value)}).certificate;
}

// The request's name and policies as text, or the error.
std::string outcome(const std::vector<x509::Certificate>& chain) {
  const auto request = vmm_tls::handle(chain);
  if (!request) return request.error();
  std::string text = request->name.to_string();
  // Policies are appended in the order the request holds them, so a case checks their order as
  // well. With b allowing 2 under a allowing 1, the text ends in "(a:b 2) (a 1)".
  for (const auto& [path, p] : request->policies) text += fmt::format(" ({} {})", path.to_string(), p.unikernels);
  return text;
}

TEST(VmmTlsTest, WorkedExample) {
  const vmm_core::Policy p = policy(3);
  // The leaf comes first and the root last. "Tenant" is lower-cased into the path, the root has no
  // extension and so adds neither label nor policy, and the name becomes "tenant:web".
  const std::vector<x509::Certificate> chain{cert("web", create()), cert("Tenant", policy_add(p)),
                                             cert("root", std::nullopt)};
  const auto request = vmm_tls::handle(chain);
  // Stops the test on an error, because the lines below dereference the request.
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->name.to_string(), "tenant:web");
  ASSERT_EQ(request->policies.size(), 1U);
  EXPECT_EQ(request->policies[0].first.to_string(), "tenant");
  EXPECT_EQ(request->policies[0].second, p);
  // The leaf's command must come through unchanged by the policies above it; the chain is not
  // refused or trimmed here.
  EXPECT_EQ(request->command, create());
  EXPECT_TRUE(is_current(request->version));
}

TEST(VmmTlsTest, ChainsGiveNamesAndPolicies) {
  // Shared by the cases that look at the leaf alone, where a correct chain always gives the path
  // "tenant" and one policy.
  const x509::Certificate tenant = cert("tenant", policy_add(policy(1)));
  const x509::Certificate bare_ca = cert("a", std::nullopt);
  struct Case {
    std::string what;
    std::vector<x509::Certificate> chain;
    std::string expected;
  };
  // A name prints as path, colon, label: ":web" is a label at the root, "tenant:" a path without
  // label. The path grows from the root end of the chain towards the leaf, so leaf x, then b, then
  // a gives a:b:x. Two cases fix the order of checks: a leaf that adds a policy without a name
  // fails on the name, and the same leaf with a name fails on the command.
  const std::vector<Case> cases{
      {"a leaf alone acts at the root", {cert("web", info)}, ":web"},
      {"an intermediate without extension adds no label", {cert("x", info), cert("b", policy_add(policy(2))), bare_ca},
       "b:x (b 2)"},
      {"two policy CAs give the deeper path first",
       {cert("x", info), cert("b", policy_add(policy(2))), cert("a", policy_add(policy(1)))},
       "a:b:x (a:b 2) (a 1)"},
      {"the leaf's common name is lower-cased", {cert("UPPER", info), tenant}, "tenant:upper (tenant 1)"},
      {"a leaf named . acts on the tenant path", {cert(".", info), tenant}, "tenant: (tenant 1)"},
      {"a leaf named : acts on the tenant path", {cert(":", info), tenant}, "tenant: (tenant 1)"},
      {"a leaf without name acts on the tenant path", {cert(std::nullopt, create()), tenant}, "tenant: (tenant 1)"},
      {"a critical command extension is read alike", {cert("web", info, true), cert("tenant", policy_add(policy(1)), true)},
       "tenant:web (tenant 1)"},
      {"an intermediate with another command",
       {cert("x", info), cert("b", Command{Block_cmd{Block_info{}}})},
       "unexpected wire " + pp(Command{Block_cmd{Block_info{}}})},
      {"a policy CA without common name", {cert("x", info), cert(std::nullopt, policy_add(policy(1)))},
       "policy add may not have an empty name"},
      {"a policy CA named by a path", {cert("x", info), cert("a:b", policy_add(policy(1)))},
       "invalid label (only [a-zA-Z0-9-.] allowed, 1 to 63 chars)"},
      {"a leaf named by a path", {cert("a:b", info), tenant},
       "invalid label (only [a-zA-Z0-9-.] allowed, 1 to 63 chars)"},
      {"a leaf without extension", {cert("x", std::nullopt), tenant},
       "leaf certificate does not contain an quorvel extension"},
      {"a leaf adding a policy", {cert("x", policy_add(policy(1))), tenant}, "unexpected command"},
      {"a leaf adding a policy without name", {cert(std::nullopt, policy_add(policy(1))), tenant},
       "policy add may not have an empty name"},
      {"a leaf removing a policy", {cert("x", Command{Policy_cmd{Policy_remove{}}})}, "unexpected command"},
      {"a leaf adding a console", {cert("x", Command{Console_cmd{Console_add{}}})}, "unexpected command"},
      {"a leaf adding statistics", {cert("x", Command{Stats_cmd{Stats_add{}}})}, "unexpected command"},
      {"a leaf removing statistics", {cert("x", Command{Stats_cmd{Stats_remove{}}})}, "unexpected command"},
      {"a leaf subscribing to a console", {cert("x", Command{Console_cmd{Console_subscribe{Count{1}}}})}, ":x"},
      {"a leaf listing inactive consoles", {cert("x", Command{Console_cmd{Console_list_inactive{}}})}, ":x"},
      {"a leaf subscribing to statistics", {cert("x", Command{Stats_cmd{Stats_subscribe{}}})}, ":x"},
      {"a leaf listing policies", {cert(std::nullopt, Command{Policy_cmd{Policy_info{}}})}, ":"},
      {"a leaf with a block command", {cert("disk", Command{Block_cmd{Block_add{10}}})}, ":disk"},
      {"a leaf whose extension does not decode, unnamed", {cert_with_value(std::nullopt, "\x30\x00")},
       "couldn't parse quorvel extension"},
      {"a leaf whose extension has a trailing byte, named",
       {cert_with_value("x", vmm_asn::to_cert_extension(info) + std::string(1, '\0'))}, "trailing bytes"},
      {"an empty chain", {}, "empty chain"},
  };
  // EXPECT keeps going after a mismatch, so one run reports each failing row by its description.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.chain), c.expected) << c.what;
}

TEST(VmmTlsTest, NineCertificatesPassAndTenAreTooMany) {
  // The leaf counts towards the limit: one leaf and eight CAs make the nine that still pass.
  std::vector<x509::Certificate> chain{cert("web", info)};
  // These CAs have no extension and so add no label, which is why the name stays ":web" however
  // many there are.
  for (int i = 0; i < 8; ++i) chain.push_back(cert("ca" + std::to_string(i), std::nullopt));
  EXPECT_EQ(outcome(chain), ":web");
  // The tenth certificate differs from the others only in its name, so the refusal can come from
  // the length alone.
  chain.push_back(cert("ca8", std::nullopt));
  EXPECT_EQ(outcome(chain), "certificate chain too long");
}

// cert_name has three results: an error, success without a name, and success with one. It is the
// command in the extension that decides whether a missing common name is an error.
TEST(VmmTlsTest, CertName) {
  struct Case {
    std::string what;
    x509::Certificate certificate;
    std::string expected;  // the name, "-" for none, or the error
  };
  // Taking a Block_cmd lets each row pass a bare alternative such as Block_info and have it
  // converted on the way in.
  const auto unnamed = [](Block_cmd c) { return cert(std::nullopt, Command{std::move(c)}); };
  // The name comes back as written: "A:B" is neither lower-cased nor refused as a label here,
  // whereas handle does both. A dump in the old form shares the error text of the new one, while
  // old set and old add have texts of their own.
  const std::vector<Case> cases{
      {"no extension: no name even with a common name", cert("x", std::nullopt), "-"},
      {"the common name is not checked", cert("A:B", info), "A:B"},
      {"a command that needs no name", cert(std::nullopt, info), "-"},
      {"block info needs no name", unnamed(Block_info{}), "-"},
      {"policy remove", cert(std::nullopt, Command{Policy_cmd{Policy_remove{}}}),
       "policy remove may not have an empty name"},
      {"block remove", unnamed(Block_remove{}), "block remove may not have an empty name"},
      {"block add", unnamed(Block_add{1}), "block add may not have an empty name"},
      {"block set", unnamed(Block_set{}), "block set may not have an empty name"},
      {"block dump", unnamed(Block_dump{}), "block dump may not have an empty name"},
      {"old block dump", unnamed(Old_block_dump{}), "block dump may not have an empty name"},
      {"old block set", unnamed(Old_block_set{}), "old block set may not have an empty name"},
      {"old block add", unnamed(Old_block_add{}), "old block add may not have an empty name"},
  };
  for (const Case& c : cases) {
    const auto name = vmm_tls::cert_name(c.certificate);
    // The inner optional is read only on success; "-" stands for a certificate that yields no
    // name.
    EXPECT_EQ(name ? name->value_or("-") : name.error(), c.expected) << c.what;
  }
}

TEST(VmmTlsTest, WireCommandOfCert) {
  // An absent extension has its own error alternative, apart from the text errors, so a caller can
  // treat it as a plain CA and not as a broken certificate.
  EXPECT_EQ(vmm_tls::wire_command_of_cert(cert("x", std::nullopt)).error(),
            vmm_tls::Extension_error(vmm_tls::Not_present{}));
  // A valid encoding with one byte more is refused, not read up to the end of the command.
  EXPECT_EQ(vmm_tls::wire_command_of_cert(cert_with_value("x", vmm_asn::to_cert_extension(info) + "x")).error(),
            vmm_tls::Extension_error(std::string("trailing bytes")));
  // The critical flag does not change how the value is read.
  const auto decoded = vmm_tls::wire_command_of_cert(cert("x", create(), true));
  ASSERT_TRUE(decoded);
  // The pair holds the version first and the command second.
  EXPECT_EQ(decoded->second, create());
}

TEST(VmmTlsTest, SeparateChain) {
  const x509::Certificate leaf = cert("leaf", info);
  const x509::Certificate a = cert("a", std::nullopt);
  const x509::Certificate b = cert("b", std::nullopt);
  // The input runs from the leaf upwards, but the intermediates come back from the root end down:
  // {leaf, b, a} gives leaf and {a, b}. Building a path label by label relies on that order.
  const auto separated = vmm_tls::separate_chain({leaf, b, a});
  ASSERT_TRUE(separated);
  EXPECT_EQ(separated->first.native(), leaf.native());
  ASSERT_EQ(separated->second.size(), 2U);
  EXPECT_EQ(separated->second[0].native(), a.native());
  EXPECT_EQ(separated->second[1].native(), b.native());
  // A leaf alone is a valid chain with no intermediates; only a chain without any certificate is
  // an error.
  EXPECT_TRUE(vmm_tls::separate_chain({leaf})->second.empty());
  EXPECT_EQ(vmm_tls::separate_chain({}).error(), "empty chain");
}

}  // namespace
