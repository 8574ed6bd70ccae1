// The create driver: announce the console, start the process, tell the
// statistics daemon, then reply; and the tasks that follow a started
// unikernel.

#include <memory>
#include <utility>

#include "quorveld.hpp"
#include "quorveld/common.hpp"

namespace quorveld {

using detail::log_source;
using vmm_commands::Payload;

Daemon::Daemon(asio::any_io_executor executor, vmm_vmmd::Vmmd_state state)
    : executor_(std::move(executor)),
      state_(std::move(state)),
      create_lock_(executor_),
      shutdown_lock_(executor_) {}

asio::awaitable<void> Daemon::create(Reply_writer reply, vmm_core::Name name, bool dump,
                                     vmm_core::Unikernel_config config) {
  Payload answer;
  std::optional<vmm_core::Unikernel> started;
  auto first = vmm_vmmd::handle_create(state_, name, dump, config);
  if (!first) {
    logs::err(log_source(), "failed to create {}: {}", name, first.error());
    answer = vmm_commands::Failure{first.error()};
  } else {
    state_ = std::move(first->first);
    vmm_vmmd::Pending_create pending = std::move(first->second);
    const Result<void> announced = co_await console_out("create", pending.console_message);
    if (!announced) {
      answer = pending.on_failure();
    } else if (auto created = pending.on_success(state_); !created) {
      logs::err(log_source(), "create (exec) failed {}", created.error());
      answer = pending.on_failure();
    } else {
      state_ = std::move(created->state);
      // A flag rather than a reference held across the co_await below: g++ 12
      // mishandles reference locals in coroutine frames.
      const bool restarts = vmm_core::Unikernel::restart_handler(created->unikernel.config) ||
                            created->unikernel.config.add_name;
      if (restarts) {
        if (auto restart = vmm_vmmd::register_restart(state_, name, task_creator())) {
          state_ = std::move(restart->first);
          spawn(restart_after(name, created->unikernel.config, std::move(restart->second)));
        }
      }
      co_await stat_out("setting up stat", std::move(created->stats_add));
      answer = std::move(created->reply);
      started = std::move(created->unikernel);
    }
  }
  if (started)
    spawn(watch(name, std::move(*started)));
  else if (state_.unrestored.lookup(name) == nullptr)
    // A re-creation after an exit (a forced create, a restart, an automatic
    // restart) may fail for a unikernel that the state file still lists:
    // what the next start re-creates must be what info shows now. A refused
    // creation of a name whose re-creation is pending leaves that one
    // stored. A stored one that the start-up fails to re-create stays
    // listed until the next rewrite.
    vmm_vmmd::dump_state(state_);
  co_await reply(std::move(answer));
}

void Daemon::spawn(asio::awaitable<void> task) { detail::spawn_task(executor_, std::move(task)); }

vmm_vmmd::Task_creator Daemon::task_creator() const {
  return [executor = executor_] { return vmm_vmmd::make_exit_promise(executor); };
}

}  // namespace quorveld
