/*
 * Exercises the host side of vmm_unix against the running system: descriptors and files, child
 * processes, the PATH search, bridge listing and the root policy. Many tests work in a Temp_dir of
 * their own and compare exact error texts, so rewording a message breaks them. Some calls return
 * an error value and others raise std::system_error; the tests pin down which does which. PATH,
 * the umask, signal dispositions and the command runner belong to the whole process, so they are
 * changed around the call under test and then put back. The bridge tests create real devices,
 * inside a private network namespace.
 */
#include "vmm_unix/host.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logs.hpp"
#include "support/files.hpp"
#include "support/netns.hpp"
#include "support/outcome.hpp"
#include "support/temp_dir.hpp"

namespace vmm_unix {
namespace {

using test_support::Temp_dir;

using test_support::outcome;

using test_support::read_file;

// A fatal assertion ends only this helper, so the caller goes on after a failed command.
void shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// The match is exact: "linux" in lower case and the empty string are refused like any unknown
// system.
TEST(HostOs, OnlyFreeBsdAndLinux) {
  EXPECT_EQ(host_os_of_string("FreeBSD"), Host_os::FreeBSD);
  EXPECT_EQ(host_os_of_string("Linux"), Host_os::Linux);
  for (const std::string other : {"Darwin", "linux", ""}) {
    // Caught by hand because the message is checked as well as the type. ADD_FAILURE does not
    // return, so the remaining names are still tried.
    try {
      (void)host_os_of_string(other);
      ADD_FAILURE() << other << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "OS " + other + " not supported");
    }
  }
}

// The suite as a whole counts on this: the root policy tests expect the `ip` command line and its
// output.
TEST(HostOs, ThisMachineIsLinux) { EXPECT_EQ(host_os(), Host_os::Linux); }

TEST(HostCommands, BySystem) {
  EXPECT_EQ(host_commands(Host_os::FreeBSD), (std::vector<std::string>{"ifconfig", "cpuset"}));
  EXPECT_EQ(host_commands(Host_os::Linux), (std::vector<std::string>{"ip", "taskset"}));
}

// Points PATH at directories of its own holding stand-in programs.
class CheckCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { (void)host_os(); }  // uname runs with the real PATH

  void SetUp() override {
    // The value is copied, since a later setenv may invalidate getenv's pointer. An unset PATH is
    // treated as an empty one.
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
  }
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

  // The explicit chmod makes the mode exact whatever the umask is; a file made by ofstream has no
  // execute bits. The temporary stream closes at the end of its statement, so the contents are
  // written before the mode is set. A second call with the same name rewrites the file and can
  // change its mode.
  void program(const Temp_dir& dir, const std::string& name, mode_t mode = 0755) {
    const std::string file = dir.file(name);
    std::ofstream(file) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
  }

  std::string saved_path_;
};

// Runs with the real PATH, so uname, ip and taskset must be installed where the tests run.
TEST_F(CheckCommandsTest, ThisMachineHasEverything) { EXPECT_EQ(outcome(check_commands()), "ok"); }

TEST_F(CheckCommandsTest, LooksThroughEverySearchPathEntry) {
  const Temp_dir first;
  const Temp_dir second;
  program(first, "uname");
  // Only `ip` is in the second directory, so a search that stopped at the first entry would report
  // it missing.
  program(second, "ip");
  program(first, "taskset");
  setenv("PATH", (first.str() + ":" + second.str()).c_str(), 1);
  EXPECT_EQ(outcome(check_commands()), "ok");
}

TEST_F(CheckCommandsTest, FirstMissingCommandIsReported) {
  const Temp_dir dir;
  const std::string path = dir.str() + ":/nonexisting";
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(outcome(check_commands()), "uname: no such command in " + path);
  program(dir, "uname");
  // Both ip and taskset are missing at this point and ip is the one named, so the checks go uname,
  // ip, taskset. Adding taskset next therefore changes nothing in the message.
  EXPECT_EQ(outcome(check_commands()), "ip: no such command in " + path);
  program(dir, "taskset");
  EXPECT_EQ(outcome(check_commands()), "ip: no such command in " + path);
  program(dir, "ip", 0644);  // not executable
  EXPECT_EQ(outcome(check_commands()), "ip: no such command in " + path);
  ASSERT_EQ(::mkdir(dir.file("ip.d").c_str(), 0755), 0);
  // Same path and contents as before, now with execute permission, which is all that was lacking.
  program(dir, "ip", 0755);
  EXPECT_EQ(outcome(check_commands()), "ok");
}

TEST(UnixErr, IsTheSystemsMessage) {
  // The wording is the C library's own, so these texts depend on the libc in use.
  EXPECT_EQ(pp_unix_err(ENOENT), "No such file or directory");
  EXPECT_EQ(pp_unix_err(EOVERFLOW), "Value too large for defined data type");
}

TEST(HostFiles, OpenfileRaisesSystemErrors) {
  const Temp_dir dir;
  try {
    (void)openfile(dir.file("missing"), O_RDONLY, 0);
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    // Error codes compare equal only if their categories match too: the same number under
    // std::system_category() would fail here.
    EXPECT_EQ(e.code(), std::error_code(ENOENT, std::generic_category()));
  }
}

TEST(HostFiles, FdForFileCreatesWithMode0644AndCloseOnExec) {
  const Temp_dir dir;
  // With the umask cleared, the mode on disk is the mode asked for. Under a umask of 022 a wrong
  // request for 0666 would also end up as 0644 and pass unnoticed.
  const mode_t saved = ::umask(0);
  const auto fd = fd_for_file(O_WRONLY | O_CREAT | O_APPEND, dir.file("console"));
  ::umask(saved);
  ASSERT_TRUE(fd) << fd.error();
  EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
  close(*fd);
  struct stat st{};
  ASSERT_EQ(::stat(dir.file("console").c_str(), &st), 0);
  // The mask 07777 drops the file type and keeps the permission, setuid, setgid and sticky bits,
  // so an extra special bit would show too.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(HostFiles, FdForFileErrorNamesPathAndMessage) {
  const Temp_dir dir;
  const std::string path = dir.file("missing/console");
  // Here the failure is a value holding a ready-made text, where openfile raises an exception.
  const auto fd = fd_for_file(O_WRONLY, path);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error(), path + ": No such file or directory");
}

TEST(HostFiles, CloseRaisesCloseNoErrDoesNot) {
  const Temp_dir dir;
  const int fd = openfile(dir.file("f"), O_WRONLY | O_CREAT, 0600);
  close(fd);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  try {
    // Nothing opens a descriptor between the two closes, so the number is still free and the
    // kernel answers EBADF. Had the number been reused, this would close an unrelated file.
    close(fd);
    FAIL() << "closing a closed descriptor succeeded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::error_code(EBADF, std::generic_category()));
  }
  EXPECT_NO_THROW(close_no_err(fd));
}

TEST(HostFiles, FdClosesWhatItHoldsOnResetAndDestruction) {
  const Temp_dir dir;
  const int first = openfile(dir.file("f"), O_WRONLY | O_CREAT, 0600);
  // A second descriptor for the same file, so that it can be seen separately when each of the two
  // is closed.
  const int second = openfile(dir.file("f"), O_RDONLY, 0);
  {
    Fd fd(first);
    // reset closes `first` and takes over `second`, which the end of the block then closes through
    // the destructor. Nobody else may close either number in the meantime.
    fd.reset(second);
    EXPECT_EQ(::fcntl(first, F_GETFD), -1);
    EXPECT_EQ(fd.get(), second);
  }
  EXPECT_EQ(::fcntl(second, F_GETFD), -1);
  // A close that fails is reported, and the object holds nothing after it.
  Fd empty;
  EXPECT_THROW(empty.close(), std::system_error);
  EXPECT_EQ(empty.get(), -1);
}

TEST(HostFiles, FileStatusFollowsLinksAndGivesTheErrorCode) {
  const Temp_dir dir;
  std::ofstream(dir.file("f")) << "12345";
  ASSERT_EQ(::symlink(dir.file("f").c_str(), dir.file("link").c_str()), 0);
  // Through the link the same regular file of 5 bytes must appear; lstat would describe the link
  // itself, whose size is the length of its target path.
  for (const char* file : {"f", "link"}) {
    const auto st = file_status(dir.file(file));
    ASSERT_TRUE(st) << file;
    EXPECT_TRUE(S_ISREG(st->st_mode)) << file;
    EXPECT_EQ(st->st_size, 5) << file;
  }
  const auto directory = file_status(dir.str());
  ASSERT_TRUE(directory);
  EXPECT_TRUE(S_ISDIR(directory->st_mode));
  EXPECT_EQ(file_status(dir.file("missing")), std::unexpected(ENOENT));
  // `f` is a regular file, so a path that goes through it fails with ENOTDIR and not ENOENT; the
  // two codes must stay distinct.
  EXPECT_EQ(file_status(dir.file("f/below")), std::unexpected(ENOTDIR));
}

TEST(HostFiles, WriteAllWritesEverythingOrGivesTheErrorCode) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // More than a pipe holds: the writes come back partial until read.
  const std::string data(1 << 20, 'x');
  std::string received;
  // The reader has to run alongside: with nobody draining the pipe, write_all would block as soon
  // as it is full.
  std::thread reader([&] {
    std::array<char, 4096> buffer{};
    // read returns 0 only once the write end is closed, so that close has to come before the join
    // or the thread would wait for ever.
    for (ssize_t n; (n = ::read(fds[0], buffer.data(), buffer.size())) > 0;) received.append(buffer.data(), n);
  });
  // An EXPECT and not an ASSERT: returning here would destroy a thread that has not been joined,
  // which ends the program.
  EXPECT_EQ(write_all(fds[1], data), 0);
  ::close(fds[1]);
  reader.join();
  EXPECT_EQ(received, data);
  EXPECT_EQ(write_all(fds[0], "x"), EBADF);  // the read end
  ::close(fds[0]);
}

TEST(HostFiles, RemoveFileIgnoresOnlyAMissingFile) {
  const Temp_dir dir;
  std::ofstream(dir.file("f")) << "x";
  EXPECT_EQ(outcome(remove_file(dir.file("f"))), "ok");
  EXPECT_FALSE(std::filesystem::exists(dir.file("f")));
  EXPECT_EQ(outcome(remove_file(dir.file("f"))), "ok");
  std::filesystem::create_directory(dir.file("d"));
  // On Linux, unlink answers EISDIR for a directory, so the directory is not removed and the error
  // names it.
  EXPECT_EQ(outcome(remove_file(dir.file("d"))), dir.file("d") + ": Is a directory");
}

TEST(HostFiles, WriteFileAtomicallyReplacesTheFileAndLeavesNoTemporary) {
  // Both the default settings and a random suffix without syncing must give the same visible
  // result.
  for (const Atomic_write how : {Atomic_write{}, Atomic_write{.temporary_suffix = ".XXXXXX", .sync = false}}) {
    const Temp_dir dir;
    const std::string path = dir.file("f");
    std::ofstream(path) << "old contents";
    // This umask would turn a plain creation with 0640 into 0640 & ~077 = 0600. Finding 0640 below
    // shows that the requested mode holds regardless.
    const mode_t saved = ::umask(077);
    const Result<void> written = write_file_atomically(path, "new", 0640, how);
    ::umask(saved);
    ASSERT_EQ(outcome(written), "ok") << how.temporary_suffix;
    EXPECT_EQ(read_file(path), "new");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // A directory in the way fails the rename; its temporary goes again.
    std::filesystem::create_directories(dir.file("d/inside"));
    // rename refuses to put a file over a directory, so this fails after the temporary was made,
    // the case where one could be left behind.
    EXPECT_EQ(outcome(write_file_atomically(dir.file("d"), "x", 0600, how)), dir.file("d") + ": Is a directory");
    std::set<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(dir.str()))
      entries.insert(entry.path().filename().string());
    // The iterator does not descend, so `inside` is not listed; any name beyond these two would be
    // a leftover temporary.
    EXPECT_EQ(entries, (std::set<std::string>{"d", "f"})) << how.temporary_suffix;
  }
}

// Gives -1 for a child ended by a signal, which no exit code can equal, as those run from 0 to
// 255.
int wait_exit_code(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CreateProcess, OneDescriptorForAllThreeStreams) {
  const Temp_dir dir;
  const std::string path = dir.file("out");
  // The three streams share one open file and one offset. O_APPEND puts each write at the end and
  // moves the offset there, so `cat` starts at the end and the file keeps the order of the
  // commands.
  const auto fd = fd_for_file(O_RDWR | O_CREAT | O_APPEND, path);
  ASSERT_TRUE(fd) << fd.error();
  // Standard input is the same file: a read at its end sees nothing.
  const pid_t pid = create_process("sh", {"sh", "-c", "echo out; echo err >&2; cat; echo done"}, *fd);
  close(*fd);
  EXPECT_EQ(wait_exit_code(pid), 0);
  EXPECT_EQ(read_file(path), "out\nerr\ndone\n");
}

// A daemon ignores SIGPIPE, and so must a tender, or it dies writing to the
// console of a console daemon that went away; a signal blocked or handled
// in the daemon reaches the tender with its default action.
void handle_usr1(int) {}

TEST(CreateProcess, ChildKeepsSigpipeIgnoredAndGetsAnEmptyMask) {
  const Temp_dir dir;
  const std::string path = dir.file("status");
  const auto fd = fd_for_file(O_WRONLY | O_CREAT, path);
  ASSERT_TRUE(fd) << fd.error();
  const auto saved_pipe = ::signal(SIGPIPE, SIG_IGN);
  // A handler cannot survive exec, as its code is gone, so the signal falls back to its default
  // action; an ignored one stays ignored.
  const auto saved_usr1 = ::signal(SIGUSR1, handle_usr1);
  sigset_t block;
  sigset_t saved_mask;
  sigemptyset(&block);
  // Blocks SIGTERM so that an inherited mask would show up as a nonzero SigBlk.
  sigaddset(&block, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &block, &saved_mask);
  // grep reads its own status file, so the lines describe the started process with no shell in
  // between that could alter its signals. The parent's state is restored before any check that
  // could leave the test early.
  const pid_t pid = create_process("grep", {"grep", "-E", "^Sig(Ign|Blk|Cgt)", "/proc/self/status"}, *fd);
  ::sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
  ::signal(SIGUSR1, saved_usr1);
  ::signal(SIGPIPE, saved_pipe);
  close(*fd);
  EXPECT_EQ(wait_exit_code(pid), 0);
  // Lines "SigBlk:\t<hex mask>" and the like, bit n − 1 for signal n.
  std::istringstream lines(read_file(path));
  // Reading by whitespace keeps the colon in the key, hence "SigBlk:" in the lookups.
  std::string key;
  std::string mask;
  std::map<std::string, unsigned long long> masks;
  while (lines >> key >> mask) masks[key] = std::stoull(mask, nullptr, 16);
  // SIGPIPE is signal 13 on Linux, so its bit is 1 << 12 = 0x1000.
  const auto bit = [](int signal) { return 1ULL << (signal - 1); };
  ASSERT_EQ(masks.size(), 3u);
  EXPECT_EQ(masks["SigBlk:"], 0u);
  EXPECT_EQ(masks["SigIgn:"] & bit(SIGPIPE), bit(SIGPIPE));
  // In neither mask means neither ignored nor caught: the default action.
  EXPECT_EQ((masks["SigIgn:"] | masks["SigCgt:"]) & bit(SIGUSR1), 0u);
}

TEST(CreateProcess, MissingProgramRaises) {
  try {
    (void)create_process("/nonexisting/program", {"program"}, 2);
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    // The failure to start reaches the caller as an exception, not as the exit code of a child.
    EXPECT_EQ(e.code(), std::error_code(ENOENT, std::generic_category()));
  }
}

TEST(Bridges, CommandsBySystem) {
  EXPECT_EQ(find_bridges_cmd(Host_os::FreeBSD), (Cmd{"ifconfig", "-g", "bridge"}));
  // `-o` makes ip print one line per link, which parse_bridges depends on.
  EXPECT_EQ(find_bridges_cmd(Host_os::Linux), (Cmd{"ip", "-o", "link", "show", "type", "bridge"}));
}

TEST(Bridges, FreeBsdLinesAreNames) {
  EXPECT_EQ(parse_bridges(Host_os::FreeBSD, {"bridge0", "\tbridge1 "}),
            (std::vector<std::string>{"bridge0", "bridge1"}));
}

class LinuxBridgeParseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = logs::level();
    // The lowest level is set so that no message is filtered out before it is recorded.
    logs::set_level(logs::Level::Debug);
    logs::set_reporter([this](const logs::Source& s, logs::Level l, std::string_view t) {
      logged_.push_back(fmt::format("{} {} {}", s.name(), logs::level_name(l), t));
    });
  }
  void TearDown() override {
    logs::set_level(saved_level_);
    // The recording reporter holds `this`, so it must be replaced before the fixture is destroyed.
    logs::set_reporter([](const logs::Source& s, logs::Level l, std::string_view t) {
      fmt::print("{}: [{}] {}\n", s.name(), logs::level_name(l), t);
    });
  }

  std::optional<logs::Level> saved_level_;
  std::vector<std::string> logged_;
};

// Surrounding blanks are trimmed. With no second colon the name is the rest of the line, as in "7:
// tail"; a line with no colon at all is logged and skipped, and the others still count.
TEST_F(LinuxBridgeParseTest, NameBetweenFirstAndSecondColon) {
  const std::vector<std::string> lines = {
      "2: br0: <BROADCAST,MULTICAST> mtu 1500 qdisc noop state DOWN mode DEFAULT",
      "no colon here",
      "14: service: <NO-CARRIER,BROADCAST,MULTICAST,UP> mtu 1500",
      "7: tail",
  };
  EXPECT_EQ(parse_bridges(Host_os::Linux, lines), (std::vector<std::string>{"br0", "service", "tail"}));
  EXPECT_EQ(logged_, (std::vector<std::string>{
                         fmt::format("vmm_unix {} couldn't find bridge name in no colon here",
                                     logs::level_name(logs::Level::Error))}));
}

TEST(RootPolicy, MissingBlockDirectoryFails) {
  const Temp_dir dir;
  set_dbdir(dir.str());
  const auto policy = root_policy();
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error(), fmt::format("root policy failed: {}/block: No such file or directory", dir.str()));
}

TEST(RootPolicy, BridgeListingErrorUnchanged) {
  (void)host_os();
  const Temp_dir dir;
  set_dbdir(dir.str());
  ASSERT_EQ(::mkdir(dir.file("block").c_str(), 0700), 0);
  // Every command now exits with 2. The block directory exists, so root_policy gets as far as
  // listing bridges.
  set_command_runner([](const Cmd&, Stderr) -> Result<Command_outcome> {
    return Command_outcome{vmm_core::Exit{2}, "", ""};
  });
  const auto policy = root_policy();
  // Done before the assertions, so that a failing one cannot leave the fake runner in place.
  set_command_runner({});
  ASSERT_FALSE(policy);
  // No "root policy failed: " in front, unlike the error for the block directory.
  EXPECT_EQ(policy.error(), "cmd [ip -o link show type bridge]: exited with 2");
}

// Real bridges, made in a network namespace of this test process.
class HostNetnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // gtest can run a suite's setup again in one process, as with --gtest_repeat; the flag keeps
    // it to one namespace.
    static bool entered = false;
    if (entered || !test_support::can_make_namespaces()) return;
    test_support::enter_private_network_namespace();
    entered = true;
  }

  void SetUp() override {
    // Skipping in SetUp keeps the body from running, so no bridge is made outside the private
    // namespace.
    if (!test_support::can_make_namespaces()) GTEST_SKIP() << "needs root";
  }
  // The tests of this suite share the namespace, so each removes its devices; the empty-list test
  // relies on that. It runs after a skip too, with made_ empty.
  void TearDown() override {
    for (const auto& bridge : made_) std::system(("ip link del " + bridge).c_str());
  }

  void make_bridge(const std::string& name) {
    shell("ip link add " + name + " type bridge");
    made_.push_back(name);
  }

  std::vector<std::string> made_;
};

TEST_F(HostNetnsTest, NoBridgesIsAnEmptyList) {
  const auto bridges = find_bridges();
  ASSERT_TRUE(bridges) << bridges.error();
  EXPECT_EQ(*bridges, std::vector<std::string>{});
}

TEST_F(HostNetnsTest, FindsEveryBridgeAndNothingElse) {
  make_bridge("br0");
  make_bridge("service");
  shell("ip tuntap add vmmtap0 mode tap");
  // `ip link del` removes a tap device as well, so TearDown can treat it like a bridge.
  made_.push_back("vmmtap0");
  const auto bridges = find_bridges();
  ASSERT_TRUE(bridges) << bridges.error();
  // Compared as sets, as the order in which ip lists links does not matter.
  EXPECT_EQ(vmm_core::String_set(bridges->begin(), bridges->end()), (vmm_core::String_set{"br0", "service"}));
}

TEST_F(HostNetnsTest, RootPolicyOfThisMachine) {
  make_bridge("ext");
  const Temp_dir dir;
  set_dbdir(dir.str());
  ASSERT_EQ(::mkdir(dir.file("block").c_str(), 0700), 0);
  const auto policy = root_policy();
  ASSERT_TRUE(policy) << policy.error();
  vmm_core::Int_set cpuids;
  // The ids run from 0 to one below the thread count: with 4 threads, {0, 1, 2, 3}.
  for (std::int64_t id = 0; id < static_cast<std::int64_t>(std::thread::hardware_concurrency()); ++id)
    cpuids.insert(id);
  const auto space = std::filesystem::space(dir.file("block"));
  // Memory and block space are in MiB. `*` binds tighter than `>>`, so 2097152 pages of 4096 bytes
  // give 8589934592 >> 20 = 8192. Block space is the file system's total capacity, not what is
  // free, so files written meanwhile do not change it.
  const vmm_core::Policy expected{.unikernels = 4611686018427387903,
                                  .cpuids = cpuids,
                                  .memory = ::sysconf(_SC_PHYS_PAGES) * ::sysconf(_SC_PAGESIZE) >> 20,
                                  .block = static_cast<std::int64_t>(space.capacity >> 20),
                                  .bridges = {"ext"}};
  EXPECT_EQ(*policy, expected);
}

}  // namespace
}  // namespace vmm_unix
