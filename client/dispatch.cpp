#include "dispatch.hpp"

#include <stdexcept>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "log.hpp"
#include "quorvel_cli.hpp"
#include "vmm_asn.hpp"
#include "vmm_lwt/wire.hpp"

namespace quorvel_client {
namespace {

using vmm_commands::Reply_kind;

// Runs `task` on a loop of its own to its end.
template <typename T>
T run_to_end(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&result](std::exception_ptr failure, T value) {
    if (failure) std::rethrow_exception(failure);
    result = std::move(value);
  });
  io.run();
  return std::move(*result);
}

// Sends the upload and, when its reader failed, the reader's error text, so
// that the daemon does not take a truncated upload for a complete one. Gives
// the error of a failed write.
asio::awaitable<std::error_code> send_upload(vmm_lwt::Socket& socket, const Upload_source& source,
                                             const vmm_core::Name& name) {
  Upload upload = source(co_await asio::this_coro::executor);
  const std::error_code sent = co_await more(socket, upload.stream);
  co_await upload.reader.wait();
  if (sent || !upload.failure->has_value()) co_return sent;
  const Result<std::string> failure =
      vmm_asn::wire_to_str(vmm_commands::header(name), vmm_commands::Failure{**upload.failure});
  if (failure) co_await vmm_lwt::send_chunk(socket, *failure);
  co_return std::error_code();
}

asio::awaitable<Exit_status> run_local(std::optional<Upload_source> upload, vmm_commands::Command command,
                                       vmm_core::Name name, std::optional<std::string> socket_path) {
  auto connected = co_await connect_local(std::move(socket_path), name, std::move(command));
  if (const auto* status = std::get_if<Exit_status>(&connected)) co_return *status;
  auto& [socket, kind] = std::get<Connected>(connected);
  std::error_code upload_failed;
  if (upload) upload_failed = co_await send_upload(socket, *upload, name);
  vmm_lwt::Socket* const reading = &socket;
  Loop_outcome outcome = co_await read([reading]() { return vmm_lwt::read_wire(*reading); }, Reply_state{kind});
  vmm_lwt::safe_close(socket);
  // A daemon that stopped reading the upload without answering did not
  // take it.
  if (upload_failed && outcome == Loop_outcome{Exit_status::Status_ok}) {
    logs::err(log_source(), "exception {} while writing", upload_failed.message());
    co_return Exit_status::Communication_failed;
  }
  if (upload_failed) logs::debug(log_source(), "upload cut short: {}", upload_failed.message());
  co_return exit_status(outcome);
}

asio::awaitable<Jump_reply> one_local(vmm_commands::Command command, vmm_core::Name name,
                                     std::optional<std::string> socket_path) {
  auto connected = co_await connect_local(std::move(socket_path), std::move(name), std::move(command));
  if (const auto* status = std::get_if<Exit_status>(&connected)) co_return std::unexpected(Connect{*status});
  auto& [socket, kind] = std::get<Connected>(connected);
  if (kind != Reply_kind::Single) {
    vmm_lwt::safe_close(socket);
    throw std::logic_error("a command with more than one reply sent for a single reply");
  }
  vmm_lwt::Read_result<vmm_commands::Wire> reply = co_await vmm_lwt::read_wire(socket);
  vmm_lwt::safe_close(socket);
  if (!reply) co_return std::unexpected(Jump_error{reply.error()});
  co_return std::move(*reply);
}

// Gives the pending message once, then the end of the data.
asio::awaitable<vmm_lwt::Read_result<vmm_commands::Wire>> take(
    std::shared_ptr<std::optional<vmm_commands::Wire>> pending) {
  if (!*pending) co_return std::unexpected(vmm_lwt::Read_error{vmm_lwt::Eof{}});
  vmm_commands::Wire wire = std::move(**pending);
  pending->reset();
  co_return wire;
}

// The reply loop over `reply` alone, so that it is handled as any other.
asio::awaitable<Exit_status> handle_single(vmm_commands::Wire reply) {
  auto pending = std::make_shared<std::optional<vmm_commands::Wire>>(std::move(reply));
  // Built before the co_await: g++ 12 destroys temporaries of a co_await
  // expression twice.
  Read_message once = [pending]() { return take(pending); };
  Reply_state single = Reply_kind::Single;
  const Loop_outcome outcome = co_await read(std::move(once), std::move(single));
  co_return exit_status(outcome);
}

}  // namespace

Jump_reply one_jump(const Destination& destination, const vmm_commands::Command& command,
                    const vmm_core::Name& name, const std::string& tmpdir) {
  return std::visit(
      [&](const Local& local) {
        quorvel_cli::set_tmpdir(tmpdir);
        return run_to_end(one_local(command, name, local.socket));
      },
      destination);
}

Exit_status single_reply_status(vmm_commands::Wire reply) { return run_to_end(handle_single(std::move(reply))); }

std::string hex_dump(std::string_view bytes) {
  std::string out;
  for (std::size_t row = 0; row < bytes.size(); row += 16) {
    const std::string_view line = bytes.substr(row, 16);
    out += fmt::format("{:08x}  ", row);
    for (std::size_t i = 0; i < 16; ++i) {
      out += i < line.size() ? fmt::format("{:02x} ", static_cast<unsigned char>(line[i])) : "   ";
      if (i == 7) out += ' ';
    }
    out += " |";
    for (const char c : line) out += c >= 0x20 && c < 0x7f ? c : '.';
    out += "|\n";
  }
  out += fmt::format("{:08x}", bytes.size());
  return out;
}

Exit_status jump(const std::optional<Upload_source>& upload, const vmm_commands::Command& command,
                 const vmm_core::Name& name, const Destination& destination, const std::string& tmpdir) {
  return std::visit(
      [&](const Local& local) {
        quorvel_cli::set_tmpdir(tmpdir);
        return run_to_end(run_local(upload, command, name, local.socket));
      },
      destination);
}

asio::awaitable<std::variant<Connected, Exit_status>> connect_local(std::optional<std::string> socket_path,
                                                                    vmm_core::Name name,
                                                                    vmm_commands::Command command) {
  const auto [service, kind] = vmm_commands::endpoint(command);
  const Result<std::string> message = vmm_asn::wire_to_str(vmm_commands::header(name), command);
  if (!message) {
    logs::err(log_source(), "cannot encode the command: {}", message.error());
    co_return Exit_status::Internal_error;
  }
  if (socket_path == "-") {
    logs::app(log_source(), "out:\n{}", hex_dump(*message));
    co_return Exit_status::Communication_failed;
  }
  const vmm_lwt::Sockaddr address = vmm_lwt::Unix_address{socket_path.value_or(vmm_core::socket_path(service))};
  std::optional<vmm_lwt::Socket> socket = co_await vmm_lwt::connect(address);
  if (!socket) {
    logs::err(log_source(), "couldn't connect to {}", vmm_lwt::pp_sockaddr(address));
    co_return Exit_status::Connect_failed;
  }
  if (!co_await vmm_lwt::write_chunk(*socket, *message)) co_return Exit_status::Communication_failed;
  co_return Connected{std::move(*socket), kind};
}

asio::awaitable<std::error_code> more(vmm_lwt::Socket& socket, std::shared_ptr<vmm_lwt::Byte_stream> stream) {
  // Plain statements around each co_await (g++ 12 mishandles temporaries in
  // a loop condition that awaits).
  for (;;) {
    std::optional<std::string> piece = co_await stream->next();
    if (!piece) break;
    if (piece->empty()) continue;  // an empty chunk would end the upload early
    const std::error_code failed = co_await vmm_lwt::send_chunk(socket, *piece);
    if (!failed) continue;
    for (;;) {
      std::optional<std::string> dropped = co_await stream->next();
      if (!dropped) break;
    }
    co_return failed;
  }
  co_return co_await vmm_lwt::send_chunk(socket, {});
}

asio::awaitable<Next> to_exit_code(Reply_state state, vmm_lwt::Read_result<vmm_commands::Wire> read) {
  if (read) co_return co_await output_result(std::move(state), std::move(*read));
  if (std::holds_alternative<vmm_lwt::Eof>(read.error())) co_return Exit_status::Status_ok;
  co_return Exit_status::Communication_failed;
}

asio::awaitable<Loop_outcome> read(Read_message read_message, Reply_state state) {
  std::optional<vmm_lwt::Task> writer;
  std::shared_ptr<Dump_file> dump;
  Loop_outcome outcome = End{};
  for (;;) {
    if (std::holds_alternative<End>(state)) break;
    if (auto* progress = std::get_if<Dump_in_progress>(&state); progress != nullptr && progress->writer) {
      writer = std::move(progress->writer);
      progress->writer.reset();
      dump = progress->dump;
    }
    // Two statements: g++ 12 mishandles a by-value argument built in the
    // same expression as a co_await.
    vmm_lwt::Read_result<vmm_commands::Wire> message = co_await read_message();
    Next next = co_await to_exit_code(std::move(state), std::move(message));
    if (const auto* status = std::get_if<Exit_status>(&next)) {
      outcome = *status;
      break;
    }
    state = std::move(std::get<Reply_state>(next));
  }
  if (dump == nullptr) co_return outcome;
  // The dump's end never came (the connection ended, a read failed): the
  // file keeps what was received.
  if (!dump->chunks_ended) {
    dump->chunks_ended = true;
    co_await dump->chunks->close();
  }
  co_await writer->wait();
  if (dump->write_failed) co_return Exit_status::Internal_error;
  co_return outcome;
}

}  // namespace quorvel_client
