#pragma once
// The log source of the client.

#include "logs.hpp"

namespace quorvel_client {

inline const logs::Source& log_source() {
  static const logs::Source source("quorvel-client");
  return source;
}

}  // namespace quorvel_client
