#pragma once
// Waiting for a child process without blocking the loop. Loop thread only.
// The child must not be reaped elsewhere (SIGCHLD must not be ignored).

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "result.hpp"
#include "vmm_core/stats.hpp"

namespace vmm_lwt {

// How waitpid saw a process end.
struct Exited {
  int code = 0;
  friend bool operator==(const Exited&, const Exited&) = default;
};
struct Signaled {
  int signal = 0;
  friend bool operator==(const Signaled&, const Signaled&) = default;
};
struct Stopped {
  int signal = 0;
  friend bool operator==(const Stopped&, const Stopped&) = default;
};
using Process_status = std::variant<Exited, Signaled, Stopped>;

// "exited with %d", "killed by signal %s" or "stopped by signal %s".
std::string pp_process_status(const Process_status& status);

// A child that the daemon started is held by a process descriptor from its
// start until its exit has been collected (waitpid below), so that a signal
// meant for it never reaches another process that took over its number.

// A process descriptor of the child `pid`, whose exit nobody has collected
// yet: until then it refers to that child and no other. The caller owns it.
[[nodiscard]] Result<int> open_process_descriptor(pid_t pid);

// Opens the descriptor of the child `pid`, whose exit nobody has collected
// yet. Throws std::system_error.
void hold(pid_t pid);

// Sends `signal` to the held child `pid` through its descriptor. Throws
// std::system_error: ESRCH for a child that is not held (its exit collected
// already, or never held), which is then left alone whatever runs under that
// number now.
void send_signal(pid_t pid, int signal);

// Waits for the child `pid` to exit, and releases it when held; nothing if
// the wait fails (logged).
asio::awaitable<std::optional<std::pair<pid_t, Process_status>>> waitpid(pid_t pid);

// Waits for the child `pid`; a failed wait gives Exit 23.
asio::awaitable<vmm_core::Process_exit> wait_and_clear(pid_t pid);

}  // namespace vmm_lwt
