/*
 * Carries two kinds of one-shot results between coroutines and sends each incoming message to its
 * handler. A process exit and the end of a block transfer both work through a shared state that
 * pairs an event with an optional value: the value is stored first, then the event wakes the
 * waiters. Cancelling an exit promise sets the event with no value, while a cancelled block task
 * ends with an error. Message handling returns a new state with the next step, or an error that is
 * logged here and passed on.
 */
#include "vmm_vmmd.hpp"

#include <exception>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>

#include "vmm_vmmd/log.hpp"

namespace vmm_vmmd {

using vmm_commands::Command;
using vmm_commands::Wire;

struct Exit_promise {
  explicit Exit_promise(const asio::any_io_executor& executor) : settled(executor) {}
  vmm_lwt::Event settled;  // resolved or cancelled
  std::optional<vmm_core::Process_exit> exit;
};

std::pair<Exit_task, Exit_resolver> make_exit_promise(const asio::any_io_executor& executor) {
  auto promise = std::make_shared<Exit_promise>(executor);
  return {Exit_task(promise), Exit_resolver(promise)};
}

asio::awaitable<std::optional<vmm_core::Process_exit>> Exit_task::wait() const {
  // The copy keeps the promise alive while this coroutine is suspended, even if the Exit_task goes
  // away. It is taken when the coroutine first runs, so the Exit_task must last until then.
  const auto promise = promise_;
  co_await promise->settled.wait();
  co_return promise->exit;
}

bool Exit_task::resolved() const { return promise_->exit.has_value(); }

void Exit_resolver::resolve(const vmm_core::Process_exit& exit) const {
  // After a cancel the event is set and the exit stays empty, so a late resolve cannot turn a
  // cancelled wait into a successful one.
  if (promise_->settled.is_set()) return;
  promise_->exit = exit;
  promise_->settled.set();
}

void Exit_resolver::cancel() const { promise_->settled.set(); }

struct Block_task::State {
  explicit State(const asio::any_io_executor& executor) : finished(executor) {}
  vmm_lwt::Event finished;
  asio::cancellation_signal signal;
  bool cancelled = false;
  std::optional<Result<void>> outcome;
};

Block_task Block_task::spawn(const asio::any_io_executor& executor, asio::awaitable<Result<void>> body) {
  auto state = std::make_shared<State>(executor);
  // The handler owns a reference to the state, so the signal behind the bound slot lives until the
  // body has ended, even when every Block_task copy is gone.
  asio::co_spawn(executor, std::move(body),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr failure,
                                                                            Result<void> outcome) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::system_error& e) {
                       // Only a cancellation may end the task this way.
                       if (e.code() != asio::error::operation_aborted) throw;
                     }
                     outcome = error("cancelled");
                   }
                   // A body may still finish by itself after the cancel was requested; the flag
                   // overrides its result, even a success.
                   if (state->cancelled) outcome = error("cancelled");
                   state->outcome = std::move(outcome);
                   state->finished.set();
                 }));
  return Block_task(std::move(state));
}

void Block_task::cancel() {
  if (state_->outcome || state_->cancelled) return;
  state_->cancelled = true;
  // A coroutine started by co_spawn reacts by default only to terminal cancellation, so a weaker
  // type would be ignored.
  state_->signal.emit(asio::cancellation_type::terminal);
}

asio::awaitable<Result<void>> Block_task::wait() const {
  const auto state = state_;
  co_await state->finished.wait();
  co_return *state->outcome;
}

namespace {

[[nodiscard]] Result<Outcome> dispatch(const asio::any_io_executor& executor, const Vmmd_state& state,
                                       const Wire& wire) {
  if (const auto* command = std::get_if<Command>(&wire.payload)) {
    const auto& name = wire.header.name;
    if (const auto* cmd = std::get_if<vmm_commands::Policy_cmd>(command))
      return handle_policy_cmd(state, name, *cmd);
    if (const auto* cmd = std::get_if<vmm_commands::Unikernel_cmd>(command))
      return handle_unikernel_cmd(state, name, *cmd);
    if (const auto* cmd = std::get_if<vmm_commands::Block_cmd>(command))
      return handle_block_cmd(executor, state, name, *cmd);
    // Only the initial statistics message is accepted; another statistics command falls through to
    // the error below, as does a payload that is no command.
    if (const auto* cmd = std::get_if<vmm_commands::Stats_cmd>(command);
        cmd != nullptr && std::holds_alternative<vmm_commands::Stats_initial>(*cmd))
      return handle_stats_initial(state, wire.header);
  }
  logs::err(log_source(), "ignoring {}", vmm_commands::pp_wire(wire));
  return error("unknown command");
}

}  // namespace

Result<Outcome> handle_command(const asio::any_io_executor& executor, const Vmmd_state& state, const Wire& wire) {
  auto outcome = dispatch(executor, state, wire);
  if (!outcome) logs::err(log_source(), "error while processing command: {}", outcome.error());
  return outcome;
}

}  // namespace vmm_vmmd
