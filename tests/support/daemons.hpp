#pragma once
// Running the real programs from tests and benchmarks: background processes
// with their output in a log file, a blocking client that speaks the wire
// protocol on a daemon's Unix-domain socket, and both daemons side by side.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "vmm_commands.hpp"

namespace test_support {

// How long a test waits for something that should happen soon.
inline constexpr std::chrono::seconds patience{30};

// Whether `predicate` holds within the patience, polled every 10 ms.
template <typename Predicate>
bool eventually(Predicate predicate) {
  using namespace std::chrono_literals;
  for (const auto deadline = std::chrono::steady_clock::now() + patience; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(10ms))
    if (predicate()) return true;
  return predicate();
}

// How often `part` occurs in `text`, overlapping occurrences included.
std::size_t occurrences(const std::string& text, const std::string& part);

// A program started in the background with its standard output and error
// appended to `log`; stopped with SIGTERM (SIGKILL if it runs on) when
// destroyed.
class Process {
 public:
  // Entries of `env` ("NAME=value") replace inherited ones of the same name.
  Process(const std::string& program, std::vector<std::string> args, const std::string& log,
          const std::vector<std::string>& env = {});
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { stop(); }

  void stop();
  pid_t pid() const { return pid_; }
  // Whether it runs; collects the exit of a process that has ended, so that
  // nobody has to wait for it first.
  bool running() { return !wait_exit(std::chrono::seconds(0)); }
  // The exit status, -1 after a signal; nothing if it runs on after `wait`.
  std::optional<int> wait_exit(std::chrono::seconds wait = patience);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A blocking client of a daemon socket.
class Wire_client {
 public:
  explicit Wire_client(const std::string& path);
  // Takes `fd`, a connected socket, as a daemon's end of a connection.
  explicit Wire_client(int fd);
  Wire_client(const Wire_client&) = delete;
  Wire_client& operator=(const Wire_client&) = delete;
  ~Wire_client();

  void send_raw(const std::string& bytes);
  void send(const vmm_commands::Wire& wire);
  // The next message, or nothing once the daemon has closed the connection.
  std::optional<vmm_commands::Wire> receive();
  // The next message; throws when the daemon has closed the connection.
  vmm_commands::Wire expect_message();
  // The reply to `wire`, which must repeat its header.
  vmm_commands::Payload exchange(const vmm_commands::Wire& wire);
  bool closed_by_daemon() { return !receive().has_value(); }
  // Ends what this end sends (SHUT_WR) and goes on receiving.
  void shutdown_sending();
  // Closes this end of the connection now rather than when destroyed.
  void close();

 private:
  bool read_exactly(std::size_t count, std::string& out);

  int fd_;
};

// Lets the process `pid` map at most `room` bytes beyond what it has mapped
// now (its address-space limit), so that allocating more fails.
void limit_address_space(pid_t pid, std::size_t room);

// A payload with its 4-byte big-endian length in front.
std::string framed(const std::string& payload);

// Whether a daemon accepts connections on `socket` now.
bool accepts(const std::string& socket);

// quorvel-console and quorveld in private temporary and database
// directories, which have what both daemons need and the tender `tender` as
// solo5-hvt. Each daemon's log is in the temporary directory. The daemons end
// before their directories go.
class Daemon_pair {
 public:
  Daemon_pair(std::string console_program, std::string daemon_program, const std::string& tender);

  // Starts quorvel-console; whether it accepts connections within the
  // patience.
  [[nodiscard]] bool start_console();
  // quorveld, with `options` after the directories.
  std::unique_ptr<Process> run_daemon(const std::vector<std::string>& options = {}) const;
  // Starts quorveld with `options`; whether, within the patience, it accepts
  // connections or has ended (which daemon->running() tells apart).
  [[nodiscard]] bool start_daemon(const std::vector<std::string>& options = {});

  std::string console_socket() const { return tmp.file("util/console.sock"); }
  std::string vmmd_socket() const { return tmp.file("util/vmmd.sock"); }
  std::string console_log() const { return tmp.file("console.log"); }
  std::string daemon_log() const { return tmp.file("quorveld.log"); }

  Temp_dir tmp;
  Temp_dir db;
  std::unique_ptr<Process> console;
  std::unique_ptr<Process> daemon;

 private:
  std::string console_program_;
  std::string daemon_program_;
};

}  // namespace test_support
