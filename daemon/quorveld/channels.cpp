// Writing replies, and the two outgoing channels: the console channel, opened once at start-up,
// and the statistics channel that quorvel-stats registered. On both, one
// message is written and exactly one reply read.

#include <memory>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "quorveld.hpp"
#include "quorveld/common.hpp"
#include "vmm_asn.hpp"

namespace quorveld {

using detail::log_source;
using detail::write_reply_in_time;
using vmm_commands::Payload;
using vmm_commands::Wire;

namespace detail {

// Payload and encoded pieces both live in this coroutine's frame, so the views handed to the write
// stay valid until it completes.
asio::awaitable<vmm_lwt::Write_result> out_raw(vmm_lwt::Socket& socket, const vmm_commands::Header& header, Payload payload) {
  // An image in the reply (a get) leaves without a copy.
  auto bytes = vmm_asn::wire_to_pieces(header, payload);
  if (!bytes) {
    logs::err(log_source(), "cannot encode reply: {}", bytes.error());
    // The encoder's text is copied into the Failure before bytes is overwritten. If even the
    // Failure cannot be encoded, nothing is written and the caller gets a write error.
    bytes = vmm_asn::wire_to_pieces(header, vmm_commands::Failure{bytes.error()});
    if (!bytes) co_return std::unexpected(vmm_lwt::Exception{});
  }
  const std::vector<std::string_view> parts = bytes->parts();
  co_return co_await vmm_lwt::write_chunk_parts(socket, parts);
}

// Takes shared ownership, so the socket lives until the write is done even if the caller lets go
// of it.
asio::awaitable<void> out(std::shared_ptr<vmm_lwt::Socket> socket, vmm_commands::Header header, Payload payload) {
  std::ignore = co_await out_raw(*socket, header, std::move(payload));
}

asio::awaitable<Result<void>> write_reply(std::string peer, vmm_lwt::Socket& socket, std::string context,
                                          Wire wire) {
  const std::string write_failure = "exception during " + context + " while writing to " + peer;
  const auto bytes = vmm_asn::wire_to_str(wire.header, wire.payload);
  // An encoding failure gives the same error text as a failed write, though nothing has been sent
  // yet.
  if (!bytes) co_return error(write_failure);
  if (!co_await vmm_lwt::write_chunk(socket, *bytes)) co_return error(write_failure);

  const auto reply = co_await vmm_lwt::read_wire(socket);
  if (!reply) {
    logs::err(log_source(), "error in read from {}", peer);
    co_return error("communication failure");
  }
  // A mismatch means that the two sides are out of step: for request 7 answered with 6, the log
  // says "wrong id 6 (expected 7)". The error makes console_out and stat_out drop the connection.
  if (reply->header.sequence != wire.header.sequence) {
    logs::err(log_source(), "{}: wrong id {} (expected {}) in reply from {}", context, reply->header.sequence,
              wire.header.sequence, peer);
    co_return error("wrong sequence number received");
  }
  logs::debug(log_source(), "{}: received valid reply from {} {} (request {})", context, peer,
              vmm_commands::pp_wire(*reply), vmm_commands::pp_wire(wire));
  if (std::holds_alternative<vmm_commands::Success>(reply->payload)) co_return Result<void>{};
  if (const auto* failure = std::get_if<vmm_commands::Failure>(&reply->payload)) {
    logs::err(log_source(), "{}: received failure {} from {}", context, failure->message, peer);
    co_return error(failure->message);
  }
  logs::err(log_source(), "{}: unexpected data from {}", context, peer);
  co_return error("unexpected data");
}

asio::awaitable<Result<void>> write_reply_in_time(std::string peer, std::string program, vmm_lwt::Socket& socket,
                                                  std::string context, Wire wire) {
  // Shared with the timer handler, which may run after this coroutine's frame is gone: cancel()
  // only queues it.
  struct Deadline {
    bool finished = false;
    bool expired = false;
  };
  const auto deadline = std::make_shared<Deadline>();
  asio::steady_timer timer(co_await asio::this_coro::executor, channel_patience);
  // The socket outlives the exchange, and the timer fires for it only
  // before the exchange has finished.
  timer.async_wait([&socket, deadline](const asio::error_code& ec) {
    // If the timer had already expired when cancel() was called, the handler still arrives without
    // an error code. finished catches that case, and socket is not touched.
    if (ec || deadline->finished) return;
    deadline->expired = true;
    vmm_lwt::safe_close(socket);
  });
  auto exchanged = co_await write_reply(peer, socket, context, std::move(wire));
  deadline->finished = true;
  timer.cancel();
  // Checked even when the exchange succeeded: the timer may fire between the reply's arrival and
  // the resumption here, and the socket is closed by then.
  if (deadline->expired) {
    exchanged = error(fmt::format("{} did not answer within {} s", program, channel_patience.count()));
    logs::err(log_source(), "{}: {}", context, exchanged.error());
  }
  co_return exchanged;
}

// Lets create() run without a client, as recreate and restart_after do.
asio::awaitable<void> stub_data_out(Payload) { co_return; }

}  // namespace detail

// console_ is set only on success. At start-up a false ends the daemon; later it fails just the
// message being sent.
asio::awaitable<bool> Daemon::connect_console() {
  // Built before the co_await: g++ 12 destroys such a temporary twice.
  vmm_lwt::Sockaddr address = vmm_lwt::Unix_address{vmm_core::socket_path(vmm_core::Service::Console)};
  auto console = co_await vmm_lwt::connect(std::move(address));
  if (!console) co_return false;
  console_.emplace(std::move(*console));
  co_return true;
}

// create() calls this with create_lock_ held, so its exchanges on the console channel do not
// interleave.
asio::awaitable<Result<void>> Daemon::console_out(std::string context, Wire wire) {
  // Noticing a closed peer before writing lets this message go over a new connection. A message
  // whose exchange fails is not sent again.
  if (console_ && vmm_lwt::peer_closed(*console_)) {
    logs::info(log_source(), "console connection ended, connecting again");
    vmm_lwt::safe_close(*console_);
    console_.reset();
  }
  if (!console_ && !co_await connect_console())
    co_return error("exception during " + context + " while connecting to cons");
  auto exchanged = co_await write_reply_in_time("cons", "quorvel-console", *console_, std::move(context),
                                                std::move(wire));
  // A late reply left on the connection would be read as the answer to the next message, so any
  // failure drops it and the next call reconnects.
  if (!exchanged) {
    vmm_lwt::safe_close(*console_);
    console_.reset();
  }
  co_return exchanged;
}

// Returns nothing: a statistics failure is logged and does not fail the creation or exit handling
// that sent the message.
asio::awaitable<void> Daemon::stat_out(std::string context, Wire wire) {
  if (!stats_channel_) {
    logs::info(log_source(), "ignoring stat {} {}", context, vmm_commands::pp_wire(wire));
    co_return;
  }
  // This reference keeps the socket alive during the exchange, whatever happens to stats_channel_
  // meanwhile.
  const auto channel = stats_channel_;
  const auto exchanged =
      co_await write_reply_in_time("stat", "quorvel-stats", *channel, std::move(context), std::move(wire));
  if (exchanged) co_return;
  logs::err(log_source(), "error while writing to stats: {}", exchanged.error());
  // A channel registered in the meantime is left in place. The failed one is closed here because
  // handle() left it open on Served::Retain.
  if (stats_channel_ == channel) stats_channel_.reset();
  vmm_lwt::safe_close(*channel);
}

}  // namespace quorveld
