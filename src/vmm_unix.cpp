/*
 * Runs host commands as child processes and turns their endings into results or error texts. The
 * public run functions pass through run_checked, which calls the replaceable runner and accepts
 * only exit code 0. The default runner spawns the command, drains its pipes and exit descriptor
 * under one deadline, kills it if that fails or runs late, and reaps it before returning. The
 * directory, time limit and runner are function-local statics without locking, and a change
 * applies to later calls.
 */
#include "vmm_unix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "vmm_lwt/process.hpp"
#include "vmm_unix/host.hpp"

// POSIX leaves this declaration to the program; passing it on gives commands the daemon's own
// environment.
extern char** environ;

namespace vmm_unix {
namespace {

std::string& dbdir_setting() {
  static std::string dir = "/nonexisting";
  return dir;
}

// The result points into `text` and must not outlive it. For " a b\n", first is 1 and the last
// non-blank is 3, so 3 characters remain: "a b".
std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::string search_path() {
  if (const char* path = std::getenv("PATH")) return path;
  // posix_spawnp searches the system default when PATH is unset.
  std::string path(confstr(_CS_PATH, nullptr, 0), '\0');
  // The size confstr reports counts the terminating NUL, so the string has one character too many
  // until pop_back drops it.
  confstr(_CS_PATH, path.data(), path.size());
  path.pop_back();
  return path;
}

// The code is a parameter because posix_spawnp returns its error instead of setting errno.
std::string system_error(std::string_view call, int code) {
  return fmt::format("{}: {}", call, std::strerror(code));
}

struct Pipe {
  Fd read_end;
  Fd write_end;
};

[[nodiscard]] Result<void> make_pipe(Pipe& pipe) {
  std::array<int, 2> fds{};
  // Close-on-exec keeps the original pipe ends out of the command; the copies that dup2 makes at 1
  // and 2 lack the flag and survive exec.
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return error(system_error("pipe2", errno));
  pipe.read_end.reset(fds[0]);
  pipe.write_end.reset(fds[1]);
  return {};
}

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds& time_limit() {
  static std::chrono::milliseconds limit = default_command_time_limit;
  return limit;
}

// What a poll may wait at most before `deadline`, rounded up.
int poll_timeout(Clock::time_point deadline) {
  // Rounding up turns 0.4 ms left into 1, not into a zero timeout that would spin. A passed
  // deadline gives a negative count, clamped to 0 because poll takes a negative timeout as "wait
  // forever".
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

enum class Ending { Done, Late };

// Reads every open descriptor of `fds` to its end and waits until `exited`
// (a pidfd of the command) reports its exit, or until `deadline`. Both pipes
// are drained together so that a command filling one of them never blocks.
[[nodiscard]] Result<Ending> drain(std::array<Fd*, 2> fds, std::array<std::string*, 2> sinks, Fd& exited,
                                   Clock::time_point deadline) {
  std::array<char, 65536> buffer{};
  for (;;) {
    std::array<pollfd, 3> polled{};
    nfds_t count = 0;
    std::array<Fd*, 3> which{};
    std::array<std::string*, 3> sink{};
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // The set is rebuilt each round, so descriptors closed below drop out, as does a standard
      // error pipe that was never opened.
      if (fds[i]->get() >= 0) {
        polled[count] = pollfd{fds[i]->get(), POLLIN, 0};
        sink[count] = sinks[i];
        which[count++] = fds[i];
      }
    }
    if (exited.get() >= 0) {
      polled[count] = pollfd{exited.get(), POLLIN, 0};
      // Its sink stays null, which is how the loop below tells the exit descriptor from a pipe.
      which[count++] = &exited;
    }
    // Exit alone is not enough: a background process still holding a write end keeps its pipe
    // open, and the loop goes on until the deadline.
    if (count == 0) return Ending::Done;
    const int ready = ::poll(polled.data(), count, poll_timeout(deadline));
    if (ready < 0) {
      // The timeout is computed anew on each retry, so signals cannot stretch the deadline.
      if (errno == EINTR) continue;
      return error(system_error("poll", errno));
    }
    // Checked after every wake-up: a command that never stops writing is late
    // as well.
    if (Clock::now() >= deadline) return Ending::Late;
    for (nfds_t k = 0; k < count; ++k) {
      // Tests for any event, not just POLLIN: a pipe whose writers are gone may report only
      // POLLHUP, and the read must still happen to see the end.
      if (polled[k].revents == 0) continue;
      if (sink[k] == nullptr) {
        // The command has ended; it is reaped by the caller.
        which[k]->reset();
        continue;
      }
      // One read per wake-up: poll has reported the pipe, so this does not block, and the deadline
      // is checked again before the next one.
      const ssize_t n = ::read(which[k]->get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return error(system_error("read", errno));
      }
      if (n == 0)
        which[k]->reset();
      else
        sink[k]->append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
}

// Blocks until the child ends, so callers first see its exit or kill it. It also releases the
// process id, after which `pid` must not be signalled.
[[nodiscard]] Result<vmm_core::Process_exit> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return error(system_error("waitpid", errno));
  }
  if (WIFEXITED(status)) return vmm_core::Exit{WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return vmm_core::Signal{WTERMSIG(status)};
  return vmm_core::Stop{WSTOPSIG(status)};
}

// Kills the command and its group, which it may have left.
// REQUIRES: `pid` is not reaped yet.
void kill_command(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::killpg(pid, SIGKILL);
}

// Releases posix_spawn's attribute objects on every path.
struct Spawn_setup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  Spawn_setup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  // A copy would destroy the same attribute objects twice.
  Spawn_setup(const Spawn_setup&) = delete;
  Spawn_setup& operator=(const Spawn_setup&) = delete;
  ~Spawn_setup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

// Once the spawn has succeeded, every return path goes through wait_for, so no zombie stays
// behind. Each error text starts with the quoted command line.
[[nodiscard]] Result<Command_outcome> spawn_and_collect(const Cmd& cmd, Stderr stderr_mode) {
  auto prefix = [&cmd] { return fmt::format("cmd [{}]: ", pp_cmd(cmd)); };
  const bool capture_err = stderr_mode == Stderr::Capture;
  Pipe out_pipe;
  Pipe err_pipe;
  if (auto made = make_pipe(out_pipe); !made) return error(prefix() + made.error());
  if (capture_err) {
    if (auto made = make_pipe(err_pipe); !made) return error(prefix() + made.error());
  }

  Spawn_setup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_pipe.write_end.get(), 1);
  // Without capture, descriptor 2 is left alone and the command writes to the daemon's standard
  // error.
  if (capture_err) posix_spawn_file_actions_adddup2(&setup.actions, err_pipe.write_end.get(), 2);
  // The daemons ignore SIGPIPE, and an ignored signal stays ignored across
  // exec; the command gets the usual dispositions and an empty mask.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setsigmask(&setup.attributes, &empty);
  // A group of its own, so that whatever the command started goes with it
  // when it runs too long.
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  // posix_spawn ignores the values set above unless their flags are given here.
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.reserve(cmd.size() + 1);
  // The pointers borrow from `cmd`, which outlives the call; the cast only fits the C signature,
  // as posix_spawnp does not modify the strings.
  for (const auto& arg : cmd) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = 0;
  do {
    rc = ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
  } while (rc == EINTR);
  // Only a name without a slash is searched for in PATH; a missing "/x/y" gets the plain system
  // error instead.
  if (rc == ENOENT && cmd[0].find('/') == std::string::npos)
    return error(prefix() + fmt::format("{}: no such command in {}", cmd[0], search_path()));
  if (rc != 0) return error(prefix() + system_error("posix_spawnp", rc));

  const auto deadline = Clock::now() + time_limit();
  // The parent's copies must go before draining: while one is open, its pipe never reaches its end
  // and every command would seem late.
  out_pipe.write_end.reset();
  err_pipe.write_end.reset();
  // Until it is reaped the command's process id, and so its group's, stays
  // ours: signalling the group cannot hit a stranger.
  const Result<int> opened = vmm_lwt::open_process_descriptor(pid);
  if (!opened) {
    kill_command(pid);
    std::ignore = wait_for(pid);
    return error(prefix() + opened.error());
  }
  Fd exited(*opened);
  Command_outcome outcome{vmm_core::Exit{0}, {}, {}};
  auto drained = drain({&out_pipe.read_end, &err_pipe.read_end}, {&outcome.out, &outcome.err}, exited, deadline);
  // Must come before wait_for, which would otherwise block on a command that is still running.
  if (!drained || *drained == Ending::Late) kill_command(pid);
  // The child is reaped even when its output could not be read.
  auto exit = wait_for(pid);
  if (!drained) return error(prefix() + drained.error());
  // The limit prints in seconds without trailing zeros: 10000 ms as "10", 1500 ms as "1.5".
  if (*drained == Ending::Late)
    return error(prefix() + fmt::format("still running after {:g} s, killed", time_limit().count() / 1000.0));
  if (!exit) return error(prefix() + exit.error());
  outcome.exit = *exit;
  return outcome;
}

Command_runner& runner() {
  static Command_runner r = spawn_and_collect;
  return r;
}

std::string pp_ending(const vmm_core::Process_exit& exit) {
  if (const auto* e = std::get_if<vmm_core::Exit>(&exit)) return fmt::format("exited with {}", e->code);
  if (const auto* s = std::get_if<vmm_core::Signal>(&exit))
    return fmt::format("killed by signal {}", vmm_core::signal_name(s->signal));
  return fmt::format("stopped by signal {}", vmm_core::signal_name(std::get<vmm_core::Stop>(exit).signal));
}

// Runs `cmd` and insists on exit code 0.
[[nodiscard]] Result<Command_outcome> run_checked(const Cmd& cmd, Stderr stderr_mode) {
  // A failure to start passes through unchanged, since the runner has already put the command line
  // in its text.
  auto outcome = TRY(runner()(cmd, stderr_mode));
  if (outcome.exit == vmm_core::Process_exit{vmm_core::Exit{0}}) return outcome;
  std::string text = fmt::format("cmd [{}]: {}", pp_cmd(cmd), pp_ending(outcome.exit));
  const auto err = trim(outcome.err);
  if (!err.empty()) text += fmt::format(": {}", err);
  return error(std::move(text));
}

// An empty argument is not plain: unquoted, it would vanish from the printed line.
bool plain(std::string_view arg) {
  if (arg.empty()) return false;
  for (const char c : arg) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-_./:=,@%+").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The whole text must be a decimal number in range: "12x", " 12", "+12" and "" give nothing, while
// "-1" parses.
std::optional<long long> parse_int(const char* text) {
  if (!text) return std::nullopt;
  const std::string_view view(text);
  long long value = 0;
  const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (ec != std::errc() || end != view.data() + view.size()) return std::nullopt;
  return value;
}

}  // namespace

const std::string& dbdir() { return dbdir_setting(); }
void set_dbdir(std::string dir) { dbdir_setting() = std::move(dir); }

std::string pp_cmd(const Cmd& cmd) {
  std::string line;
  for (const auto& arg : cmd) {
    if (!line.empty()) line += ' ';
    if (plain(arg)) {
      line += arg;
      continue;
    }
    line += '\'';
    for (const char c : arg) {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      if (c == '\'')
        line += "'\\''";
      else
        line += c;
    }
    line += '\'';
  }
  return line;
}

Result<std::string> run_out_string(const Cmd& cmd) {
  const auto outcome = TRY(run_checked(cmd, Stderr::Inherit));
  return std::string(trim(outcome.out));
}

// Trimming comes before splitting, so a final newline adds no empty line, but inner ones stay:
// "a\n\nb\n" gives "a", "" and "b".
Result<std::vector<std::string>> run_out_lines(const Cmd& cmd) {
  const auto out = TRY(run_out_string(cmd));
  std::vector<std::string> lines;
  if (out.empty()) return lines;
  std::string_view rest = out;
  for (;;) {
    const auto newline = rest.find('\n');
    // At the last line `newline` is npos, and substr then takes all that is left.
    lines.emplace_back(rest.substr(0, newline));
    if (newline == std::string_view::npos) return lines;
    rest.remove_prefix(newline + 1);
  }
}

Result<void> run(const Cmd& cmd) {
  TRY(run_checked(cmd, Stderr::Inherit));
  return {};
}

Result<Out_err> run_out_err(const Cmd& cmd) {
  const auto outcome = TRY(run_checked(cmd, Stderr::Capture));
  return Out_err{std::string(trim(outcome.out)), std::string(trim(outcome.err))};
}

void set_command_time_limit(std::chrono::milliseconds limit) { time_limit() = limit; }

void set_command_runner(Command_runner r) { runner() = r ? std::move(r) : Command_runner(spawn_and_collect); }

std::optional<std::vector<int>> sd_listen_fds() {
  const auto pid = parse_int(std::getenv("LISTEN_PID"));
  const auto count = parse_int(std::getenv("LISTEN_FDS"));
  // The upper bound keeps 3 + i within int. A count of 0 passes and gives an empty list, which
  // differs from nothing.
  if (!pid || !count || *pid != ::getpid() || *count < 0 || *count > INT_MAX - 3) return std::nullopt;
  constexpr int first = 3;  // SD_LISTEN_FDS_START
  std::vector<int> fds;
  for (long long i = 0; i < *count; ++i) {
    const int fd = first + static_cast<int>(i);
    // A unikernel process must never inherit a listening socket.
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    fds.push_back(fd);
  }
  return fds;
}

}  // namespace vmm_unix
