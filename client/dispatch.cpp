#include "dispatch.hpp"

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

Exit_status run_on_loop(asio::awaitable<Exit_status> task) {
  asio::io_context io(1);  // one thread runs the loop
  Exit_status status = Exit_status::Internal_error;
  asio::co_spawn(io, std::move(task), [&status](std::exception_ptr failure, Exit_status result) {
    if (failure) std::rethrow_exception(failure);
    status = result;
  });
  io.run();
  return status;
}

struct Upload_outcome {
  std::error_code write_failed;
  std::optional<std::string> read_failure;
};

// Sends the upload and, when its reader failed, the reader's error text, so
// that the daemon does not take a truncated upload for a complete one. A
// failed write stops the reading at once.
asio::awaitable<Upload_outcome> send_upload(vmm_lwt::Socket& socket, const Upload_source& source,
                                            const vmm_core::Name& name) {
  Upload upload = source(co_await asio::this_coro::executor);
  const std::error_code sent = co_await more(socket, upload.stream);
  if (sent) {
    upload.reader.cancel();
    // What is still under way is taken and dropped, so that the stream ends.
    for (;;) {
      std::optional<std::string> dropped = co_await upload.stream->next();
      if (!dropped) break;
    }
  }
  co_await upload.reader.wait();
  if (upload.compressor) co_await upload.compressor->wait();
  if (!sent && upload.failure->has_value()) {
    const Result<std::string> failure =
        vmm_asn::wire_to_str(vmm_commands::header(name), vmm_commands::Failure{**upload.failure});
    if (failure) co_await vmm_lwt::send_chunk(socket, *failure);
  }
  co_return Upload_outcome{sent, *upload.failure};
}

asio::awaitable<Exit_status> run_local(std::optional<Upload_source> upload, vmm_commands::Command command,
                                       vmm_core::Name name, std::optional<std::string> socket_path) {
  auto connected = co_await connect_local(std::move(socket_path), name, std::move(command));
  if (const auto* status = std::get_if<Exit_status>(&connected)) co_return *status;
  auto& [socket, kind] = std::get<Connected>(connected);
  Upload_outcome sent;
  if (upload) sent = co_await send_upload(socket, *upload, name);
  vmm_lwt::Socket* const reading = &socket;
  Loop_outcome outcome = co_await read([reading]() { return vmm_lwt::read_wire(*reading); }, Reply_state{kind});
  vmm_lwt::safe_close(socket);
  // Whatever the daemon made of a partial upload, the run did not do what
  // was asked: the reader's error (already logged) decides it.
  if (sent.read_failure) {
    logs::err(log_source(), "upload incomplete: {}", *sent.read_failure);
    co_return Exit_status::Internal_error;
  }
  // A daemon that stopped reading the upload without answering did not
  // take it.
  if (sent.write_failed && outcome == Loop_outcome{Exit_status::Status_ok}) {
    logs::err(log_source(), "exception {} while writing", sent.write_failed.message());
    co_return Exit_status::Communication_failed;
  }
  if (sent.write_failed) logs::debug(log_source(), "upload cut short: {}", sent.write_failed.message());
  co_return exit_status(outcome);
}

}  // namespace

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
        return run_on_loop(run_local(upload, command, name, local.socket));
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
    if (failed) co_return failed;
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
