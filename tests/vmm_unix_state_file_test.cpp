/*
 * Checks how the state file is written, read back, copied and cleaned up, mostly by what is left
 * on disk. The fixture points the process-wide database directory at a fresh temporary one, and an
 * empty name, passed as {}, stands for "state" in it. Writes go through dump, which keeps the
 * previous content as "state.bak"; restore and backup then work on what dump left. The failure
 * tests compare exact error texts and directory listings, since a failed call must leave no
 * temporary file behind and must not harm the older files.
 */
#include "vmm_unix/state_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/netns.hpp"
#include "support/outcome.hpp"
#include "support/small_fs.hpp"
#include "support/temp_dir.hpp"

namespace vmm_unix {
namespace {

using test_support::outcome;

// A database directory of its own for every test.
class StateFileTest : public ::testing::Test {
 protected:
  // The directory setting is process-wide and is not put back afterwards. Two tests below point it
  // at a small file system of their own, and this call brings the next test back to a directory
  // that exists.
  void SetUp() override { set_dbdir(db_.str()); }

  // A file that cannot be opened reads as an empty string, the same as an empty file; entries()
  // tells the two apart.
  std::string contents(const std::string& name) const {
    std::ifstream in(db_.file(name));
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  // Subdirectories are listed too, which the tests that put a directory in the way rely on. The
  // set sorts the names, so the order in which the system lists them does not matter.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(db_.path()))
      names.insert(entry.path().filename().string());
    return names;
  }

  test_support::Temp_dir db_;
};

TEST_F(StateFileTest, PlainNamesLiveInTheDatabaseDirectory) {
  EXPECT_EQ(state_file(), db_.file("state"));
  EXPECT_EQ(state_file("state.started"), db_.file("state.started"));
  EXPECT_EQ(state_file("/srv/quorvel/state"), "/srv/quorvel/state");
  EXPECT_EQ(state_file("dumps/state"), "dumps/state");
  // The length of 6 is given because a plain literal would end at the NUL byte after "st". Such a
  // name is handed back as it is, without the directory in front.
  EXPECT_EQ(state_file(std::string("st\0ate", 6)), std::string("st\0ate", 6));
}

TEST_F(StateFileTest, FirstWriteCreatesTheFileWithoutBackup) {
  // Seven bytes with a NUL in the middle: a write that went by C string length would store just
  // "one".
  ASSERT_EQ(outcome(dump({}, std::string("one\0two", 7))), "ok");
  EXPECT_EQ(entries(), (std::set<std::string>{"state"}));
  EXPECT_EQ(contents("state"), std::string("one\0two", 7));
}

// One older version is kept. The second write leaves "first" in state.bak, and the third replaces
// that with "second", after which "first" is gone.
TEST_F(StateFileTest, SecondWriteKeepsTheFirstAsBackup) {
  ASSERT_EQ(outcome(dump({}, "first")), "ok");
  ASSERT_EQ(outcome(dump({}, "second")), "ok");
  ASSERT_EQ(outcome(dump({}, "third")), "ok");
  EXPECT_EQ(contents("state"), "third");
  EXPECT_EQ(contents("state.bak"), "second");
  EXPECT_EQ(entries(), (std::set<std::string>{"state", "state.bak"}));  // no temporary file left
}

TEST_F(StateFileTest, WrittenFileHasMode0644WhateverTheUmask) {
  // A file created with mode 0644 under a umask of 077 ends up as 0600, so passing the mode at
  // creation is not enough. The umask belongs to the whole process and is put back before the
  // first assertion, because a failing ASSERT returns at once and would leave 077 to later tests.
  const mode_t saved = ::umask(077);
  const auto written = dump({}, "data");
  ::umask(saved);
  ASSERT_EQ(outcome(written), "ok");
  struct stat st{};
  ASSERT_EQ(::stat(db_.file("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(StateFileTest, RestoreReadsWhatWasWritten) {
  std::string data(200000, '\0');
  // Since 7 is odd, i * 7 modulo 256 runs through every byte value, NUL and newline included,
  // before it repeats: 0, 7, 14, and at i = 37 it is 259, stored as 3.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_EQ(outcome(dump({}, data)), "ok");
  const auto restored = restore();
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->value(), data);
}

// The result has two layers: an error means that the check or the read failed, while a success
// holding nullopt means that there is no state file. A directory of that name counts as the
// latter.
TEST_F(StateFileTest, NoFileWhenNothingOrADirectoryIsThere) {
  const auto nothing = restore();
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_EQ(*nothing, std::nullopt);
  ASSERT_EQ(::mkdir(db_.file("state").c_str(), 0755), 0);
  const auto directory = restore();
  ASSERT_TRUE(directory) << directory.error();
  EXPECT_EQ(*directory, std::nullopt);
}

TEST_F(StateFileTest, NameWithSlashIsThePath) {
  const test_support::Temp_dir elsewhere;
  const std::string path = elsewhere.file("saved");
  std::ofstream(path) << "elsewhere";
  // Both places hold a "saved" with different contents, so a name that lost its directory part
  // would show up as "in dbdir" when read, or as a changed file at the end.
  std::ofstream(db_.file("saved")) << "in dbdir";
  const auto restored = restore(path);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(*restored, "elsewhere");
  ASSERT_EQ(outcome(dump(path, "new")), "ok");
  const auto rewritten = restore(path);
  ASSERT_TRUE(rewritten) << rewritten.error();
  EXPECT_EQ(*rewritten, "new");
  EXPECT_TRUE(std::filesystem::exists(path + ".bak"));
  EXPECT_EQ(contents("saved"), "in dbdir");
}

TEST_F(StateFileTest, FailingExistenceCheckWritesNothing) {
  std::ofstream(db_.file("plain")) << "a file, not a directory";
  // Looking up a name below a regular file fails with ENOTDIR, not with the ENOENT of a file that
  // is simply absent. All three functions stop there with the same error, and "copy" is not
  // created.
  const std::string path = db_.file("plain/state");
  const std::string expected = "file " + path + " exists: Not a directory";
  EXPECT_EQ(outcome(dump(path, "data")), expected);
  const auto restored = restore(path);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), expected);
  const auto copied = backup(path, "copy");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), expected);
  EXPECT_EQ(entries(), (std::set<std::string>{"plain"}));
}

TEST_F(StateFileTest, FailingBackupKeepsTheOldFile) {
  ASSERT_EQ(outcome(dump({}, "old")), "ok");
  // A directory in the backup's place cannot be unlinked, so making room for the new backup fails.
  // That step has to come before the state file is replaced, or "old" would be lost without a
  // backup.
  ASSERT_EQ(::mkdir(db_.file("state.bak").c_str(), 0755), 0);
  EXPECT_EQ(outcome(dump({}, "new")), "remove " + db_.file("state.bak") + ": Is a directory");
  EXPECT_EQ(contents("state"), "old");
  EXPECT_EQ(entries(), (std::set<std::string>{"state", "state.bak"}));
}

TEST_F(StateFileTest, FullDiskKeepsTheStateFileAndItsBackup) {
  if (!test_support::can_make_namespaces()) GTEST_SKIP() << "needs root";
  const test_support::Small_file_system disk(1 << 20);
  set_dbdir(disk.str());
  ASSERT_EQ(outcome(dump({}, "first")), "ok");
  // Two writes are needed so that both files exist before the disk fills up: "second" in state and
  // "first" in state.bak.
  ASSERT_EQ(outcome(dump({}, "second")), "ok");
  disk.fill();
  // More than moving the old backup aside would free.
  EXPECT_EQ(outcome(dump({}, std::string(8192, '3'))), disk.file("state") + ": No space left on device");
  disk.free_up();
  EXPECT_EQ(test_support::read_file(disk.file("state")), "second");
  // Still "first": a failed write must not have pushed "second" into the backup already.
  EXPECT_EQ(test_support::read_file(disk.file("state.bak")), "first");
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(disk.str())) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"state", "state.bak"}));
  // With room again, the next write goes through.
  ASSERT_EQ(outcome(dump({}, "third")), "ok");
  EXPECT_EQ(test_support::read_file(disk.file("state")), "third");
  EXPECT_EQ(test_support::read_file(disk.file("state.bak")), "second");
}

TEST_F(StateFileTest, FailingWriteNamesThePath) {
  // Here the directory itself is missing, so the lookup gives ENOENT and counts as no file yet.
  // The error comes from the writing step and lacks the "file ... exists" wording of the ENOTDIR
  // case.
  const std::string path = db_.file("missing/state");
  EXPECT_EQ(outcome(dump(path, "data")), path + ": No such file or directory");
}

TEST_F(StateFileTest, BackupCopiesIntoTheDatabaseDirectory) {
  ASSERT_EQ(outcome(dump({}, "started from")), "ok");
  const auto copied = backup({}, "state.started");
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, Backup::Copied);
  EXPECT_EQ(contents("state.started"), "started from");
  EXPECT_EQ(contents("state"), "started from");
}

// A missing source is a success with a value of its own, not an error, and no empty destination is
// left behind.
TEST_F(StateFileTest, BackupWithoutStateFileCreatesNothing) {
  const auto copied = backup({}, "state.started");
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, Backup::NoFile);
  EXPECT_EQ(entries(), std::set<std::string>{});
}

// The copy exists for the day the state file is damaged: one that cannot be
// made whole must not take the place of the whole one made earlier.
TEST_F(StateFileTest, CopyThatDoesNotFitKeepsTheEarlierCopy) {
  if (!test_support::can_make_namespaces()) GTEST_SKIP() << "needs root";
  const test_support::Small_file_system disk(1 << 20);
  set_dbdir(disk.str());
  ASSERT_EQ(outcome(dump({}, "started from")), "ok");
  ASSERT_EQ(outcome(backup({}, "state.started")), "ok");
  // The state file now takes 400000 bytes while state.started holds the 12 of "started from", so
  // replacing the copy needs far more room than the earlier one could give back.
  ASSERT_EQ(outcome(dump({}, std::string(400000, 's'))), "ok");
  disk.fill();
  EXPECT_EQ(outcome(backup({}, "state.started")), disk.file("state.started") + ": No space left on device");
  disk.free_up();
  const std::string kept = test_support::read_file(disk.file("state.started"));
  // Compared inside EXPECT_TRUE so that a failure prints the size and not up to 400000 characters.
  EXPECT_TRUE(kept == "started from") << "state.started holds " << kept.size() << " bytes";
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(disk.str())) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"state", "state.bak", "state.started"}));
  // With room again, the copy goes through.
  ASSERT_EQ(outcome(backup({}, "state.started")), "ok");
  EXPECT_TRUE(test_support::read_file(disk.file("state.started")) == std::string(400000, 's'));
}

TEST_F(StateFileTest, FailingCopyNamesTheDestination) {
  ASSERT_EQ(outcome(dump({}, "data")), "ok");
  const std::string destination = db_.file("missing/copy");
  EXPECT_EQ(outcome(backup({}, destination)), destination + ": No such file or directory");
}

TEST_F(StateFileTest, TemporariesOfCutOffWritesAreRemovedAndNothingElse) {
  ASSERT_EQ(outcome(dump({}, "first")), "ok");
  ASSERT_EQ(outcome(dump({}, "second")), "ok");
  ASSERT_EQ(outcome(backup({}, "state.started")), "ok");
  // The first two names have the form that is removed: "state~" and six letters or digits. "short"
  // has five and "toolong1" eight, and the others have a different stem before the tilde.
  for (const std::string name : {"state~Ab12Cd", "state~zz99ZZ", "state~short", "state~toolong1", "statex~Ab12Cd",
                                 "other~Ab12Cd", "state.bak~Ab12Cd", "state.started~Ab12Cd"})
    test_support::write_image_file(db_.file(name), "cut off");
  // "Dir123" has the right length, so this entry is kept for being a directory.
  std::filesystem::create_directory(db_.file("state~Dir123"));
  remove_state_temporaries();
  EXPECT_EQ(entries(),
            (std::set<std::string>{"state", "state.bak", "state.started", "state~short", "state~toolong1",
                                   "statex~Ab12Cd", "other~Ab12Cd", "state.bak~Ab12Cd", "state.started~Ab12Cd",
                                   "state~Dir123"}));
  EXPECT_EQ(contents("state"), "second");
  // Those of the start-up copy, on their own.
  remove_state_temporaries("state.started");
  EXPECT_FALSE(entries().contains("state.started~Ab12Cd"));
  // Ten entries were listed above and one has gone since, so nine remain.
  EXPECT_EQ(entries().size(), 9u);
  EXPECT_EQ(contents("state.started"), "second");
}

}  // namespace
}  // namespace vmm_unix
