/*
 * Checks rfc3339 against fixed strings: the epoch, a leap day, the limits of four-digit years and
 * fractions on both sides of 1970. Every expected string ends in "-00:00".
 */
#include "timestamp.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

TEST(Rfc3339, WholeSecondsInUtc) {
  EXPECT_EQ(rfc3339(Timestamp{}), "1970-01-01T00:00:00-00:00");
  EXPECT_EQ(rfc3339(sys_days{2023y / March / 12} + 23h + 42min + 15s), "2023-03-12T23:42:15-00:00");
  EXPECT_EQ(rfc3339(sys_days{2024y / February / 29} + 5h + 6min + 7s), "2024-02-29T05:06:07-00:00");
}

TEST(Rfc3339, EveryFourDigitYear) {
  EXPECT_EQ(rfc3339(sys_days{2999y / January / 1}), "2999-01-01T00:00:00-00:00");
  // The last millisecond of year 9999 must not round up into a five-digit year.
  EXPECT_EQ(rfc3339(sys_days{9999y / December / 31} + 23h + 59min + 59s + 999ms), "9999-12-31T23:59:59-00:00");
  EXPECT_EQ(rfc3339(sys_days{1600y / March / 1}), "1600-03-01T00:00:00-00:00");
  EXPECT_EQ(rfc3339(sys_days{0y / January / 1}), "0000-01-01T00:00:00-00:00");
}

// Rounding to the nearest second would give 52 in the first case.
TEST(Rfc3339, DropsTheFraction) {
  EXPECT_EQ(rfc3339(sys_days{2026y / December / 15} + 21h + 24min + 51s + 999ms),
            "2026-12-15T21:24:51-00:00");
  // Before 1970 the fraction still belongs to the earlier second.
  EXPECT_EQ(rfc3339(Timestamp{} - 1ms), "1969-12-31T23:59:59-00:00");
}

}  // namespace
