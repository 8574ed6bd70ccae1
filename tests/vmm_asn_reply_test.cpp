/*
 * Checks the reply side of the grammar: success values, data records and the statistics structures
 * inside them. The tests call encode and decode_strict on single grammar types, without a message
 * frame or header around them. Round-trip tests show that a value survives, while tests with
 * literal hex pin the tags and widths, which a round trip cannot do because an encoder and a
 * decoder may agree on the same mistake. The helpers at the top build values that the tests share
 * or vary.
 */
#include "vmm_asn/grammar.hpp"
#include "support/hex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace vmm_commands;
using vmm_asn::decode_strict;
using vmm_asn::encode;
using vmm_core::Int_set;

using test_support::tohex;
using test_support::unhex;

// Unwraps the parse result unchecked, so text must be a valid name.
Name name(std::string_view text) { return Name::of_string(text).value(); }

// Counts whole seconds from 1970, so 0 is written as 19700101000000Z, without a fraction.
Timestamp at_seconds(std::int64_t s) { return Timestamp{std::chrono::seconds{s}}; }

// A listing that every listing form carries unchanged: one CPU id, one CPU,
// no startup and no boot partition.
vmm_core::Unikernel_listing listing(std::int64_t cpuid) {
  // Fields that are not set here keep their defaults, and the tests rely on that for startup, the
  // CPU count and the boot partition. The id is a parameter so that entries of one reply can
  // differ.
  vmm_core::Unikernel_listing l;
  l.typ = vmm_core::Typ::Solo5;
  l.fail_behaviour = vmm_core::Restart{Int_set{2}};
  l.cpuids = {cpuid};
  l.memory = 64;
  l.block_devices = {{"data", "data", 512, 10}};
  l.bridges = {{"service", "br0", Macaddr({0, 0x80, 0x41, 1, 2, 3})}};
  l.argv = std::vector<std::string>{"-l", "*:debug"};
  l.digest = std::string(32, '\x5A');
  l.started = at_seconds(1700000000);
  return l;
}

vmm_core::Stats_record stats_record() {
  // Mixes negative, large and zero values, so that a round trip exercises the sign and the width
  // of the numbers. Both optional parts, kinfo_mem and vmm, are filled in.
  vmm_core::Stats_record s;
  s.rusage.utime = {3, 5};
  s.rusage.stime = {-1, 999999};
  s.rusage.maxrss = 1;
  s.rusage.nivcsw = -14;
  // The numbers are distinct, so a value that lands in another member changes the result. The
  // first one, 7, is vsize.
  s.kinfo_mem = vmm_core::Kinfo_mem{7, 2, 3, 4, 5, 6, 8, {9, 10}};
  s.vmm = vmm_core::Vmm_stats{{"vcpu exits", 42}, {"total runtime", -1}};
  vmm_core::Ifdata tap0;
  tap0.bridge = "service";
  // This is the smallest 32-bit integer. It is written as a subtraction because 2147483648 itself
  // does not fit a 32-bit int.
  tap0.flags = -2147483647 - 1;
  tap0.mtu = 1500;
  tap0.output_dropped = 9;
  vmm_core::Ifdata tap1;
  tap1.bridge = "ex";
  // 2 to the power 40 has its low 32 bits all zero, so a counter cut to 32 bits would come back as
  // 0.
  tap1.input_bytes = 1LL << 40;
  s.ifdata = {tap0, tap1};
  return s;
}

// The elements of the SEQUENCE under a statistics record's [1].
std::vector<der::Tag> stats_element_tags(const vmm_core::Stats_record& s) {
  // Encodes the record as a complete Data value, then opens two layers to reach its elements: the
  // tag [1] that selects Stats_data, and the SEQUENCE inside. The result is the list of element
  // tags in wire order.
  const std::string bytes = encode<vmm_asn::der_data>(Data{Stats_data{s}});
  der::Reader top(bytes);
  der::Reader tagged = top.explicit_tag(1).value();
  der::Reader seq = tagged.sequence().value();
  std::vector<der::Tag> tags;
  // Peeking does not consume, so the element has to be read afterwards or the loop would not end.
  // Untagged elements are stepped over as a SEQUENCE and the others by their context number. The
  // contents are not parsed, so this also works for kinfo_mem, whose tag is implicit.
  while (!seq.at_end()) {
    const der::Tag tag = seq.peek_tag().value();
    tags.push_back(tag);
    if (tag == der::kSequence)
      (void)seq.sequence();
    else
      (void)seq.explicit_tag(tag.number);
  }
  return tags;
}

TEST(VmmAsnReply, EverySuccessRoundTrips) {
  vmm_core::Policy policy;
  policy.unikernels = 3;
  policy.cpuids = {0, 1};
  policy.memory = 1024;
  policy.block = 200;
  policy.bridges = {"br0", "service"};
  // The second Policies case holds a default Policy beside a full one, so an absent block is
  // covered. The 1000 zero octets are too many for a short length and need the long form 82 03 E8.
  const std::vector<Success> cases = {
      Empty{},
      String{"created unikernel"},
      Policies{{}},
      Policies{{{name("a:"), policy}, {name(":"), vmm_core::Policy{}}}},
      Block_devices{{{name("a:disk"), 100, true}, {name(":b"), 0, false}}},
      Unikernel_image{true, std::string("\x7F" "ELF\0\1", 6)},
      Old_block_device_image{false, std::string(1000, '\0')},
      Old_unikernel_info4_reply{{{name("a:web"), listing(1)}, {name(":db"), listing(0)}}},
      Block_device_image{true},
      Old_unikernel_info5_reply{{{name(":web"), listing(3)}}},
      Consoles{{name("a:web"), name(":db")}},
      Unikernel_info_reply{{{name("b:web"), listing(1)}}},
      Unikernel_info_reply{{}},
  };
  for (const Success& s : cases) {
    // Encoding is attempted after encodable has agreed, as some replies have values that cannot be
    // written. The ASSERT lines end the test at the first failure, before a result without a value
    // would be dereferenced.
    ASSERT_TRUE(vmm_asn::der_success::encodable(s)) << pp_success(s);
    const auto decoded = decode_strict<vmm_asn::der_success>(encode<vmm_asn::der_success>(s));
    ASSERT_TRUE(decoded) << pp_success(s) << ": " << decoded.error();
    EXPECT_EQ(*decoded, s) << pp_success(s);
  }
}

TEST(VmmAsnReply, SuccessAlternativesHaveTheirTags) {
  struct Case {
    Success value;
    std::string bytes;
  };
  // In the Block_devices row, A4 0E is the tag [4] with 14 octets, 30 0C the list and 30 0A its
  // one entry. The entry takes 4 octets for the name ":d", 3 for the INTEGER 5 and 3 for FALSE,
  // which makes the 10 announced.
  const std::vector<Case> cases = {
      {Empty{}, "A0 02 05 00"},
      {String{"x"}, "A1 03 0C 01 78"},
      {Block_device_image{true}, "AA 03 01 01 FF"},
      {Unikernel_image{false, "ab"}, "A6 09 30 07 01 01 00 04 02 61 62"},
      {Old_block_device_image{true, ""}, "A7 07 30 05 01 01 FF 04 00"},
      {Consoles{}, "AC 02 30 00"},
      {Consoles{{name(":web")}}, "AC 08 30 06 0C 04 3A 77 65 62"},
      {Block_devices{{{name(":d"), 5, false}}}, "A4 0E 30 0C 30 0A 0C 02 3A 64 02 01 05 01 01 00"},
      {Policies{}, "A2 02 30 00"},
      {Old_unikernel_info4_reply{}, "A9 02 30 00"},
      {Old_unikernel_info5_reply{}, "AB 02 30 00"},
      {Unikernel_info_reply{}, "AD 02 30 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(tohex(encode<vmm_asn::der_success>(c.value)), c.bytes) << c.bytes;
}

TEST(VmmAsnReply, EmptySuccessPayload) {
  // Two tags are nested here: A1 selects Success in the payload, and A0 selects Empty within
  // Success.
  EXPECT_EQ(tohex(encode<vmm_asn::der_payload>(Payload{Success{Empty{}}})), "A1 04 A0 02 05 00");
}

TEST(VmmAsnReply, UnusedSuccessTagsAreRefused) {
  // The tags 3, 5 and 8 are gaps in the numbering and 14 is one past the last alternative. The
  // expected number is taken from the low five bits of the first octet, so A3 gives 3 and AE gives
  // 14.
  for (const char* bytes : {"A3 02 05 00", "A5 02 05 00", "A8 02 05 00", "AE 02 05 00"})
    EXPECT_EQ(decode_strict<vmm_asn::der_success>(unhex(bytes)).error(),
              "CHOICE: unexpected [" + std::to_string(unhex(bytes)[0] & 0x1F) + "]");
}

TEST(VmmAsnReply, OldListingRepliesNeedOneCpuPerEntry) {
  vmm_core::Unikernel_listing two = listing(0);
  two.cpuids = {0, 1};
  // The entry with two ids comes second, behind a valid one, so a check of the first entry alone
  // would not pass this test.
  EXPECT_EQ(vmm_asn::der_success::encodable(Old_unikernel_info5_reply{{{name(":a"), listing(0)}, {name(":b"), two}}})
                .error(),
            "expected a single CPUid for v5 unikernel info");
  EXPECT_EQ(vmm_asn::der_success::encodable(Old_unikernel_info4_reply{{{name(":b"), two}}}).error(),
            "expected a single CPUid for v4 unikernel info");
  // The current listing takes any set of CPU ids.
  const Success current = Unikernel_info_reply{{{name(":b"), two}}};
  EXPECT_TRUE(vmm_asn::der_success::encodable(current));
  EXPECT_EQ(decode_strict<vmm_asn::der_success>(encode<vmm_asn::der_success>(current)), current);
}

TEST(VmmAsnReply, DataRoundTrips) {
  // A record without counters and a record with an empty set of counters are different values, and
  // both must come back as they were.
  vmm_core::Stats_record bare;
  vmm_core::Stats_record empty_counters;
  empty_counters.vmm = vmm_core::Vmm_stats{};
  // Block_data has the same kind of pair as the statistics: an empty chunk and nullopt must not
  // turn into each other. The console text contains quotes and a newline, and its time has 7
  // milliseconds, which need a fraction.
  const std::vector<Data> cases = {
      Stats_data{stats_record()},
      Stats_data{bare},
      Stats_data{empty_counters},
      Console_data{at_seconds(1700000000) + std::chrono::milliseconds(7), "hello \"world\"\n"},
      Block_data{std::string("\0\1\2", 3)},
      Block_data{std::string()},
      Block_data{std::nullopt},
  };
  for (const Data& d : cases) {
    const auto decoded = decode_strict<vmm_asn::der_data>(encode<vmm_asn::der_data>(d));
    ASSERT_TRUE(decoded) << pp_data(d) << ": " << decoded.error();
    EXPECT_EQ(*decoded, d) << pp_data(d);
  }
}

TEST(VmmAsnReply, BlockDataEndMarkerAndEmptyChunk) {
  // Inside [4], the alternative [0] holds a chunk as an OCTET STRING and [1] holds a NULL for
  // nullopt. An empty chunk is therefore A0 02 04 00, and a receiver can tell it from the end.
  EXPECT_EQ(tohex(encode<vmm_asn::der_data>(Data{Block_data{std::nullopt}})), "A4 04 A1 02 05 00");
  EXPECT_EQ(tohex(encode<vmm_asn::der_data>(Data{Block_data{std::string()}})), "A4 04 A0 02 04 00");
  EXPECT_EQ(tohex(encode<vmm_asn::der_payload>(Payload{Data{Block_data{std::nullopt}}})),
            "A3 06 A4 04 A1 02 05 00");
  EXPECT_EQ(decode_strict<vmm_asn::der_data>(unhex("A4 04 A2 02 05 00")).error(), "CHOICE: unexpected [2]");
}

TEST(VmmAsnReply, LogDataIsRefused) {
  // Tag [2] is still known to the decoder and gets its own message, while [0] is refused like any
  // unknown alternative.
  EXPECT_EQ(decode_strict<vmm_asn::der_data>(unhex("A2 02 05 00")).error(), "support for log was dropped");
  EXPECT_EQ(decode_strict<vmm_asn::der_data>(unhex("A0 02 05 00")).error(), "CHOICE: unexpected [0]");
}

TEST(VmmAsnReply, StatsRecordLeavesOutWhatIsAbsent) {
  const der::Tag vmm_stats = der::context(0);
  const der::Tag kinfo_mem = der::context(1);
  vmm_core::Stats_record bare;
  // The two untagged elements are the usage numbers and the interface list. The list is written
  // even when it is empty, so a bare record still has both.
  EXPECT_EQ(stats_element_tags(bare), (std::vector<der::Tag>{der::kSequence, der::kSequence}));

  vmm_core::Stats_record empty_counters;
  empty_counters.vmm = vmm_core::Vmm_stats{};
  EXPECT_EQ(stats_element_tags(empty_counters), (std::vector<der::Tag>{der::kSequence, der::kSequence, vmm_stats}));
  const std::string bytes = encode<vmm_asn::der_data>(Data{Stats_data{empty_counters}});
  // The record ends with the counters here, and an empty list of them is the explicit tag around
  // 30 00, not a missing element.
  EXPECT_EQ(tohex(bytes.substr(bytes.size() - 4)), "A0 02 30 00");

  EXPECT_EQ(stats_element_tags(stats_record()),
            (std::vector<der::Tag>{der::kSequence, der::kSequence, vmm_stats, kinfo_mem}));
}

TEST(VmmAsnReply, KinfoMemIsImplicitAndStartsWithVsize) {
  vmm_core::Stats_record s;
  s.kinfo_mem = vmm_core::Kinfo_mem{7, 2, 3, 4, 5, 6, 8, {9, 10}};
  const std::string bytes = encode<vmm_asn::der_data>(Data{Stats_data{s}});
  const std::string standalone = encode<vmm_asn::der_kinfo_mem>(*s.kinfo_mem);
  // The record ends with the SEQUENCE's contents under [1] in place of its tag.
  ASSERT_EQ(standalone[0], '\x30');
  // Only the first octet is exchanged, 30 for A1, while length and contents stay the same. That is
  // why the tail of the record can be cut to the size of the standalone encoding. An explicit tag
  // would have put A1 and a further length in front of the 30.
  EXPECT_EQ(tohex(bytes.substr(bytes.size() - standalone.size())), tohex("\xA1" + standalone.substr(1)));
  // The first element (labelled bsize) carries vsize.
  EXPECT_EQ(tohex(standalone.substr(2, 10)), "04 08 00 00 00 00 00 00 00 07");
  EXPECT_EQ(decode_strict<vmm_asn::der_kinfo_mem>(standalone), *s.kinfo_mem);
}

TEST(VmmAsnReply, IfdataCountersHaveTheirWidths) {
  vmm_core::Ifdata i;
  i.bridge = "b";
  i.flags = -1;
  i.mtu = 1500;
  i.baudrate = -1;
  // Eight different octets make the byte order visible: the highest comes first on the wire. This
  // counter is the last element, so it can be found at the end of the encoding.
  i.output_dropped = 0x0102030405060708;
  // The contents are 139 octets, hence the long length 81 8B: 3 for the bridge, 16 for the five
  // INTEGERs, of which 1500 takes 4 and the others 3, and 12 times 10 for the counters.
  const std::string bytes = encode<vmm_asn::der_ifdata>(i);
  // bridge, then five INTEGERs (flags -1 is the single octet FF), then twelve 8-byte OCTET STRINGs.
  EXPECT_EQ(tohex(bytes.substr(0, 11)), "30 81 8B 0C 01 62 02 01 FF 02 01");
  EXPECT_EQ(tohex(bytes.substr(bytes.size() - 10)), "04 08 01 02 03 04 05 06 07 08");
  EXPECT_EQ(decode_strict<vmm_asn::der_ifdata>(bytes), i);
}

TEST(VmmAsnReply, RusageRoundTripsEveryField) {
  vmm_core::Rusage u;
  std::int64_t n = 1;
  // The fields get 1000003, 2000006 and so on up to 14000042. As no two are equal, a field that is
  // dropped or read into the place of another makes the comparison fail.
  for (std::int64_t* f : {&u.maxrss, &u.ixrss, &u.idrss, &u.isrss, &u.minflt, &u.majflt, &u.nswap, &u.inblock,
                          &u.outblock, &u.msgsnd, &u.msgrcv, &u.nsignals, &u.nvcsw, &u.nivcsw})
    *f = n++ * 1000003;
  u.utime = {1, 2};
  u.stime = {3, 4};
  EXPECT_EQ(decode_strict<vmm_asn::der_rusage>(encode<vmm_asn::der_rusage>(u)), u);
}

TEST(VmmAsnReply, ConsoleDataBytes) {
  // The time 18 0F has 15 characters and takes 17 octets, the text takes 3, which gives the 20
  // octets of 30 14. The outer A3 is the tag of Console_data.
  const Data d = Console_data{at_seconds(0), "x"};
  EXPECT_EQ(tohex(encode<vmm_asn::der_data>(d)),
            "A3 16 30 14 18 0F 31 39 37 30 30 31 30 31 30 30 30 30 30 30 5A 0C 01 78");
}

}  // namespace
