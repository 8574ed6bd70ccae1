#include "vmm_lwt/zlib_stream.hpp"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "vmm_lwt/uninitialized.hpp"

namespace vmm_lwt {
namespace {

constexpr int window_bits = 15;
// 2^(6 + 6) = 4096 pending symbols between the match finder and the block
// writer.
constexpr int memory_level = 6;

// The input string in hand, handed to zlib in pieces of at most
// stream_piece bytes.
class Input {
 public:
  explicit Input(std::shared_ptr<Byte_stream> stream) : stream_(std::move(stream)) {}

  // Points `z` at the next piece; false once the input stream has ended.
  asio::awaitable<bool> feed(z_stream& z) {
    while (offset_ == current_.size()) {
      auto next = co_await stream_->next();
      if (!next) co_return false;
      current_ = std::move(*next);
      offset_ = 0;
    }
    const std::size_t n = std::min(stream_piece, current_.size() - offset_);
    z.next_in = reinterpret_cast<Bytef*>(current_.data() + offset_);
    z.avail_in = static_cast<uInt>(n);
    offset_ += n;
    co_return true;
  }

  Byte_stream& stream() { return *stream_; }

 private:
  std::shared_ptr<Byte_stream> stream_;
  std::string current_;
  std::size_t offset_ = 0;
};

// The window zlib writes into. Its filled part leaves as the output item
// itself, so that no item is copied.
class Output_buffer {
 public:
  // Points `z` at the window, a new one after a take: the last piece taken
  // leaves no unused window behind.
  void reset(z_stream& z) {
    if (bytes_.empty()) bytes_ = uninitialized_string(stream_piece);
    z.next_out = reinterpret_cast<Bytef*>(bytes_.data());
    z.avail_out = static_cast<uInt>(stream_piece);
  }
  bool empty(const z_stream& z) const { return z.avail_out == stream_piece; }
  // The filled part; reset `z` before zlib writes again.
  std::string take(const z_stream& z) {
    bytes_.resize(stream_piece - z.avail_out);
    return std::exchange(bytes_, std::string());
  }

 private:
  std::string bytes_;
};

struct Deflater {
  z_stream z{};
  explicit Deflater(int level) {
    const int rc = deflateInit2(&z, level, Z_DEFLATED, window_bits, memory_level, Z_DEFAULT_STRATEGY);
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc != Z_OK) throw std::invalid_argument("deflateInit2 refused its parameters");
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() { deflateEnd(&z); }
};

struct Inflater {
  z_stream z{};
  Inflater() {
    // 0: the window size announced in the stream's header.
    const int rc = inflateInit2(&z, 0);
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc != Z_OK) throw std::invalid_argument("inflateInit2 refused its parameters");
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() { inflateEnd(&z); }
};

asio::awaitable<void> compressing(int level, std::shared_ptr<Byte_stream> input_stream,
                                  std::shared_ptr<Byte_stream> output, Input_complete complete) {
  Deflater deflater(level);
  z_stream& z = deflater.z;
  Input input(std::move(input_stream));
  Output_buffer buffer;
  buffer.reset(z);
  bool input_ended = false;
  for (;;) {
    if (z.avail_in == 0 && !input_ended) {
      input_ended = !co_await input.feed(z);
      if (input_ended && complete && !co_await complete()) {
        co_await output->close();
        co_return;
      }
    }
    const int rc = deflate(&z, input_ended ? Z_FINISH : Z_NO_FLUSH);
    if (z.avail_out == 0) {
      auto full = buffer.take(z);
      co_await output->push(std::move(full));
      buffer.reset(z);
    }
    if (rc == Z_STREAM_END) break;
  }
  if (!buffer.empty(z)) {
    auto last = buffer.take(z);
    co_await output->push(std::move(last));
  }
  co_await output->close();
}

asio::awaitable<void> uncompressing(std::shared_ptr<Byte_stream> input_stream, std::shared_ptr<Item_stream> output) {
  Inflater inflater;
  z_stream& z = inflater.z;
  Input input(std::move(input_stream));
  Output_buffer buffer;
  buffer.reset(z);
  bool output_pending = false;  // the last call filled the buffer, more may wait
  std::string malformed;
  for (;;) {
    if (z.avail_in == 0 && !output_pending && !co_await input.feed(z)) {
      malformed = "unexpected end of input";
      break;
    }
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      if (!buffer.empty(z)) {
        Stream_item last = Data{buffer.take(z)};
        co_await output->push(std::move(last));
      }
      co_await output->close();
      // Trailing input is ignored, but taken, so that its producer is not
      // left waiting on a full stream.
      while (co_await input.stream().next()) {
      }
      co_return;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      malformed = z.msg ? z.msg : zError(rc);
      break;
    }
    output_pending = z.avail_out == 0;
    if (output_pending) {
      Stream_item full = Data{buffer.take(z)};
      co_await output->push(std::move(full));
      buffer.reset(z);
    }
  }
  // Every item is built before its co_await: g++ 12 mishandles a temporary
  // converted to the parameter inside it.
  do {
    Stream_item item = Malformed{malformed};
    co_await output->push(std::move(item));
  } while (co_await input.stream().next());
  co_await output->close();
}

asio::awaitable<void> forward_as_data(std::shared_ptr<Byte_stream> input, std::shared_ptr<Item_stream> output) {
  // Each step is its own statement: g++ 12 mishandles temporaries and
  // declarations inside co_await expressions.
  for (;;) {
    std::optional<std::string> piece = co_await input->next();
    if (!piece) break;
    Stream_item item = Data{std::move(*piece)};
    co_await output->push(std::move(item));
  }
  co_await output->close();
}

}  // namespace

std::pair<std::shared_ptr<Byte_stream>, Task> compress_stream(const asio::any_io_executor& executor, int level,
                                                              std::shared_ptr<Byte_stream> input,
                                                              Input_complete complete) {
  if (level < 0 || level > 9) throw std::invalid_argument("compression level outside 0 to 9");
  auto output = std::make_shared<Byte_stream>(executor);
  auto task = Task::spawn(executor, compressing(level, std::move(input), output, std::move(complete)));
  return {std::move(output), std::move(task)};
}

std::pair<std::shared_ptr<Item_stream>, Task> uncompress_stream(const asio::any_io_executor& executor,
                                                                std::shared_ptr<Byte_stream> input) {
  auto output = std::make_shared<Item_stream>(executor);
  auto task = Task::spawn(executor, uncompressing(std::move(input), output));
  return {std::move(output), std::move(task)};
}

std::pair<std::shared_ptr<Item_stream>, Task> received_items(const asio::any_io_executor& executor,
                                                             std::shared_ptr<Byte_stream> input, bool compressed) {
  if (compressed) return uncompress_stream(executor, std::move(input));
  auto output = std::make_shared<Item_stream>(executor);
  auto task = Task::spawn(executor, forward_as_data(std::move(input), output));
  return {std::move(output), std::move(task)};
}

}  // namespace vmm_lwt
