#pragma once
// Helpers shared by the parts of the command logic.

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "result.hpp"
#include "vmm_core/name.hpp"
#include "vmm_core/unikernel.hpp"
#include "vmm_resources.hpp"
#include "vmm_trie.hpp"
#include "vmm_unix/unikernel.hpp"
#include "vmm_vmmd.hpp"

namespace vmm_vmmd::detail {

[[nodiscard]] inline Result<void> check_level(std::int64_t level) {
  if (level < 0 || level > 9) return error(fmt::format("Invalid level of compression: {}", level));
  return {};
}

// A unikernel or block device is named by a label at the end of its path.
// The path-only name a:b: shares its trie node with a:b, the object one
// level above that path, and would act on it.
[[nodiscard]] inline Result<void> check_object_name(const vmm_core::Name& name) {
  if (!name.name()) return error("path used instead of name");
  return {};
}

// A negative figure would lower the memory counted against a policy, and
// so buy room for others under it. Stored configurations are re-created
// as they are.
[[nodiscard]] inline Result<void> check_memory(const vmm_core::Unikernel_config& config) {
  if (config.memory < 0)
    return error(fmt::format("memory of {} MB is not allowed: a unikernel's memory is 0 MB or more", config.memory));
  return {};
}

// A command fails with `refusal` and the reason, and so changes nothing,
// unless the state file holds its change `next`: the next start would undo
// a change that it lacks.
[[nodiscard]] inline Result<void> stored_or(const std::string& refusal, const Vmmd_state& next) {
  if (auto stored = store_state(next); !stored) return error(refusal + ", " + stored.error());
  return {};
}

// SIGTERM to a unikernel that is being replaced or shut down; a process that
// has gone already is reported by its exit watcher anyway.
inline void terminate_quietly(const vmm_core::Unikernel& unikernel) {
  try {
    vmm_unix::destroy(unikernel);
  } catch (const std::system_error&) {
  }
}

// Every entry at and below `path`, named relative to it, in the reverse of
// the fold's visiting order: the entry at `path` itself first.
template <typename T>
std::vector<std::pair<vmm_core::Name, T>> listing_below(const vmm_trie::Trie<T>& trie,
                                                        const vmm_core::Path& path) {
  auto entries = trie.fold(
      path,
      [](const vmm_core::Name& name, const T& value, std::vector<std::pair<vmm_core::Name, T>> acc) {
        acc.emplace_back(name, value);
        return acc;
      },
      std::vector<std::pair<vmm_core::Name, T>>{});
  return {std::make_move_iterator(entries.rbegin()), std::make_move_iterator(entries.rend())};
}

// The unikernels or block devices below `path`, as listing_below. The entry
// at the path's own node is left out: it is named by the path's last label
// and lies one level up.
template <typename T>
std::vector<std::pair<vmm_core::Name, T>> objects_below(const vmm_trie::Trie<T>& trie, const vmm_core::Path& path) {
  auto entries = listing_below(trie, path);
  std::erase_if(entries, [](const auto& entry) { return entry.first.is_root(); });
  return entries;
}

// The full name of an entry named `relative` below `path`.
inline vmm_core::Name below(const vmm_core::Path& path, const vmm_core::Name& relative) {
  auto labels = path.to_labels();
  for (const auto& label : relative.path().to_labels()) labels.push_back(label);
  auto full = vmm_core::Path::of_labels(std::move(labels));
  if (!relative.name()) return vmm_core::Name::make_of_path(std::move(full));
  return vmm_core::Name::make(std::move(full), *relative.name());
}

}  // namespace vmm_vmmd::detail
