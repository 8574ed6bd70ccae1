// The X.509 layer: keys of every type, signing, extensions, names and the
// PEM and DER forms.

#include "x509.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "support/certificates.hpp"
#include "support/outcome.hpp"
#include "vmm_asn.hpp"

namespace {

using test_support::mint;
using x509::Certificate;
using x509::Hash;
using x509::Key_type;

// The CA's key type is what varies here: mint is given none for the leaf, so each pass checks a
// signature made by another kind of key, plus the PEM round trip of that key.
TEST(X509Test, EveryKeyTypeSignsAndSurvivesPem) {
  for (const Key_type type : {Key_type::Rsa, Key_type::Ed25519, Key_type::P256}) {
    const auto ca = test_support::mint_ca("root", type);
    const auto leaf = mint({.common_name = "leaf"}, &ca);
    EXPECT_EQ(leaf.certificate.common_name(), "leaf");
    // Ed25519 hashes inside the signature scheme and names no separate digest, so the leaf reports
    // None. The outcome follows the CA's key, which signs, and not the leaf's own.
    EXPECT_EQ(leaf.certificate.signature_hash(), type == Key_type::Ed25519 ? Hash::None : Hash::Sha256);

    const auto key = x509::Private_key::of_pem(ca.key.to_pem());
    ASSERT_TRUE(key) << key.error();
    // EVP_PKEY_eq answers 1 for equal keys, 0 for different ones and a negative value when they
    // can't be compared, so the result must be matched against 1 and not taken as a truth value.
    EXPECT_EQ(EVP_PKEY_eq(key->native(), ca.key.native()), 1);
    const auto again = Certificate::of_pem(leaf.certificate.to_pem());
    ASSERT_TRUE(again) << again.error();
    // Compared byte for byte, since the signature covers the encoded bytes and a re-encoding that
    // changed one of them would break it.
    EXPECT_EQ(again->to_der(), leaf.certificate.to_der());
    EXPECT_EQ(Certificate::of_der(leaf.certificate.to_der())->to_pem(), leaf.certificate.to_pem());
  }
}

TEST(X509Test, SignatureHashes) {
  // The CA is RSA because its signatures can be combined with each of these digests, while an
  // Ed25519 CA would report None for all of them.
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
  // An absent extension reads as nullopt, which keeps it apart from one that is present with an
  // empty value.
  EXPECT_EQ(plain.certificate.extension("1.2.3.4"), std::nullopt);
  // The critical basic constraints are OpenSSL's own; only ours is not.
  EXPECT_EQ(critical.certificate.unhandled_critical_extensions(), std::vector<std::string>{std::string(vmm_asn::oid)});
  // The same unknown extension is left out once it isn't critical: X.509 lets a reader ignore
  // those, so only critical ones have to be reported.
  EXPECT_TRUE(plain.certificate.unhandled_critical_extensions().empty());
}

TEST(X509Test, NamesAndSubjects) {
  // A missing common name is nullopt, while the subject of the same certificate is an empty string
  // and not an absent value.
  EXPECT_EQ(mint({}).certificate.common_name(), std::nullopt);
  EXPECT_EQ(mint({}).certificate.subject(), "");
  const auto named = mint({.common_name = "Tenant"});
  EXPECT_EQ(named.certificate.common_name(), "Tenant");
  EXPECT_EQ(named.certificate.subject(), "CN=Tenant");
}

// A certificate is read whatever its key: only using the key fails, and
// then as an error, not as a shortage of memory.
TEST(X509Test, KeyOfAnUnknownAlgorithmIsAnErrorWhereItIsUsed) {
  const auto ca = test_support::mint_ca("root");
  const Certificate odd = test_support::with_unknown_key_algorithm(ca.certificate);
  // Only the prefix is compared, as what follows it is the detail of the failure.
  EXPECT_TRUE(test_support::outcome(odd.public_key_der()).starts_with("the certificate's public key: "))
      << test_support::outcome(odd.public_key_der());
  EXPECT_EQ(odd.subject(), "CN=root");
  EXPECT_EQ(odd.issuer(), "CN=root");
  EXPECT_EQ(odd.common_name(), "root");
  // The key can't be decoded here, so self_signed has to reach its answer without using the public
  // key.
  EXPECT_TRUE(odd.self_signed());
  EXPECT_EQ(odd.serial_hex(), ca.certificate.serial_hex());
  EXPECT_EQ(Certificate::of_pem(odd.to_pem())->to_der(), odd.to_der());
  // OpenSSL keeps errors in a queue per thread. One left behind by the failed key read could later
  // be taken for the failure of an unrelated call.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(X509Test, PemLists) {
  const auto a = mint({.common_name = "a"});
  const auto b = mint({.common_name = "b"});
  const auto both = Certificate::list_of_pem("text before\n" + a.certificate.to_pem() + b.certificate.to_pem());
  ASSERT_TRUE(both) << both.error();
  // Fatal on a mismatch, because the next line indexes the second element. That element being "b"
  // shows that the list keeps the order of the text.
  ASSERT_EQ(both->size(), 2U);
  EXPECT_EQ((*both)[1].common_name(), "b");
  // Text without a certificate is a valid empty list here, whereas of_pem, which must return one
  // certificate, fails on such text further down.
  EXPECT_TRUE(Certificate::list_of_pem("")->empty());

  std::string broken = a.certificate.to_pem();
  // The middle of the text lies in the base64 body, and an asterisk is no base64 character. The
  // BEGIN and END lines stay whole, so this is a damaged certificate and must be told apart from
  // the normal end of the list.
  broken.replace(broken.size() / 2, 8, "********");
  const auto refused = Certificate::list_of_pem(broken);
  ASSERT_FALSE(refused);
  // The text carries OpenSSL's reasons, and the queue is left empty.
  EXPECT_TRUE(refused.error().starts_with("reading PEM certificates: error:")) << refused.error();
  EXPECT_EQ(ERR_peek_error(), 0UL);
  EXPECT_FALSE(Certificate::of_pem("no certificate"));
  EXPECT_FALSE(x509::Private_key::of_pem("no key"));
  // The DER structure states its own length and is complete before the extra byte, so only a check
  // that the whole input was consumed can notice it.
  EXPECT_EQ(Certificate::of_der(a.certificate.to_der() + "x").error(), "reading a DER certificate: trailing bytes");
}

// A request for `key` named `cn` carrying `extensions`; fails the test
// otherwise.
x509::Signing_request request(const x509::Private_key& key, const std::optional<std::string>& cn,
                              const std::vector<x509::Extension>& extensions = {}) {
  auto made = x509::Signing_request::create(cn, extensions, key);
  EXPECT_TRUE(made) << made.error();
  return *made;
}

// Times are cut to whole seconds, the resolution of certificate dates; otherwise comparing them
// exactly with an issued certificate would fail. At 12:00:00.7, the arguments -1 and 1 give
// 11:00:00 to 13:00:00.
x509::Validity hours_from_now(int from, int to) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return {now + std::chrono::hours(from), now + std::chrono::hours(to)};
}

TEST(X509Test, LargerCurvesAndTypeNames) {
  for (const auto& [type, name] : std::vector<std::pair<Key_type, std::string>>{
           {Key_type::Rsa, "RSA"}, {Key_type::Ed25519, "ED25519"}, {Key_type::P256, "P256"},
           {Key_type::P384, "P384"}, {Key_type::P521, "P521"}}) {
    const auto key = x509::Private_key::generate(type);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->type_name(), name);
    const auto asked = request(*key, "self");
    // With no issuer certificate and the subject's own key as the signing key, the result is
    // self-signed. That lets it serve below as both the anchor and the end of its chain.
    const auto issued = x509::issue(asked, nullptr, *key, hours_from_now(-1, 1), {x509::basic_constraints(true, true)});
    ASSERT_TRUE(issued) << issued.error();
    EXPECT_EQ(issued->public_key_der(), key->public_der());
    const auto verified = x509::verify_chain({*issued}, *issued, {}, vmm_asn::oid);
    EXPECT_TRUE(verified) << name << ": " << verified.error();
  }
}

TEST(X509Test, RequestsKeepSubjectKeyAndRequestedExtensions) {
  const auto key = x509::Private_key::generate(Key_type::P256);
  const std::string value = vmm_asn::to_cert_extension(vmm_commands::Policy_cmd{vmm_commands::Policy_info{}});
  // The request goes through PEM first, so the checks below read a parsed request and not the
  // object that was built.
  const auto asked = x509::Signing_request::of_pem(
      request(*key, "web", {{std::string(vmm_asn::oid), true, value}}).to_pem());
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ(asked->common_name(), "web");
  EXPECT_EQ(asked->subject(), "CN=web");
  EXPECT_EQ(asked->public_key_der(), key->public_der());
  EXPECT_EQ(asked->extension(vmm_asn::oid), (x509::Extension{std::string(vmm_asn::oid), true, value}));
  EXPECT_EQ(asked->extension("1.2.3.4"), std::nullopt);
  // A request made without any extensions must answer a lookup with nullopt too, just like one
  // that has others.
  EXPECT_EQ(request(*key, std::nullopt).extension(vmm_asn::oid), std::nullopt);
  EXPECT_EQ(request(*key, std::nullopt).common_name(), std::nullopt);
  EXPECT_FALSE(x509::Signing_request::of_pem("not a request"));
  EXPECT_EQ(ERR_peek_error(), 0UL);
}

TEST(X509Test, IssuedCertificatesCarryExactlyTheGivenExtensions) {
  const auto ca = test_support::mint_ca("root");
  const auto key = x509::Private_key::generate(Key_type::Ed25519);
  const std::string value = vmm_asn::to_cert_extension(vmm_commands::Policy_cmd{vmm_commands::Policy_info{}});
  // What the request asks for is not copied.
  const auto asked = request(*key, "leaf", {{std::string(vmm_asn::oid), false, value}});
  const auto validity = hours_from_now(-1, 1);
  // This list is both the input to issue and the expectation: each entry is later looked up by its
  // OID and compared whole, including the critical flag.
  const std::vector<x509::Extension> given{
      x509::extended_key_usage(true, {x509::Purpose::Client_auth}),
      x509::key_usage(false, {x509::Key_usage::Digital_signature}),
      *x509::subject_key_identifier(false, key->public_der()),
      *x509::authority_key_identifier(false, ca.key.public_der())};
  const auto issued = x509::issue(asked, &ca.certificate, ca.key, validity, given);
  ASSERT_TRUE(issued) << issued.error();
  EXPECT_EQ(issued->common_name(), "leaf");
  EXPECT_EQ(issued->issuer(), "CN=root");
  EXPECT_FALSE(issued->self_signed());
  // 32 hex digits are 16 bytes. The exact size means that leading zeros may not shorten the text.
  EXPECT_EQ(issued->serial_hex().size(), 32U);
  EXPECT_EQ(issued->not_before(), validity.not_before);
  EXPECT_EQ(issued->not_after(), validity.not_after);
  EXPECT_EQ(issued->extension(vmm_asn::oid), std::nullopt);
  for (const x509::Extension& extension : given) EXPECT_EQ(issued->extension(extension.oid), extension);
  // The same inputs issued twice must get different serials, since issuer and serial together
  // identify a certificate.
  EXPECT_NE(x509::issue(asked, &ca.certificate, ca.key, validity, given)->serial_hex(), issued->serial_hex());

  // The identifiers are those OpenSSL computes itself.
  const auto* computed = X509_get0_subject_key_id(issued->native());
  // The pointer belongs to the issued certificate and must not be freed. It is null when there is
  // no subject key identifier, hence the fatal check before its bytes are read.
  ASSERT_NE(computed, nullptr);
  EXPECT_EQ(*x509::key_identifier(key->public_der()),
            std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(computed)),
                        static_cast<std::size_t>(ASN1_STRING_length(computed))));
}

TEST(X509Test, ChainVerification) {
  const auto root = test_support::mint_ca("root", Key_type::Rsa);
  const auto tenant = mint({.common_name = "tenant", .ca = true}, &root);
  const auto leaf = mint({.common_name = "leaf"}, &tenant);
  const auto other = test_support::mint_ca("other");
  const auto critical = mint({.common_name = "leaf",
                              .extension_value = vmm_asn::to_cert_extension(
                                  vmm_commands::Policy_cmd{vmm_commands::Policy_info{}}),
                              .critical = true},
                             &tenant);
  // Signed directly by the root, so the chain is complete without intermediates and the SHA-1
  // signature is the one reason left to refuse it.
  const auto weak = mint({.common_name = "weak", .hash = Hash::Sha1}, &root);
  // Expected to be expired already, which relies on mint starting the validity more than 30
  // minutes in the past.
  const auto expired = mint({.common_name = "old", .lifetime = std::chrono::minutes(30)}, &tenant);

  // The outcome is flattened to "ok" or the error text, so success and failure are compared the
  // same way. Unless a case passes another OID, the project's own extension is tolerated when
  // critical.
  const auto verify = [](const test_support::Credential& anchor, const test_support::Credential& end,
                         const std::vector<Certificate>& untrusted, std::string_view tolerated = vmm_asn::oid) {
    return test_support::outcome(x509::verify_chain({anchor.certificate}, end.certificate, untrusted, tolerated));
  };
  EXPECT_EQ(verify(root, leaf, {tenant.certificate}), "ok");
  EXPECT_EQ(verify(root, leaf, {tenant.certificate, root.certificate}), "ok");
  // Every given certificate is an anchor.
  EXPECT_EQ(verify(tenant, leaf, {}), "ok");
  EXPECT_EQ(verify(root, critical, {tenant.certificate}), "ok");
  // The name in brackets is the certificate whose issuer wasn't found. Without the tenant the
  // search stops at the leaf; in the next case the tenant is found, but its own issuer isn't an
  // anchor, so the name moves up to CN=tenant.
  EXPECT_EQ(verify(root, leaf, {}), "unable to get local issuer certificate (CN=leaf)");
  EXPECT_EQ(verify(other, leaf, {tenant.certificate}), "unable to get local issuer certificate (CN=tenant)");
  EXPECT_EQ(verify(root, expired, {tenant.certificate}), "certificate has expired (CN=old)");
  // The same chain passed above with the default OID, so tolerance covers just the OID given and
  // not critical extensions in general.
  EXPECT_EQ(verify(root, critical, {tenant.certificate}, "1.2.3"),
            "unsupported critical extension 1.3.6.1.4.1.32473.42 in CN=leaf");
  EXPECT_EQ(verify(root, weak, {}), "signature hash not allowed (CN=weak)");
  EXPECT_EQ(ERR_peek_error(), 0UL);
}

}  // namespace
