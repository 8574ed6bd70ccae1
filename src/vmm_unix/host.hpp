#pragma once
// The host the operations of vmm_unix act on: its system, the commands they
// need, descriptors and processes, the host's bridges and the root policy.
// Loop thread only.

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"
#include "vmm_core/policy.hpp"
#include "vmm_unix.hpp"

namespace vmm_unix {

// The systems whose host commands we know.
enum class Host_os { FreeBSD, Linux };

// "FreeBSD" or "Linux"; anything else throws std::invalid_argument
// "OS %s not supported".
Host_os host_os_of_string(std::string_view text);

// The host's system by `uname -s`, determined by the first call that
// succeeds and kept for the process. Throws as host_os_of_string, or
// std::runtime_error with the command runner's text when uname fails.
Host_os host_os();

// The programs that quorveld needs beside uname, in the order they are
// checked.
std::vector<std::string> host_commands(Host_os os);

// Looks up uname and then host_commands(host_os()) in PATH without running
// them; the first one missing gives "%s: no such command in %s" (the
// program and the search path).
[[nodiscard]] Result<void> check_commands();

// The system's message for an error code.
std::string pp_unix_err(int code);

// open(2), retried while interrupted. Throws std::system_error.
int openfile(const std::string& path, int flags, mode_t mode);

// openfile with close-on-exec added and mode 0644 for a created file;
// "%s: %s" (path, system message) on failure.
[[nodiscard]] Result<int> fd_for_file(int flags, const std::string& path);

// Starts `program` (looked up in PATH) with `argv`, `fd` as its standard
// input, output and error, an empty signal mask, and the signals ignored
// here (SIGPIPE in the daemons) still ignored. On Linux the
// child is killed when the calling thread ends, so call it from the event
// loop's thread. The child is held (vmm_lwt::hold) until vmm_lwt::waitpid
// collects its exit. Throws std::system_error. Returns the child's process
// id.
pid_t create_process(const std::string& program, const std::vector<std::string>& argv, int fd);

// Throws std::system_error on failure.
void close(int fd);
void close_no_err(int fd);

// A descriptor closed on every way out, including the destruction of a
// suspended coroutine when its loop goes away; -1 holds nothing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  // Closes the held descriptor, ignoring errors, and holds `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) close_no_err(fd_);
    fd_ = fd;
  }
  // Closes the held descriptor; throws std::system_error, as close.
  void close() { vmm_unix::close(std::exchange(fd_, -1)); }

 private:
  int fd_ = -1;
};

// "%s: %s", the path and the system's message.
std::unexpected<std::string> file_error(const std::string& path, int code);
// stat(2), links followed, retried while interrupted; the error code on
// failure, for the caller to word.
[[nodiscard]] std::expected<struct stat, int> file_status(const std::string& path);
// The whole file; "%s: %s" (path, system message) on failure.
[[nodiscard]] Result<std::string> read_file(const std::string& path);
// Writes all of `data`, through interrupted and partial writes; returns 0 or
// the error code.
[[nodiscard]] int write_all(int fd, std::string_view data);
// Deletes the file at `path`; a missing one is no error. "%s: %s" (path,
// system message) on failure.
[[nodiscard]] Result<void> remove_file(const std::string& path);

// The names in the directory, "." and ".." left out, in directory order;
// "%s: %s" (path, system message) on failure.
[[nodiscard]] Result<std::vector<std::string>> list_directory(const std::string& path);

// Deletes the entries of `dir` that `pick` chooses and whose file (links
// followed) is of `type` (S_IFREG, S_IFIFO), logging each removal, and as a
// warning each failure, with `what` naming such a file ("unused image").
void remove_files(const std::string& dir, std::string_view what, mode_t type,
                  const std::function<bool(std::string_view)>& pick);

// How write_file_atomically makes its temporary file.
struct Atomic_write {
  // Appended to `path` for the temporary's name; a mkostemp template.
  std::string_view temporary_suffix = "~XXXXXX";
  // Whether the data reach the disk before the rename.
  bool sync = true;
};
// Writes `data` with `mode` to a fresh file beside `path`, named as `how`
// says, and gives its path, for the caller to rename. Nothing is left behind
// on failure; "%s: %s" (path, system message).
[[nodiscard]] Result<std::string> write_temporary(const std::string& path, std::string_view data, mode_t mode,
                                                  Atomic_write how = {});
// As above, the data being `parts` in order.
[[nodiscard]] Result<std::string> write_temporary(const std::string& path, std::span<const std::string_view> parts,
                                                  mode_t mode, Atomic_write how = {});
// Writes `data` with `mode` to a fresh file beside `path` and renames it over
// `path`: a reader sees the old file or the whole new one, and, when synced,
// so does a reader after a crash. Nothing is left behind on failure; "%s: %s"
// (path, system message).
[[nodiscard]] Result<void> write_file_atomically(const std::string& path, std::string_view data, mode_t mode,
                                                 Atomic_write how = {});

Cmd find_bridges_cmd(Host_os os);

// The bridge names in the output lines of find_bridges_cmd(os). A Linux line
// without ":" is logged and skipped.
std::vector<std::string> parse_bridges(Host_os os, const std::vector<std::string>& lines);

// The host's bridges, in no particular order.
[[nodiscard]] Result<std::vector<std::string>> find_bridges();

// Everything this host offers: unlimited unikernels, every online CPU, the
// physical memory, the size of the file system holding <dbdir>/block and
// every bridge. A failing host figure gives "root policy failed: %s", the
// size of the block directory "root policy failed: <dir>: %s".
[[nodiscard]] Result<vmm_core::Policy> root_policy();

}  // namespace vmm_unix
