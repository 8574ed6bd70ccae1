#pragma once
// Host integration: the database directory, running host commands and the
// descriptors passed by systemd socket activation. Loop thread only.
//
// Host commands run to completion on the calling thread; they are short
// (uname, ip, cp, a tender's --version) and their order matters. One that
// runs longer than the time limit would stall the whole daemon: it is killed,
// with whatever it started, and fails.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"
#include "vmm_core/stats.hpp"

namespace vmm_unix {

// Initially "/nonexisting".
const std::string& dbdir();
void set_dbdir(std::string dir);

// An argument vector; the first element is the program, looked up in PATH.
using Cmd = std::vector<std::string>;

// The command line as a shell would read it: arguments separated by single
// spaces, quoted where they contain anything but plain characters.
std::string pp_cmd(const Cmd& cmd);

// Runs `cmd` with standard input from /dev/null and standard error inherited
// and returns its standard output with surrounding white space removed.
// Fails unless the command exits with code 0; the failure text names the
// command line and how it ended: "cmd [%s]: exited with %d",
// "cmd [%s]: killed by signal %s", "cmd [%s]: %s: no such command in %s"
// (the program and the search path), "cmd [%s]: still running after %g s,
// killed" (the time limit) or "cmd [%s]: %s" (a system error).
// REQUIRES: !cmd.empty().
[[nodiscard]] Result<std::string> run_out_string(const Cmd& cmd);

// As run_out_string, split at newlines; empty output gives no lines.
[[nodiscard]] Result<std::vector<std::string>> run_out_lines(const Cmd& cmd);

// As run_out_string, standard output discarded.
[[nodiscard]] Result<void> run(const Cmd& cmd);

struct Out_err {
  std::string out;  // trimmed
  std::string err;  // trimmed
};
// As run_out_string, standard error captured as well; a failure text ends
// with ": " and the trimmed standard error when the command wrote any.
[[nodiscard]] Result<Out_err> run_out_err(const Cmd& cmd);

// What a started command left behind, untrimmed. `err` is empty unless it
// was captured.
struct Command_outcome {
  vmm_core::Process_exit exit;
  std::string out;
  std::string err;
};

// The seam under every runner above: starts `cmd`, collects its output and
// waits for it. Fails only when the command cannot be started (the failure
// text is complete, see run_out_string). Tests replace it; an empty function
// restores the real one.
enum class Stderr { Inherit, Capture };
using Command_runner = std::function<Result<Command_outcome>(const Cmd& cmd, Stderr stderr_mode)>;
void set_command_runner(Command_runner runner);

// How long a host command may run, output and exit included.
inline constexpr std::chrono::milliseconds default_command_time_limit{10'000};
// Replaces the time limit of every later host command (tests shorten it).
void set_command_time_limit(std::chrono::milliseconds limit);

// The descriptors passed by systemd socket activation (3, 4, ... in order,
// each made close-on-exec), or nothing unless LISTEN_PID is this process
// and LISTEN_FDS a non-negative count.
std::optional<std::vector<int>> sd_listen_fds();

}  // namespace vmm_unix
