/*
 * Models a message as a Wire: a Header plus a Payload that is a command, a success, a failure or a
 * data item. Commands are variants nested two deep, first by group and then by operation, so code
 * that handles one visits or tests both layers in turn. The functions declared here work from that
 * structure: endpoint routes a command by its type, create_config reaches into the two creating
 * commands, and the printers render whole messages or their parts. The types are plain values with
 * memberwise equality. Nothing here checks ranges, so levels, sizes and counts are held as given.
 */
#pragma once
// The protocol's vocabulary: version, header, every command, success reply
// and data item, and which daemon executes each command.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "timestamp.hpp"
#include "vmm_core.hpp"

namespace vmm_commands {

using vmm_core::Name;

// eq_version and pp_version both ignore their arguments, so adding a value here means rewriting
// them as well; the compiler will not point to either.
enum class Version { AV5 };
inline constexpr Version current_version = Version::AV5;
inline bool eq_version(Version, Version) { return true; }  // AV5 is the only one
inline bool is_current(Version v) { return eq_version(v, current_version); }
std::string pp_version(Version v);  // "5"

// header() fills these members by position, so their order matters. A default-made header has the
// current version and sequence 0.
struct Header {
  Version version = current_version;
  std::int64_t sequence = 0;
  Name name;
  friend bool operator==(const Header&, const Header&) = default;
};

// Callers that number their messages must pass the sequence themselves, since nothing here counts
// it up.
Header header(const Name& name, Version version = current_version, std::int64_t sequence = 0);

// Console commands.
struct Since {
  Timestamp time;
  friend bool operator==(const Since&, const Since&) = default;
};
struct Count {
  // A number of lines, as opposed to the point in time held by Since; a subscription uses exactly
  // one of the two.
  std::int64_t lines = 0;
  friend bool operator==(const Count&, const Count&) = default;
};
using Since_count = std::variant<Since, Count>;

struct Console_add {
  std::int64_t max_unikernels = 0;
  friend bool operator==(const Console_add&, const Console_add&) = default;
};
struct Console_subscribe {
  // One of the two is always chosen, so there is no subscription without a starting point.
  Since_count since_count;
  friend bool operator==(const Console_subscribe&, const Console_subscribe&) = default;
};
struct Console_list_inactive {
  friend bool operator==(const Console_list_inactive&, const Console_list_inactive&) = default;
};
using Console_cmd = std::variant<Console_add, Console_subscribe, Console_list_inactive>;

// Statistics commands.
struct Stats_add {
  std::string vmm_device;
  std::int64_t pid = 0;
  // A vector rather than a map: order is kept, a bridge may occur twice, and two commands with the
  // same pairs in another order compare unequal.
  std::vector<std::pair<std::string, std::string>> taps;  // (bridge, tap)
  friend bool operator==(const Stats_add&, const Stats_add&) = default;
};
struct Stats_remove {
  friend bool operator==(const Stats_remove&, const Stats_remove&) = default;
};
struct Stats_subscribe {
  friend bool operator==(const Stats_subscribe&, const Stats_subscribe&) = default;
};
struct Stats_initial {
  friend bool operator==(const Stats_initial&, const Stats_initial&) = default;
};
using Stats_cmd = std::variant<Stats_add, Stats_remove, Stats_subscribe, Stats_initial>;

// Unikernel commands.
struct Unikernel_info {
  friend bool operator==(const Unikernel_info&, const Unikernel_info&) = default;
};
// Has the same field as Unikernel_force_create but is a separate type, so the variant alone
// records whether the creation is forced. create_config treats the two alike.
struct Unikernel_create {
  vmm_core::Unikernel_config config;
  friend bool operator==(const Unikernel_create&, const Unikernel_create&) = default;
};
struct Unikernel_force_create {
  vmm_core::Unikernel_config config;
  friend bool operator==(const Unikernel_force_create&, const Unikernel_force_create&) = default;
};
// Carries no target of its own; the only name that goes with it is the one in the Wire's header.
struct Unikernel_destroy {
  friend bool operator==(const Unikernel_destroy&, const Unikernel_destroy&) = default;
};
struct Unikernel_get {
  // Held unchecked. vmm_compress::compress accepts 0 to 9 and throws std::invalid_argument for
  // other values.
  std::int64_t compression_level = 0;
  friend bool operator==(const Unikernel_get&, const Unikernel_get&) = default;
};
struct Unikernel_restart {
  // Absent means the command brings no arguments, which differs from present arguments that happen
  // to be empty, both in equality and in the printed text.
  std::optional<vmm_core::Unikernel_arguments> arguments;
  friend bool operator==(const Unikernel_restart&, const Unikernel_restart&) = default;
};
struct Old_unikernel_info4 {
  friend bool operator==(const Old_unikernel_info4&, const Old_unikernel_info4&) = default;
};
struct Old_unikernel_info5 {
  friend bool operator==(const Old_unikernel_info5&, const Old_unikernel_info5&) = default;
};
using Unikernel_cmd =
    std::variant<Unikernel_info, Unikernel_create, Unikernel_force_create, Unikernel_destroy,
                 Unikernel_get, Unikernel_restart, Old_unikernel_info4, Old_unikernel_info5>;

// Policy commands.
struct Policy_info {
  friend bool operator==(const Policy_info&, const Policy_info&) = default;
};
struct Policy_add {
  vmm_core::Policy policy;
  friend bool operator==(const Policy_add&, const Policy_add&) = default;
};
struct Policy_remove {
  friend bool operator==(const Policy_remove&, const Policy_remove&) = default;
};
using Policy_cmd = std::variant<Policy_info, Policy_add, Policy_remove>;

// Block-device commands.
struct Block_info {
  friend bool operator==(const Block_info&, const Block_info&) = default;
};
struct Block_add {
  std::int64_t size = 0;  // MB
  friend bool operator==(const Block_add&, const Block_add&) = default;
};
struct Block_remove {
  friend bool operator==(const Block_remove&, const Block_remove&) = default;
};
// Holds only the flag, whereas Old_block_set carries the contents inside the command as well.
struct Block_set {
  bool compressed = false;
  friend bool operator==(const Block_set&, const Block_set&) = default;
};
// The one command that endpoint maps to Reply_kind::Dump; its older counterpart maps to Single.
struct Block_dump {
  std::int64_t compression_level = 0;
  friend bool operator==(const Block_dump&, const Block_dump&) = default;
};
struct Old_block_add {
  std::int64_t size = 0;  // MB
  bool compressed = false;
  // An absent value means no contents were given, while an empty string is contents of zero bytes;
  // the printer keeps the two apart.
  std::optional<std::string> data;
  friend bool operator==(const Old_block_add&, const Old_block_add&) = default;
};
struct Old_block_set {
  bool compressed = false;
  std::string data;
  friend bool operator==(const Old_block_set&, const Old_block_set&) = default;
};
struct Old_block_dump {
  std::int64_t compression_level = 0;
  friend bool operator==(const Old_block_dump&, const Old_block_dump&) = default;
};
using Block_cmd = std::variant<Block_info, Block_add, Block_remove, Block_set, Block_dump,
                               Old_block_add, Old_block_set, Old_block_dump>;

using Command = std::variant<Console_cmd, Stats_cmd, Unikernel_cmd, Policy_cmd, Block_cmd>;

// Success replies.
struct Empty {
  // Success with nothing to report, printed as the bare word "success".
  friend bool operator==(const Empty&, const Empty&) = default;
};
struct String {
  std::string text;
  friend bool operator==(const String&, const String&) = default;
};
struct Policies {
  // Pairs in a vector keep the order in which they were put in, and that order counts in
  // comparisons. Uniqueness of names is not enforced here.
  std::vector<std::pair<Name, vmm_core::Policy>> policies;
  friend bool operator==(const Policies&, const Policies&) = default;
};
struct Block_device_entry {
  Name name;
  std::int64_t size = 0;  // MB
  bool active = false;    // in use: by a running unikernel, or being uploaded
  friend bool operator==(const Block_device_entry&, const Block_device_entry&) = default;
};
struct Block_devices {
  std::vector<Block_device_entry> devices;
  friend bool operator==(const Block_devices&, const Block_devices&) = default;
};
struct Unikernel_image {
  bool compressed = false;
  vmm_core::Image image;
  friend bool operator==(const Unikernel_image&, const Unikernel_image&) = default;
};
// Holds the complete contents in `data`, unlike Block_device_image, which has just the flag.
struct Old_block_device_image {
  bool compressed = false;
  std::string data;
  friend bool operator==(const Old_block_device_image&, const Old_block_device_image&) = default;
};
struct Block_device_image {
  bool compressed = false;
  friend bool operator==(const Block_device_image&, const Block_device_image&) = default;
};
struct Consoles {
  std::vector<Name> names;
  friend bool operator==(const Consoles&, const Consoles&) = default;
};
using Listings = std::vector<std::pair<Name, vmm_core::Unikernel_listing>>;
// The three listing replies differ only in their wire form.
struct Unikernel_info_reply {
  // Sharing the Listings type lets one printer serve all three replies, while the distinct struct
  // types keep them apart within Success.
  Listings listings;
  friend bool operator==(const Unikernel_info_reply&, const Unikernel_info_reply&) = default;
};
struct Old_unikernel_info4_reply {
  Listings listings;
  friend bool operator==(const Old_unikernel_info4_reply&, const Old_unikernel_info4_reply&) = default;
};
struct Old_unikernel_info5_reply {
  Listings listings;
  friend bool operator==(const Old_unikernel_info5_reply&, const Old_unikernel_info5_reply&) = default;
};
using Success = std::variant<Empty, String, Policies, Block_devices, Unikernel_image,
                             Old_block_device_image, Block_device_image, Consoles,
                             Unikernel_info_reply, Old_unikernel_info4_reply,
                             Old_unikernel_info5_reply>;

// Data items.
struct Console_data {
  Timestamp time;
  std::string line;
  friend bool operator==(const Console_data&, const Console_data&) = default;
};
struct Stats_data {
  vmm_core::Stats_record stats;
  friend bool operator==(const Stats_data&, const Stats_data&) = default;
};
struct Block_data {
  std::optional<std::string> chunk;  // absent ends a block dump
  friend bool operator==(const Block_data&, const Block_data&) = default;
};
using Data = std::variant<Console_data, Stats_data, Block_data>;

// An alternative of Payload beside Success, so a receiver learns the outcome from the payload's
// type and need not inspect the message text.
struct Failure {
  std::string message;
  friend bool operator==(const Failure&, const Failure&) = default;
};

using Payload = std::variant<Command, Success, Failure, Data>;

// Equality covers the header too, so two messages with the same payload but different sequence
// numbers are unequal.
struct Wire {
  Header header;
  Payload payload;
  friend bool operator==(const Wire&, const Wire&) = default;
};

using vmm_core::Service;
// endpoint gives Read for adding or subscribing to a console and for subscribing to statistics,
// Dump for Block_dump, and Single for the rest.
enum class Reply_kind { Single, Read, Dump };

std::pair<Service, Reply_kind> endpoint(const Command& command);

// The configuration of a create or forced create; null for other commands.
const vmm_core::Unikernel_config* create_config(const Command& command);
// Lets a caller edit the configuration in place. The pointer refers into `command` and dangles
// once that is destroyed or assigned another alternative.
vmm_core::Unikernel_config* create_config(Command& command);

// Printers; `verbose` adds the boot arguments of unikernel configurations.
std::string pp(const Command& command, bool verbose = false);
// List replies can span several lines, without a newline at the end.
std::string pp_success(const Success& success, bool verbose = false);
std::string pp_data(const Data& data);
std::string pp_wire(const Wire& wire, bool verbose = false);
// A console line with backslash escapes for quotes, backslashes and
// non-printable bytes.
std::string escape_console_line(std::string_view line);

}  // namespace vmm_commands

// Deriving from the string_view formatter brings its parse function along, so width and alignment
// work: "{:>40}" pads the finished text. The specialization must be visible before the type is
// first formatted.
template <>
struct fmt::formatter<vmm_commands::Command> : fmt::formatter<std::string_view> {
  auto format(const vmm_commands::Command& c, fmt::format_context& ctx) const {
    // Uses the default of `verbose`, so boot arguments are left out here; call pp directly to
    // include them. The temporary string lives until the call has copied it.
    return fmt::formatter<std::string_view>::format(vmm_commands::pp(c), ctx);
  }
};

template <>
struct fmt::formatter<vmm_commands::Wire> : fmt::formatter<std::string_view> {
  auto format(const vmm_commands::Wire& w, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(vmm_commands::pp_wire(w), ctx);
  }
};
