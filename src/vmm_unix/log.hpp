#pragma once
// The log source of the host operations.

#include "logs.hpp"

namespace vmm_unix {

inline const logs::Source& log_source() {
  static const logs::Source source("vmm_unix");
  return source;
}

}  // namespace vmm_unix
