#pragma once
// Byte strings written as hexadecimal, for DER vectors and digests in tests.

#include <string>
#include <string_view>

namespace test_support {

// "30 03 02 01 05" -> those bytes; spaces are optional.
std::string unhex(std::string_view text);
// Those bytes -> "30 03 02 01 05".
std::string tohex(std::string_view bytes);
// The SHA-256 digest of `bytes` in lower-case hexadecimal, without spaces.
std::string sha256_hex(std::string_view bytes);

}  // namespace test_support
