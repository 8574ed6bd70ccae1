// A process's figures from its /proc entries, in the records that FreeBSD's
// process sysctl fills. What Linux does not count is 0.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "quorvel_stats_pure.hpp"

namespace quorvel_stats_pure {
namespace {

// Closes a descriptor on every path.
class File {
 public:
  // A failed open leaves -1 here, which is_open reports and the destructor skips. O_CLOEXEC keeps
  // the descriptor out of programs started meanwhile.
  explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  // A copy would close the same descriptor a second time.
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool is_open() const { return fd_ >= 0; }

  // Appends the next bytes to `out`: how many, 0 at the end, -1 on failure.
  ssize_t read_into(std::string& out) {
    // Most entries fit in one read of this size.
    constexpr std::size_t chunk = 4096;
    const std::size_t had = out.size();
    // The string grows first so that read can write straight into it. Afterwards it is cut back to
    // the bytes that arrived; a failed read counts as 0 bytes, so `out` gets its earlier length
    // back.
    out.resize(had + chunk);
    ssize_t n = 0;
    do n = ::read(fd_, out.data() + had, chunk);
    while (n < 0 && errno == EINTR);
    out.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    return n;
  }

 private:
  int fd_;
};

// Empty pieces are kept, so positions stay meaningful: "a  b" split at blanks gives "a", "" and
// "b". The result has at least one piece, even for an empty text.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    pieces.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f";
  const std::size_t first = text.find_first_not_of(blanks);
  // Without this return, substr would throw for a text of blanks alone.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string process_dir(std::int64_t pid) { return host().proc_root + "/" + std::to_string(pid); }

const std::string unparsable_stat = "unable to parse /proc/<pid>/stat";
const std::string short_stat = "couldn't read /proc/<pid>/stat";
const std::string unparsable_status = "error parsing /proc/<pid>/status";

}  // namespace

Result<std::string> string_of_file(const std::string& path) {
  const auto failure = [&path] { return error(fmt::format("Error reading file \"{}\"", path)); };
  File file(path);
  if (!file.is_open()) return failure();
  std::string text;
  std::size_t searched = 0;
  for (;;) {
    const ssize_t n = file.read_into(text);
    if (n < 0) return failure();
    // The search resumes where the last read ended, as the bytes before are known to hold no
    // newline. What was read beyond the newline is dropped.
    if (const std::size_t newline = text.find('\n', searched); newline != std::string::npos) {
      text.resize(newline);
      return text;
    }
    if (n == 0) break;
    searched = text.size();
  }
  // A last line without its newline still counts; an empty file has none.
  if (text.empty()) return failure();
  return text;
}

// The command may itself hold blanks and parentheses, so it reaches from the first "(" to the last
// ")", and only the rest is split. "42 (a) b) S 1" gives "42", "a) b", "S" and "1".
Result<std::vector<std::string>> parse_proc_stat(std::string_view line) {
  const std::size_t open = line.find('(');
  const std::size_t close = line.rfind(')');
  // These tests keep the offsets below in range: `open - 1` would wrap around at 0, and substr
  // throws when it starts past the end of the line.
  if (open == std::string_view::npos || close == std::string_view::npos || open == 0 || close < open ||
      close + 2 > line.size())
    return error(unparsable_stat);
  std::vector<std::string> fields;
  fields.emplace_back(line.substr(0, open - 1));
  fields.emplace_back(line.substr(open + 1, close - open - 1));
  for (std::string& field : split(line.substr(close + 2), ' ')) fields.push_back(std::move(field));
  return fields;
}

Result<Status> read_proc_status(std::int64_t pid) {
  File file(process_dir(pid) + "/status");
  std::string text;
  // The 1 only starts the loop below; -1 sends a file that did not open to the same error as a
  // failed read.
  ssize_t n = file.is_open() ? 1 : -1;
  while (n > 0) n = file.read_into(text);
  if (n < 0) return error(fmt::format("error reading file /proc/{}/status", pid));
  Status status;
  // The text after the last newline is a line only when it is not empty.
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      status.emplace_back(line, "");
    else
      status.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
  }
  return status;
}

Result<std::int64_t> i64(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "12 kB" stops at the blank and fails, as do a leading blank,
  // a plus sign and a value beyond 64 bits.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return error("couldn't parse integer");
  return value;
}

Result<std::int64_t> assoc_i64(const Status& status, std::string_view key) {
  for (const auto& [k, v] : status) {
    if (k != key) continue;
    const Result<std::int64_t> value = i64(v);
    // The first pair with the key decides. A value that is no integer gives the same error as a
    // missing key.
    if (!value) break;
    return *value;
  }
  return error(unparsable_status);
}

vmm_core::Timeval time_of_int64(std::int64_t ticks, std::int64_t rate) {
  // 250 ticks at 100 per second give 2 seconds and 50 * 1000000 / 100 = 500000 microseconds. Only
  // the remainder is multiplied, which keeps the product small.
  return {ticks / rate, (ticks % rate) * 1000000 / rate};
}

Result<std::pair<vmm_core::Rusage, vmm_core::Kinfo_mem>> linux_rusage(std::int64_t pid) {
  const std::string dir = process_dir(pid);
  struct ::stat info {};
  if (::stat(dir.c_str(), &info) != 0) {
    if (errno == ENOENT) return error("failed to stat process");
    return error(fmt::format("failed to stat process: {}", std::strerror(errno)));
  }
  // The start is the change time of the process's directory, with nanoseconds cut to microseconds.
  const vmm_core::Timeval start{info.st_ctim.tv_sec, info.st_ctim.tv_nsec / 1000};

  // Each TRY leaves with the first error, so a process that ends between these reads yields an
  // error and no partial figures.
  const std::string stat_line = TRY(string_of_file(dir + "/stat"));
  const std::vector<std::string> stat = TRY(parse_proc_stat(stat_line));
  const std::vector<std::string> statm = split(TRY(string_of_file(dir + "/statm")), ' ');
  const Status status = TRY(read_proc_status(pid));
  // This check must stay ahead of the indexing below, which goes up to stat[35] and statm[5].
  if (stat.size() < 52 || statm.size() < 7) return error(short_stat);

  vmm_core::Rusage usage;
  // Indexes count from 0, so stat[9] is the tenth field of the line. The pid and the command take
  // 0 and 1.
  usage.minflt = TRY(i64(stat[9]));
  usage.majflt = TRY(i64(stat[11]));
  const std::int64_t utime = TRY(i64(stat[13]));
  const std::int64_t stime = TRY(i64(stat[14]));

  const Binding_result<std::int64_t> rate = host().clock_tick();
  if (!rate) return error("clock tick unavailable: " + quorvel_stats_stubs::describe(rate.error()));
  // The rate divides below, and time_of_int64 requires it to be positive.
  if (*rate <= 0) return error(fmt::format("clock tick unavailable: {} ticks per second", *rate));
  // The run time is user plus system time in microseconds: 150 and 50 ticks at 100 per second give
  // 2000000.
  vmm_core::Kinfo_mem mem;
  // In 128 bits, so that no tick count a file may hold overflows on the way.
  mem.runtime = static_cast<std::int64_t>((static_cast<__int128>(utime) + stime) * 1000000 / *rate);
  usage.utime = time_of_int64(utime, *rate);
  usage.stime = time_of_int64(stime, *rate);

  // The sizes are passed on in the kernel's own units: vsize is in bytes, while rss and the statm
  // figures are in pages.
  mem.vsize = TRY(i64(stat[22]));
  mem.rss = TRY(i64(stat[23]));
  usage.nswap = TRY(i64(stat[35]));
  mem.tsize = TRY(i64(statm[3]));
  mem.dsize = TRY(i64(statm[5]));
  // statm has no stack figure of its own: data includes the stack.
  mem.ssize = TRY(i64(statm[5]));
  usage.nvcsw = TRY(assoc_i64(status, "voluntary_ctxt_switches"));
  usage.nivcsw = TRY(assoc_i64(status, "nonvoluntary_ctxt_switches"));
  // The current resident size is reported here, not a peak.
  usage.maxrss = mem.rss;
  mem.start = start;
  return std::pair{usage, mem};
}

}  // namespace quorvel_stats_pure
