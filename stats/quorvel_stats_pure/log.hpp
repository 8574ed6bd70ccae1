#pragma once
// The log source of the statistics state.

#include "logs.hpp"

namespace quorvel_stats_pure {

inline const logs::Source& log_source() {
  static const logs::Source source("quorvel_stats_pure");
  return source;
}

}  // namespace quorvel_stats_pure
