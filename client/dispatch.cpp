#include "dispatch.hpp"

#include <utility>

#include <fmt/ranges.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "log.hpp"
#include "minting.hpp"
#include "quorvel_cli.hpp"
#include "remote.hpp"
#include "vmm_asn.hpp"
#include "vmm_lwt/wire.hpp"
#include "vmm_tls.hpp"
#include "vmm_tls_lwt.hpp"

namespace quorvel_client {
namespace {

using vmm_commands::Reply_kind;

template <typename T>
T run_on_loop(asio::awaitable<T> task) {
  asio::io_context io(1);  // one thread runs the loop
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&result](std::exception_ptr failure, T value) {
    if (failure) std::rethrow_exception(failure);
    result = std::move(value);
  });
  io.run();
  return std::move(*result);
}

// A single reply is all that one_jump reads.
void require_single(const vmm_commands::Command& command) {
  if (vmm_commands::endpoint(command).second != vmm_commands::Reply_kind::Single)
    throw std::logic_error("one_jump needs a command with a single reply");
}

asio::awaitable<Jump_reply> one_local(std::optional<std::string> socket_path, vmm_commands::Command command,
                                     vmm_core::Name name) {
  auto connected = co_await connect_local(std::move(socket_path), std::move(name), std::move(command));
  if (const auto* status = std::get_if<Exit_status>(&connected)) co_return std::unexpected(Connect{*status});
  vmm_lwt::Socket& socket = std::get<Connected>(connected).first;
  vmm_lwt::Read_result<vmm_commands::Wire> reply = co_await vmm_lwt::read_wire(socket);
  vmm_lwt::safe_close(socket);
  if (!reply) co_return std::unexpected(reply.error());
  co_return std::move(*reply);
}

struct Upload_outcome {
  std::error_code write_failed;
  std::optional<std::string> read_failure;
};

// Sends the upload, and its end marker only once the reader has read all
// of it: a daemon commits an upload at the end marker, so a partial one is
// cut off instead and the device keeps its contents. A failed write stops
// the reading at once.
asio::awaitable<Upload_outcome> send_upload(Write_chunk write, const Upload_source& source) {
  Upload upload = source(co_await asio::this_coro::executor);
  std::error_code sent = co_await more(write, upload.stream);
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
  if (!sent && !upload.failure->has_value()) sent = co_await write({});
  co_return Upload_outcome{sent, *upload.failure};
}

// The status of an exchange whose upload may have been cut short.
Exit_status exchange_status(const Loop_outcome& outcome, const Upload_outcome& sent) {
  // The upload was cut off: the reader's error (already logged) decides.
  if (sent.read_failure) {
    logs::err(log_source(), "upload incomplete: {}", *sent.read_failure);
    return Exit_status::Internal_error;
  }
  // A daemon that stopped reading the upload without answering did not
  // take it.
  if (sent.write_failed && outcome == Loop_outcome{Exit_status::Status_ok}) {
    logs::err(log_source(), "exception {} while writing", sent.write_failed.message());
    return Exit_status::Communication_failed;
  }
  if (sent.write_failed) logs::debug(log_source(), "upload cut short: {}", sent.write_failed.message());
  return exit_status(outcome);
}

asio::awaitable<Exit_status> run_local(std::optional<Upload_source> upload, vmm_commands::Command command,
                                       vmm_core::Name name, std::optional<std::string> socket_path) {
  auto connected = co_await connect_local(std::move(socket_path), name, std::move(command));
  if (const auto* status = std::get_if<Exit_status>(&connected)) co_return *status;
  auto& [socket, kind] = std::get<Connected>(connected);
  vmm_lwt::Socket* const connection = &socket;
  // Arguments are built before the co_await: g++ 12 destroys a temporary
  // argument of an awaited call twice.
  const Write_chunk write = [connection](std::string_view data) { return vmm_lwt::send_chunk(*connection, data); };
  const Read_message read_message = [connection]() { return vmm_lwt::read_wire(*connection); };
  Upload_outcome sent;
  if (upload) sent = co_await send_upload(write, *upload);
  // The daemon waits for the rest of a cut-off upload until the connection
  // closes, so there is no reply to wait for.
  Loop_outcome outcome = End{};
  if (!sent.read_failure) outcome = co_await read(read_message, Reply_state{kind});
  vmm_lwt::safe_close(socket);
  co_return exchange_status(outcome, sent);
}

asio::awaitable<std::error_code> send_tls_chunk(vmm_tls_lwt::Session& session, std::string_view data) {
  const vmm_tls_lwt::Write_result written = co_await vmm_tls_lwt::write_tls_chunk(session, data);
  co_return written ? std::error_code() : std::make_error_code(std::errc::connection_aborted);
}

// One message from the session. A failure of the TLS layer is classified
// as a failed handshake would be and kept in `failure`: in TLS 1.3 the
// endpoint refuses a chain only after the client's side of the handshake
// has finished, so its alert arrives here.
asio::awaitable<vmm_lwt::Read_result<vmm_commands::Wire>> read_remote(vmm_tls_lwt::Session& session,
                                                                      std::optional<Exit_status>& failure) {
  try {
    auto read = co_await vmm_tls_lwt::read_tls(session);
    if (read) co_return std::move(*read);
    if (std::holds_alternative<vmm_tls_lwt::Eof>(read.error()) ||
        std::holds_alternative<vmm_tls_lwt::Tls_eof>(read.error()))
      co_return std::unexpected(vmm_lwt::Eof{});
  } catch (const std::system_error& e) {
    failure = classify_tls_error(e.code());
  }
  co_return std::unexpected(vmm_lwt::Exception{});
}

asio::awaitable<Exit_status> run_remote(std::optional<Upload_source> upload, vmm_commands::Reply_kind kind,
                                        Remote remote, Minted minted, std::string server_ca) {
  Own_chain own{minted.leaf, minted.chain, &minted.key};
  auto connected = co_await connect_remote(std::move(remote), std::move(own), std::move(server_ca));
  if (const auto* status = std::get_if<Exit_status>(&connected)) co_return *status;
  vmm_tls_lwt::Session* const session = std::get<Tls_connection>(connected).session.get();
  std::optional<Exit_status> tls_failure;
  std::optional<Exit_status>* const failure = &tls_failure;
  const Write_chunk write = [session](std::string_view data) { return send_tls_chunk(*session, data); };
  const Read_message read_message = [session, failure]() { return read_remote(*session, *failure); };
  Upload_outcome sent;
  if (upload) sent = co_await send_upload(write, *upload);
  Loop_outcome outcome = End{};
  if (!sent.read_failure) outcome = co_await read(read_message, Reply_state{kind});
  co_await vmm_tls_lwt::close(*session);
  if (tls_failure) co_return *tls_failure;
  co_return exchange_status(outcome, sent);
}

asio::awaitable<Jump_reply> one_remote(Remote remote, Minted minted, std::string server_ca) {
  Own_chain own{minted.leaf, minted.chain, &minted.key};
  auto connected = co_await connect_remote(std::move(remote), std::move(own), std::move(server_ca));
  if (const auto* status = std::get_if<Exit_status>(&connected)) co_return std::unexpected(Connect{*status});
  vmm_tls_lwt::Session& session = *std::get<Tls_connection>(connected).session;
  std::optional<Exit_status> tls_failure;
  vmm_lwt::Read_result<vmm_commands::Wire> reply = co_await read_remote(session, tls_failure);
  co_await vmm_tls_lwt::close(session);
  if (tls_failure) co_return std::unexpected(Connect{*tls_failure});
  if (!reply) co_return std::unexpected(reply.error());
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

Result<std::string> common_name(const vmm_commands::Command& command, const vmm_core::Name& name) {
  if (std::holds_alternative<vmm_commands::Policy_cmd>(command)) {
    // A certificate's common name cannot be empty.
    if (name.path().is_root()) return error("the root path has no common name");
    std::vector<std::string> labels;
    for (const vmm_core::Label& label : name.path().to_labels()) labels.push_back(label.to_string());
    return fmt::format("{}", fmt::join(labels, ":"));
  }
  if (!name.path().is_root()) return error("non-empty path");
  return name.name() ? name.name()->to_string() : ".";
}

namespace {

// The run's certificate chain for `command`. An unreadable CA or a name that
// no certificate carries is an error; a failed minting is logged and ends the
// run with Cli_failed.
Result<std::variant<Minted, Exit_status>> mint_for_run(const Crypto_options& crypto,
                                                       const vmm_commands::Command& command,
                                                       const vmm_core::Name& name) {
  const Ca_material ca = TRY(read_cert_key(crypto.ca, crypto.ca_key));
  const std::string cn = TRY(common_name(command, name));
  Result<Minted> minted = gen_cert(ca, crypto.key_type, cn, command);
  if (!minted) {
    logs::err(log_source(), "couldn't generate certificate chain: {}", minted.error());
    return Exit_status::Cli_failed;
  }
  return std::move(*minted);
}

}  // namespace

Result<Exit_status> jump(const std::optional<Upload_source>& upload, const vmm_commands::Command& command,
                         const vmm_core::Name& name, const Destination& destination, const Crypto_options& crypto,
                         const std::string& tmpdir) {
  if (const auto* local = std::get_if<Local>(&destination)) {
    quorvel_cli::set_tmpdir(tmpdir);
    return run_on_loop(run_local(upload, command, name, local->socket));
  }
  if (std::holds_alternative<Csr>(destination)) {
    const Result<std::string> cn = common_name(command, name);
    if (!cn) {
      logs::err(log_source(), "error while creating CSR: {}", cn.error());
      return Exit_status::Cli_failed;
    }
    return write_csr(crypto.key_type, *cn, command);
  }
  std::variant<Minted, Exit_status> minted = TRY(mint_for_run(crypto, command, name));
  if (const auto* status = std::get_if<Exit_status>(&minted)) return *status;
  const vmm_commands::Reply_kind kind = vmm_commands::endpoint(command).second;
  return run_on_loop(run_remote(upload, kind, std::get<Remote>(destination),
                                std::get<Minted>(std::move(minted)), crypto.server_ca));
}

Jump_reply one_jump(const Destination& destination, const vmm_commands::Command& command,
                    const vmm_core::Name& name, const Crypto_options& crypto, const std::string& tmpdir) {
  require_single(command);
  if (const auto* local = std::get_if<Local>(&destination)) {
    quorvel_cli::set_tmpdir(tmpdir);
    return run_on_loop(one_local(local->socket, command, name));
  }
  Result<std::variant<Minted, Exit_status>> minted = mint_for_run(crypto, command, name);
  if (!minted) return std::unexpected(minted.error());
  if (const auto* status = std::get_if<Exit_status>(&*minted)) return std::unexpected(Connect{*status});
  return run_on_loop(
      one_remote(std::get<Remote>(destination), std::get<Minted>(std::move(*minted)), crypto.server_ca));
}

Result<Exit_status> cert(const std::optional<Remote>& destination, const std::string& server_ca,
                         const std::string& certificate_file, const std::string& key_file) {
  if (!destination) return error("no destination provided");
  Ca_material own = TRY(read_cert_key(certificate_file, key_file));
  // A command this client cannot read may still be one the endpoint runs.
  const auto carried = vmm_tls::wire_command_of_cert(own.certificate);
  const vmm_commands::Reply_kind kind =
      carried ? vmm_commands::endpoint(carried->second).second : vmm_commands::Reply_kind::Read;
  Minted chain{std::move(own.certificate), std::move(own.chain), std::move(own.key)};
  return run_on_loop(run_remote(std::nullopt, kind, *destination, std::move(chain), server_ca));
}

Exit_status single_reply_status(vmm_commands::Wire reply) { return run_on_loop(handle_single(std::move(reply))); }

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

asio::awaitable<std::error_code> more(Write_chunk write, std::shared_ptr<vmm_lwt::Byte_stream> stream) {
  // Plain statements around each co_await (g++ 12 mishandles temporaries in
  // a loop condition that awaits).
  for (;;) {
    std::optional<std::string> piece = co_await stream->next();
    if (!piece) break;
    if (piece->empty()) continue;  // an empty chunk would end the upload early
    const std::error_code failed = co_await write(*piece);
    if (failed) co_return failed;
  }
  co_return std::error_code();
}

asio::awaitable<Next> to_exit_code(Reply_state state, vmm_lwt::Read_result<vmm_commands::Wire> read,
                                   bool replied) {
  if (read) co_return co_await output_result(std::move(state), std::move(*read));
  if (const auto* progress = std::get_if<Dump_in_progress>(&state)) {
    logs::err(log_source(), "the connection {} before the end of the dump: the dump to {} is incomplete, "
              "nothing is written", std::holds_alternative<vmm_lwt::Eof>(read.error()) ? "closed" : "failed",
              progress->dump->path);
    co_return Exit_status::Communication_failed;
  }
  if (!std::holds_alternative<vmm_lwt::Eof>(read.error())) co_return Exit_status::Communication_failed;
  const auto* kind = std::get_if<Reply_kind>(&state);
  if (replied && kind != nullptr && *kind == Reply_kind::Read)
    logs::err(log_source(), "the daemon ended the subscription");
  else
    logs::err(log_source(), "the connection closed without a reply");
  co_return Exit_status::Communication_failed;
}

asio::awaitable<Loop_outcome> read(Read_message read_message, Reply_state state) {
  std::optional<vmm_lwt::Task> writer;
  std::shared_ptr<Dump_file> dump;
  Loop_outcome outcome = End{};
  bool replied = false;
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
    const bool replied_before = replied;
    replied = replied || message.has_value();
    Next next = co_await to_exit_code(std::move(state), std::move(message), replied_before);
    if (const auto* status = std::get_if<Exit_status>(&next)) {
      outcome = *status;
      break;
    }
    state = std::move(std::get<Reply_state>(next));
  }
  if (dump == nullptr) co_return outcome;
  // The dump's end never came (the connection ended, a read failed, a
  // failure came instead): the file is not written.
  if (!dump->chunks_ended) {
    dump->chunks_ended = true;
    co_await dump->chunks->close();
  }
  co_await writer->wait();
  if (dump->failed) co_return *dump->failed;
  co_return outcome;
}

}  // namespace quorvel_client
