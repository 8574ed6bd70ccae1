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
#include "keys.hpp"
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

// The files and key type of a remote run or a signing request.
struct Crypto_options {
  std::string server_ca = "cacert.pem";
  std::string ca = "ca.pem";
  std::string ca_key = "ca.key";
  Key_type key_type = Key_type::Ed25519;
};

// The common name that carries `name` in a certificate or request: for a
// policy command the path's labels joined by ":" (an error for the root
// path), else the label (or "." without one) of a name directly at the root
// ("non-empty path" otherwise).
[[nodiscard]] Result<std::string> common_name(const vmm_commands::Command& command, const vmm_core::Name& name);

// Runs `command` for `name` at `destination` on a loop of its own and
// returns how the run ends; an error is a command-line error. `tmpdir`
// locates the daemons' sockets. An upload whose reading fails is cut off
// without its end marker, so that the daemon keeps what it had, and the run
// ends with Internal_error without waiting for a reply.
[[nodiscard]] Result<Exit_status> jump(const std::optional<Upload_source>& upload,
                                       const vmm_commands::Command& command, const vmm_core::Name& name,
                                       const Destination& destination, const Crypto_options& crypto,
                                       const std::string& tmpdir);

// Runs the command that the first certificate of `certificate_file` carries
// at `destination`, presenting that chain with the key of `key_file`.
[[nodiscard]] Result<Exit_status> cert(const std::optional<Remote>& destination, const std::string& server_ca,
                                       const std::string& certificate_file, const std::string& key_file);

// Why one_jump gave no reply: the run's status from connecting, an error
// text, or how reading the reply failed.
struct Connect {
  Exit_status status;
  friend bool operator==(const Connect&, const Connect&) = default;
};
using One_jump_error = std::variant<Connect, std::string, vmm_lwt::Read_error>;

// Sends `command`, which must have a single reply, to a local or remote
// destination (not Csr) and returns that reply uninterpreted, for callers
// that act on it themselves.
using Jump_reply = std::expected<vmm_commands::Wire, One_jump_error>;
[[nodiscard]] Jump_reply one_jump(const Destination& destination, const vmm_commands::Command& command,
                                  const vmm_core::Name& name, const Crypto_options& crypto,
                                  const std::string& tmpdir);

// How the run ends with `reply` as the single reply to a command.
Exit_status single_reply_status(vmm_commands::Wire reply);

using Connected = std::pair<vmm_lwt::Socket, vmm_commands::Reply_kind>;

// Connects to `socket_path` (none: the command's service socket) and sends
// the command; "-" prints the encoded command instead.
asio::awaitable<std::variant<Connected, Exit_status>> connect_local(std::optional<std::string> socket_path,
                                                                    vmm_core::Name name,
                                                                    vmm_commands::Command command);

// Writes one chunk to the connection; an empty one is the end marker.
using Write_chunk = std::function<asio::awaitable<std::error_code>(std::string_view)>;

// Writes each item of `stream` as one chunk and gives the error of a failed
// write; the end marker is the caller's to send once it knows the data is
// complete. After a failed write it returns at once; the socket stays open
// for the daemon's reply (a daemon refusing an upload answers and closes
// without reading it), and the stream's producer is the caller's to stop.
asio::awaitable<std::error_code> more(Write_chunk write, std::shared_ptr<vmm_lwt::Byte_stream> stream);

// Reads one message from the connection.
using Read_message = std::function<asio::awaitable<vmm_lwt::Read_result<vmm_commands::Wire>>()>;

// A message goes to output_result. Every read error is a communication
// failure: end of data before a reply, or after the replies of a
// subscription (the daemon ended it), means the command was not carried
// out as asked. Only a block dump cut short ends well, with what arrived.
// `replied`: whether a message came before.
asio::awaitable<Next> to_exit_code(Reply_state state, vmm_lwt::Read_result<vmm_commands::Wire> read,
                                   bool replied);

// Reads and handles messages from `state` on until the exchange is over;
// waits for a block dump's writer, whose failure (a file not written, data
// that do not inflate) ends the run instead.
asio::awaitable<Loop_outcome> read(Read_message read_message, Reply_state state);

}  // namespace quorvel_client
