#pragma once
// The log source of the daemon's command logic.

#include "logs.hpp"

namespace vmm_vmmd {

inline const logs::Source& log_source() {
  static const logs::Source source("vmm_vmmd");
  return source;
}

}  // namespace vmm_vmmd
