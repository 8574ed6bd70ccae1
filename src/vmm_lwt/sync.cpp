/*
 * Starts a coroutine as a task whose end and cancellation go through an event and a signal shared
 * with its handles.
 */
#include "vmm_lwt/sync.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>

namespace vmm_lwt {

Task Task::spawn(const asio::any_io_executor& executor, asio::awaitable<void> body) {
  Task task(std::make_shared<Event>(executor), std::make_shared<asio::cancellation_signal>());
  // The handler's copies keep both alive after the last handle is gone.
  asio::co_spawn(executor, std::move(body),
                 asio::bind_cancellation_slot(task.cancel_->slot(), [finished = task.finished_, signal = task.cancel_](
                                                                        std::exception_ptr failure) {
                   // Set before the rethrow, so that waiters wake even when the body failed.
                   finished->set();
                   if (failure) std::rethrow_exception(failure);
                 }));
  return task;
}

void Task::cancel() const {
  if (!done()) cancel_->emit(asio::cancellation_type::terminal);
}

}  // namespace vmm_lwt
