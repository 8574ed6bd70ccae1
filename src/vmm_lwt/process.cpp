/*
 * Collects the exits of child processes through process descriptors, so that a coroutine waits for
 * readability instead of blocking the loop. A map shared by the functions here ties a process id
 * to an open descriptor: hold fills it, send_signal looks it up, and waitpid drops the entry once
 * it has collected the exit. wait_and_clear runs waitpid and converts its status to the core's
 * exit type. A child must be held before it can be signalled, but waiting also works for one that
 * is not held.
 */
#include "vmm_lwt/process.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <tuple>

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vmm_lwt/log.hpp"

namespace vmm_lwt {
namespace {

// si_status is the exit code for CLD_EXITED and a signal number otherwise: a child calling exit(3)
// gives Exited{3}, one killed by SIGKILL gives Signaled{9}.
Process_status status_of(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED: return Exited{info.si_status};
    case CLD_STOPPED: return Stopped{info.si_status};
    default: return Signaled{info.si_status};  // CLD_KILLED, CLD_DUMPED
  }
}

void log_failure(std::string_view text, pid_t pid) {
  logs::err(log_source(), "error {} in waitpid() {}", text, pid);
}

// The descriptors of the held children, by process id.
std::map<pid_t, int>& held() {
  static std::map<pid_t, int> descriptors;
  return descriptors;
}

// A process descriptor of `pid`, or -1 with errno set.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void release(pid_t pid) {
  const auto found = held().find(pid);
  if (found == held().end()) return;
  ::close(found->second);
  held().erase(found);
}

}  // namespace

Result<int> open_process_descriptor(pid_t pid) {
  const int fd = open_pidfd(pid);
  if (fd < 0) return error(fmt::format("pidfd_open: {}", std::strerror(errno)));
  return fd;
}

void hold(pid_t pid) {
  // Opened before the old entry goes, so that a failure throws with the map unchanged.
  const int fd = open_pidfd(pid);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "pidfd_open");
  // A number that is held still belongs to an exit nobody collected here
  // (a child reaped by other means): its descriptor is stale.
  release(pid);
  // emplace keeps an existing entry, so without the release above the stale descriptor would stay
  // and the new one would leak.
  held().emplace(pid, fd);
}

void send_signal(pid_t pid, int signal) {
  const auto found = held().find(pid);
  if (found == held().end()) throw std::system_error(ESRCH, std::generic_category(), "pidfd_send_signal");
  if (::syscall(SYS_pidfd_send_signal, found->second, signal, nullptr, 0) != 0)
    throw std::system_error(errno, std::generic_category(), "pidfd_send_signal");
}

std::string pp_process_status(const Process_status& status) {
  if (const auto* exited = std::get_if<Exited>(&status)) return fmt::format("exited with {}", exited->code);
  if (const auto* signaled = std::get_if<Signaled>(&status))
    return fmt::format("killed by signal {}", vmm_core::signal_name(signaled->signal));
  return fmt::format("stopped by signal {}", vmm_core::signal_name(std::get<Stopped>(status).signal));
}

asio::awaitable<std::optional<std::pair<pid_t, Process_status>>> waitpid(pid_t pid) {
  // The process descriptor turns readable when the child exits; the loop
  // watches it instead of blocking in a wait.
  const auto found = held().find(pid);
  // A held descriptor is duplicated because exit_watch closes its own when destroyed, while
  // release closes the one in the map; sharing one would close it twice.
  const int fd = found != held().end() ? ::fcntl(found->second, F_DUPFD_CLOEXEC, 0)
                                       : open_pidfd(pid);
  if (fd < 0) {
    log_failure(std::strerror(errno), pid);
    co_return std::nullopt;
  }
  asio::posix::stream_descriptor exit_watch(co_await asio::this_coro::executor, fd);
  for (;;) {
    siginfo_t info{};
    // With WNOHANG the call succeeds and leaves si_pid at 0 while the child still runs. Asking
    // before the first wait also collects a child that has already exited.
    if (::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED | WNOHANG) != 0) {
      if (errno == EINTR) {
        logs::debug(log_source(), "EINTR in waitpid(), {} retrying", pid);
        continue;
      }
      log_failure(std::strerror(errno), pid);
      co_return std::nullopt;
    }
    if (info.si_pid != 0) {
      // The number can be reused from here on; without its entry, a later send_signal fails with
      // ESRCH.
      release(pid);
      co_return std::pair<pid_t, Process_status>(info.si_pid, status_of(info));
    }
    const auto [ec] = co_await exit_watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                                     asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      log_failure(ec.message(), pid);
      co_return std::nullopt;
    }
  }
}

asio::awaitable<vmm_core::Process_exit> wait_and_clear(pid_t pid) {
  logs::debug(log_source(), "waitpid() for pid {}", pid);
  const auto waited = co_await waitpid(pid);
  if (!waited) {
    logs::err(log_source(), "waitpid() for {} returned error", pid);
    co_return vmm_core::Exit{23};
  }
  const auto& status = waited->second;
  logs::debug(log_source(), "pid {} exited: {}", pid, pp_process_status(status));
  if (const auto* exited = std::get_if<Exited>(&status)) co_return vmm_core::Exit{exited->code};
  if (const auto* signaled = std::get_if<Signaled>(&status)) co_return vmm_core::Signal{signaled->signal};
  co_return vmm_core::Stop{std::get<Stopped>(status).signal};
}

}  // namespace vmm_lwt
