#pragma once
// The client's own file access: reading inputs whole, and creating output
// files that must not exist yet. Downloads go to predictable names in a
// shared temporary directory and the client often runs as root, so an
// output file is never opened through a symbolic link nor reused.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "interrupt.hpp"
#include "result.hpp"

namespace quorvel_client {

// "<what> <path>: <system message of code>", as the errors below read.
std::string file_error(std::string_view what, const std::string& path, int code);

// The whole contents of `path`, or "<path>: <system message>".
[[nodiscard]] Result<std::string> read_file(const std::string& path);

// read_file for a file that may be large: a regular file larger than `limit`
// bytes is refused before it is read, a smaller one is read into one buffer
// of its size; a pipe is refused once it gives more than `limit` bytes.
// Error: "<path> is larger than <limit> bytes", or those of read_file.
[[nodiscard]] Result<std::string> read_file(const std::string& path, std::size_t limit);

// The whole regular file at `path`, nothing when there is none; a symbolic
// link or anything else at the path is refused. For files that others may
// plant in a shared directory, such as private keys.
[[nodiscard]] Result<std::optional<std::string>> read_regular_file(const std::string& path);

// An output file written under a temporary name beside `path`; it takes
// its name only once complete (publish), so a failed, cut-off or
// interrupted write leaves nothing, partial or empty, at `path` or beside
// it. Nothing is ever replaced at `path`, not even a symbolic link, unless
// made to replace it. The temporary is deleted when this goes unpublished,
// and by an interruption of the run (interrupt.hpp) until it is published.
class New_file {
 public:
  // Refuses when something is at `path` already; `mode` before the umask.
  [[nodiscard]] static Result<New_file> create(std::string path, mode_t mode = 0644);
  // A file that replaces whatever is at `path`, a symbolic link included.
  [[nodiscard]] static Result<New_file> replacing(std::string path, mode_t mode = 0644);
  New_file(New_file&& other) noexcept;
  New_file& operator=(New_file&&) = delete;
  ~New_file();

  const std::string& path() const { return path_; }
  // The temporary's descriptor, which the caller closes; once only.
  int release_fd();
  // Gives the written temporary its name. Error: "create <path>: <system
  // message>", also when something took the name meanwhile (unless made to
  // replace it).
  [[nodiscard]] Result<void> publish();

 private:
  static Result<New_file> beside(std::string path, mode_t mode, bool replace);
  New_file(std::string path, std::string temporary, Held_temporary held, int fd, bool replace);
  std::string path_;
  std::string temporary_;  // empty once published
  Held_temporary held_;
  int fd_;  // -1 once released
  bool replace_;
};

// Writes all of `data` to a New_file at `path`, closes and publishes it.
[[nodiscard]] Result<void> write_new_file(const std::string& path, std::string_view data, mode_t mode = 0644);

// Replaces `path` with a file of `data` (mode 0644 before the umask) through
// a temporary file and a rename, so that a symbolic link at the path is
// replaced, never followed.
[[nodiscard]] Result<void> replace_file(const std::string& path, std::string_view data);

// Appends `text` to `path`, creating it with mode 0644 before the umask; an
// interruption waits until the text is whole.
[[nodiscard]] Result<void> append(const std::string& path, std::string_view text);

}  // namespace quorvel_client
