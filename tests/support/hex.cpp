/*
 * Converts between byte strings and hexadecimal text, and hashes bytes through OpenSSL's one-call
 * digest function.
 */
#include "support/hex.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace test_support {

std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    // Two digits make one byte: "30" gives 0x30. A pair that does not begin with a number makes
    // std::stoi throw.
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::string tohex(std::string_view bytes) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up give no negative index: 0xA5 picks entries 10 and 5,
  // "A5".
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += "0123456789ABCDEF"[c >> 4];
    out += "0123456789ABCDEF"[c & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("EVP_Digest failed");
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += "0123456789abcdef"[digest[i] >> 4];
    out += "0123456789abcdef"[digest[i] & 15];
  }
  return out;
}

}  // namespace test_support
