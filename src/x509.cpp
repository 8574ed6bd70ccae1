/*
 * Turns OpenSSL's C objects for keys, certificates and signing requests into owning C++ values,
 * and builds, signs, reads and checks them. A request made by Signing_request::create can be read
 * back from PEM and handed to issue, which makes the certificate; sign builds one straight from a
 * template. Both paths fill in names, key, times and extensions first and sign last, because the
 * signature covers all of that. Extensions travel as an OID in dotted text, a critical flag and
 * the DER bytes of the inner value. OpenSSL's error queue is shared state: openssl_error drains it
 * into a message, and functions that swallow a failure clear it so that it does not turn up in a
 * later one.
 */
#include "x509.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <array>
#include <climits>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

namespace x509 {
namespace {

using Bio_handle = std::unique_ptr<BIO, Free<BIO_free_all>>;
using Octets_handle = std::unique_ptr<ASN1_OCTET_STRING, Free<ASN1_OCTET_STRING_free>>;
using Integer_handle = std::unique_ptr<ASN1_INTEGER, Free<ASN1_INTEGER_free>>;
using Request_handle = std::unique_ptr<X509_REQ, Free<X509_REQ_free>>;
using Bignum_handle = std::unique_ptr<BIGNUM, Free<BN_free>>;
using Bits_handle = std::unique_ptr<ASN1_BIT_STRING, Free<ASN1_BIT_STRING_free>>;
using Constraints_handle = std::unique_ptr<BASIC_CONSTRAINTS, Free<BASIC_CONSTRAINTS_free>>;
using Key_id_handle = std::unique_ptr<AUTHORITY_KEYID, Free<AUTHORITY_KEYID_free>>;
using Public_key_handle = std::unique_ptr<X509_PUBKEY, Free<X509_PUBKEY_free>>;
using Store_handle = std::unique_ptr<X509_STORE, Free<X509_STORE_free>>;
using Store_context_handle = std::unique_ptr<X509_STORE_CTX, Free<X509_STORE_CTX_free>>;

// Frees the elements along with the stack, so a pushed extension belongs to the stack and its own
// handle has to let go of it.
void free_extensions(STACK_OF(X509_EXTENSION) * extensions) {
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
}
// Objects that OBJ_nid2obj returns for built-in NIDs are static, and ASN1_OBJECT_free leaves those
// alone, so they can sit in such a stack without being copied.
void free_objects(STACK_OF(ASN1_OBJECT) * objects) { sk_ASN1_OBJECT_pop_free(objects, ASN1_OBJECT_free); }
using Extensions_handle = std::unique_ptr<STACK_OF(X509_EXTENSION), Free<free_extensions>>;
using Objects_handle = std::unique_ptr<STACK_OF(ASN1_OBJECT), Free<free_objects>>;
// Holds the certificates borrowed, not their references.
void free_certificate_stack(STACK_OF(X509) * certificates) { sk_X509_free(certificates); }
using Stack_handle = std::unique_ptr<STACK_OF(X509), Free<free_certificate_stack>>;

// A read-only memory BIO over `bytes`, which must outlive it.
[[nodiscard]] Result<Bio_handle> reader(std::string_view bytes) {
  // The BIO takes its length as an int, and a negative one would make OpenSSL look for a
  // terminating zero instead.
  if (bytes.size() > INT_MAX) return error("input too large");
  Bio_handle bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) return openssl_error("BIO_new_mem_buf");
  return bio;
}

// Collects what `write` puts into a memory BIO. Writing to memory fails only
// when memory runs out.
template <typename Write>
std::string written(Write write) {
  // `write` reports success by a positive result; zero counts as failure here, so a writer that
  // may rightly write nothing has to map its result first, as print_name does.
  Bio_handle bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) <= 0) throw std::bad_alloc();
  // The data pointer refers to the BIO's own buffer, so the bytes are copied into the string
  // before the handle frees it.
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Gives the numeric dotted form even for objects that have a name, because the last argument of
// OBJ_obj2txt is 1. An object that cannot be printed gives an empty string.
std::string oid_text(const ASN1_OBJECT* object) {
  std::array<char, 128> text{};
  const int length = OBJ_obj2txt(text.data(), static_cast<int>(text.size()), object, 1);
  if (length < 0) return {};
  // OBJ_obj2txt returns the length the full text needs, even when it had to cut it. For a text of
  // 200 characters the buffer holds 127 and a zero, and min(200, 127) keeps the copy inside it.
  return std::string(text.data(), std::min(static_cast<std::size_t>(length), text.size() - 1));
}

std::string dotted(int nid) { return oid_text(OBJ_nid2obj(nid)); }

// Copies by length, so zero bytes inside the value survive.
std::string octets(const ASN1_OCTET_STRING* value) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<std::size_t>(ASN1_STRING_length(value)));
}

// OpenSSL reports NID_undef for a scheme without a separate digest, such as Ed25519, hence None; a
// digest missing from this list becomes Other.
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
    // Other names no particular digest, so it ends in the same null as None.
    case Hash::None:
    case Hash::Other: break;
  }
  return nullptr;
}

// Writes into a field that the certificate already owns. ASN1_TIME_set picks the encoding by year:
// UTCTime through 2049, GeneralizedTime from 2050.
[[nodiscard]] Result<void> set_time(ASN1_TIME* field, Time time) {
  if (ASN1_TIME_set(field, static_cast<time_t>(time.time_since_epoch().count())) == nullptr)
    return openssl_error("ASN1_TIME_set");
  return {};
}

[[nodiscard]] Result<Octets_handle> octet_string(std::string_view bytes) {
  Octets_handle value(ASN1_OCTET_STRING_new());
  // The size is tested before the cast to int. OpenSSL copies the bytes, so the result does not
  // depend on `bytes` afterwards.
  if (!value || bytes.size() > INT_MAX ||
      ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size())) != 1)
    return openssl_error("ASN1_OCTET_STRING_set");
  return value;
}

// The value goes in as it stands, so it must already be the DER of the extension's content. A
// malformed OID throws from object_of_oid instead of coming back as an error.
[[nodiscard]] Result<Extension_handle> make_extension(const Extension& extension) {
  const Object_handle object = object_of_oid(extension.oid);
  const Octets_handle value = TRY(octet_string(extension.value));
  // OpenSSL copies both the object and the value, which is why their handles may free them on
  // return.
  Extension_handle made(X509_EXTENSION_create_by_OBJ(nullptr, object.get(), extension.critical ? 1 : 0, value.get()));
  if (!made) return openssl_error("X509_EXTENSION_create_by_OBJ");
  return made;
}

[[nodiscard]] Result<void> add_extension(X509* certificate, const Extension& extension) {
  const Extension_handle made = TRY(make_extension(extension));
  // Position -1 appends, keeping the caller's order. The certificate stores a duplicate, and
  // `made` still frees its own.
  if (X509_add_ext(certificate, made.get(), -1) != 1) return openssl_error("X509_add_ext");
  return {};
}

Extension extension_of(X509_EXTENSION* found) {
  return Extension{oid_text(X509_EXTENSION_get_object(found)), X509_EXTENSION_get_critical(found) != 0,
                   octets(X509_EXTENSION_get_data(found))};
}

// The DER encoding by OpenSSL's `i2d` function of `value`. Encoding a value
// built here fails only when memory runs out.
template <typename T>
std::string der_of(int (*i2d)(const T*, unsigned char**), const T* value) {
  // The first call only measures, the second one writes. i2d moves the pointer it is given past
  // the output, so it gets the separate variable `out`.
  const int length = i2d(value, nullptr);
  if (length <= 0) throw std::bad_alloc();
  std::string der(static_cast<std::size_t>(length), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d(value, &out) != length) throw std::bad_alloc();
  return der;
}

std::optional<std::string> common_name_of(const X509_NAME* name) {
  // Searching from -1 includes entry 0. Of several common names the first one counts.
  const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return std::nullopt;
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  // Converts from whatever string type the certificate uses and allocates the result, which
  // OPENSSL_free has to release. A value that cannot be converted is treated like a missing name.
  const int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

std::string print_name(const X509_NAME* name) {
  // The RFC 2253 form lists the parts last to first: a name stored as C=DE, CN=a prints as
  // "CN=a,C=DE".
  return written([name](BIO* bio) {
    // An empty name prints nothing, which is no failure.
    return X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253) >= 0 ? 1 : 0;
  });
}

// A subject of the single common name `common_name`, or an empty one.
[[nodiscard]] Result<Name_handle> subject_of(const std::optional<std::string>& common_name) {
  Name_handle subject(X509_NAME_new());
  if (!subject) return openssl_error("X509_NAME_new");
  if (common_name) {
    // OpenSSL checks the text as UTF-8 and holds a common name to 1 to 64 characters, so an empty
    // string or one of 65 characters is an error, while nullopt gives an empty subject.
    if (common_name->size() > INT_MAX ||
        X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name->data()),
                                   static_cast<int>(common_name->size()), -1, 0) != 1)
      return openssl_error("common name");
  }
  return subject;
}

// SHA-256, or the key's own scheme for Ed25519.
Hash default_hash(const Private_key& key) {
  // OpenSSL refuses to sign with Ed25519 when a digest is given, so None has to reach digest_of
  // and become null.
  return EVP_PKEY_get_id(key.native()) == EVP_PKEY_ED25519 ? Hash::None : Hash::Sha256;
}

// Encodes the whole SubjectPublicKeyInfo, algorithm included, which is the form key_identifier
// expects.
std::string public_der_of(const EVP_PKEY* key) {
  return written([key](BIO* bio) { return i2d_PUBKEY_bio(bio, const_cast<EVP_PKEY*>(key)); });
}

Time time_of(const ASN1_TIME* time) {
  // The parts are in UTC, so timegm converts them and not mktime, which would apply the local time
  // zone. A time that cannot be read becomes a default Time.
  std::tm parts{};
  if (ASN1_TIME_to_tm(time, &parts) != 1) {
    ERR_clear_error();
    return {};
  }
  return Time(std::chrono::seconds(timegm(&parts)));
}

std::string hex(std::string_view bytes) {
  std::string text;
  // Without the cast a byte above 0x7f could be formatted as a negative number. The bytes 0x0a and
  // 0xff give "0aff".
  for (const char c : bytes) text += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return text;
}

// 16 random bytes, positive and with their first byte in use, so that
// every serial prints with the same length.
[[nodiscard]] Result<Integer_handle> random_serial() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), bytes.size()) != 1) return openssl_error("RAND_bytes");
  // Clearing the top bit keeps the number positive, and setting the next one keeps the first byte
  // from being zero: 0xff becomes 0x7f and 0x80 becomes 0x40. The byte thus lies in 0x40 to 0x7f,
  // and serial_hex prints 32 digits.
  bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7f) | 0x40);
  const Bignum_handle number(BN_bin2bn(bytes.data(), bytes.size(), nullptr));
  if (!number) return openssl_error("BN_bin2bn");
  Integer_handle serial(BN_to_ASN1_INTEGER(number.get(), nullptr));
  if (!serial) return openssl_error("BN_to_ASN1_INTEGER");
  return serial;
}

// An extension that OpenSSL knows, from its configuration-file text.
[[nodiscard]] Result<void> add_known_extension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
  // `value` uses OpenSSL's configuration syntax, where a leading "critical," sets the flag. On
  // failure the extension's short name heads the error message.
  const Extension_handle made(X509V3_EXT_conf_nid(nullptr, context, nid, value));
  if (!made || X509_add_ext(certificate, made.get(), -1) != 1) return openssl_error(OBJ_nid2sn(nid));
  return {};
}

}  // namespace

// Takes the errors oldest first until the queue is empty, giving "what: first; second". With
// nothing queued the text is just `what`. Emptying the queue also keeps these errors out of the
// next message.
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
  // OBJ_txt2obj needs a terminated string, which a string_view does not promise.
  const std::string text(oid);
  // The 1 admits only the numeric form, so a name such as "CN" is refused. A bad OID throws,
  // unlike the failures reported through Result.
  Object_handle object(OBJ_txt2obj(text.c_str(), 1));
  if (!object) {
    ERR_clear_error();
    throw std::invalid_argument(fmt::format("not an object identifier: {}", oid));
  }
  return object;
}

// `rsa_bits` matters for RSA alone; the other types have a fixed size.
Result<Private_key> Private_key::generate(Key_type type, unsigned rsa_bits) {
  EVP_PKEY* key = nullptr;
  switch (type) {
    // EVP_PKEY_Q_keygen is variadic and reads a size_t here, so the cast is required: an unsigned
    // passed as it is would have the wrong type.
    case Key_type::Rsa: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(rsa_bits)); break;
    case Key_type::Ed25519: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
    case Key_type::P256: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); break;
    case Key_type::P384: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"); break;
    case Key_type::P521: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"); break;
  }
  if (key == nullptr) return openssl_error("key generation");
  return Private_key(Key_handle(key));
}

Result<Private_key> Private_key::of_pem(std::string_view pem) {
  const Bio_handle bio = TRY(reader(pem));
  // No passphrase or callback is given, so for an encrypted key OpenSSL falls back to its default
  // callback, which asks on the terminal.
  Key_handle key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return openssl_error("reading a PEM private key");
  return Private_key(std::move(key));
}

std::string Private_key::to_pem() const {
  return written([this](BIO* bio) {
    // The null cipher means that the key is written unencrypted.
    return PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

std::string Private_key::public_der() const { return public_der_of(key_.get()); }

std::string Private_key::type_name() const {
  switch (EVP_PKEY_get_base_id(key_.get())) {
    case EVP_PKEY_RSA: return "RSA";
    case EVP_PKEY_ED25519: return "ED25519";
    case EVP_PKEY_EC: {
      std::array<char, 64> group{};
      std::size_t length = 0;
      // When the group name cannot be had, the break leads to the fallback below, which names the
      // key by its base type.
      if (EVP_PKEY_get_group_name(key_.get(), group.data(), group.size(), &length) != 1) break;
      std::string name(group.data(), length);
      // OpenSSL may report a curve by its own name or by the NIST one, so both spellings map to
      // the same result. Other curves keep the name OpenSSL gives.
      if (name == "prime256v1" || name == "P-256") return "P256";
      if (name == "secp384r1" || name == "P-384") return "P384";
      if (name == "secp521r1" || name == "P-521") return "P521";
      return name;
    }
    default: break;
  }
  ERR_clear_error();
  const char* name = OBJ_nid2sn(EVP_PKEY_get_base_id(key_.get()));
  return name != nullptr ? name : "unknown";
}

Result<Certificate> Certificate::of_pem(std::string_view pem) {
  const Bio_handle bio = TRY(reader(pem));
  X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (certificate == nullptr) return openssl_error("reading a PEM certificate");
  // Copies of a Certificate share this one X509, and the last of them frees it.
  return Certificate(std::shared_ptr<X509>(certificate, X509_free));
}

// Either all certificates in the text are returned or none: two good ones followed by a damaged
// one give an error. Text without any certificate gives an empty list.
Result<std::vector<Certificate>> Certificate::list_of_pem(std::string_view pem) {
  const Bio_handle bio = TRY(reader(pem));
  std::vector<Certificate> certificates;
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
    certificates.push_back(Certificate(std::shared_ptr<X509>(certificate, X509_free)));
  // The reader ends with "no start line" when only text without a
  // certificate is left; anything else is a broken certificate.
  const unsigned long last = ERR_peek_last_error();
  // The error was only peeked at, so it is still queued for openssl_error below if it is not the
  // normal end of input.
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
  // d2i_X509 moves `end` past what it parsed and leaves `data` in place for the comparison below.
  X509* certificate = d2i_X509(nullptr, &end, static_cast<long>(der.size()));
  if (certificate == nullptr) return openssl_error("reading a DER certificate");
  Certificate result(std::shared_ptr<X509>(certificate, X509_free));
  // The input must be exactly one certificate: if 800 bytes parse out of 803, `end` stops 3 short
  // and the call fails. `result` already owns the certificate, so it is freed on this path too.
  if (end != data + der.size()) return error("reading a DER certificate: trailing bytes");
  return result;
}

// Takes a reference of its own, and the caller keeps the one it had. That lets sign and issue
// return the certificate while their local handle still drops its reference.
Certificate Certificate::share(X509* certificate) {
  X509_up_ref(certificate);
  return Certificate(std::shared_ptr<X509>(certificate, X509_free));
}

std::vector<Certificate> Certificate::share_all(const STACK_OF(X509) * stack) {
  std::vector<Certificate> certificates;
  // For a null stack sk_X509_num returns -1, so the result is empty. The stack and its references
  // stay with the caller.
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
  return common_name_of(X509_get_subject_name(certificate_.get()));
}

std::string Certificate::subject() const { return print_name(X509_get_subject_name(certificate_.get())); }

std::string Certificate::issuer() const { return print_name(X509_get_issuer_name(certificate_.get())); }

bool Certificate::self_signed() const {
  // Compares the two names only; the signature is not checked against the certificate's own key.
  return X509_NAME_cmp(X509_get_issuer_name(certificate_.get()), X509_get_subject_name(certificate_.get())) == 0;
}

std::string Certificate::serial_hex() const {
  const Bignum_handle number(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate_.get()), nullptr));
  if (!number) throw std::bad_alloc();
  // BN_num_bytes counts no leading zero bytes: serial 1 prints as "01", 256 as "0100", and 0 as an
  // empty string.
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(number.get())), '\0');
  BN_bn2bin(number.get(), reinterpret_cast<unsigned char*>(bytes.data()));
  return hex(bytes);
}

Result<std::string> Certificate::public_key_der() const {
  // The key is borrowed from the certificate and is null when OpenSSL cannot decode it.
  const EVP_PKEY* key = X509_get0_pubkey(certificate_.get());
  if (key == nullptr) return openssl_error("the certificate's public key");
  return public_der_of(key);
}

Time Certificate::not_before() const {
  return time_of(X509_get0_notBefore(certificate_.get()));
}

Time Certificate::not_after() const {
  return time_of(X509_get0_notAfter(certificate_.get()));
}

std::optional<Extension> Certificate::extension(std::string_view oid) const {
  const Object_handle object = object_of_oid(oid);
  // Finds the first extension with this OID; any later duplicates are not reported.
  const int index = X509_get_ext_by_OBJ(certificate_.get(), object.get(), -1);
  if (index < 0) return std::nullopt;
  return extension_of(X509_get_ext(certificate_.get(), index));
}

std::vector<std::string> Certificate::unhandled_critical_extensions() const {
  std::vector<std::string> oids;
  for (int i = 0; i < X509_get_ext_count(certificate_.get()); ++i) {
    X509_EXTENSION* extension = X509_get_ext(certificate_.get(), i);
    // X509_supported_extension tells whether OpenSSL handles the extension itself. verify_chain
    // relies on this list, because it switches off OpenSSL's own refusal.
    if (X509_EXTENSION_get_critical(extension) != 0 && X509_supported_extension(extension) == 0)
      oids.push_back(oid_text(X509_EXTENSION_get_object(extension)));
  }
  return oids;
}

// None is accepted because it stands for schemes with a built-in hash. Md5, Sha1, Sha224 and Other
// are refused.
bool allowed_signature_hash(Hash hash) {
  return hash == Hash::Sha256 || hash == Hash::Sha384 || hash == Hash::Sha512 || hash == Hash::None;
}

Hash Certificate::signature_hash() const {
  int digest = NID_undef;
  // When the information is unavailable the result is Other, which allowed_signature_hash refuses,
  // so an unreadable signature algorithm does not pass as None.
  if (X509_get_signature_info(certificate_.get(), &digest, nullptr, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return Hash::Other;
  }
  return hash_of_nid(digest);
}

// Without an issuer certificate the new one names itself as issuer. The issuer's key is needed in
// both cases, and for a self-signed certificate it has to be the subject's own key for the
// signature to verify.
Result<Certificate> sign(const Certificate_template& spec, const Private_key& subject_key, const Issuer& issuer,
                         std::optional<Hash> hash) {
  Certificate_handle made(X509_new());
  if (!made) return openssl_error("X509_new");
  X509* certificate = made.get();
  const Integer_handle serial(ASN1_INTEGER_new());
  // Extensions exist only in version 3 certificates, so the version is set along with the serial.
  if (!serial || ASN1_INTEGER_set_uint64(serial.get(), spec.serial) != 1 ||
      X509_set_serialNumber(certificate, serial.get()) != 1 || X509_set_version(certificate, X509_VERSION_3) != 1)
    return openssl_error("certificate serial and version");
  TRY(set_time(X509_getm_notBefore(certificate), spec.not_before));
  TRY(set_time(X509_getm_notAfter(certificate), spec.not_after));

  const Name_handle subject = TRY(subject_of(spec.common_name));
  if (X509_set_subject_name(certificate, subject.get()) != 1) return openssl_error("X509_set_subject_name");
  const X509_NAME* issuer_name =
      issuer.certificate ? X509_get_subject_name(issuer.certificate->native()) : subject.get();
  if (X509_set_issuer_name(certificate, issuer_name) != 1) return openssl_error("X509_set_issuer_name");
  if (X509_set_pubkey(certificate, subject_key.native()) != 1) return openssl_error("X509_set_pubkey");

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Gives the extension builder its issuer and subject; for a self-issued certificate both are the
  // one being built.
  X509V3_set_ctx(&context, issuer.certificate ? issuer.certificate->native() : certificate, certificate, nullptr,
                 nullptr, 0);
  // A CA gets no path length limit. A certificate that is no CA gets no key usage here, so it has
  // to come from spec.extensions if wanted.
  if (spec.ca) {
    TRY(add_known_extension(certificate, &context, NID_basic_constraints, "critical,CA:TRUE"));
    TRY(add_known_extension(certificate, &context, NID_key_usage, "critical,keyCertSign,cRLSign"));
  } else {
    TRY(add_known_extension(certificate, &context, NID_basic_constraints, "critical,CA:FALSE"));
  }
  // Appended after the built-in extensions without a test for duplicates, so the list should not
  // name those again.
  for (const Extension& extension : spec.extensions) TRY(add_extension(certificate, extension));

  // The default follows the signing key, not the subject's: an Ed25519 issuer signing a P-256
  // subject gives None, and so a null digest.
  const Hash chosen = hash.value_or(default_hash(*issuer.key));
  if (X509_sign(certificate, issuer.key->native(), digest_of(chosen)) <= 0) return openssl_error("X509_sign");
  return Certificate::share(made.get());
}

Extension basic_constraints(bool critical, bool ca, std::optional<int> path_length) {
  const Constraints_handle constraints(BASIC_CONSTRAINTS_new());
  if (!constraints) throw std::bad_alloc();
  // DER encodes true as 0xff. False is the default and is left out of the encoding.
  constraints->ca = ca ? 0xff : 0;
  // A length of 0 differs from none: 0 allows no further intermediate CA below this one, nullopt
  // sets no limit. With `ca` true and length 0 the value is 30 06 01 01 ff 02 01 00.
  if (path_length) {
    // The integer belongs to `constraints` from here on and is freed with it.
    constraints->pathlen = ASN1_INTEGER_new();
    if (constraints->pathlen == nullptr || ASN1_INTEGER_set(constraints->pathlen, *path_length) != 1)
      throw std::bad_alloc();
  }
  return {dotted(NID_basic_constraints), critical, der_of(i2d_BASIC_CONSTRAINTS, constraints.get())};
}

Extension key_usage(bool critical, const std::vector<Key_usage>& usages) {
  const Bits_handle bits(ASN1_BIT_STRING_new());
  if (!bits) throw std::bad_alloc();
  for (const Key_usage usage : usages) {
    // The bit numbers of RFC 5280's KeyUsage.
    int bit = 0;
    switch (usage) {
      case Key_usage::Digital_signature: bit = 0; break;
      case Key_usage::Content_commitment: bit = 1; break;
      case Key_usage::Key_encipherment: bit = 2; break;
      case Key_usage::Key_cert_sign: bit = 5; break;
      case Key_usage::Crl_sign: bit = 6; break;
    }
    // Bit 0 is the highest bit of the first byte. Digital_signature and Key_encipherment set bits
    // 0 and 2, giving 0xa0 with 5 unused bits, encoded as 03 02 05 a0. Repeating a usage changes
    // nothing.
    if (ASN1_BIT_STRING_set_bit(bits.get(), bit, 1) != 1) throw std::bad_alloc();
  }
  return {dotted(NID_key_usage), critical, der_of(i2d_ASN1_BIT_STRING, bits.get())};
}

Extension extended_key_usage(bool critical, const std::vector<Purpose>& purposes) {
  const Objects_handle objects(sk_ASN1_OBJECT_new_null());
  if (!objects) throw std::bad_alloc();
  for (const Purpose purpose : purposes) {
    // Anything but Client_auth becomes server authentication, so a new Purpose needs a branch of
    // its own. Order and duplicates are kept as given.
    ASN1_OBJECT* object = OBJ_nid2obj(purpose == Purpose::Client_auth ? NID_client_auth : NID_server_auth);
    if (object == nullptr || sk_ASN1_OBJECT_push(objects.get(), object) <= 0) throw std::bad_alloc();
  }
  return {dotted(NID_ext_key_usage), critical, der_of(i2d_EXTENDED_KEY_USAGE, objects.get())};
}

// Hashes only the bits of the key, without the algorithm around them, as RFC 5280 describes for
// its 160-bit identifier. The subject and authority extensions both use this, so a certificate's
// authority identifier matches its issuer's subject identifier when both come from the same key.
Result<std::string> key_identifier(std::string_view public_key_der) {
  const auto* data = reinterpret_cast<const unsigned char*>(public_key_der.data());
  const Public_key_handle key(d2i_X509_PUBKEY(nullptr, &data, static_cast<long>(public_key_der.size())));
  if (!key) return openssl_error("reading a public key");
  // `bits` will point into `key`, so the hash has to be taken while that handle is alive.
  const unsigned char* bits = nullptr;
  int length = 0;
  if (X509_PUBKEY_get0_param(nullptr, &bits, &length, nullptr, key.get()) != 1)
    return openssl_error("X509_PUBKEY_get0_param");
  std::string digest(SHA_DIGEST_LENGTH, '\0');
  SHA1(bits, static_cast<std::size_t>(length), reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

Result<Extension> subject_key_identifier(bool critical, std::string_view public_key_der) {
  // The 20-byte digest is wrapped in an OCTET STRING of its own, 04 14 and then the digest, 22
  // bytes in all; make_extension puts the outer one around it.
  const Octets_handle id = TRY(octet_string(TRY(key_identifier(public_key_der))));
  return Extension{dotted(NID_subject_key_identifier), critical, der_of(i2d_ASN1_OCTET_STRING, id.get())};
}

Result<Extension> authority_key_identifier(bool critical, std::string_view public_key_der) {
  const Key_id_handle id(AUTHORITY_KEYID_new());
  if (!id) throw std::bad_alloc();
  // release() hands the string over to `id`, which frees it. Only the key identifier is filled in,
  // so the issuer name and serial stay out of the encoding. The key passed in must be the
  // issuer's.
  id->keyid = TRY(octet_string(TRY(key_identifier(public_key_der)))).release();
  return Extension{dotted(NID_authority_key_identifier), critical, der_of(i2d_AUTHORITY_KEYID, id.get())};
}

// The request is signed with the same key that it carries, which is what issue verifies before it
// trusts that key.
Result<Signing_request> Signing_request::create(const std::optional<std::string>& common_name,
                                                const std::vector<Extension>& extensions, const Private_key& key) {
  Request_handle request(X509_REQ_new());
  if (!request) return openssl_error("X509_REQ_new");
  const Name_handle subject = TRY(subject_of(common_name));
  if (X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_subject_name(request.get(), subject.get()) != 1 ||
      X509_REQ_set_pubkey(request.get(), key.native()) != 1)
    return openssl_error("signing request subject and key");
  // With no extensions the attribute is left out altogether, and Signing_request::extension then
  // finds nothing.
  if (!extensions.empty()) {
    const Extensions_handle stack(sk_X509_EXTENSION_new_null());
    if (!stack) return openssl_error("sk_X509_EXTENSION_new_null");
    for (const Extension& extension : extensions) {
      Extension_handle made = TRY(make_extension(extension));
      if (sk_X509_EXTENSION_push(stack.get(), made.get()) <= 0) return openssl_error("sk_X509_EXTENSION_push");
      // The stack owns the extension only once the push has succeeded; on failure the handle still
      // frees it.
      made.release();
    }
    // The request stores an encoded copy, so the stack and its elements can be freed at the end of
    // this block.
    if (X509_REQ_add_extensions(request.get(), stack.get()) != 1) return openssl_error("X509_REQ_add_extensions");
  }
  if (X509_REQ_sign(request.get(), key.native(), digest_of(default_hash(key))) <= 0)
    return openssl_error("X509_REQ_sign");
  return Signing_request(std::shared_ptr<X509_REQ>(request.release(), X509_REQ_free));
}

Result<Signing_request> Signing_request::of_pem(std::string_view pem) {
  const Bio_handle bio = TRY(reader(pem));
  X509_REQ* request = PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr);
  if (request == nullptr) return openssl_error("reading a PEM certificate signing request");
  return Signing_request(std::shared_ptr<X509_REQ>(request, X509_REQ_free));
}

std::string Signing_request::to_pem() const {
  return written([this](BIO* bio) { return PEM_write_bio_X509_REQ(bio, request_.get()); });
}

std::optional<std::string> Signing_request::common_name() const {
  return common_name_of(X509_REQ_get_subject_name(request_.get()));
}

std::string Signing_request::subject() const { return print_name(X509_REQ_get_subject_name(request_.get())); }

Result<std::string> Signing_request::public_key_der() const {
  const EVP_PKEY* key = X509_REQ_get0_pubkey(request_.get());
  if (key == nullptr) return openssl_error("the signing request's public key");
  return public_der_of(key);
}

std::optional<Extension> Signing_request::extension(std::string_view oid) const {
  // OpenSSL decodes a fresh stack on each call and the caller owns it, so extension_of has to copy
  // what it returns before the handle goes.
  const Extensions_handle extensions(X509_REQ_get_extensions(request_.get()));
  // Without the attribute, or with one that does not decode, nothing is
  // requested.
  ERR_clear_error();
  if (!extensions) return std::nullopt;
  const Object_handle object = object_of_oid(oid);
  const int index = X509v3_get_ext_by_OBJ(extensions.get(), object.get(), -1);
  if (index < 0) return std::nullopt;
  return extension_of(sk_X509_EXTENSION_value(extensions.get(), index));
}

// The extensions that the request asks for are not copied: just those in `extensions` are added,
// so a caller has to read and pass on what it grants. Unlike sign, this adds no basic constraints
// by itself.
Result<Certificate> issue(const Signing_request& request, const Certificate* issuer, const Private_key& key,
                          const Validity& validity, const std::vector<Extension>& extensions) {
  X509_REQ* asked = request.native();
  EVP_PKEY* public_key = X509_REQ_get0_pubkey(asked);
  // Checks that the requester holds the private key. It comes first, so nothing is built for a
  // request that fails.
  if (public_key == nullptr || X509_REQ_verify(asked, public_key) != 1)
    return openssl_error("the signing request's signature does not verify");
  Certificate_handle made(X509_new());
  if (!made) return openssl_error("X509_new");
  X509* certificate = made.get();
  const Integer_handle serial = TRY(random_serial());
  if (X509_set_serialNumber(certificate, serial.get()) != 1 || X509_set_version(certificate, X509_VERSION_3) != 1)
    return openssl_error("certificate serial and version");
  TRY(set_time(X509_getm_notBefore(certificate), validity.not_before));
  TRY(set_time(X509_getm_notAfter(certificate), validity.not_after));
  const X509_NAME* subject = X509_REQ_get_subject_name(asked);
  // Without an issuer the certificate names its own subject as issuer, and `key` should then be
  // the key that signed the request.
  const X509_NAME* issuer_name = issuer != nullptr ? X509_get_subject_name(issuer->native()) : subject;
  if (X509_set_subject_name(certificate, subject) != 1 || X509_set_issuer_name(certificate, issuer_name) != 1 ||
      X509_set_pubkey(certificate, public_key) != 1)
    return openssl_error("certificate names and key");
  for (const Extension& extension : extensions) TRY(add_extension(certificate, extension));
  if (X509_sign(certificate, key.native(), digest_of(default_hash(key))) <= 0) return openssl_error("X509_sign");
  return Certificate::share(made.get());
}

// Succeeds with an empty result when a path leads from `leaf` to one of `anchors` and its
// signatures use allowed hashes. `tolerated_oid` must be in dotted form, since it is compared with
// the text from oid_text.
Result<void> verify_chain(const std::vector<Certificate>& anchors, const Certificate& leaf,
                          const std::vector<Certificate>& untrusted, std::string_view tolerated_oid) {
  // OpenSSL refuses every critical extension it does not know; ours is
  // checked here and then let through.
  const auto only_tolerated = [tolerated_oid](const Certificate& certificate) -> Result<void> {
    for (const std::string& oid : certificate.unhandled_critical_extensions())
      if (oid != tolerated_oid)
        return error(fmt::format("unsupported critical extension {} in {}", oid, certificate.subject()));
    return {};
  };
  TRY(only_tolerated(leaf));
  // All given intermediates are tested, even those that the path will not use, so one with an
  // unknown critical extension fails the call. The anchors are not tested here.
  for (const Certificate& certificate : untrusted) TRY(only_tolerated(certificate));
  const Store_handle store(X509_STORE_new());
  const Stack_handle stack(sk_X509_new_null());
  // Declared after the store and the stack it refers to, so it is destroyed before them.
  const Store_context_handle context(X509_STORE_CTX_new());
  if (!store || !stack || !context) return openssl_error("certificate store");
  // The store takes its own reference to each anchor, whereas the stack below merely borrows its
  // certificates; they must outlive the verification.
  for (const Certificate& anchor : anchors)
    if (X509_STORE_add_cert(store.get(), anchor.native()) != 1) return openssl_error("X509_STORE_add_cert");
  for (const Certificate& certificate : untrusted)
    if (sk_X509_push(stack.get(), certificate.native()) <= 0) return openssl_error("sk_X509_push");
  if (X509_STORE_CTX_init(context.get(), store.get(), leaf.native(), stack.get()) != 1)
    return openssl_error("X509_STORE_CTX_init");
  // Every given certificate is a trust anchor, also one that is not
  // self-signed.
  X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_IGNORE_CRITICAL | X509_V_FLAG_PARTIAL_CHAIN);
  // The reason lies in the context, not in the error queue, so the code is read from there and the
  // queue is cleared. The current certificate can be null, and then no subject is added.
  if (X509_verify_cert(context.get()) != 1) {
    const int code = X509_STORE_CTX_get_error(context.get());
    X509* at = X509_STORE_CTX_get_current_cert(context.get());
    ERR_clear_error();
    std::string text = X509_verify_cert_error_string(code);
    if (at != nullptr) text += " (" + print_name(X509_get_subject_name(at)) + ")";
    return error(std::move(text));
  }
  const std::vector<Certificate> path = Certificate::share_all(X509_STORE_CTX_get0_chain(context.get()));
  // The path runs from the leaf to the anchor, and the anchor's own signature is skipped because
  // it is trusted as given. For leaf, intermediate and root, indexes 0 and 1 are checked; a leaf
  // that is itself the anchor has nothing to check. Writing i + 1 avoids the wrap that size() - 1
  // would have on an empty path.
  for (std::size_t i = 0; i + 1 < path.size(); ++i)
    if (!allowed_signature_hash(path[i].signature_hash()))
      return error("signature hash not allowed (" + path[i].subject() + ")");
  return {};
}

}  // namespace x509
