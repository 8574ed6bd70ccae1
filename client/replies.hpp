#pragma once
// What the client does with each message a daemon sends: print it, write a
// downloaded image or a streamed block dump to a file, and decide how the
// run ends. Loop thread only.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "exit_status.hpp"
#include "vmm_commands.hpp"
#include "vmm_lwt/sync.hpp"
#include "vmm_lwt/zlib_stream.hpp"

namespace quorvel_client {

// The exchange is complete.
struct End {
  friend bool operator==(End, End) = default;
};

// A block dump being written to a file, shared by the reply loop (which
// pushes the received chunks) and the writer (which drains them).
struct Dump_file {
  std::shared_ptr<vmm_lwt::Byte_stream> chunks;
  std::string path;
  bool chunks_ended = false;
  // The daemon's end of the dump arrived; only then is the file given its
  // name.
  bool complete = false;
  // How the run ends although the exchange went well: the file could not be
  // written, or the data do not inflate.
  std::optional<Exit_status> failed = std::nullopt;
};

struct Dump_in_progress {
  // Present until the reply loop has taken the writer over.
  std::optional<vmm_lwt::Task> writer;
  std::shared_ptr<Dump_file> dump;
};

// The state carried from one received message to the next: the command's
// reply kind at first.
using Reply_state = std::variant<vmm_commands::Reply_kind, End, Dump_in_progress>;

// A state to go on with, or the status that ends the run.
using Next = std::variant<Reply_state, Exit_status>;

using Loop_outcome = std::variant<End, Exit_status>;

Exit_status exit_status(const Loop_outcome& outcome);

// The client's start time in RFC 3339, taken once, shared by every file of
// a run.
const std::string& start_time();

// $TMPDIR (else /tmp), "/", the name's text, "." and the start time.
std::string output_file_name(const vmm_core::Name& name);

enum class Saved_image { Written, Not_inflated, Not_written };

// How the run ends after save_image: a file that cannot be written is the
// same failure as the other files the client writes (keys, requests,
// certificates), an image that does not inflate an internal error.
Exit_status saved_status(Saved_image saved);

// Writes an image, inflated when compressed, to a new file at
// output_file_name and logs where it went or why it could not be inflated
// or written.
Saved_image save_image(const vmm_core::Name& name, bool compressed, std::string_view data);

// Handles one received message in `state`.
asio::awaitable<Next> output_result(Reply_state state, vmm_commands::Wire wire);

}  // namespace quorvel_client
