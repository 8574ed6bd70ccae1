/*
 * Checks the start-up layer shared by the command line programs: host detection, directory
 * settings and options, log options, and the stdout and syslog reporters. Tests of single
 * functions run in process, whereas ProgramTest starts the cli_probe tool as a child and judges
 * its status and output. The command runner, directories, log level and reporter are settings of
 * the whole process, so fixtures and several tests put them back for whatever runs next. Where
 * syslog delivery is expected, a Datagram_receiver is bound in a temporary directory before the
 * sender connects.
 */
#include "quorvel_cli.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "log_reporters.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "vmm_core/paths.hpp"
#include "vmm_unix.hpp"

namespace quorvel_cli {
namespace {

// Running a separate program shows the real exit status and streams, and leaves the log and
// directory settings of the test process alone.
const std::string probe = std::string(QUORVEL_TEST_TOOLS) + "/cli_probe";

// A datagram socket bound at `path`, receiving what is sent there.
class Datagram_receiver {
 public:
  explicit Datagram_receiver(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure is zeroed and one byte is held back, so the copied path stays NUL-terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Binding creates the socket file, so a sender can connect as soon as the constructor returns.
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("bind " + path);
    // Without a time limit, a message that never arrives would hang the test instead of failing
    // it.
    const timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  // The object owns the descriptor, and a copy would close it a second time.
  Datagram_receiver(const Datagram_receiver&) = delete;
  Datagram_receiver& operator=(const Datagram_receiver&) = delete;
  ~Datagram_receiver() { ::close(fd_); }

  // The next datagram; empty after five seconds without one.
  std::string receive() const {
    std::string buffer(65536, '\0');
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    // On a timeout recv returns -1, which is turned into length 0. Callers therefore see an empty
    // string, and their comparison of the text fails.
    buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buffer;
  }

 private:
  const int fd_;
};

TEST(HostOsTest, OnlyTheSystemsWeRunOnAreAccepted) {
  EXPECT_EQ(host_os_of_string("FreeBSD"), Host_os::FreeBSD);
  EXPECT_EQ(host_os_of_string("Linux"), Host_os::Linux);
  EXPECT_EQ(host_os_of_string("Darwin"), Host_os::Darwin);
  // Names are matched with their case, so "linux" is refused although "Linux" is known.
  EXPECT_EQ(host_os_of_string("linux"), error("OS linux not supported"));
  EXPECT_EQ(host_os_of_string("SunOS"), error("OS SunOS not supported"));
}

// Replaces the process-wide command runner, so no real uname is run. The destructor removes the
// replacement, because the lambda holds a pointer to this fixture and must not outlast it.
class DetectHostOsTest : public testing::Test {
 protected:
  ~DetectHostOsTest() override { vmm_unix::set_command_runner(nullptr); }

  // Whatever command is asked for gets this same outcome. The exit and text are copied into the
  // lambda, and the command is logged in ran_ in its printed form.
  void answer(vmm_core::Process_exit exit, std::string out) {
    vmm_unix::set_command_runner([this, exit, out](const vmm_unix::Cmd& cmd, vmm_unix::Stderr) {
      ran_.push_back(vmm_unix::pp_cmd(cmd));
      return Result<vmm_unix::Command_outcome>(vmm_unix::Command_outcome{exit, out, ""});
    });
  }

  std::vector<std::string> ran_;
};

TEST_F(DetectHostOsTest, RunsUname) {
  // The newline that uname prints has to be dropped before the name is looked up.
  answer(vmm_core::Exit{0}, "FreeBSD\n");
  EXPECT_EQ(detect_host_os(), Host_os::FreeBSD);
  EXPECT_EQ(ran_, std::vector<std::string>{"uname -s"});
}

TEST_F(DetectHostOsTest, OtherSystemIsAnInvalidArgument) {
  answer(vmm_core::Exit{0}, "SunOS\n");
  // An unsupported system and a failing command throw different types, invalid_argument here and
  // runtime_error in the next test. Neither derives from the other, so catching the exact type
  // tells them apart.
  try {
    detect_host_os();
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "OS SunOS not supported");
  }
}

TEST_F(DetectHostOsTest, FailingUnameEndsWithTheRunnersText) {
  answer(vmm_core::Exit{1}, "");
  try {
    detect_host_os();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cmd [uname -s]: exited with 1");
  }
}

TEST(VersionTest, NamesReleaseAndProtocol) {
  // The release digits are left open so that a new release does not break the test, while protocol
  // version 5 is fixed. regex_match must cover the whole text, so nothing may follow it.
  EXPECT_TRUE(std::regex_match(version(), std::regex("version [0-9]+\\.[0-9]+\\.[0-9]+ protocol version 5")))
      << version();
}

TEST(DirectoryTest, DefaultsDependOnTheHost) {
  EXPECT_EQ(default_tmpdir(Host_os::Linux), "/run/quorvel");
  EXPECT_EQ(default_dbdir(Host_os::Linux), "/var/lib/quorvel");
  for (Host_os os : {Host_os::FreeBSD, Host_os::Darwin}) {
    EXPECT_EQ(default_tmpdir(os), "/var/run/quorvel");
    EXPECT_EQ(default_dbdir(os), "/var/db/quorvel");
  }
}

// The fields save both directories when the fixture is constructed, before the test body changes
// them, and the destructor restores them.
class SettingsTest : public testing::Test {
 protected:
  ~SettingsTest() override {
    vmm_core::set_tmpdir(tmpdir_);
    vmm_unix::set_dbdir(dbdir_);
  }
  const std::string tmpdir_ = vmm_core::tmpdir();
  const std::string dbdir_ = vmm_unix::dbdir();
};

TEST_F(SettingsTest, SetDirectoriesReplaceTheSettings) {
  // A trailing slash is dropped, which keeps derived paths such as the console socket free of a
  // double slash. The root "/" further down is the exception and stays as it is.
  set_tmpdir("/srv/quorvel/");
  EXPECT_EQ(vmm_core::tmpdir(), "/srv/quorvel");
  EXPECT_EQ(vmm_core::socket_path(vmm_core::Service::Console), "/srv/quorvel/util/console.sock");
  set_dbdir("/srv/db");
  EXPECT_EQ(vmm_unix::dbdir(), "/srv/db");
  set_tmpdir("/");
  EXPECT_EQ(vmm_core::tmpdir(), "/");
}

TEST_F(SettingsTest, InvalidPathIsAnInvalidArgument) {
  // The length of 3 keeps the zero byte inside the string; without it the text would be just "a",
  // a different case.
  for (const std::string& text : {std::string(""), std::string("a\0b", 3)}) {
    try {
      set_tmpdir(text);
      FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(std::string(e.what()).ends_with(": invalid path")) << e.what();
    }
  }
  // A refused path must leave the earlier setting in force.
  EXPECT_EQ(vmm_core::tmpdir(), tmpdir_);
}

struct Parsed {
  int status;
  std::string err;
};

// Parses `args` for a program with the directory options.
Parsed parse_directories(const std::vector<std::string>& args, std::string& tmp, std::string& db) {
  auto program = manual::Command::program({.name = "dirs", .summary = "Dirs"}, "v");
  // The two options are bound to the caller's strings, which evaluate then fills, so they have to
  // outlive the program built here.
  tmpdir(*program, tmp);
  dbdir(*program, db);
  // A program without an action demands a subcommand and would end with 124, even when the options
  // are right.
  program->action([] { return Result<int>(0); });
  std::ostringstream out;
  std::ostringstream err;
  const int status = manual::evaluate(*program, args, out, err);
  return {status, err.str()};
}

TEST(DirectoryOptionTest, DefaultsAreTakenAsTheyAre) {
  std::string tmp;
  std::string db;
  // The test creates no default directory, so status 0 must not depend on one being there, unlike
  // for a directory given by hand.
  EXPECT_EQ(parse_directories({}, tmp, db).status, 0);
  EXPECT_EQ(tmp, default_tmpdir(host_os()));
  EXPECT_EQ(db, default_dbdir(host_os()));
}

TEST(DirectoryOptionTest, GivenDirectoryMustExist) {
  test_support::Temp_dir dir;
  std::ofstream(dir.file("file")) << "x";
  std::string tmp;
  std::string db;
  EXPECT_EQ(parse_directories({"--tmpdir", dir.str(), "--dbdir", dir.str()}, tmp, db).status, 0);
  EXPECT_EQ(tmp, dir.str());
  EXPECT_EQ(db, dir.str());

  // One path exists but is a plain file and the other does not exist; both are command line
  // errors. The comparison stops at the common beginning of the message.
  for (const std::string& bad : {dir.file("file"), dir.file("missing")}) {
    const Parsed parsed = parse_directories({"--tmpdir", bad}, tmp, db);
    EXPECT_EQ(parsed.status, 124);
    EXPECT_TRUE(parsed.err.starts_with("dirs: --tmpdir: Directory ")) << parsed.err;
  }
}

TEST(LogLevelTest, OptionsChooseTheLevel) {
  struct Case {
    std::vector<std::string> args;
    std::optional<logs::Level> level;
  };
  // One -v raises the level from Warning to Info, two to Debug, and more change nothing. An
  // explicit --verbosity beats any number of -v, and --quiet beats both. An empty optional means
  // that logging is off.
  const std::vector<Case> cases{
      {{}, logs::Level::Warning},
      {{"-v"}, logs::Level::Info},
      {{"--verbose", "--verbose"}, logs::Level::Debug},
      {{"-v", "-v", "-v"}, logs::Level::Debug},
      {{"-vvv"}, logs::Level::Debug},
      {{"--verbosity", "error"}, logs::Level::Error},
      {{"-v", "-v", "--verbosity", "warning"}, logs::Level::Warning},
      {{"--verbosity", "quiet"}, std::nullopt},
      {{"-q", "-v"}, std::nullopt},
      {{"--quiet", "--verbosity", "debug"}, std::nullopt},
  };
  for (const Case& c : cases) {
    const bool syslog = false;
    auto program = manual::Command::program({.name = "logs", .summary = "Logs"}, "v");
    setup_log(*program, syslog);
    // App is a level that no row expects, so an action that did not run shows up as a mismatch.
    std::optional<logs::Level> level = logs::Level::App;
    // The level is read inside the action because the options must have taken effect by the time
    // the program's own code runs.
    program->action([&level] {
      level = logs::level();
      return Result<int>(0);
    });
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(manual::evaluate(*program, c.args, out, err), 0) << err.str();
    EXPECT_EQ(level, c.level) << testing::PrintToString(c.args);
  }
  // The last row leaves logging off for the whole process, so the usual level is put back.
  logs::set_level(logs::Level::Warning);
}

TEST(LogLevelTest, UnknownVerbosityIsACommandLineError) {
  const bool syslog = false;
  auto program = manual::Command::program({.name = "logs", .summary = "Logs"}, "v");
  setup_log(*program, syslog);
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(manual::evaluate(*program, {"--verbosity", "loud"}, out, err), 124);
  EXPECT_EQ(manual::evaluate(*program, {"--color", "sometimes"}, out, err), 124);
}

// A count beyond what the option holds is the option's error, not an
// internal one.
TEST(LogLevelTest, VerbosityBeyondItsRangeIsACommandLineError) {
  const bool syslog = false;
  auto program = manual::Command::program({.name = "logs", .summary = "Logs"}, "v");
  setup_log(*program, syslog);
  // The first and last figures exceed even 64 bits, while 2147483648 is just one above the largest
  // 32-bit int. Overflow while reading the number and a value slightly out of range must give the
  // same message.
  for (const std::string figure : {"99999999999999999999", "2147483648", "-99999999999999999999"}) {
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(manual::evaluate(*program, {"--verbose=" + figure}, out, err), 124) << figure;
    // Finding the text at position 0 is a test for how the output starts; the usage lines may
    // follow.
    EXPECT_EQ(err.str().rfind("logs: --verbose: " + figure + " is out of range (-2147483648 to 2147483647)\n", 0), 0u)
        << err.str();
  }
  logs::set_level(logs::Level::Warning);
}

TEST(StdoutReporterTest, LinesNameSourceAndLevel) {
  const logs::Source source("vmm_lwt");
  EXPECT_EQ(stdout_line(source, logs::Level::Error, "broken", false), "vmm_lwt: [ERROR] broken");
  // The escape codes wrap the level word alone. App messages, as in the next line, are printed
  // bare, without source, level or color.
  EXPECT_EQ(stdout_line(source, logs::Level::Warning, "odd", true), "vmm_lwt: [\x1b[33mWARNING\x1b[0m] odd");
  EXPECT_EQ(stdout_line(source, logs::Level::App, "result", true), "result");
}

TEST(StdoutReporterTest, ColorOptionReachesStandardOutput) {
  const logs::Source source("colors");
  // Both fixed choices are tried because captured standard output is not a terminal, so color has
  // to be forced to appear.
  for (Color color : {Color::Always, Color::Never}) {
    Log_options options;
    options.color = color;
    testing::internal::CaptureStdout();
    configure_log(options, false, "colors", syslog_socket);
    logs::warn(source, "careful");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, color == Color::Always ? "colors: [\x1b[33mWARNING\x1b[0m] careful\n"
                                          : "colors: [WARNING] careful\n");
  }
}

TEST(SyslogTest, DatagramFollowsRfc3164) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // RFC 3164 stamps are in local time and name no zone, so the zone is set to UTC above to make
  // the expected text the same on all machines. The tzset call makes the C library take up the new
  // value.
  const Syslog_origin origin{"host", "quorveld", 42};
  const auto time = std::chrono::sys_days{std::chrono::year{2023} / 3 / 5} + std::chrono::hours{7} +
                    std::chrono::minutes{8} + std::chrono::seconds{9};
  const logs::Source source("vmm_unix");
  // The number in front is facility times 8 plus severity: daemon is 3 and warning is 4, so 3 * 8
  // + 4 = 28. App goes out as notice, 29. A day below 10 is padded with a space, not a zero.
  EXPECT_EQ(syslog_datagram(origin, time, source, logs::Level::Warning, "odd"),
            "<28>Mar  5 07:08:09 host quorveld[42]: vmm_unix: [WARNING] odd");
  EXPECT_EQ(syslog_datagram(origin, time + std::chrono::days{10}, source, logs::Level::App, "root policy"),
            "<29>Mar 15 07:08:09 host quorveld[42]: root policy");
  EXPECT_TRUE(syslog_datagram(origin, time, source, logs::Level::Error, "x").starts_with("<27>"));
  EXPECT_TRUE(syslog_datagram(origin, time, source, logs::Level::Info, "x").starts_with("<30>"));
  EXPECT_TRUE(syslog_datagram(origin, time, source, logs::Level::Debug, "x").starts_with("<31>"));
}

TEST(SyslogTest, ReporterSendsOneDatagramPerMessage) {
  test_support::Temp_dir dir;
  const std::string path = dir.file("log");
  // The receiver has to exist first, since creating the reporter already connects to the path.
  Datagram_receiver receiver(path);
  Result<logs::Reporter> reporter = syslog_reporter(path, "quorveld");
  ASSERT_TRUE(reporter) << reporter.error();
  // The reporter is called directly rather than through the log functions, so the Info message is
  // sent whatever level is set.
  const logs::Source source("test");
  (*reporter)(source, logs::Level::Error, "first");
  (*reporter)(source, logs::Level::Info, "second");
  const std::string first = receiver.receive();
  EXPECT_TRUE(first.starts_with("<27>")) << first;
  // Time and host name differ from run to run, so the test compares the priority at the start and
  // the part from the program name onwards.
  EXPECT_TRUE(first.ends_with(" quorveld[" + std::to_string(::getpid()) + "]: test: [ERROR] first")) << first;
  EXPECT_TRUE(receiver.receive().ends_with("test: [INFO] second"));
}

TEST(SyslogTest, ReporterReconnectsToARestartedSyslog) {
  test_support::Temp_dir dir;
  const std::string path = dir.file("log");
  auto receiver = std::make_unique<Datagram_receiver>(path);
  Result<logs::Reporter> reporter = syslog_reporter(path, "quorveld");
  ASSERT_TRUE(reporter) << reporter.error();
  // Closing a Unix socket leaves its file behind, and binding to an existing path fails. The file
  // is therefore removed before the second receiver takes its place.
  receiver.reset();
  ::unlink(path.c_str());
  // The reporter is still connected to the closed socket. The message sent next must reach the new
  // one, so the reporter has to connect again and not lose it.
  receiver = std::make_unique<Datagram_receiver>(path);
  (*reporter)(logs::Source("test"), logs::Level::Error, "after restart");
  EXPECT_TRUE(receiver->receive().ends_with("test: [ERROR] after restart"));
}

TEST(SyslogTest, MissingSocketCannotBeInstalled) {
  test_support::Temp_dir dir;
  const Result<logs::Reporter> reporter = syslog_reporter(dir.file("log"), "quorveld");
  // A missing socket is reported when the reporter is created, not at the first message, so a
  // program can refuse to start.
  ASSERT_FALSE(reporter);
  EXPECT_EQ(reporter.error(), "connect " + dir.file("log") + ": No such file or directory");
}

TEST(ProgramTest, HelpListsTheSharedSections) {
  const subprocess::Outcome outcome = subprocess::run(probe, {"--help"});
  EXPECT_EQ(outcome.status, 0);
  const std::string& out = outcome.out;
  // Pieces of the manual are searched for instead of comparing it whole, so options of the probe
  // itself can change freely. The directory defaults listed are those of Host_os::Linux.
  for (const char* expected :
       {"LOGGING OPTIONS\n       --syslog\n", "       -v, --verbose\n", "       --verbosity=LEVEL (absent=warning)\n",
        "       -q, --quiet\n", "       --color=WHEN (absent=auto)\n",
        "DIRECTORY OPTIONS\n       --tmpdir=DIR (absent=/run/quorvel)\n           Quorvel temporary directory\n",
        "       --dbdir=DIR (absent=/var/lib/quorvel)\n           Quorvel database directory\n",
        "NETWORKING OPTIONS\n       --peer=HOST\n",
        "       --influx=INFLUXHOST[:PORT]\n           IP address and port (default: 8094) to report metrics to in influx\n",
        "       --systemd-socket-activation\n", "DESCRIPTION\n       cli-probe logs what it is asked to and reports its metrics when asked to.\n",
        "       7   on probing.\n\n       0   on success.\n"}) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\nin\n" << out;
  }
}

TEST(ProgramTest, CommandLineErrorsAndVersion) {
  const subprocess::Outcome bad = subprocess::run(probe, {"--nosuch"});
  EXPECT_EQ(bad.status, 124);
  EXPECT_TRUE(bad.err.starts_with("cli-probe: The following argument was not expected: --nosuch\n")) << bad.err;

  const subprocess::Outcome version_run = subprocess::run(probe, {"--version"});
  EXPECT_EQ(version_run.status, 0);
  EXPECT_EQ(version_run.out, version() + "\n");
}

TEST(ProgramTest, EscapedExceptionIsAnInternalError) {
  const subprocess::Outcome outcome = subprocess::run(probe, {"--raise"});
  EXPECT_EQ(outcome.status, 125);
  EXPECT_EQ(outcome.err, "cli-probe: internal error, uncaught exception:\n  probe failure\n");
}

TEST(ProgramTest, DirectoriesReachTheSettings) {
  test_support::Temp_dir tmp;
  test_support::Temp_dir db;
  // Two different directories are used so that swapped options would show in the output.
  const subprocess::Outcome outcome = subprocess::run(probe, {"--tmpdir", tmp.str(), "--dbdir", db.str()});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "tmpdir " + tmp.str() + " dbdir " + db.str() + "\n");
}

TEST(ProgramTest, SyslogWithoutSocketExitsWithTwo) {
  test_support::Temp_dir dir;
  const subprocess::Outcome outcome = subprocess::run(probe, {"--syslog", "--syslog-socket", dir.file("log")});
  // This failure has its own status 2 and is printed on standard output, unlike the 124 and 125
  // errors, which go to standard error.
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out,
            "ERROR: couldn't install syslog reporter: connect " + dir.file("log") + ": No such file or directory\n");
}

TEST(ProgramTest, SyslogReceivesTheProgramsMessages) {
  test_support::Temp_dir dir;
  const std::string path = dir.file("log");
  Datagram_receiver receiver(path);
  const subprocess::Outcome outcome =
      subprocess::run(probe, {"--syslog", "--syslog-socket", path, "--log-error", "disk on fire"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // With syslog chosen, the messages must go to the socket and leave standard output empty.
  EXPECT_EQ(outcome.out, "");
  // The probe's application message arrives first, with priority 29, and has to be taken off the
  // socket before the error can be read.
  EXPECT_TRUE(receiver.receive().starts_with("<29>")) << "the application message on the tmpdir";
  const std::string datagram = receiver.receive();
  // The day is matched as a space or digit followed by a digit, which covers both "Mar  5" and
  // "Mar 15". Host and process number are left open because the child's values are not known here.
  EXPECT_TRUE(std::regex_match(datagram, std::regex("<27>[A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\S+ "
                                                    "cli-probe\\[\\d+\\]: cli_probe: \\[ERROR\\] disk on fire")))
      << datagram;
}

}  // namespace
}  // namespace quorvel_cli
