/*
 * Checks what the daemon keeps across a restart: dumping and reading back the state file, putting
 * policies back, and registering block devices from the files found on disk. Tests build a state
 * or write files into the private database directory, call the restoring function and compare the
 * resulting tries or the error text. Much of the handling of bad input shows only in the log, so
 * the fixture's captured lines are part of the checks. The last test covers the numbering of the
 * statistics messages that replay the running unikernels.
 */
#include "support/files.hpp"
#include "vmm_vmmd.hpp"
#include "vmm_vmmd_fixture.hpp"

namespace vmmd_test {
namespace {

using PersistenceTest = VmmdTest;

using test_support::write_image_file;

TEST_F(PersistenceTest, WrittenStateReadsBackToTheSameTries) {
  Vmmd_state state;
  state.resources = *vmm_resources::insert_policy(state.resources, path_of("a"), policy(4, 1024));
  // A policy at the root covers all names, so it has to leave room for the policy of a: 4
  // unikernels and 1024 MB fit within 100 and 4096.
  state.resources = *vmm_resources::insert_policy(state.resources, vmm_core::Path::root(), policy(100, 4096));
  state = running(state, "a:x", solo5_config(64, {"service"}));
  state = running(state, "b:c:y", solo5_config(128));
  // Removes a:x again before the dump, so that the written trie is one that entries have left as
  // well as joined.
  auto removed = vmm_resources::remove_unikernel(state.resources, name_of("a:x"));
  ASSERT_TRUE(removed.has_value());
  state.resources = *removed;
  state = running(state, "a:z", solo5_config(32));
  vmm_vmmd::dump_state(state);
  EXPECT_TRUE(logged(logs::Level::Info, "dumped current state"));

  const auto restored = vmm_vmmd::restore_state();
  ASSERT_TRUE(restored.has_value()) << restored.error();
  std::vector<std::pair<Name, Unikernel_config>> expected;
  // Only names and configurations are written. Process ids and taps belong to the old processes
  // and have no counterpart in what is restored.
  for (const auto& [name, unikernel] : state.resources.unikernels.all()) expected.emplace_back(name, unikernel.config);
  EXPECT_EQ(restored->first.all(), expected);
  EXPECT_EQ(restored->second.all(), state.resources.policies.all());
  // Two unikernels, as a:x was removed: b:c:y and a:z are left. The policies are those of a: and
  // of the root.
  EXPECT_TRUE(logged(logs::Level::Info, "restored 2 unikernels and 2 policies"));
}

TEST_F(PersistenceTest, RestoreWithoutFileOrWithBadContents) {
  // A missing state file is an ordinary first start: it succeeds with empty tries and leaves only
  // a warning.
  const auto none = vmm_vmmd::restore_state();
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_TRUE(none->first.all().empty());
  EXPECT_TRUE(none->second.all().empty());
  EXPECT_TRUE(logged(logs::Level::Warning, "no state dump found, starting with no unikernels"));

  const std::string good = vmm_asn::state_to_str(vmm_asn::Unikernels::empty(), vmm_asn::Policies::empty());
  // A valid state followed by one stray byte must be refused as a whole; the readable part is not
  // used.
  write_image_file(db_.file("state"), good + "x");
  const auto trailing = vmm_vmmd::restore_state();
  ASSERT_FALSE(trailing.has_value());
  // Takes the expected detail from the parser itself, so the test fixes the prefix and not the
  // parser's wording.
  EXPECT_EQ(trailing.error(), "couldn't parse state: " + vmm_asn::state_of_str(good + "x").error());

  // A failed write is only logged.
  vmm_unix::set_dbdir(db_.file("missing"));
  // The directory was never created, so the write fails. dump_state returns nothing, which makes
  // the log the one place where the failure can be seen.
  vmm_vmmd::dump_state(Vmmd_state{});
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.back().level, logs::Level::Error);
  EXPECT_TRUE(log_.back().text.starts_with("failed to dump unikernels: ")) << log_.back().text;
}

TEST_F(PersistenceTest, RestorePoliciesParentsFirstAndStopsAtTheFirstFailure) {
  // Children are stored before their parents; pre-order installs parents
  // first, so a:b is checked against a.
  auto policies = vmm_vmmd::Policies::empty();
  policies = policies.insert(name_of("a:b:"), policy(1, 256)).first;
  policies = policies.insert(name_of("a:"), policy(2, 512)).first;
  policies = policies.insert(Name::root(), policy(10, 4096)).first;
  // Each policy is checked against those already installed: a:b: with 1 unikernel and 256 MB fits
  // in a: with 2 and 512, and that fits in the root's.
  const auto restored = vmm_vmmd::restore_policies(Vmmd_state{}, policies);
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_EQ(restored->resources.policies.all(), policies.all());

  // a:b larger than a: fails at a:b with the check's text.
  auto bad = policies.insert(name_of("a:b:"), policy(3, 256)).first;
  const auto failed = vmm_vmmd::restore_policies(Vmmd_state{}, bad);
  ASSERT_FALSE(failed.has_value());
  // Runs the same comparison directly to get the text that the restore has to pass on.
  const auto check = vmm_core::Policy::is_smaller(policy(2, 512), policy(3, 256));
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(failed.error(), "couldn't insert policy " + vmm_core::Policy::pp(policy(3, 256)) +
                                " for [unikernel: a:b:]: " + check.error());

  // A registered block device below a policy without block storage.
  const auto zero = vmm_vmmd::Policies::empty().insert(name_of("a:"), policy(2, 512)).first;
  Vmmd_state with_block;
  // The device is registered first and the policy comes second. A policy without a block amount
  // counts as 0 MB, so the 10 MB in use already exceed it.
  with_block.resources = *vmm_resources::insert_block(with_block.resources, name_of("a:d"), 10);
  const auto blocked = vmm_vmmd::restore_policies(with_block, zero);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), "couldn't insert policy " + vmm_core::Policy::pp(policy(2, 512)) +
                                 " for [unikernel: a:]: unikernel would exceed running block storage limit set by "
                                 "policy to 0 MB, used 10 MB");
}

TEST_F(PersistenceTest, BlockFilesAreRegisteredAfterTheZvolPathIsSet) {
  write_image_file(db_.file("block/a:d"), std::string(2 << 20, 'x'));
  write_image_file(db_.file("block/b"), std::string(1 << 20, 'x'));
  // One byte more than 1 MB is no whole number of megabytes, the unit of device sizes, so this
  // file must not be registered.
  write_image_file(db_.file("block/a:odd"), std::string((1 << 20) + 1, 'x'));

  // The path has to be set before the devices are registered, because setting it empties the list
  // of devices; in the other order the files found would be lost again.
  Vmmd_state state = vmm_vmmd::allow_dev_zvol(Vmmd_state{}, path_of("z"));
  state = vmm_vmmd::init_block_devices(state);
  EXPECT_EQ(state.resources.zvol_path, std::optional(path_of("z")));
  EXPECT_EQ(vmm_resources::find_block(state.resources, name_of("a:d")), (vmm_resources::Block_entry{2, false}));
  EXPECT_EQ(vmm_resources::find_block(state.resources, name_of("b")), (vmm_resources::Block_entry{1, false}));
  EXPECT_EQ(vmm_resources::find_block(state.resources, name_of("a:odd")), std::nullopt);

  // Setting the zvol path drops what was registered.
  EXPECT_EQ(vmm_vmmd::allow_dev_zvol(state, std::nullopt).resources.block_devices.all().size(), 0u);

  // Without a block directory nothing is registered, with a warning.
  fs::remove_all(db_.file("block"));
  const auto unchanged = vmm_vmmd::init_block_devices(Vmmd_state{});
  EXPECT_TRUE(unchanged.resources.block_devices.all().empty());
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.back().level, logs::Level::Warning);
  EXPECT_TRUE(log_.back().text.starts_with("couldn't find block devices ")) << log_.back().text;
}

TEST_F(PersistenceTest, WhatARunningDaemonAcceptedComesBack) {
  // Under a: with 10 MB: a:d was added there; a:b:e below, at a path without
  // a policy of its own, so a: never counted it.
  const auto block_file = [this](const std::string& name, std::uintmax_t mb) {
    // An empty file is made and then extended, which gives it its size without writing megabytes
    // of data: mb << 20 turns 5 into 5242880 bytes.
    write_image_file(db_.file("block/" + name), "");
    fs::resize_file(db_.file("block/" + name), mb << 20);
  };
  block_file("a:d", 5);
  block_file("a:b:e", 20);
  const auto policies = vmm_vmmd::Policies::empty().insert(name_of("a:"), policy(2, 512, 10)).first;
  // a: allows 10 MB. Only the 5 MB of a:d at its own path count against that, so the 20 MB of
  // a:b:e do not stop the restore.
  const auto restored = vmm_vmmd::restore_resources(Vmmd_state{}, policies);
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_EQ(restored->resources.policies.all(), policies.all());
  EXPECT_EQ(vmm_resources::find_block(restored->resources, name_of("a:d")), (vmm_resources::Block_entry{5, false}));
  EXPECT_EQ(vmm_resources::find_block(restored->resources, name_of("a:b:e")),
            (vmm_resources::Block_entry{20, false}));

  // No running daemon could have added a:f beside a:d: the policy cannot
  // hold what lies at its own path.
  block_file("a:f", 6);
  const auto refused = vmm_vmmd::restore_resources(Vmmd_state{}, policies);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "couldn't insert policy " + vmm_core::Policy::pp(policy(2, 512, 10)) +
                                 " for [unikernel: a:]: unikernel would exceed running block storage limit set by "
                                 "policy to 10 MB, used 31 MB");
}

// A file named for a path (made before such names were refused) would stand
// in for the device one level up, :a.
TEST_F(PersistenceTest, BlockFileOfAPathIsLeftAlone) {
  write_image_file(db_.file("block/a:"), std::string(1 << 20, 'x'));
  const Vmmd_state state = vmm_vmmd::init_block_devices(Vmmd_state{});
  EXPECT_TRUE(state.resources.block_devices.all().empty());
  EXPECT_TRUE(logged(logs::Level::Error, "couldn't insert block device a: (1MB): path used instead of name"));
  // The file is passed over and not deleted: the log line tells of it, and its contents stay on
  // disk.
  EXPECT_TRUE(fs::exists(db_.file("block/a:")));
}

TEST_F(PersistenceTest, StatsInitialNumbersTheReplayAfterTheRequest) {
  Vmmd_state state;
  state = running(state, "a:x", solo5_config(64, {"service"}));
  state = running(state, "b:y", solo5_config(64));
  // The request carries sequence number 41, and the replayed messages must be numbered from 42 on.
  // Its name b: does not narrow the replay, which covers a:x as well.
  const auto header = vmm_commands::header(name_of("b:"), vmm_commands::Version::AV5, 41);
  const auto [next, step] = vmm_vmmd::handle_stats_initial(state, header);
  const auto* replace = std::get_if<vmm_vmmd::Replace_stats>(&step);
  ASSERT_NE(replace, nullptr);
  EXPECT_EQ(replace->reply, vmm_commands::Success(vmm_commands::Empty{}));
  ASSERT_EQ(replace->messages.size(), 2u);
  // The messages stand in the reverse of their numbering: a:x was numbered first with 42, but b:y
  // with 43 leads the list.
  const auto& first = replace->messages[0];
  const auto& second = replace->messages[1];
  EXPECT_EQ(first.header.name, name_of("b:y"));
  EXPECT_EQ(first.header.sequence, 43);
  EXPECT_EQ(second.header.name, name_of("a:x"));
  EXPECT_EQ(second.header.sequence, 42);
  const auto x = *vmm_resources::find_unikernel(state.resources, name_of("a:x"));
  // The interface is given as a pair of the configured name and the tap; the fixture's running()
  // made the tap's name by putting "tap-" before "service".
  const vmm_commands::Stats_add expected{"", x.pid, {{"service", "tap-service"}}};
  EXPECT_EQ(second.payload, vmm_commands::Payload(vmm_commands::Command(vmm_commands::Stats_cmd(expected))));
  // The counter holds the next number to use: after 42 and 43 that is 44.
  EXPECT_EQ(next.stats_counter, 44);
  // The next channel message continues the numbering.
  EXPECT_EQ(vmm_vmmd::remove_stats(next, name_of("a:x")).second.header.sequence, 44);
}

}  // namespace
}  // namespace vmmd_test
