// Policy and unikernel commands.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "overloaded.hpp"
#include "vmm_compress.hpp"
#include "vmm_unix/solo5.hpp"
#include "vmm_unix/unikernel.hpp"
#include "vmm_vmmd.hpp"
#include "vmm_vmmd/common.hpp"
#include "vmm_vmmd/log.hpp"

namespace vmm_vmmd {

// Turns a policy or unikernel command into an Outcome: the state to go on with, paired with what
// follows, which is a reply, a creation, or a wait for an exit. The two handlers at the end
// dispatch on the command variant. The state comes in as const and changes are made on a copy, so
// an early error return leaves the caller's state as it was. Replacing a unikernel is checked in
// full before the old instance is signalled, and the creation itself is left to a later step.
// Images converted for a reply are charged to one process-wide account, made on first use here.
shares::Shares& reply_images() {
  static shares::Shares images(reply_image_limits);
  return images;
}

using vmm_commands::String;
using vmm_commands::Success;
using vmm_core::Name;
using vmm_core::Unikernel_config;

namespace {

// Works on a copy: a handler whose change cannot be stored returns an error and simply drops the
// result.
Vmmd_state with_resources(const Vmmd_state& state, vmm_resources::Resources resources) {
  Vmmd_state next = state;
  next.resources = std::move(resources);
  return next;
}

// A name with a label yields at most one entry, and an unknown one gives an empty list rather than
// an error. A path lists the unikernels below it, named relative to that path.
vmm_commands::Listings listings(const Vmmd_state& state, const Name& name) {
  const auto describe = [&state](const Name& full, const vmm_core::Unikernel& unikernel) {
    // The lookup holds references to the state and to `full`, which for a path listing is a
    // temporary that dies with the statement that made it. It must not be kept beyond the call to
    // info.
    const vmm_core::Block_size_lookup lookup = [&state, &full](const std::string& device) {
      return block_size(state, full, device);
    };
    return vmm_core::Unikernel::info(lookup, unikernel);
  };
  vmm_commands::Listings result;
  if (name.name()) {
    if (const auto unikernel = vmm_resources::find_unikernel(state.resources, name))
      result.emplace_back(name, describe(name, *unikernel));
    return result;
  }
  // The block sizes are looked up by full name, so the relative name is joined to the path again:
  // for path a:b and entry c:d, describe gets a:b:c:d while the reply carries c:d.
  for (auto& [relative, unikernel] : detail::objects_below(state.resources.unikernels, name.path()))
    result.emplace_back(relative, describe(detail::below(name.path(), relative), unikernel));
  return result;
}

// Bytes made for a reply, holding their share of the reply images until
// the reply has gone.
vmm_core::Image held(std::string bytes, shares::Shares::Holding holding) {
  // Bytes and share sit in one object, so they are released together when its last owner goes.
  struct Held {
    std::string bytes;
    shares::Shares::Holding holding;
  };
  // The bytes given to the image are those of the shared object, not the parameter, which has been
  // moved from by now.
  const auto owner = std::make_shared<const Held>(Held{std::move(bytes), std::move(holding)});
  return vmm_core::Image(owner, owner->bytes);
}

// The figures are read when the text is made, so it shows the account as it stands at the call. An
// empty tenant stands for the operator.
std::string no_room(const std::string& tenant) {
  const shares::Shares& images = reply_images();
  return fmt::format("no room for the image now: images waiting to be sent hold {} bytes, {} of them {}",
                     images.total(), images.held(tenant), tenant.empty() ? "the operator's" : "below " + tenant);
}

// The flag in the reply says whether its bytes are compressed. For a stored compressed image the
// level only decides between two forms: 3 and 9 both send the stored bytes, while 0 uncompresses
// them. An uncompressed image goes out unchanged at level 0 and is compressed at 1 to 9.
[[nodiscard]] Result<vmm_commands::Unikernel_image> image_at_level(const Vmmd_state& state, const Name& name,
                                                                   const Unikernel_config& config,
                                                                   std::int64_t level) {
  // The stored image itself goes out as it is.
  if (config.compressed && level > 0) return vmm_commands::Unikernel_image{true, config.image};
  if (!config.compressed && level == 0) return vmm_commands::Unikernel_image{false, config.image};
  // Only compress takes the level, so the range matters on this path alone: 10 is refused here,
  // and 0 has already been answered above.
  if (!config.compressed) TRY(detail::check_level(level));
  const std::string tenant = vmm_resources::tenant_of(state.resources, name);
  shares::Shares::Holding holding = reply_images().holding(tenant);
  std::string bytes;
  if (config.compressed) {
    // The output is bounded before it is made, by the tenant's free share or the general image
    // limit, whichever is smaller. A small compressed image can unpack to a far larger one.
    const std::size_t room = std::min(reply_images().free(tenant), vmm_unix::image_limit);
    // Our own wording is passed only when the share is the tighter bound. With the whole image
    // limit free, an image that is too large is not a matter of room.
    const std::optional<std::string> too_large =
        room < vmm_unix::image_limit ? std::optional(no_room(tenant)) : std::nullopt;
    bytes = TRY(vmm_compress::uncompress(config.image, room, too_large));
  } else {
    bytes = vmm_compress::compress(level, config.image);
  }
  // Charged by capacity, since that is what the string occupies and it may exceed the length. For
  // a freshly compressed image this is the only check of room, as its size is not known earlier.
  // On refusal the bytes are freed on return.
  if (!holding.add(bytes.capacity())) return error(no_room(tenant));
  return vmm_commands::Unikernel_image{!config.compressed, held(std::move(bytes), std::move(holding))};
}

// The running configuration with the run-time fields of the arguments;
// image, memory, CPU count and boot partition stay.
Unikernel_config with_arguments(Unikernel_config config, const vmm_core::Unikernel_arguments& arguments) {
  // The configuration was passed by value, so the one recorded for the running instance keeps its
  // old fields.
  config.fail_behaviour = arguments.fail_behaviour;
  config.startup = arguments.startup;
  config.add_name = arguments.add_name;
  config.cpuids = arguments.cpuids;
  config.block_devices = arguments.block_devices;
  config.bridges = arguments.bridges;
  config.argv = arguments.argv;
  return config;
}

// Without a running instance the name may still belong to one that waits to be created again,
// which stop_create withdraws. Otherwise the state goes back unchanged, with the unikernel still
// in it: its resources are removed after the exit, not here.
[[nodiscard]] Result<Outcome> destroy(const Vmmd_state& state, const Name& name) {
  const auto unikernel = vmm_resources::find_unikernel(state.resources, name);
  if (!unikernel) return stop_create(true, state, name);
  // A failed kill is logged and does not end the command, since a process that has gone already is
  // still reported by its exit watcher.
  try {
    vmm_unix::destroy(*unikernel);
  } catch (const std::system_error& e) {
    logs::warn(log_source(), "kill of {} failed: {}", name, e.code().message());
  }
  // Called only once the exit is known, long after this function has returned, hence the copy of
  // the name.
  auto on_exit = [name](const vmm_core::Process_exit& exit) -> Success {
    logs::info(log_source(), "{} exited with {}", name, vmm_core::pp_process_exit(exit));
    return String{"destroyed unikernel"};
  };
  return Outcome{state, Wait{name, std::move(on_exit)}};
}

[[nodiscard]] Result<Outcome> force_create(const Vmmd_state& state, const Name& name, const Unikernel_config& config) {
  TRY(detail::check_memory(config));
  // Refused now rather than once the old instance has gone; the creation
  // checks again against what runs then.
  TRY(vmm_resources::check_memory_countable(state.resources, name, config.memory));
  // The instance being replaced does not count against its replacement.
  auto without = vmm_resources::remove_unikernel(state.resources, name);
  // If nothing of that name runs, the removal fails and the full resources are used. Example: a
  // policy allows 1024 MB and 600 MB run, 500 of them in the old instance. A replacement of 800 MB
  // is checked as 100 + 800 and fits, where 600 + 800 would be refused.
  TRY(vmm_resources::check_unikernel(without ? *without : state.resources, name, config));
  const auto unikernel = vmm_resources::find_unikernel(state.resources, name);
  if (!unikernel) {
    // With no exit to wait for, the creation can follow at once. A re-creation still pending under
    // this name is withdrawn first, without writing the state file; an error here only means that
    // none was pending, and the state is used as it is.
    auto stopped = stop_create(false, state, name);
    return Outcome{stopped ? stopped->first : state, Create{name, config}};
  }
  // The signal cannot be taken back, so it comes after the last check that can refuse.
  detail::terminate_quietly(*unikernel);
  return Outcome{state, Wait_and_create{name, name, config}};
}

// Without arguments the running configuration is used again. With them only the run-time fields
// change, so a restart cannot bring a new image or more memory.
[[nodiscard]] Result<Outcome> restart(const Vmmd_state& state, const Name& name,
                                      const std::optional<vmm_core::Unikernel_arguments>& arguments) {
  const auto unikernel = vmm_resources::find_unikernel(state.resources, name);
  // Its reply says that the pending re-creation is gone: so must the file.
  if (!unikernel) return stop_create(true, state, name);
  const auto without = TRY(vmm_resources::remove_unikernel(state.resources, name));
  const Unikernel_config config = arguments ? with_arguments(unikernel->config, *arguments) : unikernel->config;
  // As for a forced create: refused now, while the unikernel still runs,
  // rather than once it has been stopped for good.
  TRY(vmm_resources::check_memory_countable(state.resources, name, config.memory));
  TRY(vmm_resources::check_unikernel(without, name, config));
  if (config.typ == vmm_core::Typ::Solo5) {
    // The view returned below may point into this string, so it has to live until the manifest has
    // been compared.
    std::string storage;
    const std::string_view image = TRY(vmm_unix::uncompressed(config, storage));
    // New arguments may name other bridges or block devices than the image's manifest asks for.
    // Such a mismatch is found here, while the old instance still runs.
    TRY(vmm_unix::manifest_devices_match(config.bridges, config.block_devices, image));
  }
  detail::terminate_quietly(*unikernel);
  return Outcome{state, Wait_and_create{name, name, config}};
}

}  // namespace

// The device is local to the unikernel, so the block's full name is built from both. No such block
// gives nullopt.
std::optional<std::int64_t> block_size(const Vmmd_state& state, const Name& name, const std::string& device) {
  const auto entry = vmm_resources::find_block(state.resources, vmm_resources::block_name(name, device));
  if (!entry) return std::nullopt;
  return entry->size;
}

// Policies belong to paths: a label at the end of the name is logged and otherwise ignored.
Result<Outcome> handle_policy_cmd(const Vmmd_state& state, const Name& name, const vmm_commands::Policy_cmd& cmd) {
  if (name.name())
    logs::warn(log_source(), "policy command with non-empty name part \"{}\" in {}", name.name()->to_string(),
               name);
  const vmm_core::Path& path = name.path();
  return std::visit(
      Overloaded{
          [&](const vmm_commands::Policy_info&) -> Result<Outcome> {
            logs::debug(log_source(), "policy {}", name);
            vmm_commands::Policies reply;
            // Unlike the unikernel listing, this keeps the entry at the path itself, which is the
            // policy of that very path.
            reply.policies = detail::listing_below(state.resources.policies, path);
            return Outcome{state, End{std::move(reply)}};
          },
          [&](const vmm_commands::Policy_remove&) -> Result<Outcome> {
            logs::debug(log_source(), "remove policy {}", name);
            auto next = with_resources(state, TRY(vmm_resources::remove_policy(state.resources, path)));
            // Stored before the new state is handed back. If the write fails, `next` is dropped,
            // so memory and file both keep the old policies.
            TRY(detail::stored_or("policy not removed", next));
            return Outcome{std::move(next), End{String{"removed policy"}}};
          },
          [&](const vmm_commands::Policy_add& add) -> Result<Outcome> {
            logs::debug(log_source(), "insert policy {}", name);
            // An identical policy is answered at once, with nothing inserted and no write of the
            // state file.
            if (vmm_resources::find_policy(state.resources, path) == add.policy)
              return Outcome{state, Loop{String{"no modification of policy"}}};
            auto next = with_resources(state, TRY(vmm_resources::insert_policy(state.resources, path, add.policy)));
            TRY(detail::stored_or("policy not added", next));
            return Outcome{std::move(next), Loop{String{"added policy"}}};
          },
      },
      cmd);
}

Result<Outcome> handle_unikernel_cmd(const Vmmd_state& state, const Name& name,
                                     const vmm_commands::Unikernel_cmd& cmd) {
  // Only listings may be given a bare path. A command type that is not named here is held to need
  // a label, so a new kind of listing has to be added to this test.
  const bool listing = std::holds_alternative<vmm_commands::Unikernel_info>(cmd) ||
                       std::holds_alternative<vmm_commands::Old_unikernel_info4>(cmd) ||
                       std::holds_alternative<vmm_commands::Old_unikernel_info5>(cmd);
  if (!listing) TRY(detail::check_object_name(name));
  return std::visit(
      Overloaded{
          [&](const vmm_commands::Unikernel_info&) -> Result<Outcome> {
            logs::debug(log_source(), "info {}", name);
            return Outcome{state, End{vmm_commands::Unikernel_info_reply{listings(state, name)}}};
          },
          [&](const vmm_commands::Old_unikernel_info4&) -> Result<Outcome> {
            logs::debug(log_source(), "old info4 {}", name);
            return Outcome{state, End{vmm_commands::Old_unikernel_info4_reply{listings(state, name)}}};
          },
          [&](const vmm_commands::Old_unikernel_info5&) -> Result<Outcome> {
            logs::debug(log_source(), "old info5 {}", name);
            return Outcome{state, End{vmm_commands::Old_unikernel_info5_reply{listings(state, name)}}};
          },
          [&](const vmm_commands::Unikernel_get& get) -> Result<Outcome> {
            logs::debug(log_source(), "get {}", name);
            const auto unikernel = vmm_resources::find_unikernel(state.resources, name);
            if (!unikernel) return error("get: no unikernel found");
            return Outcome{state, End{TRY(image_at_level(state, name, unikernel->config, get.compression_level))}};
          },
          [&](const vmm_commands::Unikernel_create& create) -> Result<Outcome> {
            // Only the sign of the memory is checked here. Policies, room and a clash with a
            // running name are left to handle_create.
            TRY(detail::check_memory(create.config));
            return Outcome{state, Create{name, create.config}};
          },
          [&](const vmm_commands::Unikernel_destroy&) { return destroy(state, name); },
          [&](const vmm_commands::Unikernel_force_create& create) {
            return force_create(state, name, create.config);
          },
          [&](const vmm_commands::Unikernel_restart& r) { return restart(state, name, r.arguments); },
      },
      cmd);
}

}  // namespace vmm_vmmd
