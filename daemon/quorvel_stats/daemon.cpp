// The commands of a connection, the gatherings with their pushes, and the
// registration with quorveld.

#include <algorithm>
#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "quorvel_stats.hpp"
#include "quorvel_stats/log.hpp"
#include "vmm_asn.hpp"

namespace quorvel_stats {
namespace {

namespace pure = quorvel_stats_pure;
using vmm_commands::Wire;

// With as_tuple an error arrives as a value instead of an exception, so run_timer can drop the
// result of its wait.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Completion handler of the spawned pushes: without it an exception that leaves a push would be
// lost, while rethrown here it comes out of the executor's run.
void rethrow(std::exception_ptr failure) {
  if (failure) std::rethrow_exception(failure);  // a bug: ends the daemon
}

}  // namespace

Stats_daemon::Stats_daemon(asio::any_io_executor executor, bool gather_bhyve)
    : executor_(std::move(executor)), gather_bhyve_(gather_bhyve) {}

// Serves one connection until a read fails, a command is refused or a reply cannot be written.
// Each of these breaks out of the loop rather than returning, so that the socket is closed and the
// subscriptions made here are removed in one place.
asio::awaitable<void> Stats_daemon::handle(std::shared_ptr<Connection> connection, vmm_lwt::Sockaddr peer) {
  logs::info(log_source(), "handling stats connection {}", vmm_lwt::pp_sockaddr(peer));
  for (;;) {
    const vmm_lwt::Read_result<Wire> wire = co_await vmm_lwt::read_wire(connection->socket());
    if (!wire) {
      logs::err(log_source(), "exception while reading");
      break;
    }
    Result<pure::Handled> handled = pure::handle(state_, connection, *wire);
    if (!handled) {
      // The refusal carries the header of the command it answers, so the peer can match the two.
      // The state stays as it was, since only a handled command brings a new one.
      const Wire refusal{wire->header, vmm_commands::Failure{handled.error()}};
      co_await connection->write_wire(refusal);
      break;
    }
    // Nothing suspends between pure::handle reading the state and this line storing the new one,
    // so no change by another coroutine is overwritten. It also has to precede the write below,
    // during which the timer may run.
    state_ = std::move(handled->state);
    // Only statistics commands get this far.
    const auto& command = std::get<vmm_commands::Stats_cmd>(std::get<vmm_commands::Command>(wire->payload));
    // Noted before the reply is written: if that write fails, forget_subscriptions still finds the
    // name and removes the entry.
    if (std::holds_alternative<vmm_commands::Stats_subscribe>(command)) connection->add_subscribed(wire->header.name);
    const Wire reply{wire->header, vmm_commands::Success(vmm_commands::String{handled->reply})};
    if (!co_await connection->write_wire(reply)) {
      logs::err(log_source(), "error while writing");
      break;
    }
    // The subscriber that lost its name to this one is closed only after the newcomer has its
    // reply. Its own cleanup then leaves the name alone, as the state already names the new
    // connection.
    if (handled->replaced) handled->replaced->connection->close();
  }
  connection->close();
  forget_subscriptions(*connection);
}

// One gathering: takes the new state and the messages from pure::tick, bundles the messages by
// connection, then spawns one write for each connection that still has room for it.
void Stats_daemon::timer() {
  auto [state, outputs] = pure::tick(gather_bhyve_, std::move(state_));
  state_ = std::move(state);
  // One push per connection, its messages in the order of the outputs.
  std::vector<Push> pushes;
  for (pure::Stats_output& output : outputs) {
    // A message that cannot be encoded is skipped alone; the others of this gathering still go
    // out.
    const Result<std::string> bytes = vmm_asn::wire_to_str(output.message.header, output.message.payload);
    if (!bytes) {
      logs::err(log_source(), "cannot encode statistics for {}: {}", output.name, bytes.error());
      continue;
    }
    // Outputs for a on c1, b on c2 and a on c1 again give two pushes: c1 with two chunks and the
    // name a once, c2 with one chunk.
    auto same = std::find_if(pushes.begin(), pushes.end(),
                             [&output](const Push& push) { return push.connection == output.connection; });
    if (same == pushes.end()) same = pushes.insert(pushes.end(), Push{output.connection, {}, {}});
    if (std::find(same->subscriptions.begin(), same->subscriptions.end(), output.name) == same->subscriptions.end())
      same->subscriptions.push_back(output.name);
    vmm_lwt::append_chunk(same->bytes, *bytes);
  }
  for (Push& push : pushes) {
    // The place is reserved here, before the coroutine exists, and used up by write_reserved in
    // push. A subscriber that reads too slowly is thus dropped instead of piling up gatherings.
    if (!push.connection->reserve()) {
      logs::warn(log_source(), "{} gatherings wait for a subscriber already, dropping it", push.connection->waiting());
      drop(push);
      continue;
    }
    // The coroutine owns its Push, whose shared connection stays alive until the write is over.
    // The local variable hides the method of the same name, hence this->.
    asio::co_spawn(executor_, this->push(std::move(push)), rethrow);
  }
}

asio::awaitable<void> Stats_daemon::push(Push push) {
  const vmm_lwt::Write_result written = co_await push.connection->write_reserved(std::move(push.bytes));
  if (!written) drop(push);
}

// Removes the entries a push was meant for and closes their connection. It runs after a failed
// write or when no place is left, so the state may have changed since the push was built.
void Stats_daemon::drop(const Push& push) {
  for (const vmm_core::Name& name : push.subscriptions) {
    logs::debug(log_source(), "removing entry {}", name);
    // A newer subscriber under the same name keeps its subscription.
    const pure::Stats_subscriber* current = pure::subscriber(state_, name);
    if (current != nullptr && current->connection == push.connection) state_ = pure::remove_entry(state_, name);
  }
  push.connection->close();
}

// Compares by address, since only a reference is at hand. A name that drop has removed already
// gives a null entry and is skipped.
void Stats_daemon::forget_subscriptions(const Connection& connection) {
  for (const vmm_core::Name& name : connection.subscribed()) {
    // A newer subscriber under the same name keeps its subscription.
    const pure::Stats_subscriber* current = pure::subscriber(state_, name);
    if (current == nullptr || current->connection.get() != &connection) continue;
    logs::debug(log_source(), "removing entry {}", name);
    state_ = pure::remove_entry(state_, name);
  }
}

asio::awaitable<void> Stats_daemon::run_timer(std::chrono::seconds interval) {
  asio::steady_timer clock(executor_);
  auto next = asio::steady_timer::clock_type::now();
  for (;;) {
    // Counted from the previous deadline, not from now, so the time a gathering takes does not add
    // up: with 10 s and a gathering of 2 s the next one starts at 20 s, not at 22 s.
    next += interval;
    clock.expires_at(next);
    co_await clock.async_wait(use_tuple);
    timer();
  }
}

// Introduces this daemon to vmmd and waits for the answer. On false the connection has been closed
// and the caller can simply try again.
asio::awaitable<bool> Stats_daemon::register_with(Connection& connection) {
  const Wire initial{vmm_commands::header(vmm_core::Name::root()),
                     vmm_commands::Command{vmm_commands::Stats_cmd{vmm_commands::Stats_initial{}}}};
  if (!co_await connection.write_wire(initial)) {
    logs::err(log_source(), "error while writing initial to vmmd");
    connection.close();
    co_return false;
  }
  const vmm_lwt::Read_result<Wire> reply = co_await vmm_lwt::read_wire(connection.socket());
  if (!reply) {
    logs::err(log_source(), "error while reading initial from vmmd");
    connection.close();
    co_return false;
  }
  const auto* success = std::get_if<vmm_commands::Success>(&reply->payload);
  // Only an empty success with the sequence number of our own message counts; a failure, another
  // kind of success or a reply to something else ends the attempt.
  if (success == nullptr || !std::holds_alternative<vmm_commands::Empty>(*success) ||
      reply->header.sequence != initial.header.sequence) {
    logs::err(log_source(), "issue reading from vmmd: {}", *reply);
    connection.close();
    co_return false;
  }
  co_return true;
}

void Stats_daemon::forget_unikernels() {
  // Subscriptions stay: quorveld replays its unikernels after the next
  // registration, and the subscribers receive their figures again.
  for (const auto& [pid, unikernel] : state_.pids) pure::close_vmm(unikernel);
  // Cleared only after the loop above has handed each entry to close_vmm, which needs the values
  // stored here.
  state_.pids.clear();
  state_.names = vmm_trie::Trie<std::int64_t>::empty();
}

asio::awaitable<void> Stats_daemon::vmmd_connect() {
  const std::string path = vmm_core::socket_path(vmm_core::Service::Vmmd);
  // The first attempt starts at once. Every later one waits for retry_delay first, whether
  // connecting or registering failed or a served connection ended, because continue also sets
  // retry.
  for (bool retry = false;; retry = true) {
    if (retry) {
      asio::steady_timer pause(executor_, retry_delay);
      co_await pause.async_wait(use_tuple);
    }
    vmm_lwt::Sockaddr address = vmm_lwt::Unix_address{path};
    std::optional<vmm_lwt::Socket> socket = co_await vmm_lwt::connect(std::move(address));
    if (!socket) {
      logs::err(log_source(), "cannot connect to {}", vmm_core::pp_socket(vmm_core::Service::Vmmd));
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(*socket));
    if (!co_await register_with(*connection)) continue;
    // Named before the co_await: g++ 12 destroys such a temporary twice.
    vmm_lwt::Sockaddr peer = vmm_lwt::Unix_address{path};
    // Returns once the connection to vmmd has ended; the unikernels learnt over it are forgotten
    // before the next registration.
    co_await handle(connection, std::move(peer));
    forget_unikernels();
  }
}

}  // namespace quorvel_stats
