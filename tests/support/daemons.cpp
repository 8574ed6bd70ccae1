/*
 * Starts programs as child processes and exchanges length-prefixed messages with them over
 * Unix-domain sockets. `Daemon_pair` prepares the directories, spawns through `Process`, then
 * polls with throwaway connections until the socket answers; after that a test talks through its
 * own `Wire_client`. The exit of a child is collected in one place, `wait_exit`, which stores it
 * so that later calls neither wait for nor signal that pid again.
 */
#include "support/daemons.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "vmm_asn.hpp"

extern char** environ;

namespace test_support {

using namespace std::chrono_literals;

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // Moving on by one character finds overlaps: "aa" occurs twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

Process::Process(const std::string& program, std::vector<std::string> args, const std::string& log,
                 const std::vector<std::string>& env) {
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  // The pointers refer to the strings inside `args`, so they are taken only after the insertion,
  // which can move them.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment(env);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The key keeps its "=", so an own "PATH=" entry does not displace an inherited "PATH_X=".
    const std::string key = entry.substr(0, entry.find('=') + 1);
    if (std::none_of(env.begin(), env.end(), [&](const std::string& own) { return own.starts_with(key); }))
      environment.push_back(entry);
  }
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Appending keeps the output of earlier runs when a daemon is restarted on the same log.
  // Standard error is then duplicated from this descriptor, so both streams share it.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // Throwing from the constructor keeps the destructor from running. `stop` must not see a pid of
  // -1, with which kill addresses every process the caller may signal.
  if (spawned != 0) throw std::runtime_error("posix_spawn " + program);
}

void Process::stop() {
  // Once the child has been reaped, the kernel may give its pid to another process, so it must not
  // be signalled.
  if (status_) return;
  ::kill(pid_, SIGTERM);
  // A child that ignores SIGTERM holds this up for the full patience; the second wait reaps it
  // after SIGKILL.
  if (!wait_exit()) {
    ::kill(pid_, SIGKILL);
    wait_exit();
  }
}

std::optional<int> Process::wait_exit(std::chrono::seconds wait) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    // Asked before the deadline is checked, so that a wait of zero, as in `running`, still
    // collects a child that has ended.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void limit_address_space(pid_t pid, std::size_t room) {
  // The first field of statm: the pages mapped.
  const auto pages = std::stoull(read_file("/proc/" + std::to_string(pid) + "/statm"));
  // With 4096-byte pages, 1000 mapped pages and a room of 1048576 give a limit of 5144576 bytes.
  const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + room;
  const rlimit bounds{limit, limit};
  if (::prlimit(pid, RLIMIT_AS, &bounds, nullptr) != 0)
    throw std::system_error(errno, std::generic_category(), "prlimit RLIMIT_AS");
}

std::string framed(const std::string& payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  // Most significant byte first: a payload of 300 bytes gets the prefix 00 00 01 2c.
  return std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                     static_cast<char>(length >> 8), static_cast<char>(length)} +
         payload;
}

namespace {

int connected_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The last byte stays zero as the terminator, so the path must fit in one byte less than
  // `sun_path`.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, because close may overwrite errno.
    const int code = errno;
    ::close(fd);
    throw std::runtime_error("connect " + path + ": " + std::strerror(code));
  }
  return fd;
}

}  // namespace

Wire_client::Wire_client(const std::string& path) : Wire_client(connected_to(path)) {}

Wire_client::Wire_client(int fd) : fd_(fd) {
  // After 30 seconds without data a read fails and `read_exactly` throws, so a silent daemon fails
  // the test instead of hanging it.
  const timeval timeout{30, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

Wire_client::~Wire_client() { close(); }

void Wire_client::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close, such as the destructor's, do nothing rather than close a descriptor
  // number reused since.
  fd_ = -1;
}

void Wire_client::send_raw(const std::string& bytes) {
  // MSG_NOSIGNAL turns a closed peer into an error here; SIGPIPE would end the whole test program.
  // A partial send counts as failure too.
  if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("send");
}

void Wire_client::send(const vmm_commands::Wire& wire) {
  send_raw(framed(vmm_asn::wire_to_str(wire.header, wire.payload).value()));
}

std::optional<vmm_commands::Wire> Wire_client::receive() {
  std::string length_bytes;
  // A connection that ends in the middle of the length or the payload also yields nothing, just
  // like one closed between messages.
  if (!read_exactly(4, length_bytes)) return std::nullopt;
  std::uint32_t length = 0;
  // Without the unsigned cast a byte such as 0xc8 could be sign-extended to -56 and spoil the
  // higher bytes.
  for (const char c : length_bytes) length = length << 8 | static_cast<unsigned char>(c);
  std::string payload;
  if (!read_exactly(length, payload)) return std::nullopt;
  return vmm_asn::wire_of_str(payload).value();
}

vmm_commands::Wire Wire_client::expect_message() {
  std::optional<vmm_commands::Wire> wire = receive();
  if (!wire) throw std::runtime_error("connection closed by the daemon");
  return *wire;
}

vmm_commands::Payload Wire_client::exchange(const vmm_commands::Wire& wire) {
  send(wire);
  const vmm_commands::Wire reply = expect_message();
  // A mismatch is recorded as a test failure but does not stop here: the payload is returned all
  // the same.
  EXPECT_EQ(reply.header, wire.header);
  return reply.payload;
}

void Wire_client::shutdown_sending() {
  if (::shutdown(fd_, SHUT_WR) != 0) throw std::runtime_error(std::string("shutdown: ") + std::strerror(errno));
}

bool Wire_client::read_exactly(std::size_t count, std::string& out) {
  out.resize(count);
  for (std::size_t done = 0; done < count;) {
    const ssize_t n = ::read(fd_, out.data() + done, count - done);
    // A reset counts as closing: a peer that closes with unread data can cause one instead of a
    // plain end of stream.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return false;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("read: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool accepts(const std::string& socket) {
  try {
    // Connecting succeeds once the socket listens, even before the daemon calls accept. The probe
    // closes at once, so the daemon sees a connection without a message.
    Wire_client probe(socket);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

Daemon_pair::Daemon_pair(std::string console_program, std::string daemon_program, const std::string& tender)
    : console_program_(std::move(console_program)), daemon_program_(std::move(daemon_program)) {
  std::filesystem::create_directory(tmp.file("util"));
  std::filesystem::create_directory(tmp.file("fifo"));
  std::filesystem::create_directory(db.file("block"));
  std::filesystem::create_symlink(tender, db.file("solo5-hvt"));
}

bool Daemon_pair::start_console() {
  console = std::make_unique<Process>(console_program_, std::vector<std::string>{"--tmpdir", tmp.str()}, console_log());
  return eventually([this] { return accepts(console_socket()); });
}

// The caller owns the process; `daemon` is left alone and nothing waits for the socket.
std::unique_ptr<Process> Daemon_pair::run_daemon(const std::vector<std::string>& options) const {
  std::vector<std::string> args{"--tmpdir", tmp.str(), "--dbdir", db.str()};
  args.insert(args.end(), options.begin(), options.end());
  return std::make_unique<Process>(daemon_program_, std::move(args), daemon_log());
}

bool Daemon_pair::start_daemon(const std::vector<std::string>& options) {
  // With the old socket file gone, `accepts` can succeed only on one bound from now on.
  std::filesystem::remove(vmmd_socket());
  // The new process starts before the assignment stops the one `daemon` held.
  daemon = run_daemon(options);
  // Checking for an exit first ends the wait early when the daemon quits at once, instead of using
  // up the patience.
  return eventually([this] { return !daemon->running() || accepts(vmmd_socket()); });
}

}  // namespace test_support
