/*
 * Checks a zlib-format compressor and its decompressor against each other and against zlib's own
 * one-shot functions, in both directions. Bad levels are reported by an exception, while bad or
 * oversized streams come back as an error text in the result. The input generators use fixed
 * seeds, so each run sees the same bytes and the size comparisons are repeatable.
 */
#include "vmm_compress.hpp"

#include <zlib.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// 2^31 - 1 bytes, far above any input it is used with. The shift is done in size_t, where 2^31
// does not overflow as it would in a 32-bit int.
constexpr std::size_t no_limit = (std::size_t{1} << 31) - 1;

// Text-like runs mixed with random bytes, larger than several 64 KiB windows.
std::string mixed(std::size_t size) {
  std::mt19937 random(7);
  std::string data;
  while (data.size() < size) {
    if (random() % 2 == 0)
      data += "console line " + std::to_string(random() % 1000) + ": all good\n";
    else
      for (int i = 0; i < 40; ++i) data += static_cast<char>(random());
  }
  // The loop adds whole pieces and may overshoot, so the surplus is cut to reach the exact size.
  data.resize(size);
  return data;
}

// Evenly spread bytes give the compressor almost nothing to shorten, which covers the opposite of
// the text-like input.
std::string random_bytes(std::size_t size) {
  std::mt19937 random(11);
  std::string data(size, '\0');
  for (auto& byte : data) byte = static_cast<char>(random());
  return data;
}

// zlib's one-shot decoder, standing for any other reader of the format.
std::string zlib_uncompress(const std::string& stream, std::size_t size) {
  std::string data(size, '\0');
  // Passed in as the room available and returned as the bytes written. The size given must cover
  // the whole output, or the call fails.
  uLongf length = size;
  EXPECT_EQ(::uncompress(reinterpret_cast<Bytef*>(data.data()), &length,
                         reinterpret_cast<const Bytef*>(stream.data()), stream.size()),
            Z_OK);
  data.resize(length);
  return data;
}

std::string zlib_compress(const std::string& data) {
  // An upper bound for the compressed size, so the output buffer cannot be too small.
  uLongf length = compressBound(data.size());
  std::string stream(length, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(stream.data()), &length,
                      reinterpret_cast<const Bytef*>(data.data()), data.size(), 6),
            Z_OK);
  stream.resize(length);
  return stream;
}

TEST(CompressTest, RoundTripsAtEveryLevelAndIsStandardZlib) {
  const std::vector<std::string> inputs = {"", "x", mixed(300'000), random_bytes(200'000)};
  for (int level = 0; level <= 9; ++level) {
    for (const auto& data : inputs) {
      SCOPED_TRACE(testing::Message() << "level " << level << ", " << data.size() << " bytes");
      const auto stream = vmm_compress::compress(level, data);
      // Has to stop the test on failure, because the next line reads the first byte.
      ASSERT_GE(stream.size(), 2u);
      EXPECT_EQ(static_cast<unsigned char>(stream[0]), 0x78);
      EXPECT_EQ(vmm_compress::uncompress(stream, no_limit), data);
      EXPECT_EQ(zlib_uncompress(stream, data.size()), data);
    }
  }
}

// Level 0 output is larger than even this repetitive input, since nothing is shortened and the
// format adds its own bytes.
TEST(CompressTest, LevelsCompressAsAdvertised) {
  const auto data = mixed(300'000);
  EXPECT_GT(vmm_compress::compress(0, data).size(), data.size());
  EXPECT_LT(vmm_compress::compress(9, data).size(), vmm_compress::compress(1, data).size());
}

TEST(CompressTest, RejectsLevelsOutsideZeroToNine) {
  // Besides the two neighbours of the range, 2^32 catches narrowing: its low 32 bits are zero, so
  // cutting it to an int before the check would turn it into the valid level 0.
  for (const std::int64_t level : {std::int64_t{10}, std::int64_t{-1}, std::int64_t{1} << 32}) {
    try {
      (void)vmm_compress::compress(level, "data");
      ADD_FAILURE() << "level " << level << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), "Invalid level of compression: " + std::to_string(level));
    }
  }
}

TEST(CompressTest, ReadsStreamsOfOtherEncoders) {
  const auto data = mixed(100'000);
  EXPECT_EQ(vmm_compress::uncompress(zlib_compress(data), no_limit), data);
}

// Decoding ends where the stream ends; what follows is neither output nor an error.
TEST(CompressTest, IgnoresBytesAfterTheStream) {
  EXPECT_EQ(vmm_compress::uncompress(vmm_compress::compress(6, "payload") + "trailer", no_limit),
            "payload");
}

TEST(CompressTest, BadStreamsGiveTheDecodersError) {
  const auto stream = vmm_compress::compress(6, mixed(100'000));
  // The stream ends in a checksum of the data. Flipping one bit there leaves the blocks readable,
  // so only the final comparison fails.
  auto bad_checksum = stream;
  bad_checksum.back() ^= 1;
  // Keeps the two header bytes and adds 0xff as the first block byte. Its lowest bit marks a last
  // block and the next two, both set, are the reserved block type.
  auto bad_block = stream.substr(0, 2);
  bad_block += '\xff';
  const struct {
    std::string input;
    std::string message;
  } cases[] = {
      {"plain text, not compressed", "incorrect header check"},
      {"", "unexpected end of compressed data"},
      {stream.substr(0, stream.size() - 1), "unexpected end of compressed data"},
      {stream.substr(0, stream.size() / 2), "unexpected end of compressed data"},
      {bad_checksum, "incorrect data check"},
      {bad_block, "invalid block type"},
  };
  for (const auto& c : cases) {
    const auto result = vmm_compress::uncompress(c.input, no_limit);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error(), c.message);
  }
}

TEST(CompressTest, StopsAtTheLimit) {
  const auto data = mixed(200'000);
  const auto stream = vmm_compress::compress(6, data);
  // The limit is inclusive: 200000 bytes pass with a limit of 200000 and fail with 199999.
  // Likewise a limit of 0 still admits an empty result.
  EXPECT_EQ(vmm_compress::uncompress(stream, data.size()), data);
  EXPECT_EQ(vmm_compress::uncompress(stream, data.size() - 1).error(),
            "uncompressed data exceeds the limit of 199999 bytes");
  EXPECT_EQ(vmm_compress::uncompress(vmm_compress::compress(6, ""), 0), "");
  EXPECT_EQ(vmm_compress::uncompress(vmm_compress::compress(6, "x"), 0).error(),
            "uncompressed data exceeds the limit of 0 bytes");
  // 16 MiB of zeros pack into some 70 KiB; the limit refuses them.
  const auto bomb = vmm_compress::compress(1, std::string(16 << 20, '\0'));
  EXPECT_EQ(vmm_compress::uncompress(bomb, 1 << 20).error(),
            "uncompressed data exceeds the limit of 1048576 bytes");
}

}  // namespace
