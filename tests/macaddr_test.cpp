/*
 * Pins what Macaddr accepts, prints and refuses, through its text form, its six-byte form and its
 * comparison operators. Both factories give a result holding either an address or an error text,
 * so tests check the result before they use the address.
 */
#include "macaddr.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Groups of one or two hex digits in either case are accepted, and printing pads and lowers them:
// "0-1-22-3-44-f" becomes "00:01:22:03:44:0f".
TEST(Macaddr, ParsesColonAndDashGroups) {
  const struct {
    std::string text;
    std::string printed;
  } cases[] = {
      {"00:11:22:33:44:55", "00:11:22:33:44:55"},
      {"AA-bb-Cc-dD-ee-FF", "aa:bb:cc:dd:ee:ff"},
      {"0:1:2:a:b:c", "00:01:02:0a:0b:0c"},
      {"0-1-22-3-44-f", "00:01:22:03:44:0f"},
  };
  for (const auto& c : cases) {
    auto m = Macaddr::of_string(c.text);
    ASSERT_TRUE(m) << c.text << ": " << m.error();
    EXPECT_EQ(m->to_string(), c.printed);
    EXPECT_EQ(fmt::format("{}", *m), c.printed);
  }
}

TEST(Macaddr, RefusesMalformedTexts) {
  for (std::string text : {"", "00:11:22:33:44", "00:11:22:33:44:55:66", "00:11:22:33:44:", "zz:11:22:33:44:55",
                           "001:11:22:33:44:55", "00:11:22:33:44:555", "00.11.22.33.44.55",
                           "00:11-22:33:44:55", ":00:11:22:33:44:55", "00:11:22:33:44:55 ",
                           "00::11:22:33:44"}) {
    auto m = Macaddr::of_string(text);
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error(), "invalid MAC address: " + text);
  }
}

TEST(Macaddr, OctetsAreExactlySixBytes) {
  // The explicit length matters: the literal starts with a zero byte, so without it the string
  // would be empty.
  const std::string octets("\x00\x80\x41\xff\x10\x01", 6);
  auto m = Macaddr::of_octets(octets);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->to_string(), "00:80:41:ff:10:01");
  EXPECT_EQ(m->to_octets(), octets);
  for (std::string_view bad : {std::string_view(), std::string_view("12345"), std::string_view("1234567")}) {
    auto r = Macaddr::of_octets(bad);
    ASSERT_FALSE(r) << bad.size();
    EXPECT_EQ(r.error(), "MAC is exactly 6 bytes");
  }
}

TEST(Macaddr, OrdersByBytes) {
  // The fifth byte decides, 0 before 1, although the last byte is larger on the left.
  EXPECT_LT(Macaddr::of_string("00:00:00:00:00:ff").value(), Macaddr::of_string("00:00:00:00:01:00").value());
  EXPECT_EQ(Macaddr::of_string("0a-0B-0c-0d-0e-0f").value(), Macaddr::of_string("a:b:c:d:e:f").value());
}

}  // namespace
