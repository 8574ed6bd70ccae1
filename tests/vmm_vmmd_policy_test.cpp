/*
 * Drives the policy commands (add, info, remove) and checks what comes back and what lands on
 * disk. A test builds a Vmmd_state, sends a command through run() or add(), and reads the returned
 * pair of next state and next step. States are values: the one passed in stays as it was, so a
 * test continues with outcome->first and can still compare against the older state. Side effects
 * are watched through the state file, its state.bak neighbour and the captured log.
 */
#include <asio/io_context.hpp>

#include "vmm_vmmd.hpp"
#include "vmm_vmmd_fixture.hpp"

namespace vmmd_test {
namespace {

using vmm_commands::Success;
using vmm_commands::Wire;

class PolicyCommandTest : public VmmdTest {
 protected:
  Result<vmm_vmmd::Outcome> run(const Vmmd_state& state, const std::string& name, vmm_commands::Command command) {
    // The empty string is turned into the root name here, without going through name_of, so that
    // test cases can write "" for the root.
    const Name n = name.empty() ? Name::root() : name_of(name);
    const Wire wire{vmm_commands::header(n, vmm_commands::Version::AV5, 7), std::move(command)};
    return vmm_vmmd::handle_command(io_.get_executor(), state, wire);
  }
  Result<vmm_vmmd::Outcome> add(const Vmmd_state& state, const std::string& name, const Policy& p) {
    return run(state, name, vmm_commands::Policy_cmd{vmm_commands::Policy_add{p}});
  }
  // Adds a policy that must be accepted.
  Vmmd_state with(const Vmmd_state& state, const std::string& name, const Policy& p) {
    auto outcome = add(state, name, p);
    EXPECT_TRUE(outcome.has_value()) << outcome.error();
    // If the add was refused, the expectation above has already failed the test; handing back the
    // old state lets the test run on without reading an empty result.
    return outcome ? outcome->first : state;
  }

  // Only its executor is passed on. No test here runs the context, as the results are complete
  // when handle_command returns.
  asio::io_context io_;
};

// The pointer aims into the step given, so it is valid only as long as that outcome lives. A step
// that is neither End nor Loop gives null.
const Success* reply_of(const vmm_vmmd::Next_step& step) {
  if (const auto* end = std::get_if<vmm_vmmd::End>(&step)) return &end->reply;
  if (const auto* loop = std::get_if<vmm_vmmd::Loop>(&step)) return &loop->reply;
  return nullptr;
}

TEST_F(PolicyCommandTest, AddRewritesStateFileUnlessTheSamePolicyIsStored) {
  const Vmmd_state empty;
  auto added = add(empty, "a:", policy(2, 512));
  ASSERT_TRUE(added.has_value()) << added.error();
  ASSERT_TRUE(std::holds_alternative<vmm_vmmd::Loop>(added->second));
  EXPECT_EQ(*reply_of(added->second), Success(vmm_commands::String{"added policy"}));
  EXPECT_EQ(state_file().second.find(name_of("a:")), std::optional(policy(2, 512)));
  // The first write finds no earlier state file to set aside, so no state.bak appears. From here
  // on its presence tells that the file was written a second time.
  EXPECT_FALSE(fs::exists(db_.file("state.bak")));

  // The same policy again: nothing changes, the file is not rewritten, the
  // connection stays open all the same.
  auto again = add(added->first, "a:", policy(2, 512));
  ASSERT_TRUE(again.has_value()) << again.error();
  ASSERT_TRUE(std::holds_alternative<vmm_vmmd::Loop>(again->second));
  EXPECT_EQ(*reply_of(again->second), Success(vmm_commands::String{"no modification of policy"}));
  EXPECT_FALSE(fs::exists(db_.file("state.bak")));

  // A different one replaces it and rewrites the file.
  auto changed = add(again->first, "a:", policy(3, 512));
  ASSERT_TRUE(changed.has_value()) << changed.error();
  EXPECT_EQ(*reply_of(changed->second), Success(vmm_commands::String{"added policy"}));
  EXPECT_TRUE(fs::exists(db_.file("state.bak")));
  EXPECT_EQ(vmm_resources::find_policy(changed->first.resources, path_of("a")), std::optional(policy(3, 512)));
  // The state given to a command is never changed.
  EXPECT_EQ(vmm_resources::find_policy(again->first.resources, path_of("a")), std::optional(policy(2, 512)));
}

TEST_F(PolicyCommandTest, InfoListsRelativeToThePathWithThePathsOwnFirst) {
  Vmmd_state state;
  state = with(state, "", policy(100, 4096, 1000, {0, 1, 2}, {"service", "other"}));
  state = with(state, "a:", policy(10, 1024));
  state = with(state, "a:b:", policy(5, 512));
  state = with(state, "a:c:", policy(4, 256));
  state = with(state, "d:", policy(1, 64));

  // The entries are compared in order. The queried path's own policy comes first under the root
  // name, and the names below it lose the path: a:c: is listed as c: when a: is asked. Siblings
  // are not alphabetical: d: comes before a:, and c: before b:. A path without policies, such as
  // e:, gives an empty reply and no error.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Policy>> expected;
  } cases[] = {
      {"",
       {{"", policy(100, 4096, 1000, {0, 1, 2}, {"service", "other"})},
        {"d:", policy(1, 64)},
        {"a:", policy(10, 1024)},
        {"a:c:", policy(4, 256)},
        {"a:b:", policy(5, 512)}}},
      {"a:", {{"", policy(10, 1024)}, {"c:", policy(4, 256)}, {"b:", policy(5, 512)}}},
      // A final label is ignored (with a warning): the path decides.
      {"a:b:x", {{"", policy(5, 512)}}},
      {"e:", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = run(state, c.name, vmm_commands::Policy_cmd{vmm_commands::Policy_info{}});
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    ASSERT_TRUE(std::holds_alternative<vmm_vmmd::End>(outcome->second));
    vmm_commands::Policies expected;
    for (const auto& [n, p] : c.expected) expected.policies.emplace_back(n.empty() ? Name::root() : name_of(n), p);
    EXPECT_EQ(*reply_of(outcome->second), Success(expected));
  }
  EXPECT_TRUE(logged(logs::Level::Warning, "policy command with non-empty name part \"x\" in [unikernel: a:b:x]"));
}

TEST_F(PolicyCommandTest, FailuresAreRepliedAndLeaveTheStateAsItWas) {
  Vmmd_state state = with(Vmmd_state{}, "a:", policy(2, 512));
  const auto before = state_file();

  // The memory equals the 512 MB of a:, so it is the count that fails: three unikernels below a
  // path that allows two.
  auto too_big = add(state, "a:b:", policy(3, 512));
  ASSERT_FALSE(too_big.has_value());
  EXPECT_TRUE(logged(logs::Level::Error, "error while processing command: " + too_big.error()));
  auto unknown = run(state, "c:", vmm_commands::Policy_cmd{vmm_commands::Policy_remove{}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "unknown policy");
  EXPECT_EQ(state_file().second.all(), before.second.all());

  // Console and stats commands, and a payload that is a reply and not a command, end in the same
  // error.
  auto console = run(state, "a:x", vmm_commands::Console_cmd{vmm_commands::Console_list_inactive{}});
  ASSERT_FALSE(console.has_value());
  EXPECT_EQ(console.error(), "unknown command");
  auto stats = run(state, "a:x", vmm_commands::Stats_cmd{vmm_commands::Stats_remove{}});
  EXPECT_EQ(stats.error(), "unknown command");
  const Wire reply{vmm_commands::header(name_of("a:x")), Success(vmm_commands::Empty{})};
  EXPECT_EQ(vmm_vmmd::handle_command(io_.get_executor(), state, reply).error(), "unknown command");
  EXPECT_TRUE(logged(logs::Level::Error, "error while processing command: unknown command"));
}

// 2^62 MB twice is one more than 64 bits hold: as a sum that wrapped
// around, it once read as negative and let the policy in.
TEST_F(PolicyCommandTest, RunningMemoryBeyond64BitsIsOverThePolicy) {
  const std::int64_t huge = std::int64_t{1} << 62;
  Vmmd_state state = running(Vmmd_state{}, "p:a", solo5_config(huge));
  state = running(state, "p:b", solo5_config(huge));
  const auto refused = add(state, "p:", policy(2, 100));
  ASSERT_FALSE(refused.has_value());
  // The used amount is 2^62 + 2^62 = 2^63, one above the largest signed 64-bit value
  // 9223372036854775807, so the message needs the exact sum.
  EXPECT_EQ(refused.error(),
            "unikernel would exceed running memory limit set by policy to 100 MB, used 9223372036854775808 MB");
  // Neither running() nor the refused add writes a state file.
  EXPECT_FALSE(state_file_exists());
}

TEST_F(PolicyCommandTest, RemoveRewritesTheStateFile) {
  Vmmd_state state = with(Vmmd_state{}, "a:", policy(2, 512));
  state = with(state, "b:", policy(1, 64));
  auto removed = run(state, "a:", vmm_commands::Policy_cmd{vmm_commands::Policy_remove{}});
  ASSERT_TRUE(removed.has_value()) << removed.error();
  // A removal finishes with End, unlike an add, which answers with Loop.
  ASSERT_TRUE(std::holds_alternative<vmm_vmmd::End>(removed->second));
  EXPECT_EQ(*reply_of(removed->second), Success(vmm_commands::String{"removed policy"}));
  EXPECT_EQ(vmm_resources::find_policy(removed->first.resources, path_of("a")), std::nullopt);
  // Read back from disk, so that the removal is seen to be stored and not just applied to the
  // returned state.
  const auto stored = state_file().second.all();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].first, name_of("b:"));
}

}  // namespace
}  // namespace vmmd_test
