#include "quorvel_tls_endpoint/replies.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quorvel_tls_endpoint.hpp"
#include "quorvel_tls_endpoint/log.hpp"

namespace quorvel_tls_endpoint {
namespace {

using namespace vmm_commands;
using shares::Shares;
using vmm_tls_lwt::Session;

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

bool is_dump_end(const Payload& payload) {
  const auto* data = std::get_if<Data>(&payload);
  const auto* block = data ? std::get_if<Block_data>(data) : nullptr;
  return block != nullptr && !block->chunk;
}

// Ends when the client's side of the session closes or fails, or the
// client sends anything, which it has no reason to do while replies are
// relayed; closes the daemon connection then, which ends the relay.
// Cancelled once the relay has ended otherwise. A connection closed here
// (its client did not keep the reply pace) has ended too.
asio::awaitable<void> watch_client(Session& session, vmm_lwt::Socket& daemon) {
  std::array<char, 64> ignored{};
  const auto [ec, n] = co_await session.async_read_some(asio::buffer(ignored), use_tuple);
  if (ec == asio::error::operation_aborted && session.next_layer().is_open()) co_return;
  logs::debug(log_source(), "the client left ({}), ending the relay", ec ? ec.message() : fmt::format("{} bytes", n));
  vmm_lwt::safe_close(daemon);
}

// The client's progress through what is queued towards it, from what it
// acknowledged; nothing where the socket does not tell (it is not TCP).
vmm_tls_lwt::Watchdog::Progress client_progress(vmm_lwt::Socket& socket) {
  const std::optional<vmm_lwt::Send_queue> first = vmm_lwt::send_queue(socket);
  if (!first) return {};
  return [&socket, acknowledged = first->acknowledged]() mutable -> std::optional<std::size_t> {
    const std::optional<vmm_lwt::Send_queue> queue = vmm_lwt::send_queue(socket);
    if (!queue) return std::nullopt;
    const std::uint64_t took = queue->acknowledged - acknowledged;
    acknowledged = queue->acknowledged;
    if (queue->queued == 0) return std::nullopt;
    return static_cast<std::size_t>(took);
  };
}

// Takes the size of a message from the daemon into `held` before the
// message is read, unless it is small: what a reply may hold is known by its
// size alone (a listing's argv may take megabytes); `refused` is set to the
// size of one that finds no room.
vmm_lwt::Reserve charge(Shares::Holding& held, std::optional<std::size_t>& refused) {
  return [&held, &refused](std::size_t size) {
    if (size <= max_small_reply || held.add(size)) return true;
    refused = size;
    return false;
  };
}

}  // namespace

Payload no_room(const Shares::Holding& held, const std::string& what, std::size_t size) {
  const Shares& memory = held.shares();
  const std::string& tenant = held.tenant();
  logs::warn(log_source(), "{}: no room for {} of {} bytes", pp_held(memory, tenant), what, size);
  return Failure{fmt::format("no room for {} now: connections hold {} bytes, {} of them {}", what, memory.total(),
                             memory.held(tenant), tenant.empty() ? "the operator's" : "below " + tenant)};
}

Reply_pacer::Reply_pacer(Session& session, Reply_pace pace) : session_(session), pace_(pace) {
  if (auto progress = client_progress(session.next_layer()))
    watchdog_.emplace(session, pace.window, pace.minimum, pace.lag, std::move(progress));
}

Reply_pacer::~Reply_pacer() {
  if (watchdog_ && watchdog_->fired())
    logs::warn(log_source(),
               "the client fell {} bytes behind the pace of {} bytes of replies in {}: closed its connection",
               pace_.lag * pace_.minimum, pace_.minimum, pp_duration(pace_.window));
}

asio::awaitable<vmm_tls_lwt::Write_result> Reply_pacer::write(Wire wire) {
  if (watchdog_) co_return co_await vmm_tls_lwt::write_tls(session_, std::move(wire));
  vmm_tls_lwt::Watchdog watchdog(session_, pace_.window, pace_.minimum);
  auto written = co_await vmm_tls_lwt::write_tls(session_, std::move(wire), &watchdog);
  if (watchdog.fired())
    logs::warn(log_source(), "the client took less than {} bytes of replies in {}: closed its connection",
               pace_.minimum, pp_duration(pace_.window));
  co_return written;
}

namespace {

// Relays the daemon's messages to the client until the dump ends or the
// daemon connection fails or closes; each message that is not small is held
// in `tenant`'s share of `memory` until it is sent. `passed`, if given, is
// set whenever a message is relayed.
asio::awaitable<Payload> relay(Version version, vmm_lwt::Socket& daemon, Session& session, Shares& memory,
                               const std::string& tenant, Reply_pace pace,
                               std::chrono::steady_clock::time_point* passed) {
  Reply_pacer pacer(session, pace);
  for (;;) {
    Shares::Holding held = memory.holding(tenant);
    std::optional<std::size_t> refused;
    auto reply = co_await vmm_lwt::read_wire(daemon, charge(held, refused));
    if (refused) co_return no_room(held, "the reply", *refused);
    if (!reply) co_return Failure{"exception while reading from fd"};
    if (passed != nullptr) *passed = std::chrono::steady_clock::now();
    if (is_dump_end(reply->payload)) co_return std::move(reply->payload);
    logs::debug(log_source(), "read proxying {}", *reply);
    reply->header.version = version;
    if (!co_await pacer.write(std::move(*reply))) {
      // A record may have gone out in part: the session takes nothing more,
      // not even the final reply.
      vmm_lwt::safe_close(session.next_layer());
      co_return Failure{"exception"};
    }
  }
}

}  // namespace

asio::awaitable<Payload> process(vmm_lwt::Socket& daemon, Shares::Holding& memory) {
  std::optional<std::size_t> refused;
  auto reply = co_await vmm_lwt::read_wire(daemon, charge(memory, refused));
  if (refused) co_return no_room(memory, "the reply", *refused);
  if (!reply) co_return Failure{"error reading from fd"};
  logs::debug(log_source(), "proxying {}", *reply);
  co_return std::move(reply->payload);
}

asio::awaitable<Payload> read(Version version, vmm_lwt::Socket& daemon, Session& session, Shares& images,
                              const std::string& tenant, Reply_pace pace,
                              std::chrono::steady_clock::time_point* passed) {
  const auto executor = co_await asio::this_coro::executor;
  const vmm_lwt::Task watcher = vmm_lwt::Task::spawn(executor, watch_client(session, daemon));
  std::exception_ptr failure;
  Payload result = Failure{"exception"};
  try {
    result = co_await relay(version, daemon, session, images, tenant, pace, passed);
  } catch (...) {
    failure = std::current_exception();
  }
  // The watcher refers to the session and the daemon connection.
  watcher.cancel();
  co_await watcher.wait();
  if (failure) std::rethrow_exception(failure);
  co_return result;
}
}  // namespace quorvel_tls_endpoint
