// The X.509 layer: keys of every type, signing, extensions, names and the
// PEM and DER forms.

#include "x509.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "support/certificates.hpp"
#include "vmm_asn.hpp"

namespace {

using test_support::mint;
using x509::Certificate;
using x509::Hash;
using x509::Key_type;

TEST(X509Test, EveryKeyTypeSignsAndSurvivesPem) {
  for (const Key_type type : {Key_type::Rsa, Key_type::Ed25519, Key_type::P256}) {
    const auto ca = test_support::mint_ca("root", type);
    const auto leaf = mint({.common_name = "leaf"}, &ca);
    EXPECT_EQ(leaf.certificate.common_name(), "leaf");
    EXPECT_EQ(leaf.certificate.signature_hash(), type == Key_type::Ed25519 ? Hash::None : Hash::Sha256);

    const auto key = x509::Private_key::of_pem(ca.key.to_pem());
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(EVP_PKEY_eq(key->native(), ca.key.native()), 1);
    const auto again = Certificate::of_pem(leaf.certificate.to_pem());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->to_der(), leaf.certificate.to_der());
    EXPECT_EQ(Certificate::of_der(leaf.certificate.to_der())->to_pem(), leaf.certificate.to_pem());
  }
}

TEST(X509Test, SignatureHashes) {
  const auto rsa_ca = test_support::mint_ca("root", Key_type::Rsa);
  for (const Hash hash : {Hash::Sha1, Hash::Md5, Hash::Sha384, Hash::Sha512}) {
    const auto leaf = mint({.common_name = "leaf", .hash = hash}, &rsa_ca);
    EXPECT_EQ(leaf.certificate.signature_hash(), hash);
  }
}

TEST(X509Test, ExtensionsKeepValueAndCriticality) {
  const std::string value = vmm_asn::to_cert_extension(vmm_commands::Policy_cmd{vmm_commands::Policy_info{}});
  const auto critical = mint({.extension_value = value, .critical = true});
  const auto plain = mint({.extension_value = value});
  EXPECT_EQ(critical.certificate.extension(vmm_asn::oid), (x509::Extension{std::string(vmm_asn::oid), true, value}));
  EXPECT_EQ(plain.certificate.extension(vmm_asn::oid), (x509::Extension{std::string(vmm_asn::oid), false, value}));
  EXPECT_EQ(plain.certificate.extension("1.2.3.4"), std::nullopt);
  // The critical basic constraints are OpenSSL's own; only ours is not.
  EXPECT_EQ(critical.certificate.unhandled_critical_extensions(), std::vector<std::string>{std::string(vmm_asn::oid)});
  EXPECT_TRUE(plain.certificate.unhandled_critical_extensions().empty());
}

TEST(X509Test, NamesAndSubjects) {
  EXPECT_EQ(mint({}).certificate.common_name(), std::nullopt);
  EXPECT_EQ(mint({}).certificate.subject(), "");
  const auto named = mint({.common_name = "Tenant"});
  EXPECT_EQ(named.certificate.common_name(), "Tenant");
  EXPECT_EQ(named.certificate.subject(), "CN=Tenant");
}

TEST(X509Test, PemLists) {
  const auto a = mint({.common_name = "a"});
  const auto b = mint({.common_name = "b"});
  const auto both = Certificate::list_of_pem("text before\n" + a.certificate.to_pem() + b.certificate.to_pem());
  ASSERT_TRUE(both) << both.error();
  ASSERT_EQ(both->size(), 2U);
  EXPECT_EQ((*both)[1].common_name(), "b");
  EXPECT_TRUE(Certificate::list_of_pem("")->empty());

  std::string broken = a.certificate.to_pem();
  broken.replace(broken.size() / 2, 8, "********");
  const auto refused = Certificate::list_of_pem(broken);
  ASSERT_FALSE(refused);
  // The text carries OpenSSL's reasons, and the queue is left empty.
  EXPECT_TRUE(refused.error().starts_with("reading PEM certificates: error:")) << refused.error();
  EXPECT_EQ(ERR_peek_error(), 0UL);
  EXPECT_FALSE(Certificate::of_pem("no certificate"));
  EXPECT_FALSE(x509::Private_key::of_pem("no key"));
  EXPECT_EQ(Certificate::of_der(a.certificate.to_der() + "x").error(), "reading a DER certificate: trailing bytes");
}

}  // namespace
