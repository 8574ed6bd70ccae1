#pragma once
// The TLS endpoint's log source, and how its logs name what connections
// hold.

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "logs.hpp"
#include "shares.hpp"

namespace quorvel_tls_endpoint {

inline const logs::Source& log_source() {
  static const logs::Source source("quorvel_tls_endpoint");
  return source;
}

inline std::string pp_tenant(const std::string& tenant) {
  return tenant.empty() ? std::string("the operator") : fmt::format("tenant {}", tenant);
}

// What connections hold in all and of `tenant`, for logs.
inline std::string pp_held(const shares::Shares& memory, const std::string& tenant) {
  return fmt::format("connections hold {} bytes, {} of them of {}", memory.total(), memory.held(tenant),
                     pp_tenant(tenant));
}

inline std::string pp_duration(std::chrono::steady_clock::duration duration) {
  return fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

}  // namespace quorvel_tls_endpoint
