#pragma once
// Sending one daemon command and following the exchange to its end: the
// local connection, the optional upload after the command, and the reply
// loop. Loop thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "builders.hpp"
#include "exit_status.hpp"
#include "replies.hpp"
#include "vmm_commands.hpp"
#include "vmm_lwt/chunk.hpp"
#include "vmm_lwt/socket.hpp"
#include "vmm_lwt/sync.hpp"

namespace quorvel_client {

// Data sent as bare chunks after the command: `reader` reads the data and
// `compressor`, when there is one, compresses it into `stream`; the stream
// ends also when the reader fails, which leaves its error text in
// `failure`. Cancelling the reader ends the stream soon.
struct Upload {
  vmm_lwt::Task reader;
  std::optional<vmm_lwt::Task> compressor;
  std::shared_ptr<std::optional<std::string>> failure;
  std::shared_ptr<vmm_lwt::Byte_stream> stream;
};
// Starts an upload on the loop of the run.
using Upload_source = std::function<Upload(const asio::any_io_executor&)>;

// "hexdump -C" lines: offset, 16 bytes in hex, the printable characters;
// then the length.
std::string hex_dump(std::string_view bytes);

// Runs `command` for `name` at `destination` on a loop of its own and
// returns how the run ends. `tmpdir` locates the daemons' sockets.
Exit_status jump(const std::optional<Upload_source>& upload, const vmm_commands::Command& command,
                 const vmm_core::Name& name, const Destination& destination, const std::string& tmpdir);

using Connected = std::pair<vmm_lwt::Socket, vmm_commands::Reply_kind>;

// Connects to `socket_path` (none: the command's service socket) and sends
// the command; "-" prints the encoded command instead.
asio::awaitable<std::variant<Connected, Exit_status>> connect_local(std::optional<std::string> socket_path,
                                                                    vmm_core::Name name,
                                                                    vmm_commands::Command command);

// Writes each item of `stream` as one chunk, then the end marker, and gives
// the error of a failed write. After a failed write it returns at once; the
// socket stays open for the daemon's reply (a daemon refusing an upload
// answers and closes without reading it), and the stream's producer is the
// caller's to stop.
asio::awaitable<std::error_code> more(vmm_lwt::Socket& socket, std::shared_ptr<vmm_lwt::Byte_stream> stream);

// Reads one message from the connection.
using Read_message = std::function<asio::awaitable<vmm_lwt::Read_result<vmm_commands::Wire>>()>;

// End of data ends the run successfully, another read error as a
// communication failure; a message goes to output_result.
asio::awaitable<Next> to_exit_code(Reply_state state, vmm_lwt::Read_result<vmm_commands::Wire> read);

// Reads and handles messages from `state` on until the exchange is over;
// waits for a block dump's writer, which a failed write turns into an
// internal error.
asio::awaitable<Loop_outcome> read(Read_message read_message, Reply_state state);

}  // namespace quorvel_client
