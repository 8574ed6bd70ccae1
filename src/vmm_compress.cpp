/*
 * Packs a string into a zlib stream and unpacks one again, moving data through zlib in fixed
 * pieces so that lengths beyond zlib's own counters still work. Both directions share feed, which
 * hands over the next piece of input, and collect output in a scratch window before appending it
 * to the result. Bad input to uncompress comes back as an error value, whereas failed allocation
 * and an invalid level are thrown.
 */
#include "vmm_compress.hpp"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

namespace vmm_compress {

namespace {

constexpr int window_bits = 15;  // the zlib format, 32 KiB sliding window
// deflate queues 1 << (mem_level + 6) = 4096 symbols before writing a block.
constexpr int mem_level = 6;
// Input is handed over, and output collected, in pieces of this size.
constexpr std::size_t window_size = 65536;
constexpr std::size_t initial_capacity = 4096;

const Bytef* bytes(std::string_view data) { return reinterpret_cast<const Bytef*>(data.data()); }

// Points the stream at the next piece of the input once it used up the last.
void feed(z_stream& stream, std::string_view data, std::size_t& offset) {
  // Unused input must not be overwritten, hence the first test; at the end of the data avail_in
  // stays 0.
  if (stream.avail_in != 0 || offset == data.size()) return;
  const std::size_t piece = std::min(window_size, data.size() - offset);
  stream.next_in = bytes(data) + offset;
  stream.avail_in = static_cast<uInt>(piece);
  offset += piece;
}

}  // namespace

std::string compress(std::int64_t level, std::string_view data) {
  // This also refuses -1, which zlib itself would take as its default level.
  if (level < 0 || level > 9)
    throw std::invalid_argument(fmt::format("Invalid level of compression: {}", level));
  z_stream stream{};
  if (deflateInit2(&stream, static_cast<int>(level), Z_DEFLATED, window_bits, mem_level,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::bad_alloc();
  // Frees zlib's internal state on each way out, exceptions included.
  const std::unique_ptr<z_stream, int (*)(z_stream*)> end(&stream, deflateEnd);
  const auto window = std::make_unique_for_overwrite<Bytef[]>(window_size);
  std::string result;
  result.reserve(initial_capacity);
  std::size_t offset = 0;
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    feed(stream, data, offset);
    // For 70000 bytes the first round feeds 65536 without finishing and the second feeds 4464 with
    // Z_FINISH. Empty input finishes in the first round and still yields a valid stream.
    flush = offset == data.size() ? Z_FINISH : Z_NO_FLUSH;
    // A full window may mean more output is pending, so deflate runs again until it leaves room.
    do {
      stream.next_out = window.get();
      stream.avail_out = static_cast<uInt>(window_size);
      if (deflate(&stream, flush) == Z_STREAM_ERROR) throw std::logic_error("deflate: inconsistent stream");
      result.append(reinterpret_cast<const char*>(window.get()), window_size - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  return result;
}

Result<std::string> uncompress(std::string_view data, std::size_t limit, std::optional<std::string> too_large) {
  z_stream stream{};
  if (inflateInit2(&stream, window_bits) != Z_OK) throw std::bad_alloc();
  const std::unique_ptr<z_stream, int (*)(z_stream*)> end(&stream, inflateEnd);
  const auto window = std::make_unique_for_overwrite<Bytef[]>(window_size);
  std::string result;
  result.reserve(std::min(initial_capacity, limit));
  std::size_t offset = 0;
  for (;;) {
    feed(stream, data, offset);
    stream.next_out = window.get();
    stream.avail_out = static_cast<uInt>(window_size);
    const int status = inflate(&stream, Z_NO_FLUSH);
    // With a whole free window, no progress means the input ran out.
    if (status == Z_BUF_ERROR) return error("unexpected end of compressed data");
    if (status == Z_MEM_ERROR) throw std::bad_alloc();
    // Some statuses, such as Z_NEED_DICT, set no message, so zError supplies the text.
    if (status != Z_OK && status != Z_STREAM_END)
      return error(stream.msg != nullptr ? stream.msg : zError(status));
    const std::size_t produced = window_size - stream.avail_out;
    // The result never exceeds the limit, so the subtraction cannot wrap. With a limit of 100000,
    // a second full window fails because 65536 is more than the 34464 left.
    if (produced > limit - result.size())
      return error(too_large ? std::move(*too_large)
                             : fmt::format("uncompressed data exceeds the limit of {} bytes", limit));
    // Grow by doubling, but never reserve past the limit.
    if (result.size() + produced > result.capacity())
      result.reserve(std::min(std::max(result.size() + produced, 2 * result.capacity()), limit));
    result.append(reinterpret_cast<const char*>(window.get()), produced);
    if (status == Z_STREAM_END) return result;
  }
}

}  // namespace vmm_compress
