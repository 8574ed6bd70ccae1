/*
 * Turns one received message at a time into the state to go on with or the status that ends the
 * run. output_result picks a handler by payload: a success is printed and may save an image or
 * start a dump, data are printed or queued, and a failure or a command ends the run. A dump is
 * split between two coroutines that share one Dump_file: on_data pushes chunks into its stream and
 * marks the end, while write_dump drains the stream to disk and records there what went wrong. The
 * caller must pass back the state it was given, since that alone tells which data are acceptable
 * next.
 */
#include "replies.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "files.hpp"
#include "log.hpp"
#include "timestamp.hpp"
#include "vmm_compress.hpp"
#include "vmm_unix/host.hpp"

namespace quorvel_client {
namespace {

using vmm_commands::Reply_kind;

// The flag tells pp_wire whether Debug logging is on, so the printed text can depend on the log
// level.
std::string printed(const vmm_commands::Wire& wire) {
  return vmm_commands::pp_wire(wire, logs::enabled(logs::Level::Debug));
}

// The dump's file cannot be written: the run fails as for the client's
// other files.
void file_not_written(Dump_file& dump, const std::string& why) {
  logs::err(log_source(), "cannot write the block dump: {}", why);
  dump.failed = Exit_status::Cli_failed;
}

asio::awaitable<void> write_dump(std::shared_ptr<Dump_file> dump, bool compressed, New_file file) {
  const auto executor = co_await asio::this_coro::executor;
  auto [items, feeder] = vmm_lwt::received_items(executor, dump->chunks, compressed);
  // From here this coroutine owns the descriptor and must close it itself; `file` is kept only for
  // publish().
  const int fd = file.release_fd();
  std::optional<std::string> not_written;
  std::optional<std::string> malformed;
  // After a failure the items are still taken, so that the reply loop never
  // waits for room.
  for (;;) {
    std::optional<vmm_lwt::Stream_item> item = co_await items->next();
    if (!item) break;
    // Only the first failure is kept, and nothing more is written after it.
    if (not_written || malformed) continue;
    if (const auto* bad = std::get_if<vmm_lwt::Malformed>(&*item))
      malformed = bad->message;
    else if (const int code = vmm_unix::write_all(fd, std::get<vmm_lwt::Data>(*item).bytes); code != 0)
      not_written = file_error("write", dump->path, code);
  }
  co_await feeder.wait();
  // EINTR from close is not counted as a failure, and an earlier write error is not replaced by
  // the close error that may follow it.
  if (::close(fd) != 0 && errno != EINTR && !not_written) not_written = file_error("close", dump->path, errno);
  // Write failures come before the check of `complete`, so they are reported even for a dump that
  // was cut short.
  if (not_written) {
    file_not_written(*dump, *not_written);
    co_return;
  }
  // A dump cut short, whose compressed data therefore end early, leaves
  // nothing under the name; the reply loop says why.
  if (!dump->complete) co_return;
  if (malformed) {
    logs::err(log_source(), "the block dump does not inflate: {}; nothing is written to {}", *malformed, dump->path);
    dump->failed = Exit_status::Internal_error;
    co_return;
  }
  // The file gets its name last, after a close without error, so a partly written dump is never
  // visible under dump->path.
  if (Result<void> published = file.publish(); !published) {
    file_not_written(*dump, published.error());
    co_return;
  }
  logs::app(log_source(), "dumped to {}", dump->path);
}

asio::awaitable<Next> start_dump(const vmm_core::Name& name, bool compressed) {
  const std::string path = output_file_name(name);
  // The file is created before the writer starts, so an unwritable directory ends the run before
  // any chunk is accepted.
  Result<New_file> file = New_file::create(path);
  if (!file) {
    logs::err(log_source(), "cannot write the block dump: {}", file.error());
    co_return Exit_status::Cli_failed;
  }
  const auto executor = co_await asio::this_coro::executor;
  auto dump = std::make_shared<Dump_file>(Dump_file{std::make_shared<vmm_lwt::Byte_stream>(executor, 2), path});
  // The writer and the returned state each hold the Dump_file, so it lives until both are done
  // with it.
  Dump_in_progress progress{vmm_lwt::Task::spawn(executor, write_dump(dump, compressed, std::move(*file))), dump};
  co_return Reply_state{std::move(progress)};
}

Next saved_outcome(Saved_image saved) {
  if (saved == Saved_image::Written) return End{};
  return saved_status(saved);
}

asio::awaitable<Next> on_success(Reply_state state, const vmm_commands::Wire& wire,
                                 const vmm_commands::Success& success) {
  logs::app(log_source(), "{}", printed(wire));
  if (const auto* image = std::get_if<vmm_commands::Unikernel_image>(&success))
    co_return saved_outcome(save_image(wire.header.name, image->compressed, image->image));
  if (const auto* old = std::get_if<vmm_commands::Old_block_device_image>(&success))
    co_return saved_outcome(save_image(wire.header.name, old->compressed, old->data));
  if (const auto* dump = std::get_if<vmm_commands::Block_device_image>(&success))
    co_return co_await start_dump(wire.header.name, dump->compressed);
  // A command with a single reply ends here; with another reply kind the state is kept and more
  // messages are awaited.
  const auto* kind = std::get_if<Reply_kind>(&state);
  if (kind != nullptr && *kind == Reply_kind::Single) co_return Reply_state{End{}};
  co_return state;
}

asio::awaitable<Next> on_data(Reply_state state, const vmm_commands::Wire& wire, const vmm_commands::Data& data) {
  if (const auto* block = std::get_if<vmm_commands::Block_data>(&data)) {
    auto* progress = std::get_if<Dump_in_progress>(&state);
    // Block data are valid only after a Block_device_image success has put a dump into the state;
    // a chunk or an end without one is a protocol error.
    if (progress == nullptr) {
      if (block->chunk)
        logs::warn(log_source(), "Unexpected block dump data received");
      else
        logs::warn(log_source(), "Unexpected block dump EOF received");
      co_return Exit_status::Communication_failed;
    }
    if (block->chunk) {
      // Waits while the stream has no room, so a slow disk slows down the reading of messages.
      co_await progress->dump->chunks->push(*block->chunk);
      co_return state;
    }
    // Both flags are set before close(), because the writer reads `complete` once the stream has
    // ended and would otherwise discard a whole dump.
    progress->dump->chunks_ended = true;
    progress->dump->complete = true;
    co_await progress->dump->chunks->close();
    co_return Reply_state{End{}};
  }
  const auto* kind = std::get_if<Reply_kind>(&state);
  if (kind == nullptr || *kind != Reply_kind::Read) {
    logs::warn(log_source(), "Unexpected console data received");
    co_return Exit_status::Communication_failed;
  }
  logs::app(log_source(), "{}", printed(wire));
  co_return state;
}

}  // namespace

Exit_status exit_status(const Loop_outcome& outcome) {
  if (const auto* status = std::get_if<Exit_status>(&outcome)) return *status;
  return Exit_status::Status_ok;
}

Exit_status saved_status(Saved_image saved) {
  switch (saved) {
    case Saved_image::Written: return Exit_status::Status_ok;
    case Saved_image::Not_inflated: return Exit_status::Internal_error;
    case Saved_image::Not_written: return Exit_status::Cli_failed;
  }
  // Reached only for a value outside the enumerators; it is treated as an internal error.
  return Exit_status::Internal_error;
}

const std::string& start_time() {
  // The first call fixes the text; define() makes that call while the command line is being set
  // up.
  static const std::string text = rfc3339(timestamp_now());
  return text;
}

Saved_image save_image(const vmm_core::Name& name, bool compressed, std::string_view data) {
  // Images are inflated in memory; the limit bounds what a corrupt or
  // hostile image can make the client allocate.
  constexpr std::size_t image_limit = std::size_t{1} << 32;
  std::string inflated;
  if (compressed) {
    Result<std::string> uncompressed = vmm_compress::uncompress(data, image_limit);
    if (!uncompressed) {
      logs::err(log_source(), "failed to uncompress image: {}", uncompressed.error());
      return Saved_image::Not_inflated;
    }
    inflated = std::move(*uncompressed);
    // `data` now views `inflated`, which is declared outside the block so that it is still alive
    // when the file is written.
    data = inflated;
  }
  const std::string path = output_file_name(name);
  const Result<void> written = write_new_file(path, data);
  if (!written) {
    logs::err(log_source(), "failed to write image: {}", written.error());
    return Saved_image::Not_written;
  }
  logs::app(log_source(), "dumped image to {}", path);
  return Saved_image::Written;
}

std::string output_file_name(const vmm_core::Name& name) {
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. With TMPDIR=/var/tmp/ the slash is not doubled: the path
  // starts with "/var/tmp/" and the name.
  const std::string dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  return dir + (dir.ends_with('/') ? "" : "/") + name.to_string() + "." + start_time();
}

// `wire` is taken by value and stays in this coroutine's frame, so the references handed to
// on_success and on_data remain valid while they are awaited.
asio::awaitable<Next> output_result(Reply_state state, vmm_commands::Wire wire) {
  if (const auto* success = std::get_if<vmm_commands::Success>(&wire.payload))
    co_return co_await on_success(std::move(state), wire, *success);
  if (std::holds_alternative<vmm_commands::Failure>(wire.payload)) {
    logs::warn(log_source(), "{}", printed(wire));
    co_return Exit_status::Remote_command_failed;
  }
  if (std::holds_alternative<vmm_commands::Command>(wire.payload)) {
    logs::err(log_source(), "received unexpected command {}", printed(wire));
    co_return Exit_status::Internal_error;
  }
  co_return co_await on_data(std::move(state), wire, std::get<vmm_commands::Data>(wire.payload));
}

}  // namespace quorvel_client
