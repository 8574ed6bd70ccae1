#include "vmm_lwt/wire.hpp"

#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vmm_asn.hpp"
#include "vmm_lwt/log.hpp"

namespace vmm_lwt {

asio::awaitable<Read_result<vmm_commands::Wire>> read_wire(Socket& socket, Reserve reserve) {
  auto chunk = co_await read_chunk(socket, std::move(reserve));
  if (!chunk) co_return std::unexpected(chunk.error());
  const std::size_t size = chunk->size();
  Result<vmm_commands::Wire> wire;
  try {
    // An image in the message stays where it was read.
    const auto bytes = std::make_shared<const std::string>(std::move(*chunk));
    wire = vmm_asn::wire_of_shared(bytes, *bytes);
  } catch (const std::bad_alloc&) {
    // Decoding copies texts and data out of the message: one that could be
    // read may not fit in memory twice. That is the sender's failure, as a
    // message that does not decode is.
    wire = error(fmt::format("memory ran out decoding a message of {} bytes", size));
  }
  if (!wire) {
    logs::err(log_source(), "error {} while parsing data", wire.error());
    co_return std::unexpected(Exception{});
  }
  const auto version = wire->header.version;
  if (!vmm_commands::eq_version(version, vmm_commands::current_version))
    logs::warn(log_source(), "version mismatch, received {} current {}", vmm_commands::pp_version(version),
               vmm_commands::pp_version(vmm_commands::current_version));
  co_return std::move(*wire);
}

asio::awaitable<Write_result> write_wire(Socket& socket, const vmm_commands::Wire& wire) {
  const auto bytes = vmm_asn::wire_to_pieces(wire.header, wire.payload);
  if (!bytes) {
    // Nothing was sent, but the caller treats the connection as failed, as
    // after any other failed write.
    logs::err(log_source(), "error {} while encoding data", bytes.error());
    safe_close(socket);
    co_return std::unexpected(Exception{});
  }
  const std::vector<std::string_view> parts = bytes->parts();
  co_return co_await write_chunk_parts(socket, parts);
}

}  // namespace vmm_lwt
