/*
 * Pins down the exact bytes that der::Writer produces and the values and error texts that
 * der::Reader returns. Writer tests run a closure through a writer and compare the result with
 * literal bytes; reader tests decode either such output or hand-written hex. Sub-readers are taken
 * from their parent in element order, and an end() check at each level shows that nothing was left
 * over. Two small codecs, one for optional elements and one for a nested choice, exercise both
 * classes the way a real message format would. Inputs are kept in strings that outlive the readers
 * working on them.
 */
#include "der.hpp"
#include "support/hex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono;

using test_support::tohex;
using test_support::unhex;

// Drops the value but keeps the error text, so reads with different result types fit the one
// signature used in the table of decoding errors.
template <typename T>
Result<void> discard(const Result<T>& result) {
  if (!result) return error(result.error());
  return {};
}

// Each call uses a fresh writer, so no bytes carry over between cases.
std::string encode(const std::function<void(der::Writer&)>& fn) {
  der::Writer w;
  fn(w);
  return w.finish();
}

// Builds a UTC instant in whole seconds; tests add milliseconds themselves. The date isn't
// checked, so callers must pass one that exists.
Timestamp at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year_month_day{year{y}, month{mo}, day{d}}} + hours{h} + minutes{mi} + seconds{s};
}

// Integers use the fewest two's complement octets that keep the sign. 128 needs a leading 00
// because 80 alone means -128, and -129 becomes FF 7F, that is -256 + 127.
TEST(DerWriter, PrimitivesHaveExactBytes) {
  struct Case {
    std::function<void(der::Writer&)> write;
    std::string expected;
  };
  // Tag numbers from 31 up put 1F in the low bits of the first octet and follow in base 128, with
  // the high bit set on all but the last octet: 200 = 1 * 128 + 72 gives 81 48. An explicit tag
  // wraps the whole inner element, while implicit_sequence puts its own tag in place of the 30.
  const std::vector<Case> cases = {
      {[](der::Writer& w) { w.boolean(true); }, "01 01 FF"},
      {[](der::Writer& w) { w.boolean(false); }, "01 01 00"},
      {[](der::Writer& w) { w.integer(0); }, "02 01 00"},
      {[](der::Writer& w) { w.integer(127); }, "02 01 7F"},
      {[](der::Writer& w) { w.integer(128); }, "02 02 00 80"},
      {[](der::Writer& w) { w.integer(256); }, "02 02 01 00"},
      {[](der::Writer& w) { w.integer(-1); }, "02 01 FF"},
      {[](der::Writer& w) { w.integer(-128); }, "02 01 80"},
      {[](der::Writer& w) { w.integer(-129); }, "02 02 FF 7F"},
      {[](der::Writer& w) { w.integer(std::numeric_limits<std::int64_t>::max()); }, "02 08 7F FF FF FF FF FF FF FF"},
      {[](der::Writer& w) { w.integer(std::numeric_limits<std::int64_t>::min()); }, "02 08 80 00 00 00 00 00 00 00"},
      {[](der::Writer& w) { w.octet_string(""); }, "04 00"},
      {[](der::Writer& w) { w.octet_string(std::string("\0\xAB", 2)); }, "04 02 00 AB"},
      {[](der::Writer& w) { w.null(); }, "05 00"},
      {[](der::Writer& w) { w.utf8("x"); }, "0C 01 78"},
      {[](der::Writer& w) { w.sequence([] {}); }, "30 00"},
      {[](der::Writer& w) { w.set_of([] {}); }, "31 00"},
      {[&](der::Writer& w) { w.explicit_tag(3, [&] { w.null(); }); }, "A3 02 05 00"},
      {[&](der::Writer& w) { w.explicit_tag(31, [&] { w.null(); }); }, "BF 1F 02 05 00"},
      {[&](der::Writer& w) { w.explicit_tag(200, [&] { w.null(); }); }, "BF 81 48 02 05 00"},
      {[&](der::Writer& w) { w.explicit_tag(0xFFFFFFFF, [&] { w.null(); }); }, "BF 8F FF FF FF 7F 02 05 00"},
      {[&](der::Writer& w) { w.implicit_sequence(1, [&] { w.integer(7); }); }, "A1 03 02 01 07"},
  };
  for (const Case& c : cases) EXPECT_EQ(tohex(encode(c.write)), c.expected);
}

// 127 is the last length that fits a single octet; from 128 on, the first octet is 80 plus the
// number of length octets. So 128 gives 81 80, and 300 = 0x012C gives 82 01 2C. The hex has a
// space between octets, which is why 5, 8 and 11 characters cover two, three and four of them.
TEST(DerWriter, LongFormLengths) {
  EXPECT_EQ(tohex(encode([](der::Writer& w) { w.octet_string(std::string(127, 'a')); })).substr(0, 5), "04 7F");
  EXPECT_EQ(tohex(encode([](der::Writer& w) { w.octet_string(std::string(128, 'a')); })).substr(0, 8), "04 81 80");
  EXPECT_EQ(tohex(encode([](der::Writer& w) { w.octet_string(std::string(300, 'a')); })).substr(0, 11),
            "04 82 01 2C");
  // The nested lengths each grow by their inner header.
  const std::string nested = encode([](der::Writer& w) {
    // The string is 70000 = 0x11170 octets. Its five-octet header makes the tag's content 70005 =
    // 0x11175, and the tag's own header makes the sequence's content 70010 = 0x1117A. Three
    // headers of five octets give the 15 checked below.
    w.sequence([&] { w.explicit_tag(0, [&] { w.octet_string(std::string(70000, 'b')); }); });
  });
  EXPECT_EQ(tohex(nested.substr(0, 15)), "30 83 01 11 7A A0 83 01 11 75 04 83 01 11 70");
  EXPECT_EQ(nested.size(), 15u + 70000u);
}

// A failure message with header (5, sequence 0, root name) and the text "x".
TEST(DerWriter, WireFailureMessage) {
  // The inner sequence holds 3 + 10 + 3 = 16 octets (0x10). With its two-octet header and the five
  // octets of the tagged text, the outer one holds 23 (0x17).
  const std::string bytes = encode([](der::Writer& w) {
    w.sequence([&] {
      w.sequence([&] {
        w.integer(5);
        w.octet_string(std::string(8, '\0'));
        w.utf8(":");
      });
      w.explicit_tag(2, [&] { w.utf8("x"); });
    });
  });
  EXPECT_EQ(tohex(bytes), "30 17 30 10 02 01 05 04 08 00 00 00 00 00 00 00 00 0C 01 3A A2 03 0C 01 78");

  der::Reader r(bytes);
  // Taking the sub-reader moves r past the whole sequence, so r and wire advance independently
  // from here on.
  der::Reader wire = r.sequence().value();
  der::Reader header = wire.sequence().value();
  EXPECT_EQ(header.integer().value(), 5);
  EXPECT_EQ(header.octet_string().value(), std::string(8, '\0'));
  EXPECT_EQ(header.utf8().value(), ":");
  EXPECT_TRUE(header.end().has_value());
  // Yields the tag number together with a reader over the content, for callers that don't know
  // beforehand which alternative follows.
  auto payload = wire.any_explicit().value();
  EXPECT_EQ(payload.number, 2u);
  EXPECT_EQ(payload.content.utf8().value(), "x");
  EXPECT_TRUE(payload.content.end().has_value());
  EXPECT_TRUE(wire.end().has_value());
  EXPECT_TRUE(r.end().has_value());
}

TEST(DerWriter, SetOfSortsElementEncodings) {
  const std::string ints = encode([](der::Writer& w) {
    w.set_of([&] {
      // Sorting compares encodings, not values. 02 01 FF puts -1 after 3, and 256 comes last
      // because its length octet 02 is greater than 01. The duplicate 3 is kept.
      for (std::int64_t v : {3, 256, -1, 1, 3}) w.integer(v);
    });
  });
  EXPECT_EQ(tohex(ints), "31 10 02 01 01 02 01 03 02 01 03 02 01 FF 02 02 01 00");

  // Shorter encodings first; sorting also applies inside nested elements and
  // leaves what surrounds the set untouched.
  const std::string nested = encode([](der::Writer& w) {
    w.sequence([&] {
      w.integer(9);
      w.explicit_tag(1, [&] {
        // Written long first, but 30 04 sorts before 30 09, so "ab" leads. The lengths around the
        // set stay the same, since sorting moves elements without resizing them.
        w.set_of([&] {
          w.sequence([&] { w.utf8("sevenle"); });
          w.sequence([&] { w.utf8("ab"); });
        });
      });
      w.null();
    });
  });
  EXPECT_EQ(tohex(nested),
            "30 1A 02 01 09 A1 13 31 11 30 04 0C 02 61 62 30 09 0C 07 73 65 76 65 6E 6C 65 05 00");
}

TEST(DerWriter, SequenceOfKeepsOrder) {
  EXPECT_EQ(tohex(encode([](der::Writer& w) {
              // The counterpart to set_of: order in a sequence carries meaning, so 3, 1, 2 must
              // come out as written.
              w.sequence([&] {
                for (std::int64_t v : {3, 1, 2}) w.integer(v);
              });
            })),
            "30 09 02 01 03 02 01 01 02 01 02");
}

TEST(DerWriter, TopLevelElementsFollowEachOtherAndFinishStartsOver) {
  der::Writer w;
  w.integer(1);
  w.sequence([&] { w.null(); });
  w.boolean(true);
  // finish() hands over what was written and empties the writer; otherwise the second result would
  // begin with 02 01 01 again.
  EXPECT_EQ(tohex(w.finish()), "02 01 01 30 02 05 00 01 01 FF");
  w.null();
  EXPECT_EQ(tohex(w.finish()), "05 00");
}

TEST(DerWriter, EncoderThatWritesDifferentlyOnItsSecondRunIsAProgrammingError) {
  der::Writer w;
  int runs = 0;
  // The body writes nothing on its first run and two octets on its second, so the exception can
  // only come from running it twice and comparing. Closures passed to the writer must therefore
  // produce the same output on each run and must not consume what they encode.
  EXPECT_THROW(w.sequence([&] {
    if (++runs == 2) w.null();
  }),
               std::logic_error);
}

// Whole seconds carry no fraction, others exactly three digits, so 500 ms is written .500. Half a
// second before 1970 is a count of -500 ms: it must be split by rounding down, because rounding
// toward zero would give the second 1970-01-01 00:00:00.
TEST(DerGeneralizedTime, Encoding) {
  struct Case {
    Timestamp time;
    std::string text;
  };
  const std::vector<Case> cases = {
      {at(2023, 3, 12, 23, 42, 15), "20230312234215Z"},
      {at(2023, 3, 12, 23, 42, 15) + milliseconds{7}, "20230312234215.007Z"},
      {at(2023, 3, 12, 23, 42, 15) + milliseconds{123}, "20230312234215.123Z"},
      {at(1970, 1, 1, 0, 0, 0), "19700101000000Z"},
      {at(1969, 12, 31, 23, 59, 59) + milliseconds{500}, "19691231235959.500Z"},
      // Every four-digit year, not only those a count of nanoseconds reaches (1677 to 2262).
      {at(2999, 1, 1, 0, 0, 0), "29990101000000Z"},
      {at(9999, 12, 31, 23, 59, 59) + milliseconds{999}, "99991231235959.999Z"},
      {at(0, 1, 1, 0, 0, 0), "00000101000000Z"},
  };
  for (const Case& c : cases) {
    const std::string bytes = encode([&](der::Writer& w) { w.generalized_time(c.time); });
    // 0x18 is the GeneralizedTime tag. The texts have 15 or 19 characters, so their length fits
    // one octet.
    EXPECT_EQ(bytes, std::string("\x18") + static_cast<char>(c.text.size()) + c.text);
  }
}

// The digits after the point are a decimal fraction, not a number of milliseconds: .5 is 500 ms,
// while .007 is 7 ms. The year 0 counts as a leap year in this calendar, so its 29 February is
// accepted.
TEST(DerGeneralizedTime, Decoding) {
  struct Case {
    std::string text;
    Timestamp time;
  };
  const Timestamp base = at(2023, 3, 12, 23, 42, 15);
  const std::vector<Case> cases = {
      {"20230312234215Z", base},
      {"20230312234215.5Z", base + milliseconds{500}},
      {"20230312234215.007Z", base + milliseconds{7}},
      // Digits below the millisecond are dropped.
      {"20230312234215.1234567891234Z", base + milliseconds{123}},
      {"20230312234215.0009Z", base},
      {"20240229000000Z", at(2024, 2, 29, 0, 0, 0)},
      {"19691231235959.500Z", at(1969, 12, 31, 23, 59, 59) + milliseconds{500}},
      {"29990101000000Z", at(2999, 1, 1, 0, 0, 0)},
      {"16000101000000.001Z", at(1600, 1, 1, 0, 0, 0) + milliseconds{1}},
      {"99991231235959Z", at(9999, 12, 31, 23, 59, 59)},
      {"00000229000000Z", at(0, 2, 29, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    const std::string r_bytes = std::string("\x18") + static_cast<char>(c.text.size()) + c.text;
    der::Reader r(r_bytes);
    const Result<Timestamp> t = r.generalized_time();
    // Stops the test at a failed decode, so the dereference below is reached only with a value.
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error();
    EXPECT_EQ(*t, c.time) << c.text;
  }
}

TEST(DerGeneralizedTime, BadTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Two kinds of failure with different texts. The first six rows break the form: no Z, no
  // seconds, a point without digits, a comma, a letter, an offset in place of Z. The others have
  // the right form but name month 13, 29 February in a common year, hour 24, minute 60 or second
  // 60, so a leap second is refused too.
  const std::vector<Case> cases = {
      {"20230312234215", "GeneralizedTime: bad format"},
      {"202303122342Z", "GeneralizedTime: bad format"},
      {"20230312234215.Z", "GeneralizedTime: bad format"},
      {"20230312234215,5Z", "GeneralizedTime: bad format"},
      {"2023031223421xZ", "GeneralizedTime: bad format"},
      {"20230312234215+0100", "GeneralizedTime: bad format"},
      {"20231312234215Z", "GeneralizedTime: invalid date or time"},
      {"20230229000000Z", "GeneralizedTime: invalid date or time"},
      {"20230312244215Z", "GeneralizedTime: invalid date or time"},
      {"20230312236015Z", "GeneralizedTime: invalid date or time"},
      {"20230312234260Z", "GeneralizedTime: invalid date or time"},
  };
  for (const Case& c : cases) {
    const std::string r_bytes = std::string("\x18") + static_cast<char>(c.text.size()) + c.text;
    der::Reader r(r_bytes);
    const Result<Timestamp> t = r.generalized_time();
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error(), c.error) << c.text;
  }
}

TEST(DerGeneralizedTime, RoundTripKeepsMilliseconds) {
  // A leap day, an instant close to where a 64-bit nanosecond count ends, and one before 1970 with
  // a fraction. None is finer than a millisecond, as the decoder would drop the rest.
  for (Timestamp t : {at(2000, 2, 29, 12, 0, 1), at(2262, 4, 11, 0, 0, 0) + milliseconds{1},
                      at(1700, 1, 1, 0, 0, 0) + milliseconds{999}}) {
    const std::string r_bytes = encode([&](der::Writer& w) { w.generalized_time(t); });
    der::Reader r(r_bytes);
    EXPECT_EQ(r.generalized_time().value(), t);
  }
}

TEST(DerReader, IntegersRoundTrip) {
  // Most values sit on either side of a change in length, such as 127 and 128 or -128 and -129.
  // 2^32 + 5 would come back as 5 if a 32-bit step crept in.
  for (std::int64_t v : std::vector<std::int64_t>{0, 1, -1, 127, 128, -128, -129, 255, 256, 32767, 32768, -32769,
                                                  (std::int64_t{1} << 32) + 5, std::numeric_limits<std::int64_t>::max(),
                                                  std::numeric_limits<std::int64_t>::min()}) {
    const std::string r_bytes = encode([&](der::Writer& w) { w.integer(v); });
    der::Reader r(r_bytes);
    EXPECT_EQ(r.integer().value(), v);
    EXPECT_TRUE(r.at_end());
  }
}

TEST(DerReader, ScalarsRoundTrip) {
  // The explicit length keeps the leading NUL, which would otherwise end the literal. At 1003
  // octets the string also needs a long-form length.
  const std::string blob = std::string("\0\x01\xFF", 3) + std::string(1000, 'z');
  const std::string bytes = encode([&](der::Writer& w) {
    w.boolean(true);
    w.boolean(false);
    w.octet_string(blob);
    w.null();
    // The accented letter takes two octets in UTF-8, so the length written is 6 for five
    // characters.
    w.utf8("h\xC3\xA9llo");
  });
  der::Reader r(bytes);
  EXPECT_EQ(r.boolean().value(), true);
  EXPECT_EQ(r.boolean().value(), false);
  EXPECT_EQ(r.octet_string().value(), blob);
  EXPECT_TRUE(r.null().has_value());
  EXPECT_EQ(r.utf8().value(), "h\xC3\xA9llo");
  EXPECT_TRUE(r.end().has_value());
}

// Each input read with one operation must fail with exactly this text.
TEST(DerReader, StrictDecodingErrors) {
  using Read = std::function<Result<void>(der::Reader&)>;
  // 00 7F and FF 80 are refused because their first octet only repeats the sign bit of the second.
  // 00 followed by eight FF is 2^64 - 1, which fits an unsigned 64-bit integer but not the signed
  // result. The overflow text shows at most 16 octets and then the full count.
  const Read integer = [](der::Reader& r) { return discard(r.integer()); };
  // DER allows two contents, 00 and FF, where the looser BER takes any nonzero octet as true.
  const Read boolean = [](der::Reader& r) { return discard(r.boolean()); };
  // Length errors are mostly probed with this read. 81 05 spends a long form on 5, and 82 00 80
  // has a leading zero octet. 84 7F FF FF FF claims 2147483647 octets and 89 announces nine length
  // octets, more than 64 bits hold; both must end as an ordinary error, without overflow or a huge
  // allocation.
  const Read octets = [](der::Reader& r) { return discard(r.octet_string()); };
  const Read null = [](der::Reader& r) { return r.null(); };
  // 80 as a length is BER's indefinite form, which DER forbids. 10 is the SEQUENCE number without
  // the constructed bit 0x20.
  const Read sequence = [](der::Reader& r) { return discard(r.sequence()); };
  // Asks for tag number 2: A3 has the wrong number, and 82 the right number but not the
  // constructed bit that an explicit tag needs.
  const Read explicit2 = [](der::Reader& r) { return discard(r.explicit_tag(2)); };
  // Accepts any context tag, so its errors concern the class and form. BF promises a tag number in
  // the octets that follow, and there are none.
  const Read choice = [](der::Reader& r) { return discard(r.any_explicit()); };
  struct Case {
    std::string input;
    Read read;
    std::string error;
  };
  // In the tag rows, 1F announces a number in base 128. 05 is below 31 and belongs in the first
  // octet, 80 is a leading zero group, and FF FF FF FF 7F carries 35 bits, more than the 32 a tag
  // number has. 1F 28 is well formed but names 40, so it fails as the wrong type and not as a bad
  // tag.
  const std::vector<Case> cases = {
      // lengths
      {"04 81 05 01 02 03 04 05", octets, "OCTET STRING: non-minimal length"},
      {"04 82 00 80", octets, "OCTET STRING: non-minimal length"},
      {"30 80 05 00 00 00", sequence, "SEQUENCE: indefinite length"},
      {"04 05 01 02", octets, "OCTET STRING: length beyond end of data"},
      {"04 84 7F FF FF FF 00", octets, "OCTET STRING: length beyond end of data"},
      {"04 89 01 00 00 00 00 00 00 00 00", octets, "OCTET STRING: length beyond end of data"},
      {"04", octets, "OCTET STRING: truncated length"},
      {"04 82 01", octets, "OCTET STRING: truncated length"},
      // integers
      {"02 00", integer, "INTEGER: empty"},
      {"02 02 00 7F", integer, "INTEGER: non-minimal encoding"},
      {"02 02 FF 80", integer, "INTEGER: non-minimal encoding"},
      {"02 09 01 00 00 00 00 00 00 00 00", integer, "INTEGER: int overflow: 0x010000000000000000"},
      {"02 09 00 FF FF FF FF FF FF FF FF", integer, "INTEGER: int overflow: 0x00FFFFFFFFFFFFFFFF"},
      {"02 14 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14", integer,
       "INTEGER: int overflow: 0x0102030405060708090A0B0C0D0E0F10... (20 octets)"},
      // booleans and NULL
      {"01 01 01", boolean, "BOOLEAN: must be 0x00 or 0xFF"},
      {"01 01 7F", boolean, "BOOLEAN: must be 0x00 or 0xFF"},
      {"01 02 00 00", boolean, "BOOLEAN: length must be 1"},
      {"01 00", boolean, "BOOLEAN: length must be 1"},
      {"05 01 00", null, "NULL: contents must be empty"},
      // tags and forms
      {"", integer, "expected INTEGER, got end of data"},
      {"0C 01 78", integer, "expected INTEGER, got UTF8String"},
      {"A3 02 05 00", explicit2, "expected [2], got [3]"},
      {"82 00", explicit2, "[2]: must be constructed"},
      {"24 00", octets, "OCTET STRING: must be primitive"},
      {"10 00", sequence, "SEQUENCE: must be constructed"},
      {"31 00", sequence, "expected SEQUENCE, got SET"},
      {"42 01 05", integer, "expected INTEGER, got [APPLICATION 2]"},
      {"1F 80 01 00", integer, "INTEGER: non-minimal tag"},
      {"1F 05 00", integer, "INTEGER: non-minimal tag"},
      {"1F 81", integer, "INTEGER: truncated tag"},
      {"1F FF FF FF FF 7F 00", integer, "INTEGER: tag number too large"},
      {"1F 28 00", integer, "expected INTEGER, got UNIVERSAL 40"},
      // CHOICE
      {"", choice, "expected CHOICE, got end of data"},
      {"02 01 05", choice, "CHOICE: unexpected INTEGER"},
      {"BF", choice, "CHOICE: truncated tag"},
      {"80 00", choice, "[0]: must be constructed"},
  };
  for (const Case& c : cases) {
    const std::string r_bytes = unhex(c.input);
    der::Reader r(r_bytes);
    const Result<void> result = c.read(r);
    ASSERT_FALSE(result.has_value()) << c.input;
    EXPECT_EQ(result.error(), c.error) << c.input;
  }
}

TEST(DerReader, SubReaderStaysInsideItsElement) {
  // The OCTET STRING's length fits the whole input but not the SEQUENCE around it.
  const std::string r_bytes = unhex("30 02 04 05 01 02 03 04 05");
  der::Reader r(r_bytes);
  der::Reader s = r.sequence().value();
  EXPECT_EQ(s.octet_string().error(), "OCTET STRING: length beyond end of data");

  // The inner reader covers 02 01 05 and stops there: a second read reports the end of data
  // instead of running into the 6. The outer reader has already moved past the sequence and finds
  // the 6 next.
  const std::string r2_bytes = unhex("30 03 02 01 05 02 01 06");
  der::Reader r2(r2_bytes);
  der::Reader s2 = r2.sequence().value();
  EXPECT_EQ(s2.integer().value(), 5);
  EXPECT_TRUE(s2.at_end());
  EXPECT_EQ(s2.integer().error(), "expected INTEGER, got end of data");
  EXPECT_EQ(r2.integer().value(), 6);
}

TEST(DerReader, EndReportsWhatIsLeft) {
  // At the top level leftovers are plain "trailing bytes"; inside an element the text names both
  // the container and the element found.
  const std::string top_bytes = unhex("05 00 00");
  der::Reader top(top_bytes);
  EXPECT_TRUE(top.null().has_value());
  EXPECT_EQ(top.end().error(), "trailing bytes");

  // Three elements in a row: a sequence, an explicit [1] and an empty implicit [1]. The
  // sub-readers s and a are left unfinished, yet r still moves on to the next element. The content
  // of the first [1], 01 01, is a BOOLEAN cut short, so end() names what it finds by the tag
  // without decoding it.
  const std::string r_bytes = unhex("30 05 05 00 02 01 05 A1 02 01 01 A1 00");
  der::Reader r(r_bytes);
  der::Reader s = r.sequence().value();
  EXPECT_TRUE(s.null().has_value());
  EXPECT_EQ(s.end().error(), "SEQUENCE: unexpected INTEGER");
  der::Reader a = r.explicit_tag(1).value();
  EXPECT_EQ(a.end().error(), "[1]: unexpected BOOLEAN");
  der::Reader b = r.implicit_sequence(1).value();
  EXPECT_TRUE(b.end().has_value());
  EXPECT_TRUE(r.end().has_value());
}

// SEQUENCE { INTEGER OPTIONAL, BOOLEAN, [0] UTF8String OPTIONAL, [1] NULL OPTIONAL }
struct Optionals {
  // Absent and zero are different: 0 is written as 02 01 00, an absent number as nothing.
  std::optional<std::int64_t> number;
  bool flag = false;
  // An empty text is still present on the wire, as A0 02 0C 00.
  std::optional<std::string> text;
  // Carried by presence alone: true writes [1] with a NULL inside, false writes nothing.
  bool marker = false;
  friend bool operator==(const Optionals&, const Optionals&) = default;
};

std::string encode_optionals(const Optionals& v) {
  der::Writer w;
  // The order here is the one decode_optionals expects. The closure just reads v, so running it
  // repeatedly gives the same bytes.
  w.sequence([&] {
    if (v.number) w.integer(*v.number);
    w.boolean(v.flag);
    if (v.text) w.explicit_tag(0, [&] { w.utf8(*v.text); });
    if (v.marker) w.explicit_tag(1, [&] { w.null(); });
  });
  return w.finish();
}

// Works through the elements in their fixed order and looks at the next tag before each optional
// one. The first failed read ends the function with its error. An element out of order isn't
// picked up later; it is left for the end() checks.
Result<Optionals> decode_optionals(std::string_view bytes) {
  der::Reader r(bytes);
  der::Reader s = TRY(r.sequence());
  Optionals v;
  // False at the end of the data as well, so an absent trailing element needs no separate check.
  if (s.next_is(der::kInteger)) v.number = TRY(s.integer());
  v.flag = TRY(s.boolean());
  if (s.next_is(der::context(0))) {
    der::Reader t = TRY(s.explicit_tag(0));
    v.text = TRY(t.utf8());
    // Rejects a second element inside the tag, which would otherwise go unnoticed.
    TRY(t.end());
  }
  if (s.next_is(der::context(1))) {
    der::Reader m = TRY(s.explicit_tag(1));
    TRY(m.null());
    TRY(m.end());
    v.marker = true;
  }
  // An unknown element ends up here: A2 00 after the flag matches neither optional tag and gives
  // "SEQUENCE: unexpected [2]".
  TRY(s.end());
  TRY(r.end());
  return v;
}

TEST(DerReader, OptionalElementsRecognisedByTag) {
  // The cases cover nothing set, everything set, a text that is present but empty, and the gap
  // where [1] follows the flag directly.
  for (const Optionals& v : {Optionals{}, Optionals{5, true, "t", true}, Optionals{std::nullopt, true, "", false},
                             Optionals{-3, false, std::nullopt, true}}) {
    const std::string bytes = encode_optionals(v);
    const Result<Optionals> back = decode_optionals(bytes);
    ASSERT_TRUE(back.has_value()) << tohex(bytes) << ": " << back.error();
    EXPECT_EQ(*back, v) << tohex(bytes);
  }
  EXPECT_EQ(tohex(encode_optionals(Optionals{std::nullopt, true, std::nullopt, true})), "30 07 01 01 FF A1 02 05 00");
  // The two inputs fail at opposite ends: one has an element too many, the other lacks the
  // required flag after its number.
  EXPECT_EQ(decode_optionals(unhex("30 05 01 01 FF A2 00")).error(), "SEQUENCE: unexpected [2]");
  EXPECT_EQ(decode_optionals(unhex("30 03 02 01 05")).error(), "expected BOOLEAN, got end of data");
}

// CHOICE { [0] INTEGER, [3] NULL, [14] CHOICE { [0] NULL, [3] SEQUENCE OF UTF8String } }
Result<std::string> decode_choice(std::string_view bytes) {
  der::Reader r(bytes);
  // n selects the alternative, and alt is limited to that tag's content.
  auto [n, alt] = TRY(r.any_explicit());
  std::string out;
  switch (n) {
    case 0: out = "int " + std::to_string(TRY(alt.integer())); break;
    case 3: TRY(alt.null()); out = "null"; break;
    case 14: {
      // The inner choice reuses the numbers 0 and 3 with other meanings, so m must be looked up
      // apart from n.
      auto [m, inner] = TRY(alt.any_explicit());
      if (m == 0) {
        TRY(inner.null());
        out = "none";
      } else if (m == 3) {
        // The list has no count of its own; it runs until the sequence's content is used up, and
        // an empty sequence gives just "args".
        der::Reader list = TRY(inner.sequence());
        out = "args";
        while (!list.at_end()) out += " " + TRY(list.utf8());
      } else {
        return der::unknown_alternative(m);
      }
      // Leftovers are checked from the inside out, so the error names the innermost level that has
      // them.
      TRY(inner.end());
      break;
    }
    default: return der::unknown_alternative(n);
  }
  TRY(alt.end());
  TRY(r.end());
  return out;
}

TEST(DerReader, ChoiceByExplicitTag) {
  struct Case {
    std::string input;
    Result<std::string> expected;
  };
  // In the fourth row AE is [14], A3 is [3] and 30 06 is a list of two one-letter strings, giving
  // "args a b". The last two rows differ in where the extra octets lie: inside [3] they are named
  // as an unexpected NULL, after it they are trailing bytes.
  const std::vector<Case> cases = {
      {"A0 03 02 01 2A", "int 42"},
      {"A3 02 05 00", "null"},
      {"AE 04 A0 02 05 00", "none"},
      {"AE 0A A3 08 30 06 0C 01 61 0C 01 62", "args a b"},
      {"AE 04 A1 02 05 00", error("CHOICE: unexpected [1]")},
      {"A7 02 05 00", error("CHOICE: unexpected [7]")},
      {"A3 04 05 00 05 00", error("[3]: unexpected NULL")},
      {"A3 02 05 00 00", error("trailing bytes")},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_choice(unhex(c.input)), c.expected) << c.input;
}

TEST(DerReader, PeekDoesNotConsume) {
  const std::string r_bytes = unhex("A5 02 05 00");
  der::Reader r(r_bytes);
  // The three looks at the tag leave the position alone, or explicit_tag(5) would fail. That call
  // then consumes the whole element, even though its content is never read, and leaves r at the
  // end.
  EXPECT_EQ(r.peek_tag().value(), der::context(5));
  EXPECT_TRUE(r.next_is(der::context(5)));
  EXPECT_FALSE(r.next_is(der::kSequence));
  EXPECT_TRUE(r.explicit_tag(5).has_value());
  EXPECT_FALSE(r.next_is(der::context(5)));
  EXPECT_EQ(r.peek_tag().error(), "unexpected end of data");
}

TEST(DerReader, HighTagNumbersRoundTrip) {
  // The numbers straddle each growth in size: 31 is the first to need a further octet, 128 takes
  // two, 16384 = 2^14 takes three, and the largest 32-bit number takes five.
  for (std::uint32_t n : {31u, 127u, 128u, 200u, 16384u, 0xFFFFFFFFu}) {
    const std::string bytes = encode([&](der::Writer& w) { w.explicit_tag(n, [&] { w.null(); }); });
    der::Reader r(bytes);
    auto alt = r.any_explicit();
    ASSERT_TRUE(alt.has_value()) << n << ": " << alt.error();
    EXPECT_EQ(alt->number, n);
    EXPECT_TRUE(alt->content.null().has_value());
  }
}

TEST(DerReader, SetOfAcceptsAnyOrder) {
  // The reader is more lenient than the writer here: 3 before 1 isn't sorted, yet it is accepted
  // and handed out in the order received.
  const std::string r_bytes = unhex("31 06 02 01 03 02 01 01");
  der::Reader r(r_bytes);
  der::Reader s = r.set_of().value();
  EXPECT_EQ(s.integer().value(), 3);
  EXPECT_EQ(s.integer().value(), 1);
  EXPECT_TRUE(s.end().has_value());
}

TEST(DerReader, DeeplyNestedLargeOctetStringRoundTrips) {
  // 3 MiB is 0x300000 octets, so this string and all the elements around it need three length
  // octets.
  const std::string image(3 << 20, '\x5A');
  der::Writer w;
  w.sequence([&] {
    w.sequence([&] {
      w.sequence([&] {
        w.explicit_tag(6, [&] {
          w.sequence([&] {
            w.boolean(false);
            w.octet_string(image);
          });
        });
      });
    });
  });
  const std::string bytes = w.finish();
  der::Reader r(bytes);
  der::Reader a = r.sequence().value();
  der::Reader b = a.sequence().value();
  der::Reader c = b.sequence().value();
  der::Reader d = c.explicit_tag(6).value();
  der::Reader e = d.sequence().value();
  EXPECT_FALSE(e.boolean().value());
  EXPECT_EQ(e.octet_string().value(), image);
  // Checks all six levels, since a wrong length at any of them would leave octets over there.
  for (der::Reader* x : {&e, &d, &c, &b, &a, &r}) EXPECT_TRUE(x->end().has_value());
}

// Large byte strings are referred to, not copied, and the pieces make up
// exactly the bytes of a plain encoding; inside a SET OF, whose elements are
// sorted as bytes, nothing is borrowed.
TEST(DerWriter, PiecesReferToLargeStringsAndJoinToThePlainEncoding) {
  // Both strings are longer than the 100 passed to the writer below, while "small" is shorter and
  // gets copied.
  const std::string large(300, 'L');
  const std::string other(200, 'O');
  // Shared by all the writers below, so a difference in output can come only from how each one
  // stores its bytes.
  const auto write = [&](der::Writer& w) {
    w.sequence([&] {
      w.integer(7);
      w.octet_string(large);
      w.octet_string("small");
      w.set_of([&] { w.octet_string(other); });
      w.explicit_tag(2, [&] { w.octet_string(other); });
    });
  };
  der::Writer borrowing(100);
  write(borrowing);
  const der::Pieces pieces = borrowing.finish_pieces();
  // Two, although three long strings are written: the one inside the set is copied.
  ASSERT_EQ(pieces.borrowed.size(), 2U);
  // Equal addresses prove that nothing was copied. The source strings must therefore stay alive
  // and unchanged as long as the pieces are in use.
  EXPECT_EQ(pieces.borrowed[0].second.data(), large.data());
  EXPECT_EQ(pieces.borrowed[1].second.data(), other.data());
  // Borrowed strings aren't counted in own, but the copy of other made for the set is.
  EXPECT_EQ(pieces.own.size() + large.size() + other.size(), pieces.size());
  EXPECT_EQ(pieces.joined(), encode(write));

  der::Writer again(100);
  write(again);
  // A writer that may borrow can also be finished as one string, with the same bytes as a plain
  // one.
  EXPECT_EQ(again.finish(), encode(write));
}

}  // namespace
