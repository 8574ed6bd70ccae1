#pragma once
// The console daemon: one reader per announced unikernel cuts the output of
// its console fifo into timestamped lines, keeps the latest 1024 in a ring
// and pushes each line to the console's subscribers; clients subscribe for
// history and live lines, or list the consoles whose unikernel has ended.
// One io_context on one thread; everything here is loop thread only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "manual.hpp"
#include "quorveld_utils.hpp"
#include "result.hpp"
#include "vmm_commands.hpp"
#include "vmm_core.hpp"
#include "vmm_lwt.hpp"
#include "vmm_ring.hpp"
#include "vmm_trie.hpp"

namespace quorvel_console {

using Ring = vmm_ring::Ring<std::string>;

// The most bytes one read of a fifo takes; a line that reaches it without a
// newline is cut there and marked.
inline constexpr std::size_t read_size = 512;
inline constexpr std::string_view truncated_mark = " [truncated]";
inline constexpr int default_max_subscribers = 5;

// What a fifo reader carries from one read to the next.
struct Reader_state {
  enum class Mode { Read, Drop };  // Drop: skipping the rest of a cut line
  Mode mode = Mode::Read;
  std::string leftover;  // the unfinished line; empty in Drop
};

// (every segment but the last, the last). REQUIRES: segments.size() >= 2.
std::pair<std::vector<std::string>, std::string> get_slack(std::vector<std::string> segments);

// The non-empty lines that the bytes of one read complete, without their
// newlines.
std::vector<std::string> read_lines(Reader_state& state, std::string_view bytes);

using Connection = vmm_lwt::Connection;

struct Console_subscriber {
  vmm_commands::Version version;  // of its subscribe request
  std::shared_ptr<Connection> connection;
};

struct Console_entry {
  std::vector<Console_subscriber> subscribers;  // newest first
  bool active = false;                          // a reader runs
  std::shared_ptr<Ring> ring;                   // null until the first Console_add
};

using Consoles = std::map<vmm_core::Label, Console_entry>;

struct Path_consoles {
  std::int64_t maximum = 0;  // the unikernel limit last given for the path
  Consoles consoles;         // never empty while registered
};

// Keyed by the path-only name of each path.
using Console_registry = vmm_trie::Trie<Path_consoles>;

// `consoles` after an insertion, with the inactive console of the smallest
// label evicted when there are more than `maximum`, and the connections of
// its subscribers, which the caller closes once the registry is updated.
std::pair<Consoles, std::vector<std::shared_ptr<Connection>>> maybe_drop(const std::string& name_text,
                                                                         const vmm_core::Path& path,
                                                                         std::int64_t maximum, Consoles consoles);

// `subscribers` with the oldest removed when there are more than
// `max_subscribers`, and its connection, which the caller closes.
std::pair<std::vector<Console_subscriber>, std::shared_ptr<Connection>> maybe_drop_subscriber(
    int max_subscribers, std::vector<Console_subscriber> subscribers);

// Opens <tmpdir>/fifo/<name> read-only and non-blocking; nothing when that
// fails (logged).
std::optional<int> open_fifo(const vmm_core::Name& name);

class Console_daemon {
 public:
  Console_daemon(asio::any_io_executor executor, int max_subscribers);
  Console_daemon(const Console_daemon&) = delete;
  Console_daemon& operator=(const Console_daemon&) = delete;

  // Serves the commands of one connection and closes it.
  asio::awaitable<void> handle(std::shared_ptr<Connection> connection, vmm_lwt::Sockaddr peer);

  // Opens the console's fifo and starts its reader; "opening" when the fifo
  // cannot be opened.
  [[nodiscard]] Result<void> add_fifo(std::int64_t limit, const vmm_core::Path& path, const vmm_core::Label& label);

  // Registers the subscriber: (the console's ring if any, the reply text).
  std::pair<std::shared_ptr<Ring>, std::string> subscribe(const std::shared_ptr<Connection>& connection,
                                                          vmm_commands::Version version,
                                                          const vmm_core::Path& path, const vmm_core::Label& label);

  // The requested history as it is in `ring` now, framed messages for one
  // write.
  std::string history(vmm_commands::Version version, const Ring& ring, const vmm_commands::Since_count& range,
                      const vmm_core::Name& name) const;

  void unsubscribe(const vmm_core::Path& path, const vmm_core::Label& label, const Connection& connection);

  // The inactive consoles with a ring at and below `path`, named relative to
  // it.
  std::vector<vmm_core::Name> list_inactive(const vmm_core::Path& path) const;

 private:
  // The console names below have a label.
  asio::awaitable<void> run_reader(std::int64_t limit, vmm_core::Name name, std::shared_ptr<Ring> ring, int fd);
  // Reads `fifo` into `ring` and pushes every line to the console's
  // subscribers until end of file or a failed read.
  asio::awaitable<void> read_console(vmm_core::Name name, std::shared_ptr<Ring> ring,
                                     asio::posix::stream_descriptor& fifo);
  // One read's lines, framed, for one subscriber.
  struct Push {
    Console_subscriber subscriber;
    std::shared_ptr<const std::string> messages;
  };
  std::vector<Console_subscriber> subscribers_of(const vmm_core::Path& path, const vmm_core::Label& label) const;
  std::vector<Push> pushes_of(const vmm_core::Name& name, const std::vector<Ring::Entry>& lines) const;
  asio::awaitable<void> push_lines(vmm_core::Path path, vmm_core::Label label, std::vector<Push> pushes);
  asio::awaitable<void> push_to(vmm_core::Path path, vmm_core::Label label, Push push);
  void store(const vmm_core::Path& path, Path_consoles value);
  // REQUIRES: the header's name has a label.
  vmm_commands::Wire add_reply(const vmm_commands::Header& header, const vmm_commands::Console_add& add);
  vmm_commands::Wire list_reply(const vmm_commands::Header& header) const;

  const asio::any_io_executor executor_;
  const int max_subscribers_;
  Console_registry registry_ = Console_registry::empty();
  vmm_core::Connection_counter fifo_readers_ = vmm_core::conn_metrics("fifo");
};

struct Options {
  int max_subscribers = default_max_subscribers;
  bool syslog = false;
  bool systemd_socket_activation = false;
  std::optional<quorveld_utils::Influx_endpoint> influx;
  std::string tmpdir;
};

manual::Info info();

// The program's options and action (jump) on `program`; `options` must
// outlive the run.
void command_line(manual::Command& program, Options& options);

// Runs the daemon; returns only by throwing, when it cannot listen or an
// accept fails.
void jump(const Options& options);

}  // namespace quorvel_console
