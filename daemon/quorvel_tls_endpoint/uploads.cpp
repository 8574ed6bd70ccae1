// What clients upload: an image after a create, collected whole, and
// block data, relayed to the daemon chunk by chunk.

#include "quorvel_tls_endpoint.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "quorvel_tls_endpoint/log.hpp"
#include "vmm_lwt/growing_buffer.hpp"

namespace quorvel_tls_endpoint {

using namespace vmm_commands;
using shares::Shares;
using vmm_tls_lwt::Session;

namespace {

constexpr std::size_t first_image_capacity = 65536;

[[noreturn]] void image_refused() { throw std::runtime_error("error retrieving unikernel image"); }

// Reads the next chunk of an image into `image`, growing it as its bytes
// arrive; Eof after the last chunk. A chunk that the image has no room for
// ends the upload.
asio::awaitable<std::expected<void, vmm_tls_lwt::Chunk_error>> read_image_chunk(Session& session,
                                                                              vmm_lwt::Growing_buffer& image,
                                                                              Shares::Holding& memory,
                                                                              vmm_tls_lwt::Watchdog& watchdog) {
  const auto length = co_await vmm_tls_lwt::read_tls_chunk_length(session, &watchdog);
  if (!length) co_return std::unexpected(length.error());
  if (*length > max_image - image.size()) {
    logs::warn(log_source(), "the image is larger than {} bytes", max_image);
    image_refused();
  }
  for (std::size_t left = *length; left > 0;) {
    // What is reserved is held, not only what has arrived: the capacity
    // starts at 64 KiB and doubles once it is full, within the room the
    // shares leave.
    if (image.size() == image.capacity()) {
      const Shares& uploads = memory.shares();
      const std::size_t room = std::min(max_image, memory.amount() + uploads.free(memory.tenant()));
      const std::size_t grown = image.capacity() == 0 ? first_image_capacity : 2 * image.capacity();
      const std::size_t capacity = std::min(grown, room);
      if (capacity <= image.size() || !memory.add(capacity - std::min(capacity, memory.amount()))) {
        logs::warn(log_source(), "{}: no room for {} more bytes of an image", pp_held(uploads, memory.tenant()),
                   left);
        image_refused();
      }
      image.reserve(capacity);
    }
    const std::size_t count = std::min(left, image.capacity() - image.size());
    if (auto read = co_await vmm_tls_lwt::read_tls_bytes(session, image.room(count), &watchdog); !read)
      co_return std::unexpected(read.error());
    image.arrived(count);
    left -= count;
  }
  co_return std::expected<void, vmm_tls_lwt::Chunk_error>();
}

}  // namespace

asio::awaitable<vmm_core::Image> read_image(Session& session, Shares::Holding& memory, Upload_progress progress) {
  vmm_tls_lwt::Watchdog watchdog(session, progress.window, progress.minimum);
  vmm_lwt::Growing_buffer image;
  for (;;) {
    std::expected<void, vmm_tls_lwt::Chunk_error> chunk = std::unexpected(vmm_tls_lwt::Tls_eof{});
    try {
      chunk = co_await read_image_chunk(session, image, memory, watchdog);
    } catch (const std::system_error&) {
      if (!watchdog.fired()) throw;
      logs::warn(log_source(), "less than {} bytes of image data in {}", progress.minimum,
                 pp_duration(progress.window));
    }
    if (!chunk) {
      if (std::holds_alternative<vmm_tls_lwt::Eof>(chunk.error())) {
        vmm_lwt::Shared_bytes bytes = std::move(image).share();
        co_return vmm_core::Image(std::move(bytes.owner), bytes.bytes);
      }
      image_refused();
    }
  }
}

namespace {

// The daemon stopped taking an upload (`failed`): its reply says why.
asio::awaitable<Payload> refusal(vmm_lwt::Socket& daemon, std::error_code failed) {
  logs::warn(log_source(), "writing block data: {}", failed.message());
  auto reply = co_await vmm_lwt::read_wire(daemon);
  if (reply && std::holds_alternative<Failure>(reply->payload)) co_return std::move(reply->payload);
  co_return Failure{"writing block data"};
}

}  // namespace

asio::awaitable<std::optional<Payload>> read_stream_write(Session& session, vmm_lwt::Socket& daemon, Shares& memory,
                                                          const std::string& tenant, Upload_progress progress) {
  vmm_tls_lwt::Watchdog watchdog(session, progress.window, progress.minimum);
  for (;;) {
    // A chunk holds its tenant's share of upload memory, as its bytes
    // arrive, until it has been written.
    Shares::Holding held = memory.holding(tenant);
    std::expected<vmm_lwt::Growing_buffer, vmm_tls_lwt::Chunk_error> chunk = std::unexpected(vmm_tls_lwt::Tls_eof{});
    try {
      chunk = co_await vmm_tls_lwt::read_tls_chunk(session, &watchdog, &held);
    } catch (const std::system_error&) {
      if (!watchdog.fired()) throw;
      logs::warn(log_source(), "less than {} bytes of block data in {}", progress.minimum,
                 pp_duration(progress.window));
    }
    if (const auto* full = chunk ? nullptr : std::get_if<vmm_tls_lwt::No_room>(&chunk.error())) {
      logs::warn(log_source(), "{}: no room for a chunk of {} bytes of block data", pp_held(memory, tenant),
                 full->length);
      co_return Failure{fmt::format(
          "no room for a chunk of {} bytes of block data beside the uploads and replies in progress", full->length)};
    }
    if (!chunk && !std::holds_alternative<vmm_tls_lwt::Eof>(chunk.error())) co_return Failure{"reading tls chunk"};
    // The end marker goes on to the daemon as an empty chunk.
    const std::string_view data = chunk ? chunk->view() : std::string_view();
    if (const std::error_code failed = co_await vmm_lwt::send_chunk(daemon, data))
      co_return co_await refusal(daemon, failed);
    if (!chunk) co_return std::nullopt;
  }
}

}  // namespace quorvel_tls_endpoint
