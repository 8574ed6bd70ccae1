#pragma once
// X.509 over OpenSSL 3: private keys, certificates with their names and
// extensions, signing, and the PEM and DER forms. This is the one place that
// owns OpenSSL's certificate objects: each lives in a handle that frees it,
// and each failure leaves as a Result whose text ends with what OpenSSL
// queued for it.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace x509 {

// A certificate time: whole seconds, any year a certificate can hold.
using Time = std::chrono::sys_seconds;

// The deleter of an owning handle: OpenSSL's own free function.
template <auto free_function>
struct Free {
  template <typename T>
  void operator()(T* object) const {
    free_function(object);
  }
};

using Key_handle = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using Certificate_handle = std::unique_ptr<X509, Free<X509_free>>;
using Name_handle = std::unique_ptr<X509_NAME, Free<X509_NAME_free>>;
using Extension_handle = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION_free>>;
using Object_handle = std::unique_ptr<ASN1_OBJECT, Free<ASN1_OBJECT_free>>;

// `what`, ": " and OpenSSL's queued errors joined by "; " (the queue is
// emptied), or just `what` when nothing is queued.
[[nodiscard]] std::unexpected<std::string> openssl_error(std::string_view what);

// The object identifier of a dotted text such as "1.3.6.1.4.1.32473.42".
// Throws std::invalid_argument for anything else.
Object_handle object_of_oid(std::string_view oid);

enum class Key_type { Rsa, Ed25519, P256, P384, P521 };

// A private key (with its public half). Move only.
class Private_key {
 public:
  // Rsa keys have `rsa_bits` bits; the other types ignore it.
  [[nodiscard]] static Result<Private_key> generate(Key_type type, unsigned rsa_bits = 2048);
  [[nodiscard]] static Result<Private_key> of_pem(std::string_view pem);
  // Unencrypted PKCS #8.
  std::string to_pem() const;
  // The public half as DER (SubjectPublicKeyInfo).
  std::string public_der() const;
  // "RSA", "ED25519", "P256", "P384", "P521" or OpenSSL's name of another
  // type.
  std::string type_name() const;
  // Borrowed: valid as long as this key.
  EVP_PKEY* native() const { return key_.get(); }

 private:
  explicit Private_key(Key_handle key) : key_(std::move(key)) {}
  Key_handle key_;
};

// The hash of a signature; None for a scheme without a separate hash
// (Ed25519).
enum class Hash { None, Md5, Sha1, Sha224, Sha256, Sha384, Sha512, Other };

// Whether a chain may carry a signature made with `hash`: SHA-256, SHA-384,
// SHA-512, or None for a scheme that hashes by itself (Ed25519, Ed448).
bool allowed_signature_hash(Hash hash);

// An extension: its dotted object identifier, whether it is critical, and
// its value octets (the DER of what it carries).
struct Extension {
  std::string oid;
  bool critical = false;
  std::string value;
  friend bool operator==(const Extension&, const Extension&) = default;
};

// A certificate. Copies share one OpenSSL object, which nobody changes.
class Certificate {
 public:
  // The first certificate of a PEM text.
  [[nodiscard]] static Result<Certificate> of_pem(std::string_view pem);
  // Every certificate of a PEM text, in order; none for a text without any.
  [[nodiscard]] static Result<std::vector<Certificate>> list_of_pem(std::string_view pem);
  [[nodiscard]] static Result<Certificate> of_der(std::string_view der);
  // Shares `certificate`, which stays the caller's: its reference count
  // goes up.
  static Certificate share(X509* certificate);
  // Shares every certificate of `stack`, in order.
  static std::vector<Certificate> share_all(const STACK_OF(X509) * stack);

  std::string to_pem() const;
  std::string to_der() const;

  // The first common-name attribute of the subject.
  std::optional<std::string> common_name() const;
  // The subject as OpenSSL prints it on one line (RFC 2253).
  std::string subject() const;
  // The first extension with this dotted object identifier.
  std::optional<Extension> extension(std::string_view oid) const;
  // The critical extensions that OpenSSL does not process itself, as dotted
  // object identifiers; OpenSSL refuses to verify a chain holding any.
  std::vector<std::string> unhandled_critical_extensions() const;
  // The hash its issuer signed it with.
  Hash signature_hash() const;
  // The issuer as OpenSSL prints it on one line (RFC 2253).
  std::string issuer() const;
  // Whether its issuer's name is its subject's.
  bool self_signed() const;
  // The serial number's bytes (big-endian, without sign) in lower-case hex.
  std::string serial_hex() const;
  // Its subject's public key as DER (SubjectPublicKeyInfo); an error for a
  // key OpenSSL cannot read (an algorithm it does not know, say).
  [[nodiscard]] Result<std::string> public_key_der() const;
  Time not_before() const;
  Time not_after() const;

  // Borrowed: valid as long as this certificate or a copy lives.
  X509* native() const { return certificate_.get(); }

 private:
  explicit Certificate(std::shared_ptr<X509> certificate) : certificate_(std::move(certificate)) {}
  std::shared_ptr<X509> certificate_;
};

// What a new certificate says of its subject.
struct Certificate_template {
  std::optional<std::string> common_name;  // the whole subject; empty without
  std::uint64_t serial = 1;
  Time not_before;
  Time not_after;
  // A CA (basic constraints and key usage for signing certificates) or an
  // end entity.
  bool ca = false;
  std::vector<Extension> extensions;
};

// The issuer of a new certificate: its certificate (none: the new
// certificate is self-signed) and its key.
struct Issuer {
  const Certificate* certificate = nullptr;
  const Private_key* key = nullptr;
};

// A version 3 certificate for `subject_key`'s public key, signed by
// `issuer` with `hash` (by default SHA-256, or none for an Ed25519 issuer
// key). A self-signed certificate needs `issuer.key` to be `subject_key`.
[[nodiscard]] Result<Certificate> sign(const Certificate_template& spec, const Private_key& subject_key,
                                       const Issuer& issuer, std::optional<Hash> hash = std::nullopt);

// Extensions that OpenSSL knows, built as values for a new certificate or
// request.
enum class Key_usage {
  Digital_signature,
  Content_commitment,
  Key_encipherment,
  Key_cert_sign,
  Crl_sign,
};
enum class Purpose { Client_auth, Server_auth };
// Basic constraints: a CA (with an optional path length) or not.
Extension basic_constraints(bool critical, bool ca, std::optional<int> path_length = std::nullopt);
Extension key_usage(bool critical, const std::vector<Key_usage>& usages);
Extension extended_key_usage(bool critical, const std::vector<Purpose>& purposes);
// The identifier OpenSSL computes for a public key (the SHA-1 of its bit
// string), from the key's SubjectPublicKeyInfo DER.
[[nodiscard]] Result<std::string> key_identifier(std::string_view public_key_der);
// Key identifiers made of key_identifier: the authority's holds only the
// identifier (no issuer name, no serial).
[[nodiscard]] Result<Extension> subject_key_identifier(bool critical, std::string_view public_key_der);
[[nodiscard]] Result<Extension> authority_key_identifier(bool critical, std::string_view public_key_der);

// A certificate signing request. Copies share one OpenSSL object, which
// nobody changes.
class Signing_request {
 public:
  // A request for `key`'s public key with the subject of the single common
  // name `common_name` (an empty subject without) and `extensions` as its
  // requested extensions, signed by `key`.
  [[nodiscard]] static Result<Signing_request> create(const std::optional<std::string>& common_name,
                                                      const std::vector<Extension>& extensions,
                                                      const Private_key& key);
  [[nodiscard]] static Result<Signing_request> of_pem(std::string_view pem);
  std::string to_pem() const;

  std::optional<std::string> common_name() const;
  // The subject as OpenSSL prints it on one line (RFC 2253).
  std::string subject() const;
  [[nodiscard]] Result<std::string> public_key_der() const;
  // The first requested extension with this dotted object identifier;
  // nothing also without a requested-extensions attribute.
  std::optional<Extension> extension(std::string_view oid) const;

  // Borrowed: valid as long as this request or a copy lives.
  X509_REQ* native() const { return request_.get(); }

 private:
  explicit Signing_request(std::shared_ptr<X509_REQ> request) : request_(std::move(request)) {}
  std::shared_ptr<X509_REQ> request_;
};

struct Validity {
  Time not_before;
  Time not_after;
};

// A version 3 certificate for the request's subject and public key, with a
// random serial number, `validity` and exactly `extensions` (what the
// request asks for is not copied), issued under the subject of `issuer`
// (none: the request's own subject) and signed by `key` with SHA-256 (none
// for Ed25519). The request's own signature must verify.
[[nodiscard]] Result<Certificate> issue(const Signing_request& request, const Certificate* issuer,
                                        const Private_key& key, const Validity& validity,
                                        const std::vector<Extension>& extensions);

// Whether `leaf`, with `untrusted` as the certificates that may lead to a
// trust anchor, verifies against `anchors` now, as a TLS peer would verify
// it: every signature below the anchor with an allowed hash, and no critical
// extension unknown to OpenSSL except the dotted `tolerated_oid`.
// The error is OpenSSL's verification error text.
[[nodiscard]] Result<void> verify_chain(const std::vector<Certificate>& anchors, const Certificate& leaf,
                                        const std::vector<Certificate>& untrusted,
                                        std::string_view tolerated_oid);

}  // namespace x509
