// The registry of consoles, the commands and the connections of the console
// daemon.

#include <algorithm>
#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "quorvel_console.hpp"
#include "quorvel_console/log.hpp"
#include "quorvel_console/messages.hpp"

namespace quorvel_console {
namespace {

using vmm_core::Label;
using vmm_core::Name;
using vmm_core::Path;

// Makes an awaited operation return its error code as a value instead of throwing.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// The registry has one value per path, so the label is left out of the key and selects the console
// in the inner map instead.
Name path_key(const Path& path) { return Name::make_of_path(path); }

void close_all(const std::vector<std::shared_ptr<Connection>>& connections) {
  for (const auto& connection : connections) connection->close();
}

}  // namespace

// Removes at most one console per call, even if the limit has shrunk by more. With a maximum of 2
// and the consoles a (active), b and c (both inactive), 3 exceeds 2 and the search in label order
// stops at b, leaving a and c. A console just added by add_fifo is active and so cannot be the
// victim, while one just added by subscribe is inactive and can be.
std::pair<Consoles, std::vector<std::shared_ptr<Connection>>> maybe_drop(const std::string& name_text,
                                                                         const Path& path, std::int64_t maximum,
                                                                         Consoles consoles) {
  std::vector<std::shared_ptr<Connection>> to_close;
  if (static_cast<std::int64_t>(consoles.size()) <= maximum) return {std::move(consoles), std::move(to_close)};
  const auto inactive = std::find_if(consoles.begin(), consoles.end(),
                                     [](const auto& console) { return !console.second.active; });
  // With a reader running on each console there is nothing to evict, so the map stays above the
  // maximum.
  if (inactive == consoles.end()) {
    logs::err(log_source(), "adding a ringbuffer to {}, but found nothing inactive to drop", name_text);
    return {std::move(consoles), std::move(to_close)};
  }
  logs::info(log_source(), "dropping {}:{}", path.to_string(), inactive->first.to_string());
  // The connections are copied out first, because erasing the entry destroys its subscriber list.
  for (const Console_subscriber& subscriber : inactive->second.subscribers) to_close.push_back(subscriber.connection);
  consoles.erase(inactive);
  return {std::move(consoles), std::move(to_close)};
}

// New subscribers are inserted at the front, so the last element is the oldest. A null connection
// in the result means that nobody was dropped.
std::pair<std::vector<Console_subscriber>, std::shared_ptr<Connection>> maybe_drop_subscriber(
    int max_subscribers, std::vector<Console_subscriber> subscribers) {
  if (subscribers.size() <= static_cast<std::size_t>(max_subscribers)) return {std::move(subscribers), nullptr};
  logs::info(log_source(), "dropping subscriber");
  std::shared_ptr<Connection> oldest = std::move(subscribers.back().connection);
  subscribers.pop_back();
  return {std::move(subscribers), std::move(oldest)};
}

Console_daemon::Console_daemon(asio::any_io_executor executor, int max_subscribers)
    : executor_(std::move(executor)), max_subscribers_(max_subscribers) {}

// insert hands back the updated trie, which has to be assigned to take effect. The methods that
// change a console work on the copy that find returns and finish by storing it; a change to that
// copy which is not stored is lost.
void Console_daemon::store(const Path& path, Path_consoles value) {
  registry_ = registry_.insert(path_key(path), std::move(value)).first;
}

// Opens the fifo before touching the registry, so a failed open leaves the consoles as they were.
// After that a path can be new, known without this label, or known with it; in each case the
// console ends up active with a ring, and the given limit replaces the stored one.
Result<void> Console_daemon::add_fifo(std::int64_t limit, const Path& path, const Label& label) {
  const Name name = Name::make(path, label);
  const std::optional<int> fd = open_fifo(name);
  if (!fd) return error("opening");
  const auto new_ring = [] { return std::make_shared<Ring>(Ring::create(std::string())); };
  std::shared_ptr<Ring> ring;
  std::vector<std::shared_ptr<Connection>> evicted;
  std::optional<Path_consoles> found = registry_.find(path_key(path));
  if (!found) {
    ring = new_ring();
    store(path, {limit, {{label, Console_entry{{}, true, ring}}}});
  } else if (auto console = found->consoles.find(label); console == found->consoles.end()) {
    ring = new_ring();
    Consoles consoles = std::move(found->consoles);
    consoles.emplace(label, Console_entry{{}, true, ring});
    // The new console is already in the map here, so its own entry counts towards the limit.
    std::tie(consoles, evicted) = maybe_drop(name.to_string(), path, limit, std::move(consoles));
    store(path, {limit, std::move(consoles)});
  } else {
    // An entry made by an early subscriber has no ring yet. An existing ring is kept, so a
    // unikernel that is started again continues its old history, and its subscribers stay
    // registered.
    if (!console->second.ring) console->second.ring = new_ring();
    console->second.active = true;
    ring = console->second.ring;
    store(path, {limit, std::move(found->consoles)});
  }
  close_all(evicted);
  // Balanced by the Close event at the end of run_reader.
  fifo_readers_(vmm_core::Connection_counter::Event::Open);
  // The reader takes over the descriptor and closes it when done. It also shares the ring, so both
  // the registry entry and the coroutine keep the ring alive.
  asio::co_spawn(executor_, run_reader(limit, name, std::move(ring), *fd), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);  // a bug: ends the daemon
  });
  return {};
}

// Name and ring are taken by value, since the coroutine outlives the add_fifo call that started
// it. When reading ends, the console turns inactive but keeps its ring, which makes it visible to
// list_inactive and open to eviction by maybe_drop.
asio::awaitable<void> Console_daemon::run_reader(std::int64_t limit, Name name, std::shared_ptr<Ring> ring,
                                                 int fd) {
  asio::posix::stream_descriptor fifo(executor_, fd);
  co_await read_console(name, std::move(ring), fifo);
  asio::error_code ignored;
  fifo.close(ignored);
  // Looked up only now, because other commands may have replaced the registry's value while the
  // fifo was being read.
  if (std::optional<Path_consoles> found = registry_.find(path_key(name.path()))) {
    if (auto console = found->consoles.find(*name.name()); console != found->consoles.end()) {
      console->second.active = false;
      store(name.path(), {limit, std::move(found->consoles)});
    }
  }
  fifo_readers_(vmm_core::Connection_counter::Event::Close);
}

// Subscribing may come before the unikernel is announced. An entry without a ring then holds the
// subscriber until add_fifo supplies one, and the reply is "waiting for VM" with a null ring,
// which tells handle that there is no history to send.
std::pair<std::shared_ptr<Ring>, std::string> Console_daemon::subscribe(const std::shared_ptr<Connection>& connection,
                                                                        vmm_commands::Version version,
                                                                        const Path& path, const Label& label) {
  const Name name = Name::make(path, label);
  logs::debug(log_source(), "attempting to subscribe {}", name);
  const Console_subscriber subscriber{version, connection};
  const std::string waiting = "waiting for VM";
  std::optional<Path_consoles> found = registry_.find(path_key(path));
  if (!found) {
    // The limit is 1 until a Console_add brings the real one. If clients subscribe to a and then
    // to b under such a path, the second insertion makes 2 consoles, and maybe_drop evicts a, the
    // smaller label, and closes its subscriber's connection.
    store(path, {1, {{label, Console_entry{{subscriber}, false, nullptr}}}});
    return {nullptr, waiting};
  }
  auto console = found->consoles.find(label);
  if (console == found->consoles.end()) {
    Consoles consoles = std::move(found->consoles);
    consoles.emplace(label, Console_entry{{subscriber}, false, nullptr});
    std::vector<std::shared_ptr<Connection>> evicted;
    // The limit stored for the path applies to waiting consoles too. If the others are all active
    // and the map is over the limit, the entry just inserted is the one evicted, and this
    // connection is closed below.
    std::tie(consoles, evicted) = maybe_drop(name.to_string(), path, found->maximum, std::move(consoles));
    store(path, {found->maximum, std::move(consoles)});
    close_all(evicted);
    return {nullptr, waiting};
  }
  // The oldest subscriber is taken off before the new one goes in front, so the newcomer is not
  // the one dropped.
  auto [subscribers, dropped] = maybe_drop_subscriber(max_subscribers_, std::move(console->second.subscribers));
  subscribers.insert(subscribers.begin(), subscriber);
  console->second.subscribers = std::move(subscribers);
  // Copied before the store below moves the whole value away.
  std::shared_ptr<Ring> ring = console->second.ring;
  store(path, std::move(*found));
  if (dropped) dropped->close();
  return {ring, ring ? "subscribed" : waiting};
}

// Picks the entries either by time or by number of lines, depending on which alternative the
// request holds. Nothing here suspends, so the reader cannot write to the ring between the
// selection and the encoding.
std::string Console_daemon::history(vmm_commands::Version version, const Ring& ring,
                                    const vmm_commands::Since_count& range, const Name& name) const {
  const std::vector<Ring::Entry> entries =
      std::holds_alternative<vmm_commands::Since>(range)
          ? ring.read_history(std::get<vmm_commands::Since>(range).time)
          : ring.read_last(std::get<vmm_commands::Count>(range).lines);
  logs::debug(log_source(), "{} found {} history", name, entries.size());
  std::string messages;
  for (const Ring::Entry& entry : entries) append_console_line(messages, version, name, entry);
  return messages;
}

// Subscribers are matched by the address of their connection, not by its contents. An unknown
// path, label or connection removes no subscriber, so a second call for the same connection does
// no harm.
void Console_daemon::unsubscribe(const Path& path, const Label& label, const Connection& connection) {
  std::optional<Path_consoles> found = registry_.find(path_key(path));
  if (!found) return;
  auto console = found->consoles.find(label);
  if (console == found->consoles.end()) return;
  Console_entry& entry = console->second;
  std::erase_if(entry.subscribers,
                [&connection](const Console_subscriber& s) { return s.connection.get() == &connection; });
  // An entry that has lost its last subscriber goes only if it has no reader and no ring;
  // otherwise its output or history would vanish with the client.
  if (entry.subscribers.empty() && !entry.active && !entry.ring) found->consoles.erase(console);
  // Removing the path with its last console keeps the rule that a registered path has at least
  // one.
  if (found->consoles.empty())
    registry_ = registry_.remove(path_key(path));
  else
    store(path, std::move(*found));
}

// Consoles that are only waited for have no ring and are left out. The final reversal also turns
// the labels within a path around: a and b, visited in that order, come out as b, a.
std::vector<Name> Console_daemon::list_inactive(const Path& path) const {
  std::vector<Name> walked = registry_.fold(
      path,
      [](const Name& relative, const Path_consoles& value, std::vector<Name> names) {
        for (const auto& [label, console] : value.consoles)
          if (!console.active && console.ring) names.push_back(Name::make(relative.path(), label));
        return names;
      },
      std::vector<Name>());
  // Each name goes in front of the list while walking.
  std::reverse(walked.begin(), walked.end());
  return walked;
}

// Dereferences the label unchecked, relying on handle to have refused a header without one. A fifo
// that cannot be opened becomes a Failure reply, and the connection stays usable.
vmm_commands::Wire Console_daemon::add_reply(const vmm_commands::Header& header, const vmm_commands::Console_add& add) {
  const Result<void> added = add_fifo(add.max_unikernels, header.name.path(), *header.name.name());
  if (!added) return {header, vmm_commands::Failure{added.error()}};
  return {header, vmm_commands::Success(vmm_commands::Empty{})};
}

// A listing covers a whole subtree, so a header that names a single console is refused.
vmm_commands::Wire Console_daemon::list_reply(const vmm_commands::Header& header) const {
  if (header.name.name()) return {header, vmm_commands::Failure{"name used"}};
  return {header, vmm_commands::Success(vmm_commands::Consoles{list_inactive(header.name.path())})};
}

// Only Console_add goes back for another command; a subscription, a listing, a refusal or a failed
// read or write leaves the loop, and the connection is closed after it.
asio::awaitable<void> Console_daemon::handle(std::shared_ptr<Connection> connection, vmm_lwt::Sockaddr peer) {
  using namespace vmm_commands;
  logs::info(log_source(), "handling connection {}", vmm_lwt::pp_sockaddr(peer));
  // Replies are named before they are written: g++ 12 mishandles temporaries
  // inside a co_await expression.
  for (;;) {
    const vmm_lwt::Read_result<Wire> wire = co_await vmm_lwt::read_wire(connection->socket());
    if (!wire) {
      logs::err(log_source(), "exception while reading");
      break;
    }
    const auto* command = std::get_if<Command>(&wire->payload);
    // The payload is a variant that may hold a command, which is itself a variant, so the outer
    // result must be tested for null before the inner lookup.
    const auto* console_cmd = command != nullptr ? std::get_if<Console_cmd>(command) : nullptr;
    if (console_cmd == nullptr) {
      logs::err(log_source(), "unexpected wire {}", *wire);
      break;
    }
    const Header& header = wire->header;
    const Path& path = header.name.path();
    const std::optional<Label>& label = header.name.name();

    // Adding and subscribing address one console; the listing takes a path.
    if (!label && !std::holds_alternative<Console_list_inactive>(*console_cmd)) {
      const Wire refusal{header, Failure{"path used instead of name"}};
      co_await connection->write_wire(refusal);
      break;
    }

    if (const auto* add = std::get_if<Console_add>(console_cmd)) {
      const Wire answer = add_reply(header, *add);
      if (!co_await connection->write_wire(answer)) {
        logs::err(log_source(), "error while writing");
        break;
      }
      continue;
    }

    if (const auto* subscription = std::get_if<Console_subscribe>(console_cmd)) {
      // The history is taken in the step that registers the subscriber, and
      // leaves with the reply in one write, asked for before any other task
      // runs: the lines read from then on follow it live, each once.
      const std::pair<std::shared_ptr<Ring>, std::string> subscribed =
          subscribe(connection, header.version, path, *label);
      std::string messages = reply_message(header, Success(String{subscribed.second}));
      if (subscribed.first)
        messages += history(header.version, *subscribed.first, subscription->since_count, header.name);
      if (!co_await connection->write_raw(messages)) {
        // The subscriber was registered before the write, so it has to be taken out again when the
        // reply cannot be delivered.
        unsubscribe(path, *label, *connection);
        break;
      }
      // Live lines follow until the subscriber sends anything or leaves.
      co_await connection->socket().async_wait(vmm_lwt::Socket::wait_read, use_tuple);
      break;
    }

    const Wire answer = list_reply(header);
    co_await connection->write_wire(answer);
    break;
  }
  connection->close();
  logs::warn(log_source(), "disconnected");
}

}  // namespace quorvel_console
