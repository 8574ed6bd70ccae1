#pragma once
// Streamed zlib compression (RFC 1950) of byte strings, for block data that
// may be larger than memory. Each call runs one task on the loop, bounded by
// two 64 KiB buffers and an output stream of capacity 2. Loop thread only.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "vmm_lwt/sync.hpp"

namespace vmm_lwt {

// Items of the streams below hold at most this many bytes.
inline constexpr std::size_t stream_piece = 65536;

using Byte_stream = Bounded_stream<std::string>;

struct Data {
  std::string bytes;
  friend bool operator==(const Data&, const Data&) = default;
};
struct Malformed {
  std::string message;  // the decoder's
  friend bool operator==(const Malformed&, const Malformed&) = default;
};
using Stream_item = std::variant<Data, Malformed>;
using Item_stream = Bounded_stream<Stream_item>;

// Asked once the input has ended: whether it holds everything its producer
// meant to send.
using Input_complete = std::function<asio::awaitable<bool>()>;

// Compresses everything `input` yields at `level` (0 to 9) into one zlib
// stream; the output ends after the zlib stream's last byte. When
// `complete` (if given) says the input was cut short, the output ends
// without the zlib stream's end, so that no reader takes the part for the
// whole.
std::pair<std::shared_ptr<Byte_stream>, Task> compress_stream(const asio::any_io_executor& executor,
                                                              int level,
                                                              std::shared_ptr<Byte_stream> input,
                                                              Input_complete complete = {});

// Decompresses one zlib stream. Malformed input gives Malformed, then one
// more Malformed for every further input element, and no Data after it;
// input that ends before the zlib stream does is malformed too. Input after
// the end of the zlib stream is taken and ignored, so that its producer
// never waits forever.
std::pair<std::shared_ptr<Item_stream>, Task> uncompress_stream(const asio::any_io_executor& executor,
                                                                std::shared_ptr<Byte_stream> input);

// The items of a received byte stream: decompressed when `compressed`, else
// every piece as Data. Either way the task takes the input to its end.
std::pair<std::shared_ptr<Item_stream>, Task> received_items(const asio::any_io_executor& executor,
                                                             std::shared_ptr<Byte_stream> input, bool compressed);

}  // namespace vmm_lwt
