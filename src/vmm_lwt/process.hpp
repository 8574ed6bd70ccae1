#pragma once
// Waiting for a child process without blocking the loop. Loop thread only.
// The child must not be reaped elsewhere (SIGCHLD must not be ignored).

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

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

// Waits for the child `pid` to exit; nothing if the wait fails (logged).
asio::awaitable<std::optional<std::pair<pid_t, Process_status>>> waitpid(pid_t pid);

// Waits for the child `pid`; a failed wait gives Exit 23.
asio::awaitable<vmm_core::Process_exit> wait_and_clear(pid_t pid);

}  // namespace vmm_lwt
