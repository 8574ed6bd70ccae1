/*
 * Filters log messages against one process-wide threshold and hands those that pass to a
 * replaceable callback. message() counts before it filters, so hidden errors and warnings still
 * reach the totals. Threshold, counters and callback are unsynchronised.
 */
#include "logs.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace logs {
namespace {

std::optional<Level> threshold = Level::Warning;
std::uint64_t errors = 0;
std::uint64_t warnings = 0;

void report_to_stdout(const Source& source, Level level, std::string_view text) {
  static const auto logger = [] {
    auto l = spdlog::stdout_logger_st("quorvel-stdout");
    l->set_pattern("%v");
    return l;
  }();
  // Every line goes out at spdlog's info level because enabled() has already filtered; at spdlog's
  // debug level its default threshold would drop it.
  if (level == Level::App)
    logger->info("{}", text);
  else
    logger->info("{}: [{}] {}", source.name(), level_name(level), text);
}

Reporter& reporter() {
  static Reporter r = report_to_stdout;
  return r;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::App: return "APP";
    case Level::Error: return "ERROR";
    case Level::Warning: return "WARNING";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
  }
  return "?";
}

const Source& default_source() {
  static const Source source("application");
  return source;
}

void set_level(std::optional<Level> level) { threshold = level; }
std::optional<Level> level() { return threshold; }
// Importance falls as the enum value rises: with the threshold at Warning (2), Error (1) passes
// and Info (3) does not. Without a threshold even App is blocked.
bool enabled(Level level) { return threshold && level <= *threshold; }

void set_reporter(Reporter r) { reporter() = std::move(r); }

void count(Level level) {
  if (level == Level::Error) ++errors;
  if (level == Level::Warning) ++warnings;
}

std::uint64_t error_count() { return errors; }
std::uint64_t warning_count() { return warnings; }

void message(const Source& source, Level level, std::string_view text) {
  count(level);
  if (enabled(level)) reporter()(source, level, text);
}

}  // namespace logs
