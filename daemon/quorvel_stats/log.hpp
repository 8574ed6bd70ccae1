#pragma once
// The log source of the statistics daemon.

#include "logs.hpp"

namespace quorvel_stats {

inline const logs::Source& log_source() {
  static const logs::Source source("quorvel_stats");
  return source;
}

}  // namespace quorvel_stats
