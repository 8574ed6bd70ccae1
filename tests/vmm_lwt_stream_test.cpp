/*
 * Runs zlib compression and decompression stages over bounded asynchronous streams and checks the
 * bytes that come out. The fixture starts a stage on its io_context, then runs a producer, a
 * collector and the wait for the stage's task side by side, because a bounded stream holds its
 * producer back until somebody reads. Compressed output is undone both by the zlib library and by
 * the decompressing stage, whose items are either Data or Malformed. Inputs come from seeded
 * generators, so expected bytes are computed again rather than stored.
 */
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/run_task.hpp"
#include "vmm_lwt.hpp"

namespace {

using namespace vmm_lwt;
using namespace asio::experimental::awaitable_operators;
using test_support::run_task;

// Compressible but not trivially so: runs of pseudo-random words.
std::string sample(std::size_t size, unsigned seed) {
  std::string bytes;
  bytes.reserve(size);
  std::uint32_t x = seed * 2654435761u + 1;
  while (bytes.size() < size) {
    x = x * 1664525u + 1013904223u;
    // The top four bits give a run of 1 to 16 equal letters, so the last run can overshoot `size`
    // by up to 15 bytes; the resize below cuts them off.
    bytes.append((x >> 28) + 1, static_cast<char>('a' + (x >> 16) % 26));
  }
  bytes.resize(size);
  return bytes;
}

// Takes the top byte of each generator step, which leaves deflate no runs to shorten.
std::string incompressible(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 7;
  for (auto& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// Has to run beside a reader, since a push may wait for room. The close after the last piece is
// what ends the reader's loop.
asio::awaitable<void> produce(std::shared_ptr<Byte_stream> stream, std::vector<std::string> pieces) {
  for (auto& piece : pieces) co_await stream->push(std::move(piece));
  co_await stream->close();
}

// Relies on next() giving nothing once the stream is closed and its items are taken.
asio::awaitable<std::vector<std::string>> collect(std::shared_ptr<Byte_stream> stream) {
  std::vector<std::string> items;
  while (auto item = co_await stream->next()) items.push_back(std::move(*item));
  co_return items;
}

// Keeps Malformed items among the Data in arrival order, so a test can tell where decoding failed.
asio::awaitable<std::vector<Stream_item>> collect_items(std::shared_ptr<Item_stream> stream) {
  std::vector<Stream_item> items;
  while (auto item = co_await stream->next()) items.push_back(std::move(*item));
  co_return items;
}

class Streams : public ::testing::Test {
 protected:
  // The compressed items of `pieces`.
  std::vector<std::string> compress(int level, std::vector<std::string> pieces) {
    auto input = std::make_shared<Byte_stream>(io.get_executor());
    auto [output, task] = compress_stream(io.get_executor(), level, input);
    // Captures nothing: a coroutine's parameters are copied into its frame, while captures would
    // stay in the lambda object.
    auto all = [](std::shared_ptr<Byte_stream> in, std::vector<std::string> p, std::shared_ptr<Byte_stream> out,
                  Task t) -> asio::awaitable<std::vector<std::string>> {
      // && finishes when all three have ended. Two of them give void, so the collected items are
      // the whole result.
      auto items = co_await (produce(in, std::move(p)) && collect(out) && t.wait());
      co_return items;
    };
    return run_task(io, all(input, std::move(pieces), output, task));
  }

  // The pieces become the input elements as they are, so the caller decides where the decoder's
  // input is split.
  std::vector<Stream_item> uncompress(std::vector<std::string> pieces) {
    auto input = std::make_shared<Byte_stream>(io.get_executor());
    auto [output, task] = uncompress_stream(io.get_executor(), input);
    auto all = [](std::shared_ptr<Byte_stream> in, std::vector<std::string> p, std::shared_ptr<Item_stream> out,
                  Task t) -> asio::awaitable<std::vector<Stream_item>> {
      auto items = co_await (produce(in, std::move(p)) && collect_items(out) && t.wait());
      co_return items;
    };
    return run_task(io, all(input, std::move(pieces), output, task));
  }

  asio::io_context io;
};

std::string joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const auto& p : pieces) all += p;
  return all;
}

// The bytes of the Data items; fails the test on anything else.
std::string data_of(const std::vector<Stream_item>& items) {
  std::string all;
  for (const auto& item : items) {
    const auto* data = std::get_if<Data>(&item);
    // The message is evaluated only if the check fails, so std::get does not throw on a Data item.
    EXPECT_TRUE(data) << std::get<Malformed>(item).message;
    if (!data) break;
    EXPECT_LE(data->bytes.size(), stream_piece);
    EXPECT_FALSE(data->bytes.empty());
    all += data->bytes;
  }
  return all;
}

std::string zlib_uncompress(const std::string& compressed, std::size_t size) {
  std::string plain(size, '\0');
  // Goes in as the room available and comes out as the number of bytes written.
  uLongf length = size;
  EXPECT_EQ(::uncompress(reinterpret_cast<Bytef*>(plain.data()), &length,
                         reinterpret_cast<const Bytef*>(compressed.data()), compressed.size()),
            Z_OK);
  plain.resize(length);
  return plain;
}

TEST_F(Streams, RoundTripInBoundedPieces) {
  struct Case {
    int level;
    std::vector<std::string> pieces;
  };
  // No pieces and only empty pieces must both give a valid stream of nothing. Level 0 stores
  // without compressing, so its output is larger than its input. 65536 * 3 + 1 leaves a single
  // byte after three full 64 KiB blocks.
  const std::vector<Case> cases = {
      {6, {}},
      {6, {"", "", ""}},
      {0, {"a"}},
      {9, {sample(1, 1), "", sample(70000, 2), sample(3, 3)}},
      {1, {incompressible(200000, 4), sample(300000, 5)}},
      {0, {incompressible(65536 * 3 + 1, 6)}},
  };
  for (const auto& c : cases) {
    const auto compressed = compress(c.level, c.pieces);
    for (const auto& piece : compressed) {
      EXPECT_LE(piece.size(), stream_piece);
      EXPECT_FALSE(piece.empty());
    }
    const auto original = joined(c.pieces);
    // Standard zlib reads what we write.
    EXPECT_EQ(zlib_uncompress(joined(compressed), original.size()), original);
    EXPECT_EQ(data_of(uncompress(compressed)), original) << c.level << " " << original.size();
  }
}

TEST_F(Streams, EmptyInputGivesValidStreamAndNoData) {
  const auto compressed = compress(6, {});
  ASSERT_FALSE(compressed.empty());
  // An empty zlib stream takes about 8 bytes: two of header, two for an empty block and four of
  // checksum.
  EXPECT_LT(joined(compressed).size(), 16u);
  EXPECT_TRUE(uncompress(compressed).empty());
}

TEST_F(Streams, UncompressesWhatZlibWrote) {
  const std::string original = sample(500000, 8);
  // The worst-case size, so compress2 cannot run out of room; it then sets `length` to the size
  // really used.
  uLongf length = compressBound(original.size());
  std::string compressed(length, '\0');
  ASSERT_EQ(::compress2(reinterpret_cast<Bytef*>(compressed.data()), &length,
                        reinterpret_cast<const Bytef*>(original.data()), original.size(), 9),
            Z_OK);
  compressed.resize(length);
  // One byte per input element: the decoder resumes at every boundary.
  std::vector<std::string> pieces = {compressed.substr(0, 1000)};
  // Offsets 1000 to 1099 become a hundred one-byte elements between two large ones.
  for (std::size_t i = 1000; i < 1100; ++i) pieces.push_back(compressed.substr(i, 1));
  pieces.push_back(compressed.substr(1100));
  EXPECT_EQ(data_of(uncompress(pieces)), original);
}

TEST_F(Streams, HundredMebibytesInBoundedItems) {
  constexpr std::size_t total = 100u << 20;
  auto input = std::make_shared<Byte_stream>(io.get_executor());
  auto [compressed, compressing] = compress_stream(io.get_executor(), 1, input);
  auto [plain, uncompressing] = uncompress_stream(io.get_executor(), compressed);
  auto producing = [](std::shared_ptr<Byte_stream> in) -> asio::awaitable<void> {
    // Sends the same mebibyte a hundred times, so the checker needs one copy to compare with.
    for (std::size_t sent = 0; sent < total; sent += 1u << 20) co_await in->push(sample(1u << 20, 9));
    co_await in->close();
  };
  // Checks as it goes, so that the whole transfer is never held at once.
  auto checking = [](std::shared_ptr<Item_stream> out) -> asio::awaitable<std::string> {
    const std::string expected = sample(1u << 20, 9);
    std::size_t received = 0;
    while (auto item = co_await out->next()) {
      const auto* data = std::get_if<Data>(&*item);
      if (!data) co_return "malformed: " + std::get<Malformed>(*item).message;
      if (data->bytes.size() > stream_piece) co_return "oversized item";
      // Item boundaries need not match the mebibytes sent, so the position wraps: byte 1048576 is
      // compared with expected[0].
      for (std::size_t i = 0; i < data->bytes.size(); ++i)
        if (data->bytes[i] != expected[(received + i) % expected.size()]) co_return "wrong byte";
      received += data->bytes.size();
    }
    co_return received == total ? "" : "short by " + std::to_string(total - received);
  };
  // Awaitables can be moved but not copied, hence the std::move of both parameters. The checker's
  // string is the one result that is not void.
  auto all = [](auto producer, auto checker, Task a, Task b) -> asio::awaitable<std::string> {
    auto verdict = co_await (std::move(producer) && std::move(checker) && a.wait() && b.wait());
    co_return verdict;
  };
  EXPECT_EQ(run_task(io, all(producing(input), checking(plain), compressing, uncompressing)), "");
}

TEST_F(Streams, NotZlibIsMalformedOncePerElement) {
  // A zlib header read as a big-endian number must be a multiple of 31; "th" is 29800, which
  // leaves 9. The empty third element gets its Malformed item too.
  const std::vector<Stream_item> expected(3, Malformed{"incorrect header check"});
  EXPECT_EQ(uncompress({"this is not zlib", "more", ""}), expected);
}

TEST_F(Streams, CorruptionEndsDataForGood) {
  auto compressed = joined(compress(6, {incompressible(300000, 10)}));
  compressed[compressed.size() / 2] ^= 0x55;
  compressed[compressed.size() / 2 + 1] ^= 0x55;
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < compressed.size(); i += 10000) pieces.push_back(compressed.substr(i, 10000));
  const auto items = uncompress(pieces);
  const auto first_malformed =
      std::find_if(items.begin(), items.end(), [](const Stream_item& i) { return std::holds_alternative<Malformed>(i); });
  ASSERT_NE(first_malformed, items.end());
  // Data may come before the first error, but none may follow it, although intact input elements
  // still arrive.
  EXPECT_TRUE(std::all_of(first_malformed, items.end(),
                          [](const Stream_item& i) { return std::holds_alternative<Malformed>(i); }));
}

TEST_F(Streams, TruncatedStreamIsMalformed) {
  const auto compressed = joined(compress(6, {sample(100000, 11)}));
  // Removes three of the four checksum bytes that close the stream: the data can be decoded, but
  // the end is never confirmed, so the error is the last item.
  const auto items = uncompress({compressed.substr(0, compressed.size() - 3)});
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back(), Stream_item(Malformed{"unexpected end of input"}));
  EXPECT_TRUE(uncompress({compressed.substr(0, 1)}) ==
              std::vector<Stream_item>{Malformed{"unexpected end of input"}});
}

TEST_F(Streams, InputAfterTheEndIsIgnored) {
  const std::string original = sample(100000, 12);
  auto compressed = compress(6, {original});
  // Garbage follows the end within the same element here, and in elements of its own below.
  // data_of fails on a Malformed item, so both kinds must pass silently.
  compressed.back() += "trailing garbage";
  // More elements than the input stream holds: its producer must not be
  // left waiting.
  for (int i = 0; i < 5; ++i) compressed.push_back("more garbage");
  EXPECT_EQ(data_of(uncompress(compressed)), original);
}

}  // namespace
