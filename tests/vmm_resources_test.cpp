/*
 * Exercises a store of policies, block devices and unikernels through its checks, inserts,
 * removals, usage sums, listing and metric reports. Small builders turn text and numbers into
 * names, policies and configurations, and the fixture's helpers chain these into a store. A step
 * returns a new store and leaves the one it was given as it was, so a test assigns the result back
 * when it wants to build on it. Refusals are compared as the exact text that outcome() gives, with
 * "ok" for success, which pins both the wording and the order of the checks. Metric points arrive
 * through a reporter that the fixture installs, and they pile up in one vector until a test clears
 * it.
 */
#include "vmm_resources.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/outcome.hpp"

namespace vmm_resources {
namespace {

using vmm_core::Block_device;
using vmm_core::Int_set;
using vmm_core::Name;
using vmm_core::Network_interface;
using vmm_core::Path;
using vmm_core::Policy;
using vmm_core::String_set;
using vmm_core::Unikernel;
using vmm_core::Unikernel_config;

// Unwraps the parse result at once, so only well-formed text may be passed. Names with a zvol path
// as their label cannot be made this way and are built from an unchecked label instead.
Name name(std::string_view text) { return Name::of_string(text).value(); }
Path path(std::string_view text) { return Path::of_string(text).value(); }

// The defaults fit those of config(): CPU 0 is in {0, 1}, so a plain configuration can only fail
// on the count or the memory. Leaving out block means that no block storage is allowed, not that
// it is unlimited.
Policy policy(std::int64_t unikernels, std::int64_t memory, std::optional<std::int64_t> block = {},
              Int_set cpuids = {0, 1}, String_set bridges = {"service"}) {
  return Policy{.unikernels = unikernels, .cpuids = std::move(cpuids), .memory = memory,
                .block = block, .bridges = std::move(bridges)};
}

Unikernel_config config(std::int64_t memory, std::vector<Block_device> blocks = {},
                        std::vector<Network_interface> interfaces = {}, Int_set cpuids = {0}) {
  Unikernel_config c;
  c.memory = memory;
  c.cpuids = std::move(cpuids);
  c.block_devices = std::move(blocks);
  c.bridges = std::move(interfaces);
  return c;
}

// Without a host device the block name is derived from device_name; with one, the host device
// takes its place.
Block_device device(std::string device_name, std::optional<std::string> host = {}) {
  return Block_device{std::move(device_name), std::move(host), {}};
}

Unikernel running(Unikernel_config c) {
  Unikernel u;
  u.config = std::move(c);
  return u;
}

using test_support::outcome;

// Flat copy of one metric point. The fields stay in a vector in the order they were reported, so
// comparing two reports also compares the field order.
struct Report {
  std::string source;
  std::string domain;
  std::vector<std::pair<std::string, std::uint64_t>> fields;
  friend bool operator==(const Report&, const Report&) = default;
};

// GoogleTest prints values with this operator when an expectation fails. It has to be in the
// namespace of Report to be found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& os, const Report& r) {
  os << r.source << " " << r.domain << ":";
  for (const auto& [k, v] : r.fields) os << " " << k << "=" << v;
  return os;
}

// Records every metric point; reporting is on only inside this fixture.
class Resources_test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda keeps a pointer to this fixture object, which GoogleTest creates anew for each
    // test, so the reporter must not outlive the test; TearDown takes it out again.
    metrics::set_reporter([this](const metrics::Source& source, const std::vector<metrics::Tag>& tags,
                                 const std::vector<metrics::Field>& fields) {
      // at(0) throws when there are no tags, so the size check below matters for points with more
      // than one.
      Report r{source.name(), tags.at(0).value, {}};
      EXPECT_EQ(tags.size(), 1U);
      EXPECT_EQ(tags.at(0).key, "domain");
      // std::get throws if a field holds another type than an unsigned 64-bit integer, so the type
      // of the fields is checked along with their values.
      for (const auto& f : fields) r.fields.emplace_back(f.key, std::get<std::uint64_t>(f.value));
      reports.push_back(std::move(r));
    });
    metrics::set_enabled(true);
  }
  // Reporting is switched off before the reporter is replaced, so no point can reach a fixture
  // that is about to be destroyed.
  void TearDown() override {
    metrics::set_enabled(false);
    metrics::set_reporter({});
  }

  // A store built step by step; each step must succeed.
  static Resources with_block(Resources store, std::string_view n, std::int64_t size) {
    // insert_block applies the policy limit itself, so the size must fit a policy already
    // installed at the path of the name.
    return insert_block(store, name(n), size).value();
  }
  static Resources with_unikernel(Resources store, std::string_view n, Unikernel_config c) {
    // The check has to come before the insert, because afterwards the name would be taken and the
    // block devices flagged as in use. It works on c while c is still whole; the move happens only
    // in the next statement. A failed expectation is recorded and the insert is still tried.
    EXPECT_EQ(outcome(check_unikernel(store, name(n), c)), "ok") << n;
    return insert_unikernel(store, name(n), running(std::move(c))).value();
  }
  static Resources with_policy(Resources store, std::string_view p, Policy pol) {
    // No separate check is needed here: insert_policy compares the policy with the policies around
    // it and with what already runs, and refuses by its result.
    return insert_policy(store, path(p), pol).value();
  }

  // Points in order of arrival, including those caused by the with_ helpers. A test that looks at
  // a single step clears this first.
  std::vector<Report> reports;
};

// The total is the plain sum of the two block figures. A report whose total is capped cannot be
// made with this and has to be written out field by field.
static Report usage_report(std::string domain, std::uint64_t attached, std::uint64_t unattached,
                           std::uint64_t count, std::uint64_t memory) {
  return {"quorvel-unikernels",
          std::move(domain),
          {{"attached used block", attached},
           {"unattached used block", unattached},
           {"total used block", attached + unattached},
           {"running unikernels", count},
           {"used memory", memory}}};
}

// The expected figures are 0 for the block limit of a policy without one, and 0 in all three
// fields once a policy is removed.
static Report policy_report(std::string domain, std::uint64_t unikernels, std::uint64_t memory,
                            std::uint64_t block) {
  return {"quorvel-policies",
          std::move(domain),
          {{"maximum unikernels", unikernels}, {"maximum memory", memory}, {"maximum block", block}}};
}

TEST_F(Resources_test, UsageCountsEverythingAtAndBelowAPath) {
  // Sizes and memory are chosen so that each sum shows what went into it. Only d1 is attached, so
  // the root has 10 attached and 20 + 40 + 80 + 5 = 145 unattached, and its memory is 100 + 200 +
  // 400 + 1000 = 1700.
  Resources store = empty({});
  store = with_block(store, "a:b:d1", 10);
  store = with_block(store, "a:b:c:d2", 20);
  store = with_block(store, "a:x:d3", 40);
  store = with_block(store, "z:d4", 80);
  store = with_unikernel(store, "a:b:u", config(100, {device("d1")}));
  store = with_unikernel(store, "a:b:c:v", config(200));
  store = with_unikernel(store, "z:w", config(400));
  // Named by the label a at the top: not below the path a.
  store = with_block(store, ":a", 5);
  store = with_unikernel(store, ":a", config(1000));

  EXPECT_EQ(unikernel_usage(store, path("a:b")), (Unikernel_usage{2, 300}));
  EXPECT_EQ(block_usage(store, path("a:b")), (Block_usage{10, 20}));
  EXPECT_EQ(total_block_usage(store, path("a:b")), 30);
  EXPECT_EQ(unikernel_usage(store, path("a")), (Unikernel_usage{2, 300}));
  EXPECT_EQ(block_usage(store, path("a")), (Block_usage{10, 60}));
  EXPECT_EQ(unikernel_usage(store, Path::root()), (Unikernel_usage{4, 1700}));
  EXPECT_EQ(block_usage(store, Path::root()), (Block_usage{10, 145}));
  // A path with nothing below it has zero usage; it is not an error.
  EXPECT_EQ(unikernel_usage(store, path("q")), (Unikernel_usage{0, 0}));
  // The unikernel a:b:c:v lives at the path a:b:c under the label v. Read as a path, the same text
  // names a place below it, where nothing is stored.
  EXPECT_EQ(block_usage(store, path("a:b:c:v")), (Block_usage{0, 0}));
}

// A flag may only be set to the opposite of what it is, so attaching or detaching twice shows up
// as an error instead of passing unnoticed.
TEST_F(Resources_test, SetBlockUsageRefusesUnknownAndUnchangedFlags) {
  const Resources store = with_block(empty({}), "a:d", 10);
  const auto& blocks = store.block_devices;
  EXPECT_EQ(outcome(set_block_usage({}, blocks, name("a:e"), true)), "block device a:e not in trie");
  EXPECT_EQ(outcome(set_block_usage({}, blocks, name("a:d"), false)),
            "block device a:d already in state inactive");
  const auto active = set_block_usage({}, blocks, name("a:d"), true);
  // ASSERT rather than EXPECT, because the lines below dereference the result.
  ASSERT_TRUE(active);
  EXPECT_EQ(active->find(name("a:d")), (Block_entry{10, true}));
  EXPECT_EQ(outcome(set_block_usage({}, *active, name("a:d"), true)),
            "block device a:d already in state active");
  // The change went into the returned trie; the one passed in still has the device as inactive.
  EXPECT_EQ(blocks.find(name("a:d")), (Block_entry{10, false}));
}

TEST(BlockName, IsTheHostDeviceElseTheDeviceNameAtTheUnikernelsPath) {
  // Builds the expected name from an unchecked label, since a label with slashes would not get
  // through name().
  const auto at = [](std::string_view p, std::string_view label) {
    return Name::make(path(p), vmm_core::Label::unchecked(std::string(label)));
  };
  // The unikernel's own label u is dropped and its path a:b kept. A unikernel at the root, as in
  // the third case, gives a name with an empty path, ":disk".
  EXPECT_EQ(block_name(name("a:b:u"), device("disk")), name("a:b:disk"));
  EXPECT_EQ(block_name(name("a:b:u"), device("disk", "store")), name("a:b:store"));
  EXPECT_EQ(block_name(name("u"), device("disk")), name(":disk"));
  // A zvol path is kept whole, though it is no valid label.
  EXPECT_EQ(block_name(name("a:u"), device("disk", "/dev/zvol/tank/vm")), at("a", "/dev/zvol/tank/vm"));
  // This overload takes the host device as bare text and must agree with the one that takes a
  // Block_device.
  EXPECT_EQ(block_name(name("a:u"), std::string("/dev/zvol/tank/vm")), at("a", "/dev/zvol/tank/vm"));
  EXPECT_EQ(block_name(name("a:u"), std::string("store")), name("a:store"));
}

TEST(ZvolRule, HoldsOnlyForZvolDevicesAtTheConfiguredPath) {
  const auto zvol = [](std::string_view p, std::string_view label) {
    return Name::make(path(p), vmm_core::Label::unchecked(std::string(label)));
  };
  const std::optional<Path> at_a = path("a");
  // Both the path and the label count. The label is only tested for the prefix /dev/zvol, which is
  // why /dev/zvolume passes and /dev/zvo does not; the exact form is the business of
  // zvol_device_valid.
  EXPECT_TRUE(zvol_allowed(at_a, zvol("a", "/dev/zvol/tank/vm")));
  EXPECT_TRUE(zvol_allowed(at_a, zvol("a", "/dev/zvolume")));
  EXPECT_FALSE(zvol_allowed(at_a, zvol("a", "/dev/zvo")));
  // The path must be equal to the configured one; a path below it or the root above it does not
  // do.
  EXPECT_FALSE(zvol_allowed(at_a, zvol("a:b", "/dev/zvol/tank/vm")));
  EXPECT_FALSE(zvol_allowed(at_a, zvol("", "/dev/zvol/tank/vm")));
  // A name made of a path alone carries no device text, so it cannot match.
  EXPECT_FALSE(zvol_allowed(at_a, Name::make_of_path(path("a"))));
  // Having no configured path differs from having the root configured: the first allows no zvol at
  // all, the second allows those at the root.
  EXPECT_FALSE(zvol_allowed({}, zvol("a", "/dev/zvol/tank/vm")));
  EXPECT_TRUE(zvol_allowed(Path::root(), zvol("", "/dev/zvol/tank/vm")));
}

TEST(ZvolDevice, AcceptsOnlyPlainComponentsBelowDevZvol) {
  // Components are refused only when they are exactly . or .., so ..x and .y are fine. Empty
  // components fail, be it from a trailing or a doubled slash, and so do characters outside
  // letters, digits, dot, underscore and hyphen, such as the comma, the space and the newline.
  const struct {
    std::string_view device;
    bool valid;
  } cases[] = {
      {"/dev/zvol/tank", true},
      {"/dev/zvol/tank/vm-1_disk.0", true},
      {"/dev/zvol/Tank/..x/.y", true},
      {"/dev/zvol", false},
      {"/dev/zvol/", false},
      {"/dev/zvolx/tank", false},
      {"/dev/zvol/tank/", false},
      {"/dev/zvol//tank", false},
      {"/dev/zvol/../etc/passwd", false},
      {"/dev/zvol/tank/./vm", false},
      {"/dev/zvol/tank/..", false},
      {"/dev/zvol/tank,bootindex=1", false},
      {"/dev/zvol/tank vm", false},
      {"/dev/zvol/tank\n", false},
      {"dev/zvol/tank", false},
  };
  // Streaming the device names the failing row, as the rows share one line of code.
  for (const auto& c : cases) EXPECT_EQ(zvol_device_valid(c.device), c.valid) << c.device;
}

TEST_F(Resources_test, ZvolDevicesAtTheZvolPathAreNeitherLookedUpNorFlagged) {
  // The configuration mixes a zvol with an ordinary device to show that only the zvol is skipped:
  // data must exist and gets flagged, while disk has no entry in the trie.
  Resources store = with_block(empty(path("a")), "a:data", 10);
  const Unikernel_config c = config(64, {device("disk", "/dev/zvol/tank/vm"), device("data")});
  store = with_unikernel(store, "a:u", c);
  // Still one entry, so inserting the unikernel made none for the zvol.
  EXPECT_EQ(store.block_devices.all().size(), 1U);
  EXPECT_EQ(find_block(store, name("a:data")), (Block_entry{10, true}));
  // Another unikernel at the same path may name the same zvol device.
  EXPECT_EQ(outcome(check_unikernel(store, name("a:v"), config(64, {device("disk", "/dev/zvol/tank/vm")}))),
            "ok");
  // Removal has to skip the zvol just as insertion did. Trying to clear its flag would fail with
  // "not in trie" and the unikernel could not be removed.
  store = remove_unikernel(store, name("a:u")).value();
  EXPECT_EQ(find_block(store, name("a:data")), (Block_entry{10, false}));

  // Elsewhere the same text is an ordinary, here unknown, block device.
  EXPECT_EQ(outcome(check_unikernel(store, name("b:u"), config(64, {device("disk", "/dev/zvol/tank/vm")}))),
            "block device b:/dev/zvol/tank/vm not found");
  // With no zvol path configured, the text is looked up like any other name, also when it is the
  // device name and not the host device.
  EXPECT_EQ(outcome(check_unikernel(empty({}), name("a:u"), config(64, {device("/dev/zvol/tank/vm")}))),
            "block device a:/dev/zvol/tank/vm not found");
}

TEST_F(Resources_test, ZvolDevicesOutsideTheSafeFormAreRefused) {
  const Resources store = empty(path("a"));
  EXPECT_EQ(outcome(check_unikernel(store, name("a:u"), config(64, {device("disk", "/dev/zvol/../sda")}))),
            "block device /dev/zvol/../sda is not a valid zvol device (expected /dev/zvol/ followed by "
            "'/'-separated components of [A-Za-z0-9._-], none of them . or ..)");
  // /dev/zvolx has the prefix that zvol_allowed looks for but not the slash after it, so it is
  // treated as a zvol and then refused for its form.
  EXPECT_FALSE(check_unikernel(store, name("a:u"), config(64, {device("/dev/zvolx")})));
}

TEST_F(Resources_test, RemovingAUnikernelStopsAtTheFirstFlagError) {
  Resources store = with_block(empty({}), "a:d1", 10);
  store = with_block(store, "a:d2", 20);
  store = with_unikernel(store, "a:u", config(64, {device("d1"), device("d2")}));
  // Corrupt the second flag, as an out-of-step caller would.
  store.block_devices = set_block_usage({}, store.block_devices, name("a:d2"), false).value();

  // Flags are cleared in the order of the devices: d1 succeeds, then d2 is found inactive already.
  // The error discards the partly changed copy, so the unikernel is still there and d1 still
  // active in the given store.
  const auto removed = remove_unikernel(store, name("a:u"));
  EXPECT_EQ(outcome(removed), "block device a:d2 already in state inactive");
  EXPECT_TRUE(find_unikernel(store, name("a:u")));
  EXPECT_EQ(find_block(store, name("a:d1")), (Block_entry{10, true}));
}

TEST_F(Resources_test, RemovalsLeaveTheGivenStoreIntact) {
  Resources store = with_block(empty({}), "a:d", 10);
  // The block limit is needed because 10 MB are already stored at this path. A policy without one
  // counts as 0 MB here and would be refused.
  store = with_policy(store, "a", policy(4, 1024, 100));
  store = with_unikernel(store, "a:u", config(64, {device("d")}));

  EXPECT_EQ(outcome(remove_unikernel(store, name("a:v"))), "unknown unikernel");
  EXPECT_EQ(outcome(remove_policy(store, path("b"))), "unknown policy");
  EXPECT_EQ(outcome(remove_block(store, name("a:e"))), "unknown block device a:e");
  // A block device can only be removed once no unikernel uses it, hence the order below: first the
  // unikernel, then a:d.
  EXPECT_EQ(outcome(remove_block(store, name("a:d"))), "block device a:d in use");

  // Each result gets its own name so that the store before a removal can be queried again after
  // it.
  const Resources stopped = remove_unikernel(store, name("a:u")).value();
  EXPECT_FALSE(find_unikernel(stopped, name("a:u")));
  EXPECT_TRUE(find_unikernel(store, name("a:u")));
  const Resources no_block = remove_block(stopped, name("a:d")).value();
  EXPECT_FALSE(find_block(no_block, name("a:d")));
  EXPECT_EQ(find_block(stopped, name("a:d")), (Block_entry{10, false}));
  const Resources no_policy = remove_policy(no_block, path("a")).value();
  EXPECT_FALSE(find_policy(no_policy, path("a")));
  EXPECT_TRUE(find_policy(no_block, path("a")));
}

// The order is count, memory, CPUs, bridges. The last three rows break several rules at once and
// drop the earliest one each time, so the next in line is reported.
TEST(CheckPolicy, ReportsTheFirstViolation) {
  const Policy pol = policy(2, 512, {}, {0, 1}, {"ext", "service"});
  const struct {
    Unikernel_usage usage;
    Unikernel_config config;
    std::string expected;
  } cases[] = {
      {{1, 0}, config(64), "ok"},
      {{2, 0}, config(64), "maximum amount of unikernels (2) reached"},
      {{1, 256}, config(256), "ok"},
      {{1, 256}, config(257), "maximum allowed memory (512, used 256) would be exceeded (requesting 257)"},
      {{0, 0}, config(64, {}, {}, {1, 2, 3}), "CPUids 2, 3 are not allowed by policy"},
      {{0, 0}, config(64, {}, {{"service", {}, {}}, {"net", "ext", {}}}), "ok"},
      {{0, 0}, config(64, {}, {{"b", {}, {}}, {"service", {}, {}}, {"a", "x", {}}}),
       "bridges b, x not allowed by policy"},
      {{2, 500}, config(600, {}, {{"zzz", {}, {}}}, {7}), "maximum amount of unikernels (2) reached"},
      {{0, 0}, config(600, {}, {{"zzz", {}, {}}}, {7}),
       "maximum allowed memory (512, used 0) would be exceeded (requesting 600)"},
      {{0, 0}, config(64, {}, {{"zzz", {}, {}}}, {7}), "CPUids 7 are not allowed by policy"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(check_policy(pol, c.usage, c.config)), c.expected) << c.expected;
}

TEST_F(Resources_test, UnikernelChecksFollowTheirOrder) {
  // The order pinned here is policy, then block devices as listed, then the name. The setup leaves
  // 256 MB and one unikernel of room at a, so asking for 256 passes the policy and 257 stops
  // there, before the missing device is noticed.
  Resources store = with_block(empty({}), "a:used", 10);
  store = with_block(store, "a:free", 10);
  store = with_policy(store, "a", policy(2, 512, 20));
  store = with_unikernel(store, "a:u", config(256, {device("used")}));
  const auto check = [&](std::string_view n, const Unikernel_config& c) {
    return outcome(check_unikernel(store, name(n), c));
  };
  EXPECT_EQ(check("a:v", config(257, {device("missing")})),
            "maximum allowed memory (512, used 256) would be exceeded (requesting 257)");
  EXPECT_EQ(check("a:v", config(256, {device("missing1"), device("missing2")})),
            "block device a:missing1 not found");
  EXPECT_EQ(check("a:v", config(256, {device("free"), device("used")})), "block device a:used already in use");
  // Both devices resolve to a:free, the second by its host device. The stored flag is still unset,
  // so the check must also compare the devices within one configuration.
  EXPECT_EQ(check("a:v", config(256, {device("free"), device("other", "free")})),
            "block device a:free already in use");
  // The name a:u is taken, but the missing device is reported first; only with a usable device
  // does the name come up.
  EXPECT_EQ(check("a:u", config(256, {device("missing")})), "block device a:missing not found");
  EXPECT_EQ(check("a:u", config(256, {device("free")})), "unikernel with same name already exists");
  EXPECT_EQ(check("a:v", config(256, {device("free")})), "ok");
}

TEST_F(Resources_test, OnlyThePolicyAtTheUnikernelsOwnPathLimits) {
  Resources store = with_policy(empty({}), "a", policy(1, 100));
  // There is no policy at a:b, and the one at a is not consulted for a unikernel further down.
  // That is how 4096 MB and CPU 9 get through.
  EXPECT_EQ(outcome(check_unikernel(store, name("a:b:u"), config(4096, {}, {}, {9}))), "ok");
  store = with_unikernel(store, "a:b:u", config(4096));
  // Usage below the path counts against the policy at the path.
  EXPECT_EQ(outcome(check_unikernel(store, name("a:v"), config(16))), "maximum amount of unikernels (1) reached");
}

TEST_F(Resources_test, ConsoleLimitComesFromThePolicyAtThePath) {
  const Resources store = with_policy(empty({}), "a", policy(7, 512));
  // A name at the root gets 2^62 - 1 although no policy is installed there. Elsewhere a missing
  // policy gives 0, even for a:b:u, which has a policy further up.
  EXPECT_EQ(unikernels(store, name(":u")), 4611686018427387903);
  EXPECT_EQ(unikernels(store, name("a:u")), 7);
  EXPECT_EQ(unikernels(store, name("a:b:u")), 0);
  EXPECT_EQ(unikernels(store, name("b:u")), 0);
}

TEST_F(Resources_test, InsertingAUnikernelTwiceIsAProgrammingError) {
  const Resources store = with_unikernel(empty({}), "a:u", config(64));
  // A duplicate is an ordinary refusal in check_unikernel but an exception here, so callers are
  // expected to check first. FAIL is needed because a call that returns normally would otherwise
  // let the test pass.
  try {
    (void)insert_unikernel(store, name("a:u"), running(config(64)));
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unikernel a:u already exists in trie");
  }
}

TEST_F(Resources_test, InsertingAUnikernelWithAnUnknownBlockChangesNothing) {
  const Resources store = empty({});
  // Called without the check that with_unikernel makes, to show that an unknown block device comes
  // back as an error result and not as an exception.
  EXPECT_EQ(outcome(insert_unikernel(store, name("a:u"), running(config(64, {device("d")})))),
            "block device a:d not in trie");
  EXPECT_FALSE(find_unikernel(store, name("a:u")));
}

TEST_F(Resources_test, BlockStorageLimitIsExactAndCountsAttachedAndDetached) {
  Resources store = with_policy(empty({}), "a", policy(4, 1024, 100));
  store = with_policy(store, "n", policy(4, 1024));
  store = with_block(store, "a:attached", 30);
  store = with_block(store, "a:b:detached", 30);
  store = with_unikernel(store, "a:u", config(64, {device("attached")}));
  const auto check = [&](std::string_view n, std::int64_t size) {
    return outcome(check_block(store, name(n), size));
  };
  // In use at and below a are 30 attached and 30 detached, 60 in all. Adding 40 reaches the limit
  // of 100 exactly, and 41 goes over it.
  EXPECT_EQ(check("a:new", 40), "ok");
  EXPECT_EQ(check("a:new", 41),
            "block device policy limit of 100 MB (used 60 MB) would be exceeded by the request (41 MB)");
  EXPECT_EQ(check("a:attached", 1), "block device with name [unikernel: a:attached] already exists");
  EXPECT_EQ(check("n:new", 1), "no block devices are allowed by policy");
  // 1000 MB pass because a:b has no policy of its own; the limit of 100 at a is not applied to
  // names further down.
  EXPECT_EQ(check("a:b:new", 1000), "ok");
  // The insert repeats the limit check, so it refuses what check_block refuses.
  EXPECT_EQ(outcome(insert_block(store, name("a:new"), 41)),
            "block device policy limit of 100 MB (used 60 MB) would be exceeded by the request (41 MB)");
  EXPECT_EQ(find_block(insert_block(store, name("a:new"), 40).value(), name("a:new")), (Block_entry{40, false}));
}

TEST_F(Resources_test, PolicyMustFitThePoliciesAboveExceptTheRoots) {
  // The root policy is far smaller than the one at a and still does not stop it.
  Resources store = with_policy(empty({}), "", policy(1, 32));
  store = with_policy(store, "a", policy(4, 1024));
  // a:b has no policy, so the comparison is with the next one up, at a: 8 is more than 4.
  EXPECT_EQ(outcome(insert_policy(store, path("a:b:c"), policy(8, 512))),
            "policy above allows 4 unikernels, which is fewer than 8");
  EXPECT_EQ(outcome(insert_policy(store, path("a:b:c"), policy(4, 512))), "ok");
  // Replacing the policy at a path does not compare it with the old one, and
  // the root's own policy never bounds anything.
  EXPECT_EQ(outcome(insert_policy(store, path("a"), policy(64, 65536))), "ok");
  // The root is exempt only as an upper bound. Its own policy must still hold those below, here
  // the 4 unikernels of a. The successful inserts above were not assigned back, so store still has
  // the first policy at a.
  EXPECT_EQ(outcome(insert_policy(store, Path::root(), policy(2, 64))),
            "policy above allows 2 unikernels, which is fewer than 4");
}

TEST_F(Resources_test, PolicyMustHoldThePoliciesBelow) {
  Resources store = with_policy(empty({}), "a", policy(8, 4096));
  store = with_policy(store, "a:b", policy(2, 1024));
  store = with_policy(store, "a:b:c", policy(1, 2048 - 1024));
  // Of the policies below, a:b asks for the most: 1024 MB and 2 unikernels. Being equal to a
  // policy below is enough, as the replacement at a:b shows, whose 1 unikernel and 1024 MB match
  // a:b:c.
  EXPECT_EQ(outcome(insert_policy(store, path("a"), policy(8, 512))),
            "policy above allows 512 MB memory, which is fewer than 1024 MB");
  EXPECT_EQ(outcome(insert_policy(store, path("a"), policy(1, 4096))),
            "policy above allows 1 unikernels, which is fewer than 2");
  const Resources replaced = with_policy(store, "a:b", policy(1, 1024));
  EXPECT_EQ(find_policy(replaced, path("a:b")), policy(1, 1024));
  EXPECT_EQ(find_policy(store, path("a:b")), policy(2, 1024));
}

TEST_F(Resources_test, PolicyMustAdmitWhatRunsBelowIt) {
  Resources store = with_block(empty({}), "a:b:d", 30);
  store = with_block(store, "a:d", 20);
  store = with_unikernel(store, "a:u", config(100, {device("d")}, {{"service", {}, {}}}, {1}));
  store = with_unikernel(store, "a:b:v", config(200, {}, {{"ext", {}, {}}}, {0, 3}));
  const auto install = [&](Policy p) { return outcome(insert_policy(store, path("a"), std::move(p))); };
  // Exactly what is in use at and below a: 2 unikernels, 100 + 200 = 300 MB memory, 20 + 30 = 50
  // MB block storage, CPUs 0, 1 and 3, bridges ext and service. The refusals below each take one
  // figure or set under this line.
  EXPECT_EQ(install(policy(2, 300, 50, {0, 1, 3}, {"ext", "service"})), "ok");
  // The empty bridge set is wrong as well, but the CPUs are compared first.
  EXPECT_EQ(install(policy(2, 300, 50, {0, 1}, {})), "policy does not allow CPUids 3");
  EXPECT_EQ(install(policy(2, 300, 50, {0, 1, 3}, {"service", "x"})),
            "policy allows bridges service, x, which is not a superset of ext, service");
  EXPECT_EQ(install(policy(1, 300, 50, {0, 1, 3}, {"ext", "service"})),
            "unikernel would exceed running unikernel limit set by policy to 1, running 2");
  EXPECT_EQ(install(policy(2, 299, 50, {0, 1, 3}, {"ext", "service"})),
            "unikernel would exceed running memory limit set by policy to 299 MB, used 300 MB");
  EXPECT_EQ(install(policy(2, 300, 49, {0, 1, 3}, {"ext", "service"})),
            "unikernel would exceed running block storage limit set by policy to 49 MB, used 50 MB");
  // Leaving the block limit out is treated as 0 MB, so it is refused while any block storage is in
  // use.
  EXPECT_EQ(install(policy(2, 300, {}, {0, 1, 3}, {"ext", "service"})),
            "unikernel would exceed running block storage limit set by policy to 0 MB, used 50 MB");
  // Only what runs at and below the path counts: not the unikernel and the
  // block device named by its last label.
  EXPECT_EQ(outcome(insert_policy(store, path("a:b"), policy(1, 200, 30, {0, 3}, {"ext"}))), "ok");
  // These are the block device and the unikernel with the label b at the path a. Their 40 MB and
  // 500 MB belong to a, so the tight policy at the path a:b must be accepted just as before.
  store = with_block(store, "a:b", 40);
  store = with_unikernel(store, "a:b", config(500, {}, {{"other", {}, {}}}, {7}));
  EXPECT_EQ(outcome(insert_policy(store, path("a:b"), policy(1, 200, 30, {0, 3}, {"ext"}))), "ok");
}

TEST_F(Resources_test, PoliciesAreReportedWhenInstalledAndRemoved) {
  Resources store = with_policy(empty({}), "", policy(10, 4096, 500));
  store = with_policy(store, "a:b", policy(3, 512));
  store = remove_policy(store, Path::root()).value();
  // A refused policy is not reported.
  EXPECT_FALSE(insert_policy(store, path("a"), policy(1, 16)));
  // The root is written as an empty domain in policy reports, while usage reports call it ":".
  EXPECT_EQ(reports, (std::vector<Report>{policy_report("", 10, 4096, 500), policy_report("a:b", 3, 512, 0),
                                          policy_report("", 0, 0, 0)}));
}

TEST_F(Resources_test, UsageIsReportedForEveryPathUpToTheRoot) {
  Resources store = with_block(empty({}), "a:b:d", 30);
  store = with_block(store, "a:x", 5);
  // Building up the block devices has already reported usage, so those points are dropped before
  // the step of interest.
  reports.clear();
  store = with_unikernel(store, "a:b:u", config(100, {device("d")}));
  // One change gives a point for the path itself and for each path above it, deepest first. The 5
  // MB of a:x join in from a upwards.
  EXPECT_EQ(reports, (std::vector<Report>{usage_report("a:b", 30, 0, 1, 100), usage_report("a", 30, 5, 1, 100),
                                          usage_report(":", 30, 5, 1, 100)}));
  reports.clear();
  store = with_unikernel(store, ":u", config(50));
  EXPECT_EQ(reports, (std::vector<Report>{usage_report(":", 30, 5, 2, 150)}));
  reports.clear();
  store = remove_unikernel(store, name("a:b:u")).value();
  store = remove_block(store, name("a:x")).value();
  // Five points from two steps: removing a:b:u reports a:b, a and the root, with its 30 MB now
  // unattached, and removing a:x reports a and the root, with 35 falling to 30.
  EXPECT_EQ(reports, (std::vector<Report>{usage_report("a:b", 0, 30, 0, 0), usage_report("a", 0, 35, 0, 0),
                                          usage_report(":", 0, 35, 1, 50), usage_report("a", 0, 30, 0, 0),
                                          usage_report(":", 0, 30, 1, 50)}));
  reports.clear();
  // The reporter stays installed; switching reporting off is enough to keep points from it.
  metrics::set_enabled(false);
  store = with_block(store, "a:y", 5);
  EXPECT_TRUE(reports.empty());
}

// Figures near 2^62 MB, whose sums do not fit in 64 bits, as a state file
// written before such sums were refused may hold.
constexpr std::int64_t huge = std::int64_t{1} << 62;
// Two times huge is 2^63, one more than this, which makes it the smallest overflow to test with.
constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t smallest = std::numeric_limits<std::int64_t>::min();

TEST_F(Resources_test, SumsBeyond64BitsAreOverEveryLimit) {
  Resources store = with_policy(empty({}), "", policy(10, 16000));
  // The root policy does not bind unikernels at z, so these sizes go in. check_unikernel alone
  // does not refuse a sum beyond 64 bits; check_memory_countable does that.
  store = with_unikernel(store, "z:a", config(huge));
  store = with_unikernel(store, "z:b", config(huge));
  // The sum starts from sums::Sum, since adding two std::int64_t values of this size would
  // overflow, which is undefined behaviour.
  EXPECT_EQ(unikernel_usage(store, path("z")), (Unikernel_usage{2, sums::Sum(huge) + huge}));
  EXPECT_EQ(outcome(insert_policy(store, path("z"), policy(2, 100))),
            "unikernel would exceed running memory limit set by policy to 100 MB, used 9223372036854775808 MB");
  EXPECT_EQ(outcome(insert_policy(store, path("z"), policy(2, largest))),
            "unikernel would exceed running memory limit set by policy to 9223372036854775807 MB, used "
            "9223372036854775808 MB");
  store = with_unikernel(store, "z:c", config(huge));
  // Three times 2^62 are in use. Wrapped to signed 64 bits this would be -2^62, and adding either
  // request would look as if it were below 16000.
  for (const std::int64_t memory : {std::int64_t{100000}, huge / 2})
    EXPECT_EQ(outcome(check_unikernel(store, name(":x"), config(memory))),
              fmt::format("maximum allowed memory (16000, used 13835058055282163712) would be exceeded "
                          "(requesting {})",
                          memory));
}

TEST(CheckPolicy, ComparesExactSums) {
  const struct {
    std::int64_t limit;
    Unikernel_usage usage;
    std::int64_t memory;
    std::string expected;
  } cases[] = {
      {largest, {0, largest}, 0, "ok"},
      {largest, {0, largest}, 1,
       "maximum allowed memory (9223372036854775807, used 9223372036854775807) would be exceeded (requesting 1)"},
      {largest, {0, huge}, huge, "maximum allowed memory (9223372036854775807, used 4611686018427387904) would be "
                                 "exceeded (requesting 4611686018427387904)"},
      {smallest, {0, 1}, 0,
       "maximum allowed memory (-9223372036854775808, used 1) would be exceeded (requesting 0)"},
      // What a configuration stored with negative memory leaves.
      {largest, {0, -2}, largest, "ok"},
      {100, {largest, 0}, 1, "maximum amount of unikernels (100) reached"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(check_policy(policy(100, c.limit), c.usage, config(c.memory))), c.expected) << c.expected;
}

// The refusal of a figure that cannot be summed with what is `used` at and
// below the path-only name `at`.
std::string uncountable(std::string_view what, std::int64_t figure, std::string_view used, std::string_view at) {
  return fmt::format("{} of {} MB cannot be counted with the {} MB in use at and below {} (the sum does not fit in "
                     "64 bits)",
                     what, figure, used, at);
}

TEST_F(Resources_test, BlockDevicesAreRefusedWhenTheirSizesCannotBeCounted) {
  Resources store = with_policy(empty({}), "p", policy(1, 64, largest));
  store = with_block(store, "z:d", largest - 10);
  store = with_block(store, "p:d", 5);
  const auto check = [&](std::string_view n, std::int64_t size) { return outcome(check_block(store, name(n), size)); };
  // At z 11 MB are one too many: (largest - 10) + 11 is largest + 1. At y nothing is stored, so
  // the refusal comes from the root, where largest - 5 is in use: 6 is too much and 5 just fits.
  EXPECT_EQ(check("z:e", 11), uncountable("block device", 11, "9223372036854775797", "z:"));
  EXPECT_EQ(check("y:e", 6), uncountable("block device", 6, "9223372036854775802", ":"));
  EXPECT_EQ(check("y:e", 5), "ok");
  // 5 + (largest - 4) fits neither the policy nor 64 bits; the policy is reported first.
  EXPECT_EQ(check("p:e", largest - 4), "block device policy limit of 9223372036854775807 MB (used 5 MB) would be "
                                       "exceeded by the request (9223372036854775803 MB)");
  EXPECT_EQ(total_block_usage(store, Path::root()), largest - 5);
}

TEST_F(Resources_test, MemoryIsCountedWithWhatRunsAtEachPathUpToTheRoot) {
  Resources store = with_unikernel(empty({}), "z:a", config(huge));
  store = with_unikernel(store, "y:b:c", config(huge - 3));
  const auto check = [&](std::string_view n, std::int64_t memory) {
    return outcome(check_memory_countable(store, name(n), memory));
  };
  // The path nearest the name is tried first: z alone already overflows with 2^62 + 2^62. Nothing
  // runs at x, so the next case only fails at the root, where 2^63 - 3 is in use.
  EXPECT_EQ(check("z:b", huge), uncountable("memory", huge, "4611686018427387904", "z:"));
  EXPECT_EQ(check("x:b", 3), uncountable("memory", 3, "9223372036854775805", ":"));
  EXPECT_EQ(check("x:b", 2), "ok");
  EXPECT_EQ(check("y:b:d", 2), "ok");
  // The instance that a create replaces does not count.
  EXPECT_EQ(check("z:a", huge + 2), "ok");
  // Without the old z:a nothing is counted at z, so the request fits there. At the root 2^62 - 3
  // remains from y:b:c, and adding 2^62 + 3 gives 2^63, one too many.
  EXPECT_EQ(check("z:a", huge + 3), uncountable("memory", huge + 3, "4611686018427387901", ":"));
}

// Integer fields are signed 64-bit numbers where they are read: a sum
// beyond them is reported as the largest, one below 0 (only configurations
// stored with negative memory make one) as 0.
TEST_F(Resources_test, UsageIsReportedWithinTheRangeOfIntegerFields) {
  Resources store = with_unikernel(empty({}), "z:a", config(huge));
  reports.clear();
  store = with_unikernel(store, "z:b", config(huge + 47));
  // The memory adds up to 2^63 + 47 and is expected as largest, both at z and at the root.
  EXPECT_EQ(reports, (std::vector<Report>{usage_report("z", 0, 0, 2, largest), usage_report(":", 0, 0, 2, largest)}));

  // Block files this large cannot be made; the store is given them directly.
  store.block_devices = store.block_devices.insert(name("z:d"), Block_entry{largest, true}).first;
  store.block_devices = store.block_devices.insert(name("z:e"), Block_entry{largest, false}).first;
  reports.clear();
  // Entries put straight into the trie cause no report, so it is asked for by hand. The name only
  // selects the path z and the paths above it.
  report_unikernels(store, name("z:d"));
  // Written out because usage_report would put the plain sum of both block figures into the total,
  // which is 2^64 - 2 and not the cap.
  const Report both{"quorvel-unikernels",
                    "z",
                    {{"attached used block", largest},
                     {"unattached used block", largest},
                     {"total used block", largest},
                     {"running unikernels", 2},
                     {"used memory", largest}}};
  Report root = both;
  root.domain = ":";
  EXPECT_EQ(reports, (std::vector<Report>{both, root}));

  reports.clear();
  // Only the points matter here, so the returned store is dropped. The unikernel still counts as 1
  // while its memory of -50 shows as 0.
  with_unikernel(empty({}), "n:a", config(-50));
  EXPECT_EQ(reports, (std::vector<Report>{usage_report("n", 0, 0, 1, 0), usage_report(":", 0, 0, 1, 0)}));
}

TEST(MetricSources, AreNamedAndTagged) {
  EXPECT_EQ(policies_source().name(), "quorvel-policies");
  EXPECT_EQ(policies_source().description(), "Quorvel resource policies");
  // The same tag key that the fixture's reporter expects on each point.
  EXPECT_EQ(policies_source().tag_keys(), std::vector<std::string>{"domain"});
  EXPECT_EQ(unikernels_source().name(), "quorvel-unikernels");
  EXPECT_EQ(unikernels_source().description(), "Quorvel unikernels");
  EXPECT_EQ(unikernels_source().tag_keys(), std::vector<std::string>{"domain"});
}

TEST_F(Resources_test, ListingShowsPoliciesThenBlocksThenUnikernels) {
  Resources store = with_policy(empty({}), "a", policy(2, 512, 100, {0}, {}));
  store = with_policy(store, "a:b", policy(1, 128, 20, {0}, {}));
  store = with_block(store, "a:d", 10);
  store = with_block(store, "a:b:e", 20);
  const Unikernel_config c = config(64, {device("d")});
  store = with_unikernel(store, "a:u", c);
  // Within policies and block devices the entries of a:b come before those of a, although they
  // were inserted later. The 0 before CPUids is the allowed CPU itself and not a count, and an
  // empty bridge set adds no text. The unikernel's line reuses pp_config, so its details are not
  // pinned here.
  EXPECT_EQ(pp(store), "policy [unikernel: a:b:]: policy: 1 unikernels 0 CPUids 128 MB memory 20 MB block\n"
                       "policy [unikernel: a:]: policy: 2 unikernels 0 CPUids 512 MB memory 100 MB block\n"
                       "block device [unikernel: a:b:e]: 20 MB (used false)\n"
                       "block device [unikernel: a:d]: 10 MB (used true)\n"
                       "unikernel [unikernel: a:u]: " +
                           Unikernel::pp_config(c) + "\n");
}

}  // namespace
}  // namespace vmm_resources
