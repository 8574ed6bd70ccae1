#include "vmm_tls_lwt.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>
#include <tuple>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "logs.hpp"
#include "vmm_asn.hpp"

namespace vmm_tls_lwt {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// How much a chunk's buffer grows at least, once bytes are there to fill it.
constexpr std::size_t growth_step = 64 * 1024;

// How much of a chunk's buffer is made ready for its bytes at once.
constexpr std::size_t fill_step = 1024 * 1024;

// How long close() waits for the peer to take the close-notify.
constexpr std::chrono::seconds close_wait{5};

const logs::Source& log_source() {
  static const logs::Source source("vmm_tls_lwt");
  return source;
}

bool is_end_of_data(const asio::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

bool is_tls_failure(const asio::error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() || ec.category() == asio::ssl::error::get_stream_category();
}

// Reads exactly `count` bytes into `data`.
asio::awaitable<std::expected<void, Chunk_error>> fill(Session& session, char* data, std::size_t count,
                                                       Watchdog* watchdog) {
  std::size_t offset = 0;
  while (offset < count) {
    const std::size_t missing = count - offset;
    const auto [ec, n] = co_await session.async_read_some(asio::buffer(data + offset, missing), use_tuple);
    if (is_end_of_data(ec) || (!ec && n == 0)) {
      logs::debug(log_source(), "TLS: end of file");
      co_return std::unexpected(Tls_eof{});
    }
    if (ec) throw std::system_error(ec, "TLS read");
    if (n > missing) {
      logs::err(log_source(), "TLS: read too much, shouldn't happen");
      co_return std::unexpected(Toomuch{});
    }
    if (watchdog != nullptr) watchdog->touch(n);
    offset += n;
  }
  co_return std::expected<void, Chunk_error>();
}

// Parts of a message smaller than this are copied into one buffer with
// their neighbours rather than sent as records of their own.
constexpr std::size_t gather_below = 64 * 1024;

// Frees what `wire` holds.
void release(vmm_commands::Wire& wire) { const vmm_commands::Wire released = std::move(wire); }

Write_result write_result(const asio::error_code& ec) {
  if (!ec) return Write_result();
  if (is_tls_failure(ec))
    logs::err(log_source(), "tls failure: {}", ec.message());
  else
    logs::err(log_source(), "TLS write exception {}", ec.message());
  return std::unexpected(Exception{});
}

}  // namespace

struct Watchdog::State {
  State(Session& session, std::chrono::steady_clock::duration window, std::size_t minimum, std::size_t lag,
        Progress progress)
      : timer(session.get_executor()), socket(&session.next_layer()), window(window),
        minimum(std::max<std::size_t>(minimum, 1)), lag(lag), progress(std::move(progress)) {}

  // `bytes` arrived or were taken; once the minimum is complete a new
  // window starts.
  void touch(std::size_t bytes) {
    received += bytes;
    if (received < minimum) return;
    received = 0;
    deadline = std::chrono::steady_clock::now() + window;
  }

  // Held to the pace: the peer took `bytes`, each worth the time that the
  // pace gives it, up to being level with the pace.
  void took(std::size_t bytes) {
    // Anything above `lag` windows' worth only brings the peer level.
    const auto worth = static_cast<std::int64_t>(std::min(bytes, lag * minimum));
    deadline = std::min(deadline + window * worth / static_cast<std::int64_t>(minimum), level());
  }

  // When a peer that is level with the pace now falls `lag` windows behind.
  std::chrono::steady_clock::time_point level() const {
    return std::chrono::steady_clock::now() + window * static_cast<std::int64_t>(lag);
  }

  asio::steady_timer timer;
  vmm_lwt::Socket* socket;  // valid while !stopped
  const std::chrono::steady_clock::duration window;
  const std::size_t minimum;
  const std::size_t lag;  // windows behind the pace, for a peer held to one
  const Progress progress;
  std::size_t received = 0;  // in the current window
  std::chrono::steady_clock::time_point deadline;
  bool stopped = false;
  bool fired = false;
};

namespace {

asio::awaitable<void> watch(std::shared_ptr<Watchdog::State> state) {
  while (!state->stopped) {
    auto wake = state->deadline;
    if (state->progress) wake = std::min(wake, std::chrono::steady_clock::now() + state->window / 8);
    state->timer.expires_at(wake);
    std::ignore = co_await state->timer.async_wait(use_tuple);
    if (state->stopped) co_return;
    if (state->progress) {
      // While nothing waits for the peer, it is level with the pace.
      const std::optional<std::size_t> took = state->progress();
      if (took)
        state->took(*took);
      else
        state->deadline = state->level();
    }
    if (std::chrono::steady_clock::now() >= state->deadline) {
      state->fired = true;
      vmm_lwt::safe_close(*state->socket);
      co_return;
    }
  }
}

}  // namespace

Watchdog::Watchdog(Session& session, std::chrono::steady_clock::duration window, std::size_t minimum)
    : state_(std::make_shared<State>(session, window, minimum, 0, Progress())) {
  state_->touch(state_->minimum);
  asio::co_spawn(session.get_executor(), watch(state_), asio::detached);
}

Watchdog::Watchdog(Session& session, std::chrono::steady_clock::duration window, std::size_t minimum,
                   std::size_t lag, Progress progress)
    : state_(std::make_shared<State>(session, window, minimum, lag, std::move(progress))) {
  state_->deadline = state_->level();
  asio::co_spawn(session.get_executor(), watch(state_), asio::detached);
}

Watchdog::~Watchdog() {
  state_->stopped = true;
  state_->timer.cancel();
}

void Watchdog::touch(std::size_t bytes) { state_->touch(bytes); }

bool Watchdog::fired() const { return state_->fired; }

namespace {

// Hands `bytes` to the session, a record at a time, telling `watchdog` of
// each.
asio::awaitable<asio::error_code> send(Session& session, std::string_view bytes, Watchdog* watchdog) {
  while (!bytes.empty()) {
    const auto [ec, n] = co_await session.async_write_some(asio::buffer(bytes), use_tuple);
    if (ec) co_return ec;
    if (watchdog != nullptr) watchdog->touch(n);
    bytes.remove_prefix(n);
  }
  co_return asio::error_code();
}

}  // namespace

asio::awaitable<std::expected<std::size_t, Chunk_error>> read_tls_chunk_length(Session& session, Watchdog* watchdog) {
  std::array<unsigned char, 4> header{};
  if (auto filled = co_await fill(session, reinterpret_cast<char*>(header.data()), header.size(), watchdog); !filled)
    co_return std::unexpected(filled.error());
  const auto length = static_cast<std::int32_t>(std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 |
                                                std::uint32_t{header[2]} << 8 | std::uint32_t{header[3]});
  if (length <= 0) co_return std::unexpected(Eof{});
  const auto size = static_cast<std::size_t>(length);
  if (size > max_chunk) {
    logs::err(log_source(), "TLS: a chunk of {} bytes is above the limit of {} bytes", size, max_chunk);
    co_return std::unexpected(Toomuch{});
  }
  co_return size;
}

asio::awaitable<std::expected<void, Chunk_error>> read_tls_bytes(Session& session, std::span<char> bytes,
                                                                 Watchdog* watchdog) {
  co_return co_await fill(session, bytes.data(), bytes.size(), watchdog);
}

asio::awaitable<std::expected<vmm_lwt::Growing_buffer, Chunk_error>> read_tls_chunk(Session& session,
                                                                                   Watchdog* watchdog,
                                                                                   shares::Shares::Holding* memory) {
  const auto length = co_await read_tls_chunk_length(session, watchdog);
  if (!length) co_return std::unexpected(length.error());
  const std::size_t size = *length;
  vmm_lwt::Growing_buffer payload;
  while (payload.size() < size) {
    // The capacity follows what arrived, never what was announced.
    const std::size_t held = payload.size();
    const std::size_t target = std::min(size, std::max(held * 2, held + growth_step));
    // The buffer is full: what it grows by is what it holds more.
    if (memory != nullptr && !memory->add(target - held)) co_return std::unexpected(No_room{size});
    payload.reserve(target);
    // A step at a time, so that the room faulted in ahead of the bytes stays
    // small.
    while (payload.size() < target) {
      const std::size_t count = std::min(target - payload.size(), fill_step);
      if (auto filled = co_await fill(session, payload.room(count).data(), count, watchdog); !filled)
        co_return std::unexpected(filled.error());
      payload.arrived(count);
    }
  }
  co_return std::move(payload);
}

asio::awaitable<std::expected<vmm_commands::Wire, Wire_error>> read_tls(Session& session) {
  auto chunk = co_await read_tls_chunk(session);
  if (!chunk) {
    co_return std::unexpected(std::visit([](auto e) -> Wire_error { return e; }, chunk.error()));
  }
  // An image in the message stays where it was read.
  const vmm_lwt::Shared_bytes payload = std::move(*chunk).share();
  auto wire = vmm_asn::wire_of_shared(payload.owner, payload.bytes);
  if (!wire) {
    logs::err(log_source(), "error {} while parsing data", wire.error());
    co_return std::unexpected(Exception{});
  }
  co_return std::move(*wire);
}

asio::awaitable<Write_result> write_tls_chunk(Session& session, std::string_view data) {
  std::string frame;
  frame.reserve(4 + data.size());
  vmm_lwt::append_chunk(frame, data);
  const auto [ec, n] = co_await asio::async_write(session, asio::buffer(frame), use_tuple);
  std::ignore = n;
  co_return write_result(ec);
}

asio::awaitable<Write_result> write_tls(Session& session, vmm_commands::Wire wire, Watchdog* watchdog) {
  const auto pieces = vmm_asn::wire_to_pieces(wire.header, wire.payload);
  if (!pieces || pieces->size() > vmm_lwt::max_chunk) {
    logs::err(log_source(), "TLS write exception {}", pieces ? "message too large" : pieces.error());
    co_return std::unexpected(Exception{});
  }
  // While the peer takes its bytes, a message is held once: as its encoding
  // (a listing of megabytes of argv, say), or as the bytes that the encoding
  // refers to (an image, block data) beside a few bytes of its own.
  if (pieces->borrowed.empty()) release(wire);
  // Small parts are gathered behind the length, up to a record's worth or
  // so; a large one is sent from where it is, after what was gathered.
  std::string gathered;
  vmm_lwt::append_chunk_header(gathered, pieces->size());
  for (const std::string_view part : pieces->parts()) {
    const bool large = part.size() >= gather_below;
    if (!large) gathered += part;
    if (!large && gathered.size() < gather_below) continue;
    if (const asio::error_code ec = co_await send(session, gathered, watchdog)) co_return write_result(ec);
    gathered.clear();
    if (!large) continue;
    if (const asio::error_code ec = co_await send(session, part, watchdog)) co_return write_result(ec);
  }
  co_return write_result(co_await send(session, gathered, watchdog));
}

asio::awaitable<void> close(Session& session) {
  vmm_lwt::Socket& socket = session.next_layer();
  if (socket.is_open()) {
    // Nothing more is read: the shutdown sends its close-notify and then
    // finds the end of data at once instead of waiting for the peer's.
    asio::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_receive, ignored);
    const Watchdog watchdog(session, close_wait);
    std::ignore = co_await session.async_shutdown(use_tuple);
  }
  vmm_lwt::safe_close(socket);
}

Result<void> use_certificate_chain(asio::ssl::context& context, const std::vector<x509::Certificate>& chain,
                                   const x509::Private_key& key) {
  if (chain.empty()) return error("no certificate");
  SSL_CTX* native = context.native_handle();
  if (SSL_CTX_use_certificate(native, chain.front().native()) != 1)
    return x509::openssl_error("SSL_CTX_use_certificate");
  for (auto it = chain.begin() + 1; it != chain.end(); ++it)
    if (SSL_CTX_add1_chain_cert(native, it->native()) != 1) return x509::openssl_error("SSL_CTX_add1_chain_cert");
  if (SSL_CTX_use_PrivateKey(native, key.native()) != 1) return x509::openssl_error("SSL_CTX_use_PrivateKey");
  if (SSL_CTX_check_private_key(native) != 1) return x509::openssl_error("SSL_CTX_check_private_key");
  return {};
}

std::optional<std::vector<x509::Certificate>> verified_chain(Session& session) {
  const STACK_OF(X509)* chain = SSL_get0_verified_chain(session.native_handle());
  if (chain == nullptr) return std::nullopt;
  return x509::Certificate::share_all(chain);
}

}  // namespace vmm_tls_lwt
