#pragma once
// The server side of a TLS handshake that reads the peer's bytes itself
// rather than leaving that to the TLS library, so that each byte is charged
// as it arrives and the library reads a message only once the bytes it is
// to allocate for are here. The library allocates the whole length a
// message announces as soon as it reads the message's header, and a TLS 1.3
// client's certificate message is encrypted, so its length cannot be read
// here. But a client sends a long message as a run of full-size records
// ended by a shorter one: such a run is held back until it ends, and the
// library then takes a certificate message no longer than the bytes the
// peer has sent. Loop thread only.

#include <cstddef>
#include <expected>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>

#include "quorvel_tls_endpoint/handshakes.hpp"
#include "vmm_tls_lwt.hpp"

namespace quorvel_tls_endpoint {

// Which of the bytes a peer has sent may go to the TLS library: complete
// records, but not a run of full-size records that has not ended yet (and
// is shorter than the largest certificate message), nor the plaintext
// handshake records of a message (a client hello) that has not arrived
// whole. Bytes that are no TLS records go at once: the library refuses
// them.
class Record_run {
 public:
  // `bytes` more arrived.
  void add(std::string_view bytes);
  std::size_t received() const { return received_; }
  // How many of the bytes received, from the first, may go to the library.
  std::size_t released() const { return released_; }

 private:
  // `payload` more of plaintext handshake messages arrived.
  void read_message(std::string_view payload);

  std::size_t received_ = 0;
  std::size_t released_ = 0;
  unsigned char header_[5] = {};  // of the current record
  std::size_t header_size_ = 0;   // received of it
  std::size_t length_ = 0;        // of the current record's body
  std::size_t body_left_ = 0;     // to come of it
  std::size_t message_header_size_ = 0;  // received of the current message's; 0 between messages
  std::size_t message_left_ = 0;         // of its body, to come
  bool broken_ = false;
};

// A handshake that found no room for `bytes` more.
struct No_room {
  Bound bound;
  std::size_t bytes;
};

using Held_failure = std::variant<asio::error_code, No_room>;

// Runs the server side of the handshake of `session`, charging what the
// peer sends to `ticket`; a failure of the TLS library (of Asio's SSL
// category, as its own handshake gives them), of the socket, or the room
// missing. Afterwards the session reads as usual, the bytes that followed
// the handshake first.
asio::awaitable<std::expected<void, Held_failure>> held_handshake(vmm_tls_lwt::Session& session,
                                                                  Handshakes::Ticket& ticket);

// What the session of a completed handshake keeps of its peer's chain for
// as long as it lives: the certificates the TLS library made of it, each
// about twice its encoding (extra ones the peer sent included), and the
// request decoded from the leaf, at most the leaf's encoding.
std::size_t kept_after_handshake(vmm_tls_lwt::Session& session);

}  // namespace quorvel_tls_endpoint
