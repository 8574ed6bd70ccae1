/*
 * Keeps the books on policies, block devices and running unikernels as three tries in one store,
 * and decides whether a change to them is admissible. Usage queries fold over a trie from a path
 * downwards and sum what they find; checks hold those sums and sets against a policy. Operations
 * that change something copy the store, replace the tries concerned and return the copy, so a
 * failure midway leaves the caller's store as it was. A unikernel and the in-use flags of its
 * block devices change together. insert_unikernel relies on check_unikernel having been run first,
 * while insert_block and insert_policy run their own checks.
 */
#include "vmm_resources.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vmm_resources {

using vmm_core::Int_set;
using vmm_core::Label;
using vmm_core::Name;
using vmm_core::Path;
using vmm_core::Policy;
using vmm_core::String_set;
using vmm_core::Unikernel;
using vmm_core::Unikernel_config;
using sums::Sum;
using Block_trie = vmm_trie::Trie<Block_entry>;

// For unikernel a:b:web and host device data the result is a:b:data, so unikernels at the same
// path that name the same device refer to one entry.
Name block_name(const Name& unikernel, const std::string& host_device) {
  return unikernel.block_name(Label::unchecked(host_device));
}

// Checking, attaching and releasing all derive the key here, through block_names, so they agree on
// which entry a configuration means.
Name block_name(const Name& unikernel, const vmm_core::Block_device& device) {
  return block_name(unikernel, device.host_device.value_or(device.name));
}

namespace {

// A unikernel or block device that a fold over a path finds at the path's
// own node is named by the path's last label: it lies one level up, outside
// what the path's policy limits.
bool one_level_up(const Name& relative) { return relative.is_root(); }

// Keeps the configuration's order and its duplicates: check_block_devices needs to see a device
// that is listed twice.
std::vector<Name> block_names(const Name& name, const Unikernel_config& config) {
  std::vector<Name> names;
  names.reserve(config.block_devices.size());
  for (const auto& device : config.block_devices) names.push_back(block_name(name, device));
  return names;
}

// The domain tag of the metrics: labels a and b give "a:b", and no labels give the empty text.
std::string joined(const std::vector<Label>& labels) {
  std::vector<std::string> texts;
  texts.reserve(labels.size());
  for (const auto& label : labels) texts.push_back(label.to_string());
  return fmt::format("{}", fmt::join(texts, ":"));
}

// Non-negative figures keep their value; a negative one would wrap modulo 2^64, so -1 would be
// reported as 18446744073709551615.
std::uint64_t as_unsigned(std::int64_t value) { return static_cast<std::uint64_t>(value); }

// Zeros stand for a removed policy as well as for limits of zero, and a policy without a block
// limit is reported with 0 there too.
void report_policy(const Path& path, std::int64_t unikernels, std::int64_t memory, std::int64_t block) {
  if (!metrics::enabled()) return;
  metrics::report(policies_source(), {{"domain", joined(path.to_labels())}},
                  {{"maximum unikernels", as_unsigned(unikernels)},
                   {"maximum memory", as_unsigned(memory)},
                   {"maximum block", as_unsigned(block)}});
}

// Runs two folds over everything below the path, so the caller tests first whether metrics are
// enabled at all.
void report_usage(const Resources& store, const Path& path) {
  const Block_usage blocks = block_usage(store, path);
  const Unikernel_usage running = unikernel_usage(store, path);
  // Unlike the policy source, the root is tagged ":" here.
  const std::string domain = path.is_root() ? ":" : joined(path.to_labels());
  metrics::report(unikernels_source(), {{"domain", domain}},
                  {{"attached used block", blocks.in_use.reported()},
                   {"unattached used block", blocks.not_in_use.reported()},
                   {"total used block", (blocks.in_use + blocks.not_in_use).reported()},
                   {"running unikernels", as_unsigned(running.count)},
                   {"used memory", running.memory.reported()}});
}

// Whether `figure` MB (of memory or of block storage, as `what` says) can be
// counted with what `used` gives at each path from `from` up to the root.
template <typename Used>
Result<void> check_countable(const Path& from, std::string_view what, std::int64_t figure, Used used) {
  // Each ancestor has to be tested, as its sum also takes in the neighbouring subtrees: a figure
  // that fits at a:b may no longer fit at a or at the root. The root is tested before the loop
  // ends, so its parent is never asked for.
  for (Path path = from;; path = path.parent()) {
    const Sum there = used(path);
    if (!(there + figure).countable())
      return error(fmt::format("{} of {} MB cannot be counted with the {} MB in use at and below {} (the sum "
                               "does not fit in 64 bits)",
                               what, figure, there, Name::make_of_path(path).to_string()));
    if (path.is_root()) return {};
  }
}

// What `wanted` holds beyond `allowed`: {0, 1, 4} against {0, 1, 2} gives {4}. An empty result
// means that `allowed` covers everything. Both sets must be sorted by the same order, as
// std::set_difference walks them side by side.
template <typename Set>
Set missing_from(const Set& wanted, const Set& allowed) {
  Set missing;
  std::set_difference(wanted.begin(), wanted.end(), allowed.begin(), allowed.end(),
                      std::inserter(missing, missing.end()));
  return missing;
}

// Works on the store as it is before the unikernel is recorded and changes no flag;
// insert_unikernel sets them later.
Result<void> check_block_devices(const Resources& store, const Name& name,
                                 const Unikernel_config& config) {
  std::vector<Name> seen;
  for (const Name& block : block_names(name, config)) {
    // The zvol rule comes before the lookup, as such devices need no entry. They also skip the
    // in-use test, so several unikernels may name the same one.
    if (zvol_allowed(store.zvol_path, block)) {
      // zvol_allowed only looks at the prefix, so a text such as "/dev/zvolx" gets this far and is
      // refused here instead of falling through to the lookup.
      if (!zvol_device_valid(block.name()->to_string()))
        return error(fmt::format(
            "block device {} is not a valid zvol device (expected /dev/zvol/ followed by "
            "'/'-separated components of [A-Za-z0-9._-], none of them . or ..)",
            block.name()->to_string()));
      continue;
    }
    const auto entry = store.block_devices.find(block);
    if (!entry) return error(fmt::format("block device {} not found", block.to_string()));
    // `seen` catches a device listed twice in one configuration. Its flag in the store is still
    // false at both entries, so the flag alone would let it pass, and use_blocks would then fail
    // at the second one.
    if (entry->in_use || std::find(seen.begin(), seen.end(), block) != seen.end())
      return error(fmt::format("block device {} already in use", block.to_string()));
    seen.push_back(block);
  }
  return {};
}

}  // namespace

const metrics::Source& policies_source() {
  // Built on the first call and kept until the program exits, so the returned reference stays
  // valid between reports.
  static const metrics::Source source("quorvel-policies", "Quorvel resource policies", {"domain"});
  return source;
}

const metrics::Source& unikernels_source() {
  static const metrics::Source source("quorvel-unikernels", "Quorvel unikernels", {"domain"});
  return source;
}

// The tries start out empty by their initializers. The zvol path is set only here; later stores
// inherit it by being copied from this one.
Resources empty(std::optional<Path> zvol_path) {
  Resources store;
  store.zvol_path = std::move(zvol_path);
  return store;
}

// Looks at exactly this path: a policy further up is not found, and nullopt means that no policy
// is set here, not that nothing is allowed.
std::optional<Policy> find_policy(const Resources& store, const Path& path) {
  return store.policies.find(Name::make_of_path(path));
}

std::optional<Unikernel> find_unikernel(const Resources& store, const Name& name) {
  return store.unikernels.find(name);
}

std::optional<Block_entry> find_block(const Resources& store, const Name& name) {
  return store.block_devices.find(name);
}

Unikernel_usage unikernel_usage(const Resources& store, const Path& path) {
  return store.unikernels.fold(
      path,
      [](const Name& relative, const Unikernel& unikernel, Unikernel_usage acc) {
        // With path a:b, a unikernel named a:b turns up with an empty relative name. Its own path
        // is a, so it counts there and not here, while a:b:web counts in both.
        if (one_level_up(relative)) return acc;
        return Unikernel_usage{acc.count + 1, acc.memory + unikernel.config.memory};
      },
      Unikernel_usage{});
}

Block_usage block_usage(const Resources& store, const Path& path) {
  return store.block_devices.fold(
      path,
      [](const Name& relative, const Block_entry& entry, Block_usage acc) {
        if (one_level_up(relative)) return acc;
        if (entry.in_use)
          acc.in_use += entry.size;
        else
          acc.not_in_use += entry.size;
        return acc;
      },
      Block_usage{});
}

// This is the figure held against a policy's block limit: a device takes up storage whether or not
// it is attached.
Sum total_block_usage(const Resources& store, const Path& path) {
  const Block_usage usage = block_usage(store, path);
  return usage.in_use + usage.not_in_use;
}

// A name without a final label never matches, as the empty text lacks the prefix. The path must
// equal the zvol path: one further down is not covered.
bool zvol_allowed(const std::optional<Path>& zvol_path, const Name& block) {
  if (!zvol_path) return false;
  const std::string_view label = block.name() ? std::string_view(block.name()->to_string()) : "";
  return label.starts_with("/dev/zvol") && block.path() == *zvol_path;
}

// "/dev/zvol/tank/vm-1" is taken apart into "tank" and "vm-1" and accepted. "/dev/zvol/" and
// "/dev/zvol/tank/" are refused, since both leave an empty last component.
bool zvol_device_valid(std::string_view device) {
  constexpr std::string_view prefix = "/dev/zvol/";
  if (!device.starts_with(prefix)) return false;
  std::string_view rest = device.substr(prefix.size());
  for (;;) {
    const std::size_t slash = rest.find('/');
    // Without a further slash the count is npos, which takes all that remains as the last
    // component.
    const std::string_view component = rest.substr(0, slash);
    if (component.empty() || component == "." || component == "..") return false;
    for (char c : component) {
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '_' || c == '-';
      if (!allowed) return false;
    }
    if (slash == std::string_view::npos) return true;
    rest = rest.substr(slash + 1);
  }
}

// Setting a flag to the value it already has is an error, so that a second attach or a second
// release shows up instead of passing unnoticed. The size is carried over into the new entry.
Result<Block_trie> set_block_usage(const std::optional<Path>& zvol_path, const Block_trie& blocks,
                                   const Name& block, bool in_use) {
  if (zvol_allowed(zvol_path, block)) return blocks;
  const auto entry = blocks.find(block);
  if (!entry) return error("block device " + block.to_string() + " not in trie");
  if (entry->in_use == in_use)
    return error("block device " + block.to_string() + " already in state " +
                 (in_use ? "active" : "inactive"));
  return blocks.insert(block, Block_entry{entry->size, in_use}).first;
}

// Each step works on the trie left by the one before, so a device listed twice fails at its second
// turn. On an error the partly changed trie is dropped with the local variable, and the caller's
// blocks stay untouched.
Result<Block_trie> use_blocks(const std::optional<Path>& zvol_path, const Block_trie& blocks,
                              const Name& name, const Unikernel& unikernel, bool in_use) {
  Block_trie result = blocks;
  for (const Name& block : block_names(name, unikernel.config))
    result = TRY(set_block_usage(zvol_path, result, block, in_use));
  return result;
}

// Releases the devices named by the stored configuration, which are the ones insert_unikernel
// marked.
Result<Resources> remove_unikernel(const Resources& store, const Name& name) {
  const auto unikernel = store.unikernels.find(name);
  if (!unikernel) return error("unknown unikernel");
  Resources result = store;
  result.block_devices = TRY(use_blocks(store.zvol_path, store.block_devices, name, *unikernel, false));
  result.unikernels = store.unikernels.remove(name);
  // Reports from the new store, so that the figures already leave out the unikernel that has gone.
  report_unikernels(result, name);
  return result;
}

// Only the policy's entry goes: unikernels, block devices and policies below the path stay as they
// are.
Result<Resources> remove_policy(const Resources& store, const Path& path) {
  if (!find_policy(store, path)) return error("unknown policy");
  Resources result = store;
  result.policies = store.policies.remove(Name::make_of_path(path));
  report_policy(path, 0, 0, 0);
  return result;
}

Result<Resources> remove_block(const Resources& store, const Name& name) {
  const auto entry = store.block_devices.find(name);
  if (!entry) return error(fmt::format("unknown block device {}", name.to_string()));
  // Removing an attached device would later make remove_unikernel fail, as its entry would be
  // missing when the flag is to be cleared.
  if (entry->in_use) return error(fmt::format("block device {} in use", name.to_string()));
  Resources result = store;
  result.block_devices = store.block_devices.remove(name);
  report_unikernels(result, name);
  return result;
}

// For a:b:web with policies at the root, a and a:b, the list is a:b, a, root. Walking it backwards
// skips the root and returns "a".
std::string tenant_of(const Resources& store, const vmm_core::Name& name) {
  // Deepest first: the outermost comes last.
  const auto policies = store.policies.collect(vmm_core::Name::make_of_path(name.path()));
  for (auto it = policies.rbegin(); it != policies.rend(); ++it)
    if (!it->first.path().is_root()) return it->first.path().to_string();
  return {};
}

bool bridge_allowed(const String_set& bridges, const std::string& bridge) {
  return bridges.contains(bridge);
}

// A change at a:b alters the sums at a:b, a and the root, so all three are reported. The root test
// follows the report so that the root is included.
void report_unikernels(const Resources& store, const Name& name) {
  if (!metrics::enabled()) return;
  for (Path path = name.path();; path = path.parent()) {
    report_usage(store, path);
    if (path.is_root()) break;
  }
}

// One text is handed through three folds, each appending to it. Folding from the root makes the
// relative names full names.
std::string pp(const Resources& store) {
  const Path root = Path::root();
  std::string out;
  out = store.policies.fold(
      root,
      [](const Name& name, const Policy& policy, std::string acc) {
        return acc + fmt::format("policy {}: {}\n", name, policy);
      },
      std::move(out));
  out = store.block_devices.fold(
      root,
      [](const Name& name, const Block_entry& entry, std::string acc) {
        return acc + fmt::format("block device {}: {} MB (used {})\n", name, entry.size, entry.in_use);
      },
      std::move(out));
  return store.unikernels.fold(
      root,
      [](const Name& name, const Unikernel& unikernel, std::string acc) {
        return acc + fmt::format("unikernel {}: {}\n", name, Unikernel::pp_config(unikernel.config));
      },
      std::move(out));
}

Result<void> check_policy(const Policy& policy, Unikernel_usage usage, const Unikernel_config& config) {
  // The new unikernel is not yet in the count, hence the equality: with a limit of 3, a third is
  // admitted at a count of 2 and a fourth is refused at 3.
  if (usage.count >= policy.unikernels)
    return error(fmt::format("maximum amount of unikernels ({}) reached", policy.unikernels));
  // The addition is done in Sum, so a huge request cannot wrap around to a figure below the limit.
  if (!(usage.memory + config.memory).within(policy.memory))
    return error(fmt::format("maximum allowed memory ({}, used {}) would be exceeded (requesting {})",
                             policy.memory, usage.memory, config.memory));
  const Int_set cpuids = missing_from(config.cpuids, policy.cpuids);
  if (!cpuids.empty())
    return error(fmt::format("CPUids {} are not allowed by policy", fmt::join(cpuids, ", ")));
  // Gathers every refused bridge first, so that the error names them all.
  std::vector<std::string> bridges;
  for (std::string& bridge : Unikernel::bridges(config))
    if (!bridge_allowed(policy.bridges, bridge)) bridges.push_back(std::move(bridge));
  if (!bridges.empty())
    return error(fmt::format("bridges {} not allowed by policy", fmt::join(bridges, ", ")));
  return {};
}

Result<void> check_unikernel(const Resources& store, const Name& name, const Unikernel_config& config) {
  const auto policy = find_policy(store, name.path());
  // Without a policy at the path there is no limit on count, memory, CPU ids or bridges, but the
  // tests of block devices and name below still apply.
  if (policy) TRY(check_policy(*policy, unikernel_usage(store, name.path()), config));
  TRY(check_block_devices(store, name, config));
  if (store.unikernels.find(name)) return error("unikernel with same name already exists");
  return {};
}

Result<void> check_memory_countable(const Resources& store, const Name& name, std::int64_t memory) {
  const auto replaced = store.unikernels.find(name);
  // The instance to be replaced is part of the sum at every path visited, so it can be taken off
  // each. If it has 512 MB of the 2048 in use, a request for 1024 is tested as 1536 + 1024.
  const Sum discounted = replaced ? replaced->config.memory : 0;
  return check_countable(name.path(), "memory", memory, [&](const Path& path) {
    return unikernel_usage(store, path).memory - discounted;
  });
}

std::int64_t unikernels(const Resources& store, const Name& name) {
  // 2^62 - 1: the largest value the console daemon's native integers hold.
  if (name.path().is_root()) return 4611686018427387903;
  const auto policy = find_policy(store, name.path());
  return policy ? policy->unikernels : 0;
}

// The insert comes first because it tells whether the name was taken; the given store does not
// change by it. The new trie enters the result only once all block devices could be marked.
Result<Resources> insert_unikernel(const Resources& store, const Name& name, const Unikernel& unikernel) {
  auto [running, previous] = store.unikernels.insert(name, unikernel);
  if (previous) throw std::invalid_argument("unikernel " + name.to_string() + " already exists in trie");
  Resources result = store;
  result.block_devices = TRY(use_blocks(store.zvol_path, store.block_devices, name, unikernel, true));
  result.unikernels = std::move(running);
  report_unikernels(result, name);
  return result;
}

Result<void> check_block(const Resources& store, const Name& name, std::int64_t size) {
  if (store.block_devices.find(name))
    return error(fmt::format("block device with name {} already exists", name));
  if (const auto policy = find_policy(store, name.path())) {
    // A policy without a block figure forbids devices outright, with an error of its own, before
    // any sum is made.
    if (!policy->block) return error("no block devices are allowed by policy");
    const Sum used = total_block_usage(store, name.path());
    if (!(used + size).within(*policy->block))
      return error(fmt::format(
          "block device policy limit of {} MB (used {} MB) would be exceeded by the request ({} MB)",
          *policy->block, used, size));
  }
  // Needed even after the policy has agreed, as that limits only its own path and says nothing of
  // the sums further up.
  return check_countable(name.path(), "block device", size,
                         [&](const Path& path) { return total_block_usage(store, path); });
}

Result<Resources> insert_block(const Resources& store, const Name& name, std::int64_t size) {
  TRY(check_block(store, name, size));
  Resources result = store;
  // A new device starts out unattached; its flag is set once a unikernel that names it is
  // inserted.
  result.block_devices = store.block_devices.insert(name, Block_entry{size, false}).first;
  report_unikernels(result, name);
  return result;
}

Result<void> check_policies_above(const Resources& store, const Path& path, const Policy& policy) {
  // One walk down to the path, deepest first, rather than a lookup per
  // ancestor, which costs the square of the number of labels.
  const std::size_t depth = path.to_labels().size();
  for (const auto& [above, super] : store.policies.collect(Name::make_of_path(path))) {
    const std::size_t above_depth = above.path().to_labels().size();
    // For path a:b:c the depths met are 3, 2, 1 and 0. Depth 3 is the policy about to be replaced
    // and depth 0 the root's, so only those at a:b and a are compared.
    if (above_depth > 0 && above_depth < depth) TRY(Policy::is_smaller(super, policy));
  }
  return {};
}

// The fold cannot stop early, so the first error is passed along unchanged and later policies are
// no longer compared.
Result<void> check_policies_below(const Resources& store, const Path& path, const Policy& policy) {
  return store.policies.fold(
      path,
      [&policy](const Name& relative, const Policy& sub, Result<void> acc) -> Result<void> {
        // The policy at the path itself is the one being replaced.
        if (!acc || relative.is_root()) return acc;
        return Policy::is_smaller(policy, sub);
      },
      Result<void>{});
}

Result<void> check_unikernels(const Resources& store, const Path& path, const Policy& policy) {
  struct Running {
    Int_set cpuids;
    String_set bridges;
    std::int64_t count = 0;
    Sum memory;
  };
  // Gathers in one pass the union of CPU ids and bridges and the totals of count and memory, which
  // the tests below hold against the policy.
  const Running running = store.unikernels.fold(
      path,
      [](const Name& relative, const Unikernel& unikernel, Running acc) {
        if (one_level_up(relative)) return acc;
        acc.cpuids.insert(unikernel.config.cpuids.begin(), unikernel.config.cpuids.end());
        for (std::string& bridge : Unikernel::bridges(unikernel.config)) acc.bridges.insert(std::move(bridge));
        acc.count += 1;
        acc.memory += unikernel.config.memory;
        return acc;
      },
      Running{});
  const Int_set cpuids = missing_from(running.cpuids, policy.cpuids);
  if (!cpuids.empty())
    return error(fmt::format("policy does not allow CPUids {}", fmt::join(cpuids, ", ")));
  if (!missing_from(running.bridges, policy.bridges).empty())
    return error(fmt::format("policy allows bridges {}, which is not a superset of {}",
                             fmt::join(policy.bridges, ", "), fmt::join(running.bridges, ", ")));
  // Nothing is being added here, so the limit may be met exactly: a policy for 3 can be installed
  // over 3 running unikernels, though check_policy would then refuse another.
  if (running.count > policy.unikernels)
    return error(fmt::format("unikernel would exceed running unikernel limit set by policy to {}, running {}",
                             policy.unikernels, running.count));
  if (!running.memory.within(policy.memory))
    return error(fmt::format(
        "unikernel would exceed running memory limit set by policy to {} MB, used {} MB", policy.memory,
        running.memory));
  // A policy without a block figure counts as a limit of 0, so it cannot be installed where block
  // storage is already in use.
  const std::int64_t limit = policy.block.value_or(0);
  const Sum used = total_block_usage(store, path);
  if (!used.within(limit))
    return error(fmt::format(
        "unikernel would exceed running block storage limit set by policy to {} MB, used {} MB", limit, used));
  return {};
}

// All three checks see the old store, in which a policy being replaced is still present; the first
// two pass over it. The new one is installed only when all agree, so nested policies and running
// unikernels keep fitting.
Result<Resources> insert_policy(const Resources& store, const Path& path, const Policy& policy) {
  TRY(check_policies_above(store, path, policy));
  TRY(check_policies_below(store, path, policy));
  TRY(check_unikernels(store, path, policy));
  Resources result = store;
  result.policies = store.policies.insert(Name::make_of_path(path), policy).first;
  report_policy(path, policy.unikernels, policy.memory, policy.block.value_or(0));
  return result;
}

}  // namespace vmm_resources
