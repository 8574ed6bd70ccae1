#pragma once
// Running the real programs from tests and benchmarks: background processes
// with their output in a log file, and a blocking client that speaks the
// wire protocol on a daemon's Unix-domain socket.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// The whole file, empty when it cannot be read.
std::string read_file(const std::string& path);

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
  Wire_client(const Wire_client&) = delete;
  Wire_client& operator=(const Wire_client&) = delete;
  ~Wire_client();

  void send_raw(const std::string& bytes);
  void send(const vmm_commands::Wire& wire);
  // The next message, or nothing once the daemon has closed the connection.
  std::optional<vmm_commands::Wire> receive();
  // The next message; throws when the daemon has closed the connection.
  vmm_commands::Wire expect_message();
  bool closed_by_daemon() { return !receive().has_value(); }
  // Closes this end of the connection now rather than when destroyed.
  void close();

 private:
  bool read_exactly(std::size_t count, std::string& out);

  int fd_;
};

// A payload with its 4-byte big-endian length in front.
std::string framed(const std::string& payload);

}  // namespace test_support
