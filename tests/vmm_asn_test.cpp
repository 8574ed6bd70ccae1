/*
 * Tests the public functions for wire messages, state dumps and certificate extensions, along with
 * the scalar, command and policy grammars below them. Literal hex or hand-written DER fixes what
 * the bytes must look like, and round trips cover the range of values. Old forms are decoded,
 * compared with the upgraded value and then written again, which must give the current form. The
 * refusal tests compare complete error texts, so rewording a message or changing the order of
 * checks in a decoder shows up here.
 */
#include "vmm_asn.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "der.hpp"
#include "vmm_asn/grammar.hpp"
#include "vmm_asn_fixtures.hpp"

namespace vmm_asn {
namespace {

using namespace vmm_asn_fixtures;

// A success turns into a text of its own, so a test that expects an error fails with a readable
// difference and does not ask a good result for its error.
template <typename T>
std::string error_of(const Result<T>& result) {
  return result ? std::string("(no error)") : result.error();
}

// Builds a failure message with a header whose three elements can be chosen freely. The sequence
// number is raw octets and the name is raw text, so lengths and names can be written that a Header
// value could not hold.
std::string failure_message(std::int64_t version, std::string_view sequence, std::string_view name_text) {
  return build([&](der::Writer& w) {
    w.sequence([&] {
      w.sequence([&] {
        w.integer(version);
        w.octet_string(sequence);
        w.utf8(name_text);
      });
      w.explicit_tag(2, [&] { w.utf8("x"); });
    });
  });
}

// Built from a count, since a literal that starts with \0 would be taken as empty.
const std::string kZeroSequence(8, '\0');

// ---- the frame, the header and the scalars

TEST(VmmAsnWire, FailureMessageHasExactBytes) {
  // The outer 17 hex is 23 octets: 18 for the header, 30 10 and its 16, and 5 for the payload. The
  // header holds version 5, the eight octets of sequence number 0 and the name ":"; A2 is the tag
  // of Failure.
  const std::string bytes =
      unhex("30 17 30 10 02 01 05 04 08 00 00 00 00 00 00 00 00 0C 01 3A A2 03 0C 01 78");
  EXPECT_EQ(tohex(wire_to_str(header(Name::root()), Failure{"x"}).value()), tohex(bytes));
  const auto wire = wire_of_str(bytes);
  ASSERT_TRUE(wire) << wire.error();
  EXPECT_EQ(*wire, (Wire{header(Name::root()), Failure{"x"}}));
  EXPECT_TRUE(wire->header.name.is_root());
}

TEST(VmmAsnWire, OuterFrameErrors) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  // The texts separate the stages. Fewer than three octets are "buffer too short", an input that
  // ends within or right after a long-form length is "data too short", and a content length larger
  // than what follows is "buffer too small", as with 30 05 and three octets behind it.
  const std::vector<Case> cases = {
      {"", "buffer too short"},
      {"30 01", "buffer too short"},
      {"30 00 00", "buffer too short"},  // the frame is fine; the header inside is empty
      {"31 01 00", "not a sequence"},
      {"30 80 00 00", "indefinite length"},
      {"30 81 05", "data too short"},
      {"30 82 01", "data too short"},
      {"30 05 02 01 05", "buffer too small"},
      {"30 81 80 00", "buffer too small"},
      // A length no size can hold is larger than any buffer.
      {"30 89 FF FF FF FF FF FF FF FF FF 00", "buffer too small"},
      {"30 03 31 01 00", "not a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(wire_of_str(unhex(c.bytes))), c.error) << c.bytes;
}

TEST(VmmAsnWire, SequenceLengthOfTheOuterFrame) {
  // The pair is the offset of the content and its length. With a short length the content starts
  // at 2. A length of 128 is the first that needs the long form 81 80, and the content then starts
  // at 3.
  EXPECT_EQ(decode_seq_len(unhex("30 00 00")).value(), (std::pair<std::size_t, std::size_t>{2, 0}));
  EXPECT_EQ(decode_seq_len(unhex("30 01 05 FF")).value(), (std::pair<std::size_t, std::size_t>{2, 1}));
  const std::string long_form = unhex("30 81 80") + std::string(0x80, '\0');
  EXPECT_EQ(decode_seq_len(long_form).value(), (std::pair<std::size_t, std::size_t>{3, 0x80}));
  // Bytes after the content are not looked at.
  EXPECT_EQ(seq_hd(unhex("30 02 AA BB CC")).value(), unhex("AA BB"));
}

TEST(VmmAsnWire, OtherVersionsAreRefusedBeforeTheRest) {
  // The version is printed in hex, with capital letters and no padding: 4 gives 0x4 and 255 gives
  // 0xFF.
  EXPECT_EQ(error_of(wire_of_str(failure_message(4, kZeroSequence, ":"))), "unknown version number 0x4");
  EXPECT_EQ(error_of(wire_of_str(failure_message(255, kZeroSequence, ":"))), "unknown version number 0xFF");
  // The payload [9] and the 1-byte sequence would fail too, but the version is looked at first.
  const std::string broken = build([](der::Writer& w) {
    // The header also lacks its name, so a decoder that read the whole header before looking at
    // the version would report something else.
    w.sequence([&] {
      w.sequence([&] {
        w.integer(4);
        w.octet_string("\1");
      });
      null_choice(w, 9);
    });
  });
  EXPECT_EQ(error_of(wire_of_str(broken)), "unknown version number 0x4");
  EXPECT_EQ(error_of(decode_wire_version(broken)), "unknown version number 0x4");
  // The empty sequence number would make wire_of_str fail. decode_wire_version accepts the message
  // because it needs the version and nothing after it.
  EXPECT_TRUE(decode_wire_version(failure_message(5, "", ":")));
}

TEST(VmmAsnWire, TrailingByteIsRefused) {
  const std::string bytes = wire_to_str(header(Name::root()), Failure{"x"}).value();
  // The message decoder insists that the input ends with the frame, while seq_hd, which cuts a
  // frame out of a buffer, ignores what follows.
  EXPECT_EQ(error_of(wire_of_str(bytes + '\0')), "trailing bytes");
}

// A large image stays in the buffer it was read into, and goes out from
// where it is: a create of 1 GiB is held once.
TEST(VmmAsnWire, LargeImagesAreDecodedInPlaceAndWrittenWithoutACopy) {
  Unikernel_config config = sample_config();
  config.image = std::string(1 << 20, 'I');
  const Payload create{Command{unikernel(Unikernel_create{config})}};
  // The buffer is held by a shared pointer, and wire_of_shared receives that owner together with
  // the view, so the image can go on referring to the buffer.
  const auto bytes = std::make_shared<const std::string>(wire_to_str(header(Name::root()), create).value());

  const Wire wire = wire_of_shared(bytes, *bytes).value();
  EXPECT_EQ(wire.payload, create);
  const auto& image = std::get<Unikernel_create>(std::get<Unikernel_cmd>(std::get<Command>(wire.payload))).config.image;
  // The image has to start and end inside the buffer. A copy would have the same content and pass
  // the equality check above, so the addresses are what proves it.
  EXPECT_GE(image.view().data(), bytes->data());
  EXPECT_LE(image.view().data() + image.size(), bytes->data() + bytes->size());

  const der::Pieces pieces = wire_to_pieces(wire.header, wire.payload).value();
  // One borrowed piece means that the other strings of the message went into the writer's own
  // output. The address shows that the piece is the image where it lies, and joined puts it back
  // in its place between the written parts.
  ASSERT_EQ(pieces.borrowed.size(), 1U);
  EXPECT_EQ(pieces.borrowed[0].second.data(), image.view().data());
  EXPECT_EQ(pieces.joined(), *bytes);
}

TEST(VmmAsnWire, SequenceNumberIsEightOctets) {
  // The number is signed and fixed in width, so -1 is eight octets FF.
  const std::string bytes = wire_to_str(header(name("a:b"), current_version, -1), Failure{"x"}).value();
  EXPECT_NE(bytes.find(unhex("04 08 FF FF FF FF FF FF FF FF")), std::string::npos);
  EXPECT_EQ(wire_of_str(bytes).value().header.sequence, -1);

  EXPECT_EQ(error_of(wire_of_str(failure_message(5, std::string(7, '\0'), ":"))), "int64: expected 8 bytes, got 7");
  // Extra octets are tolerated, missing ones are not. The first eight are read with the highest
  // first and give 0x0102; the ninth, FF, is ignored.
  const std::string nine = unhex("00 00 00 00 00 00 01 02 FF");
  EXPECT_EQ(wire_of_str(failure_message(5, nine, ":")).value().header.sequence, 0x0102);
}

TEST(VmmAsnWire, HeaderNameMustParse) {
  EXPECT_EQ(error_of(wire_of_str(failure_message(5, kZeroSequence, ""))), "empty name");
  EXPECT_EQ(error_of(wire_of_str(failure_message(5, kZeroSequence, "a::b"))), "invalid name");
  // Capital letters are accepted and make no difference: A:B equals a:b.
  EXPECT_EQ(wire_of_str(failure_message(5, kZeroSequence, "A:B")).value().header.name, name("a:b"));
}

TEST(VmmAsnScalars, Int32KeepsTheLowBits) {
  // 01 00 00 00 05 needs 33 bits, and dropping the upper ones leaves 5. In the same way 00 FF FF
  // FF FF is 4294967295, whose low 32 bits read as signed are -1. The short value 80 is
  // sign-extended to -128.
  EXPECT_EQ(decode_strict<der_int32>(unhex("02 05 01 00 00 00 05")).value(), 5);
  EXPECT_EQ(decode_strict<der_int32>(unhex("02 05 00 FF FF FF FF")).value(), -1);
  EXPECT_EQ(decode_strict<der_int32>(unhex("02 01 80")).value(), -128);
  EXPECT_EQ(tohex(encode<der_int32>(std::int32_t{-2})), "02 01 FE");
}

TEST(VmmAsnScalars, MacIsExactlySixBytes) {
  EXPECT_EQ(decode_strict<der_mac>(unhex("04 06 02 00 00 00 00 2A")).value(), kMac);
  for (const char* bad : {"04 05 01 02 03 04 05", "04 07 01 02 03 04 05 06 07", "04 00"})
    EXPECT_EQ(error_of(decode_strict<der_mac>(unhex(bad))), "bad mac address: Macaddr: MAC is exactly 6 bytes") << bad;
}

TEST(VmmAsnScalars, TimeCarriesMillisecondsOnlyWhenPresent) {
  // The length octet goes from 0F to 13 hex, 15 to 19 characters, when ".123" is added. The
  // literals are split after the length because the digits that follow would be taken into the hex
  // escape.
  EXPECT_EQ(encode<der_time>(kTime), "\x18\x0f" "20230312234215Z");
  EXPECT_EQ(encode<der_time>(kTime + 123ms), "\x18\x13" "20230312234215.123Z");
  EXPECT_EQ(decode_strict<der_time>(encode<der_time>(kTime + 123ms)).value(), kTime + 123ms);
  // Digits below the millisecond, which other writers may send, are dropped.
  EXPECT_EQ(decode_strict<der_time>("\x18\x16" "20230312234215.123999Z").value(), kTime + 123ms);
}

TEST(VmmAsnScalars, TimevalIsSecondsThenMicroseconds) {
  const vmm_core::Timeval t{.seconds = 3, .microseconds = 250};
  // The seconds are an OCTET STRING of fixed width and the microseconds an INTEGER. 250 is written
  // as 00 FA, since FA alone would be read as a negative number.
  EXPECT_EQ(tohex(encode<der_timeval>(t)), "30 0E 04 08 00 00 00 00 00 00 00 03 02 02 00 FA");
  EXPECT_EQ(decode_strict<der_timeval>(encode<der_timeval>(t)).value(), t);
}

// ---- commands

TEST(VmmAsnCommand, EveryCommandRoundTrips) {
  const std::vector<Command> commands = every_command();
  for (const auto& command : commands) {
    // The header has a name and a sequence number other than the defaults, so losing either would
    // show in the comparison of the whole Wire.
    const Header h = header(name("tenant:vm"), current_version, 17);
    const auto bytes = wire_to_str(h, command);
    ASSERT_TRUE(bytes) << pp(command);
    const auto wire = wire_of_str(*bytes);
    ASSERT_TRUE(wire) << pp(command) << ": " << wire.error();
    EXPECT_EQ(*wire, (Wire{h, command})) << pp(command);

    // The same command goes through the second carrier too, which wraps it with a version but
    // without a name or sequence number.
    const auto extension = of_cert_extension(to_cert_extension(command));
    ASSERT_TRUE(extension) << pp(command) << ": " << extension.error();
    EXPECT_EQ(extension->second, command) << pp(command);
  }
}

TEST(VmmAsnCommand, ExactBytes) {
  struct Case {
    Command command;
    std::string hex;
  };
  // For Old_block_add, A5 selects the block commands and A3 the old form, whose SEQUENCE holds the
  // INTEGER 10 and TRUE. Adding the data "d" appends 04 01 64, so the three nested lengths grow by
  // 3, from 0A, 08 and 06 to 0D, 0B and 09.
  const std::vector<Case> cases = {
      {Policy_cmd{Policy_info{}}, "A4 04 A0 02 05 00"},
      {unikernel(Unikernel_restart{std::nullopt}), "A3 06 AE 04 A0 02 05 00"},
      {Console_cmd{Console_subscribe{Count{0}}}, "A0 07 A2 05 A1 03 02 01 00"},
      {Console_cmd{Console_subscribe{Since{kTime}}}, "A0 15 A2 13 A0 11 18 0F 32 30 32 33 30 33 31 32 32 33 34 32 31 35 5A"},
      // 2999-01-01, beyond what a count of nanoseconds since 1970 holds.
      {Console_cmd{Console_subscribe{Since{std::chrono::sys_days{std::chrono::year{2999} / 1 / 1}}}},
       "A0 15 A2 13 A0 11 18 0F 32 39 39 39 30 31 30 31 30 30 30 30 30 30 5A"},
      {Block_cmd{Old_block_add{10, true, std::nullopt}}, "A5 0A A3 08 30 06 02 01 0A 01 01 FF"},
      {Block_cmd{Old_block_add{10, true, "d"}}, "A5 0D A3 0B 30 09 02 01 0A 01 01 FF 04 01 64"},
      {Block_cmd{Block_set{false}}, "A5 05 A7 03 01 01 00"},
      {Stats_cmd{Stats_add{"v", 3, {{"b", "t"}}}}, "A1 14 A0 12 30 10 0C 01 76 02 01 03 30 08 30 06 0C 01 62 0C 01 74"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tohex(encode<der_command>(c.command)), c.hex) << pp(c.command);
    EXPECT_EQ(decode_strict<der_command>(unhex(c.hex)).value(), c.command) << c.hex;
  }
}

TEST(VmmAsnCommand, CreateIsWrittenInTheCurrentForm) {
  // The octet at index 2 is the inner tag as long as the outer length fits in one octet, which
  // means fewer than 128 octets of content; the short configuration is used for that. B4 is A0
  // plus 20.
  const std::string bytes = encode<der_command>(unikernel(Unikernel_create{config_v4_upgraded()}));
  EXPECT_EQ(static_cast<unsigned char>(bytes[2]), 0xB4);  // [3] then [20]
  const std::string force = encode<der_command>(unikernel(Unikernel_force_create{config_v4_upgraded()}));
  EXPECT_EQ(static_cast<unsigned char>(force[2]), 0xB5);  // [21]
  // Tags and one-octet lengths alternate, so the indices 2 and 4 pick the second and third tag.
  // sample_arguments must stay small for this to hold.
  const std::string restart = encode<der_command>(unikernel(Unikernel_restart{sample_arguments()}));
  EXPECT_EQ(tohex(std::string{restart[2], restart[4]}), "AE A3");  // [14][3]
}

TEST(VmmAsnCommand, OldCreateFormsAreUpgraded) {
  struct Case {
    std::uint32_t tag;
    Write config;
    Unikernel_cmd expected;
  };
  // Tags 9 and 10 carry the revision 3 configuration, 16 and 17 that of revision 4. In both pairs
  // the first is a create and the second a forced create, and the upgrade must keep that
  // difference.
  const std::vector<Case> cases = {
      {9, config_v3, Unikernel_create{config_v3_upgraded()}},
      {10, config_v3, Unikernel_force_create{config_v3_upgraded()}},
      {16, config_v4, Unikernel_create{config_v4_upgraded()}},
      {17, config_v4, Unikernel_force_create{config_v4_upgraded()}},
  };
  for (const auto& c : cases) {
    // The nesting is [3] for the unikernel commands, then the tag of the command, then the
    // configuration.
    const std::string bytes = build([&](der::Writer& w) { w.explicit_tag(3, [&] { w.explicit_tag(c.tag, [&] { c.config(w); }); }); });
    const auto command = decode_strict<der_command>(bytes);
    ASSERT_TRUE(command) << c.tag << ": " << command.error();
    EXPECT_EQ(*command, Command{c.expected}) << c.tag;
    // Written back, it takes the current form [20] or [21].
    const std::string again = encode<der_command>(*command);
    EXPECT_EQ(static_cast<unsigned char>(again[2]), c.tag == 9 || c.tag == 16 ? 0xB4 : 0xB5) << c.tag;
  }
}

TEST(VmmAsnCommand, OldRestartArgumentsAreUpgraded) {
  // fail-behaviour Restart with an empty set, cpuid 3, memory 256, [0] {(data, -, 512)}, [2] [].
  const Write v0 = [](der::Writer& w) {
    // This form has no startup and no add_name, and its lists are tagged as in the old
    // configurations.
    w.sequence([&] {
      // An empty set is written, but the expected value is Restart with nullopt: the upgrade takes
      // a set without members as no set.
      w.explicit_tag(1, [&] { w.set_of([] {}); });
      w.integer(3);
      w.integer(256);
      w.explicit_tag(0, [&] {
        w.set_of([&] {
          w.sequence([&] {
            w.utf8("data");
            // The second element is an INTEGER where another string could stand, and the type
            // decides where it goes: 512 ends up in the third field of Block_device, and the
            // second remains empty.
            w.integer(512);
          });
        });
      });
      // The tag is present around an empty list, so the argv must be an empty vector and not
      // nullopt.
      w.explicit_tag(2, [&] { strings(w, {}); });
    });
  };
  // Quit, startup 2, add_name false, cpuid 1, memory 64.
  const Write v1 = [](der::Writer& w) {
    // The second form adds startup and add_name right after the fail behaviour and leaves out the
    // lists, so its argv is nullopt.
    w.sequence([&] {
      null_choice(w, 0);
      w.integer(2);
      w.boolean(false);
      w.integer(1);
      w.integer(64);
    });
  };
  const Unikernel_arguments from_v0{.fail_behaviour = Restart{std::nullopt},
                                    .startup = std::nullopt,
                                    .add_name = true,
                                    .cpuids = {3},
                                    .memory = 256,
                                    .block_devices = {Block_device{"data", {}, 512}},
                                    .bridges = {},
                                    .argv = std::vector<std::string>{},
                                    .cpus = 1,
                                    .linux_boot_partition = std::nullopt};
  const Unikernel_arguments from_v1{.fail_behaviour = Quit{},
                                    .startup = 2,
                                    .add_name = false,
                                    .cpuids = {1},
                                    .memory = 64,
                                    .block_devices = {},
                                    .bridges = {},
                                    .argv = std::nullopt,
                                    .cpus = 1,
                                    .linux_boot_partition = std::nullopt};
  // The vector of cases is a temporary, which the range-based for keeps alive until the loop ends.
  for (const auto& [tag, arguments, expected] :
       std::vector<std::tuple<std::uint32_t, Write, Unikernel_arguments>>{{1, v0, from_v0}, {2, v1, from_v1}}) {
    const std::string bytes = build([&](der::Writer& w) {
      // Under [14] the tag tells the form of the arguments: 1 and 2 are the old ones tested here,
      // 3 is the current one, and 0 with a NULL is a restart without arguments.
      w.explicit_tag(3, [&] { w.explicit_tag(14, [&] { w.explicit_tag(tag, [&] { arguments(w); }); }); });
    });
    const auto command = decode_strict<der_command>(bytes);
    ASSERT_TRUE(command) << tag << ": " << command.error();
    EXPECT_EQ(*command, unikernel(Unikernel_restart{expected})) << tag;
  }
}

TEST(VmmAsnCommand, RefusedAlternatives) {
  struct Case {
    std::string hex;
    std::string error;
  };
  // The last two rows differ in one length. With A0 04 the second NULL lies inside [0], and with
  // A0 02 it lies after [0] but still inside [4], so the error names a different tag. Tag [2] has
  // a message of its own, unlike the unknown [6].
  const std::vector<Case> cases = {
      {"A2 02 05 00", "support for log dropped"},
      {"A6 02 05 00", "CHOICE: unexpected [6]"},
      {"A3 04 AC 02 05 00", "CHOICE: unexpected [12]"},  // a unikernel tag no table lists
      {"A0 04 A1 02 05 00", "CHOICE: unexpected [1]"},   // console [1] is not used
      {"A4 05 A0 03 05 01 00", "NULL: contents must be empty"},
      {"A4 05 A0 03 02 01 00", "expected NULL, got INTEGER"},
      {"A4 06 A0 04 05 00 05 00", "[0]: unexpected NULL"},
      {"A4 06 A0 02 05 00 05 00", "[4]: unexpected NULL"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(decode_strict<der_command>(unhex(c.hex))), c.error) << c.hex;
}

TEST(VmmAsnPolicy, ElementsInWireOrderAndSetsAscending) {
  // The 23 octets are 8 for the ids 0 and 1, 3 for the 2 unikernels, 4 for the memory of 512 and 8
  // for the bridges. The bridges were given as b, a and are written as a, b.
  const Policy policy = sample_policy();
  // cpuids, unikernels, memory, (no block), bridges.
  EXPECT_EQ(tohex(encode<der_policy>(policy)),
            "30 17 30 06 02 01 00 02 01 01 02 01 02 02 02 02 00 30 06 0C 01 61 0C 01 62");
  Policy with_block = policy;
  with_block.block = 100;
  const std::string bytes = encode<der_policy>(with_block);
  // The search string is memory 512, then block 100, then the 30 that opens the bridges. The block
  // has no tag of its own and is recognised by being an INTEGER before that SEQUENCE.
  EXPECT_NE(bytes.find(unhex("02 02 02 00 02 01 64 30")), std::string::npos);
  EXPECT_EQ(decode_strict<der_policy>(bytes).value(), with_block);
}

TEST(VmmAsnPolicy, RepeatedIdsCollapse) {
  // The ids and bridges are written by hand because a set could not hold 3 or z twice. The decoder
  // accepts the repetition, and writing the policy again gives sorted lists without it.
  const std::string bytes = build([](der::Writer& w) {
    w.sequence([&] {
      w.sequence([&] {
        for (int id : {3, 1, 3}) w.integer(id);
      });
      w.integer(1);
      w.integer(64);
      w.sequence([&] {
        for (const char* b : {"z", "a", "z"}) w.utf8(b);
      });
    });
  });
  const Policy policy = decode_strict<der_policy>(bytes).value();
  EXPECT_EQ(policy.cpuids, (vmm_core::Int_set{1, 3}));
  EXPECT_EQ(policy.bridges, (vmm_core::String_set{"a", "z"}));
  EXPECT_FALSE(policy.block);
  EXPECT_EQ(tohex(encode<der_policy>(policy)), "30 16 30 06 02 01 01 02 01 03 02 01 01 02 01 40 30 06 0C 01 61 0C 01 7A");
}

// ---- the state dump

template <typename T>
auto entries(const vmm_trie::Trie<T>& trie) {
  // Tries are compared through this list of names and values, so the order of the entries counts
  // as well as their content.
  return trie.all();
}

TEST(VmmAsnState, EmptyState) {
  // Tag [6] holds a SEQUENCE with two empty ones, the unikernels and the policies. Both are
  // written even when there is nothing in them.
  const std::string bytes = unhex("A6 06 30 04 30 00 30 00");
  EXPECT_EQ(tohex(state_to_str(Unikernels::empty(), Policies::empty())), tohex(bytes));
  const auto state = state_of_str(bytes);
  ASSERT_TRUE(state) << state.error();
  EXPECT_TRUE(entries(state->first).empty());
  EXPECT_TRUE(entries(state->second).empty());
}

TEST(VmmAsnState, CurrentRevisionRoundTripsUnderTheSameNames) {
  const auto unikernels = Unikernels::empty().insert(name("a:b:c"), sample_config()).first;
  const auto policies = Policies::empty()
                            .insert(name("a:b:"), sample_policy())
                            .first.insert(Name::root(), Policy{.unikernels = 10, .cpuids = {0}, .memory = 4096, .block = 1000, .bridges = {}})
                            .first;
  const std::string bytes = state_to_str(unikernels, policies);
  // A6 is the tag [6] of the current revision, and the writer is expected to produce no other.
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xA6);
  const auto state = state_of_str(bytes);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(entries(state->first), entries(unikernels));
  EXPECT_EQ(entries(state->second), entries(policies));
  // The root policy was inserted last but is listed first, ahead of the names below it.
  EXPECT_EQ(entries(state->second).front().first.to_string(), ":");
  EXPECT_EQ(entries(state->second).back().first.to_string(), "a:b:");
  EXPECT_EQ(error_of(state_of_str(bytes + '\0')), "trailing bytes");
}

// Nothing limits the labels of a name, in a dump as anywhere else.
TEST(VmmAsnState, NamesOfVeryManyLabelsRoundTrip) {
  // The text ends in a colon, so it can serve as the name of a policy, and adding "u" makes the
  // name of a unikernel at the same depth. Code that called itself once per label would go 100000
  // calls deep here.
  std::string deep;
  for (int i = 0; i < 100'000; ++i) deep += "a:";
  const auto unikernels = Unikernels::empty().insert(name(deep + "u"), sample_config()).first;
  const auto policies = Policies::empty().insert(name(deep), sample_policy()).first;
  const auto state = state_of_str(state_to_str(unikernels, policies));
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(entries(state->first), entries(unikernels));
  EXPECT_EQ(entries(state->second), entries(policies));
}

TEST(VmmAsnState, TriesAreWrittenInTrieOrder) {
  Policies policies = Policies::empty();
  // The insertion order is mixed on purpose for the check below: a parent must be written before
  // its children, so ":" comes first and "a:c:" directly after "a:".
  for (const char* path : {"b:", "a:c:", ":", "a:"}) policies = policies.insert(name(path), sample_policy()).first;
  const std::string bytes = state_to_str(Unikernels::empty(), policies);
  der::Reader r(bytes);
  // Opens the tag and the outer SEQUENCE. The unikernel trie has to be read and dropped next,
  // because the policies come second. From an entry the loop takes just the name, and the rest
  // goes away with the entry's own reader.
  der::Reader state = r.explicit_tag(6).value().sequence().value();
  (void)state.sequence().value();
  der::Reader trie = state.sequence().value();
  std::vector<std::string> names;
  while (!trie.at_end()) names.push_back(trie.sequence().value().utf8().value());
  EXPECT_EQ(names, (std::vector<std::string>{":", "a:", "a:c:", "b:"}));
}

TEST(VmmAsnState, EveryOldRevisionIsUpgraded) {
  struct Case {
    std::uint32_t tag;
    Write config;
    Unikernel_config expected;
  };
  // Here as well the dump tags 0 and 1 go with config_v1 and config_v0. The last row uses the
  // current encoder, so the current revision passes through the same checks as the old ones.
  const std::vector<Case> cases = {
      {0, config_v1, config_v1_or_v2_upgraded({Network_interface{"net", {}, {}}})},
      {1, config_v0, config_v0_upgraded()},
      {2, config_v2, config_v1_or_v2_upgraded({Network_interface{"service", "br1", {}}, Network_interface{"mgmt", {}, {}}})},
      {3, config_v3, config_v3_upgraded()},
      {4, config_v3, config_v3_upgraded()},
      {5, config_v4, config_v4_upgraded()},
      {6, [](der::Writer& w) { der_config::encode(w, sample_config()); }, sample_config()},
  };
  for (const auto& c : cases) {
    const auto state = state_of_str(old_dump(c.tag, c.config));
    ASSERT_TRUE(state) << c.tag << ": " << state.error();
    const auto expected_unikernels = Unikernels::empty().insert(name("a:b:c"), c.expected).first;
    auto expected_policies = Policies::empty();
    // Dumps below revision 4 carry no policies, so an empty trie is expected for them.
    if (c.tag >= 4) expected_policies = expected_policies.insert(name("a:b:"), sample_policy()).first;
    EXPECT_EQ(entries(state->first), entries(expected_unikernels)) << c.tag;
    EXPECT_EQ(entries(state->second), entries(expected_policies)) << c.tag;
    // Written back, every revision becomes the current one.
    EXPECT_EQ(state_to_str(state->first, state->second), state_to_str(expected_unikernels, expected_policies)) << c.tag;
  }
}

TEST(VmmAsnState, KeyTwiceIsRefused) {
  // Writes the entries by hand in the order given, so that a name can occur twice. The
  // configuration and policy are valid, which leaves the repeated name as the reason for a
  // refusal.
  const auto dump = [](std::vector<const char*> unikernels, std::vector<const char*> policies) {
    return build([&](der::Writer& w) {
      w.explicit_tag(6, [&] {
        w.sequence([&] {
          w.sequence([&] {
            for (const char* n : unikernels)
              w.sequence([&] {
                w.utf8(n);
                der_config::encode(w, config_v4_upgraded());
              });
          });
          w.sequence([&] {
            for (const char* n : policies)
              w.sequence([&] {
                w.utf8(n);
                der_policy::encode(w, sample_policy());
              });
          });
        });
      });
    });
  };
  // The two equal names are separated by a third, so comparing neighbours would not be enough to
  // find them.
  EXPECT_EQ(error_of(state_of_str(dump({"a:b", "a:c", "a:b"}, {}))), "duplicate name a:b in state dump");
  // Keys are labels: the case of the text and a path-ness do not make a new key.
  EXPECT_EQ(error_of(state_of_str(dump({"A:B", "a:b"}, {}))), "duplicate name a:b in state dump");
  // The text "a" without a colon is the name printed as ":a", and it has the same label as the
  // path "a:". The message names the second entry, at which the conflict is found.
  EXPECT_EQ(error_of(state_of_str(dump({}, {"a:", "a"}))), "duplicate name :a in state dump");
  EXPECT_EQ(error_of(state_of_str(dump({"a:b"}, {"a:b:"}))), "(no error)");  // one per trie is fine
}

TEST(VmmAsnState, RefusedDumps) {
  // Tag [7] is known but refused with its own message, while [8] is treated as unknown.
  EXPECT_EQ(error_of(state_of_str(unhex("A7 02 05 00"))), "not yet implemented");
  EXPECT_EQ(error_of(state_of_str(unhex("A8 02 05 00"))), "CHOICE: unexpected [8]");
  const std::string bad_name = build([](der::Writer& w) {
    // The configuration after the name is valid, so the error must come from the name with its
    // empty label.
    w.explicit_tag(3, [&] {
      w.sequence([&] {
        w.sequence([&] {
          w.utf8("a::b");
          config_v3(w);
        });
      });
    });
  });
  EXPECT_EQ(error_of(state_of_str(bad_name)), "invalid name");
}

// ---- the certificate extension

TEST(VmmAsnExtension, PolicyInfoBytes) {
  // The 9 octets are 3 for the version INTEGER 5 and 6 for the command, which has the same form as
  // within a wire message.
  const std::string bytes = unhex("30 09 02 01 05 A4 04 A0 02 05 00");
  EXPECT_EQ(tohex(to_cert_extension(Policy_cmd{Policy_info{}})), tohex(bytes));
  const auto extension = of_cert_extension(bytes);
  ASSERT_TRUE(extension) << extension.error();
  EXPECT_EQ(extension->first, Version::AV5);
  EXPECT_EQ(extension->second, Command{Policy_cmd{Policy_info{}}});
}

TEST(VmmAsnExtension, Refused) {
  struct Case {
    std::string hex;
    std::string error;
  };
  // The first three rows are variations of the valid PolicyInfoBytes encoding: another version, an
  // extra octet at the end and a different command tag. The last one stops after the version, so
  // the command is missing altogether.
  const std::vector<Case> cases = {
      {"30 09 02 01 04 A4 04 A0 02 05 00", "unknown version number 0x4"},
      {"30 09 02 01 05 A4 04 A0 02 05 00 00", "trailing bytes"},
      {"30 09 02 01 05 A2 04 A0 02 05 00", "support for log dropped"},
      {"30 03 02 01 05", "expected CHOICE, got end of data"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(of_cert_extension(unhex(c.hex))), c.error) << c.hex;
}

TEST(VmmAsnExtension, PolicyAddCarriesThePolicyForm) {
  const Policy policy = sample_policy();
  const std::string bytes = to_cert_extension(Policy_cmd{Policy_add{policy}});
  const std::string policy_bytes = encode<der_policy>(policy);
  // The policy is the innermost and last element, so its standalone encoding must appear unchanged
  // at the end of the extension, whatever the lengths in front of it are.
  EXPECT_EQ(bytes.substr(bytes.size() - policy_bytes.size()), policy_bytes);
  EXPECT_EQ(of_cert_extension(bytes).value().second, Command{Policy_cmd{Policy_add{policy}}});
}

}  // namespace
}  // namespace vmm_asn
