#pragma once
// The log source of the console daemon.

#include "logs.hpp"

namespace quorvel_console {

inline const logs::Source& log_source() {
  static const logs::Source source("quorvel_console");
  return source;
}

}  // namespace quorvel_console
