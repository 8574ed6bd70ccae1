#include "vmm_unix/solo5.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/solo5_image.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "vmm_unix.hpp"

namespace {

using test_support::block;
using test_support::net;
using test_support::Solo5_image;
using vmm_unix::Block_entry;
using vmm_unix::Manifest_entry;
using vmm_unix::Net_entry;

// Everything but the devices keeps its default, which means the hvt target, ABI version 2 and both
// notes present. An empty list still gives a valid manifest, one that declares nothing.
std::string image_with(std::vector<test_support::Solo5_device> devices) {
  Solo5_image image;
  image.devices = std::move(devices);
  return test_support::solo5_image(image);
}

TEST(Solo5NotesTest, ReadsAbiAndManifestWithoutTheReservedEntry) {
  Solo5_image image;
  image.target = test_support::solo5_spt;
  image.abi_version = 7;
  image.devices = {block("storage"), net("service"), net("admin")};
  const std::string bytes = test_support::solo5_image(image);

  // The first number is the target as stored in the note: 2 for spt here, 1 for the default hvt in
  // the next test.
  EXPECT_EQ(vmm_unix::solo5_abi(bytes), (vmm_unix::Solo5_abi{2, 7}));
  // Entries come back in the order they were declared. The reserved entry that the builder adds in
  // front of them is left out.
  EXPECT_EQ(vmm_unix::solo5_manifest(bytes),
            (std::vector<Manifest_entry>{Block_entry{"storage"}, Net_entry{"service"}, Net_entry{"admin"}}));
}

// Notes at any file offset are legal ELF. One that is not a multiple of 4
// makes libelf read a copy; a large one puts that copy in memory of its own
// (mmap), which is gone once the image's handle is closed.
TEST(Solo5NotesTest, ReadsNotesAtEveryOffset) {
  for (const std::size_t filler : {std::size_t{0}, std::size_t{200'000}}) {
    // The values 0 to 7 take in two multiples of 4 and six that force the copy, each tried with
    // and without the large filler.
    for (std::size_t misalignment = 0; misalignment < 8; ++misalignment) {
      SCOPED_TRACE(testing::Message() << "offset " << misalignment << ", filler " << filler);
      Solo5_image image;
      image.abi_version = 3;
      image.devices = {block("storage"), net("service")};
      image.note_misalignment = misalignment;
      image.manifest_filler = filler;
      const std::string bytes = test_support::solo5_image(image);

      EXPECT_EQ(vmm_unix::solo5_abi(bytes), (vmm_unix::Solo5_abi{1, 3}));
      // The names are compared after the call has returned, so the result must own them; a view
      // into libelf's copy would point at memory already released.
      EXPECT_EQ(vmm_unix::solo5_manifest(bytes),
                (std::vector<Manifest_entry>{Block_entry{"storage"}, Net_entry{"service"}}));
    }
  }
}

TEST(Solo5NotesTest, RefusesBrokenImagesWithClearErrors) {
  const std::string good = image_with({block("storage")});
  std::string elf32 = good;
  elf32[4] = 1;  // ELFCLASS32
  std::string big_endian = good;
  // Byte 5 of an ELF header gives the byte order, and 2 means big-endian. Only the mark changes
  // here, which is enough for a refusal.
  big_endian[5] = 2;
  std::string headers_outside = good;
  headers_outside[0x28] = '\x7f';  // e_shoff far past the end
  // e_shoff fills the eight bytes 0x28 to 0x2f, lowest first, so this byte alone adds 0x7f << 48
  // to the offset.
  headers_outside[0x2e] = '\x7f';

  Solo5_image no_notes;
  no_notes.abi_note = false;
  no_notes.manifest_note = false;
  Solo5_image cut;
  cut.devices = {block("storage")};
  cut.cut_manifest = 8;
  Solo5_image short_descriptor;
  short_descriptor.devices = {block("storage")};
  // The note claims 3 entries while it holds two, the reserved one and the block device.
  short_descriptor.entry_count = 3;
  Solo5_image too_many;
  // The reserved entry counts too: 64 devices make 65 entries, one above the limit.
  too_many.devices.assign(64, net("n"));
  Solo5_image long_name;
  // A name of 68 characters leaves no room for its NUL, while 67 still fits, as the longest_name
  // case shows. The errors say entry 1 because the reserved entry is number 0.
  long_name.devices = {block(std::string(68, 'x'))};
  Solo5_image longest_name;
  longest_name.devices = {block(std::string(67, 'x'))};
  Solo5_image unknown_type;
  unknown_type.devices = {test_support::Solo5_device{7, "odd"}};
  Solo5_image version2;
  version2.manifest_version = 2;

  // Each image goes through both readers. Where only the manifest is broken the ABI must still be
  // read, so the two notes are judged independently.
  struct Case {
    std::string what;
    std::string image;
    std::string abi_error;       // empty: read
    std::string manifest_error;  // empty: read
  } cases[] = {
      {"not ELF", "hello", "image is not a little-endian ELF64 file", "image is not a little-endian ELF64 file"},
      {"empty", "", "image is not a little-endian ELF64 file", "image is not a little-endian ELF64 file"},
      {"ELF32", elf32, "image is not a little-endian ELF64 file", "image is not a little-endian ELF64 file"},
      {"big-endian", big_endian, "image is not a little-endian ELF64 file",
       "image is not a little-endian ELF64 file"},
      {"no notes", test_support::solo5_image(no_notes), "no Solo5 ABI note in image",
       "no Solo5 manifest note in image"},
      {"note past section", test_support::solo5_image(cut), "",
       "ELF note runs past the end of its section"},
      {"descriptor too short", test_support::solo5_image(short_descriptor), "",
       "Solo5 manifest note too short for 3 entries"},
      {"65 entries", test_support::solo5_image(too_many), "",
       "Solo5 manifest has 65 entries, at most 64 allowed"},
      {"name without NUL", test_support::solo5_image(long_name), "",
       "Solo5 manifest entry 1: name without NUL"},
      {"longest name", test_support::solo5_image(longest_name), "", ""},
      {"unknown type", test_support::solo5_image(unknown_type), "",
       "Solo5 manifest entry 1: unknown type 0x7"},
      {"manifest version 2", test_support::solo5_image(version2), "",
       "Solo5 manifest version 2 not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto abi = vmm_unix::solo5_abi(c.image);
    const auto manifest = vmm_unix::solo5_manifest(c.image);
    // The text after << is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    if (c.abi_error.empty())
      EXPECT_TRUE(abi.has_value()) << abi.error();
    else
      EXPECT_EQ(abi, Result<vmm_unix::Solo5_abi>(error(c.abi_error)));
    if (c.manifest_error.empty())
      EXPECT_TRUE(manifest.has_value()) << manifest.error();
    else
      EXPECT_EQ(manifest, Result<std::vector<Manifest_entry>>(error(c.manifest_error)));
  }
  // Section headers outside the image: libelf's own words, but refused.
  EXPECT_FALSE(vmm_unix::solo5_abi(headers_outside).has_value());
}

// Every prefix and every single-byte change of an image is refused or read,
// never a crash (the sanitizer build watches the reads).
TEST(Solo5NotesTest, DamagedImagesNeverCrash) {
  const std::string good = image_with({block("storage"), net("service")});
  // Covers each length from 0 to one byte short of the whole image. The results are dropped on
  // purpose: being refused or being read are both fine.
  for (std::size_t size = 0; size < good.size(); ++size) {
    (void)vmm_unix::solo5_abi(good.substr(0, size));
    (void)vmm_unix::solo5_manifest(good.substr(0, size));
  }
  for (std::size_t at = 0; at < good.size(); ++at) {
    // Starts from a fresh copy each time, so exactly one byte differs.
    std::string damaged = good;
    // XOR with 0xff flips all eight bits, so the byte is sure to change: 0x00 becomes 0xff and
    // 0x7f becomes 0x80.
    damaged[at] = static_cast<char>(damaged[at] ^ 0xff);
    (void)vmm_unix::solo5_abi(damaged);
    (void)vmm_unix::solo5_manifest(damaged);
  }
}

TEST(Solo5NotesTest, ImageTargetIsHvtOrSpt) {
  Solo5_image image;
  EXPECT_EQ(vmm_unix::solo5_image_target(test_support::solo5_image(image)),
            (vmm_unix::Image_target{vmm_unix::Solo5_target::Hvt, 2}));
  image.target = test_support::solo5_spt;
  image.abi_version = 1;
  EXPECT_EQ(vmm_unix::solo5_image_target(test_support::solo5_image(image)),
            (vmm_unix::Image_target{vmm_unix::Solo5_target::Spt, 1}));
  // The ABI note itself is readable here; it is the target that is refused, by name.
  image.target = test_support::solo5_virtio;
  EXPECT_EQ(vmm_unix::solo5_image_target(test_support::solo5_image(image)),
            Result<vmm_unix::Image_target>(error("unsupported solo5 target virtio")));
  // The target is still virtio, but with no note to read it from, the missing note is what gets
  // reported.
  image.abi_note = false;
  EXPECT_EQ(vmm_unix::solo5_image_target(test_support::solo5_image(image)),
            Result<vmm_unix::Image_target>(error("no Solo5 ABI note in image")));
}

// The tool the README has users run to make images for the stand-in tender.
TEST(Solo5TestImageToolTest, HelpPrintsUsageAndOptionsAreNoFileNames) {
  // Has to be an absolute path, since the working directory changes before the tool is run. The
  // same string is expected in the usage and error texts.
  const std::string tool = std::string(QUORVEL_TEST_TOOLS) + "/solo5_test_image";
  const test_support::Temp_dir dir;
  // The working directory belongs to the whole process. It is restored after the last run and
  // before the first ASSERT, so a failure cannot leave later tests in a directory that is about to
  // go.
  const auto old_directory = std::filesystem::current_path();
  // Where a relative PATH, such as one taken from an option, would go.
  std::filesystem::current_path(dir.str());
  // --help wins even after other arguments and exits with 0; a usage mistake exits with 2 and
  // writes to standard error.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_start, err_start;
  } cases[] = {
      {{"--help"}, 0, "usage: " + tool + " PATH", ""},
      {{"-h"}, 0, "usage: " + tool + " PATH", ""},
      {{"image", "net:a", "--help"}, 0, "usage: " + tool + " PATH", ""},
      {{"--hepl"}, 2, "", tool + ": unknown option --hepl\nusage: "},
      {{"image", "-x"}, 2, "", tool + ": unknown option -x\nusage: "},
      {{"image", "disk:a"}, 2, "", tool + ": unknown argument disk:a\n"},
      {{"--spt"}, 2, "", "usage: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const auto ran = subprocess::run(tool, c.args);
    EXPECT_EQ(ran.status, c.status);
    EXPECT_TRUE(ran.out.starts_with(c.out_start)) << ran.out;
    EXPECT_TRUE(ran.err.starts_with(c.err_start)) << ran.err;
    // starts_with("") accepts any text, so this is the check that nothing was printed on standard
    // output where nothing is expected.
    EXPECT_EQ(ran.out.empty(), c.out_start.empty()) << ran.out;
    // Some cases give a valid PATH before the bad argument, so the tool must look at all its
    // arguments before it creates the file.
    EXPECT_TRUE(std::filesystem::is_empty(dir.str()));
  }
  // Options and devices may be mixed after the path. The manifest below keeps the devices in
  // argument order, net before block.
  const auto made = subprocess::run(tool, {"image", "--spt", "net:service", "block:disk"});
  std::filesystem::current_path(old_directory);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string bytes = test_support::read_file(dir.file("image"));
  EXPECT_EQ(vmm_unix::solo5_image_target(bytes), (vmm_unix::Image_target{vmm_unix::Solo5_target::Spt, 2}));
  EXPECT_EQ(vmm_unix::solo5_manifest(bytes), (std::vector<Manifest_entry>{Net_entry{"service"}, Block_entry{"disk"}}));
}

TEST(Solo5NotesTest, ManifestPrintsQuotedNames) {
  // Quotes and backslashes get a backslash, tab and newline their short forms. Other bytes outside
  // printable ASCII become three decimal digits, not octal: 0x01 gives \001 and 0xe9 gives \233,
  // as 0xe9 is 233.
  EXPECT_EQ(vmm_unix::pp_manifest({Block_entry{"a\"b\\c"}, Net_entry{"tab\there\n"}, Net_entry{"\x01\xe9"}}),
            "block \"a\\\"b\\\\c\", net \"tab\\there\\n\", net \"\\001\\233\"");
  EXPECT_EQ(vmm_unix::pp_manifest({}), "");
}

TEST(Solo5ManifestMatchTest, ComparesNamesAsSets) {
  using vmm_core::Block_device;
  using vmm_core::Network_interface;
  // Both messages end with the manifest in pp_manifest's form. It lists all declared devices, not
  // just those of the kind that failed to match.
  const std::string block_error =
      "specified block device(s) does not match with manifest. Devices present in manifest: ";
  const std::string net_error =
      "specified bridge(s) does not match with the manifest. Devices present in manifest: ";
  const std::vector<Block_device> a_b = {{"a", {}, {}}, {"b", {}, {}}};
  // "service" is the interface's name and "br0" the host bridge behind it; only the name is
  // compared with the manifest.
  const std::vector<Network_interface> service = {{"service", "br0", {}}};
  // A mismatch counts in either direction: a configured device the manifest lacks, or a declared
  // one that is not configured. As sets, neither order nor repeated names matter. When both kinds
  // differ, the error is the one about blocks.
  struct Case {
    std::string what;
    std::vector<Network_interface> nets;
    std::vector<Block_device> blocks;
    std::string image;
    Result<void> expected;
  } cases[] = {
      {"same blocks in another order", {}, a_b, image_with({block("b"), block("a")}), {}},
      {"a block missing from the manifest", {}, a_b, image_with({net("x"), block("a")}),
       error(block_error + "net \"x\", block \"a\"")},
      {"an interface matches by its name, not its bridge", service, {}, image_with({net("service")}), {}},
      {"bridge name is no match", {{"br0", {}, {}}}, {}, image_with({net("service")}),
       error(net_error + "net \"service\"")},
      {"extra interface", {{"service", {}, {}}, {"admin", {}, {}}}, {}, image_with({net("service")}),
       error(net_error + "net \"service\"")},
      {"blocks are compared first", service, {}, image_with({block("a")}),
       error(block_error + "block \"a\"")},
      {"nothing configured, nothing declared", {}, {}, image_with({}), {}},
      {"duplicates do not matter", {{"service", {}, {}}, {"service", "br1", {}}}, {},
       image_with({net("service")}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vmm_unix::manifest_devices_match(c.nets, c.blocks, c.image), c.expected);
  }
  // A missing manifest is an error even with nothing configured, unlike a manifest that is there
  // but declares no device.
  Solo5_image no_manifest;
  no_manifest.manifest_note = false;
  EXPECT_EQ(vmm_unix::manifest_devices_match({}, {}, test_support::solo5_image(no_manifest)),
            Result<void>(error("no Solo5 manifest note in image")));
}

// A database directory and a directory in front of PATH, for tenders.
class Solo5TenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept so that TearDown can put it back; the database directory is a setting of the whole
    // process.
    old_dbdir_ = vmm_unix::dbdir();
    vmm_unix::set_dbdir(dbdir_.str());
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    // The fixture's directory goes in front, so its programs win over others of the same name,
    // while the rest of PATH stays usable.
    setenv("PATH", (bin_.str() + ":" + old_path_).c_str(), 1);
    unsetenv("QUORVEL_TEST_TENDER_ABI");
  }
  void TearDown() override {
    // Later tests must not go on searching the directories of this fixture, which last no longer
    // than it does.
    vmm_unix::set_dbdir(old_dbdir_);
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("QUORVEL_TEST_TENDER_ABI");
  }

  // The stand-in tender under `name` in `dir`.
  static std::string install_tender(const test_support::Temp_dir& dir, const std::string& name) {
    const std::string path = dir.file(name);
    // copy_file carries the permissions over, so the copy is executable. It throws if the target
    // exists, so a name can be installed only once per directory.
    std::filesystem::copy_file(std::string(QUORVEL_TEST_TOOLS) + "/solo5_tender", path);
    return path;
  }

  // A shell script answering --version with `output`.
  static void install_script(const test_support::Temp_dir& dir, const std::string& name,
                             const std::string& body) {
    // `body` is shell code that runs whatever the arguments are. Calling this again with the same
    // name replaces the script, which the version line test does for each case.
    const std::string path = dir.file(name);
    test_support::write_image_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }

  test_support::Temp_dir dbdir_;
  test_support::Temp_dir bin_;
  std::string old_dbdir_;
  std::string old_path_;
};

TEST_F(Solo5TenderTest, VersionedTenderInDatabaseDirectoryComesFirst) {
  const std::string versioned = install_tender(dbdir_, "solo5-hvt.2");
  install_tender(bin_, "solo5-hvt");
  // A tender from the database directory is returned as a full path; one found through PATH is
  // returned as its bare name.
  EXPECT_EQ(vmm_unix::check_solo5_tender(vmm_unix::Solo5_target::Hvt, 2), Result<std::string>(versioned));
}

TEST_F(Solo5TenderTest, SearchOrderIsVersionedThenPlainEachDatabaseDirectoryThenPath) {
  using vmm_unix::Solo5_target;
  // The versioned name on PATH beats the plain one in the database directory.
  install_tender(bin_, "solo5-spt.2");
  // The four places are tried in this order: versioned name in the database directory, versioned
  // name on PATH, plain name in the database directory, plain name on PATH. Here the second and
  // third are filled, and the second wins.
  install_tender(dbdir_, "solo5-spt");
  EXPECT_EQ(vmm_unix::check_solo5_tender(Solo5_target::Spt, 2), Result<std::string>("solo5-spt.2"));

  // A file without execute permission in the database directory is passed over.
  test_support::write_image_file(dbdir_.file("solo5-hvt.2"), "");
  // The first place holds only the file without execute permission and the next two are empty, so
  // the fourth answers.
  install_tender(bin_, "solo5-hvt");
  EXPECT_EQ(vmm_unix::check_solo5_tender(Solo5_target::Hvt, 2), Result<std::string>("solo5-hvt"));

  // So is a directory.
  std::filesystem::remove(bin_.file("solo5-hvt"));
  std::filesystem::create_directory(bin_.file("solo5-hvt"));
  // The solo5-hvt.2 without execute permission is still there, so the answer comes from the third
  // place, as a full path.
  const std::string plain = install_tender(dbdir_, "solo5-hvt");
  EXPECT_EQ(vmm_unix::check_solo5_tender(Solo5_target::Hvt, 2), Result<std::string>(plain));
}

TEST_F(Solo5TenderTest, MissingTenderListsTheFourPlaces) {
  // A tender of the right ABI version but for another target must not be taken. The message names
  // the places in search order.
  install_tender(dbdir_, "solo5-hvt.3");
  const std::string db = dbdir_.str();
  EXPECT_EQ(vmm_unix::check_solo5_tender(vmm_unix::Solo5_target::Spt, 3),
            Result<std::string>(error("tender does not exist, looked for " + db + "/solo5-spt.3, solo5-spt.3, " +
                                      db + "/solo5-spt, solo5-spt")));
}

TEST_F(Solo5TenderTest, StandInTenderOfAnotherAbiVersionIsRefused) {
  install_tender(bin_, "solo5-hvt");
  // The tender runs as a child and inherits this variable, which decides the ABI version it
  // prints. Being found is not enough: its output must agree with the version asked for.
  setenv("QUORVEL_TEST_TENDER_ABI", "3", 1);
  EXPECT_EQ(vmm_unix::check_solo5_tender(vmm_unix::Solo5_target::Hvt, 2),
            Result<std::string>(error(
                "unexpected solo5 tender --version output, expected one line with 'ABI version 2', got "
                "solo5-hvt tender, version v0.0.0-stand-in\nABI version 3")));
  // The same tender with the same output; only the version asked for has changed.
  EXPECT_EQ(vmm_unix::check_solo5_tender(vmm_unix::Solo5_target::Hvt, 3), Result<std::string>("solo5-hvt"));
}

TEST_F(Solo5TenderTest, VersionLineMustBeExactlyThreeWords) {
  const std::string expected_prefix =
      "unexpected solo5 tender --version output, expected one line with 'ABI version 2', got ";
  // The line may come on either stream and beside other lines, but it must match exactly: an extra
  // word, a doubled space or "02x" is refused. The error quotes standard output first and then
  // standard error, so "out" and "err" appear as "out\nerr", and `true` leaves nothing after the
  // prefix. A nonzero exit fails as a command error even though the right line was printed.
  struct Case {
    std::string script;
    Result<std::string> expected;
  } cases[] = {
      {"echo 'ABI version 2'", "solo5-hvt"},
      {"echo 'solo5-hvt tender'; echo 'ABI version 2' >&2", "solo5-hvt"},
      {"echo 'ABI version 2 extra' >&2", error(expected_prefix + "ABI version 2 extra")},
      {"echo 'ABI  version 2' >&2", error(expected_prefix + "ABI  version 2")},
      {"echo 'ABI version 02x' >&2", error(expected_prefix + "ABI version 02x")},
      {"echo 'out'; echo 'err' >&2", error(expected_prefix + "out\nerr")},
      {"true", error(expected_prefix)},
      {"echo 'ABI version 2' >&2; exit 3", error("cmd [solo5-hvt --version]: exited with 3: ABI version 2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    install_script(bin_, "solo5-hvt", c.script);
    EXPECT_EQ(vmm_unix::check_solo5_tender(vmm_unix::Solo5_target::Hvt, 2), c.expected);
  }
}

}  // namespace
