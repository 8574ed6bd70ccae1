/*
 * Pins down how Policy prints, when usable() accepts it, when is_smaller() accepts one policy as
 * lying within another, and what equality covers. Most tests start from base(), a valid policy,
 * and change a few fields, so a result can be traced to those fields. outcome() turns a check's
 * result into text, "ok" or the error message, which lets passing and failing rows share one
 * table. The exact messages matter: they show which check fired first when several would fail.
 */
#include "vmm_core/policy.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/outcome.hpp"

namespace vmm_core {
namespace {

// A policy that passes every check; each test changes what it needs.
Policy base() {
  return Policy{.unikernels = 10, .cpuids = {0, 1}, .memory = 2048, .block = 100, .bridges = {"ext", "service"}};
}

using test_support::outcome;

TEST(PolicyPrinter, ListsEveryField) {
  EXPECT_EQ(Policy::pp(base()),
            "policy: 10 unikernels 0,1 CPUids 2048 MB memory 100 MB block, bridges: ext, service");
  EXPECT_EQ(Policy::pp(Policy{.unikernels = 2, .cpuids = {3}, .memory = 512, .block = {}, .bridges = {}}),
            "policy: 2 unikernels 3 CPUids 512 MB memory no block");
  // Both sets print in sorted order, ids by number and names by byte value, so {7, 2, 11} gives
  // 2,7,11 and "B" comes before "a". A block of 0 still prints as 0 MB; an unset one gives "no
  // block".
  EXPECT_EQ(fmt::format("{}", Policy{.unikernels = 1, .cpuids = {7, 2, 11}, .memory = 0, .block = 0,
                                     .bridges = {"b", "B", "a"}}),
            "policy: 1 unikernels 2,7,11 CPUids 0 MB memory 0 MB block, bridges: B, a, b");
}

TEST(PolicyUsable, FirstFailureWins) {
  // Rows with several faults fix the order of checks: unikernels, CPUids, memory, block. The
  // bounds are tested from both sides: 16 MB of memory fails and 17 passes, block -1 fails while 0
  // and unset pass.
  const struct {
    Policy policy;
    std::string expected;
  } cases[] = {
      {base(), "ok"},
      {Policy{.unikernels = 0, .cpuids = {}, .memory = 0, .block = -1, .bridges = {}},
       "Unusable policy with no unikernels"},
      {Policy{.unikernels = -3, .cpuids = {0}, .memory = 100, .block = {}, .bridges = {}},
       "Unusable policy with no unikernels"},
      {Policy{.unikernels = 1, .cpuids = {}, .memory = 0, .block = {}, .bridges = {}},
       "Unusable policy with no CPUids"},
      {Policy{.unikernels = 1, .cpuids = {0}, .memory = 16, .block = -1, .bridges = {}},
       "Unusable policy with memory 16 MB <= 16 MB"},
      {Policy{.unikernels = 1, .cpuids = {0}, .memory = -5, .block = {}, .bridges = {}},
       "Unusable policy with memory -5 MB <= 16 MB"},
      {Policy{.unikernels = 1, .cpuids = {0}, .memory = 17, .block = {}, .bridges = {}}, "ok"},
      {Policy{.unikernels = 1, .cpuids = {0}, .memory = 17, .block = -1, .bridges = {}},
       "Unusable policy with block -1 MB < 0 MB"},
      {Policy{.unikernels = 1, .cpuids = {0}, .memory = 17, .block = 0, .bridges = {}}, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.policy.usable()), c.expected) << Policy::pp(c.policy);
}

TEST(PolicyIsSmaller, PolicyIsSmallerThanItself) {
  EXPECT_EQ(outcome(Policy::is_smaller(base(), base())), "ok");
  const Policy empty;
  EXPECT_EQ(outcome(Policy::is_smaller(empty, empty)), "ok");
}

TEST(PolicyIsSmaller, ReportsTheFirstExcess) {
  struct Case {
    Policy sub;
    std::string expected;
  };
  std::vector<Case> cases;
  // Applies change to a fresh copy of base(), so a row differs from the allowing policy only in
  // the fields its lambda names.
  const auto with = [](auto change) {
    Policy p = base();
    change(p);
    return p;
  };
  // The rows that break two limits fix the order: unikernels, memory, CPUids, bridges, then block.
  // Here memory is also too large, yet the unikernel count is reported.
  cases.push_back({with([](Policy& p) {
                     p.unikernels = 11;
                     p.memory = 4096;
                   }),
                   "policy above allows 10 unikernels, which is fewer than 11"});
  cases.push_back({with([](Policy& p) {
                     p.memory = 2049;
                     p.cpuids = {5};
                   }),
                   "policy above allows 2048 MB memory, which is fewer than 2049 MB"});
  // Only the ids beyond the policy are named: {1, 2, 3} less {0, 1} leaves 2, 3.
  cases.push_back({with([](Policy& p) {
                     p.cpuids = {1, 2, 3};
                     p.bridges = {"x"};
                   }),
                   "policy above does not allow CPUids 2, 3"});
  cases.push_back({with([](Policy& p) {
                     p.bridges = {"ext", "other"};
                     p.block = 1000;
                   }),
                   "policy above allows bridge(s) ext, service, which is not a superset of ext, other"});
  cases.push_back({with([](Policy& p) { p.block = 101; }),
                   "policy above allows 100 MB block storage, which is fewer than 101 MB"});
  cases.push_back({with([](Policy& p) {
                     p.unikernels = 1;
                     p.cpuids = {1};
                     p.memory = 32;
                     p.block = {};
                     p.bridges = {};
                   }),
                   "ok"});
  for (const auto& c : cases) EXPECT_EQ(outcome(Policy::is_smaller(base(), c.sub)), c.expected) << Policy::pp(c.sub);
}

TEST(PolicyIsSmaller, BlockStorage) {
  const auto block = [](std::optional<std::int64_t> b) {
    Policy p = base();
    p.block = b;
    return p;
  };
  // Unset is not the same as 0 on the allowing side: a request for 0 fails against unset but
  // passes against 0, although the message prints unset as 0 MB. An unset request passes in both
  // rows that have one.
  const struct {
    std::optional<std::int64_t> super;
    std::optional<std::int64_t> sub;
    std::string expected;
  } cases[] = {
      {{}, {}, "ok"},
      {10, {}, "ok"},
      {10, 10, "ok"},
      {{}, 0, "policy above allows 0 MB block storage, which is fewer than 0 MB"},
      {{}, 5, "policy above allows 0 MB block storage, which is fewer than 5 MB"},
      {0, 0, "ok"},
      {10, 11, "policy above allows 10 MB block storage, which is fewer than 11 MB"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(Policy::is_smaller(block(c.super), block(c.sub))), c.expected)
        << Policy::pp(block(c.super)) << " / " << Policy::pp(block(c.sub));
}

TEST(PolicyIsSmaller, BridgeSubsetUsesWholeSets) {
  Policy super = base();
  super.bridges = {"a"};
  Policy sub = base();
  sub.bridges = {"b", "a"};
  EXPECT_EQ(outcome(Policy::is_smaller(super, sub)),
            "policy above allows bridge(s) a, which is not a superset of a, b");
  super.bridges = {};
  sub.bridges = {};
  EXPECT_EQ(outcome(Policy::is_smaller(super, sub)), "ok");
}

TEST(PolicyEquality, ComparesAllFields) {
  EXPECT_EQ(base(), base());
  Policy p = base();
  p.block = {};
  EXPECT_NE(p, base());
  // Starting afresh makes the second inequality depend on bridges alone, not on the cleared block.
  p = base();
  p.bridges.insert("z");
  EXPECT_NE(p, base());
}

}  // namespace
}  // namespace vmm_core
