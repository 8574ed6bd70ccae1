#pragma once
// The unikernel daemon's command logic: the daemon state, and for each
// command either a failure or a new state with the next step that the main
// module performs (reply, keep reading, create, wait for an exit, stream
// block data, take the connection over as statistics channel). Decisions
// never touch a connection; host work goes through vmm_unix.
//
// Every function takes the state by const reference and returns a new one:
// the state it is given is never changed, so a failed command leaves the
// daemon's state as it was. Loop thread only, called with the daemon's global
// lock held; nothing here waits.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "result.hpp"
#include "shares.hpp"
#include "vmm_commands.hpp"
#include "vmm_core.hpp"
#include "vmm_lwt/sync.hpp"
#include "vmm_lwt/zlib_stream.hpp"
#include "vmm_resources.hpp"
#include "vmm_trie.hpp"

namespace vmm_vmmd {

// The exit of one unikernel, announced once to whoever waits for it. The
// resolver side is kept in the daemon state, the task side by the waiting
// coroutine; copies share the one promise. A waiter that the state drops is
// cancelled, so that no coroutine waits for it forever.
struct Exit_promise;
class Exit_resolver;

class Exit_task {
 public:
  // Completes with the exit once the promise is resolved, or with nothing
  // once it is cancelled; any number of waiters.
  asio::awaitable<std::optional<vmm_core::Process_exit>> wait() const;
  bool resolved() const;

 private:
  friend std::pair<Exit_task, Exit_resolver> make_exit_promise(const asio::any_io_executor&);
  explicit Exit_task(std::shared_ptr<Exit_promise> promise) : promise_(std::move(promise)) {}
  std::shared_ptr<Exit_promise> promise_;
};

class Exit_resolver {
 public:
  // Only the first call of either counts.
  void resolve(const vmm_core::Process_exit& exit) const;
  void cancel() const;

 private:
  friend std::pair<Exit_task, Exit_resolver> make_exit_promise(const asio::any_io_executor&);
  explicit Exit_resolver(std::shared_ptr<Exit_promise> promise) : promise_(std::move(promise)) {}
  std::shared_ptr<Exit_promise> promise_;
};

std::pair<Exit_task, Exit_resolver> make_exit_promise(const asio::any_io_executor& executor);

// Gives a fresh promise each time (the main module binds its executor).
using Task_creator = std::function<std::pair<Exit_task, Exit_resolver>()>;

// A task moving block data between a file and a stream, with success or an
// error text as its outcome. A task cancelled before it ends has the
// outcome "cancelled".
class Block_task {
 public:
  static Block_task spawn(const asio::any_io_executor& executor, asio::awaitable<Result<void>> body);

  // Asks the task to stop at its next wait.
  void cancel();
  // Completes with the outcome once the task has ended; any number of waiters.
  asio::awaitable<Result<void>> wait() const;

 private:
  struct State;
  explicit Block_task(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

using Unikernel_configs = vmm_trie::Trie<vmm_core::Unikernel_config>;

struct Vmmd_state {
  // Sequence number of the next Console_add.
  std::int64_t console_counter = 1;
  // Sequence number of the next message on the statistics channel.
  std::int64_t stats_counter = 1;
  vmm_resources::Resources resources = vmm_resources::empty(std::nullopt);
  // By name text: whoever waits for the unikernel's exit (a client's
  // destroy, forced create or restart, the shutdown, or the unikernel's own
  // restart task). A later waiter supersedes an earlier one, which is
  // cancelled and never runs.
  std::map<std::string, Exit_resolver> waiters;
  // Names whose exit has woken a waiter and whose re-creation is pending.
  std::set<std::string> restarting;
  // Set once the daemon kills everything. From then on the state file is
  // never rewritten, so that it keeps listing what ran before, and nothing
  // is created.
  bool in_shutdown = false;
  // The stored unikernels that the start-up has yet to re-create. The state
  // file lists them beside the running ones, so that a crash during the
  // restore loses none of them.
  Unikernel_configs unrestored = Unikernel_configs::empty();
  // The configurations of exited unikernels whose waiter may re-create
  // them. The state file keeps listing them until the re-creation happens
  // or is given up, so that a rewrite in between (another client's
  // command) loses none of them.
  Unikernel_configs recreating = Unikernel_configs::empty();
};

// The next steps.
struct End {
  vmm_commands::Success reply;
};
struct Loop {
  vmm_commands::Success reply;
};
struct Create {
  vmm_core::Name name;
  vmm_core::Unikernel_config config;
};
struct Wait {
  vmm_core::Name name;
  std::function<vmm_commands::Success(const vmm_core::Process_exit&)> on_exit;
};
struct Wait_and_create {
  vmm_core::Name name;  // whose exit is awaited
  vmm_core::Name create_name;
  vmm_core::Unikernel_config config;
};
struct Send_stream {
  Block_task reader;
  // Each piece goes out as one Block_data message.
  std::shared_ptr<vmm_lwt::Byte_stream> stream;
  vmm_commands::Success reply;
};
using State_update = std::function<Result<Vmmd_state>(const Vmmd_state&)>;
struct Recv_stream {
  Block_task writer;
  // Every bare chunk read from the connection is pushed here; the end marker
  // closes it, as does a connection that ended without one.
  std::shared_ptr<vmm_lwt::Byte_stream> push;
  // Given when the upload has ended: true at the end marker, false when the
  // connection ended without one. Only a whole upload is kept.
  std::shared_ptr<vmm_lwt::Promise<bool>> whole;
  vmm_commands::Success reply;
  // Applied to the state current once the upload has ended, before the
  // reply: the device, in use while its data comes in, is free again.
  State_update update;
};
struct Replace_stats {
  vmm_commands::Success reply;
  std::vector<vmm_commands::Wire> messages;  // sent in this order
};
using Next_step =
    std::variant<End, Loop, Create, Wait, Wait_and_create, Send_stream, Recv_stream, Replace_stats>;

using Outcome = std::pair<Vmmd_state, Next_step>;

// An image that a get reply carries in another form than the stored one
// (inflated or compressed) is made for the reply and lives until the reply
// has been written, however slowly the client reads: what such images may
// hold at once, per tenant and in total.
inline constexpr shares::Share_limits reply_image_limits{
    .total = std::size_t{3} << 30, .tenants = std::size_t{2} << 30, .per_tenant = std::size_t{1} << 30};
shares::Shares& reply_images();

// Decides one message. The error text is the reply's Failure text. Block
// streams are set up on `executor`.
[[nodiscard]] Result<Outcome> handle_command(const asio::any_io_executor& executor, const Vmmd_state& state,
                                             const vmm_commands::Wire& wire);

// Unikernel and block commands on one object refuse a path-only name ("path
// used instead of name"); their listings take one and show what is below it.
[[nodiscard]] Result<Outcome> handle_policy_cmd(const Vmmd_state& state, const vmm_core::Name& name,
                                                const vmm_commands::Policy_cmd& cmd);
[[nodiscard]] Result<Outcome> handle_unikernel_cmd(const Vmmd_state& state, const vmm_core::Name& name,
                                                   const vmm_commands::Unikernel_cmd& cmd);
[[nodiscard]] Result<Outcome> handle_block_cmd(const asio::any_io_executor& executor, const Vmmd_state& state,
                                               const vmm_core::Name& name, const vmm_commands::Block_cmd& cmd);

// Size in MB of the block device `device` of the unikernel `name`, if
// registered.
std::optional<std::int64_t> block_size(const Vmmd_state& state, const vmm_core::Name& name,
                                       const std::string& device);

// The two-phase create. The first phase checks and prepares the host and
// gives the console message; the main module sends it and then calls the
// success continuation with the state current at that moment, or the
// failure continuation (also after a failed success continuation), which
// releases what the first phase prepared. Both phases check the policies,
// and that the memory can be counted with what runs, against the state
// they are given; a configuration that the start-up re-creates (one in
// `unrestored`) is taken whatever memory it adds.
struct Created {
  Vmmd_state state;
  vmm_commands::Wire stats_add;
  // A Failure when the state file could not be written: the unikernel runs,
  // but the file does not list it.
  vmm_commands::Payload reply;
  vmm_core::Name name;
  vmm_core::Unikernel unikernel;
};
struct Pending_create {
  vmm_commands::Wire console_message;
  std::function<Result<Created>(const Vmmd_state&)> on_success;
  std::function<vmm_commands::Failure()> on_failure;
};
[[nodiscard]] Result<std::pair<Vmmd_state, Pending_create>> handle_create(const Vmmd_state& state,
                                                                          const vmm_core::Name& name, bool dump,
                                                                          const vmm_core::Unikernel_config& config);

std::pair<Vmmd_state, vmm_commands::Wire> setup_stats(const Vmmd_state& state, const vmm_core::Name& name,
                                                      const vmm_core::Unikernel& unikernel);
std::pair<Vmmd_state, vmm_commands::Wire> remove_stats(const Vmmd_state& state, const vmm_core::Name& name);

// After a process has exited: frees its host resources and gives the
// Stats_remove. The unikernel stays recorded until `waiter`.
std::pair<Vmmd_state, vmm_commands::Wire> handle_shutdown(const Vmmd_state& state, const vmm_core::Name& name,
                                                          const vmm_core::Unikernel& unikernel,
                                                          const vmm_core::Process_exit& exit);
Vmmd_state remove_resources(const Vmmd_state& state, const vmm_core::Name& name);

// Forgets the exited unikernel and gives whoever waits for its exit (the
// main module resolves it), keeping its configuration in the state file
// until the waiter re-creates it or gives up (`give_up_recreation`);
// without a waiter, rewrites the state file.
std::pair<Vmmd_state, std::optional<Exit_resolver>> waiter(const Vmmd_state& state, const vmm_core::Name& name);
// The state file no longer needs to keep the exited unikernel: a creation
// under its name takes its place, or it is gone for good (a destroy).
Vmmd_state give_up_recreation(const Vmmd_state& state, const vmm_core::Name& name);

// Registers a waiter for the name. It supersedes the waiter registered
// before it (a client's wait or the restart task), whose promise is
// cancelled: what that one was to do after the exit never happens.
std::pair<Vmmd_state, Exit_task> register_waiter(const Vmmd_state& state, const vmm_core::Name& name,
                                                 const Task_creator& creator);
// Nothing when a waiter is already registered for the name.
std::optional<std::pair<Vmmd_state, Exit_task>> register_restart(const Vmmd_state& state,
                                                                 const vmm_core::Name& name,
                                                                 const Task_creator& creator);
// Whether a re-creation is pending (and no longer pending afterwards, nor
// kept for the state file).
std::pair<Vmmd_state, bool> may_restart(const Vmmd_state& state, const vmm_core::Name& name);

// Cancels a pending wait (the waiter's promise is cancelled) or re-creation
// of a name that is not running. With `dump` it rewrites the state file
// first, and fails without cancelling anything when that cannot be done.
[[nodiscard]] Result<Outcome> stop_create(bool dump, const Vmmd_state& state, const vmm_core::Name& name);

// Marks the daemon as shutting down, registers a waiter for every running
// unikernel and sends each SIGTERM. The tasks are in the reverse of the
// signalling order.
std::pair<Vmmd_state, std::vector<Exit_task>> killall(const Vmmd_state& state, const Task_creator& creator);

// Persistence.

// Rewrites the state file with the running, the unrestored and the
// recreating unikernels. Once shutting down it writes nothing and fails; a
// failed write is logged and leaves the file as it was. Either error text
// says that the state file cannot be written, and why: a change that a
// client is told about has not been stored.
[[nodiscard]] Result<void> store_state(const Vmmd_state& state);
// store_state where nobody is told the outcome.
void dump_state(const Vmmd_state& state);

using Policies = vmm_trie::Trie<vmm_core::Policy>;

// The stored configurations and policies; empty tries without a state file.
[[nodiscard]] Result<std::pair<Unikernel_configs, Policies>> restore_state();
// Installs the policies parents first, with every check.
[[nodiscard]] Result<Vmmd_state> restore_policies(const Vmmd_state& state, const Policies& policies);
// Replaces the resources by empty ones with that zvol path: call it first.
Vmmd_state allow_dev_zvol(const Vmmd_state& state, const std::optional<vmm_core::Path>& path);
// Registers the block-device files found on disk; failures are logged.
Vmmd_state init_block_devices(const Vmmd_state& state);
// The start-up's registration of the block-device files and installation of
// `policies`: init_block_devices, then restore_policies. Where that fails, a
// state that a running daemon could have reached (a device added below a
// policy, at a path without one of its own, is not counted against it)
// still comes back: the policies first, then each device as block_add
// checks it. Other failures are restore_policies's.
[[nodiscard]] Result<Vmmd_state> restore_resources(const Vmmd_state& state, const Policies& policies);
// Restarts the numbering of the statistics channel after the request's
// sequence number and gives a Stats_add for every running unikernel.
std::pair<Vmmd_state, Next_step> handle_stats_initial(const Vmmd_state& state,
                                                      const vmm_commands::Header& header);

}  // namespace vmm_vmmd
