#include "vmm_lwt/chunk.hpp"

#include <array>
#include <cstdint>
#include <new>
#include <tuple>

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

// Reads exactly `count` bytes into `data`; what was read of a shorter stream
// is lost.
asio::awaitable<std::expected<void, Read_error>> fill(Socket& socket, char* data, std::size_t count) {
  std::size_t offset = 0;
  while (count > 0) {
    const auto [ec, n] = co_await socket.async_read_some(asio::buffer(data + offset, count), use_tuple);
    if (ec == asio::error::eof || (!ec && n == 0)) {
      logs::debug(log_source(), "end of file while reading");
      co_return std::unexpected(Eof{});
    }
    if (ec) {
      logs::err(log_source(), "exception {} while reading", ec.message());
      safe_close(socket);
      co_return std::unexpected(Exception{});
    }
    if (n > count) {
      logs::err(log_source(), "read too much, shouldn't happen)");
      co_return std::unexpected(Toomuch{});
    }
    offset += n;
    count -= n;
  }
  co_return std::expected<void, Read_error>();
}

asio::awaitable<std::error_code> send_buffers(Socket& socket, Buffers buffers) {
  const auto [ec, n] = co_await asio::async_write(socket, buffers, use_tuple);
  std::ignore = n;
  co_return ec;
}

asio::awaitable<Write_result> send_all(Socket& socket, Buffers buffers) {
  const std::error_code ec = co_await send_buffers(socket, buffers);
  if (ec) {
    logs::err(log_source(), "exception {} while writing", ec.message());
    safe_close(socket);
    co_return std::unexpected(Exception{});
  }
  co_return Write_result();
}

std::array<unsigned char, 4> chunk_header(std::string_view payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  return {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
          static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
}

}  // namespace

void append_chunk(std::string& out, std::string_view payload) {
  const std::array<unsigned char, 4> header = chunk_header(payload);
  out.append(reinterpret_cast<const char*>(header.data()), header.size());
  out += payload;
}

asio::awaitable<Read_result<std::optional<std::string>>> read_stream_chunk(Socket& socket) {
  std::array<unsigned char, 4> header{};
  if (auto filled = co_await fill(socket, reinterpret_cast<char*>(header.data()), header.size()); !filled)
    co_return std::unexpected(filled.error());
  const auto length = static_cast<std::int32_t>(std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 |
                                                std::uint32_t{header[2]} << 8 | std::uint32_t{header[3]});
  if (length <= 0) co_return std::optional<std::string>();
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
  if (auto filled = co_await fill(socket, payload.data(), payload.size()); !filled)
    co_return std::unexpected(filled.error());
  co_return std::optional<std::string>(std::move(payload));
}

asio::awaitable<Read_result<std::string>> read_chunk(Socket& socket) {
  auto chunk = co_await read_stream_chunk(socket);
  if (!chunk) co_return std::unexpected(chunk.error());
  if (!*chunk) co_return std::unexpected(Eof{});
  co_return std::move(**chunk);
}

asio::awaitable<Write_result> write_raw(Socket& socket, std::string_view bytes) {
  // Built before the co_await: g++ 12 mishandles aggregate temporaries
  // inside it.
  const Buffers buffers{asio::buffer(bytes), asio::const_buffer()};
  co_return co_await send_all(socket, buffers);
}

asio::awaitable<Write_result> write_chunk(Socket& socket, std::string_view payload) {
  const std::array<unsigned char, 4> header = chunk_header(payload);
  // Header and payload leave together in one send loop, without copying the
  // payload into a joint buffer.
  const Buffers buffers{asio::buffer(header), asio::buffer(payload)};
  co_return co_await send_all(socket, buffers);
}

asio::awaitable<std::error_code> send_chunk(Socket& socket, std::string_view payload) {
  const std::array<unsigned char, 4> header = chunk_header(payload);
  const Buffers buffers{asio::buffer(header), asio::buffer(payload)};
  co_return co_await send_buffers(socket, buffers);
}

}  // namespace vmm_lwt
