#pragma once
// Chunk framing: a 4-byte big-endian signed length, then that many bytes of
// payload; a length of 0 or below ends the stream. Loop thread only; one
// writer at a time per socket, or chunks interleave.
//
// After Exception the socket has been closed; after Eof or Toomuch it is
// still open and the caller closes it.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <asio/awaitable.hpp>

#include "vmm_lwt/socket.hpp"

namespace vmm_lwt {

// The end marker or end of file.
struct Eof {
  friend bool operator==(Eof, Eof) = default;
};
// A read reported more bytes than requested.
struct Toomuch {
  friend bool operator==(Toomuch, Toomuch) = default;
};
// A read or write failed, or a payload did not decode.
struct Exception {
  friend bool operator==(Exception, Exception) = default;
};

using Read_error = std::variant<Eof, Toomuch, Exception>;
template <typename T>
using Read_result = std::expected<T, Read_error>;
using Write_result = std::expected<void, Exception>;

// The largest payload the length field can announce.
inline constexpr std::size_t max_chunk = 0x7fffffff;

// Appends the header of a chunk of `size` bytes to `out`, for a payload
// that follows in parts. REQUIRES: size <= max_chunk.
void append_chunk_header(std::string& out, std::size_t size);

// Appends the header and `payload` to `out`, for several chunks that leave
// in one write. REQUIRES: payload.size() <= max_chunk.
void append_chunk(std::string& out, std::string_view payload);

// Asked for the announced size of a payload before its buffer is taken;
// false refuses it, and the read fails with Exception (the socket is
// closed: the payload stays unread).
using Reserve = std::function<bool(std::size_t)>;

// One chunk's payload, in a buffer of the announced size. One read takes
// what the socket holds, up to 64 KiB: the bytes after this chunk stay in
// the socket's read-ahead for the next call.
asio::awaitable<Read_result<std::string>> read_chunk(Socket& socket, Reserve reserve = {});

// As read_chunk, but the end marker is nothing rather than Eof, which is
// then the end of the connection only: a stream that was cut off is told
// from one that was ended.
asio::awaitable<Read_result<std::optional<std::string>>> read_stream_chunk(Socket& socket, Reserve reserve = {});

// Sends all of `bytes`. REQUIRES: `bytes` stays valid until this completes.
asio::awaitable<Write_result> write_raw(Stream_socket& socket, std::string_view bytes);

// Sends the header and `payload` in one send loop; an empty payload is the
// end marker. REQUIRES: payload.size() <= max_chunk; `payload` stays valid
// until this completes.
asio::awaitable<Write_result> write_chunk(Stream_socket& socket, std::string_view payload);

// As write_chunk, for a payload made of `parts` in order, which are not
// joined. REQUIRES: their total size <= max_chunk; they stay valid until
// this completes.
asio::awaitable<Write_result> write_chunk_parts(Stream_socket& socket, std::span<const std::string_view> parts);

// As write_chunk, but a failure is only returned: nothing is logged and the
// socket stays open, for a sender that still reads the peer's answer after
// the peer stopped reading.
asio::awaitable<std::error_code> send_chunk(Stream_socket& socket, std::string_view payload);

}  // namespace vmm_lwt
