#pragma once
// The unikernel daemon's account of what exists: resource policies, block
// devices and running unikernels, each in a trie keyed by name, and the checks
// that enforce the policies before anything is created or installed.
//
// `Resources` is an immutable value: every operation returns a new store (or
// an error text) and leaves the given one intact, so the daemon keeps its
// previous store when a command fails. Usage is always counted over
// everything stored at and below a path, in sums that cannot overflow; a
// sum beyond 64 bits is over every limit. Loop thread only (the metric
// reports are synchronous calls into the reporter).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "metrics.hpp"
#include "result.hpp"
#include "sums.hpp"
#include "vmm_core.hpp"
#include "vmm_trie.hpp"

namespace vmm_resources {

// A block device: its size and whether a running unikernel has it attached.
struct Block_entry {
  std::int64_t size = 0;  // MB
  bool in_use = false;
  friend bool operator==(const Block_entry&, const Block_entry&) = default;
};

struct Resources {
  // Each policy under the path-only name of the path it governs.
  vmm_trie::Trie<vmm_core::Policy> policies = vmm_trie::Trie<vmm_core::Policy>::empty();
  vmm_trie::Trie<Block_entry> block_devices = vmm_trie::Trie<Block_entry>::empty();
  vmm_trie::Trie<vmm_core::Unikernel> unikernels = vmm_trie::Trie<vmm_core::Unikernel>::empty();
  // The one path whose unikernels may use host devices under /dev/zvol
  // without accounting (`--allow-zvol-for`).
  std::optional<vmm_core::Path> zvol_path;
};

// Running unikernels at and below a path.
struct Unikernel_usage {
  std::int64_t count = 0;
  sums::Sum memory;  // MB of configured memory
  friend bool operator==(const Unikernel_usage&, const Unikernel_usage&) = default;
};

// Block devices at and below a path, in MB.
struct Block_usage {
  sums::Sum in_use;
  sums::Sum not_in_use;
  friend bool operator==(const Block_usage&, const Block_usage&) = default;
};

Resources empty(std::optional<vmm_core::Path> zvol_path);

std::optional<vmm_core::Policy> find_policy(const Resources& store, const vmm_core::Path& path);
std::optional<vmm_core::Unikernel> find_unikernel(const Resources& store, const vmm_core::Name& name);
std::optional<Block_entry> find_block(const Resources& store, const vmm_core::Name& name);

Unikernel_usage unikernel_usage(const Resources& store, const vmm_core::Path& path);
Block_usage block_usage(const Resources& store, const vmm_core::Path& path);
// Both figures of `block_usage` summed.
sums::Sum total_block_usage(const Resources& store, const vmm_core::Path& path);

// The block device that a unikernel's configuration names by `host_device`
// (a device's host device, else its name): the unikernel's path plus the text
// taken as it is, so that a /dev/zvol path stays one label.
vmm_core::Name block_name(const vmm_core::Name& unikernel, const std::string& host_device);
// The block device one entry of a unikernel's configuration refers to.
vmm_core::Name block_name(const vmm_core::Name& unikernel, const vmm_core::Block_device& device);

// True when a zvol path is configured, the device's final label starts with
// "/dev/zvol" and its path is the zvol path: such a device is never looked up
// nor flagged.
bool zvol_allowed(const std::optional<vmm_core::Path>& zvol_path, const vmm_core::Name& block);

// Whether a host device text is "/dev/zvol" followed by one or more
// "/"-separated components of [A-Za-z0-9._-], none of them "." or "..". The
// text reaches file paths and tender command lines, so nothing else is let
// through the zvol rule.
bool zvol_device_valid(std::string_view device);

// Sets the in-use flag of one block device; unchanged under the zvol rule.
// Errors: "block device <name> not in trie",
// "block device <name> already in state active|inactive".
[[nodiscard]] Result<vmm_trie::Trie<Block_entry>> set_block_usage(
    const std::optional<vmm_core::Path>& zvol_path, const vmm_trie::Trie<Block_entry>& blocks,
    const vmm_core::Name& block, bool in_use);

// `set_block_usage` on each block device of the unikernel's configuration, in
// order; the first error wins.
[[nodiscard]] Result<vmm_trie::Trie<Block_entry>> use_blocks(
    const std::optional<vmm_core::Path>& zvol_path, const vmm_trie::Trie<Block_entry>& blocks,
    const vmm_core::Name& name, const vmm_core::Unikernel& unikernel, bool in_use);

// Forgets a running unikernel and releases its block devices.
// Errors: "unknown unikernel", the errors of `set_block_usage`.
[[nodiscard]] Result<Resources> remove_unikernel(const Resources& store, const vmm_core::Name& name);
// Errors: "unknown policy".
[[nodiscard]] Result<Resources> remove_policy(const Resources& store, const vmm_core::Path& path);
// Errors: "unknown block device <name>", "block device <name> in use".
[[nodiscard]] Result<Resources> remove_block(const Resources& store, const vmm_core::Name& name);

bool bridge_allowed(const vmm_core::String_set& bridges, const std::string& bridge);

// Who a name belongs to: the outermost path with a policy at or above the
// name's (the root's excepted), as text, or the operator's empty text.
std::string tenant_of(const Resources& store, const vmm_core::Name& name);

// Reports the usage at the name's path and at each path above it, up to and
// including the root, to the "quorvel-unikernels" source.
void report_unikernels(const Resources& store, const vmm_core::Name& name);

// One line per policy, block device and running unikernel, in that order.
std::string pp(const Resources& store);

// Checks of a configuration against one policy, given the usage at its path:
// count, memory, CPU ids, bridges; the first failure wins.
[[nodiscard]] Result<void> check_policy(const vmm_core::Policy& policy, Unikernel_usage usage,
                                        const vmm_core::Unikernel_config& config);

// Whether the unikernel may be created: the policy at exactly its path (if
// any), then its block devices, then its name; the first error wins.
[[nodiscard]] Result<void> check_unikernel(const Resources& store, const vmm_core::Name& name,
                                           const vmm_core::Unikernel_config& config);

// Whether a unikernel of `memory` MB under `name` can be counted: at each
// path from the name's up to the root, its memory and that of the other
// unikernels there fit a 64-bit sum. An instance running under the name
// does not count, as a create replaces it or is refused. Stored
// configurations are re-created without this check, so that none is lost.
// Errors: "memory of %d MB cannot be counted with the %d MB in use at and
// below %s (the sum does not fit in 64 bits)".
[[nodiscard]] Result<void> check_memory_countable(const Resources& store, const vmm_core::Name& name,
                                                  std::int64_t memory);

// The unikernel limit announced to the console daemon for `name`.
std::int64_t unikernels(const Resources& store, const vmm_core::Name& name);

// Records a started unikernel and marks its block devices in use.
// REQUIRES: check_unikernel(store, name, unikernel.config) succeeded; an
// entry under the name throws std::invalid_argument.
[[nodiscard]] Result<Resources> insert_unikernel(const Resources& store, const vmm_core::Name& name,
                                                 const vmm_core::Unikernel& unikernel);

// Whether a block device of `size` MB may be added under `name`: its name,
// the policy at its path, and then, at each path from there up to the root,
// that its size and those of the devices there fit a 64-bit sum ("block
// device of %d MB cannot be counted with the %d MB in use at and below %s
// (the sum does not fit in 64 bits)").
[[nodiscard]] Result<void> check_block(const Resources& store, const vmm_core::Name& name,
                                       std::int64_t size);
// `check_block`, then records the device as not in use.
[[nodiscard]] Result<Resources> insert_block(const Resources& store, const vmm_core::Name& name,
                                             std::int64_t size);

// The policies on the paths above `path` (the root's excepted) hold `policy`.
[[nodiscard]] Result<void> check_policies_above(const Resources& store, const vmm_core::Path& path,
                                                const vmm_core::Policy& policy);
// `policy` holds every policy strictly below `path`.
[[nodiscard]] Result<void> check_policies_below(const Resources& store, const vmm_core::Path& path,
                                                const vmm_core::Policy& policy);
// `policy` admits the unikernels and block devices at and below `path`.
[[nodiscard]] Result<void> check_unikernels(const Resources& store, const vmm_core::Path& path,
                                            const vmm_core::Policy& policy);
// The three checks above, then installs the policy, replacing any at `path`.
[[nodiscard]] Result<Resources> insert_policy(const Resources& store, const vmm_core::Path& path,
                                              const vmm_core::Policy& policy);

// The metric sources, tagged "domain": "quorvel-policies" (fields "maximum
// unikernels", "maximum memory", "maximum block") and "quorvel-unikernels"
// (fields "attached used block", "unattached used block", "total used block",
// "running unikernels", "used memory").
const metrics::Source& policies_source();
const metrics::Source& unikernels_source();

}  // namespace vmm_resources
