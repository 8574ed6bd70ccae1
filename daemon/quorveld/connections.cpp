// Serving one connection: read a command, decide it under the global lock
// and carry out the step that the command logic returns.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "quorveld.hpp"
#include "quorveld/common.hpp"

namespace quorveld {

using detail::Held;
using detail::log_source;
using detail::out;
using vmm_commands::Header;
using vmm_commands::Payload;
using vmm_lwt::Socket;

asio::awaitable<void> Daemon::handle(Socket socket, vmm_lwt::Sockaddr peer) {
  logs::debug(log_source(), "connection from {}", vmm_lwt::pp_sockaddr(peer));
  auto connection = std::make_shared<Socket>(std::move(socket));
  for (;;) {
    logs::debug(log_source(), "now reading");
    auto wire = co_await vmm_lwt::read_wire(*connection);
    if (!wire) {
      logs::err(log_source(), "error while reading");
      break;
    }
    logs::debug(log_source(), "read {}", vmm_commands::pp_wire(*wire));
    const Served served = co_await serve(connection, std::move(*wire));
    if (served == Served::Retain) co_return;
    if (served == Served::Close) break;
  }
  vmm_lwt::safe_close(*connection);
}

asio::awaitable<Daemon::Served> Daemon::serve(std::shared_ptr<Socket> connection, vmm_commands::Wire wire) {
  const Header header = wire.header;
  co_await create_lock_.lock();
  Held held(create_lock_);
  // A client that hung up while its command waited for the lock (one that
  // gave up on a slow creation) would never learn what the command did.
  if (vmm_lwt::peer_hung_up(*connection)) {
    logs::info(log_source(), "client left, not running {}", vmm_commands::pp_wire(wire));
    co_return Served::Close;
  }
  auto decided = vmm_vmmd::handle_command(executor_, state_, wire);
  if (!decided) {
    held.unlock();
    Payload failure = vmm_commands::Failure{decided.error()};
    co_await out(connection, header, std::move(failure));
    co_return Served::Close;
  }
  state_ = std::move(decided->first);
  vmm_vmmd::Next_step step = std::move(decided->second);

  if (auto* end = std::get_if<vmm_vmmd::End>(&step)) {
    held.unlock();
    co_await out(connection, header, std::move(end->reply));
    co_return Served::Close;
  }
  if (auto* loop = std::get_if<vmm_vmmd::Loop>(&step)) {
    held.unlock();
    co_await out(connection, header, std::move(loop->reply));
    co_return Served::Next;
  }
  if (auto* create_step = std::get_if<vmm_vmmd::Create>(&step)) {
    auto reply = [connection, header](Payload payload) { return out(connection, header, std::move(payload)); };
    co_await create(reply, create_step->name, true, create_step->config);
    co_return Served::Close;
  }
  if (std::holds_alternative<vmm_vmmd::Wait>(step) || std::holds_alternative<vmm_vmmd::Wait_and_create>(step)) {
    const vmm_core::Name name = std::holds_alternative<vmm_vmmd::Wait>(step)
                                    ? std::get<vmm_vmmd::Wait>(step).name
                                    : std::get<vmm_vmmd::Wait_and_create>(step).name;
    auto [registered, exit_task] = vmm_vmmd::register_waiter(state_, name, task_creator());
    state_ = std::move(registered);
    held.unlock();
    co_await wait_for_exit(connection, header, std::move(exit_task), std::move(step));
    co_return Served::Close;
  }
  if (auto* send = std::get_if<vmm_vmmd::Send_stream>(&step)) {
    held.unlock();
    co_await send_stream(connection, header, std::move(*send));
    co_return Served::Close;
  }
  if (auto* recv = std::get_if<vmm_vmmd::Recv_stream>(&step)) {
    held.unlock();
    co_await recv_stream(connection, header, std::move(*recv));
    co_return Served::Close;
  }
  co_await replace_stats(connection, header, std::get<vmm_vmmd::Replace_stats>(std::move(step)));
  co_return Served::Retain;
}

asio::awaitable<void> Daemon::wait_for_exit(std::shared_ptr<Socket> connection, Header header,
                                            vmm_vmmd::Exit_task exit_task, vmm_vmmd::Next_step step) {
  const std::optional<vmm_core::Process_exit> exit = co_await exit_task.wait();
  if (!exit) {
    // A later request (another destroy, a forced create, the shutdown)
    // superseded or withdrew the wait: neither the reply to the exit nor the
    // creation that was to follow it happens.
    Payload cancelled = vmm_commands::Failure{"cancelled"};
    co_await out(connection, header, std::move(cancelled));
    co_return;
  }

  if (auto* wait = std::get_if<vmm_vmmd::Wait>(&step)) {
    state_ = vmm_vmmd::give_up_recreation(state_, wait->name);
    Payload reply = wait->on_exit(*exit);
    // The shutdown may have begun since the destroy was decided: the file
    // then keeps the unikernel, and the next start brings it back.
    if (auto stored = vmm_vmmd::store_state(state_); !stored)
      reply = vmm_commands::Failure{"unikernel stopped, but " + stored.error()};
    co_await out(connection, header, std::move(reply));
    co_return;
  }
  vmm_vmmd::Wait_and_create replace = std::get<vmm_vmmd::Wait_and_create>(std::move(step));
  logs::info(log_source(), "wait returned {}", vmm_core::pp_process_exit(*exit));
  co_await create_lock_.lock();
  Held held(create_lock_);
  // This creation is the old instance's re-creation: when it fails, the old
  // one is gone as well.
  state_ = vmm_vmmd::give_up_recreation(state_, replace.name);
  auto reply = [connection, header](Payload payload) { return out(connection, header, std::move(payload)); };
  co_await create(reply, std::move(replace.create_name), true, std::move(replace.config));
}

asio::awaitable<void> Daemon::send_stream(std::shared_ptr<Socket> connection, Header header,
                                          vmm_vmmd::Send_stream step) {
  co_await out(connection, header, std::move(step.reply));
  bool sent = true;
  for (;;) {
    std::optional<std::string> piece = co_await step.stream->next();
    if (!piece) break;
    if (!sent) continue;
    Payload data = vmm_commands::Data{vmm_commands::Block_data{std::move(*piece)}};
    const vmm_lwt::Write_result written = co_await detail::out_raw(*connection, header, std::move(data));
    if (!written) {
      // The rest of the stream is still taken, so that the cancelled reader
      // and a compressor between it and us can end.
      step.reader.cancel();
      sent = false;
    }
  }
  if (sent) {
    Payload end = vmm_commands::Data{vmm_commands::Block_data{}};
    co_await out(connection, header, std::move(end));
  }
  const Result<void> read = co_await step.reader.wait();
  if (!read) {
    Payload failure = vmm_commands::Failure{read.error()};
    co_await out(connection, header, std::move(failure));
  }
}

asio::awaitable<void> Daemon::recv_stream(std::shared_ptr<Socket> connection, Header header,
                                          vmm_vmmd::Recv_stream step) {
  Result<void> received;
  for (;;) {
    auto chunk = co_await vmm_lwt::read_stream_chunk(*connection);
    if (chunk && *chunk) {
      co_await step.push->push(std::move(**chunk));
      continue;
    }
    // Only the end marker completes the upload; what the client does with
    // its side of the connection afterwards does not matter.
    if (!chunk) {
      logs::err(log_source(), "error while reading");
      received = error("error while reading stream");
    }
    step.whole->resolve(chunk.has_value());
    co_await step.push->close();
    break;
  }
  const Result<void> written = co_await step.writer.wait();
  Payload reply = step.reply;
  if (!written)
    reply = vmm_commands::Failure{written.error()};
  else if (!received)
    reply = vmm_commands::Failure{received.error()};
  // The upload has ended before its reply: a client that was told it is
  // done finds the device free.
  auto updated = step.update(state_);
  if (!updated)
    logs::err(log_source(), "finished receiving stream, but the resource update errored: {}", updated.error());
  else
    state_ = std::move(*updated);
  co_await out(connection, header, std::move(reply));
}

asio::awaitable<void> Daemon::replace_stats(std::shared_ptr<Socket> connection, Header header,
                                            vmm_vmmd::Replace_stats step) {
  if (stats_channel_) vmm_lwt::safe_close(*stats_channel_);
  stats_channel_ = connection;
  co_await out(connection, header, std::move(step.reply));
  for (auto& message : step.messages) co_await stat_out("setting up stats", std::move(message));
}

}  // namespace quorveld
