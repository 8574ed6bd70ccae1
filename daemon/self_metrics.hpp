#pragma once
// A daemon's own metrics: the latest data of every metric source, sampled
// process figures, and the loop that sends them in Influx line protocol.
// Loop thread only.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "logs.hpp"
#include "metrics.hpp"
#include "quorveld_utils.hpp"

namespace quorveld_utils {

// The log source of the daemons' shared options and metrics reporting.
const logs::Source& log_source();

// One Influx line without timestamp: the measurement, the tag "vm" first,
// then `tags`, a space, the fields and a newline. Empty when no field has a
// value the protocol can carry; tags with an empty value are left out, since
// the protocol has no empty tag values.
std::string influx_line(std::string_view measurement, std::string_view vm, const std::vector<metrics::Tag>& tags,
                        const std::vector<metrics::Field>& fields);

// The latest report of every (source, tags) pair.
class Metrics_cache {
 public:
  void report(const metrics::Source& source, const std::vector<metrics::Tag>& tags,
              const std::vector<metrics::Field>& fields);
  // One influx_line per cached entry.
  std::string influx_lines(std::string_view vm) const;

 private:
  using Tags = std::vector<std::pair<std::string, std::string>>;
  // By source name, then by tags.
  std::map<std::string, std::map<Tags, std::vector<metrics::Field>>> entries_;
};

// Reports the sampled sources: "logs" (errors and warnings logged so far),
// "resource_usage" (getrusage) and, on Linux, "malloc" (the allocator's
// statistics, mallinfo2) and "kinfo_mem" (from /proc/self).
void sample_process_metrics();

// Every `period`: samples, connects to `endpoint` unless connected, and sends
// the cache's lines in one write; a failed connection or write is retried in
// the next period. Never returns.
asio::awaitable<void> report_metrics(std::string vm, Influx_endpoint endpoint, std::shared_ptr<Metrics_cache> cache,
                                     std::chrono::steady_clock::duration period);

}  // namespace quorveld_utils
