// After a unikernel's process has exited: clean up under the global lock,
// wake whoever waits for the exit, and restart the unikernel when its
// configuration asks for it.

#include <utility>
#include <variant>

#include "quorveld.hpp"
#include "quorveld/common.hpp"

namespace quorveld {

using detail::Held;

asio::awaitable<void> Daemon::watch(vmm_core::Name name, vmm_core::Unikernel unikernel) {
  const vmm_core::Process_exit exit = co_await vmm_lwt::wait_and_clear(static_cast<pid_t>(unikernel.pid));
  co_await create_lock_.lock();
  Held held(create_lock_);
  auto [stopped, remove] = vmm_vmmd::handle_shutdown(state_, name, unikernel, exit);
  state_ = std::move(stopped);
  co_await stat_out("handle shutdown stat", std::move(remove));
  auto [forgotten, waiter] = vmm_vmmd::waiter(state_, name);
  state_ = std::move(forgotten);
  // Woken after the release, so that a woken creation can take the lock next.
  held.unlock();
  if (waiter) waiter->resolve(exit);
}

asio::awaitable<void> Daemon::restart_after(vmm_core::Name name, vmm_core::Unikernel_config config,
                                            vmm_vmmd::Exit_task exit_task) {
  const std::optional<vmm_core::Process_exit> exit = co_await exit_task.wait();
  // Cancelled: a destroy or the shutdown took the exit over.
  if (!exit) co_return;
  co_await create_lock_.lock();
  Held held(create_lock_);
  auto [next, pending] = vmm_vmmd::may_restart(state_, name);
  state_ = std::move(next);
  if (!pending) {
    vmm_vmmd::dump_state(state_);
    co_return;
  }
  const auto* code = std::get_if<vmm_core::Exit>(&*exit);
  if (config.add_name && code != nullptr && code->code == 64) {
    // The unikernel did not understand its --name argument.
    config.add_name = false;
    co_await create(detail::stub_data_out, name, true, std::move(config));
  } else if (vmm_core::Unikernel::restart_handler(config) && vmm_core::should_restart(config, name, *exit)) {
    co_await create(detail::stub_data_out, name, false, std::move(config));
  } else {
    vmm_vmmd::dump_state(state_);
  }
}

}  // namespace quorveld
