#include "quorvel_tls_endpoint/held_handshake.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "vmm_tls.hpp"

namespace quorvel_tls_endpoint {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t record_header = 5;
constexpr unsigned char handshake_record = 22;
constexpr std::size_t message_header = 4;
// A record of this length or more is full-size: 2^14 bytes of plaintext,
// or as many encrypted.
constexpr std::size_t full_record = std::size_t{1} << 14;
// The longest record TLS 1.3 allows.
constexpr std::size_t longest_record = full_record + 256;
// No certificate message is longer; a run that reaches this has nothing
// more to wait for.
constexpr std::size_t longest_run = vmm_tls::max_certificate_message + 4;
// What one read takes from the socket at most. It also bounds what the
// last read of a handshake may take past it, which waits for the session's
// first read.
constexpr std::size_t largest_read = std::size_t{256} << 10;

bool plausible(const unsigned char (&header)[5], std::size_t length) {
  // change_cipher_spec, alert, handshake, application_data; version 3.x.
  return header[0] >= 20 && header[0] <= 23 && header[1] == 3 && length <= longest_record;
}

// The peer's bytes, and what the library wrote, while the handshake runs.
struct Feed {
  Record_run run;
  std::deque<std::string> pieces;  // received, not yet read by the library
  std::size_t front = 0;           // what the library read of the first
  std::size_t consumed = 0;        // read by the library in all
  bool handshaking = true;
  std::string out;

  // Afterwards the bytes that followed the handshake are read first.
  std::size_t readable() const { return (handshaking ? run.released() : run.received()) - consumed; }
};

Feed& feed_of(BIO* bio) { return *static_cast<Feed*>(BIO_get_data(bio)); }

int write_held(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  Feed& feed = feed_of(bio);
  BIO_clear_retry_flags(bio);
  if (feed.handshaking) {
    feed.out.append(data, size);
    *written = size;
    return 1;
  }
  const int done = BIO_write_ex(BIO_next(bio), data, size, written);
  BIO_copy_next_retry(bio);
  return done;
}

int read_held(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  Feed& feed = feed_of(bio);
  BIO_clear_retry_flags(bio);
  std::size_t allowed = std::min(size, feed.readable());
  if (allowed == 0) {
    if (feed.handshaking) {
      BIO_set_retry_read(bio);
      *read = 0;
      return 0;
    }
    const int done = BIO_read_ex(BIO_next(bio), data, size, read);
    BIO_copy_next_retry(bio);
    return done;
  }
  *read = allowed;
  while (allowed > 0) {
    const std::string& piece = feed.pieces.front();
    const std::size_t taken = std::min(allowed, piece.size() - feed.front);
    std::memcpy(data, piece.data() + feed.front, taken);
    data += taken;
    allowed -= taken;
    feed.front += taken;
    feed.consumed += taken;
    if (feed.front == piece.size()) {
      feed.pieces.pop_front();
      feed.front = 0;
    }
  }
  return 1;
}

long control_held(BIO* bio, int command, long number, void* pointer) {
  Feed& feed = feed_of(bio);
  BIO* next = BIO_next(bio);
  const long passed = next == nullptr ? 0 : BIO_ctrl(next, command, number, pointer);
  switch (command) {
    case BIO_CTRL_PENDING:
      return static_cast<long>(feed.readable()) + (feed.handshaking ? 0 : passed);
    case BIO_CTRL_WPENDING:
      return feed.handshaking ? static_cast<long>(feed.out.size()) : passed;
    case BIO_CTRL_FLUSH:
      return feed.handshaking ? 1 : passed;
    case BIO_CTRL_EOF:
      return feed.handshaking ? 0 : passed;
    default:
      return passed;
  }
}

const BIO_METHOD* held_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "held handshake input");
    if (made == nullptr) throw std::bad_alloc();
    BIO_meth_set_write_ex(made, write_held);
    BIO_meth_set_read_ex(made, read_held);
    BIO_meth_set_ctrl(made, control_held);
    BIO_meth_set_create(made, [](BIO* bio) {
      BIO_set_init(bio, 1);
      return 1;
    });
    BIO_meth_set_destroy(made, [](BIO* bio) {
      delete static_cast<Feed*>(BIO_get_data(bio));
      BIO_set_data(bio, nullptr);
      return 1;
    });
    return made;
  }();
  return method;
}

// Puts a feed in front of the session's own input and output, for the
// session's life: the session owns it from now on.
Feed& install_feed(SSL* ssl) {
  auto made = std::make_unique<Feed>();
  BIO* filter = BIO_new(held_method());
  if (filter == nullptr) throw std::bad_alloc();
  Feed* feed = made.release();
  BIO_set_data(filter, feed);
  // Asio's end of its own BIO pair, which the session keeps reading and
  // writing once the handshake is done.
  BIO* own = SSL_get_rbio(ssl);
  BIO_up_ref(own);
  BIO_push(filter, own);
  SSL_set_bio(ssl, filter, filter);
  return *feed;
}

asio::error_code library_failure(int error, unsigned long queued) {
  if (error == SSL_ERROR_SSL || queued != 0)
    return asio::error_code(static_cast<int>(queued), asio::error::get_ssl_category());
  return asio::ssl::error::unspecified_system_error;
}

}  // namespace

void Record_run::add(std::string_view bytes) {
  const std::size_t start = received_;
  received_ += bytes.size();
  if (broken_) {
    released_ = received_;
    return;
  }
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (header_size_ < record_header) {
      header_[header_size_++] = static_cast<unsigned char>(bytes[at++]);
      if (header_size_ < record_header) continue;
      length_ = std::size_t{header_[3]} << 8 | header_[4];
      if (!plausible(header_, length_)) {
        broken_ = true;
        released_ = received_;
        return;
      }
      body_left_ = length_;
    } else {
      const std::size_t taken = std::min(body_left_, bytes.size() - at);
      if (header_[0] == handshake_record) read_message(bytes.substr(at, taken));
      at += taken;
      body_left_ -= taken;
    }
    if (header_size_ < record_header || body_left_ > 0) continue;
    // A record is complete.
    const std::size_t end = start + at;
    const bool ends_run = header_[0] == handshake_record
                              ? message_header_size_ == 0
                              : length_ < full_record || end - released_ >= longest_run;
    if (ends_run) released_ = end;
    header_size_ = 0;
  }
}

void Record_run::read_message(std::string_view payload) {
  while (!payload.empty()) {
    if (message_header_size_ < message_header) {
      message_left_ = message_left_ << 8 | static_cast<unsigned char>(payload.front());
      payload.remove_prefix(1);
      // The first byte is the message's type, the next three its length.
      if (message_header_size_ == 0) message_left_ = 0;
      if (++message_header_size_ == message_header && message_left_ == 0) message_header_size_ = 0;
      continue;
    }
    const std::size_t taken = std::min(message_left_, payload.size());
    payload.remove_prefix(taken);
    message_left_ -= taken;
    if (message_left_ == 0) message_header_size_ = 0;
  }
}

asio::awaitable<std::expected<void, Held_failure>> held_handshake(vmm_tls_lwt::Session& session,
                                                                  Handshakes::Ticket& ticket) {
  SSL* ssl = session.native_handle();
  Feed& feed = install_feed(ssl);
  vmm_lwt::Socket& socket = session.next_layer();
  SSL_set_accept_state(ssl);
  for (;;) {
    // The library takes no certificate message longer than what arrived.
    SSL_set_max_cert_list(ssl, static_cast<long>(std::min(ticket.charged(), vmm_tls::max_certificate_message)));
    ERR_clear_error();
    const int done = SSL_do_handshake(ssl);
    const int error = SSL_get_error(ssl, done);
    const unsigned long queued = ERR_get_error();
    // What the library wrote, an alert included, goes out first.
    if (!feed.out.empty()) {
      const std::string out = std::exchange(feed.out, {});
      const auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), use_tuple);
      if (ec && (done == 1 || error == SSL_ERROR_WANT_READ)) co_return std::unexpected(ec);
    }
    if (done == 1) {
      feed.handshaking = false;
      co_return std::expected<void, Held_failure>();
    }
    if (error != SSL_ERROR_WANT_READ) co_return std::unexpected(library_failure(error, queued));
    // Reads until the library may have more.
    do {
      if (const auto [ec] = co_await socket.async_wait(asio::socket_base::wait_read, use_tuple); ec)
        co_return std::unexpected(ec);
      asio::error_code unknown;
      const std::size_t size = std::clamp<std::size_t>(socket.available(unknown), 1, largest_read);
      if (const auto bound = ticket.charge(size)) co_return std::unexpected(No_room{*bound, size});
      std::string piece(size, '\0');
      const auto [ec, n] = co_await socket.async_read_some(asio::buffer(piece), use_tuple);
      if (ec == asio::error::eof || (!ec && n == 0))
        co_return std::unexpected(asio::error_code(asio::ssl::error::stream_truncated));
      if (ec) co_return std::unexpected(ec);
      piece.resize(n);
      feed.run.add(piece);
      feed.pieces.push_back(std::move(piece));
    } while (feed.readable() == 0);
  }
}

std::size_t kept_after_handshake(vmm_tls_lwt::Session& session) {
  SSL* ssl = session.native_handle();
  const auto encoded = [](X509* certificate) {
    const int length = i2d_X509(certificate, nullptr);
    return length > 0 ? static_cast<std::size_t>(length) : 0;
  };
  X509* leaf = SSL_get0_peer_certificate(ssl);
  const std::size_t leaf_size = leaf == nullptr ? 0 : encoded(leaf);
  std::size_t chain_size = leaf_size;
  // A server's list of the peer's certificates lacks the leaf.
  if (const STACK_OF(X509)* others = SSL_get_peer_cert_chain(ssl))
    for (int i = 0; i < sk_X509_num(others); ++i)
      if (X509* certificate = sk_X509_value(others, i); certificate != leaf) chain_size += encoded(certificate);
  return 2 * chain_size + leaf_size;
}

}  // namespace quorvel_tls_endpoint
