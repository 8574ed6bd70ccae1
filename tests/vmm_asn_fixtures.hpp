/*
 * Supplies input for the wire, state and certificate tests. The config_v writers put down DER
 * element by element through der::Writer, without the configuration encoder under test, and the
 * matching _upgraded functions give the value that a decoder must make of those bytes. old_dump
 * wraps such a writer into a whole state dump, and build turns a writer callback into a byte
 * string. A writer and its _upgraded partner have to be edited together, because the tests compare
 * one against the other. The functions and constants are inline, so several test sources can
 * include them in one program.
 */
#pragma once
// Values and hand-built DER shared by the vmm_asn tests: old configuration
// revisions written as their old writers did, and one sample of every command.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "der.hpp"
#include "vmm_asn/grammar.hpp"
#include "vmm_commands.hpp"
#include "support/hex.hpp"

namespace vmm_asn_fixtures {

using namespace std::chrono_literals;
using namespace vmm_commands;
using vmm_core::Block_device;
using vmm_core::Network_interface;
using vmm_core::Policy;
using vmm_core::Quit;
using vmm_core::Restart;
using vmm_core::Typ;
using vmm_core::Unikernel_arguments;
using vmm_core::Unikernel_config;
using Write = std::function<void(der::Writer&)>;

using test_support::tohex;
using test_support::unhex;

// Runs fn on a fresh writer and returns the bytes once fn is done, so fn must have written the
// complete value by the time it returns.
inline std::string build(const Write& fn) {
  der::Writer w;
  fn(w);
  return w.finish();
}

// The parse result is unwrapped without a check, so text must be a valid name. Texts such as
// "a::b", which the tests expect to be refused, have to be written as raw strings instead.
inline Name name(std::string_view text) { return Name::of_string(text).value(); }

// VmmAsnScalars spells out these six octets as 04 06 02 00 00 00 00 2A, so a change here has to be
// made there as well.
inline const Macaddr kMac({0x02, 0x00, 0x00, 0x00, 0x00, 0x2a});
// 2023-03-12T23:42:15Z
inline const Timestamp kTime = std::chrono::sys_days{std::chrono::year{2023} / 3 / 12} + 23h + 42min + 15s;

// ---- hand-built pieces of the configuration grammars, as the old writers produced them

inline void null_choice(der::Writer& w, std::uint32_t n) {
  // Writes a CHOICE alternative that has no content: the tag [n] around a NULL, so n = 1 gives A1
  // 02 05 00. The configuration writers use it both for the typ and for the Quit fail behaviour,
  // and the position in the sequence tells the two apart.
  w.explicit_tag(n, [&] { w.null(); });
}
// An empty list still writes an element, 30 00. That is different from leaving the list out: the
// first decodes to an argv without entries, the second to an argv of nullopt.
inline void strings(der::Writer& w, const std::vector<std::string>& texts) {
  w.sequence([&] {
    for (const auto& t : texts) w.utf8(t);
  });
}

// typ Solo5, compressed, image "img", Restart on {1}, cpuid 2, memory 32,
// [0] {data}, [1] {(service, br0, kMac)}, [2] ["-v"].
inline void config_v3(der::Writer& w) {
  // Elements are recognised by position, so the order of these calls is the format. Revision 3
  // goes straight from the image to the fail behaviour, with no startup and no add_name between
  // them.
  w.sequence([&] {
    null_choice(w, 0);
    w.boolean(true);
    w.octet_string("img");
    // Restart is alternative [1] with a SET OF INTEGER inside, here A1 05 31 03 02 01 01, where
    // Quit would be [0] around a NULL.
    w.explicit_tag(1, [&] { w.set_of([&] { w.integer(1); }); });
    w.integer(2);
    w.integer(32);
    // The three trailing lists have context tags of their own, so that a reader can tell which of
    // them are there; config_v4 leaves out all three. An entry here is a SEQUENCE holding the
    // name, whereas config_v1_or_v2 writes the bare string.
    w.explicit_tag(0, [&] { w.set_of([&] { w.sequence([&] { w.utf8("data"); }); }); });
    w.explicit_tag(1, [&] {
      w.set_of([&] {
        w.sequence([&] {
          w.utf8("service");
          w.utf8("br0");
          w.octet_string(kMac.to_octets());
        });
      });
    });
    w.explicit_tag(2, [&] { strings(w, {"-v"}); });
  });
}
inline Unikernel_config config_v3_upgraded() {
  // The single CPU id of the old form becomes a set of one. What revision 3 does not carry is
  // filled in: no startup, add_name true, one CPU and no boot partition.
  return Unikernel_config{.typ = Typ::Solo5,
                          .compressed = true,
                          .image = "img",
                          .fail_behaviour = Restart{vmm_core::Int_set{1}},
                          .startup = std::nullopt,
                          .add_name = true,
                          .cpuids = {2},
                          .memory = 32,
                          .block_devices = {Block_device{"data", {}, {}}},
                          .bridges = {Network_interface{"service", "br0", kMac}},
                          .argv = std::vector<std::string>{"-v"},
                          .cpus = 1,
                          .linux_boot_partition = std::nullopt};
}

// typ BHyve, uncompressed, image "vm", startup 7, no add_name, Quit, cpuid 0, memory 128, no lists.
inline void config_v4(der::Writer& w) {
  // Both CHOICE slots hold a NULL and differ in their tag: [1] in the first place selects BHyve,
  // [0] in the later one selects Quit. Startup and add_name are new compared with config_v3 and
  // sit between the image and the fail behaviour.
  w.sequence([&] {
    null_choice(w, 1);
    w.boolean(false);
    w.octet_string("vm");
    w.integer(7);
    w.boolean(false);
    null_choice(w, 0);
    w.integer(0);
    w.integer(128);
  });
}
inline Unikernel_config config_v4_upgraded() {
  // Here add_name is false because the wire says so. The older revisions get true by default, so a
  // decoder that ignored the element would be noticed. The argv is nullopt since the [2] list is
  // absent.
  return Unikernel_config{.typ = Typ::BHyve,
                          .compressed = false,
                          .image = "vm",
                          .fail_behaviour = Quit{},
                          .startup = 7,
                          .add_name = false,
                          .cpuids = {0},
                          .memory = 128,
                          .block_devices = {},
                          .bridges = {},
                          .argv = std::nullopt,
                          .cpus = 1,
                          .linux_boot_partition = std::nullopt};
}

// cpu 1, memory 16, block "disk", interfaces [net0, eth], image [2] "zz", arguments [a, b].
inline void config_v0(der::Writer& w) {
  // The oldest layout starts with the numbers and has no element for typ and no BOOLEAN for
  // compression. The block device is one plain string, not a list, and the image is an OCTET
  // STRING under [2], here A2 04 04 02 7A 7A.
  w.sequence([&] {
    w.integer(1);
    w.integer(16);
    w.utf8("disk");
    // A SEQUENCE keeps its order, so the upgraded bridges must come out as net0 and then eth, not
    // sorted.
    strings(w, {"net0", "eth"});
    w.explicit_tag(2, [&] { w.octet_string("zz"); });
    strings(w, {"a", "b"});
  });
}
inline Unikernel_config config_v0_upgraded() {
  // Typ Solo5 and compressed true have no element of their own in the old bytes, yet the upgrade
  // must produce them. Every interface name turns into a Network_interface whose other two fields
  // are empty.
  return Unikernel_config{.typ = Typ::Solo5,
                          .compressed = true,
                          .image = "zz",
                          .fail_behaviour = Quit{},
                          .startup = std::nullopt,
                          .add_name = true,
                          .cpuids = {1},
                          .memory = 16,
                          .block_devices = {Block_device{"disk", {}, {}}},
                          .bridges = {Network_interface{"net0", {}, {}}, Network_interface{"eth", {}, {}}},
                          .argv = std::vector<std::string>{"a", "b"},
                          .cpus = 1,
                          .linux_boot_partition = std::nullopt};
}

// Revisions 1 and 2 differ only in their bridges element.
inline void config_v1_or_v2(der::Writer& w, const Write& bridges) {
  // The bridges callback runs inside the [1] tag and has to write exactly one element there, the
  // SET or the SEQUENCE that holds the entries. The [2] list is not written, which is why the
  // upgraded argv is nullopt.
  w.sequence([&] {
    null_choice(w, 0);
    w.boolean(false);
    w.octet_string("i1");
    null_choice(w, 0);
    w.integer(0);
    w.integer(8);
    w.explicit_tag(0, [&] { w.set_of([&] { w.utf8("blk"); }); });
    w.explicit_tag(1, [&] { bridges(w); });
  });
}
inline void config_v1(der::Writer& w) {
  // Revision 1 lists plain network names in a SET OF UTF8String.
  config_v1_or_v2(w, [](der::Writer& b) { b.set_of([&] { b.utf8("net"); }); });
}
inline void config_v2(der::Writer& w) {
  // Revision 2 has a SEQUENCE of entries, in which the second string is optional: "service" is
  // paired with br1, while "mgmt" stands alone and must decode with its second field empty.
  config_v1_or_v2(w, [](der::Writer& b) {
    b.sequence([&] {
      b.sequence([&] {
        b.utf8("service");
        b.utf8("br1");
      });
      b.sequence([&] { b.utf8("mgmt"); });
    });
  });
}
// The caller passes the expected bridges, since that field is where the two revisions give
// different results.
inline Unikernel_config config_v1_or_v2_upgraded(std::vector<Network_interface> bridges) {
  return Unikernel_config{.typ = Typ::Solo5,
                          .compressed = false,
                          .image = "i1",
                          .fail_behaviour = Quit{},
                          .startup = std::nullopt,
                          .add_name = true,
                          .cpuids = {0},
                          .memory = 8,
                          .block_devices = {Block_device{"blk", {}, {}}},
                          .bridges = std::move(bridges),
                          .argv = std::nullopt,
                          .cpus = 1,
                          .linux_boot_partition = std::nullopt};
}

// A current configuration that survives the wire unchanged (one element per SET OF).
inline Unikernel_config sample_config() {
  // The image is 7F 45 4C 46 00 01. Its length 6 is given because the zero octet would otherwise
  // end the string, and the literal is split after \x7f because the E that follows is a hex digit
  // and would be taken into the escape.
  return Unikernel_config{.typ = Typ::Solo5,
                          .compressed = false,
                          .image = std::string("\x7f" "ELF\0\1", 6),
                          .fail_behaviour = Restart{vmm_core::Int_set{1, 3}},
                          .startup = 5,
                          .add_name = true,
                          .cpuids = {0, 2},
                          .memory = 64,
                          .block_devices = {Block_device{"data", "disk", 512}},
                          .bridges = {Network_interface{"service", "br0", kMac}},
                          .argv = std::vector<std::string>{"--ipv4=10.0.0.2/24", "-l *:debug"},
                          .cpus = 2,
                          .linux_boot_partition = std::nullopt};
}

// Complements sample_config: Quit instead of Restart, no startup, no block devices and a boot
// partition that is set. The argv is present but empty, which has to stay distinct from nullopt on
// the wire.
inline Unikernel_arguments sample_arguments() {
  return Unikernel_arguments{.fail_behaviour = Quit{},
                             .startup = std::nullopt,
                             .add_name = false,
                             .cpuids = {1},
                             .memory = 32,
                             .block_devices = {},
                             .bridges = {Network_interface{"service", {}, {}}},
                             .argv = std::vector<std::string>{},
                             .cpus = 1,
                             .linux_boot_partition = "/dev/vda1"};
}

inline Policy sample_policy() {
  // The bridges are a set, so the order given here does not matter: the encoder writes a before b,
  // as the exact bytes in the policy test show. With block at nullopt that element is left out of
  // the encoding.
  return Policy{.unikernels = 2, .cpuids = {0, 1}, .memory = 512, .block = std::nullopt, .bridges = {"b", "a"}};
}

// A dump in revision `tag` holding the unikernel a:b:c with the configuration
// `config` writes, and for revisions [4] and [5] the policy at a:b:.
inline std::string old_dump(std::uint32_t tag, const Write& config) {
  // Writes a trie with a single entry, a SEQUENCE OF around one SEQUENCE of key and value. The
  // value callback must add just the one element that follows the key.
  const auto trie_of_one = [](der::Writer& w, const char* key, const Write& value) {
    w.sequence([&] {
      w.sequence([&] {
        w.utf8(key);
        value(w);
      });
    });
  };
  return build([&](der::Writer& w) {
    w.explicit_tag(tag, [&] {
      // Tags 0 to 3 hold the unikernel trie directly. From 4 on, a SEQUENCE holds two tries,
      // unikernels first and policies second, and tag 6 with the current configuration fits this
      // branch too.
      if (tag < 4) {
        trie_of_one(w, "a:b:c", config);
        return;
      }
      w.sequence([&] {
        trie_of_one(w, "a:b:c", config);
        // The policy comes from the current encoder, so these dumps test the upgrade of
        // configurations and not of policies.
        trie_of_one(w, "a:b:", [](der::Writer& p) { vmm_asn::der_policy::encode(p, sample_policy()); });
      });
    });
  });
}

// Wraps twice: the alternative converts to Unikernel_cmd, which is then moved into the outer
// Command variant.
inline Command unikernel(Unikernel_cmd c) { return Command{std::move(c)}; }

// One of every command, with both forms of those that have optional parts.
inline std::vector<Command> every_command() {
  // The list is kept by hand and nothing checks that it is complete, so a new command must be
  // added here to reach the round-trip and corruption tests. Binary content with a zero octet, as
  // in "\0data", needs its explicit length.
  return {
      Console_cmd{Console_add{42}},
      Console_cmd{Console_subscribe{Since{kTime + 5ms}}},
      Console_cmd{Console_subscribe{Count{0}}},
      Console_cmd{Console_list_inactive{}},
      Stats_cmd{Stats_add{"solo5-1234", 1234, {{"service", "tap0"}, {"mgmt", "tap1"}}}},
      Stats_cmd{Stats_add{"", 7, {}}},
      Stats_cmd{Stats_remove{}},
      Stats_cmd{Stats_subscribe{}},
      Stats_cmd{Stats_initial{}},
      unikernel(Unikernel_info{}),
      unikernel(Unikernel_create{sample_config()}),
      unikernel(Unikernel_force_create{sample_config()}),
      unikernel(Unikernel_destroy{}),
      unikernel(Unikernel_get{9}),
      unikernel(Unikernel_restart{std::nullopt}),
      unikernel(Unikernel_restart{sample_arguments()}),
      unikernel(Old_unikernel_info4{}),
      unikernel(Old_unikernel_info5{}),
      Policy_cmd{Policy_info{}},
      Policy_cmd{Policy_add{sample_policy()}},
      Policy_cmd{Policy_remove{}},
      Block_cmd{Block_info{}},
      Block_cmd{Block_add{100}},
      Block_cmd{Block_remove{}},
      Block_cmd{Block_set{true}},
      Block_cmd{Block_dump{4}},
      Block_cmd{Old_block_add{10, true, std::nullopt}},
      Block_cmd{Old_block_add{10, false, std::string("\0data", 5)}},
      Block_cmd{Old_block_set{true, "blocks"}},
      Block_cmd{Old_block_dump{0}},
  };
}

}  // namespace vmm_asn_fixtures
