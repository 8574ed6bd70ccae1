/*
 * Gathers the system calls and host commands the rest of vmm_unix builds on: finding programs,
 * starting a child, reading and replacing files, and describing the host. The system is detected
 * once by running uname, and that cached answer selects the bridge command and the parser for its
 * output. File helpers turn errno into "path: message" text through file_error, while
 * create_process, openfile and close throw std::system_error instead. Writing goes in layers:
 * write_file_atomically calls write_temporary, which uses fill and write_all, and then renames the
 * result. root_policy combines disk, CPU, memory and bridge figures and stops at the first that
 * fails.
 */
#include "vmm_unix/host.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "vmm_lwt/process.hpp"
#include "vmm_stubs.hpp"
#include "vmm_unix/log.hpp"

// Handed to execve unchanged, so a started program gets this process's environment.
extern char** environ;

namespace vmm_unix {
namespace {

// Returns a view into `text`, so the caller's buffer must outlive it. For "  br0\n" the first kept
// index is 2 and the last 4, giving length 3; text of nothing but white space gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// What execvp searches: PATH, or the system's default when unset.
std::string search_path() {
  if (const char* path = std::getenv("PATH")) return path;
  // The first confstr call only asks for the size, which counts the closing NUL; pop_back then
  // drops that NUL from the string.
  std::string path(confstr(_CS_PATH, nullptr, 0), '\0');
  confstr(_CS_PATH, path.data(), path.size());
  path.pop_back();
  return path;
}

// The regular-file test matters because a directory with search permission also passes
// access(X_OK).
bool executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// As execvp searches: an empty entry is the current directory; a program
// with a "/" is taken as it is.
[[nodiscard]] Result<std::string> find_program(const std::string& program) {
  // A path with "/" is not checked here at all, so a missing file shows up only when something
  // executes it.
  if (program.find('/') != std::string::npos) return program;
  const std::string path = search_path();
  std::string_view rest = path;
  for (;;) {
    // With PATH "/bin::/usr/bin" and program "ip" this tries "/bin/ip", "./ip" and "/usr/bin/ip".
    // On the last entry colon is npos, so substr takes the whole rest and the loop ends after that
    // candidate.
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, program);
    if (executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return error(fmt::format("{}: no such command in {}", program, path));
}

// Drops the path that find_program gives and keeps only its error.
[[nodiscard]] Result<void> must_exist(const std::string& program) {
  TRY(find_program(program));
  return {};
}

// Reports failure by throwing rather than by a Result, because host_os relies on the exception to
// leave its cached value unset.
Host_os detect_host_os() {
  auto name = run_out_string({"uname", "-s"});
  if (!name) throw std::runtime_error(name.error());
  return host_os_of_string(*name);
}

}  // namespace

// The match is exact: "linux", or "Linux" followed by a newline, is refused.
Host_os host_os_of_string(std::string_view text) {
  if (text == "FreeBSD") return Host_os::FreeBSD;
  if (text == "Linux") return Host_os::Linux;
  throw std::invalid_argument(fmt::format("OS {} not supported", text));
}

Host_os host_os() {
  // When the initialiser throws, the static stays uninitialised and the next call runs uname
  // again; after a success uname is not run again here.
  static const Host_os os = detect_host_os();
  return os;
}

std::vector<std::string> host_commands(Host_os os) {
  switch (os) {
    case Host_os::FreeBSD: return {"ifconfig", "cpuset"};
    case Host_os::Linux: return {"ip", "taskset"};
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new system lacks its case.
  throw std::logic_error("unknown Host_os");
}

Result<void> check_commands() {
  // Checked ahead of the others because host_os() in the next step runs uname itself.
  TRY(must_exist("uname"));
  for (const auto& program : host_commands(host_os())) TRY(must_exist(program));
  return {};
}

std::string pp_unix_err(int code) { return std::generic_category().message(code); }

// Adds no flags of its own: a caller that wants close-on-exec passes O_CLOEXEC. The exception
// carries the errno value, from which fd_for_file and read_file make their messages.
int openfile(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "open");
  }
}

Result<int> fd_for_file(int flags, const std::string& path) {
  try {
    return openfile(path, flags | O_CLOEXEC, 0644);
  } catch (const std::system_error& e) {
    return error(fmt::format("{}: {}", path, pp_unix_err(e.code().value())));
  }
}

// Prepares everything that allocates before the fork, so the child makes only plain system calls
// up to its exec. The parent then waits on the report pipe: end of file counts as a started
// program, while a complete int is the errno of a failed execve.
pid_t create_process(const std::string& program, const std::vector<std::string>& argv, int fd) {
  const auto path = find_program(program);
  if (!path) throw std::system_error(ENOENT, std::generic_category(), "create_process");
  // The pointers refer to the strings in `argv`, which stay alive through the fork; execve needs
  // the closing null pointer.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  // The child reports a failed exec through this pipe; a successful exec
  // closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  // No handler of ours may run in the child before exec.
  sigset_t all;
  // The parent's mask from before the fork, put back there whether or not the fork succeeds.
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  // Taken before the fork so that the child can compare. If the parent died before the child's
  // prctl, the death signal would never come, but getppid would already give another process id.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
#ifdef __linux__
    // The unikernel ends with the daemon that started it, even when the
    // daemon is killed. This fires when the forking thread ends: call from
    // the event loop's thread.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
#endif
    for (const int target : {0, 1, 2}) {
      // dup2 clears close-on-exec on the copy it makes, but does nothing when both numbers are
      // equal. A descriptor that already is 0, 1 or 2 therefore needs its flag cleared by hand, or
      // exec would close it.
      if (fd == target)
        ::fcntl(fd, F_SETFD, 0);
      else
        ::dup2(fd, target);
    }
    // No handler of ours may run once the mask is emptied; exec would reset
    // them anyway. An ignored signal stays ignored across exec, SIGPIPE
    // above all: a tender must outlive the console daemon that reads its
    // output, writing into nothing meanwhile.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
      struct sigaction current {};
      // Signal numbers that sigaction refuses are passed over.
      if (::sigaction(signal, nullptr, &current) != 0) continue;
      if (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) ::sigaction(signal, &default_action, nullptr);
    }
    sigset_t empty;
    sigemptyset(&empty);
    ::pthread_sigmask(SIG_SETMASK, &empty, nullptr);
    ::execve(path->c_str(), args.data(), environ);
    // Only reached when execve failed. The errno is saved before write can change it, and _exit
    // ends the child without running exit handlers or flushing stdio buffers copied from the
    // parent.
    const int failure = errno;
    std::ignore = ::write(report[1], &failure, sizeof failure);
    ::_exit(127);
  }
  // Saved at once, since the calls that follow may overwrite errno.
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    throw std::system_error(fork_error, std::generic_category(), "create_process");
  }
  // The parent's write end has to be closed by now: while it was open, the read could never see
  // end of file.
  int failure = 0;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // Anything but a full int, normally 0 bytes at end of file, means no exec error was reported. If
  // hold then throws, its code replaces `failure`, and control falls through to the waitpid below.
  if (n != static_cast<ssize_t>(sizeof failure)) {
    try {
      vmm_lwt::hold(pid);
      return pid;
    } catch (const std::system_error& e) {
      // A child that could never be signalled safely is not kept.
      failure = e.code().value();
      ::kill(pid, SIGKILL);
    }
  }
  // Collects the child that failed to exec or was just killed, so that no zombie remains before
  // the throw.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  throw std::system_error(failure, std::generic_category(), "create_process");
}

void close(int fd) {
  // Linux and FreeBSD release the descriptor even when close is interrupted;
  // closing again could only hit a descriptor opened since, so EINTR is done.
  if (::close(fd) != 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "close");
}

// For paths that already have an error to report, or have nothing left to lose by a failing close.
void close_no_err(int fd) { ::close(fd); }

std::unexpected<std::string> file_error(const std::string& path, int code) {
  return error(fmt::format("{}: {}", path, pp_unix_err(code)));
}

// Gives the bare errno instead of text; remove_files uses it to skip an entry without a message.
std::expected<struct stat, int> file_status(const std::string& path) {
  struct stat st{};
  for (;;) {
    if (::stat(path.c_str(), &st) == 0) return st;
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// Reads until read returns 0 rather than trusting a size from stat. A regular file of 150000 bytes
// usually arrives as 65536, 65536 and 18928.
Result<std::string> read_file(const std::string& path) {
  int fd = -1;
  try {
    fd = openfile(path, O_RDONLY | O_CLOEXEC, 0);
  } catch (const std::system_error& e) {
    return file_error(path, e.code().value());
  }
  std::string contents;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close_no_err, which may change errno.
      const int code = errno;
      close_no_err(fd);
      return file_error(path, code);
    }
    contents.append(buffer.data(), static_cast<std::size_t>(n));
  }
  close_no_err(fd);
  return contents;
}

// If write takes 4 of 10 bytes, the view moves on by 4 and the next round offers the other 6. An
// error other than EINTR, EAGAIN included, ends the loop with part of the data possibly written.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Result<void> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return file_error(path, errno);
  return {};
}

Result<std::vector<std::string>> list_directory(const std::string& path) {
  DIR* listing = ::opendir(path.c_str());
  if (listing == nullptr) return file_error(path, errno);
  std::vector<std::string> entries;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing it before each call is what tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.emplace_back(name);
  }
  // Taken before closedir, which may set errno itself.
  const int code = errno;
  ::closedir(listing);
  if (code != 0) return file_error(path, code);
  return entries;
}

// The names are all read before the first removal, so deleting does not disturb the listing. One
// entry that fails does not stop the rest.
void remove_files(const std::string& dir, std::string_view what, mode_t type,
                  const std::function<bool(std::string_view)>& pick) {
  const auto entries = list_directory(dir);
  if (!entries) {
    logs::warn(log_source(), "couldn't look for {}s: {}", what, entries.error());
    return;
  }
  for (const auto& entry : *entries) {
    if (!pick(entry)) continue;
    const std::string path = dir + "/" + entry;
    const auto st = file_status(path);
    // An entry that can't be examined, such as a dangling link or a file already gone, is passed
    // over in silence.
    if (!st || (st->st_mode & S_IFMT) != type) continue;
    if (auto removed = remove_file(path); !removed)
      logs::warn(log_source(), "couldn't remove {} {}", what, removed.error());
    else
      logs::info(log_source(), "removed {} {}", what, path);
  }
}

namespace {

// Gives the file its mode and the data, and syncs it when asked. Returns 0
// or the error code.
int fill(int fd, std::span<const std::string_view> parts, mode_t mode, bool sync) {
  // mkostemp creates the file with mode 0600; fchmod sets exactly `mode`, which the umask does not
  // reduce.
  if (::fchmod(fd, mode) != 0) return errno;
  for (const std::string_view part : parts)
    if (const int code = write_all(fd, part); code != 0) return code;
  return !sync || ::fsync(fd) == 0 ? 0 : errno;
}

}  // namespace

Result<std::string> write_temporary(const std::string& path, std::string_view data, mode_t mode, Atomic_write how) {
  // A single-element array, so the call below picks the overload that takes a span.
  const std::array parts{data};
  return write_temporary(path, parts, mode, how);
}

Result<std::string> write_temporary(const std::string& path, std::span<const std::string_view> parts, mode_t mode,
                                    Atomic_write how) {
  // mkostemp overwrites the X's in place, so this must be a writable copy. "/d/state" with the
  // default suffix becomes something like "/d/state~k3Xw9Q", in the same directory, which lets
  // rename work within one file system.
  std::string temporary = path + std::string(how.temporary_suffix);
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return file_error(path, errno);
  int code = fill(fd, parts, mode, how.sync);
  // The first error wins: a failing close counts only when fill succeeded, and EINTR is no
  // failure, as in close above.
  if (::close(fd) != 0 && code == 0 && errno != EINTR) code = errno;
  if (code != 0) {
    ::unlink(temporary.c_str());
    return file_error(path, code);
  }
  return temporary;
}

Result<void> write_file_atomically(const std::string& path, std::string_view data, mode_t mode, Atomic_write how) {
  const std::string temporary = TRY(write_temporary(path, data, mode, how));
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // Kept before unlink can replace errno; the message should tell why the rename failed.
    const int code = errno;
    ::unlink(temporary.c_str());
    return file_error(path, code);
  }
  return {};
}

Cmd find_bridges_cmd(Host_os os) {
  switch (os) {
    // Lists the members of the interface group "bridge" by name, which is why parse_bridges only
    // trims these lines.
    case Host_os::FreeBSD: return {"ifconfig", "-g", "bridge"};
    // "-o" puts each link on a single line, as parse_bridges expects.
    case Host_os::Linux: return {"ip", "-o", "link", "show", "type", "bridge"};
  }
  throw std::logic_error("unknown Host_os");
}

std::vector<std::string> parse_bridges(Host_os os, const std::vector<std::string>& lines) {
  std::vector<std::string> names;
  for (const auto& line : lines) {
    if (os == Host_os::FreeBSD) {
      names.emplace_back(trim(line));
      continue;
    }
    // "<index>: <name>: <flags> ..."
    const auto first = line.find(':');
    if (first == std::string::npos) {
      logs::err(log_source(), "couldn't find bridge name in {}", line);
      continue;
    }
    // For "3: br0: <UP>" the rest is " br0: <UP>", cut at its next colon to " br0" and trimmed to
    // "br0". Without a second colon, the whole rest is the name.
    const std::string_view rest = std::string_view(line).substr(first + 1);
    names.emplace_back(trim(rest.substr(0, rest.find(':'))));
  }
  return names;
}

Result<std::vector<std::string>> find_bridges() {
  const Host_os os = host_os();
  const auto lines = TRY(run_out_lines(find_bridges_cmd(os)));
  return parse_bridges(os, lines);
}

Result<vmm_core::Policy> root_policy() {
  vmm_core::Policy policy;
  const std::string block_dir = fmt::format("{}/block", dbdir());
  try {
    policy.block = vmm_stubs::vmm_disk_space(block_dir);
  } catch (const std::system_error& e) {
    // Usually a block directory nobody has made yet: name it.
    return error(fmt::format("root policy failed: {}: {}", block_dir, pp_unix_err(e.code().value())));
  }
  try {
    const int cpus = vmm_stubs::vmm_cpu_count();
    policy.memory = vmm_stubs::vmm_memory();
    // Assumes ids run from 0 without gaps: 4 CPUs give the ids 3, 2, 1 and 0.
    for (int id = cpus - 1; id >= 0; --id) policy.cpuids.insert(id);
  } catch (const std::system_error& e) {
    return error(fmt::format("root policy failed: {}", pp_unix_err(e.code().value())));
  }
  const auto bridges = TRY(find_bridges());
  // 2^62 - 1, the largest signed 63-bit integer, standing for no limit.
  policy.unikernels = (std::int64_t{1} << 62) - 1;
  policy.bridges.insert(bridges.begin(), bridges.end());
  return policy;
}

}  // namespace vmm_unix
