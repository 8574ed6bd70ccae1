#include "vmm_lwt/chunk.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <new>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "vmm_lwt/log.hpp"
#include "vmm_lwt/uninitialized.hpp"

namespace vmm_lwt {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// A header and a payload, or one buffer and an empty one.
using Buffers = std::array<asio::const_buffer, 2>;

// Whether the socket is (now) in non-blocking mode, so that a read or write
// on it returns at once with what it could do.
bool make_non_blocking(Stream_socket& socket) {
  std::error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  return !ec;
}

// One read of at least one byte into `space`. What the socket holds is taken
// at once; only an empty socket waits through the loop.
asio::awaitable<std::expected<std::size_t, Read_error>> read_some(Socket& socket, asio::mutable_buffer space) {
  std::error_code ec;
  std::size_t n = 0;
  const bool tried = make_non_blocking(socket);
  if (tried) n = socket.read_some(space, ec);
  if (!tried || ec == asio::error::would_block || ec == asio::error::try_again)
    std::tie(ec, n) = co_await socket.async_read_some(space, use_tuple);
  if (ec == asio::error::eof || (!ec && n == 0)) {
    logs::debug(log_source(), "end of file while reading");
    co_return std::unexpected(Eof{});
  }
  if (ec) {
    logs::err(log_source(), "exception {} while reading", ec.message());
    safe_close(socket);
    co_return std::unexpected(Exception{});
  }
  if (n > space.size()) {
    logs::err(log_source(), "read too much, shouldn't happen)");
    co_return std::unexpected(Toomuch{});
  }
  co_return n;
}

// Reads exactly `count` bytes into `data`; what was read of a shorter stream
// is lost.
asio::awaitable<std::expected<void, Read_error>> fill(Socket& socket, char* data, std::size_t count) {
  while (count > 0) {
    const auto n = co_await read_some(socket, asio::buffer(data, count));
    if (!n) co_return std::unexpected(n.error());
    data += *n;
    count -= *n;
  }
  co_return std::expected<void, Read_error>();
}

// What one read may take ahead of the chunk being read: many pieces of a
// block transfer at once.
constexpr std::size_t read_ahead_size = std::size_t{1} << 16;

// Makes `count` bytes available in the socket's read-ahead, reading what the
// socket holds. REQUIRES: count <= read_ahead_size.
asio::awaitable<std::expected<void, Read_error>> read_ahead_at_least(Socket& socket, std::size_t count) {
  Read_ahead& ahead = socket.read_ahead();
  if (ahead.end - ahead.begin >= count) co_return std::expected<void, Read_error>();
  if (ahead.bytes.empty()) ahead.bytes = uninitialized_string(read_ahead_size);
  if (ahead.bytes.size() - ahead.begin < count) {
    std::memmove(ahead.bytes.data(), ahead.bytes.data() + ahead.begin, ahead.end - ahead.begin);
    ahead.end -= ahead.begin;
    ahead.begin = 0;
  }
  while (ahead.end - ahead.begin < count) {
    const auto n =
        co_await read_some(socket, asio::buffer(ahead.bytes.data() + ahead.end, ahead.bytes.size() - ahead.end));
    if (!n) co_return std::unexpected(n.error());
    ahead.end += *n;
  }
  co_return std::expected<void, Read_error>();
}

// Moves up to `count` read-ahead bytes to `out`; gives how many.
std::size_t take_read_ahead(Socket& socket, char* out, std::size_t count) {
  Read_ahead& ahead = socket.read_ahead();
  const std::size_t n = std::min(count, ahead.end - ahead.begin);
  std::memcpy(out, ahead.bytes.data() + ahead.begin, n);
  ahead.begin += n;
  return n;
}

template <typename Buffer_sequence>
asio::awaitable<std::error_code> send_buffers(Stream_socket& socket, Buffer_sequence buffers) {
  // What the socket takes at once leaves without a round through the loop;
  // only the rest waits for room.
  std::error_code ec;
  if (make_non_blocking(socket)) {
    std::size_t sent = socket.write_some(buffers, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec.clear();
    if (ec) co_return ec;
    for (asio::const_buffer& buffer : buffers) {
      const std::size_t n = std::min(sent, buffer.size());
      buffer += n;
      sent -= n;
    }
    if (std::all_of(buffers.begin(), buffers.end(), [](const asio::const_buffer& b) { return b.size() == 0; }))
      co_return ec;
  }
  const auto [failed, n] = co_await asio::async_write(socket, buffers, use_tuple);
  std::ignore = n;
  co_return failed;
}

template <typename Buffer_sequence>
asio::awaitable<Write_result> send_all(Stream_socket& socket, Buffer_sequence buffers) {
  const std::error_code ec = co_await send_buffers(socket, std::move(buffers));
  if (ec) {
    logs::err(log_source(), "exception {} while writing", ec.message());
    safe_close(socket);
    co_return std::unexpected(Exception{});
  }
  co_return Write_result();
}

std::array<unsigned char, 4> chunk_header(std::size_t size) {
  const auto length = static_cast<std::uint32_t>(size);
  return {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
          static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
}

}  // namespace

void append_chunk_header(std::string& out, std::size_t size) {
  const std::array<unsigned char, 4> header = chunk_header(size);
  out.append(reinterpret_cast<const char*>(header.data()), header.size());
}

void append_chunk(std::string& out, std::string_view payload) {
  append_chunk_header(out, payload.size());
  out += payload;
}

asio::awaitable<Read_result<std::optional<std::string>>> read_stream_chunk(Socket& socket, Reserve reserve) {
  std::array<unsigned char, 4> header{};
  if (auto filled = co_await read_ahead_at_least(socket, header.size()); !filled)
    co_return std::unexpected(filled.error());
  take_read_ahead(socket, reinterpret_cast<char*>(header.data()), header.size());
  const auto length = static_cast<std::int32_t>(std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 |
                                                std::uint32_t{header[2]} << 8 | std::uint32_t{header[3]});
  if (length <= 0) co_return std::optional<std::string>();
  if (reserve && !reserve(static_cast<std::size_t>(length))) {
    logs::debug(log_source(), "no room for a chunk of {} bytes", length);
    safe_close(socket);
    co_return std::unexpected(Exception{});
  }
  std::string payload;
  try {
    payload = uninitialized_string(static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    // The payload stays unread, so the stream cannot be resynchronised.
    logs::err(log_source(), "exception {} while reading",
              fmt::format("cannot allocate a chunk of {} bytes", length));
    safe_close(socket);
    co_return std::unexpected(Exception{});
  }
  // A payload that fits is read through the read-ahead, together with what
  // follows it; a larger one goes straight into its buffer.
  const auto size = static_cast<std::size_t>(length);
  if (size <= read_ahead_size) {
    if (auto filled = co_await read_ahead_at_least(socket, size); !filled) co_return std::unexpected(filled.error());
  }
  const std::size_t taken = take_read_ahead(socket, payload.data(), size);
  if (auto filled = co_await fill(socket, payload.data() + taken, size - taken); !filled)
    co_return std::unexpected(filled.error());
  co_return std::optional<std::string>(std::move(payload));
}

asio::awaitable<Read_result<std::string>> read_chunk(Socket& socket, Reserve reserve) {
  auto chunk = co_await read_stream_chunk(socket, std::move(reserve));
  if (!chunk) co_return std::unexpected(chunk.error());
  if (!*chunk) co_return std::unexpected(Eof{});
  co_return std::move(**chunk);
}

asio::awaitable<Write_result> write_raw(Stream_socket& socket, std::string_view bytes) {
  // Built before the co_await: g++ 12 mishandles aggregate temporaries
  // inside it.
  const Buffers buffers{asio::buffer(bytes), asio::const_buffer()};
  co_return co_await send_all(socket, buffers);
}

asio::awaitable<Write_result> write_chunk(Stream_socket& socket, std::string_view payload) {
  const std::array<unsigned char, 4> header = chunk_header(payload.size());
  // Header and payload leave together in one send loop, without copying the
  // payload into a joint buffer.
  const Buffers buffers{asio::buffer(header), asio::buffer(payload)};
  co_return co_await send_all(socket, buffers);
}

asio::awaitable<Write_result> write_chunk_parts(Stream_socket& socket, std::span<const std::string_view> parts) {
  std::size_t size = 0;
  for (const std::string_view part : parts) size += part.size();
  const std::array<unsigned char, 4> header = chunk_header(size);
  std::vector<asio::const_buffer> buffers{asio::buffer(header)};
  for (const std::string_view part : parts) buffers.push_back(asio::buffer(part));
  co_return co_await send_all(socket, std::move(buffers));
}

asio::awaitable<std::error_code> send_chunk(Stream_socket& socket, std::string_view payload) {
  const std::array<unsigned char, 4> header = chunk_header(payload.size());
  const Buffers buffers{asio::buffer(header), asio::buffer(payload)};
  co_return co_await send_buffers(socket, buffers);
}

}  // namespace vmm_lwt
