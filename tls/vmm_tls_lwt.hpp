#pragma once
// Chunk framing over an established TLS session: one wire message per
// chunk, or bare chunks ended by an end marker for uploads. One io_context
// on one thread; loop thread only. A session is read by one task and
// written by one task at a time.
//
// A failure of the TLS layer or of the socket while reading (an alert, a
// protocol failure, a socket error) is thrown as std::system_error; reads
// return only the outcomes of the framing.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>

#include "result.hpp"
#include "shares.hpp"
#include "vmm_commands.hpp"
#include "vmm_lwt.hpp"
#include "vmm_lwt/growing_buffer.hpp"
#include "x509.hpp"

namespace vmm_tls_lwt {

using Session = asio::ssl::stream<vmm_lwt::Socket>;

// An end marker was read (vmm_lwt::Eof); a read gave more bytes than asked
// for, or a chunk announced more than max_chunk bytes (vmm_lwt::Toomuch);
// the payload is not a wire message, or a write failed (vmm_lwt::Exception).
using vmm_lwt::Eof;
using vmm_lwt::Exception;
using vmm_lwt::Toomuch;
// The session delivered end of data, between chunks or inside one.
struct Tls_eof {
  friend bool operator==(Tls_eof, Tls_eof) = default;
};

// The memory a chunk's buffer is charged to had no room for it to grow;
// `length` is what the chunk announced. Only reads that charge a holding
// give it.
struct No_room {
  std::size_t length;
  friend bool operator==(No_room, No_room) = default;
};

using Chunk_error = std::variant<Eof, Tls_eof, Toomuch, No_room>;
using Wire_error = std::variant<Eof, Tls_eof, Toomuch, No_room, Exception>;
using Write_result = vmm_lwt::Write_result;

// The largest payload accepted from a peer. The buffer of a chunk grows as
// its bytes arrive, so a peer cannot make us hold more than it sent.
inline constexpr std::size_t max_chunk = std::size_t{1} << 30;

// How long a handshake may take, on either side.
inline constexpr std::chrono::seconds handshake_timeout{30};

// Closes the session's socket unless at least `minimum` bytes arrive in
// every `window` (counted from when the last `minimum` bytes were complete),
// so that whatever waits on the session fails: a peer that trickles bytes
// is ended as one that sends nothing. With the minimum of one byte, the
// window is how long the session may stay silent. Stops watching when
// destroyed. REQUIRES: the session outlives this.
class Watchdog {
 public:
  // How far the peer has come, asked instead of being told: the bytes it
  // took since the last call, or nothing when nothing waits for it.
  using Progress = std::function<std::optional<std::size_t>()>;

  Watchdog(Session& session, std::chrono::steady_clock::duration window, std::size_t minimum = 1);
  // Holds the peer to a pace of `minimum` bytes per `window` instead, asking
  // `progress` at every eighth of the window: the socket is closed once the
  // peer is `lag` windows behind the pace (`lag` times `minimum` bytes, or
  // `lag` windows without taking anything). The pace runs only while
  // something waits for the peer, and taking more than it asks brings the
  // peer level with it, never ahead: a peer whose bytes are taken in bursts
  // up to `lag` windows apart is judged by what it takes on average.
  Watchdog(Session& session, std::chrono::steady_clock::duration window, std::size_t minimum, std::size_t lag,
           Progress progress);
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog();

  // `bytes` arrived; once the minimum is complete a new window starts. Not
  // for a watchdog that holds the peer to a pace.
  void touch(std::size_t bytes = 1);
  // Whether it closed the socket.
  bool fired() const;

  // Shared with the task that watches.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The payload of the next chunk; `watchdog`, if given, is told of the bytes
// as they arrive. `memory`, if given, is charged for the payload's buffer
// before it grows (to twice what arrived, or by 64 KiB), and keeps the
// charge; a growth it has no room for ends the read with No_room.
asio::awaitable<std::expected<vmm_lwt::Growing_buffer, Chunk_error>> read_tls_chunk(
    Session& session, Watchdog* watchdog = nullptr, shares::Shares::Holding* memory = nullptr);

// The two steps of read_tls_chunk, for a reader that keeps a chunk's bytes
// in a buffer of its own: the length the next chunk announces (Eof for an
// end marker, Toomuch above max_chunk), then its bytes, read into buffers
// the reader grows as they arrive.
asio::awaitable<std::expected<std::size_t, Chunk_error>> read_tls_chunk_length(Session& session,
                                                                               Watchdog* watchdog = nullptr);
asio::awaitable<std::expected<void, Chunk_error>> read_tls_bytes(Session& session, std::span<char> bytes,
                                                                 Watchdog* watchdog = nullptr);

// The next chunk as a wire message.
asio::awaitable<std::expected<vmm_commands::Wire, Wire_error>> read_tls(Session& session);

// The 4-byte length and `data` in one buffer, in one write.
// REQUIRES: data.size() <= vmm_lwt::max_chunk.
asio::awaitable<Write_result> write_tls_chunk(Session& session, std::string_view data);

// The message's images go out from where they are, without a copy; the
// length leaves together with the bytes that follow it. A message whose
// encoding refers to none of it (one without images or large block data) is
// released once encoded, so that it is not held twice while the peer takes
// it. `watchdog`, if given, is told of the bytes as the session takes them.
asio::awaitable<Write_result> write_tls(Session& session, vmm_commands::Wire wire, Watchdog* watchdog = nullptr);

// Sends a close-notify and closes the socket; never fails, and waits for
// the peer at most a few seconds.
asio::awaitable<void> close(Session& session);

// Presents `chain` (own certificate first, then the certificates that lead
// to the peer's trust anchor) with `key` in every session of `context`.
[[nodiscard]] Result<void> use_certificate_chain(asio::ssl::context& context,
                                                 const std::vector<x509::Certificate>& chain,
                                                 const x509::Private_key& key);

// The chain that the TLS library built and verified for the peer of an
// established session, the peer's certificate first and the trust anchor
// last; nothing when it verified none.
std::optional<std::vector<x509::Certificate>> verified_chain(Session& session);

}  // namespace vmm_tls_lwt
