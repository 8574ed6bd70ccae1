/*
 * Checks how options given by a user turn into create commands, restart arguments and policies,
 * and which input is refused with which text. The fixture writes a Solo5 image that declares one
 * network interface, "service", and one block device, "disk", and it records log lines. Options
 * naming exactly these two devices pass the manifest check, so a test can start from them and
 * change one thing. A helper runs the builder and unpacks the configuration from whichever create
 * command comes back. The last test needs no image and covers the defaults for compression and for
 * how much console output to ask for.
 */
#include "builders.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "logs.hpp"
#include "support/solo5_image.hpp"
#include "support/temp_dir.hpp"
#include "vmm_compress.hpp"
#include "vmm_unix/solo5.hpp"
#include "vmm_unix/unikernel.hpp"

namespace {

using namespace quorvel_client;
using vmm_core::Typ;

// Comparable as a whole, so a test can check the complete log at once: its messages, their levels,
// their order and that there are no others.
struct Logged {
  logs::Level level;
  std::string text;
  friend bool operator==(const Logged&, const Logged&) = default;
};

class QuorvelClientBuilders : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lowest level used in these tests, so that an empty log means nothing was reported, not
    // that a message was filtered out.
    logs::set_level(logs::Level::Debug);
    logs::set_reporter([this](const logs::Source&, logs::Level level, std::string_view text) {
      logged_.push_back({level, std::string(text)});
    });
    test_support::Solo5_image image;
    image.devices = {test_support::net("service"), test_support::block("disk")};
    // The bytes are kept next to the file, as tests compare them with the image that ends up in
    // the command.
    image_ = test_support::solo5_image(image);
    test_support::write_image_file(dir_.file("image"), image_);
  }
  // The reporter points to this fixture and must not stay in place after it.
  void TearDown() override { logs::set_reporter(nullptr); }

  // The names match the devices declared in the image made by SetUp. Changing one there means
  // changing it here, or Solo5 creation fails the manifest check.
  static Unikernel_options with_devices() {
    Unikernel_options options;
    options.bridges = {{"service", "br0", std::nullopt}};
    options.block_devices = {{"disk", std::nullopt, 512}};
    return options;
  }

  // For calls that are expected to succeed. Taking the alternative that belongs to `force` also
  // tests the flag, because std::get throws when the command holds the other one.
  vmm_core::Unikernel_config created(Typ typ, const Unikernel_options& options, std::int64_t level,
                                     bool force = false) {
    const Result<vmm_commands::Unikernel_cmd> command =
        create_unikernel(typ, force, dir_.file("image"), options, level);
    EXPECT_TRUE(command) << command.error();
    if (force) return std::get<vmm_commands::Unikernel_force_create>(*command).config;
    return std::get<vmm_commands::Unikernel_create>(*command).config;
  }

  test_support::Temp_dir dir_;
  std::string image_;
  std::vector<Logged> logged_;
};

TEST_F(QuorvelClientBuilders, CreateFillsTheConfigurationWithDefaults) {
  // Level 0 means no compression, so the image must arrive byte for byte as it is on disk.
  const vmm_core::Unikernel_config config = created(Typ::Solo5, with_devices(), 0);
  EXPECT_EQ(config.typ, Typ::Solo5);
  EXPECT_FALSE(config.compressed);
  EXPECT_EQ(config.image, image_);
  EXPECT_EQ(config.fail_behaviour, vmm_core::Fail_behaviour{vmm_core::Quit{}});
  EXPECT_EQ(config.startup, std::nullopt);
  EXPECT_TRUE(config.add_name);
  EXPECT_EQ(config.cpuids, (vmm_core::Int_set{0}));
  EXPECT_EQ(config.memory, 32);
  EXPECT_EQ(config.argv, std::nullopt);
  EXPECT_EQ(config.cpus, 1);
  EXPECT_EQ(config.bridges, with_devices().bridges);
  EXPECT_EQ(config.block_devices, with_devices().block_devices);
}

TEST_F(QuorvelClientBuilders, CreateCompressesAboveLevelZeroAndForceChangesTheCommand) {
  const vmm_core::Unikernel_config config = created(Typ::Solo5, with_devices(), 9, true);
  EXPECT_TRUE(config.compressed);
  // Compressed bytes depend on the compressor, so the test undoes the compression and compares the
  // original image.
  EXPECT_EQ(vmm_compress::uncompress(config.image, 1 << 24), image_);
}

TEST_F(QuorvelClientBuilders, BhyveSendsNoImageWhateverTheLevel) {
  Unikernel_options options;
  options.args = {"--hello=Hi", "x"};
  options.no_add_name = true;
  const Result<vmm_commands::Unikernel_cmd> command =
      create_unikernel(Typ::BHyve, false, dir_.file("missing"), options, 9);
  ASSERT_TRUE(command) << command.error();
  const auto& config = std::get<vmm_commands::Unikernel_create>(*command).config;
  EXPECT_EQ(config.image, "");
  EXPECT_FALSE(config.compressed);
  EXPECT_FALSE(config.add_name);
  EXPECT_EQ(config.argv, (std::vector<std::string>{"--hello=Hi", "x"}));
}

TEST_F(QuorvelClientBuilders, FailBehaviourFollowsTheRestartFlag) {
  Unikernel_options options = with_devices();
  // Exit codes alone do not cause a restart: the first check still gets Quit. Once the flag is
  // set, the repeated 3 collapses into a set with one element, and without codes a plain Restart
  // remains.
  options.exit_codes = {3, 3};
  EXPECT_EQ(created(Typ::Solo5, options, 0).fail_behaviour, vmm_core::Fail_behaviour{vmm_core::Quit{}});
  options.restart_on_fail = true;
  EXPECT_EQ(created(Typ::Solo5, options, 0).fail_behaviour,
            vmm_core::Fail_behaviour{vmm_core::Restart{vmm_core::Int_set{3}}});
  options.exit_codes.clear();
  EXPECT_EQ(created(Typ::Solo5, options, 0).fail_behaviour, vmm_core::Fail_behaviour{vmm_core::Restart{}});
}

// Each case has one flaw, apart from the one that repeats both an interface and a device. That one
// fixes the order of the checks: interfaces are reported first.
TEST_F(QuorvelClientBuilders, CreateRefusals) {
  struct Case {
    std::string what;
    Unikernel_options options;
    std::string image_file;
    std::string expected;
  };
  Unikernel_options same_net = with_devices();
  // The second entry differs in its bridge, so it is the repeated interface name that counts, not
  // an identical entry.
  same_net.bridges.push_back({"service", "br1", std::nullopt});
  Unikernel_options same_block = with_devices();
  same_block.block_devices.push_back({"disk", "x", std::nullopt});
  Unikernel_options both = same_net;
  both.block_devices = same_block.block_devices;
  Unikernel_options other_devices;
  other_devices.bridges = {{"other", std::nullopt, std::nullopt}};
  Unikernel_options no_cpus = with_devices();
  no_cpus.cpuids.clear();
  // Taken from the manifest check itself, so the case shows that its error is passed on unchanged
  // without repeating the wording here.
  const std::string mismatch =
      vmm_unix::manifest_devices_match(other_devices.bridges, other_devices.block_devices, image_).error();
  const std::vector<Case> cases{
      {"interface twice", same_net, "image", "Bridge names must be a set"},
      {"device twice", same_block, "image", "Block devices must be a set"},
      {"interfaces first", both, "image", "Bridge names must be a set"},
      {"manifest mismatch", other_devices, "image", mismatch},
      {"image missing", with_devices(), "missing", "open " + dir_.file("missing") + ": No such file or directory"},
      {"no CPU ids", no_cpus, "image", "CPUids may not be empty"},
  };
  for (const Case& c : cases) {
    const auto command = create_unikernel(Typ::Solo5, false, dir_.file(c.image_file), c.options, 0);
    ASSERT_FALSE(command) << c.what;
    EXPECT_EQ(command.error(), c.expected) << c.what;
  }
}

TEST_F(QuorvelClientBuilders, ImageLargerThanTheDaemonTakesIsRefusedUnread) {
  // A valid image made sparse beyond the limit: nothing of that size is written.
  const std::string path = dir_.file("huge");
  test_support::write_image_file(path, image_);
  // One byte over the limit: 1073741824 is 1024 cubed, and the file is 1073741825 bytes long. The
  // image at its start is valid, so only the size can be the reason for the refusal.
  std::filesystem::resize_file(path, vmm_unix::image_limit + 1);
  const auto command = create_unikernel(Typ::Solo5, false, path, with_devices(), 0);
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error(), path + " is larger than 1073741824 bytes");
}

TEST_F(QuorvelClientBuilders, RestartArguments) {
  Unikernel_options options = with_devices();
  options.memory = 64;
  options.startup = 10;
  options.restart_on_fail = true;
  // Unordered and with a repeat, yet accepted: the ids become the set of 1 and 2. Repeated
  // interfaces and block devices below are errors instead.
  options.cpuids = {2, 1, 2};
  const Result<vmm_core::Unikernel_arguments> arguments = restart_arguments(options);
  ASSERT_TRUE(arguments) << arguments.error();
  EXPECT_EQ(arguments->memory, 64);
  EXPECT_EQ(arguments->startup, 10);
  EXPECT_EQ(arguments->cpuids, (vmm_core::Int_set{1, 2}));
  EXPECT_EQ(arguments->fail_behaviour, vmm_core::Fail_behaviour{vmm_core::Restart{}});
  EXPECT_TRUE(arguments->add_name);
  EXPECT_EQ(arguments->bridges, options.bridges);

  Unikernel_options twice = with_devices();
  twice.bridges.push_back(twice.bridges.front());
  EXPECT_EQ(restart_arguments(twice).error(), "Bridge names must be a set");
  // Reset before each change, so that a single flaw is present and an earlier one cannot hide it.
  twice = with_devices();
  twice.block_devices.push_back(twice.block_devices.front());
  EXPECT_EQ(restart_arguments(twice).error(), "Block devices must be a set");
  twice = with_devices();
  twice.cpuids.clear();
  // The wording differs from the one for creation, which says "may not be empty", so the two texts
  // are checked separately.
  EXPECT_EQ(restart_arguments(twice).error(), "CPUids cannot be empty");
}

TEST_F(QuorvelClientBuilders, PolicyWarnsAboutRepeatsAndCollapsesThem) {
  // Repeats are no error here, unlike for devices: they are dropped with a warning. The bridges
  // are reported before the CPU ids although they come later in the argument list.
  const vmm_core::Policy built = policy(2, 512, {1, 1}, 100, {"br0", "br0", "br1"});
  EXPECT_EQ(built, (vmm_core::Policy{2, {1}, 512, 100, {"br0", "br1"}}));
  EXPECT_EQ(logged_, (std::vector<Logged>{{logs::Level::Warning, "Bridges is not a set"},
                                          {logs::Level::Warning, "CPUids is not a set"}}));
  // Emptied so that the last check speaks only for the call without repeats, which also has an
  // empty bridge list.
  logged_.clear();
  EXPECT_EQ(policy(1, 512, {0}, std::nullopt, {}), (vmm_core::Policy{1, {0}, 512, std::nullopt, {}}));
  EXPECT_TRUE(logged_.empty());
}

// A local destination defaults to no compression, while a remote one and a signing request default
// to level 9. A given level wins, including 0, which is different from no level at all.
TEST(QuorvelClientDefaults, CompressionLevelAndSinceCount) {
  EXPECT_EQ(compress_default(std::nullopt, Local{}), 0);
  EXPECT_EQ(compress_default(7, Local{"-"}), 7);
  EXPECT_EQ(compress_default(std::nullopt, Remote{"host", 1025}), 9);
  EXPECT_EQ(compress_default(std::nullopt, Csr{}), 9);
  EXPECT_EQ(compress_default(0, Remote{"host", 1025}), 0);
  const Timestamp t{};
  // A timestamp takes precedence over the count, even one that is value-initialised. The 20 is
  // used only when there is none.
  EXPECT_EQ(since_count(t, 20), vmm_commands::Since_count{vmm_commands::Since{t}});
  EXPECT_EQ(since_count(std::nullopt, 20), vmm_commands::Since_count{vmm_commands::Count{20}});
}

}  // namespace
