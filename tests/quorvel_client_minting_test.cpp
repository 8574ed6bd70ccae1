// The certificate minted for a remote run: the CA material, the checks
// against the CA's own policy, and the leaf with its validity, extensions
// and key identifiers; `openssl verify` judges the chains of every key type.

#include "minting.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "authority.hpp"
#include "support/certificates.hpp"
#include "support/files.hpp"
#include "support/outcome.hpp"
#include "support/solo5_config.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "vmm_asn.hpp"

namespace {

using namespace quorvel_client;
namespace vc = vmm_commands;
using test_support::outcome;

// Just the unikernel count and the memory vary between the policies built here; the other fields
// are fixed, so a comparison of two of them turns on those two numbers.
vmm_core::Policy policy(std::int64_t unikernels, std::int64_t memory) {
  return vmm_core::Policy{unikernels, {0}, memory, std::nullopt, {"service"}};
}

// Stands in wherever the command itself is not at issue: the policy cases below expect a CA with
// limits to admit it as well as one without.
const vc::Command info = vc::Unikernel_cmd{vc::Unikernel_info{}};

class QuorvelClientMinting : public ::testing::Test {
 protected:
  // The CA material of `ca`, with `further` after it.
  static Ca_material material(const test_support::Credential& ca, std::vector<x509::Certificate> further = {}) {
    // The key is rebuilt from its PEM text, so the material owns a key of its own and `ca`, which
    // is const, keeps its key. The dereference relies on that text parsing.
    return {ca.certificate, std::move(further), *x509::Private_key::of_pem(ca.key.to_pem())};
  }

  test_support::Temp_dir dir_;
};

TEST_F(QuorvelClientMinting, LeafHasItsWindowExtensionsAndKeyIdentifiers) {
  const auto root = test_support::mint_ca("root");
  const auto tenant = test_support::mint({.common_name = "tenant", .ca = true}, &root);
  // Floored because the certificate's times are compared as whole seconds: minted at 5.7 s past
  // the minute, the leaf starts at 55 s of the minute before, which an unfloored lower bound of
  // 55.7 s would reject. The upper bound needs no such rounding.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto minted = gen_cert(material(tenant, {root.certificate}), Key_type::P256, "web", info);
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(minted) << minted.error();
  const x509::Certificate& leaf = minted->leaf;
  EXPECT_EQ(leaf.common_name(), "web");
  EXPECT_EQ(leaf.issuer(), "CN=tenant");
  EXPECT_GE(leaf.not_before(), before - std::chrono::seconds(10));
  EXPECT_LE(leaf.not_before(), after - std::chrono::seconds(10));
  // The start lies ten seconds before minting, so 310 seconds in total leaves 300 from the moment
  // of minting.
  EXPECT_EQ(leaf.not_after() - leaf.not_before(), std::chrono::seconds(310));
  EXPECT_EQ(leaf.public_key_der(), minted->key.public_der());
  // The issuer comes first and its further certificates follow in their order. The size is
  // asserted because the next lines index both entries.
  ASSERT_EQ(minted->chain.size(), 2U);
  EXPECT_EQ(minted->chain[0].to_der(), tenant.certificate.to_der());
  EXPECT_EQ(minted->chain[1].to_der(), root.certificate.to_der());

  for (const x509::Extension& expected : client_extensions()) EXPECT_EQ(leaf.extension(expected.oid), expected);
  EXPECT_EQ(leaf.extension(vmm_asn::oid), command_extension(info));
  EXPECT_FALSE(leaf.extension(vmm_asn::oid)->critical);
  const auto authority = leaf.extension("2.5.29.35");
  const auto subject = leaf.extension("2.5.29.14");
  ASSERT_TRUE(authority && subject);
  // Both identifiers are recomputed from the keys: the authority's from the tenant that signed,
  // the subject's from the key made for the leaf. Swapping the two would go unnoticed if just
  // their presence were checked.
  EXPECT_EQ(authority, x509::authority_key_identifier(false, tenant.key.public_der()));
  EXPECT_EQ(subject, x509::subject_key_identifier(false, minted->key.public_der()));
  EXPECT_EQ(x509::verify_chain({root.certificate}, leaf, minted->chain, vmm_asn::oid), Result<void>());
}

TEST_F(QuorvelClientMinting, RefusesAMismatchedKeyAndWhatTheCaPolicyDoesNotAdmit) {
  const auto ca = test_support::mint_ca("ca");
  const auto other = test_support::mint_ca("other");
  // Starts from matching material and swaps in another CA's key, so the mismatch is the one thing
  // that can be refused.
  Ca_material mismatched = material(ca);
  mismatched.key = *x509::Private_key::of_pem(other.key.to_pem());
  EXPECT_EQ(outcome(gen_cert(mismatched, Key_type::Ed25519, "web", info)),
            "Public key of certificate doesn't match private key");

  const auto limited = test_support::mint(
      {.common_name = "tenant", .command = test_support::policy_add(policy(2, 1024)), .ca = true}, &ca);
  const auto big = test_support::solo5_config(2048);
  const struct {
    vc::Command command;
    // The expected outcome under the limited CA. For refusals it is taken from the policy check
    // itself, so gen_cert has to hand on that check's message unchanged.
    std::string limited;
  } cases[] = {
      {test_support::policy_add(policy(3, 1024)), outcome(vmm_core::Policy::is_smaller(policy(2, 1024), policy(3, 1024)))},
      {test_support::policy_add(policy(2, 512)), "ok"},
      {vc::Unikernel_cmd{vc::Unikernel_create{big}},
       outcome(vmm_core::Unikernel::fine_with_policy(policy(2, 1024), big))},
      {vc::Unikernel_cmd{vc::Unikernel_force_create{big}},
       outcome(vmm_core::Unikernel::fine_with_policy(policy(2, 1024), big))},
      {info, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(gen_cert(material(limited), Key_type::Ed25519, "x", c.command)), c.limited);
    // The same command under a CA without a policy must pass, which shows that a refusal above
    // comes from the policy and not from the command.
    EXPECT_EQ(outcome(gen_cert(material(ca), Key_type::Ed25519, "x", c.command)), "ok");
  }

  // A policy that cannot be parsed is an error, while an absent one gives nullopt, as the last
  // line of this test shows. Were the two treated alike, a damaged policy would count as no limit.
  // Even `info` is refused here.
  const auto broken = test_support::mint({.extension_value = "\x30\x00", .ca = true}, &ca);
  EXPECT_EQ(outcome(extract_policy(broken.certificate)), "couldn't parse quorvel extension in cert");
  EXPECT_EQ(outcome(gen_cert(material(broken), Key_type::Ed25519, "x", info)),
            "couldn't parse quorvel extension in cert");
  EXPECT_EQ(extract_policy(limited.certificate), policy(2, 1024));
  EXPECT_EQ(extract_policy(ca.certificate), std::nullopt);
}

TEST_F(QuorvelClientMinting, ReadCertKeyRefusesWhatIsNotItsKind) {
  const auto ca = test_support::mint_ca("ca");
  const auto pem = dir_.file("ca.pem");
  const auto key = dir_.file("ca.key");
  test_support::write_pem(pem, {ca.certificate});
  test_support::write_pem(key, ca.key);
  const auto read = read_cert_key(pem, key);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->certificate.to_der(), ca.certificate.to_der());
  EXPECT_TRUE(read->chain.empty());

  EXPECT_EQ(outcome(read_cert_key(key, key)), "no certificate found in " + key);
  // Replaces the good certificate, so the remaining calls all read one whose public key is not
  // understood.
  test_support::write_pem(pem, {test_support::with_unknown_key_algorithm(ca.certificate)});
  EXPECT_TRUE(outcome(read_cert_key(pem, key)).starts_with(pem + ": the certificate's public key: "))
      << outcome(read_cert_key(pem, key));
  // The certificate is still the one with the unknown algorithm, yet this error and the next
  // concern the key file: the key is read before the certificate's public key is judged.
  EXPECT_TRUE(outcome(read_cert_key(pem, pem)).starts_with(pem + ": reading a PEM private key")) << outcome(read_cert_key(pem, pem));
  EXPECT_TRUE(outcome(read_cert_key(pem, dir_.file("none"))).starts_with("open " + dir_.file("none")));
}

TEST_F(QuorvelClientMinting, TimestampsWindow) {
  const auto now = std::chrono::system_clock::now();
  const x509::Validity window = timestamps(std::chrono::seconds(300));
  EXPECT_EQ(window.not_after - window.not_before, std::chrono::seconds(310));
  // Nine seconds and not ten: the clock is read here before timestamps() reads it, and the start
  // is in whole seconds, so one second of leeway is left.
  EXPECT_LE(window.not_before, now - std::chrono::seconds(9));
  // 8000 years of 365 days from now end after the year 10000, beyond the four-digit year that a
  // certificate's time can hold.
  EXPECT_THROW(timestamps(std::chrono::hours(24 * 365 * 8000)), std::invalid_argument);
}

// `openssl verify` accepts the chain of a CA from generate and a leaf
// minted under it, for every key type.
TEST_F(QuorvelClientMinting, EveryKeyTypeMakesChainsOpensslAccepts) {
  for (const auto& [word, type] : key_types()) {
    const test_support::Temp_dir dir;
    // The file names below are relative, so they land in this iteration's own directory and one
    // key type's files cannot be taken for another's. Declared after `dir`, it is destroyed before
    // it.
    const test_support::Working_directory here(dir.path());
    ASSERT_EQ(generate("ca", "db", 10, "server", 5, type), Exit_status::Status_ok) << word;
    const auto ca = read_cert_key("cacert.pem", "ca.key");
    ASSERT_TRUE(ca) << ca.error();
    const auto minted = gen_cert(*ca, type, "web", info);
    ASSERT_TRUE(minted) << word << ": " << minted.error();
    test_support::write_image_file("leaf.pem", minted->leaf.to_pem());
    // One run judges two certificates against the CA: the leaf from gen_cert and the server's from
    // generate. The exit status is zero when both verify.
    const auto verified = subprocess::run("/usr/bin/openssl", {"verify", "-CAfile", "cacert.pem", "leaf.pem", "server.pem"});
    EXPECT_EQ(verified.status, 0) << word << ": " << verified.out << verified.err;
  }
}

}  // namespace
