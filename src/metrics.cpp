/*
 * Passes each data point to one installed callback, and drops it silently while reporting is off
 * or no callback is set.
 */
#include "metrics.hpp"

namespace metrics {
namespace {

bool reporting = false;

Reporter& reporter() {
  static Reporter r;
  return r;
}

}  // namespace

void set_enabled(bool on) { reporting = on; }
bool enabled() { return reporting; }
void set_reporter(Reporter r) { reporter() = std::move(r); }

void report(const Source& source, const std::vector<Tag>& tags, const std::vector<Field>& fields) {
  if (reporting && reporter()) reporter()(source, tags, fields);
}

}  // namespace metrics
