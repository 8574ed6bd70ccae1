#include "x509.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <array>
#include <climits>
#include <stdexcept>

#include <fmt/format.h>

namespace x509 {
namespace {

using Bio_handle = std::unique_ptr<BIO, Free<BIO_free_all>>;
using Octets_handle = std::unique_ptr<ASN1_OCTET_STRING, Free<ASN1_OCTET_STRING_free>>;
using Integer_handle = std::unique_ptr<ASN1_INTEGER, Free<ASN1_INTEGER_free>>;

// A read-only memory BIO over `bytes`, which must outlive it.
[[nodiscard]] Result<Bio_handle> reader(std::string_view bytes) {
  if (bytes.size() > INT_MAX) return error("input too large");
  Bio_handle bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) return openssl_error("BIO_new_mem_buf");
  return bio;
}

// Collects what `write` puts into a memory BIO. Writing to memory fails only
// when memory runs out.
template <typename Write>
std::string written(Write write) {
  Bio_handle bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) <= 0) throw std::bad_alloc();
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string oid_text(const ASN1_OBJECT* object) {
  std::array<char, 128> text{};
  const int length = OBJ_obj2txt(text.data(), static_cast<int>(text.size()), object, 1);
  if (length < 0) return {};
  return std::string(text.data(), std::min(static_cast<std::size_t>(length), text.size() - 1));
}

std::string octets(const ASN1_OCTET_STRING* value) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<std::size_t>(ASN1_STRING_length(value)));
}

Hash hash_of_nid(int nid) {
  switch (nid) {
    case NID_undef: return Hash::None;
    case NID_md5: return Hash::Md5;
    case NID_sha1: return Hash::Sha1;
    case NID_sha224: return Hash::Sha224;
    case NID_sha256: return Hash::Sha256;
    case NID_sha384: return Hash::Sha384;
    case NID_sha512: return Hash::Sha512;
    default: return Hash::Other;
  }
}

// The message digest to sign with; null for the key's own scheme.
const EVP_MD* digest_of(Hash hash) {
  switch (hash) {
    case Hash::Md5: return EVP_md5();
    case Hash::Sha1: return EVP_sha1();
    case Hash::Sha224: return EVP_sha224();
    case Hash::Sha256: return EVP_sha256();
    case Hash::Sha384: return EVP_sha384();
    case Hash::Sha512: return EVP_sha512();
    case Hash::None:
    case Hash::Other: break;
  }
  return nullptr;
}

[[nodiscard]] Result<void> set_time(ASN1_TIME* field, std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  if (ASN1_TIME_set(field, static_cast<time_t>(seconds)) == nullptr) return openssl_error("ASN1_TIME_set");
  return {};
}

[[nodiscard]] Result<void> add_extension(X509* certificate, const Extension& extension) {
  const Object_handle object = object_of_oid(extension.oid);
  Octets_handle value(ASN1_OCTET_STRING_new());
  if (!value || extension.value.size() > INT_MAX ||
      ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(extension.value.data()),
                            static_cast<int>(extension.value.size())) != 1)
    return openssl_error("ASN1_OCTET_STRING_set");
  const Extension_handle made(
      X509_EXTENSION_create_by_OBJ(nullptr, object.get(), extension.critical ? 1 : 0, value.get()));
  if (!made || X509_add_ext(certificate, made.get(), -1) != 1) return openssl_error("X509_add_ext");
  return {};
}

// An extension that OpenSSL knows, from its configuration-file text.
[[nodiscard]] Result<void> add_known_extension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
  const Extension_handle made(X509V3_EXT_conf_nid(nullptr, context, nid, value));
  if (!made || X509_add_ext(certificate, made.get(), -1) != 1) return openssl_error(OBJ_nid2sn(nid));
  return {};
}

}  // namespace

std::unexpected<std::string> openssl_error(std::string_view what) {
  std::string text(what);
  const char* separator = ": ";
  while (const unsigned long code = ERR_get_error()) {
    std::array<char, 256> message{};
    ERR_error_string_n(code, message.data(), message.size());
    text += separator;
    text += message.data();
    separator = "; ";
  }
  return std::unexpected(std::move(text));
}

Object_handle object_of_oid(std::string_view oid) {
  const std::string text(oid);
  Object_handle object(OBJ_txt2obj(text.c_str(), 1));
  if (!object) {
    ERR_clear_error();
    throw std::invalid_argument(fmt::format("not an object identifier: {}", oid));
  }
  return object;
}

Result<Private_key> Private_key::generate(Key_type type, unsigned rsa_bits) {
  EVP_PKEY* key = nullptr;
  switch (type) {
    case Key_type::Rsa: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(rsa_bits)); break;
    case Key_type::Ed25519: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
    case Key_type::P256: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); break;
  }
  if (key == nullptr) return openssl_error("key generation");
  return Private_key(Key_handle(key));
}

Result<Private_key> Private_key::of_pem(std::string_view pem) {
  const Bio_handle bio = TRY(reader(pem));
  Key_handle key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return openssl_error("reading a PEM private key");
  return Private_key(std::move(key));
}

std::string Private_key::to_pem() const {
  return written([this](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

Result<Certificate> Certificate::of_pem(std::string_view pem) {
  const Bio_handle bio = TRY(reader(pem));
  X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (certificate == nullptr) return openssl_error("reading a PEM certificate");
  return Certificate(std::shared_ptr<X509>(certificate, X509_free));
}

Result<std::vector<Certificate>> Certificate::list_of_pem(std::string_view pem) {
  const Bio_handle bio = TRY(reader(pem));
  std::vector<Certificate> certificates;
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
    certificates.push_back(Certificate(std::shared_ptr<X509>(certificate, X509_free)));
  // The reader ends with "no start line" when only text without a
  // certificate is left; anything else is a broken certificate.
  const unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
    ERR_clear_error();
    return certificates;
  }
  if (last != 0) return openssl_error("reading PEM certificates");
  return certificates;
}

Result<Certificate> Certificate::of_der(std::string_view der) {
  if (der.size() > LONG_MAX) return error("input too large");
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = data;
  X509* certificate = d2i_X509(nullptr, &end, static_cast<long>(der.size()));
  if (certificate == nullptr) return openssl_error("reading a DER certificate");
  Certificate result(std::shared_ptr<X509>(certificate, X509_free));
  if (end != data + der.size()) return error("reading a DER certificate: trailing bytes");
  return result;
}

Certificate Certificate::share(X509* certificate) {
  X509_up_ref(certificate);
  return Certificate(std::shared_ptr<X509>(certificate, X509_free));
}

std::vector<Certificate> Certificate::share_all(const STACK_OF(X509) * stack) {
  std::vector<Certificate> certificates;
  for (int i = 0; i < sk_X509_num(stack); ++i) certificates.push_back(share(sk_X509_value(stack, i)));
  return certificates;
}

std::string Certificate::to_pem() const {
  return written([this](BIO* bio) { return PEM_write_bio_X509(bio, certificate_.get()); });
}

std::string Certificate::to_der() const {
  return written([this](BIO* bio) { return i2d_X509_bio(bio, certificate_.get()); });
}

std::optional<std::string> Certificate::common_name() const {
  const X509_NAME* subject = X509_get_subject_name(certificate_.get());
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return std::nullopt;
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

std::string Certificate::subject() const {
  return written([this](BIO* bio) {
    // An empty subject prints nothing, which is no failure.
    return X509_NAME_print_ex(bio, X509_get_subject_name(certificate_.get()), 0, XN_FLAG_RFC2253) >= 0 ? 1 : 0;
  });
}

std::optional<Extension> Certificate::extension(std::string_view oid) const {
  const Object_handle object = object_of_oid(oid);
  const int index = X509_get_ext_by_OBJ(certificate_.get(), object.get(), -1);
  if (index < 0) return std::nullopt;
  X509_EXTENSION* found = X509_get_ext(certificate_.get(), index);
  return Extension{std::string(oid), X509_EXTENSION_get_critical(found) != 0,
                   octets(X509_EXTENSION_get_data(found))};
}

std::vector<std::string> Certificate::unhandled_critical_extensions() const {
  std::vector<std::string> oids;
  for (int i = 0; i < X509_get_ext_count(certificate_.get()); ++i) {
    X509_EXTENSION* extension = X509_get_ext(certificate_.get(), i);
    if (X509_EXTENSION_get_critical(extension) != 0 && X509_supported_extension(extension) == 0)
      oids.push_back(oid_text(X509_EXTENSION_get_object(extension)));
  }
  return oids;
}

Hash Certificate::signature_hash() const {
  int digest = NID_undef;
  if (X509_get_signature_info(certificate_.get(), &digest, nullptr, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return Hash::Other;
  }
  return hash_of_nid(digest);
}

Result<Certificate> sign(const Certificate_template& spec, const Private_key& subject_key, const Issuer& issuer,
                         std::optional<Hash> hash) {
  Certificate_handle made(X509_new());
  if (!made) return openssl_error("X509_new");
  X509* certificate = made.get();
  const Integer_handle serial(ASN1_INTEGER_new());
  if (!serial || ASN1_INTEGER_set_uint64(serial.get(), spec.serial) != 1 ||
      X509_set_serialNumber(certificate, serial.get()) != 1 || X509_set_version(certificate, X509_VERSION_3) != 1)
    return openssl_error("certificate serial and version");
  TRY(set_time(X509_getm_notBefore(certificate), spec.not_before));
  TRY(set_time(X509_getm_notAfter(certificate), spec.not_after));

  const Name_handle subject(X509_NAME_new());
  if (!subject) return openssl_error("X509_NAME_new");
  if (spec.common_name) {
    if (spec.common_name->size() > INT_MAX ||
        X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(spec.common_name->data()),
                                   static_cast<int>(spec.common_name->size()), -1, 0) != 1)
      return openssl_error("certificate common name");
  }
  if (X509_set_subject_name(certificate, subject.get()) != 1) return openssl_error("X509_set_subject_name");
  const X509_NAME* issuer_name =
      issuer.certificate ? X509_get_subject_name(issuer.certificate->native()) : subject.get();
  if (X509_set_issuer_name(certificate, issuer_name) != 1) return openssl_error("X509_set_issuer_name");
  if (X509_set_pubkey(certificate, subject_key.native()) != 1) return openssl_error("X509_set_pubkey");

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer.certificate ? issuer.certificate->native() : certificate, certificate, nullptr,
                 nullptr, 0);
  if (spec.ca) {
    TRY(add_known_extension(certificate, &context, NID_basic_constraints, "critical,CA:TRUE"));
    TRY(add_known_extension(certificate, &context, NID_key_usage, "critical,keyCertSign,cRLSign"));
  } else {
    TRY(add_known_extension(certificate, &context, NID_basic_constraints, "critical,CA:FALSE"));
  }
  for (const Extension& extension : spec.extensions) TRY(add_extension(certificate, extension));

  const EVP_PKEY* issuer_key = issuer.key->native();
  const Hash chosen = hash.value_or(EVP_PKEY_get_id(issuer_key) == EVP_PKEY_ED25519 ? Hash::None : Hash::Sha256);
  if (X509_sign(certificate, issuer.key->native(), digest_of(chosen)) <= 0) return openssl_error("X509_sign");
  return Certificate::share(made.get());
}

}  // namespace x509
