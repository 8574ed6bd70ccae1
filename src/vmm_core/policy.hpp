#pragma once
// Resource policies: what may be created at one position of the name tree.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "result.hpp"

namespace vmm_core {

using Int_set = std::set<std::int64_t>;
using String_set = std::set<std::string>;

struct Policy {
  std::int64_t unikernels = 0;
  Int_set cpuids;
  std::int64_t memory = 0;              // MB
  std::optional<std::int64_t> block;    // MB; absent: no block storage
  String_set bridges;

  friend bool operator==(const Policy&, const Policy&) = default;

  // Whether the policy admits anything at all.
  [[nodiscard]] Result<void> usable() const;
  // Whether `sub` fits inside `super`.
  [[nodiscard]] static Result<void> is_smaller(const Policy& super, const Policy& sub);
  // "policy: %d unikernels %a CPUids %u MB memory %a block%s%a"
  static std::string pp(const Policy& policy);
};

}  // namespace vmm_core

template <>
struct fmt::formatter<vmm_core::Policy> : fmt::formatter<std::string_view> {
  auto format(const vmm_core::Policy& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(vmm_core::Policy::pp(p), ctx);
  }
};
