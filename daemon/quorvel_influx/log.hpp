#pragma once
// The log source of the Influx exporter.

#include "logs.hpp"

namespace quorvel_influx {

inline const logs::Source& log_source() {
  static const logs::Source source("quorvel_influx");
  return source;
}

}  // namespace quorvel_influx
