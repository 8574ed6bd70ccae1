/*
 * Turns the values declared in the header into one-line or multi-line text and answers two
 * questions about a command: which service runs it with which reply kind, and where its
 * configuration sits. The printers form a tree: pp_wire picks the payload kind, pp, pp_success or
 * pp_data picks the group, and the helpers in the unnamed namespace print the single alternative.
 * The verbose flag is handed down this tree and matters where unikernel configurations, restart
 * arguments or listings are printed. Nothing here keeps state, so the functions can be called in
 * any order.
 */
#include "vmm_commands.hpp"

#include <utility>

#include <fmt/format.h>

#include "overloaded.hpp"

namespace vmm_commands {

namespace {

std::string pp_bool(bool b) { return b ? "true" : "false"; }

// List replies show one element per line, or `empty` when there is none.
template <typename T, typename F>
std::string pp_lines(const std::vector<T>& items, std::string_view empty, F&& pp_item) {
  // An empty list still gives a visible reply, so the text passed as `empty` stands in for the
  // lines.
  if (items.empty()) return std::string(empty);
  std::string out;
  for (const auto& item : items) {
    // The separator goes in front of each item after the first, so the result has no trailing
    // newline.
    if (!out.empty()) out += '\n';
    out += pp_item(item);
  }
  return out;
}

// std::visit needs one common return type from all handlers, which is why plain literals are
// wrapped in std::string beside those that return fmt::format results. A new alternative without a
// handler stops the build rather than printing nothing; the same holds for the other visitors
// here.
std::string pp_console(const Console_cmd& command) {
  return std::visit(
      Overloaded{
          [](const Console_add& c) {
            // The cast prints the signed count as unsigned, so -1 shows as 18446744073709551615.
            return fmt::format("console add (max unikernels {})",
                               static_cast<std::uint64_t>(c.max_unikernels));
          },
          [](const Console_subscribe& c) {
            // The start point is a variant of its own and is resolved first: a Count of 20 gives
            // "number 20", and the whole line becomes "console subscribe number 20".
            const auto what = std::visit(
                Overloaded{[](const Since& s) { return "since " + rfc3339(s.time); },
                           [](const Count& n) { return fmt::format("number {}", n.lines); }},
                c.since_count);
            return "console subscribe " + what;
          },
          [](const Console_list_inactive&) {
            return std::string("console list inactive available ringbuffers");
          },
      },
      command);
}

std::string pp_stats(const Stats_cmd& command) {
  return std::visit(Overloaded{
                        [](const Stats_add& c) {
                          std::string taps;
                          for (const auto& [bridge, tap] : c.taps) {
                            // Pairs are joined in their stored order: (br0, tap0) and (br1, tap1)
                            // give "br0: tap0, br1: tap1". With no pairs the text after "taps"
                            // stays empty.
                            if (!taps.empty()) taps += ", ";
                            taps += bridge + ": " + tap;
                          }
                          return fmt::format("stats add: vmm device {} pid {} taps {}",
                                             c.vmm_device, c.pid, taps);
                        },
                        [](const Stats_remove&) { return std::string("stat remove"); },
                        [](const Stats_subscribe&) { return std::string("stat subscribe"); },
                        [](const Stats_initial&) { return std::string("stat initial"); },
                    },
                    command);
}

std::string pp_unikernel(const Unikernel_cmd& command, bool verbose) {
  using vmm_core::Unikernel;
  // Both create handlers share this choice between the short and the argv form. They capture it by
  // reference, which is fine because std::visit runs them before this function returns.
  const auto config = [verbose](const vmm_core::Unikernel_config& c) {
    return verbose ? Unikernel::pp_config_with_argv(c) : Unikernel::pp_config(c);
  };
  return std::visit(
      Overloaded{
          [](const Unikernel_info&) { return std::string("unikernel info"); },
          [&](const Unikernel_create& c) { return "unikernel create " + config(c.config); },
          [&](const Unikernel_force_create& c) {
            return "unikernel force create " + config(c.config);
          },
          [](const Unikernel_destroy&) { return std::string("unikernel destroy"); },
          [](const Unikernel_get& c) {
            return fmt::format("unikernel get compress level {}", c.compression_level);
          },
          [verbose](const Unikernel_restart& c) {
            std::string out = "unikernel restart";
            // Absent arguments add nothing, not even the blank, so the text ends right after
            // "restart".
            if (c.arguments) {
              out += ' ';
              out += verbose ? Unikernel::pp_arguments_with_argv(*c.arguments)
                             : Unikernel::pp_arguments(*c.arguments);
            }
            return out;
          },
          [](const Old_unikernel_info4&) { return std::string("old unikernel info4"); },
          [](const Old_unikernel_info5&) { return std::string("old unikernel info5"); },
      },
      command);
}

std::string pp_policy(const Policy_cmd& command) {
  return std::visit(
      Overloaded{
          [](const Policy_info&) { return std::string("policy info"); },
          [](const Policy_add& c) { return "policy add " + vmm_core::Policy::pp(c.policy); },
          [](const Policy_remove&) { return std::string("policy remove"); },
      },
      command);
}

// Block contents are never printed, only their sizes, which keeps binary data out of the text.
std::string pp_block(const Block_cmd& command) {
  return std::visit(
      Overloaded{
          [](const Block_info&) { return std::string("block info"); },
          [](const Block_add& c) { return fmt::format("block add {}", c.size); },
          [](const Block_remove&) { return std::string("block remove"); },
          [](const Block_set& c) { return "block set compressed " + pp_bool(c.compressed); },
          [](const Block_dump& c) {
            return fmt::format("block dump, compress level {}", c.compression_level);
          },
          [](const Old_block_add& c) {
            // An absent value and an empty one read differently: no optional gives "no data", an
            // empty string gives "0".
            const auto data = c.data ? std::to_string(c.data->size()) : std::string("no data");
            return fmt::format("old block add {} (compressed {} data {})", c.size,
                               pp_bool(c.compressed), data);
          },
          [](const Old_block_set& c) {
            return fmt::format("old block set compressed {} {} bytes", pp_bool(c.compressed),
                               c.data.size());
          },
          [](const Old_block_dump& c) {
            return fmt::format("old block dump, compress level {}", c.compression_level);
          },
      },
      command);
}

// Serves all three listing replies, since they hold the same Listings type. Each entry becomes the
// name, a colon and the unikernel's info.
std::string pp_listings(const Listings& listings, bool verbose) {
  using vmm_core::Unikernel;
  return pp_lines(listings, "no unikernels", [verbose](const auto& entry) {
    const auto& [name, listing] = entry;
    return fmt::format(
        "{}: {}", name,
        verbose ? Unikernel::pp_info_with_argv(listing) : Unikernel::pp_info(listing));
  });
}

}  // namespace

// The argument is ignored because the enum has a single value; a second one would need a real
// choice here.
std::string pp_version(Version) { return "5"; }

// The name comes first among the parameters but last in Header, and the braces fill the members by
// position, so reordering the members of Header means changing this line too.
Header header(const Name& name, Version version, std::int64_t sequence) {
  return Header{version, sequence, name};
}

// Looks through two variant layers, first the command group and then the alternative inside it.
// The pointer refers into `command` itself, so it is valid only while that object lives and keeps
// holding the same alternative.
const vmm_core::Unikernel_config* create_config(const Command& command) {
  const auto* unikernel = std::get_if<Unikernel_cmd>(&command);
  if (unikernel == nullptr) return nullptr;
  if (const auto* create = std::get_if<Unikernel_create>(unikernel)) return &create->config;
  if (const auto* force = std::get_if<Unikernel_force_create>(unikernel)) return &force->config;
  return nullptr;
}

// std::as_const selects the const overload; without it this function would call itself without
// end. Casting the const away again is allowed because the caller passed a non-const Command. Null
// passes through unchanged.
vmm_core::Unikernel_config* create_config(Command& command) {
  return const_cast<vmm_core::Unikernel_config*>(create_config(std::as_const(command)));
}

// Only the type of the held alternative decides the result; field values such as levels or sizes
// play no part.
std::pair<Service, Reply_kind> endpoint(const Command& command) {
  return std::visit(
      Overloaded{
          [](const Console_cmd& c) {
            // Listing is the exception among console commands: adding a console and subscribing to
            // one both yield Read.
            const auto kind = std::holds_alternative<Console_list_inactive>(c) ? Reply_kind::Single
                                                                               : Reply_kind::Read;
            return std::pair{Service::Console, kind};
          },
          [](const Stats_cmd& c) {
            // The reverse of the console case: subscribing is the one statistics command that
            // yields Read.
            const auto kind =
                std::holds_alternative<Stats_subscribe>(c) ? Reply_kind::Read : Reply_kind::Single;
            return std::pair{Service::Stats, kind};
          },
          [](const Unikernel_cmd&) {
            return std::pair{Service::Vmmd, Reply_kind::Single};
          },
          [](const Policy_cmd&) {
            return std::pair{Service::Vmmd, Reply_kind::Single};
          },
          [](const Block_cmd& c) {
            // Only Block_dump yields Dump. Old_block_dump falls under Single, matching
            // Old_block_device_image, which holds its data inside the reply.
            const auto kind =
                std::holds_alternative<Block_dump>(c) ? Reply_kind::Dump : Reply_kind::Single;
            return std::pair{Service::Vmmd, kind};
          },
      },
      command);
}

// The flag goes only to the unikernel printer, as the other groups have no argv form to choose.
std::string pp(const Command& command, bool verbose) {
  return std::visit(Overloaded{
                        [](const Console_cmd& c) { return pp_console(c); },
                        [](const Stats_cmd& c) { return pp_stats(c); },
                        [verbose](const Unikernel_cmd& c) { return pp_unikernel(c, verbose); },
                        [](const Policy_cmd& c) { return pp_policy(c); },
                        [](const Block_cmd& c) { return pp_block(c); },
                    },
                    command);
}

// List replies go through pp_lines and may span several lines, while the other replies give one
// short text. For images only the size and the compression flag appear.
std::string pp_success(const Success& success, bool verbose) {
  return std::visit(
      Overloaded{
          [](const Empty&) { return std::string("success"); },
          [](const String& s) { return "success: " + s.text; },
          [](const Policies& p) {
            return pp_lines(p.policies, "no policies", [](const auto& entry) {
              return fmt::format("{}: {}", entry.first, vmm_core::Policy::pp(entry.second));
            });
          },
          [](const Block_devices& b) {
            return pp_lines(b.devices, "no block devices", [](const Block_device_entry& d) {
              return fmt::format("block {} size {} MB active {}", d.name, d.size,
                                 pp_bool(d.active));
            });
          },
          [](const Unikernel_image& i) {
            return fmt::format("image (compression {}) {} bytes", pp_bool(i.compressed),
                               i.image.size());
          },
          [](const Old_block_device_image& i) {
            return fmt::format("old block device compressed {}, {} bytes", pp_bool(i.compressed),
                               i.data.size());
          },
          [](const Block_device_image& i) {
            return "block device compressed " + pp_bool(i.compressed);
          },
          [](const Consoles& c) {
            return pp_lines(c.names, "no consoles",
                            [](const Name& name) { return fmt::format("{}", name); });
          },
          [verbose](const Unikernel_info_reply& r) { return pp_listings(r.listings, verbose); },
          [verbose](const Old_unikernel_info4_reply& r) {
            return pp_listings(r.listings, verbose);
          },
          [verbose](const Old_unikernel_info5_reply& r) {
            return pp_listings(r.listings, verbose);
          },
      },
      success);
}

// The named escapes are matched before the default case because the quote and the backslash lie
// inside the printable range and would otherwise be copied as they are.
std::string escape_console_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (const char ch : line) {
    // char may be signed, so the byte 0xC3 could read as -61; as unsigned char it is 195, which
    // the range test and the three-digit format rely on.
    const auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\b':
        out += "\\b";
        break;
      default:
        if (byte >= 32 && byte <= 126) {
          out += ch;
        } else {
          // The code is decimal, not octal, and padded to three digits so that a digit following
          // it cannot be taken as part of it. Byte 27 becomes \027, and the two UTF-8 bytes of é
          // become \195\169.
          out += fmt::format("\\{:03d}", byte);
        }
    }
  }
  return out;
}

// The console line is escaped here, so control bytes written by a unikernel do not reach the
// reader's terminal or split the output line.
std::string pp_data(const Data& data) {
  return std::visit(
      Overloaded{
          [](const Console_data& d) {
            return fmt::format("console {}: {}", rfc3339(d.time), escape_console_line(d.line));
          },
          [](const Stats_data& d) { return "stats: " + vmm_core::Stats::pp(d.stats); },
          [](const Block_data& d) {
            // The test is for presence, not length: an empty chunk prints "block data 0 bytes",
            // and only an absent one prints "eof".
            return d.chunk ? fmt::format("block data {} bytes", d.chunk->size())
                           : std::string("block data eof");
          },
      },
      data);
}

// Commands, successes and failures are prefixed with the name from the header. Data items are
// printed without it, so a caller who needs the name there must add it.
std::string pp_wire(const Wire& wire, bool verbose) {
  const auto& name = wire.header.name;
  return std::visit(
      Overloaded{
          [&](const Command& c) { return fmt::format("host {}: {}", name, pp(c, verbose)); },
          [&](const Success& s) {
            return fmt::format("host {}: {}", name, pp_success(s, verbose));
          },
          [&](const Failure& f) {
            return fmt::format("host {}: command failed {}", name, f.message);
          },
          [](const Data& d) { return pp_data(d); },
      },
      wire.payload);
}

}  // namespace vmm_commands
