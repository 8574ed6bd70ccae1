#pragma once
// Wire messages over chunk framing: one message per chunk, DER-encoded.
// Loop thread only.

#include <asio/awaitable.hpp>

#include "vmm_commands.hpp"
#include "vmm_lwt/chunk.hpp"
#include "vmm_lwt/socket.hpp"

namespace vmm_lwt {

// A payload that does not decode, also for want of memory, gives Exception
// and leaves the socket open; a message of another protocol version is
// returned with a warning.
// `reserve`, if given, is asked for the message's size first (read_chunk).
asio::awaitable<Read_result<vmm_commands::Wire>> read_wire(Socket& socket, Reserve reserve = {});

// A message that cannot be encoded is logged and gives Exception, like a
// failed send (the socket is closed).
asio::awaitable<Write_result> write_wire(Socket& socket, const vmm_commands::Wire& wire);

}  // namespace vmm_lwt
