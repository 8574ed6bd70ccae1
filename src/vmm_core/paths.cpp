/*
 * Holds the process-wide temporary directory, builds socket paths from it, and counts connections
 * for the metrics. Socket paths are built anew at each call, so a string obtained before
 * set_tmpdir keeps the old directory.
 */
#include "vmm_core/paths.hpp"

#include <utility>

namespace vmm_core {
namespace {

std::string& tmpdir_value() {
  static std::string dir = "/nonexisting";
  return dir;
}

}  // namespace

const std::string& tmpdir() { return tmpdir_value(); }

void set_tmpdir(std::string dir) { tmpdir_value() = std::move(dir); }

std::string_view service_base(Service service) {
  switch (service) {
    case Service::Vmmd: return "vmmd";
    case Service::Console: return "console";
    case Service::Stats: return "stat";
  }
  return "?";
}

std::string socket_path(Service service) {
  return tmpdir() + "/util/" + std::string(service_base(service)) + ".sock";
}

std::string pp_socket(Service service) { return "socket: " + socket_path(service); }

Connection_counter::Connection_counter(std::string kind)
    : source_("connections", "connection statistics", {"kind"}), kind_(std::move(kind)) {}

// The counts are kept even while metrics are disabled, so the first report after enabling them
// includes earlier events. Two opens and one close leave active at 1 and total at 2.
void Connection_counter::operator()(Event event) {
  switch (event) {
    case Event::Open:
      ++active_;
      ++total_;
      break;
    case Event::Close:
      --active_;
      break;
  }
  if (metrics::enabled())
    metrics::report(source_, {{"kind", kind_}}, {{"active", active_}, {"total", total_}});
}

Connection_counter conn_metrics(std::string kind) { return Connection_counter(std::move(kind)); }

}  // namespace vmm_core
