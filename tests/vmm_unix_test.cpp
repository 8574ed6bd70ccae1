/*
 * Tests the database directory setting, the printing of command lines, the running of commands and
 * the reading of descriptors passed by systemd. Most runner tests start real programs, often
 * through sh, and compare the trimmed output or the exact error text, which quotes the command as
 * pp_cmd prints it. One test swaps in a fake runner to show which part of the work stays outside
 * it. The settings, signal handling, environment and descriptors changed here are process-wide, so
 * the tests restore them for those that follow.
 */
#include "vmm_unix.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/daemons.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using vmm_unix::Cmd;

TEST(Dbdir, StartsNonexistingAndIsSet) {
  // Holds as long as nothing earlier in the process has set the directory, which is why the last
  // line puts the initial value back.
  EXPECT_EQ(vmm_unix::dbdir(), "/nonexisting");
  vmm_unix::set_dbdir("/var/lib/quorvel");
  EXPECT_EQ(vmm_unix::dbdir(), "/var/lib/quorvel");
  vmm_unix::set_dbdir("/nonexisting");
}

// An empty argument must show as '' or it would vanish from the line. A single quote cannot stand
// inside single quotes, so the quotes are closed, an escaped one is added and they are opened
// again: it's becomes 'it'\''s'.
TEST(PpCmd, QuotesWhatAShellWouldSplit) {
  const std::vector<std::pair<Cmd, std::string>> cases = {
      {{"ip", "-o", "link", "show", "type", "bridge"}, "ip -o link show type bridge"},
      {{"cp", "/a/b.img", "x=1,y@2:3"}, "cp /a/b.img x=1,y@2:3"},
      {{"sh", "-c", "exit 3"}, "sh -c 'exit 3'"},
      {{"echo", ""}, "echo ''"},
      {{"echo", "it's"}, "echo 'it'\\''s'"},
  };
  for (const auto& [cmd, line] : cases) EXPECT_EQ(vmm_unix::pp_cmd(cmd), line);
}

TEST(Runner, OutputIsTrimmed) {
  // Blanks, tabs and newlines go at both ends; the two spaces inside stay.
  EXPECT_EQ(vmm_unix::run_out_string({"printf", " \t hello  world \n\n"}), "hello  world");
  EXPECT_EQ(vmm_unix::run_out_string({"true"}), "");
}

TEST(Runner, OutputLines) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(vmm_unix::run_out_lines({"printf", "3: br0: <UP>\n4: br1: <UP>\n"}),
            (Lines{"3: br0: <UP>", "4: br1: <UP>"}));
  EXPECT_EQ(vmm_unix::run_out_lines({"printf", "one"}), (Lines{"one"}));
  // The final newline ends a line and does not start another, and a lone newline gives no lines at
  // all, not one empty line.
  EXPECT_EQ(vmm_unix::run_out_lines({"printf", "\n"}), Lines{});
}

TEST(Runner, FailureNamesCommandLineAndEnding) {
  EXPECT_EQ(vmm_unix::run({"true"}), Result<void>());
  EXPECT_EQ(vmm_unix::run({"false"}).error(), "cmd [false]: exited with 1");
  // What the command printed before failing is not part of the error; run_out_err below adds
  // standard error, but not standard output.
  EXPECT_EQ(vmm_unix::run_out_string({"sh", "-c", "echo partial; exit 7"}).error(),
            "cmd [sh -c 'echo partial; exit 7']: exited with 7");
  EXPECT_EQ(vmm_unix::run_out_lines({"sh", "-c", "kill -KILL $$"}).error(),
            "cmd [sh -c 'kill -KILL $$']: killed by signal SIGKILL");
}

TEST(Runner, MissingProgramNamesSearchPath) {
  const std::string path = getenv("PATH");
  // A name without a slash is searched for in PATH, so the message quotes it. With a slash there
  // is no search, and the error of the spawn call is reported instead.
  EXPECT_EQ(vmm_unix::run({"quorvel-no-such-command", "-s"}).error(),
            fmt::format("cmd [quorvel-no-such-command -s]: quorvel-no-such-command: no such command in {}", path));
  EXPECT_EQ(vmm_unix::run({"/nonexisting/uname"}).error(),
            "cmd [/nonexisting/uname]: posix_spawnp: No such file or directory");
}

TEST(Runner, CapturedStandardError) {
  const auto both = vmm_unix::run_out_err({"sh", "-c", "echo ' out '; echo ' err ' >&2"});
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->out, "out");
  EXPECT_EQ(both->err, "err");
  EXPECT_EQ(vmm_unix::run_out_err({"sh", "-c", "echo out; echo 'no such device' >&2; exit 2"}).error(),
            "cmd [sh -c 'echo out; echo '\\''no such device'\\'' >&2; exit 2']: exited with 2: no such device");
  // With nothing on standard error the message ends after the exit status, without a dangling
  // colon.
  EXPECT_EQ(vmm_unix::run_out_err({"false"}).error(), "cmd [false]: exited with 1");
}

// The command fills standard error first. A reader waiting for the end of standard output would
// never see it, since 300000 bytes do not fit into the usual 65536 of a Linux pipe.
TEST(Runner, LargeOutputOnBothPipesDoesNotStall) {
  // Each stream exceeds a pipe's buffer; reading one after the other would
  // leave the command blocked on the other.
  const auto both = vmm_unix::run_out_err(
      {"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o"});
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->out, std::string(300000, 'o'));
  EXPECT_EQ(both->err, std::string(300000, 'e'));
}

TEST(Runner, CommandGetsDefaultSignalHandling) {
  // The daemons ignore SIGPIPE; their commands must not inherit that.
  struct sigaction ignore {};
  // An ignored signal stays ignored across exec, whereas a handler function is reset to the
  // default, so SIG_IGN is the case that needs care.
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  sigaction(SIGPIPE, &ignore, &previous);
  const auto ignored = vmm_unix::run_out_string({"sh", "-c", "grep SigIgn /proc/$$/status | cut -f2"});
  // Put back before the assertion, which may return early.
  sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(ignored) << ignored.error();
  const auto mask = std::stoull(*ignored, nullptr, 16);
  // Signal n is bit n - 1 of the hexadecimal mask; SIGPIPE is 13 on Linux, so bit 12, or 0x1000,
  // must be clear.
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << *ignored;
}

// Whether `pid` runs: a zombie, whose exit nobody has collected yet, does
// not.
bool process_alive(const std::string& pid) {
  const std::string stat = test_support::read_file("/proc/" + pid + "/stat");
  // The program name stands in parentheses and may itself contain blanks or parentheses, so the
  // last ") " is taken. In "42 (sleep) Z 1" it is at 9 and the state letter at 11. Text without it
  // counts as not running.
  const auto state = stat.rfind(") ");
  return state != std::string::npos && state + 2 < stat.size() && stat[state + 2] != 'Z';
}

TEST(Runner, CommandThatNeverEndsIsKilledWithWhatItStarted) {
  using namespace std::chrono_literals;
  const test_support::Temp_dir dir;
  const std::string started = dir.file("started");
  const std::vector<Cmd> endless = {
      {"sleep", "1000"},
      // A stopped command never ends by itself.
      {"sh", "-c", "kill -STOP $$"},
      // Its output ends long before the command does.
      {"sh", "-c", "exec >&-; sleep 1000"},
      // The command ends, but what it started keeps its output open.
      {"sh", "-c", fmt::format("sleep 1000 & echo $! > {}", started)},
  };
  // Short against the 1000 seconds of the sleeps, so a command that ended by itself cannot be
  // mistaken for one that was killed.
  vmm_unix::set_command_time_limit(300ms);
  for (const auto& cmd : endless) {
    SCOPED_TRACE(vmm_unix::pp_cmd(cmd));
    EXPECT_EQ(vmm_unix::run_out_string(cmd).error(),
              fmt::format("cmd [{}]: still running after 0.3 s, killed", vmm_unix::pp_cmd(cmd)));
  }
  vmm_unix::set_command_time_limit(vmm_unix::default_command_time_limit);
  const std::string background = test_support::read_file(started);
  ASSERT_FALSE(background.empty());
  // Polled, because the background sleep is not a child of this process and its end may show a
  // little later. The file holds its process id and a newline, which is cut off.
  EXPECT_TRUE(test_support::eventually([&] { return !process_alive(background.substr(0, background.find('\n'))); }));
}

TEST(Runner, SeamReplacesTheRealRunner) {
  std::vector<Cmd> seen;
  // The fake returns the raw outcome. Trimming "  br0\n" and wording the error happen outside it,
  // so both still apply, and a stopped command counts as a failure.
  vmm_unix::set_command_runner([&seen](const Cmd& cmd, vmm_unix::Stderr) -> Result<vmm_unix::Command_outcome> {
    seen.push_back(cmd);
    if (cmd[0] == "ip") return vmm_unix::Command_outcome{vmm_core::Exit{0}, "  br0\n", ""};
    return vmm_unix::Command_outcome{vmm_core::Stop{SIGSTOP}, "", ""};
  });
  EXPECT_EQ(vmm_unix::run_out_string({"ip", "link"}), "br0");
  EXPECT_EQ(vmm_unix::run({"bhyvectl", "--vm=a b"}).error(), "cmd [bhyvectl '--vm=a b']: stopped by signal SIGSTOP");
  // A null runner brings the real one back, and must do so before seen, captured by reference,
  // goes out of scope.
  vmm_unix::set_command_runner(nullptr);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(vmm_unix::run_out_string({"echo", "real"}), "real");
}

class SdListenFds : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
  }
  // A null pointer leaves its variable as it was, so it stands for "unset" only after the
  // variables have been cleared.
  static void set(const char* pid, const char* fds) {
    if (pid) setenv("LISTEN_PID", pid, 1);
    if (fds) setenv("LISTEN_FDS", fds, 1);
  }
};

// nullopt means that nothing was passed to this process. The numbers are read strictly: an empty
// string, a negative count and even a trailing blank, as in "1 ", are refused.
TEST_F(SdListenFds, NeedsBothVariablesAsIntegersForThisProcess) {
  const std::string self = std::to_string(getpid());
  const std::string other = std::to_string(getpid() + 1);
  struct Case {
    const char* pid;
    const char* fds;
  };
  const std::vector<Case> none = {
      {nullptr, nullptr}, {self.c_str(), nullptr}, {nullptr, "1"},    {other.c_str(), "1"},
      {"x", "1"},         {self.c_str(), "one"},   {self.c_str(), ""}, {self.c_str(), "-1"},
      {self.c_str(), "1 "},
  };
  for (const auto& c : none) {
    // Called by hand between cases, as set would otherwise let the values of the previous case
    // stand where this one has null.
    TearDown();
    set(c.pid, c.fds);
    EXPECT_EQ(vmm_unix::sd_listen_fds(), std::nullopt) << (c.pid ? c.pid : "-") << " " << (c.fds ? c.fds : "-");
  }
}

TEST_F(SdListenFds, CountsFromThreeAndMarksCloseOnExec) {
  const std::string self = std::to_string(getpid());
  set(self.c_str(), "0");
  // A count of zero is valid and gives an empty list, not nullopt.
  EXPECT_EQ(vmm_unix::sd_listen_fds(), std::vector<int>{});

  // Stand-ins for passed sockets at descriptors 3 and 4.
  const int saved3 = dup(3);
  // dup gives -1 if the number is not in use, which the loop at the end takes as a sign to close
  // it again.
  const int saved4 = dup(4);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(dup2(fds[0], 3), 3);
  ASSERT_EQ(dup2(fds[1], 4), 4);
  set(self.c_str(), "2");
  EXPECT_EQ(vmm_unix::sd_listen_fds(), (std::vector<int>{3, 4}));
  // Neither pipe nor dup2 sets close-on-exec, so the flag must come from sd_listen_fds. Without
  // it, commands started later would inherit the sockets.
  EXPECT_TRUE(fcntl(3, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(4, F_GETFD) & FD_CLOEXEC);
  close(fds[0]);
  close(fds[1]);
  for (const auto& [saved, fd] : {std::pair{saved3, 3}, std::pair{saved4, 4}}) {
    if (saved < 0) {
      close(fd);
      continue;
    }
    dup2(saved, fd);
    close(saved);
  }
}

}  // namespace
