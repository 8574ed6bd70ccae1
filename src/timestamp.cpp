#include "timestamp.hpp"

#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

Timestamp timestamp_now() { return std::chrono::floor<Timestamp::duration>(std::chrono::system_clock::now()); }

std::string rfc3339(Timestamp t) {
  // floor, not a cast: a cast rounds instants before 1970 towards the epoch.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (gmtime_r(&time, &tm) == nullptr) throw std::out_of_range("time outside the calendar");
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}-00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}
