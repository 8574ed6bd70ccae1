/*
 * Collects figures about the running process and sends them, with the latest data of other metric
 * sources, to a socket as text lines. The samplers call metrics::report; with the reporter from
 * init_influx installed, the data lands in Metrics_cache, where it replaces the previous fields of
 * the same source and tags. report_metrics drives the cycle: sample, connect if needed, render the
 * whole cache, write, wait. The cache has no lock, so reporting and rendering must stay on one
 * thread.
 */
#include "self_metrics.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <type_traits>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vmm_lwt/chunk.hpp"
#include "vmm_lwt/socket.hpp"

namespace quorveld_utils {
namespace {

// Backslash before each of `special`.
std::string escaped(std::string_view text, std::string_view special) {
  std::string out;
  for (char c : text) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

constexpr std::string_view measurement_special = ", ";
constexpr std::string_view key_special = ",= ";

// The value in line protocol, or nothing for a float it cannot carry.
std::optional<std::string> field_value(const metrics::Value& value) {
  return std::visit(
      [](const auto& v) -> std::optional<std::string> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // Line protocol has no NaN or infinity. Dropping the one field keeps the rest of the
          // line usable.
          if (!std::isfinite(v)) return std::nullopt;
          return fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Inside the quotes only the quote and the backslash need escaping, unlike in keys.
          return fmt::format("\"{}\"", escaped(v, "\"\\"));
        } else {
          // The suffix marks an integer, 42 becoming "42i"; a bare number would be stored as a
          // float.
          return fmt::format("{}i", v);
        }
      },
      value);
}

double seconds_of(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

// A file that cannot be opened and an empty one both give nullopt, since getline fails on either.
std::optional<std::string> first_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  return line;
}

// The fields of /proc/self/stat after the command name: entry k of the
// proc(5) numbering (from 0) is at index k - 2.
std::optional<std::vector<std::string>> proc_stat_fields() {
  const auto line = first_line("/proc/self/stat");
  if (!line) return std::nullopt;
  // The command name stands in parentheses and may itself hold blanks or a ")", so the last ")" is
  // the one that ends it. "7 (a) b) S 1" gives the fields "S" and "1".
  const auto close = line->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(line->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

// All or nothing: one text that stoll rejects, as no number or out of range, voids the whole list,
// so positions in the result match those in `texts`.
std::optional<std::vector<std::int64_t>> numbers(const std::vector<std::string>& texts) {
  std::vector<std::int64_t> out;
  for (const std::string& text : texts) {
    try {
      out.push_back(std::stoll(text));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return out;
}

void sample_logs() {
  // A local static: built on the first sample, then the same object serves each later report.
  static const metrics::Source source("logs", "log messages by level", {});
  metrics::report(source, {},
                  {{"errors", static_cast<std::int64_t>(logs::error_count())},
                   {"warnings", static_cast<std::int64_t>(logs::warning_count())}});
}

void sample_resource_usage() {
  static const metrics::Source source("resource_usage", "resource usage of the process", {});
  rusage usage{};
  // Without a new report the cache keeps the figures of the last successful sample.
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return;
  const auto n = [](long value) { return static_cast<std::int64_t>(value); };
  metrics::report(source, {},
                  {{"utime", seconds_of(usage.ru_utime)},
                   {"stime", seconds_of(usage.ru_stime)},
                   {"maxrss", n(usage.ru_maxrss)},
                   {"ixrss", n(usage.ru_ixrss)},
                   {"idrss", n(usage.ru_idrss)},
                   {"isrss", n(usage.ru_isrss)},
                   {"minflt", n(usage.ru_minflt)},
                   {"majflt", n(usage.ru_majflt)},
                   {"nswap", n(usage.ru_nswap)},
                   {"inblock", n(usage.ru_inblock)},
                   {"oublock", n(usage.ru_oublock)},
                   {"msgsnd", n(usage.ru_msgsnd)},
                   {"msgrcv", n(usage.ru_msgrcv)},
                   {"nsignals", n(usage.ru_nsignals)},
                   {"nvcsw", n(usage.ru_nvcsw)},
                   {"nivcsw", n(usage.ru_nivcsw)}});
}

#ifdef __linux__
// The allocator's own statistics (glibc), field by field: the whole of what
// it tells about the process's heap.
void sample_malloc() {
  static const metrics::Source source("malloc", "statistics of the memory allocator", {});
  // The counters are size_t; `n` turns them into the signed 64-bit integers that the other
  // samplers report too.
  const struct mallinfo2 info = ::mallinfo2();
  const auto n = [](std::size_t value) { return static_cast<std::int64_t>(value); };
  metrics::report(source, {},
                  {{"arena", n(info.arena)},
                   {"ordblks", n(info.ordblks)},
                   {"smblks", n(info.smblks)},
                   {"hblks", n(info.hblks)},
                   {"hblkhd", n(info.hblkhd)},
                   {"usmblks", n(info.usmblks)},
                   {"fsmblks", n(info.fsmblks)},
                   {"uordblks", n(info.uordblks)},
                   {"fordblks", n(info.fordblks)},
                   {"keepcost", n(info.keepcost)}});
}

// vsize in bytes; rss, tsize and dsize in pages; runtime (CPU time) in
// microseconds; uptime in seconds. Skipped when /proc cannot be read.
void sample_kinfo_mem() {
  static const metrics::Source source("kinfo_mem", "memory figures of the process", {});
  const auto stat_texts = proc_stat_fields();
  const auto statm_line = first_line("/proc/self/statm");
  // The keyword is needed because the function stat hides the type of the same name.
  struct stat started {};
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // 22 fields are required because entry 23, the last one used, is at index 21.
  if (!stat_texts || stat_texts->size() < 22 || !statm_line || ::stat("/proc/self", &started) != 0 || ticks <= 0)
    return;
  std::istringstream statm_in(*statm_line);
  std::vector<std::string> statm_texts;
  for (std::string field; statm_in >> field;) statm_texts.push_back(field);
  // Only this slice is converted. The first field is the state letter, and the resident set limit
  // just after the slice can exceed a signed 64-bit number; either would make numbers() fail.
  const auto stat = numbers(std::vector<std::string>(stat_texts->begin() + 11, stat_texts->begin() + 22));  // entries 13 to 23
  const auto statm = numbers(statm_texts);
  if (!stat || !statm || statm->size() < 6) return;
  // Takes proc(5) entries 13 to 23 only: entry 13 is at index 0, entry 23 at index 10.
  const auto entry = [&stat](std::size_t k) { return (*stat)[k - 13]; };
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The change time of /proc/self serves as the start. Uptime is measured from it with the system
  // clock, so a clock adjustment shows in the figure.
  const double start = static_cast<double>(started.st_ctim.tv_sec) + static_cast<double>(started.st_ctim.tv_nsec) / 1e9;
  // For the runtime, 150 ticks at 100 per second give 150 * 1000000 / 100 = 1500000 microseconds.
  // Multiplying first keeps the part of a second that an integer division would drop.
  metrics::report(source, {},
                  {{"vsize", entry(22)},
                   {"rss", entry(23)},
                   {"tsize", (*statm)[3]},
                   {"dsize", (*statm)[5]},
                   {"runtime", (entry(13) + entry(14)) * 1000000 / ticks},
                   {"uptime", std::chrono::duration<double>(now).count() - start}});
}
#endif

}  // namespace

// Being a local static, the source exists from the first call on, whatever the order in which
// globals are initialised.
const logs::Source& log_source() {
  static const logs::Source source("quorveld_utils");
  return source;
}

std::string influx_line(std::string_view measurement, std::string_view vm, const std::vector<metrics::Tag>& tags,
                        const std::vector<metrics::Field>& fields) {
  // The fields are rendered first because they decide whether there is a line at all. Measurement
  // "logs", vm "d1" and the integer field errors = 2 give "logs,vm=d1 errors=2i" and a newline.
  std::string field_text;
  for (const metrics::Field& field : fields) {
    const auto value = field_value(field.value);
    if (!value) continue;
    // Tests the text and not the position, so a skipped first field leaves no leading comma.
    if (!field_text.empty()) field_text += ',';
    fmt::format_to(std::back_inserter(field_text), "{}={}", escaped(field.key, key_special), *value);
  }
  if (field_text.empty()) return {};
  std::string line = escaped(measurement, measurement_special);
  const auto add_tag = [&line](std::string_view key, std::string_view value) {
    if (!value.empty())
      fmt::format_to(std::back_inserter(line), ",{}={}", escaped(key, key_special), escaped(value, key_special));
  };
  add_tag("vm", vm);
  for (const metrics::Tag& tag : tags) add_tag(tag.key, tag.value);
  return line + " " + field_text + "\n";
}

void Metrics_cache::report(const metrics::Source& source, const std::vector<metrics::Tag>& tags,
                           const std::vector<metrics::Field>& fields) {
  // The key owns copies of the tags in the order given; the same tags in another order make a
  // separate entry.
  Tags key;
  for (const metrics::Tag& tag : tags) key.emplace_back(tag.key, tag.value);
  // Entries are replaced but not removed, so a source that falls silent is sent again with its
  // last fields each period.
  entries_[source.name()][std::move(key)] = fields;
}

std::string Metrics_cache::influx_lines(std::string_view vm) const {
  std::string out;
  for (const auto& [name, by_tags] : entries_) {
    for (const auto& [key, fields] : by_tags) {
      std::vector<metrics::Tag> tags;
      // The stored pairs are turned back into metrics::Tag, which influx_line takes. Maps iterate
      // in key order, so lines come out sorted by source name, then tags.
      for (const auto& [tag, value] : key) tags.push_back({tag, value});
      out += influx_line(name, vm, tags, fields);
    }
  }
  return out;
}

void sample_process_metrics() {
  sample_logs();
  sample_resource_usage();
#ifdef __linux__
  sample_malloc();
  sample_kinfo_mem();
#endif
}

// The parameters are taken by value so that the coroutine frame owns them while it is suspended,
// after the caller has returned.
asio::awaitable<void> report_metrics(std::string vm, Influx_endpoint endpoint, std::shared_ptr<Metrics_cache> cache,
                                     std::chrono::steady_clock::duration period) {
  const vmm_lwt::Sockaddr address = vmm_lwt::Inet_address{endpoint.address, endpoint.port};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<vmm_lwt::Socket> connection;
  for (;;) {
    // The period runs while connecting and sending.
    timer.expires_after(period);
    // Sampling precedes rendering so that the lines carry this period's figures; it happens even
    // while there is no connection.
    sample_process_metrics();
    if (!connection) {
      connection = co_await vmm_lwt::connect(address);
      if (!connection) logs::err(log_source(), "connection failure to stats");
    }
    if (connection) {
      // A named local, so the bytes stay alive while the write is suspended.
      const std::string lines = cache->influx_lines(vm);
      if (!co_await vmm_lwt::write_raw(*connection, lines)) {
        logs::warn(log_source(), "error on stats write");
        // An empty `connection` makes the next round connect anew. The failed text is not kept;
        // that round renders the cache again.
        connection.reset();
      }
    }
    // If connecting and sending outlasted the period, the timer has already expired and the next
    // round starts at once.
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace quorveld_utils
