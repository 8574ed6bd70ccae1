/*
 * Exercises a guest's life from command line to cleanup. Command builders are compared word for
 * word, while prepare, exec, destroy and free_system_resources are tried against temporary
 * directories and real child processes. Host commands either go to Fake_runner, which records them
 * and can fail a chosen one, or really run inside a private network namespace. What prepare
 * returns (identifier and taps) is handed to exec, and a test opens the fifo for reading before
 * exec so that console output can be read from it. The directories, the command runner and the
 * drop-path flag are process-wide settings, so UnikernelTest sets them up and puts them back
 * around its tests.
 */
#include "vmm_unix/unikernel.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <functional>
#include <set>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "support/files.hpp"
#include "support/netns.hpp"
#include "support/run_task.hpp"
#include "support/solo5_image.hpp"
#include "support/temp_dir.hpp"
#include "vmm_compress.hpp"
#include "vmm_core/paths.hpp"
#include "vmm_lwt/process.hpp"
#include "vmm_unix.hpp"
#include "vmm_unix/host.hpp"
#include "vmm_unix/taps.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::block;
using test_support::net;
using vmm_core::Block_device;
using vmm_core::Name;
using vmm_core::Network_interface;
using vmm_core::Unikernel_config;
using vmm_unix::Cmd;
using vmm_unix::Host_os;

// Dereferences the parse result unchecked, so the text must be one that of_string accepts. The
// same holds for mac_of.
Name name_of(const std::string& text) { return *Name::of_string(text); }
Macaddr mac_of(const std::string& text) { return *Macaddr::of_string(text); }

using test_support::read_file;

// Uses lstat, so a symbolic link counts as existing even when its target is gone. A failing call
// of whatever kind reads as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Returns the file type bits along with the permissions: callers mask with 07777 to compare
// permissions, or pass the value to S_ISFIFO. A failing stat is reported as a test failure with
// the path.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Returns the raw 32 digest bytes, not hex text, which is the form prepare uses for its
// identifier. The buffer has room for the largest digest, and size cuts it down to what was
// written.
std::string sha256(const std::string& data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

// The devices end up in the image's manifest, which prepare compares with the devices in the
// config. An empty list gives a valid image that expects no devices.
std::string image_with(std::vector<test_support::Solo5_device> devices) {
  test_support::Solo5_image image;
  image.devices = std::move(devices);
  return test_support::solo5_image(image);
}

// CPU 0 and 64 MB are what show up as "-c 0" and "--mem=64" in the command lines expected further
// down. The image may be empty when a test only builds a command.
Unikernel_config solo5_config(std::string image, std::vector<Network_interface> nets = {},
                              std::vector<Block_device> blocks = {}) {
  Unikernel_config config;
  config.typ = vmm_core::Typ::Solo5;
  config.image = std::move(image);
  config.cpuids = {0};
  config.memory = 64;
  config.bridges = std::move(nets);
  config.block_devices = std::move(blocks);
  return config;
}

// Gives a CPU count rather than a set of CPU ids. The 2 and 1024 reappear as "-c2" and "-m1024M"
// in the bhyve command, and 1024 also in the loader commands.
Unikernel_config bhyve_config(std::vector<Network_interface> nets, std::vector<Block_device> blocks) {
  Unikernel_config config;
  config.typ = vmm_core::Typ::BHyve;
  config.cpus = 2;
  config.memory = 1024;
  config.bridges = std::move(nets);
  config.block_devices = std::move(blocks);
  return config;
}

// Records every host command and answers it with success, but for the one
// at index `fail_at`, which exits with 1.
struct Fake_runner {
  // Grows over the runner's whole life and is not cleared between calls, so the indexes count from
  // install, not from the latest call under test.
  std::vector<Cmd> commands;
  // The default is an index that is never reached, so each command succeeds unless a test sets
  // this.
  std::size_t fail_at = SIZE_MAX;
  // Called with each command before it is answered.
  std::function<void(const Cmd&)> look;

  // The handler keeps a pointer to this object, so it must stay in place while commands can still
  // be run.
  void install() {
    vmm_unix::set_command_runner([this](const Cmd& cmd, vmm_unix::Stderr) -> Result<vmm_unix::Command_outcome> {
      commands.push_back(cmd);
      if (look) look(cmd);
      // The command was pushed just before, so size() - 1 is its own index. With fail_at = 1 the
      // first command succeeds and the second exits with 1, and both are recorded and shown to
      // look.
      if (commands.size() - 1 == fail_at) return vmm_unix::Command_outcome{vmm_core::Exit{1}, "", ""};
      return vmm_unix::Command_outcome{vmm_core::Exit{0}, "", ""};
    });
  }
};

// A temporary and a database directory for one test, with the stand-in
// tender installed as solo5-hvt, and the process-wide settings restored
// afterwards.
class UnikernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Computed once per process: do it with the real host before any fake
    // runner is installed.
    (void)vmm_unix::host_os();
    // Read before the setters below overwrite them, or TearDown would have nothing to go back to.
    old_tmpdir_ = vmm_core::tmpdir();
    old_dbdir_ = vmm_unix::dbdir();
    vmm_core::set_tmpdir(tmp_.str());
    vmm_unix::set_dbdir(db_.str());
    // Name::fifo_file() points into this subdirectory, and disk files are looked up under "block"
    // in the database directory. Both must exist before prepare or exec needs them.
    fs::create_directory(tmp_.file("fifo"));
    fs::create_directory(db_.file("block"));
    // A copy rather than a link to the tool, so that a test can delete it to play a tender that
    // vanished.
    fs::copy_file(std::string(QUORVEL_TEST_TOOLS) + "/solo5_tender", db_.file("solo5-hvt"));
    // A value inherited from the environment could make prepare refuse the tender, as
    // Solo5PrepareChecksTheTender does on purpose.
    unsetenv("QUORVEL_TEST_TENDER_ABI");
  }
  void TearDown() override {
    // Drops the handler of a Fake_runner that was a local variable of the finished test body, so
    // its pointer is not used again.
    vmm_unix::set_command_runner({});
    vmm_unix::set_drop_path(true);
    vmm_core::set_tmpdir(old_tmpdir_);
    vmm_unix::set_dbdir(old_dbdir_);
  }

  // Kept apart from db_ so that a test can count what prepare leaves here without meeting the
  // tender or the disks.
  test_support::Temp_dir tmp_;
  test_support::Temp_dir db_;
  std::string old_tmpdir_;
  std::string old_dbdir_;
};

TEST(Solo5CommandLineTest, WordsInTheirOrder) {
  Unikernel_config config = solo5_config("", {}, {});
  // Given out of order on purpose: the pinning command must list them ascending, as "1,3".
  config.cpuids = {3, 1};
  config.memory = 96;
  config.add_name = true;
  config.argv = std::vector<std::string>{"lines=2", "exit=3"};
  const Name name = name_of("a:web");
  // The expected command groups words by kind, not by device: both --net words come first, then
  // both --net-mac words, then the blocks. Within a kind the order of these lists is kept.
  const std::vector<vmm_unix::Solo5_net> nets = {{"service", "vmmtap4", mac_of("00:80:41:0a:0b:0c")},
                                                 {"admin", "vmmtap5", mac_of("02:00:00:00:00:ff")}};
  // A block without a sector size gets no --block-sector-size word, so only logs has one.
  const std::vector<vmm_unix::Solo5_block> blocks = {{"storage", "/db/block/a:storage", std::nullopt},
                                                     {"logs", "/db/block/a:logs", 4096}};
  // The image word joins this directory with the full name, giving /run/quorvel/a:web.img,
  // although --name carries just "web".
  vmm_core::set_tmpdir("/run/quorvel");
  EXPECT_EQ(vmm_unix::solo5_cmd(Host_os::Linux, "/db/solo5-hvt", name, config, nets, blocks),
            (Cmd{"taskset", "-c", "1,3", "/db/solo5-hvt", "--mem=96", "--net:service=vmmtap4",
                 "--net:admin=vmmtap5", "--net-mac:service=00:80:41:0a:0b:0c",
                 "--net-mac:admin=02:00:00:00:00:ff", "--block:storage=/db/block/a:storage",
                 "--block:logs=/db/block/a:logs", "--block-sector-size:logs=4096", "--",
                 "/run/quorvel/a:web.img", "--name=web", "lines=2", "exit=3"}));
  // With neither a name argument nor argv, the image path is the last word, but the "--" before it
  // stays.
  config.add_name = false;
  config.argv.reset();
  EXPECT_EQ(vmm_unix::solo5_cmd(Host_os::FreeBSD, "solo5-spt", name, config, {}, {}),
            (Cmd{"cpuset", "-l", "1,3", "solo5-spt", "--mem=96", "--", "/run/quorvel/a:web.img"}));
  vmm_core::set_tmpdir("/nonexisting");
}

// Dropping the path turns "a:b" into "b". Without dropping, a name that has no path is written
// with a leading colon, as ":web". The name "a:" has nothing after its colon, so it is kept whole
// even when the path is dropped.
TEST(Solo5CommandLineTest, NameArgumentFollowsDropPath) {
  struct Case {
    std::string name;
    bool drop_path;
    std::string expected;
  } cases[] = {
      {"a:b", true, "--name=b"},
      {"a:b", false, "--name=a:b"},
      {"web", true, "--name=web"},
      {"web", false, "--name=:web"},
      {"a:", true, "--name=a:"},
  };
  Unikernel_config config = solo5_config("");
  config.add_name = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vmm_unix::set_drop_path(c.drop_path);
    const Cmd cmd = vmm_unix::solo5_cmd(Host_os::Linux, "solo5-hvt", name_of(c.name), config, {}, {});
    // The config has no argv, so the name argument must be the last word.
    EXPECT_EQ(cmd.back(), c.expected);
  }
  // This test has no fixture, so it puts the process-wide flag back to the value that the other
  // command line test relies on.
  vmm_unix::set_drop_path(true);
}

TEST(BhyveTest, CommandLineSlotsNetsThenDisks) {
  const auto config =
      bhyve_config({{"0", "br0", {}}, {"1", "br1", {}}}, {{"0", "/dev/zvol/tank/guest", {}}});
  // Taps carry no device name, so they are matched to the nets by position: tap3 belongs to net 0
  // and tap4 to net 1. Slots 0 and 1 are taken by the host bridge and lpc, so nets start at 2 and
  // the disk after two nets gets 4.
  const std::vector<vmm_core::Tap> taps = {{"tap3", mac_of("00:80:41:00:00:01")},
                                           {"tap4", mac_of("00:80:41:00:00:02")}};
  EXPECT_EQ(vmm_unix::bhyve_cmd(config, taps, "quor-42"),
            Result<Cmd>(Cmd{"bhyve", "-A", "-H", "-P", "-s0,hostbridge", "-s1,lpc",
                            "-s2,virtio-net,tap3,mac=00:80:41:00:00:01",
                            "-s3,virtio-net,tap4,mac=00:80:41:00:00:02",
                            "-s4,virtio-blk,/dev/zvol/tank/guest", "-lcom1,stdio", "-c2", "-m1024M",
                            "quor-42"}));
  // Disk 0 is fine, but a single disk without a host device turns the whole result into an error
  // instead of a command that lacks it.
  const auto without_device = bhyve_config({}, {{"0", "/dev/da0", {}}, {"1", std::nullopt, {}}});
  EXPECT_EQ(vmm_unix::bhyve_cmd(without_device, {}, "quor-42"),
            Result<Cmd>(error("no host device for block device 1")));
}

// Memory is spelled differently for each tool: "-m512m" for bhyveload and "-M512" for grub-bhyve,
// whose -m takes the device map instead. Both loaders run under a one second timeout, the destroy
// command does not.
TEST(BhyveTest, LoaderAndDestroyCommands) {
  EXPECT_EQ(vmm_unix::bhyveload_cmd(512, "/dev/da0", "quor-7"),
            (Cmd{"timeout", "1s", "bhyveload", "-m512m", "-d/dev/da0", "quor-7"}));
  EXPECT_EQ(vmm_unix::grub_bhyve_cmd("/tmp/map", "msdos1", 512, "quor-7"),
            (Cmd{"timeout", "1s", "grub-bhyve", "-m/tmp/map", "-rhd0,msdos1", "-M512", "quor-7"}));
  EXPECT_EQ(vmm_unix::bhyvectl_destroy_cmd("quor-7"), (Cmd{"bhyvectl", "--destroy", "--vm=quor-7"}));
}

// A device's name must equal its position, counted from 0 separately for nets and disks. The nets
// "0" and "2" fail at the second one, where 1 was expected. The message calls a device by its
// bridge or host device and falls back to its name when there is none, hence "network device on
// 2".
TEST(BhyveTest, DevicesMustBeNumberedInOrder) {
  struct Case {
    std::string what;
    Unikernel_config config;
    Result<void> expected;
  } cases[] = {
      {"in order", bhyve_config({{"0", "br0", {}}, {"1", {}, {}}}, {{"0", "/dev/da0", {}}, {"1", {}, {}}}), {}},
      {"first net named 1", bhyve_config({{"1", "br0", {}}}, {}),
       error("network device on br0 with name 1 not in ascending order (expected 0)")},
      {"net without bridge", bhyve_config({{"0", {}, {}}, {"2", {}, {}}}, {}),
       error("network device on 2 with name 2 not in ascending order (expected 1)")},
      {"disk named 1 first", bhyve_config({}, {{"1", "/dev/da1", {}}}),
       error("block device /dev/da1 with name 1 not in ascending order (expected 0)")},
      {"disk without device", bhyve_config({}, {{"0", {}, {}}, {"x", {}, {}}}),
       error("block device x with name x not in ascending order (expected 1)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vmm_unix::check_bhyve_order(c.config), c.expected);
  }
}

TEST_F(UnikernelTest, BhyveLoaderRunsBhyveloadOrGrubWithADeviceMap) {
  Fake_runner runner;
  std::string map_contents;
  std::string map_file;
  // Runs while prepare_bhyve is still waiting for the answer, which is the one moment to read the
  // map file, as it is removed before the call returns.
  runner.look = [&](const Cmd& cmd) {
    if (cmd.size() > 3 && cmd[2] == "grub-bhyve") {
      // The words are "timeout", "1s", the program and then "-m" joined to the path, so skipping
      // two characters of the fourth word leaves the path.
      map_file = cmd[3].substr(2);
      map_contents = read_file(map_file);
    }
  };
  runner.install();
  // Disk 0 is listed second to show that the boot disk is found by its name, not its position.
  // prepare_bhyve does not check the order itself.
  auto config = bhyve_config({}, {{"1", "/dev/da1", {}}, {"0", "/dev/da0", {}}});
  ASSERT_EQ(vmm_unix::prepare_bhyve(config, "quor-1"), Result<void>());
  // Setting a boot partition is what switches from bhyveload to grub-bhyve.
  config.linux_boot_partition = "msdos1";
  ASSERT_EQ(vmm_unix::prepare_bhyve(config, "quor-2"), Result<void>());
  ASSERT_EQ(runner.commands.size(), 2u);
  EXPECT_EQ(runner.commands[0], vmm_unix::bhyveload_cmd(1024, "/dev/da0", "quor-1"));
  EXPECT_EQ(runner.commands[1], vmm_unix::grub_bhyve_cmd(map_file, "msdos1", 1024, "quor-2"));
  EXPECT_EQ(fs::path(map_file).filename().string().substr(0, 8), "quorvel-");
  EXPECT_EQ(fs::path(map_file).extension(), ".tmp");
  EXPECT_EQ(map_contents, "(hd0) /dev/da0\n");
  EXPECT_FALSE(exists(map_file));

  // Two commands have been recorded by now, so index 2 is the loader started by the next call.
  runner.fail_at = 2;
  const auto failed = vmm_unix::prepare_bhyve(config, "quor-3");
  EXPECT_EQ(failed.error(), "cmd [" + vmm_unix::pp_cmd(runner.commands.back()) + "]: exited with 1");
  // look is called before the failure is answered, so map_file already names the file of this
  // failed run, and that one must be gone as well.
  EXPECT_FALSE(exists(map_file));

  // Two different errors: here no disk is named 0, while below disk 0 exists but has no host
  // device to boot from.
  EXPECT_EQ(vmm_unix::prepare_bhyve(bhyve_config({}, {{"1", "/dev/da1", {}}}), "quor-4"),
            Result<void>(error("couldn't find initial block device")));
  EXPECT_EQ(vmm_unix::prepare_bhyve(bhyve_config({}, {{"0", {}, {}}}), "quor-4"),
            Result<void>(error("no name for initial disk")));
}

TEST_F(UnikernelTest, BhyvePrepareRefusesDisorderBeforeCreatingAnything) {
  Fake_runner runner;
  runner.install();
  const Name name = name_of("guest");
  const auto prepared = vmm_unix::prepare(name, bhyve_config({{"1", "br0", {}}}, {{"0", "/dev/da0", {}}}));
  EXPECT_EQ(prepared.error(), "network device on br0 with name 1 not in ascending order (expected 0)");
  // The order check has to come before the loader and the fifo. If it came later, a refused config
  // would already have loaded a guest that needs destroying.
  EXPECT_TRUE(runner.commands.empty());
  EXPECT_FALSE(exists(name.fifo_file()));
}

TEST_F(UnikernelTest, FailedBhyvePrepareDestroysTheLoadedGuest) {
  Fake_runner runner;
  runner.install();
  const Name name = name_of("guest");
  // An ordinary file at the fifo path makes prepare fail at a point where bhyveload has already
  // run, so there is a loaded guest to undo.
  test_support::write_image_file(name.fifo_file(), "not a fifo");
  const auto prepared = vmm_unix::prepare(name, bhyve_config({}, {{"0", "/dev/da0", {}}}));
  EXPECT_EQ(prepared.error(), "file " + name.fifo_file() + " exists and is not a fifo");
  ASSERT_EQ(runner.commands.size(), 2u);
  // The guest name is chosen inside prepare. It is taken from the last word of the loader command
  // and then used to check that the destroy command names the same guest.
  const std::string guest = runner.commands[0].back();
  EXPECT_TRUE(guest.starts_with("quor-")) << guest;
  EXPECT_EQ(runner.commands[0], vmm_unix::bhyveload_cmd(1024, "/dev/da0", guest));
  EXPECT_EQ(runner.commands[1], vmm_unix::bhyvectl_destroy_cmd(guest));
  // Cleaning up after the failure must not touch a file that prepare did not create.
  EXPECT_EQ(read_file(name.fifo_file()), "not a fifo");
}

TEST_F(UnikernelTest, Solo5PrepareWritesImageAndFifo) {
  const std::string image = image_with({});
  const Name name = name_of("a:web");
  const auto prepared = vmm_unix::prepare(name, solo5_config(image));
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  // The identifier is the digest of the uncompressed image, which is why the compressed run below
  // has to give the same one.
  EXPECT_EQ(prepared->identifier, sha256(image));
  EXPECT_TRUE(prepared->taps.empty());
  EXPECT_EQ(read_file(name.image_file()), image);
  EXPECT_EQ(mode_of(name.image_file()) & 07777, 0644u);
  EXPECT_TRUE(S_ISFIFO(mode_of(name.fifo_file())));
  // Nothing else is left in the directory (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path()), fs::directory_iterator()), 2);

  // Again with the image compressed: the same file and identifier; the fifo
  // is reused.
  auto compressed = solo5_config(vmm_compress::compress(9, image));
  compressed.compressed = true;
  const auto again = vmm_unix::prepare(name, compressed);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->identifier, sha256(image));
  EXPECT_EQ(read_file(name.image_file()), image);
}

TEST_F(UnikernelTest, Solo5PrepareFailuresLeaveNothingBehind) {
  const Name name = name_of("web");
  auto broken = solo5_config("not zlib");
  broken.compressed = true;
  // The end of the expected message is whatever the library reports for this input, so it is asked
  // for here instead of being spelled out.
  const auto expected_uncompress = vmm_compress::uncompress("not zlib", std::size_t{1} << 30);
  ASSERT_FALSE(expected_uncompress.has_value());

  struct Case {
    std::string what;
    Unikernel_config config;
    std::string expected;
  } cases[] = {
      {"bad compression", broken, "failed to uncompress: " + expected_uncompress.error()},
      {"not an image", solo5_config("text"), "image is not a little-endian ELF64 file"},
      {"manifest mismatch", solo5_config(image_with({})), ""},
      {"missing bridge", solo5_config(image_with({net("service")}), {{"service", "nosuchbridge", {}}}),
       "interface nosuchbridge does not exist"},
  };
  // The manifest of case 2 is empty while its config names one disk. The message lists the
  // manifest's devices, so with none to list it ends right after the colon and space.
  cases[2].config.block_devices = {{"storage", {}, {}}};
  cases[2].expected =
      "specified block device(s) does not match with manifest. Devices present in manifest: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vmm_unix::prepare(name, c.config).error(), c.expected);
    // The missing bridge is found after the image was written: removed again.
    EXPECT_FALSE(exists(name.image_file()));
    // Neither file existed before the call, so whatever the failed prepare had made by then must
    // be gone.
    EXPECT_FALSE(exists(name.fifo_file()));
  }
}

TEST_F(UnikernelTest, Solo5PrepareChecksTheTender) {
  // The test tender sees this in its environment and reports a version that prepare does not
  // accept.
  setenv("QUORVEL_TEST_TENDER_ABI", "3", 1);
  const Name name = name_of("web");
  EXPECT_TRUE(vmm_unix::prepare(name, solo5_config(image_with({})))
                  .error()
                  .starts_with("unexpected solo5 tender --version output"));
  EXPECT_FALSE(exists(name.image_file()));
  // Later tests in the same process would otherwise meet a tender that is refused.
  unsetenv("QUORVEL_TEST_TENDER_ABI");
}

TEST_F(UnikernelTest, OnlyImagesOfKeptUnikernelsStay) {
  for (const std::string file : {"a:u.img", "a:gone.img", "a:gone.img.Ab12Cd", "a:u.img.Xy12Zz", "notes.img.txt",
                                 "a:.img", "Bad_name.img"})
    test_support::write_image_file(tmp_.file(file), "image");
  fs::create_directory(tmp_.file("b:dir.img"));
  // "a:gone.img" goes because its name is not kept. Files with a further six character ending
  // after ".img" go too, even "a:u.img.Xy12Zz", whose unikernel is kept. A kept name without a
  // file, such as a:other, does no harm.
  vmm_unix::remove_unused_images({*vmm_core::Name::of_string("a:u"), *vmm_core::Name::of_string("a:other")});
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp_.path())) left.insert(entry.path().filename().string());
  // Entries that do not look like an image of a unikernel stay, as does a directory, even one
  // called "b:dir.img". The "fifo" entry comes from SetUp.
  EXPECT_EQ(left, (std::set<std::string>{"a:u.img", "notes.img.txt", "a:.img", "Bad_name.img", "b:dir.img", "fifo"}));
}

TEST_F(UnikernelTest, FifoHasMode0640WhateverTheUmask) {
  const std::string image = image_with({});
  for (const mode_t mask : {0022, 0077, 0777, 0}) {
    SCOPED_TRACE(mask);
    // Each mask gets its own name, because prepare reuses an existing fifo and would then say
    // nothing about the mode under the new mask. The mask is printed in decimal, so 0022 gives
    // "web18".
    const Name name = name_of(fmt::format("web{}", mask));
    const mode_t old = ::umask(mask);
    const auto prepared = vmm_unix::prepare(name, solo5_config(image));
    // umask sets and returns in one call, so this restores the old mask and also tells which one
    // prepare left behind. It comes before the assertion so that a failure cannot leave the
    // process with the test's mask.
    const mode_t after = ::umask(old);
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    EXPECT_EQ(after, mask);
    // Under mask 0777 a plain mkfifo would give a fifo without any permission bits, so the mode
    // cannot come from mkfifo alone.
    EXPECT_EQ(mode_of(name.fifo_file()) & 07777, 0640u);
  }
}

TEST_F(UnikernelTest, ExistingFileAtFifoPath) {
  const Name name = name_of("web");
  test_support::write_image_file(name.fifo_file(), "");
  EXPECT_EQ(vmm_unix::prepare(name, solo5_config(image_with({}))).error(),
            "file " + name.fifo_file() + " exists and is not a fifo");
  EXPECT_FALSE(exists(name.image_file()));
  // The file was there before prepare, so it stays, while the image must not be left behind.
  EXPECT_TRUE(exists(name.fifo_file()));
}

// fifo_exists has three kinds of answer: true for a fifo, false for something else at the path,
// and an error when the path cannot be examined. A missing path is the short error "noent", other
// failures name the path and the reason.
TEST_F(UnikernelTest, FifoExistsAndMkfifo) {
  const std::string fifo = tmp_.file("fifo/f");
  EXPECT_EQ(vmm_unix::fifo_exists(fifo), Result<bool>(error("noent")));
  ASSERT_EQ(vmm_unix::mkfifo(fifo), Result<void>());
  EXPECT_EQ(vmm_unix::fifo_exists(fifo), Result<bool>(true));
  EXPECT_EQ(vmm_unix::fifo_exists(tmp_.str()), Result<bool>(false));
  EXPECT_EQ(vmm_unix::mkfifo(fifo), Result<void>(error("file " + fifo + " error in mkfifo: File exists")));
  const std::string missing = tmp_.file("nodir/f");
  EXPECT_EQ(vmm_unix::mkfifo(missing),
            Result<void>(error("file " + missing + " error in mkfifo: No such file or directory")));
  test_support::write_image_file(tmp_.file("plain"), "");
  // A path below an ordinary file fails with "Not a directory" rather than "No such file", so it
  // must not be reported as "noent".
  const std::string below_file = tmp_.file("plain/f");
  EXPECT_EQ(vmm_unix::fifo_exists(below_file),
            Result<bool>(error("file " + below_file + " exists: Not a directory")));
}

TEST_F(UnikernelTest, FreeSystemResources) {
  const Name name = name_of("web");
  test_support::write_image_file(name.image_file(), "image");
  ASSERT_EQ(vmm_unix::mkfifo(name.fifo_file()), Result<void>());
  EXPECT_EQ(vmm_unix::free_system_resources(name, {}), Result<void>());
  EXPECT_FALSE(exists(name.image_file()));
  EXPECT_FALSE(exists(name.fifo_file()));
  // Nothing there is fine too.
  EXPECT_EQ(vmm_unix::free_system_resources(name, {}), Result<void>());

  // Taps are destroyed in order until one fails.
  Fake_runner runner;
  // The second destroy command fails, so vmmtap3 must not get a command at all, and the error is
  // that of vmmtap2.
  runner.fail_at = 1;
  runner.install();
  const auto freed = vmm_unix::free_system_resources(name, {"vmmtap1", "vmmtap2", "vmmtap3"});
  ASSERT_EQ(runner.commands.size(), 2u);
  EXPECT_EQ(runner.commands[0], vmm_unix::tap_destroy_cmd(Host_os::Linux, "vmmtap1"));
  EXPECT_EQ(runner.commands[1], vmm_unix::tap_destroy_cmd(Host_os::Linux, "vmmtap2"));
  EXPECT_EQ(freed, Result<void>(error("cmd [" + vmm_unix::pp_cmd(runner.commands[1]) + "]: exited with 1")));
}

// The listing includes the descriptor that the iteration itself holds open. Two calls still
// compare equal when nothing leaked, since a new descriptor takes the lowest free number each
// time. Entries are sorted as text because directory order is not fixed.
std::vector<std::string> open_descriptors() {
  std::vector<std::string> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) fds.push_back(entry.path().filename());
  std::sort(fds.begin(), fds.end());
  return fds;
}

TEST_F(UnikernelTest, ExecReportsFailuresToStart) {
  const Name name = name_of("web");
  const auto config = solo5_config(image_with({}));
  const auto prepared = vmm_unix::prepare(name, config);
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  // The reading end is opened first and without blocking: such an open of a fifo returns at once,
  // whereas a writer that does not block is refused while there is no reader.
  const int reader = ::open(name.fifo_file().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  // The pinning program is not found: the fifo descriptor is closed again.
  const char* path = std::getenv("PATH");
  const std::string old_path = path != nullptr ? path : "";
  // Points the search at a directory without taskset. The tender is still found, because it is
  // looked up in the database directory by full path.
  setenv("PATH", tmp_.str().c_str(), 1);
  const auto before = open_descriptors();
  const auto unikernel = vmm_unix::exec(name, config, *prepared, {});
  const auto after = open_descriptors();
  // Put back before the assertions, so that a failing one cannot leave the process without its
  // search path.
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(unikernel.has_value());
  EXPECT_EQ(unikernel.error(), "cmd taskset -c 0 " + db_.file("solo5-hvt") + " --mem=64 -- " +
                                   name.image_file() + " exits: No such file or directory");
  EXPECT_EQ(before, after);

  // The tender has gone since prepare.
  fs::remove(db_.file("solo5-hvt"));
  // The expected message shows the search order: the name ending in ".2" comes first, in the
  // database directory and then bare, followed by the plain name in the same two ways.
  EXPECT_EQ(vmm_unix::exec(name, config, *prepared, {}).error(),
            "tender does not exist, looked for " + db_.file("solo5-hvt.2") + ", solo5-hvt.2, " +
                db_.file("solo5-hvt") + ", solo5-hvt");
  ::close(reader);
}

// The FreeBSD name is built from the process id, so 1234 gives "solo5-1234". Linux has no such
// device and gets an error.
TEST(UnikernelDeviceTest, ByHostSystem) {
  vmm_core::Unikernel unikernel;
  unikernel.pid = 1234;
  EXPECT_EQ(vmm_unix::unikernel_device(Host_os::FreeBSD, unikernel), Result<std::string>("solo5-1234"));
  EXPECT_EQ(vmm_unix::unikernel_device(Host_os::Linux, unikernel),
            Result<std::string>(error("don't know what you mean (trying to find unikernel device)")));
}

TEST(DestroyTest, RaisesForAGoneProcessAndNeverSignalsAGroup) {
  vmm_core::Unikernel unikernel;
  // Above any pid_max; then numbers that kill(2) would read as groups or
  // that pid_t cannot hold.
  for (const std::int64_t pid : std::initializer_list<std::int64_t>{INT_MAX, 0, -1, std::int64_t{1} << 32}) {
    SCOPED_TRACE(pid);
    unikernel.pid = pid;
    // To kill, 0 means the caller's own process group and -1 every process it may signal, and 1 <<
    // 32 cut down to a 32-bit pid_t would become 0. Passing one of these on could end the test run
    // itself.
    EXPECT_THROW(vmm_unix::destroy(unikernel), std::system_error);
  }
}

// A child that waits for a signal and took over the number `pid`; -1 when
// other processes kept taking it first. vfork takes the number soon after
// it is named: a fork copying a large (sanitized) process first would lose
// it to the forks of a busy machine.
pid_t child_numbered(pid_t pid) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // Linux hands out the number after the one in this file, so writing pid - 1 asks for pid. The
    // temporary stream is flushed and closed at the end of the statement, before the vfork.
    std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1;
    // After vfork the child borrows the parent's memory and the parent waits, so the child may do
    // nothing but exec or _exit.
    const pid_t child = ::vfork();
    if (child == 0) {
      ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // A child with another number is killed and collected before the next attempt, so failed
    // attempts leave no sleeping processes or zombies.
    if (child == pid) return child;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  return -1;
}

TEST(DestroyTest, NeverSignalsAProcessThatTookOverTheNumber) {
  // Started as a tender is, and its exit collected as the exit watcher does.
  const pid_t gone = vmm_unix::create_process("true", {"true"}, 2);
  asio::io_context io;
  // Collecting the exit is what frees the number: the kernel does not reuse it while the dead
  // process is still waiting to be collected.
  ASSERT_EQ(test_support::run_task(io, vmm_lwt::wait_and_clear(gone)), vmm_core::Process_exit(vmm_core::Exit{0}));
  const pid_t other = child_numbered(gone);
  ASSERT_EQ(other, gone) << "no process took the number over";
  vmm_core::Unikernel unikernel;
  // From here the unikernel names a number that belongs to the sleeping child, so a destroy going
  // by the number alone would hit that child.
  unikernel.pid = gone;
  EXPECT_THROW(vmm_unix::destroy(unikernel), std::system_error);
  // With WNOHANG, 0 means the child has not ended. A child that had been killed would be returned
  // by its number.
  EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0) << "the process that took the number over was signalled";
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

// The console output of a tender through the fifo, until it exits.
std::string read_to_end(int fd) {
  std::string out;
  std::array<char, 4096> buffer{};
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The ten seconds apply to each wait, not to the whole reading. The marker makes the caller's
    // comparison fail visibly instead of letting the test hang.
    if (::poll(&p, 1, 10000) <= 0) return out + "<timeout>";
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A read of 0 from a fifo means that it is drained and no writer holds it open any more.
    if (n == 0) return out;
    // A negative result, such as nothing to read yet on a non-blocking descriptor, just goes round
    // to poll again.
    if (n > 0) out.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

// Returns the raw status for WIFEXITED and WIFSIGNALED to take apart. The process must be a child
// of this one that nobody has collected yet, and a wait interrupted by a signal is started again.
int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The kernel shows an interface's bridge as a link called "master", whose target ends in the
// bridge's name. Without a bridge the read fails into ec and the result is an empty string.
std::string master_of(const std::string& tap) {
  std::error_code ec;
  return fs::read_symlink("/sys/class/net/" + tap + "/master", ec).filename().string();
}

// Real taps and bridges, in a network namespace of this process's own.
class UnikernelNamespaceTest : public UnikernelTest {
 protected:
  void SetUp() override {
    if (!test_support::can_make_namespaces()) GTEST_SKIP() << "needs root for a network namespace";
    // A static initialiser runs once per process, so the tests of this class share one namespace
    // and must remove the interfaces they add.
    static const bool entered = [] {
      test_support::enter_private_network_namespace();
      return true;
    }();
    (void)entered;
    UnikernelTest::SetUp();
    for (const std::string bridge : {"service", "br0"}) {
      // The bridges outlive a single test in the shared namespace, and adding one a second time
      // would fail.
      if (!exists("/sys/class/net/" + bridge)) {
        ASSERT_EQ(std::system(("ip link add " + bridge + " type bridge").c_str()), 0);
      }
    }
  }

  // The image expects the nets service and admin and the disk storage.
  Unikernel_config config_with_devices(std::vector<std::string> argv) {
    const std::string image =
        image_with({net("service"), block("storage"), net("admin")});
    // The net service names no bridge and no MAC, so its tap joins the bridge of the same name and
    // gets a MAC derived from the unikernel's name. The net admin fixes both.
    auto config = solo5_config(image, {{"service", {}, {}}, {"admin", "br0", mac_of("02:00:00:00:00:0a")}},
                               {{"storage", {}, 512}});
    config.add_name = true;
    config.argv = std::move(argv);
    // One MiB of zero bytes. The file is named after the disk with the unikernel's path in front,
    // so storage of "a:web" is "a:storage".
    test_support::write_image_file(db_.file("block/a:storage"), std::string(1 << 20, '\0'));
    return config;
  }

  // Lists the interfaces that prepare makes, recognised by their prefix, so that a test can check
  // that its cleanup left none.
  static std::vector<std::string> taps() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator("/sys/class/net"))
      if (entry.path().filename().string().starts_with("vmmtap")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(UnikernelNamespaceTest, StartsAStandInWithTwoNetsAndADisk) {
  const Name name = name_of("a:web");
  const auto config = config_with_devices({"lines=2"});
  const auto prepared = vmm_unix::prepare(name, config);
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  // A private namespace has no earlier taps, so numbering starts at 0. The MAC of service stays
  // unset at this stage, and the derived one appears in what exec returns.
  ASSERT_EQ(prepared->taps,
            (std::vector<vmm_unix::Prepared_tap>{{"service", "vmmtap0", std::nullopt},
                                                 {"admin", "vmmtap1", mac_of("02:00:00:00:00:0a")}}));
  EXPECT_EQ(master_of("vmmtap0"), "service");
  EXPECT_EQ(master_of("vmmtap1"), "br0");

  // The console daemon's side: a reader before the tender opens for writing.
  const int reader = ::open(name.fifo_file().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // exec takes the disks separately from the config, since it needs the full name "a:storage" to
  // find the file while the config holds only the device name.
  const std::vector<vmm_unix::Block_argument> blocks = {{"storage", name_of("a:storage"), 512}};
  const auto unikernel = vmm_unix::exec(name, config, *prepared, blocks);
  ASSERT_TRUE(unikernel.has_value()) << unikernel.error();
  const std::string service_mac = name.mac("service").to_string();
  EXPECT_EQ(unikernel->cmd,
            (std::vector<std::string>{"taskset", "-c", "0", db_.file("solo5-hvt"), "--mem=64",
                                      "--net:service=vmmtap0", "--net:admin=vmmtap1",
                                      "--net-mac:service=" + service_mac, "--net-mac:admin=02:00:00:00:00:0a",
                                      "--block:storage=" + db_.file("block/a:storage"),
                                      "--block-sector-size:storage=512", "--", name.image_file(),
                                      "--name=web", "lines=2"}));
  EXPECT_EQ(unikernel->taps, (std::vector<vmm_core::Tap>{{"vmmtap0", name.mac("service")},
                                                         {"vmmtap1", mac_of("02:00:00:00:00:0a")}}));
  EXPECT_EQ(unikernel->digest, prepared->identifier);

  // Reading ends by itself because the tender exits after its two lines and thereby closes the
  // fifo. It prints its nets as admin, then service, which is not the order of the command line.
  EXPECT_EQ(read_to_end(reader),
            "Solo5: stand-in solo5-hvt, memory 64 MB\n"
            "Solo5: net admin tap vmmtap1 mac 02:00:00:00:00:0a\n"
            "Solo5: net service tap vmmtap0 mac " + service_mac + "\n"
            "Solo5: block storage file " + db_.file("block/a:storage") + "\n"
            "name web\nline 1\nline 2\n");
  ::close(reader);
  const int status = wait_status(static_cast<pid_t>(unikernel->pid));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_EQ(vmm_unix::free_system_resources(name, {"vmmtap0", "vmmtap1"}), Result<void>());
  EXPECT_TRUE(taps().empty());
  EXPECT_FALSE(exists(name.fifo_file()));
  EXPECT_FALSE(exists(name.image_file()));
}

TEST_F(UnikernelNamespaceTest, DestroyEndsARunningUnikernel) {
  const Name name = name_of("a:web");
  const auto config = config_with_devices({"run"});
  const auto prepared = vmm_unix::prepare(name, config);
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  const int reader = ::open(name.fifo_file().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const auto unikernel =
      vmm_unix::exec(name, config, *prepared, {{"storage", name_of("a:storage"), {}}});
  ASSERT_TRUE(unikernel.has_value()) << unikernel.error();
  // Once it runs, a SIGTERM ends it.
  pollfd ready{reader, POLLIN, 0};
  // The first output shows that the tender itself is running, and not still taskset or a child
  // before its exec.
  ASSERT_EQ(::poll(&ready, 1, 10000), 1);
  vmm_unix::destroy(*unikernel);
  EXPECT_TRUE(read_to_end(reader).starts_with("Solo5: stand-in solo5-hvt"));
  ::close(reader);
  const int status = wait_status(static_cast<pid_t>(unikernel->pid));
  // The process must have died of the signal itself. One that caught it and exited would not pass.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(vmm_unix::free_system_resources(name, {"vmmtap0", "vmmtap1"}), Result<void>());
  EXPECT_TRUE(taps().empty());
}

TEST_F(UnikernelNamespaceTest, FailedTapRemovesWhatPrepareMade) {
  // An interface that exists but cannot take a tap (a tap itself): the
  // second tap fails.
  ASSERT_EQ(std::system("ip tuntap add notabridge mode tap"), 0);
  const Name name = name_of("web");
  const std::string image = image_with({net("service"), net("admin")});
  // The first tap is made and joined to its bridge, and only the second one fails to join, so
  // there are two taps, an image and a fifo to undo.
  const auto config = solo5_config(image, {{"service", {}, {}}, {"admin", "notabridge", {}}});
  const auto prepared = vmm_unix::prepare(name, config);
  EXPECT_FALSE(prepared.has_value());
  EXPECT_TRUE(prepared.error().starts_with("cmd [ip link set dev vmmtap1 master notabridge]")) << prepared.error();
  EXPECT_TRUE(taps().empty());
  EXPECT_FALSE(exists(name.fifo_file()));
  EXPECT_FALSE(exists(name.image_file()));

  // A fifo that was already there belongs to someone else and stays.
  ASSERT_EQ(vmm_unix::mkfifo(name.fifo_file()), Result<void>());
  // The same failure as before, so the one difference is who made the fifo: prepare removes it
  // only if it created it in this call.
  EXPECT_FALSE(vmm_unix::prepare(name, config).has_value());
  EXPECT_TRUE(exists(name.fifo_file()));
  EXPECT_TRUE(taps().empty());
  // The namespace is shared with the other tests of this class, where adding the interface again
  // would fail.
  ASSERT_EQ(std::system("ip tuntap del notabridge mode tap"), 0);
}

}  // namespace
