/*
 * Checks the DER encoding of unikernel configurations, creation arguments and listings with
 * GoogleTest, in both directions. Fixture builders supply full and minimal values, which are
 * encoded and strictly decoded again, or compared with literal hex so that an encoder and decoder
 * sharing the same mistake are still caught. Older revisions are mostly written element by element
 * through `der_bytes`, then decoded and compared with the current struct they should turn into.
 * The tests share no mutable state and can run in any order.
 */
#include "vmm_asn/grammar.hpp"
#include "support/hex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace vmm_core;
using vmm_asn::decode_strict;
using vmm_asn::encode;

using test_support::tohex;
using test_support::unhex;

// Varies just the last octet, so mac(9) is 00:80:41:01:02:09. Distinct values let a comparison
// notice when two interfaces swap addresses.
Macaddr mac(std::uint8_t last) { return Macaddr({0x00, 0x80, 0x41, 0x01, 0x02, last}); }

// Counts from the Unix epoch: `at_seconds(0)` is the instant that appears on the wire as
// 19700101000000Z.
Timestamp at_seconds(std::int64_t s) { return Timestamp{std::chrono::seconds{s}}; }

// Hand-built DER, independent of the productions under test.
template <typename F>
std::string der_bytes(F fn) {
  // `fn` receives the writer by reference and must finish all its output before returning, because
  // the bytes are taken right after. Tags and values are spelled out by the caller; lengths are
  // left to the writer.
  der::Writer w;
  fn(w);
  return w.finish();
}

// Every optional field present; lists already in wire order.
Unikernel_config full_config() {
  Unikernel_config c;
  c.typ = Typ::BHyve;
  c.compressed = true;
  c.image = "image bytes";
  // The order here matters to the round trip: the set is written as 1, 3, and the lists below must
  // already be sorted, since equality compares vectors element by element.
  c.fail_behaviour = Restart{Int_set{1, 3}};
  c.startup = 7;
  c.add_name = false;
  c.cpuids = {0, 2};
  c.memory = 512;
  // One entry has just a name and the other has all three members, so a single value covers both
  // the absent and the present form of the optional ones. The bridges below do the same.
  c.block_devices = {{"a", std::nullopt, std::nullopt}, {"data", "disk0", 4096}};
  c.bridges = {{"ex", std::nullopt, std::nullopt}, {"service", "br0", mac(9)}};
  // Deliberately not sorted by length or content: argv is a sequence, and reordering it would
  // change the meaning of the command line.
  c.argv = std::vector<std::string>{"--ipv4=10.0.0.2/24", "-l", "*:debug"};
  c.cpus = 4;
  c.linux_boot_partition = "/dev/sda1";
  return c;
}

// Leaves typ, compressed, fail_behaviour and cpus at their defaults, which encode as Solo5, false,
// Quit and 1. Several tests spell out these bytes by hand, so changing a value here means updating
// their hex strings and writers too.
Unikernel_config minimal_config() {
  Unikernel_config c;
  c.image = "img";
  c.add_name = true;
  c.cpuids = {0};
  c.memory = 32;
  return c;
}

// Drops typ, compressed and image, which the arguments do not carry. The values are matched by
// position, so their order must follow that of `Unikernel_arguments`.
Unikernel_arguments arguments_of(const Unikernel_config& c) {
  return {c.fail_behaviour, c.startup, c.add_name, c.cpuids, c.memory, c.block_devices, c.bridges,
          c.argv,           c.cpus,    c.linux_boot_partition};
}

Unikernel_listing full_listing() {
  Unikernel_listing l;
  l.typ = Typ::Solo5;
  l.fail_behaviour = Restart{std::nullopt};
  l.startup = 3;
  // Exactly one CPU id, although cpus below is 2. The old listing forms can hold a single id, and
  // the v4 and v5 tests encode this value, so a second id would make them fail.
  l.cpuids = {1};
  l.memory = 64;
  l.block_devices = {{"st", "st", 512, 10}, {"data", "disk0", 4096, 100}};
  l.bridges = {{"net", "br0", mac(1)}, {"service", "service", mac(2)}};
  l.argv = std::vector<std::string>{"b", "a"};
  l.digest = std::string(32, '\xAB');
  // The 250 ms show that fractions of a second survive the encoding; whole seconds alone would not
  // reveal truncation.
  l.started = at_seconds(1700000000) + std::chrono::milliseconds(250);
  l.cpus = 2;
  l.linux_boot_partition = "/dev/vda1";
  return l;
}

Unikernel_listing minimal_listing() {
  Unikernel_listing l;
  l.cpuids = {0};
  l.memory = 32;
  l.digest = "guest";
  // The epoch is also what the decoder fills in when the field is missing, so this one value
  // serves as the expected result for listings with and without it.
  l.started = at_seconds(0);
  return l;
}

TEST(VmmAsnUnikernel, ConfigRoundTrips) {
  // An engaged but empty argv differs from no argv at all, and the round trip has to keep the two
  // apart.
  Unikernel_config empty_argv = minimal_config();
  empty_argv.argv = std::vector<std::string>{};
  // Restart without a set of exit codes is a separate state from Quit and must not collapse into
  // it.
  Unikernel_config no_restart_set = minimal_config();
  no_restart_set.fail_behaviour = Restart{std::nullopt};
  for (const Unikernel_config& c : {full_config(), minimal_config(), empty_argv, no_restart_set}) {
    const auto decoded = decode_strict<vmm_asn::der_config>(encode<vmm_asn::der_config>(c));
    // Has to be an ASSERT: the next line dereferences the result, which holds an error instead of
    // a value when decoding fails.
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, c) << Unikernel::pp_config_with_argv(c);
  }
}

// The outer length 0x20 is 32 bytes: 4 for typ, 3 for compressed, 5 for the image, 3 for add_name,
// 4 for Quit, 5 for the CPU set, 3 for memory and 5 for cpus. Absent lists take no bytes, not even
// an empty tag, while cpus is written even when it has its default value of 1.
TEST(VmmAsnUnikernel, MinimalConfigHasNoListsButAlwaysCpus) {
  // typ [0], compressed, image, add_name, Quit, cpuids {0}, memory 32, [3] cpus 1.
  EXPECT_EQ(tohex(encode<vmm_asn::der_config>(minimal_config())),
            "30 20 A0 02 05 00 01 01 00 04 03 69 6D 67 01 01 FF A0 02 05 00 31 03 02 01 00 02 01 20 "
            "A3 03 02 01 01");
}

TEST(VmmAsnUnikernel, EmptyArgvIsAnEmptySequenceAndNoArgvIsAbsent) {
  Unikernel_config c = minimal_config();
  c.argv = std::vector<std::string>{};
  const std::string bytes = encode<vmm_asn::der_config>(c);
  // A2 02 wraps the empty SEQUENCE 30 00. The trailing A3 is the tag of cpus, which pins argv
  // directly in front of it.
  EXPECT_NE(bytes.find(unhex("A2 02 30 00 A3")), std::string::npos) << tohex(bytes);
  EXPECT_EQ(decode_strict<vmm_asn::der_config>(bytes)->argv, std::vector<std::string>{});
  // Searching for a lone byte works because nothing else in the minimal encoding is A2. A fixture
  // whose image, memory or lengths contained that byte would break this check.
  EXPECT_EQ(encode<vmm_asn::der_config>(minimal_config()).find('\xA2'), std::string::npos);
}

TEST(VmmAsnUnikernel, ConfigWithoutCpusReadsOneCpu) {
  const std::string bytes = der_bytes([](der::Writer& w) {
    w.sequence([&] {
      // Tag [1] selects BHyve, where the minimal fixture has Solo5; `expected` is adjusted for
      // this below.
      w.explicit_tag(1, [&] { w.null(); });
      w.boolean(false);
      w.octet_string("img");
      w.boolean(true);
      w.explicit_tag(0, [&] { w.null(); });
      w.set_of([&] { w.integer(0); });
      w.integer(32);
    });
  });
  // cpus is left untouched, so the comparison requires the decoder to supply the same 1 that the
  // struct starts with when [3] is missing.
  Unikernel_config expected = minimal_config();
  expected.typ = Typ::BHyve;
  EXPECT_EQ(decode_strict<vmm_asn::der_config>(bytes), expected);
}

TEST(VmmAsnUnikernel, FailBehaviourOnTheWire) {
  struct Case {
    Fail_behaviour value;
    std::string bytes;
    // Kept apart from `value` because encoding loses a distinction: an empty set of exit codes and
    // no set at all share the bytes A1 02 31 00, and both read back as no set. The set {3, 1} is
    // written in ascending order.
    Fail_behaviour read_back;
  };
  const std::vector<Case> cases = {
      {Quit{}, "A0 02 05 00", Quit{}},
      {Restart{std::nullopt}, "A1 02 31 00", Restart{std::nullopt}},
      {Restart{Int_set{}}, "A1 02 31 00", Restart{std::nullopt}},
      {Restart{Int_set{3, 1}}, "A1 08 31 06 02 01 01 02 01 03", Restart{Int_set{1, 3}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tohex(encode<vmm_asn::der_fail_behaviour>(c.value)), c.bytes);
    EXPECT_EQ(decode_strict<vmm_asn::der_fail_behaviour>(unhex(c.bytes)), c.read_back) << c.bytes;
  }
  // A set that arrives out of order still gives the set.
  const Fail_behaviour one_three = Restart{Int_set{1, 3}};
  // Strict decoding does not insist on DER's sorted order inside a SET OF; 3 before 1 is accepted
  // here.
  EXPECT_EQ(decode_strict<vmm_asn::der_fail_behaviour>(unhex("A1 08 31 06 02 01 03 02 01 01")), one_three);
  // A2 is context tag [2], while Quit and Restart use [0] and [1]. An unknown alternative is an
  // error and does not fall back to a default.
  EXPECT_EQ(decode_strict<vmm_asn::der_fail_behaviour>(unhex("A2 02 05 00")).error(), "CHOICE: unexpected [2]");
}

// The choice is carried entirely by the tag number, with a NULL as the content: A0 for Solo5 and
// A1 for BHyve.
TEST(VmmAsnUnikernel, TypAlternatives) {
  EXPECT_EQ(tohex(encode<vmm_asn::der_typ>(Typ::Solo5)), "A0 02 05 00");
  EXPECT_EQ(tohex(encode<vmm_asn::der_typ>(Typ::BHyve)), "A1 02 05 00");
  EXPECT_EQ(decode_strict<vmm_asn::der_typ>(unhex("A1 02 05 00")), Typ::BHyve);
  EXPECT_EQ(decode_strict<vmm_asn::der_typ>(unhex("A2 02 05 00")).error(), "CHOICE: unexpected [2]");
}

TEST(VmmAsnUnikernel, ListsComeBackInWireOrderAndArgvKeepsItsOrder) {
  Unikernel_config c = minimal_config();
  // DER sorts a SET OF by the encoded bytes of its elements. The length byte comes before the
  // name, so the two-letter "ex" (30 04) precedes "service" (30 09). The caller's order is
  // therefore lost for bridges and block devices.
  c.bridges = {{"service", std::nullopt, std::nullopt}, {"ex", std::nullopt, std::nullopt}};
  c.block_devices = {{"storage", std::nullopt, std::nullopt}, {"db", std::nullopt, std::nullopt}};
  c.argv = std::vector<std::string>{"zeta", "alpha", "mid"};
  const auto decoded = decode_strict<vmm_asn::der_config>(encode<vmm_asn::der_config>(c));
  ASSERT_TRUE(decoded) << decoded.error();
  // The size is asserted before indexing, so a dropped entry ends the test instead of reading past
  // the end.
  ASSERT_EQ(decoded->bridges.size(), 2u);
  EXPECT_EQ(decoded->bridges[0].name, "ex");
  EXPECT_EQ(decoded->bridges[1].name, "service");
  ASSERT_EQ(decoded->block_devices.size(), 2u);
  EXPECT_EQ(decoded->block_devices[0].name, "db");
  EXPECT_EQ(decoded->block_devices[1].name, "storage");
  EXPECT_EQ(decoded->argv, c.argv);
}

TEST(VmmAsnUnikernel, BadMacIsRefused) {
  const std::string bytes = der_bytes([](der::Writer& w) {
    w.sequence([&] {
      w.explicit_tag(0, [&] { w.null(); });
      w.boolean(false);
      w.octet_string("img");
      w.boolean(true);
      w.explicit_tag(0, [&] { w.null(); });
      w.set_of([&] { w.integer(0); });
      w.integer(32);
      w.explicit_tag(1, [&] {
        w.set_of([&] {
          w.sequence([&] {
            w.utf8("service");
            // Five bytes where an address needs six. The surrounding fields are well formed, so
            // the length is what triggers the error. The host device is left out, and the OCTET
            // STRING tag tells the decoder that this element is the address and not a second name.
            w.octet_string(std::string(5, '\x01'));
          });
        });
      });
    });
  });
  // Two layers meet in this text: the grammar's prefix and the message from `Macaddr` itself, so
  // rewording either one breaks the test.
  EXPECT_EQ(decode_strict<vmm_asn::der_config>(bytes).error(), "bad mac address: Macaddr: MAC is exactly 6 bytes");
}

TEST(VmmAsnUnikernel, MalformedConfigsAreRefused) {
  const std::string good = encode<vmm_asn::der_config>(minimal_config());
  // Adding a char appends a real zero byte to the string. The SEQUENCE before it is complete and
  // valid, yet strict decoding demands that the input end there.
  EXPECT_EQ(decode_strict<vmm_asn::der_config>(good + '\0').error(), "trailing bytes");
  // The memory INTEGER replaced by a BOOLEAN.
  std::string bad = good;
  // Changes just the tag byte, from 02 to 01. Both types have a one-byte value here, so the
  // lengths still add up and the type mismatch is what gets reported.
  bad[bad.find(unhex("02 01 20"))] = 0x01;
  EXPECT_EQ(decode_strict<vmm_asn::der_config>(bad).error(), "expected INTEGER, got BOOLEAN");
}

// Old configuration revisions, built by hand as their writers laid them out.
struct OldConfig {
  std::string label;
  // Each revision is a different template argument to `decode_strict`; wrapping the instantiations
  // in one function type lets them share a table.
  std::function<Result<Unikernel_config>(std::string_view)> decode;
  std::string bytes;
  Unikernel_config expected;
};

std::vector<OldConfig> old_configs() {
  std::vector<OldConfig> cases;

  // This revision has no typ, fail behaviour, startup or add_name on the wire. The upgrade fills
  // in Solo5, Quit, no startup and true, and turns the single CPU id 2 into the set {2}.
  Unikernel_config v0;
  v0.typ = Typ::Solo5;
  v0.compressed = true;
  v0.image = "zimg";
  v0.fail_behaviour = Quit{};
  v0.add_name = true;
  v0.cpuids = {2};
  v0.memory = 64;
  v0.block_devices = {{"disk", std::nullopt, std::nullopt}};
  v0.bridges = {{"service", std::nullopt, std::nullopt}, {"ex", std::nullopt, std::nullopt}};
  v0.argv = std::vector<std::string>{"-l", "*:debug"};
  cases.push_back({"v0 compressed with all optionals", decode_strict<vmm_asn::der_config_v0>,
                   der_bytes([](der::Writer& w) {
                     w.sequence([&] {
                       w.integer(2);
                       w.integer(64);
                       // A bare string: v0 has room for one block device, which becomes a
                       // one-element list. Bridges follow as a SEQUENCE, so "service" stays ahead
                       // of "ex".
                       w.utf8("disk");
                       w.sequence([&] {
                         w.utf8("service");
                         w.utf8("ex");
                       });
                       // The tag of the image also decides `compressed`: [2] gives true here, and
                       // [1] in the next case gives false.
                       w.explicit_tag(2, [&] { w.octet_string("zimg"); });
                       // Bridges and argv are both untagged sequences of strings. Their position
                       // before or after the image is what separates them.
                       w.sequence([&] {
                         w.utf8("-l");
                         w.utf8("*:debug");
                       });
                     });
                   }),
                   v0});

  // Bridges, block device and argv are all missing, and the image follows memory directly. The
  // lists come out empty and argv stays unset.
  Unikernel_config v0_plain;
  v0_plain.image = "img";
  v0_plain.add_name = true;
  v0_plain.cpuids = {0};
  v0_plain.memory = 32;
  cases.push_back({"v0 arm64 image, nothing optional", decode_strict<vmm_asn::der_config_v0>,
                   der_bytes([](der::Writer& w) {
                     w.sequence([&] {
                       w.integer(0);
                       w.integer(32);
                       w.explicit_tag(1, [&] { w.octet_string("img"); });
                     });
                   }),
                   v0_plain});

  // typ, compressed and the fail behaviour are now on the wire, and lists sit under [0] and [1] as
  // sets of plain names. The CPU id is still a bare INTEGER, and add_name still has to be filled
  // in as true.
  Unikernel_config v1;
  v1.typ = Typ::BHyve;
  v1.compressed = false;
  v1.image = "img";
  v1.fail_behaviour = Restart{Int_set{2}};
  v1.add_name = true;
  v1.cpuids = {3};
  v1.memory = 128;
  v1.block_devices = {{"disk", std::nullopt, std::nullopt}};
  v1.bridges = {{"net0", std::nullopt, std::nullopt}};
  cases.push_back({"v1", decode_strict<vmm_asn::der_config_v1>, der_bytes([](der::Writer& w) {
                     w.sequence([&] {
                       w.explicit_tag(1, [&] { w.null(); });
                       w.boolean(false);
                       w.octet_string("img");
                       w.explicit_tag(1, [&] { w.set_of([&] { w.integer(2); }); });
                       w.integer(3);
                       w.integer(128);
                       w.explicit_tag(0, [&] { w.set_of([&] { w.utf8("disk"); }); });
                       w.explicit_tag(1, [&] { w.set_of([&] { w.utf8("net0"); }); });
                     });
                   }),
                   v1});

  // Bridges now carry an optional host device next to the name. The [0] list is omitted and reads
  // as empty.
  Unikernel_config v2 = v1;
  v2.block_devices = {};
  // SEQUENCE OF: the sender's order is kept.
  v2.bridges = {{"service", "br0", std::nullopt}, {"ex", std::nullopt, std::nullopt}};
  // [2] holds an empty sequence, so argv is set but empty, unlike v1, where the missing tag leaves
  // it unset.
  v2.argv = std::vector<std::string>{};
  cases.push_back({"v2", decode_strict<vmm_asn::der_config_v2>, der_bytes([](der::Writer& w) {
                     w.sequence([&] {
                       w.explicit_tag(1, [&] { w.null(); });
                       w.boolean(false);
                       w.octet_string("img");
                       w.explicit_tag(1, [&] { w.set_of([&] { w.integer(2); }); });
                       w.integer(3);
                       w.integer(128);
                       w.explicit_tag(1, [&] {
                         w.sequence([&] {
                           w.sequence([&] {
                             w.utf8("service");
                             w.utf8("br0");
                           });
                           w.sequence([&] { w.utf8("ex"); });
                         });
                       });
                       w.explicit_tag(2, [&] { w.sequence([] {}); });
                     });
                   }),
                   v2});

  // Starts again from v1, not v2. Block devices gain a host device and an integer, bridges gain a
  // MAC address, and the bridges are a SET OF here.
  Unikernel_config v3 = v1;
  v3.block_devices = {{"data", "disk0", 4096}};
  v3.bridges = {{"service", "br0", mac(7)}};
  v3.argv = std::vector<std::string>{"x"};
  cases.push_back({"v3", decode_strict<vmm_asn::der_config_v3>, der_bytes([](der::Writer& w) {
                     w.sequence([&] {
                       w.explicit_tag(1, [&] { w.null(); });
                       w.boolean(false);
                       w.octet_string("img");
                       w.explicit_tag(1, [&] { w.set_of([&] { w.integer(2); }); });
                       w.integer(3);
                       w.integer(128);
                       w.explicit_tag(0, [&] {
                         w.set_of([&] {
                           w.sequence([&] {
                             w.utf8("data");
                             w.utf8("disk0");
                             w.integer(4096);
                           });
                         });
                       });
                       w.explicit_tag(1, [&] {
                         w.set_of([&] {
                           w.sequence([&] {
                             w.utf8("service");
                             w.utf8("br0");
                             w.octet_string(mac(7).to_octets());
                           });
                         });
                       });
                       w.explicit_tag(2, [&] { w.sequence([&] { w.utf8("x"); }); });
                     });
                   }),
                   v3});

  Unikernel_config v4 = v3;
  v4.startup = 9;
  // False on purpose: the earlier revisions are upgraded to true, so a decoder that ignored the
  // field and used that value would be caught.
  v4.add_name = false;
  v4.argv = std::nullopt;
  v4.block_devices = {};
  cases.push_back({"v4", decode_strict<vmm_asn::der_config_v4>, der_bytes([](der::Writer& w) {
                     w.sequence([&] {
                       w.explicit_tag(1, [&] { w.null(); });
                       w.boolean(false);
                       w.octet_string("img");
                       // startup and add_name sit between the image and the fail behaviour.
                       // startup is an untagged optional INTEGER, recognised because the field
                       // after it is a BOOLEAN.
                       w.integer(9);
                       w.boolean(false);
                       w.explicit_tag(1, [&] { w.set_of([&] { w.integer(2); }); });
                       w.integer(3);
                       w.integer(128);
                       w.explicit_tag(1, [&] {
                         w.set_of([&] {
                           w.sequence([&] {
                             w.utf8("service");
                             w.utf8("br0");
                             w.octet_string(mac(7).to_octets());
                           });
                         });
                       });
                     });
                   }),
                   v4});

  // Copied from v4, so typ, CPU id 3 and memory 128 carry over. Going straight from the image to a
  // BOOLEAN must leave startup unset rather than shift the later fields.
  Unikernel_config v4_defaults = v4;
  v4_defaults.startup = std::nullopt;
  v4_defaults.add_name = true;
  v4_defaults.fail_behaviour = Quit{};
  v4_defaults.bridges = {};
  cases.push_back({"v4 without startup", decode_strict<vmm_asn::der_config_v4>, der_bytes([](der::Writer& w) {
                     w.sequence([&] {
                       w.explicit_tag(1, [&] { w.null(); });
                       w.boolean(false);
                       w.octet_string("img");
                       w.boolean(true);
                       w.explicit_tag(0, [&] { w.null(); });
                       w.integer(3);
                       w.integer(128);
                     });
                   }),
                   v4_defaults});
  return cases;
}

TEST(VmmAsnUnikernel, OldConfigsAreUpgraded) {
  for (const auto& c : old_configs()) {
    const auto decoded = c.decode(c.bytes);
    // The label identifies the revision, since the loop runs them all from one place. A case that
    // fails to decode ends the test, while a mere mismatch lets the remaining cases run.
    ASSERT_TRUE(decoded) << c.label << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.expected) << c.label << "\n  got " << Unikernel::pp_config_with_argv(*decoded);
  }
}

TEST(VmmAsnUnikernel, OldConfigV0RefusesUnknownImageAlternative) {
  const std::string bytes = der_bytes([](der::Writer& w) {
    w.sequence([&] {
      w.integer(0);
      w.integer(32);
      // v0 images are tested with [1] and [2]; [3] must be rejected, not read as some kind of raw
      // image.
      w.explicit_tag(3, [&] { w.octet_string("img"); });
    });
  });
  EXPECT_EQ(decode_strict<vmm_asn::der_config_v0>(bytes).error(), "CHOICE: unexpected [3]");
}

TEST(VmmAsnUnikernel, ArgumentsRoundTrip) {
  Unikernel_arguments empty_argv = arguments_of(minimal_config());
  empty_argv.argv = std::vector<std::string>{};
  for (const Unikernel_arguments& a : {arguments_of(full_config()), arguments_of(minimal_config()), empty_argv}) {
    const auto decoded = decode_strict<vmm_asn::der_arguments>(encode<vmm_asn::der_arguments>(a));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, a) << Unikernel::pp_arguments_with_argv(a);
  }
  // Quit, add_name, cpuids {0}, memory 32, [3] cpus 1.
  EXPECT_EQ(tohex(encode<vmm_asn::der_arguments>(arguments_of(minimal_config()))),
            "30 14 A0 02 05 00 01 01 FF 31 03 02 01 00 02 01 20 A3 03 02 01 01");
}

TEST(VmmAsnUnikernel, OldArgumentsAreUpgraded) {
  // The fields both old revisions have in common, from the CPU id to argv. It must be called last
  // inside the outer sequence, because v1 puts its extra fields in front of these.
  const auto write_tail = [](der::Writer& w) {
    w.integer(5);
    w.integer(256);
    w.explicit_tag(0, [&] { w.set_of([&] { w.sequence([&] { w.utf8("disk"); }); }); });
    w.explicit_tag(1, [&] {
      w.set_of([&] {
        w.sequence([&] {
          w.utf8("net");
          w.utf8("br1");
        });
      });
    });
    w.explicit_tag(2, [&] { w.sequence([&] { w.utf8("-v"); }); });
  };
  Unikernel_arguments expected;
  expected.fail_behaviour = Restart{Int_set{4}};
  // v0 has neither startup nor add_name, so true and no startup are what the upgrade has to
  // supply.
  expected.add_name = true;
  expected.cpuids = {5};
  expected.memory = 256;
  expected.block_devices = {{"disk", std::nullopt, std::nullopt}};
  expected.bridges = {{"net", "br1", std::nullopt}};
  expected.argv = std::vector<std::string>{"-v"};
  expected.cpus = 1;

  const std::string v0 = der_bytes([&](der::Writer& w) {
    w.sequence([&] {
      w.explicit_tag(1, [&] { w.set_of([&] { w.integer(4); }); });
      write_tail(w);
    });
  });
  EXPECT_EQ(decode_strict<vmm_asn::der_arguments_v0>(v0), expected);

  const std::string v1 = der_bytes([&](der::Writer& w) {
    w.sequence([&] {
      w.explicit_tag(1, [&] { w.set_of([&] { w.integer(4); }); });
      // Two INTEGERs, 12 for startup and 5 for the CPU id, are kept apart by the BOOLEAN between
      // them.
      w.integer(12);
      w.boolean(false);
      write_tail(w);
    });
  });
  Unikernel_arguments expected_v1 = expected;
  expected_v1.startup = 12;
  expected_v1.add_name = false;
  EXPECT_EQ(decode_strict<vmm_asn::der_arguments_v1>(v1), expected_v1);

  const std::string v1_no_startup = der_bytes([&](der::Writer& w) {
    w.sequence([&] {
      w.explicit_tag(1, [&] { w.set_of([&] { w.integer(4); }); });
      w.boolean(true);
      write_tail(w);
    });
  });
  // With startup left out and add_name true, v1 says the same as v0, so both must upgrade to an
  // equal value.
  EXPECT_EQ(decode_strict<vmm_asn::der_arguments_v1>(v1_no_startup), expected);
}

TEST(VmmAsnUnikernel, ListingRoundTrips) {
  Unikernel_listing empty_argv = minimal_listing();
  empty_argv.argv = std::vector<std::string>{};
  empty_argv.typ = Typ::BHyve;
  for (const Unikernel_listing& l : {full_listing(), minimal_listing(), empty_argv}) {
    const auto decoded = decode_strict<vmm_asn::der_info>(encode<vmm_asn::der_info>(l));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, l) << Unikernel::pp_info_with_argv(l);
  }
}

// Unlike optional fields, started and cpus are written even at the values the decoder would
// assume. The time takes 15 characters (0F), and the whole content is 0x2F, or 47 bytes.
TEST(VmmAsnUnikernel, ListingAlwaysCarriesStartedAndCpus) {
  // typ, Quit, cpuids {0}, memory 32, digest "guest", [3] 19700101000000Z, [4] 1.
  EXPECT_EQ(tohex(encode<vmm_asn::der_info>(minimal_listing())),
            "30 2F A0 02 05 00 A0 02 05 00 31 03 02 01 00 02 01 20 04 05 67 75 65 73 74 "
            "A3 11 18 0F 31 39 37 30 30 31 30 31 30 30 30 30 30 30 5A A4 03 02 01 01");
}

TEST(VmmAsnUnikernel, ListingWithoutStartedOrCpusReadsEpochAndOneCpu) {
  const std::string bytes = der_bytes([](der::Writer& w) {
    w.sequence([&] {
      // Two identical [0] NULL elements in a row: the first is typ Solo5, the second is Quit.
      // Position alone tells them apart.
      w.explicit_tag(0, [&] { w.null(); });
      w.explicit_tag(0, [&] { w.null(); });
      w.set_of([&] { w.integer(0); });
      w.integer(32);
      w.octet_string("guest");
    });
  });
  EXPECT_EQ(decode_strict<vmm_asn::der_info>(bytes), minimal_listing());
}

TEST(VmmAsnUnikernel, ListedInterfacesComeBackInWireOrder) {
  Unikernel_listing l = minimal_listing();
  // Given in the reverse of wire order, as the round-trip fixtures are already sorted and would
  // not show that the listing reorders its interfaces.
  l.bridges = {{"service", "br0", mac(1)}, {"ex", "br0", mac(2)}};
  const auto decoded = decode_strict<vmm_asn::der_info>(encode<vmm_asn::der_info>(l));
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->bridges.size(), 2u);
  EXPECT_EQ(decoded->bridges[0].name, "ex");
  EXPECT_EQ(decoded->bridges[1].name, "service");
}

TEST(VmmAsnUnikernel, OldListingsWithOneCpuAreWrittenAndRead) {
  // The old forms carry neither the number of CPUs nor the boot partition; v4 has no startup.
  Unikernel_listing v5 = full_listing();
  // Writing an old form loses information: cpus 2 reads back as 1 and the boot partition is gone.
  // v4 also loses startup 3.
  v5.cpus = 1;
  v5.linux_boot_partition = std::nullopt;
  Unikernel_listing v4 = v5;
  v4.startup = std::nullopt;

  // `encodable` is asked before encoding because these forms have room for a single CPU id. It
  // looks at the ids, not at cpus: this listing has cpus 2 but one id, and passes.
  ASSERT_TRUE(vmm_asn::der_info_v5::encodable(full_listing()));
  EXPECT_EQ(decode_strict<vmm_asn::der_info_v5>(encode<vmm_asn::der_info_v5>(full_listing())), v5);
  ASSERT_TRUE(vmm_asn::der_info_v4::encodable(full_listing()));
  EXPECT_EQ(decode_strict<vmm_asn::der_info_v4>(encode<vmm_asn::der_info_v4>(full_listing())), v4);

  // The CPU id stands where der_info has its SET OF: a bare INTEGER after the fail behaviour.
  EXPECT_EQ(tohex(encode<vmm_asn::der_info_v4>(minimal_listing()).substr(0, 13)),
            "30 28 A0 02 05 00 A0 02 05 00 02 01 00");
}

TEST(VmmAsnUnikernel, OldListingsWithoutStartedReadTheEpoch) {
  const std::string bytes = der_bytes([](der::Writer& w) {
    w.sequence([&] {
      w.explicit_tag(0, [&] { w.null(); });
      // In v5 startup stands between typ and the fail behaviour, as a bare INTEGER. The following
      // [0] tag shows where the optional field ends.
      w.integer(4);
      w.explicit_tag(0, [&] { w.null(); });
      w.integer(0);
      w.integer(32);
      w.octet_string("guest");
    });
  });
  Unikernel_listing expected = minimal_listing();
  expected.startup = 4;
  EXPECT_EQ(decode_strict<vmm_asn::der_info_v5>(bytes), expected);
}

// Both sides of the limit are covered, two ids and none, since either would leave the single
// INTEGER without a faithful value. The messages name the revision, so v4 and v5 are checked
// separately.
TEST(VmmAsnUnikernel, OldListingsNeedExactlyOneCpu) {
  Unikernel_listing two = minimal_listing();
  two.cpuids = {0, 1};
  Unikernel_listing none = minimal_listing();
  none.cpuids = {};
  for (const Unikernel_listing& l : {two, none}) {
    EXPECT_EQ(vmm_asn::der_info_v4::encodable(l).error(), "expected a single CPUid for v4 unikernel info");
    EXPECT_EQ(vmm_asn::der_info_v5::encodable(l).error(), "expected a single CPUid for v5 unikernel info");
  }
}

}  // namespace
