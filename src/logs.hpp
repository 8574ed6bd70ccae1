#pragma once
// Log sources and levels: a thin layer over spdlog that keeps our own level
// names (Debian's spdlog has its names compiled in). Loop thread only.

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace logs {

// Most to least important; a message is reported when its level is at or
// above the threshold.
enum class Level { App, Error, Warning, Info, Debug };

std::string_view level_name(Level level);

// A named origin of log messages (a module or a program).
class Source {
 public:
  explicit Source(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// The source of messages that name no module.
const Source& default_source();

// nullopt silences everything.
void set_level(std::optional<Level> level);
std::optional<Level> level();
bool enabled(Level level);

// Receives every reported message; the default writes to standard output.
using Reporter = std::function<void(const Source&, Level, std::string_view)>;
void set_reporter(Reporter reporter);

// Counts the message, then reports it when its level is enabled.
void message(const Source& source, Level level, std::string_view text);

// Counts a message without reporting it; log() uses it for the messages
// that the threshold hides, so they are never formatted.
void count(Level level);

// Messages logged at these levels so far, hidden ones included (the daemons
// report them as metrics).
std::uint64_t error_count();
std::uint64_t warning_count();

template <typename... Args>
void log(const Source& source, Level level, fmt::format_string<Args...> format,
         Args&&... args) {
  if (enabled(level))
    message(source, level, fmt::format(format, std::forward<Args>(args)...));
  else
    count(level);
}

template <typename... Args>
void app(const Source& s, fmt::format_string<Args...> f, Args&&... a) {
  log(s, Level::App, f, std::forward<Args>(a)...);
}
template <typename... Args>
void err(const Source& s, fmt::format_string<Args...> f, Args&&... a) {
  log(s, Level::Error, f, std::forward<Args>(a)...);
}
template <typename... Args>
void warn(const Source& s, fmt::format_string<Args...> f, Args&&... a) {
  log(s, Level::Warning, f, std::forward<Args>(a)...);
}
template <typename... Args>
void info(const Source& s, fmt::format_string<Args...> f, Args&&... a) {
  log(s, Level::Info, f, std::forward<Args>(a)...);
}
template <typename... Args>
void debug(const Source& s, fmt::format_string<Args...> f, Args&&... a) {
  log(s, Level::Debug, f, std::forward<Args>(a)...);
}

}  // namespace logs
