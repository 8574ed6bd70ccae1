/*
 * Checks Ring<std::string> through its index arithmetic, its two reads and what survives once
 * writes wrap round. Most tests fill a ring with `written`, whose texts and timestamps follow the
 * same sequence number, then strip the result with `lines` and compare it, oldest first, with
 * `numbered`. Tests that need equal or backward timestamps write their entries by hand.
 */
#include "vmm_ring.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vmm_ring {
namespace {

using namespace std::chrono_literals;

// The base lies far after the epoch, so Timestamp{} is older than every entry and, used as
// `since`, asks for the whole history.
Timestamp at(int second) { return Timestamp{} + std::chrono::seconds(1'700'000'000 + second); }

// Entry i is ("line i", stamped at(i)), for i from 1 to `count`.
Ring<std::string> written(std::size_t size, int count) {
  auto ring = Ring<std::string>::create("", size);
  for (int i = 1; i <= count; ++i) ring.write({at(i), "line " + std::to_string(i)});
  return ring;
}

std::vector<std::string> lines(const std::vector<Ring<std::string>::Entry>& entries) {
  std::vector<std::string> result;
  for (const auto& entry : entries) result.push_back(entry.second);
  return result;
}

std::vector<std::string> numbered(int first, int last) {
  std::vector<std::string> result;
  for (int i = first; i <= last; ++i) result.push_back("line " + std::to_string(i));
  return result;
}

TEST(RingTest, NewRingIsEmpty) {
  const auto ring = Ring<std::string>::create("");
  EXPECT_EQ(ring.size(), default_size);
  EXPECT_EQ(ring.write_index(), 0u);
  EXPECT_TRUE(ring.read_last(10).empty());
  EXPECT_TRUE(ring.read_last(-1).empty());
  EXPECT_TRUE(ring.read_history(Timestamp{}).empty());
  // Index 0 is within the ring, but nothing has been written there yet, so the result is null.
  EXPECT_EQ(ring.get_valid(0), nullptr);
}

TEST(RingTest, IndexArithmeticWraps) {
  auto ring = Ring<std::string>::create("", 3);
  // Only computes the successor of the write index: after two writes the index is 2, not 3, so
  // this call moved nothing.
  EXPECT_EQ(ring.inc(), 1u);
  EXPECT_EQ(ring.dec(0), 2u);
  EXPECT_EQ(ring.dec(2), 1u);
  ring.write({at(1), "a"});
  ring.write({at(2), "b"});
  EXPECT_EQ(ring.write_index(), 2u);
  EXPECT_EQ(ring.inc(), 0u);
  ring.write({at(3), "c"});
  EXPECT_EQ(ring.write_index(), 0u);
  // The third write filled slot 2 and took the write index back to 0; the assertion guards the
  // dereference below.
  ASSERT_NE(ring.get_valid(2), nullptr);
  EXPECT_EQ(ring.get_valid(2)->second, "c");
}

TEST(RingTest, ReadLastCounts) {
  const auto ring = written(1024, 3);
  EXPECT_EQ(lines(ring.read_last(2)), numbered(2, 3));
  EXPECT_EQ(lines(ring.read_last(10)), numbered(1, 3));
  EXPECT_TRUE(ring.read_last(0).empty());
  EXPECT_EQ(lines(ring.read_last(-5)), numbered(1, 3));
  // A negative count means everything. The minimum is tested apart because its negation does not
  // fit in int64_t.
  EXPECT_EQ(lines(ring.read_last(std::numeric_limits<std::int64_t>::min())), numbered(1, 3));
}

TEST(RingTest, WrapAroundKeepsTheNewestSizeEntries) {
  const auto ring = written(1024, 1030);
  const auto all = ring.read_last(2000);
  ASSERT_EQ(all.size(), 1024u);
  EXPECT_EQ(all.front().second, "line 7");
  EXPECT_EQ(all.back().second, "line 1030");
  EXPECT_EQ(lines(ring.read_last(-1)), numbered(7, 1030));
  EXPECT_EQ(lines(ring.read_last(3)), numbered(1028, 1030));
}

TEST(RingTest, ReadHistorySinceBoundaries) {
  const auto ring = written(8, 5);
  EXPECT_EQ(lines(ring.read_history(at(3))), numbered(3, 5));        // exactly `since` is included
  EXPECT_EQ(lines(ring.read_history(at(3) + 1ms)), numbered(4, 5));  // just after is not
  EXPECT_TRUE(ring.read_history(at(6)).empty());
  EXPECT_EQ(lines(ring.read_history(Timestamp{})), numbered(1, 5));
}

TEST(RingTest, FullRingIsVisitedOnce) {
  // No entry is older than Timestamp{} and a count of 100 is never reached, so only the ring's
  // size can end these walks.
  const auto ring = written(4, 10);
  EXPECT_EQ(lines(ring.read_history(Timestamp{})), numbered(7, 10));
  EXPECT_EQ(lines(ring.read_last(100)), numbered(7, 10));
  int visited = 0;
  // Rejected entries do not use up the count, so four calls show that each slot was offered
  // exactly once.
  const auto reject = [&visited](const std::string&) {
    ++visited;
    return false;
  };
  EXPECT_TRUE(ring.read_last(100, reject).empty());
  EXPECT_EQ(visited, 4);
  visited = 0;
  EXPECT_TRUE(ring.read_history(Timestamp{}, reject).empty());
  EXPECT_EQ(visited, 4);
}

TEST(RingTest, FilterRejectsWithoutCounting) {
  const auto ring = written(16, 6);
  const auto even = [](const std::string& line) { return (line.back() - '0') % 2 == 0; };
  EXPECT_EQ(lines(ring.read_last(2, even)), (std::vector<std::string>{"line 4", "line 6"}));
  EXPECT_EQ(lines(ring.read_history(at(3), even)), (std::vector<std::string>{"line 4", "line 6"}));
}

TEST(RingTest, SharedTimestampIsAllOrNothing) {
  auto ring = Ring<std::string>::create("", 8);
  ring.write({at(1), "old"});
  for (const char* line : {"a", "b", "c"}) ring.write({at(2), line});
  EXPECT_EQ(lines(ring.read_history(at(2))), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(lines(ring.read_history(at(2) + 1ms)), std::vector<std::string>{});
}

TEST(RingTest, HistoryStopsAtTheFirstOlderEntry) {
  // The clock was set back between the writes: the walk stops at "back".
  auto ring = Ring<std::string>::create("", 8);
  ring.write({at(5), "before"});
  ring.write({at(1), "back"});
  ring.write({at(6), "after"});
  // "before" is newer than at(4) too, yet is left out because it lies behind "back".
  EXPECT_EQ(lines(ring.read_history(at(4))), std::vector<std::string>{"after"});
}

TEST(RingTest, ReadsAreSnapshots) {
  auto ring = written(2, 2);
  const auto before = ring.read_last(2);
  ring.write({at(3), "line 3"});
  EXPECT_EQ(lines(before), numbered(1, 2));
  EXPECT_EQ(lines(ring.read_last(2)), numbered(2, 3));
}

}  // namespace
}  // namespace vmm_ring
