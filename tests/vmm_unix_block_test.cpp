/*
 * Checks the functions that keep block devices as files: creating, replacing, resizing, reading,
 * deleting and listing them, and streaming data into and out of them. Each fixture test works on
 * real files in its own database directory and records what vmm_unix logs. The streaming tests run
 * a producer and a consumer as coroutines on one loop and wait for both, so a side that stops
 * taking items shows up as a failure. Failed operations are judged twice, by the error and by what
 * is left in the block directory.
 */
#include "vmm_unix/block.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "logs.hpp"
#include "support/files.hpp"
#include "support/outcome.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "vmm_unix.hpp"

namespace vmm_unix {
namespace {

using namespace asio::experimental::awaitable_operators;
using test_support::run_task;
using vmm_lwt::Byte_stream;
using vmm_lwt::Data;
using vmm_lwt::Item_stream;
using vmm_lwt::Malformed;
using vmm_lwt::Stream_item;
namespace fs = std::filesystem;

// 64 bits wide, so that sums and products with sizes are computed in the type the block functions
// take.
constexpr std::int64_t mb = 1 << 20;

using test_support::outcome;

// The text must be a valid name, since the result is unwrapped without a check.
vmm_core::Name name_of(const std::string& text) { return vmm_core::Name::of_string(text).value(); }

// The bytes run 7, 38, 69 and so on and repeat after 256. A byte depends only on its position, so
// a shorter pattern is the beginning of a longer one; the tests use this to predict cut files and
// partial dumps.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + 7);
  return bytes;
}

// Pushes every item, then ends the stream; completes only if every item
// is taken.
asio::awaitable<void> produce(std::shared_ptr<Item_stream> stream, std::vector<Stream_item> items) {
  for (auto& item : items) co_await stream->push(std::move(item));
  co_await stream->close();
}

// Runs until the stream ends, so it returns only if the other side closes the stream, on errors
// too.
asio::awaitable<std::vector<std::string>> collect(std::shared_ptr<Byte_stream> stream) {
  std::vector<std::string> pieces;
  while (auto piece = co_await stream->next()) pieces.push_back(std::move(*piece));
  co_return pieces;
}

// A database directory of its own, a loop, and the log lines of vmm_unix.
class Block : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is a global setting that some tests change, so it is set anew before each
    // test.
    set_dbdir(db_.str());
    // Lets the lines of each level through, so a test that compares logged_ also notices lines it
    // did not expect.
    logs::set_level(logs::Level::Debug);
    logs::set_reporter([this](const logs::Source& source, logs::Level level, std::string_view text) {
      if (source.name() == "vmm_unix")
        logged_.push_back(fmt::format("{} {}", logs::level_name(level), text));
    });
  }
  // The level is global and would otherwise stay at Debug for the tests that follow.
  void TearDown() override { logs::set_level(logs::Level::Warning); }

  std::string contents(const std::string& path) const { return test_support::read_file(path); }

  // Writes directly, without create_block, so a test can plant files that have a wrong size or an
  // invalid name.
  void write(const std::string& path, const std::string& data) const {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
  }

  static mode_t mode_of(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Keeps the permission bits with the set-id and sticky bits and drops the file type, so the
    // result compares with 0600 or 0700.
    return st.st_mode & 07777;
  }

  // Runs stream_to_block against a producer of `items`; both must finish.
  // As a block set does it: over a block file of 1 MB that holds old_data.
  static inline const std::string old_data = "old data";
  Result<void> to_block(std::int64_t size_mb, std::int64_t limit, std::vector<Stream_item> items,
                        const vmm_core::Name& name) {
    // Gives a failing stream something to destroy; expect_unchanged later looks for exactly these
    // contents.
    EXPECT_EQ(outcome(create_block(old_data, name, 1)), "ok");
    return to_block_as_is(size_mb, limit, std::move(items), name);
  }
  // The block file holds what it did before a failed stream, and nothing
  // else is left in the block directory.
  void expect_unchanged(const vmm_core::Name& name) {
    // create_block fills the file up to 1 MB with zeros, so the old text is followed by mb - 8 of
    // them.
    EXPECT_EQ(contents(block_file(name)), old_data + std::string(mb - old_data.size(), '\0'));
    // A temporary file left behind would make this count 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(block_dir()), fs::directory_iterator{}), 1);
  }
  // Without `whole` the stream ends as a cut-off upload.
  Result<void> to_block_as_is(std::int64_t size_mb, std::int64_t limit, std::vector<Stream_item> items,
                              const vmm_core::Name& name, bool whole = true) {
    // Held by shared pointer because the writer and the producer both use the stream and either
    // may finish last.
    auto stream = std::make_shared<Item_stream>(io_.get_executor());
    auto verdict = std::make_shared<vmm_lwt::Promise<bool>>(io_.get_executor());
    // The receiver knows how the upload ended only after the stream has.
    auto end = [](std::shared_ptr<Item_stream> s, std::vector<Stream_item> i, std::shared_ptr<vmm_lwt::Promise<bool>> v,
                  bool w) -> asio::awaitable<void> {
      // produce returns only after it has closed the stream, so the verdict is never resolved
      // before the end is in place.
      co_await produce(s, std::move(i));
      v->resolve(w);
    };
    // Everything goes in as a parameter and nothing as a capture: parameters are copied into the
    // coroutine's frame, while captures would stay in the lambda object.
    auto both = [](std::int64_t m, std::int64_t l, std::shared_ptr<Item_stream> s, vmm_core::Name n,
                   std::shared_ptr<vmm_lwt::Promise<bool>> v,
                   asio::awaitable<void> e) -> asio::awaitable<Result<void>> {
      // Runs both sides at once and waits for both. The producer returns nothing, so the combined
      // result is the writer's alone.
      auto written = co_await (stream_to_block(m, l, s, n, v) && std::move(e));
      co_return written;
    };
    // end(...) only creates the awaitable here; the producer starts when `both` awaits it.
    return run_task(io_, both(size_mb, limit, stream, name, verdict, end(stream, std::move(items), verdict, whole)));
  }

  struct Dumped {
    Result<void> result;
    std::vector<std::string> pieces;
  };
  Dumped dump(int fd, std::int64_t size, const std::string& path) {
    auto stream = std::make_shared<Byte_stream>(io_.get_executor());
    auto both = [](int f, std::int64_t s, std::shared_ptr<Byte_stream> st,
                   std::string p) -> asio::awaitable<Dumped> {
      // Reader and collector must run together, since the dump pushes pieces that only collect
      // takes. The pair holds the dump's result first, then the pieces.
      auto [result, pieces] = co_await (dump_file_stream(f, s, st, std::move(p)) && collect(st));
      co_return Dumped{std::move(result), std::move(pieces)};
    };
    return run_task(io_, both(fd, size, stream, path));
  }

  // Declared before the loop and so destroyed after it, which keeps the directory in place while
  // coroutines still held by the loop are torn down.
  test_support::Temp_dir db_;
  asio::io_context io_;
  std::vector<std::string> logged_;
};

TEST(BlockSizes, MegabytesAndBytes) {
  struct Case {
    std::int64_t mb;
    Result<std::int64_t> bytes;
  };
  const std::string overflow = "overflow while computing bytes";
  // 2^43 MB would be 2^63 bytes, one more than the type holds. The largest size that fits is 2^43
  // - 1 MB, or 2^63 - 2^20 bytes, written here as INT64_MAX - (mb - 1).
  const std::vector<Case> to_bytes = {
      {1, mb},
      {3, 3 * mb},
      {(std::int64_t{1} << 43) - 1, INT64_MAX - (mb - 1)},
      {0, error("size must be a positive number of MB, not 0")},
      {-1, error("size must be a positive number of MB, not -1")},
      {std::int64_t{1} << 43, error(overflow)},
      {INT64_MAX, error(overflow)},
  };
  for (const auto& c : to_bytes) EXPECT_EQ(bytes_of_mb(c.mb), c.bytes) << c.mb;

  const std::string unaligned = "size is either 0 or not MB aligned";
  // Zero and negative sizes get the same error as unaligned ones; -mb is a multiple of 1 MB and is
  // still refused.
  const std::vector<std::pair<std::int64_t, Result<std::int64_t>>> to_mb = {
      {mb, 1}, {5 * mb, 5}, {0, error(unaligned)}, {mb + 1, error(unaligned)},
      {mb / 2, error(unaligned)}, {-mb, error(unaligned)},
  };
  for (const auto& [bytes, result] : to_mb) EXPECT_EQ(mb_of_bytes(bytes), result) << bytes;
}

TEST_F(Block, CreateMakesPrivateDirectoryAndFileOfTheSize) {
  // Neither "not" nor "yet" exists, so create_block has to make the whole chain of directories
  // down to "block".
  set_dbdir(db_.file("not/yet"));
  const auto name = name_of("a:disk");
  ASSERT_EQ(outcome(create_block(std::nullopt, name, 2)), "ok");
  EXPECT_EQ(block_file(name), db_.file("not/yet/block/a:disk"));
  // Without data the file reads as zeros over its whole length.
  EXPECT_EQ(contents(block_file(name)), std::string(2 * mb, '\0'));
  EXPECT_EQ(mode_of(block_dir()), 0700u);
  EXPECT_EQ(mode_of(block_file(name)), 0600u);
  // Nothing but the block file: no temporary is left behind.
  std::set<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(block_dir()))
    entries.insert(entry.path().filename().string());
  EXPECT_EQ(entries, (std::set<std::string>{"a:disk"}));
}

TEST_F(Block, CreateWithDataCutsOrExtendsItToTheSize) {
  struct Case {
    std::string name;
    std::size_t data;
  };
  // One case below, one at and one above the size of 1 MB: 1000 bytes are filled up with zeros,
  // and of 3 MB + 5 only the first 1 MB is kept.
  for (const Case& c : std::vector<Case>{{"short", 1000}, {"exact", mb}, {"long", 3 * mb + 5}}) {
    const auto name = name_of(c.name);
    ASSERT_EQ(outcome(create_block(pattern(c.data), name, 1)), "ok") << c.name;
    std::string expected = pattern(std::min<std::size_t>(c.data, mb));
    // Adds zeros in the short case only; in the others the text already has this length.
    expected.resize(mb, '\0');
    EXPECT_EQ(contents(block_file(name)), expected) << c.name;
  }
}

TEST_F(Block, CreateRefusesAnExistingFileAndLeavesItAlone) {
  const auto name = name_of("disk");
  ASSERT_EQ(outcome(create_block(std::string("kept"), name, 1)), "ok");
  // Both data and size differ from the first call, so a change to either would show in the checks
  // below.
  EXPECT_EQ(outcome(create_block(std::string("other"), name, 2)), "file already exists");
  EXPECT_EQ(contents(block_file(name)).substr(0, 4), "kept");
  EXPECT_EQ(std::filesystem::file_size(block_file(name)), static_cast<std::uintmax_t>(mb));
}

TEST_F(Block, RefusedCreateLeavesNoFileBehind) {
  const auto name = name_of("z:x");
  {
    // As a size beyond what the file system allows in one file.
    const test_support::File_size_limit limit(4 * mb);
    // Tried with and without initial data, as neither way may leave a file or a temporary behind.
    for (const auto& data : {std::optional<std::string>{}, std::optional<std::string>{"data"}}) {
      EXPECT_EQ(outcome(create_block(data, name, 8)), block_file(name) + ": File too large");
      EXPECT_EQ(std::distance(fs::directory_iterator(block_dir()), fs::directory_iterator{}), 0);
    }
  }
  // The name is still free.
  ASSERT_EQ(outcome(create_block(std::nullopt, name, 1)), "ok");
  EXPECT_EQ(contents(block_file(name)), std::string(mb, '\0'));
}

TEST_F(Block, ReplaceKeepsTheOldContentsUnlessItSucceeds) {
  const auto name = *vmm_core::Name::of_string("a:disk");
  ASSERT_EQ(outcome(create_block("old", name, 1)), "ok");
  // Contents and size change together: 8 bytes of new data, then zeros up to 2 MB, with nothing
  // left of "old".
  ASSERT_EQ(outcome(replace_block("new data", name, 2)), "ok");
  EXPECT_EQ(contents(block_file(name)), "new data" + std::string(2 * mb - 8, '\0'));
  // The replacement must be as private as the file it takes over from.
  EXPECT_EQ(mode_of(block_file(name)), 0600u);
  // A refused size must leave the file as the last successful replacement made it, and leave no
  // temporary.
  EXPECT_EQ(outcome(replace_block("lost", name, 0)), "size must be a positive number of MB, not 0");
  EXPECT_EQ(contents(block_file(name)), "new data" + std::string(2 * mb - 8, '\0'));
  EXPECT_EQ(std::distance(fs::directory_iterator(block_dir()), fs::directory_iterator{}), 1);
}

TEST_F(Block, TemporariesLeftByACrashAreRemoved) {
  const auto name = *vmm_core::Name::of_string("a:disk");
  ASSERT_EQ(outcome(create_block("kept", name, 1)), "ok");
  // Temporaries are told by the "~" in their names. One lies beside a live block file, the other
  // belongs to no block file at all.
  write(block_file(name) + "~Ab12Cd", "cut-off upload");
  write(block_dir() + "/b~XYZ123", "cut-off upload");
  remove_block_temporaries();
  std::set<std::string> entries;
  for (const auto& entry : fs::directory_iterator(block_dir())) entries.insert(entry.path().filename().string());
  EXPECT_EQ(entries, (std::set<std::string>{"a:disk"}));
  // The live file shares its beginning with one of the temporaries and must survive with its
  // contents.
  EXPECT_EQ(contents(block_file(name)), "kept" + std::string(mb - 4, '\0'));
}

TEST_F(Block, TruncateSetsTheLength) {
  const auto name = name_of("disk");
  ASSERT_EQ(outcome(create_block(pattern(2 * mb), name, 2)), "ok");
  // Cutting keeps the first megabyte and drops the second.
  ASSERT_EQ(outcome(truncate(name, 1)), "ok");
  EXPECT_EQ(contents(block_file(name)), pattern(mb));
  // The file grows from 1 to 3 MB, and the second megabyte must read as zeros, not as the data cut
  // off before.
  ASSERT_EQ(outcome(truncate(name, 3)), "ok");
  EXPECT_EQ(contents(block_file(name)), pattern(mb) + std::string(2 * mb, '\0'));
  EXPECT_EQ(outcome(truncate(name, 0)), "size must be a positive number of MB, not 0");
  // A missing file is an error; truncate does not create it.
  EXPECT_EQ(outcome(truncate(name_of("missing"), 1)), block_file(name_of("missing")) + ": No such file or directory");
}

TEST_F(Block, ReadAndDeleteBlockFiles) {
  const auto name = name_of("disk");
  // Both ways of reading report a missing file with the same text, which the next test expects for
  // other obstacles too.
  EXPECT_EQ(open_block_fd(name).error(), "file does not exist");
  EXPECT_EQ(dump_block(name).error(), "file does not exist");
  ASSERT_EQ(outcome(create_block(std::string("data"), name, 1)), "ok");

  auto opened = open_block_fd(name);
  ASSERT_TRUE(opened) << opened.error();
  // The size is in bytes, while create_block was given megabytes.
  EXPECT_EQ(opened->size, mb);
  EXPECT_EQ(opened->path, block_file(name));
  // Masks out the other status flags, so only the access mode is compared. The caller owns the
  // descriptor and closes it.
  EXPECT_EQ(::fcntl(opened->fd, F_GETFL) & O_ACCMODE, O_RDONLY);
  ::close(opened->fd);
  // The explicit length keeps the zero byte, which shows that the dump goes on past the data into
  // the padding.
  EXPECT_EQ(dump_block(name).value().substr(0, 5), std::string("data\0", 5));

  ASSERT_EQ(outcome(destroy_block(name)), "ok");
  EXPECT_FALSE(std::filesystem::exists(block_file(name)));
  // Deleting a block that is already gone succeeds, so a caller may repeat it.
  EXPECT_EQ(outcome(destroy_block(name)), "ok");
}

TEST_F(Block, NoBlockFileBehindADirectoryOrAPathThroughAFile) {
  const auto name = name_of("disk");
  // A directory can be opened for reading, so a successful open alone would not show that this is
  // no block file.
  std::filesystem::create_directories(block_file(name));
  EXPECT_EQ(open_block_fd(name).error(), "file does not exist");
  EXPECT_EQ(dump_block(name).error(), "file does not exist");
  write(db_.file("plain"), "a file, not a directory");
  // Now a parent of the block's path is a plain file. The system reports that differently from a
  // missing file, yet the result must be the same.
  set_dbdir(db_.file("plain"));
  EXPECT_EQ(open_block_fd(name).error(), "file does not exist");
  EXPECT_EQ(dump_block(name).error(), "file does not exist");
}

TEST_F(Block, StreamUpToTheLimitIsWrittenAndSized) {
  const auto name = name_of("disk");
  const std::string first = pattern(mb), second = pattern(mb / 2);
  // The limit equals the data exactly, 1.5 MB, and must still pass; the rest of the 2 MB is zeros.
  ASSERT_EQ(outcome(to_block(2, first.size() + second.size(), {Data{first}, Data{second}}, name)), "ok");
  EXPECT_EQ(contents(block_file(name)), first + second + std::string(mb / 2, '\0'));
  EXPECT_EQ(mode_of(block_file(name)), 0600u);
}

TEST_F(Block, CutOffStreamLeavesTheFile) {
  const auto name = name_of("disk");
  ASSERT_EQ(outcome(create_block(old_data, name, 1)), "ok");
  // A cut-off upload is no error of the writer, so the result is "ok" although the data is dropped
  // and the old file stays.
  EXPECT_EQ(outcome(to_block_as_is(1, mb, {Data{"new"}}, name, false)), "ok");
  expect_unchanged(name);
}

TEST_F(Block, StreamIsKeptOnlyOnceTheUploadIsKnownWhole) {
  const auto name = name_of("disk");
  ASSERT_EQ(outcome(create_block(old_data, name, 1)), "ok");
  auto stream = std::make_shared<Item_stream>(io_.get_executor());
  auto whole = std::make_shared<vmm_lwt::Promise<bool>>(io_.get_executor());
  // Empty until the writer finishes, which tells a writer that still waits from one that has
  // returned a result.
  std::optional<Result<void>> written;
  // Started on its own, not joined with the producer, so the test can look at the file between the
  // end of the stream and the verdict.
  asio::co_spawn(io_, stream_to_block(1, mb, stream, name, whole),
                 [&written](std::exception_ptr, Result<void> r) { written = std::move(r); });
  asio::co_spawn(io_, produce(stream, {Data{"new"}}), asio::detached);
  // Limited in time, because the writer is meant to be still waiting when this returns.
  io_.run_for(std::chrono::milliseconds(100));
  // The stream has ended; the upload's end is not known yet.
  EXPECT_FALSE(written.has_value());
  // The new data has been taken from the stream by now, but must not be visible under the block's
  // name.
  EXPECT_EQ(contents(block_file(name)), old_data + std::string(mb - old_data.size(), '\0'));
  whole->resolve(true);
  // A loop that has stopped or run out of work returns from run at once unless it is restarted.
  io_.restart();
  io_.run();
  EXPECT_EQ(written, Result<void>());
  EXPECT_EQ(contents(block_file(name)), "new" + std::string(mb - 3, '\0'));
  // Success leaves no temporary either; the block file is the only entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(block_dir()), fs::directory_iterator{}), 1);
}

TEST_F(Block, StreamOverTheLimitFailsLeavesTheFileAndIsDrained) {
  const auto name = name_of("disk");
  const std::string first = pattern(1000);
  // Items after the offending one must still be taken, or the producer
  // never finishes and the loop runs dry.
  const std::vector<Stream_item> items = {Data{first}, Data{"x"}, Data{"after"}, Data{"more"}, Data{"end"}};
  EXPECT_EQ(outcome(to_block(1, 1000, items, name)), "stream exceeds size");
  expect_unchanged(name);
  // One line for the whole stream: the drained items do not each report the error again.
  EXPECT_EQ(logged_, (std::vector<std::string>{"ERROR stream exceeds size"}));
}

TEST_F(Block, MalformedItemLeavesTheFileAndIsDrained) {
  // The empty message checks that the line is still logged, with nothing after the colon.
  for (const std::string message : {"bad header", ""}) {
    logged_.clear();
    const auto name = name_of(message.empty() ? "quiet" : "loud");
    const std::vector<Stream_item> items = {Data{"before"}, Malformed{message}, Data{"never"}, Malformed{"x"}};
    // The caller gets a general error; the item's own message goes to the log only, and the second
    // malformed item is not reported.
    EXPECT_EQ(outcome(to_block(1, mb, items, name)), "error writing to file descriptor");
    expect_unchanged(name);
    // expect_unchanged counts the entries in the directory, so this file must go before the next
    // round creates its own.
    fs::remove(block_file(name));
    EXPECT_EQ(logged_, (std::vector<std::string>{"ERROR error writing " + block_file(name) + ": " + message}));
  }
}

TEST_F(Block, UnopenableBlockFileFailsAndIsDrained) {
  const auto name = name_of("disk");  // the block directory does not exist
  // Uses to_block_as_is, since to_block would first create a block and with it the missing
  // directory.
  EXPECT_EQ(outcome(to_block_as_is(1, mb, {Data{"a"}, Data{"b"}, Data{"c"}}, name)), "error opening block device");
  // The line names the block file itself, even if the data is first written under another name.
  EXPECT_EQ(logged_, (std::vector<std::string>{"ERROR error opening " + block_file(name) +
                                               " for writing: No such file or directory"}));
}

TEST_F(Block, WriteErrorIsReported) {
  // Opening this device works, but each write to it fails for lack of space, so the error comes in
  // the middle of the stream.
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto stream = std::make_shared<Item_stream>(io_.get_executor());
  auto both = [](int f, std::shared_ptr<Item_stream> s) -> asio::awaitable<Result<void>> {
    std::vector<Stream_item> items = {Data{"a"}, Data{"b"}, Data{"c"}};
    // Ends only if the items after the failed write are taken as well.
    auto written = co_await (stream_to_fd(std::nullopt, f, s, "/dev/full") && produce(s, items));
    co_return written;
  };
  EXPECT_EQ(outcome(run_task(io_, both(fd, stream))), "error writing to file descriptor");
  EXPECT_EQ(logged_, (std::vector<std::string>{"ERROR error writing /dev/full: No space left on device"}));
  // stream_to_fd closes the descriptor even on failure, so its caller must not close it again.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed
}

TEST_F(Block, DumpReadsPiecesOfAtMost4096Bytes) {
  struct Case {
    std::size_t file;
    std::int64_t size;  // as given to the dump
    std::vector<std::size_t> pieces;
  };
  // 10000 bytes make two pieces of 4096 and one of 1808. The dump stops at the given size or at
  // the end of the file, whichever comes first: 5000 bytes with a size of 9000 end in a piece of
  // 904, without an error.
  const std::vector<Case> cases = {
      {10000, 10000, {4096, 4096, 1808}},
      {4096, 4096, {4096}},
      {0, 0, {}},               // no empty piece: it would travel as an end marker
      {5000, 4096, {4096}},     // the size given, not the file's
      {5000, 9000, {4096, 904}},  // the file ends early
  };
  for (const auto& c : cases) {
    const std::string path = db_.file("dump");
    // The same path serves each case; opening it for writing empties it first, so nothing of a
    // longer file remains.
    write(path, pattern(c.file));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto dumped = dump(fd, c.size, path);
    EXPECT_EQ(outcome(dumped.result), "ok") << c.file;
    std::vector<std::size_t> sizes;
    std::string joined;
    for (const auto& piece : dumped.pieces) {
      sizes.push_back(piece.size());
      joined += piece;
    }
    EXPECT_EQ(sizes, c.pieces) << c.file;
    // Compares with as much of the file as was sent, since the dump may stop before the file's
    // end.
    EXPECT_EQ(joined, pattern(c.file).substr(0, joined.size()));
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << c.file;  // closed
  }
}

TEST_F(Block, DumpReadErrorEndsTheStream) {
  // A directory can be opened but not read, so the dump fails at its first read with a descriptor
  // that is valid.
  const int fd = ::open(db_.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The path given here need not match the descriptor; it appears in the log line.
  auto dumped = dump(fd, 10000, "dir");
  EXPECT_EQ(outcome(dumped.result), "streaming block device");
  // collect has returned, which shows that the dump ends the stream after an error and does not
  // leave its reader waiting.
  EXPECT_TRUE(dumped.pieces.empty());
  EXPECT_EQ(logged_, (std::vector<std::string>{"ERROR error streaming dir: Is a directory"}));
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST_F(Block, FindListsValidBlockFilesAndWarnsAboutOthers) {
  // Nothing has created the block directory yet. That is an error, not an empty list.
  EXPECT_EQ(find_block_devices().error(), block_dir() + ": No such file or directory");

  const std::string dir = block_dir();
  // Two valid files, then one of each kind to be skipped: 1.5 MB, no bytes, a name that does not
  // parse, and a directory. None of them may stop the listing.
  write(dir + "/:good", std::string(mb, 'g'));
  write(dir + "/a:b:two", std::string(2 * mb, 't'));
  write(dir + "/:half", std::string(mb + mb / 2, 'h'));
  write(dir + "/:empty", "");
  write(dir + "/not valid!", std::string(mb, 'n'));
  std::filesystem::create_directory(dir + "/:sub");

  auto found = find_block_devices();
  ASSERT_TRUE(found) << found.error();
  // A directory is listed in no fixed order, so the results are sorted before the comparison, as
  // are the log lines below.
  std::sort(found->begin(), found->end(),
            [](const auto& x, const auto& y) { return x.first.to_string() < y.first.to_string(); });
  // Sizes come back in megabytes, and a name is read from the file's name alone: "a:b:two" is one
  // file, not a nested directory.
  const std::vector<std::pair<vmm_core::Name, std::int64_t>> expected = {{name_of(":good"), 1},
                                                                         {name_of("a:b:two"), 2}};
  EXPECT_EQ(*found, expected);

  const std::string unaligned = "size is either 0 or not MB aligned";
  std::sort(logged_.begin(), logged_.end());
  // One warning for each skipped entry and none for the valid ones. A directory is reported as
  // missing, in line with how open_block_fd treats it.
  EXPECT_EQ(logged_, (std::vector<std::string>{
                         "WARNING file " + dir + "/:empty size error: " + unaligned,
                         "WARNING file " + dir + "/:half size error: " + unaligned,
                         "WARNING file " + dir + "/:sub doesn't exist, but was listed",
                         "WARNING file " + dir + "/not valid! name error: " +
                             vmm_core::Name::of_string("not valid!").error(),
                     }));
}

}  // namespace
}  // namespace vmm_unix
