#pragma once
// The log source of the event-loop I/O module.

#include "logs.hpp"

namespace vmm_lwt {

inline const logs::Source& log_source() {
  static const logs::Source source("vmm_lwt");
  return source;
}

}  // namespace vmm_lwt
