/*
 * Checks a policy on its own and against the policy above it, and prints policies for logs and
 * messages. Both checks stop at the first violated rule and return its message, so the order of
 * the tests determines which of several problems is reported.
 */
#include "vmm_core/policy.hpp"

#include <algorithm>
#include <iterator>

namespace vmm_core {

// Memory of 16 fails and 17 passes. A block limit of 0 passes, and an empty bridge set is not an
// error.
Result<void> Policy::usable() const {
  if (unikernels <= 0) return error("Unusable policy with no unikernels");
  if (cpuids.empty()) return error("Unusable policy with no CPUids");
  if (memory <= 16) return error(fmt::format("Unusable policy with memory {} MB <= 16 MB", memory));
  if (block && *block < 0) return error(fmt::format("Unusable policy with block {} MB < 0 MB", *block));
  return {};
}

// Equal policies pass: the numeric tests reject only a smaller limit above, and the set tests
// accept equal sets.
Result<void> Policy::is_smaller(const Policy& super, const Policy& sub) {
  if (super.unikernels < sub.unikernels)
    return error(fmt::format("policy above allows {} unikernels, which is fewer than {}", super.unikernels,
                             sub.unikernels));
  if (super.memory < sub.memory)
    return error(fmt::format("policy above allows {} MB memory, which is fewer than {} MB", super.memory,
                             sub.memory));
  Int_set missing;
  // Needs both ranges sorted, which std::set provides. With CPUs 0, 1, 2 below and 0, 1 above,
  // missing becomes 2.
  std::set_difference(sub.cpuids.begin(), sub.cpuids.end(), super.cpuids.begin(), super.cpuids.end(),
                      std::inserter(missing, missing.end()));
  if (!missing.empty())
    return error(fmt::format("policy above does not allow CPUids {}", fmt::join(missing, ", ")));
  if (!std::includes(super.bridges.begin(), super.bridges.end(), sub.bridges.begin(), sub.bridges.end()))
    return error(fmt::format("policy above allows bridge(s) {}, which is not a superset of {}",
                             fmt::join(super.bridges, ", "), fmt::join(sub.bridges, ", ")));
  // Any block storage below, even 0 MB, needs block storage above.
  if (sub.block && (!super.block || *super.block < *sub.block))
    return error(fmt::format("policy above allows {} MB block storage, which is fewer than {} MB",
                             super.block.value_or(0), *sub.block));
  return {};
}

// Only memory is cast to unsigned: -1 there would print as 18446744073709551615, while unikernels
// and block keep their sign.
std::string Policy::pp(const Policy& policy) {
  const std::string block = policy.block ? fmt::format("{} MB", *policy.block) : "no";
  const std::string bridges =
      policy.bridges.empty() ? "" : fmt::format(", bridges: {}", fmt::join(policy.bridges, ", "));
  return fmt::format("policy: {} unikernels {} CPUids {} MB memory {} block{}", policy.unikernels,
                     fmt::join(policy.cpuids, ","), static_cast<std::uint64_t>(policy.memory), block,
                     bridges);
}

}  // namespace vmm_core
