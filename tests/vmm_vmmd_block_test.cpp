/*
 * Drives the block device commands through handle_block_cmd: list, add, remove, set and dump, both
 * in the old form with the data inside the command and in the form that streams it. A test builds
 * a state, passes it with one command, and compares the outcome and the files in the block
 * directory. States are values: a successful outcome pairs the next state with the step to take,
 * so a test that wants to keep a change must carry that state on. For a streamed command the step
 * holds channels and a task; upload and download play the connection's part on the fixture's own
 * event loop.
 */
#include <random>

#include <asio/io_context.hpp>

#include "support/files.hpp"
#include "support/netns.hpp"
#include "support/small_fs.hpp"
#include "support/run_task.hpp"
#include "vmm_compress.hpp"
#include "vmm_vmmd.hpp"
#include "vmm_vmmd_fixture.hpp"

namespace vmmd_test {
namespace {

using vmm_commands::Success;
// Devices are sized in this unit: Block_add{10} makes a file of 10 * mb = 10485760 bytes.
constexpr std::int64_t mb = 1 << 20;

using test_support::read_file;

// Gives neighbouring 4096-byte pages different contents, so that a page lost, doubled or swapped
// with the next one shows up in a comparison. Byte 1 is 7; byte 4096 is (28672 + 1) & 0xff = 1,
// where i * 7 alone would give 0 again, as at the start of the first page.
std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  return data;
}

// Adds an event loop and the client's end of the streams to the common fixture. The helpers take a
// state by const reference and return a new one, so a test can branch several situations off the
// same state.
class BlockCommandTest : public VmmdTest {
 protected:
  // Only obtains the outcome. For a streamed command the caller must still move the data with
  // upload or download and, after an upload, apply the step's update to the state.
  Result<vmm_vmmd::Outcome> run(const Vmmd_state& state, const std::string& name, vmm_commands::Block_cmd cmd) {
    return vmm_vmmd::handle_block_cmd(io_.get_executor(), state, name_of(name), cmd);
  }
  // Registers a device of `size` MB and returns the state that holds it. A refused add is recorded
  // as a test failure and gives back the old state, so the caller never reads an empty outcome.
  Vmmd_state added(const Vmmd_state& state, const std::string& name, std::int64_t size) {
    auto outcome = run(state, name, vmm_commands::Block_add{size});
    EXPECT_TRUE(outcome.has_value()) << outcome.error();
    return outcome ? outcome->first : state;
  }
  // The device name is the file name as it stands, colons included: a:d is block/a:d. The path is
  // below db_, so a test that points the database directory elsewhere has to build its own.
  std::string file(const std::string& name) const { return db_.file("block/" + name); }

  // Uploads `chunks` through a Block_set and gives the writer's outcome.
  // Pushes `chunks`, then ends the upload as its end marker does, or as a
  // connection that ended without one when not `whole`.
  Result<void> upload(const vmm_vmmd::Recv_stream& step, std::vector<std::string> chunks, bool whole = true) {
    return test_support::run_task(io_, push_all(step, std::move(chunks), whole));
  }
  // Takes its arguments by value: the coroutine frame then owns them for as long as it is
  // suspended, whatever becomes of the caller's step.
  static asio::awaitable<Result<void>> push_all(vmm_vmmd::Recv_stream step, std::vector<std::string> chunks,
                                                bool whole) {
    for (auto& chunk : chunks) co_await step.push->push(std::move(chunk));
    co_await step.push->close();
    // The receiver knows how the upload ended only after the stream.
    step.whole->resolve(whole);
    // Waited for last: the writer can finish only once the stream is closed and `whole` is
    // resolved, so an earlier wait would leave both sides waiting for each other.
    Result<void> outcome = co_await step.writer.wait();
    co_return outcome;
  }

  // Takes a Block_dump's stream to its end: the pieces and the reader's outcome.
  std::pair<std::vector<std::string>, Result<void>> download(const vmm_vmmd::Send_stream& step) {
    return test_support::run_task(io_, take_all(step));
  }
  // Collects pieces until next() gives nothing, which marks the end of the stream. The pieces
  // alone do not tell a complete dump from a broken one, hence the reader's outcome beside them.
  static asio::awaitable<std::pair<std::vector<std::string>, Result<void>>> take_all(vmm_vmmd::Send_stream step) {
    std::vector<std::string> pieces;
    for (;;) {
      std::optional<std::string> piece = co_await step.stream->next();
      if (!piece) break;
      pieces.push_back(std::move(*piece));
    }
    auto outcome = co_await step.reader.wait();
    co_return std::pair{std::move(pieces), std::move(outcome)};
  }

  // The commands get this loop's executor, so their steps have to be run on it as well. As a
  // fixture member it outlives the steps held in a test body.
  asio::io_context io_;
};

TEST_F(BlockCommandTest, InfoListsBelowThePathOrTheOneName) {
  Vmmd_state state = added(Vmmd_state{}, "a:d", 1);
  state = added(state, "a:b:e", 2);
  state = added(state, "c:f", 3);
  // The configuration names the device d relative to the unikernel's own path, so a:u takes a:d
  // into use and the listing below must show true for it.
  state = running(state, "a:u", solo5_config(64, {}, {"d"}));

  auto path = run(state, "a:", vmm_commands::Block_info{});
  ASSERT_TRUE(path.has_value()) << path.error();
  // Names in a path listing are relative to the path asked for: a:d appears as d and a:b:e as b:e,
  // while c:f lies elsewhere and is left out. Size and use follow the name.
  EXPECT_EQ(reply(path), Success(vmm_commands::Block_devices{{{name_of("d"), 1, true}, {name_of("b:e"), 2, false}}}));
  auto one = run(state, "a:b:e", vmm_commands::Block_info{});
  // Asked for by its full name, a device is listed under that full name.
  EXPECT_EQ(reply(one), Success(vmm_commands::Block_devices{{{name_of("a:b:e"), 2, false}}}));
  auto missing = run(state, "a:nothing", vmm_commands::Block_info{});
  // An unknown name is a success with an empty list, unlike in the other commands, which answer
  // with an error.
  EXPECT_EQ(reply(missing), Success(vmm_commands::Block_devices{}));
}

TEST_F(BlockCommandTest, AddChecksNameAndPolicyAtTheBoundary) {
  Vmmd_state state;
  // Path a may hold 10 MB of block devices. Path n below gets a policy with no block amount, which
  // forbids devices there altogether.
  state.resources = *vmm_resources::insert_policy(state.resources, path_of("a"), policy(2, 512, 10));
  state.resources = *vmm_resources::insert_policy(state.resources, path_of("n"), policy(2, 512));
  // Uses the limit to the last megabyte: 10 of 10 MB is still accepted, so one more is the
  // smallest request that must fail.
  state = added(state, "a:d", 10);
  EXPECT_EQ(read_file(file("a:d")), std::string(10 * mb, '\0'));
  EXPECT_EQ(vmm_resources::find_block(state.resources, name_of("a:d")), (vmm_resources::Block_entry{10, false}));

  // The order of the checks shows in a:d: its name is taken and its policy is used up as well, and
  // the expected text is the one about the name. No policy covers z, so only its size can be at
  // fault.
  struct Case {
    std::string name;
    std::int64_t size;
    std::string expected;
  } cases[] = {
      {"a:e", 1, "block device policy limit of 10 MB (used 10 MB) would be exceeded by the request (1 MB)"},
      {"a:d", 1, "block device with same name already exists"},
      {"n:d", 1, "no block devices are allowed by policy"},
      {"z", 0, "size must be a positive number of MB, not 0"},
      {"z", -3, "size must be a positive number of MB, not -3"},
  };
  // The state is not carried on inside the loop, so each case meets the same devices and policies.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = run(state, c.name, vmm_commands::Block_add{c.size});
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), c.expected);
    // The old command, with or without data, checks the same before its data.
    for (const auto& data : {std::optional<std::string>{}, std::optional<std::string>{"x"}}) {
      auto old = run(state, c.name, vmm_commands::Old_block_add{c.size, false, data});
      ASSERT_FALSE(old.has_value());
      EXPECT_EQ(old.error(), c.expected);
    }
  }
  // A refusal must come before the file is made. The file of a:d is left out here because the
  // accepted add made it.
  EXPECT_FALSE(fs::exists(file("a:e")));
  EXPECT_FALSE(fs::exists(file("z")));
}

TEST_F(BlockCommandTest, RefusedAddLeavesTheNameFree) {
  Vmmd_state state;
  {
    // As a size beyond what the file system allows in one file.
    const test_support::File_size_limit limit(4 * mb);
    // 8 MB is twice the 4 MB limit, so this add passes the checks on name and size and fails only
    // when the file is made. The error names the file and gives the system's text.
    auto refused = run(state, "z:x", vmm_commands::Block_add{8});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), file("z:x") + ": File too large");
  }
  EXPECT_FALSE(fs::exists(file("z:x")));
  // Adds the same name again from the unchanged state, this time within reach of the file system;
  // a file left by the failed add would stand in its way.
  added(state, "z:x", 1);
  EXPECT_EQ(read_file(file("z:x")), std::string(mb, '\0'));
}

TEST_F(BlockCommandTest, RemoveRefusesAttachedDevicesAndToleratesAMissingFile) {
  Vmmd_state state = added(Vmmd_state{}, "a:d", 1);
  state = added(state, "a:gone", 1);
  state = running(state, "a:u", solo5_config(64, {}, {"d"}));

  // The use by a:u is checked before anything is deleted, so the refused remove leaves the file in
  // place.
  EXPECT_EQ(run(state, "a:d", vmm_commands::Block_remove{}).error(), "remove block: is in use");
  EXPECT_TRUE(fs::exists(file("a:d")));
  EXPECT_EQ(run(state, "a:x", vmm_commands::Block_remove{}).error(), "remove block: not found");

  // The file disappears without the state knowing. The remove must still succeed, since otherwise
  // the entry would stay registered with no way to drop it.
  fs::remove(file("a:gone"));
  auto removed = run(state, "a:gone", vmm_commands::Block_remove{});
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ(reply(removed), Success(vmm_commands::String{"removed block"}));
  EXPECT_EQ(vmm_resources::find_block(removed->first.resources, name_of("a:gone")), std::nullopt);
  // The state passed in still has the device: the command returned a changed copy and left its
  // argument alone.
  EXPECT_TRUE(vmm_resources::find_block(state.resources, name_of("a:gone")).has_value());
}

// The path-only name a: shares its key sequence with the device :a, which
// sits one level above the path.
TEST_F(BlockCommandTest, PathOnlyNameNeverReachesTheDeviceOneLevelUp) {
  Vmmd_state state = added(Vmmd_state{}, ":a", 1);
  state = added(state, "a:d", 2);
  // Marks the contents of :a, so that any write that reached it by mistake would be seen. The mark
  // is 10 bytes long, hence mb - 10 zeros after it.
  test_support::write_image_file(file(":a"), "operator's" + std::string(mb - 10, '\0'));
  // Block_info is not among these because a path is a proper argument for it; its listings are
  // checked at the end.
  const vmm_commands::Block_cmd commands[] = {
      vmm_commands::Block_remove{},        vmm_commands::Block_add{1},
      vmm_commands::Block_set{false},      vmm_commands::Block_dump{0},
      vmm_commands::Old_block_add{1, false, std::string("x")},
      vmm_commands::Old_block_set{false, "tenant's"},
      vmm_commands::Old_block_dump{0},
  };
  // There is a device :a one level above a: but none above b:, so equal errors show that the form
  // of the name decides and not what a lookup finds.
  for (const std::string name : {"a:", "b:"}) {
    for (const auto& command : commands) {
      SCOPED_TRACE(name + " " + vmm_commands::pp(vmm_commands::Command{command}));
      const auto refused = run(state, name, command);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error(), "path used instead of name");
    }
  }
  // One look after all 14 refusals, two names with seven commands each, since none of them may
  // have touched the file.
  EXPECT_EQ(read_file(file(":a")), "operator's" + std::string(mb - 10, '\0'));
  EXPECT_FALSE(fs::exists(file("a:")));
  EXPECT_FALSE(fs::exists(file("b:")));

  // A listing of the path holds what is below it, and not :a.
  EXPECT_EQ(reply(run(state, "a:", vmm_commands::Block_info{})),
            Success(vmm_commands::Block_devices{{{name_of("d"), 2, false}}}));
  // With :b as the only device the listing of b: must be empty; a lookup by key sequence alone
  // would have found :b.
  EXPECT_EQ(reply(run(added(Vmmd_state{}, ":b", 1), "b:", vmm_commands::Block_info{})),
            Success(vmm_commands::Block_devices{}));
}

TEST_F(BlockCommandTest, OldCommandsCarryTheDataAtTheDeviceSize) {
  Vmmd_state state;
  // Fills the 10 MB device exactly, so that a single byte more is the smallest excess.
  const std::string exact = pattern(10 * mb);
  EXPECT_EQ(run(state, "a:d", vmm_commands::Old_block_add{10, false, exact + "x"}).error(), "data exceeds block size");
  // The limit applies to the data after decompression: this inflates to 10485761 bytes for a
  // device of 10485760, however small the compressed form is.
  const std::string inflating = vmm_compress::compress(6, exact + "x");
  EXPECT_EQ(run(state, "a:d", vmm_commands::Old_block_add{10, true, inflating}).error(), "data exceeds block size");
  // Neither refused add may leave a file, or the add of the same name below would find it there.
  EXPECT_FALSE(fs::exists(file("a:d")));
  auto with_data = run(state, "a:d", vmm_commands::Old_block_add{10, false, exact});
  ASSERT_TRUE(with_data.has_value()) << with_data.error();
  EXPECT_EQ(reply(with_data), Success(vmm_commands::String{"added block device"}));
  EXPECT_EQ(read_file(file("a:d")), exact);
  state = with_data->first;

  // Compressed data shorter than the device is extended with zeros.
  auto compressed = run(state, "a:c", vmm_commands::Old_block_add{1, true, vmm_compress::compress(6, "hello")});
  ASSERT_TRUE(compressed.has_value()) << compressed.error();
  EXPECT_EQ(read_file(file("a:c")), "hello" + std::string(mb - 5, '\0'));
  state = compressed->first;

  // A set replaces the whole contents and not only the bytes given: after the 5 bytes of the new
  // data the rest of the device is zeros.
  auto set = run(state, "a:c", vmm_commands::Old_block_set{false, "again"});
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_EQ(reply(set), Success(vmm_commands::String{"set block device"}));
  EXPECT_EQ(read_file(file("a:c")), "again" + std::string(mb - 5, '\0'));
  // The device holds 1 MB, so mb + 1 bytes are one too many. Data given plain and data given
  // compressed are held to the same limit.
  EXPECT_EQ(run(state, "a:c", vmm_commands::Old_block_set{false, std::string(mb + 1, 'x')}).error(),
            "data exceeds block size");
  EXPECT_EQ(run(state, "a:c", vmm_commands::Old_block_set{true, vmm_compress::compress(6, std::string(mb + 1, 'x'))})
                .error(),
            "data exceeds block size");
  EXPECT_EQ(run(state, "a:none", vmm_commands::Old_block_set{false, "x"}).error(), "set block: not found");

  auto plain = run(state, "a:d", vmm_commands::Old_block_dump{0});
  EXPECT_EQ(reply(plain), Success(vmm_commands::Old_block_device_image{false, exact}));
  auto packed = run(state, "a:d", vmm_commands::Old_block_dump{6});
  const auto image = std::get<vmm_commands::Old_block_device_image>(reply(packed));
  EXPECT_TRUE(image.compressed);
  // Uncompressing with the device size as the limit proves that the image holds exactly the
  // device's contents.
  EXPECT_EQ(vmm_compress::uncompress(image.data, 10 * mb), Result<std::string>(exact));
  // Compression levels end at 9, so 10 is the first one refused at the upper end.
  EXPECT_EQ(run(state, "a:d", vmm_commands::Old_block_dump{10}).error(), "Invalid level of compression: 10");
  EXPECT_EQ(run(state, "a:none", vmm_commands::Old_block_dump{0}).error(), "dump block: not found");

  // Kept apart from `state`, in which a:c stays free. Both set and dump must refuse a device that
  // a unikernel may be writing to.
  const auto attached = running(state, "a:u", solo5_config(64, {}, {"c"}));
  EXPECT_EQ(run(attached, "a:c", vmm_commands::Old_block_set{false, "x"}).error(), "set block: is in use");
  EXPECT_EQ(run(attached, "a:c", vmm_commands::Old_block_dump{0}).error(), "dump block: is in use");
}

// Replacing the contents must not destroy them when there is no room for the new ones. Mounting
// the small file system needs privileges, so the test is skipped without them.
TEST_F(BlockCommandTest, OldSetOnAFullDiskKeepsTheOldContents) {
  if (!test_support::can_make_namespaces()) GTEST_SKIP() << "needs root";
  const test_support::Small_file_system disk(4 * mb);
  vmm_unix::set_dbdir(disk.str());
  // SetUp made the block directory only below db_, and the database directory has just been moved
  // to the small disk.
  fs::create_directory(disk.file("block"));
  auto state = added(Vmmd_state{}, "a:c", 1);
  ASSERT_TRUE(run(state, "a:c", vmm_commands::Old_block_set{false, "old"}).has_value());
  disk.fill();
  // More than deleting the old contents would free.
  const auto refused = run(state, "a:c", vmm_commands::Old_block_set{false, pattern(64 * 1024)});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), disk.file("block/a:c") + ": No space left on device");
  disk.free_up();
  const std::string kept = read_file(disk.file("block/a:c"));
  // The device has its full size and its old start, so the failed set neither cut the file short
  // nor wrote into it.
  EXPECT_EQ(kept.size(), static_cast<std::size_t>(mb));
  EXPECT_EQ(kept.substr(0, 3), "old");
  // No temporary is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(disk.file("block")), fs::directory_iterator{}), 1);
}

TEST_F(BlockCommandTest, BlockSetTakesUpToTheDeviceSize) {
  const Vmmd_state state = added(Vmmd_state{}, "a:d", 1);
  const std::string data = pattern(mb);

  auto exact = run(state, "a:d", vmm_commands::Block_set{false});
  ASSERT_TRUE(exact.has_value()) << exact.error();
  // Refers into `exact`, which therefore has to stay alive for as long as the step is used.
  const auto& step = std::get<vmm_vmmd::Recv_stream>(exact->second);
  EXPECT_EQ(step.reply, Success(vmm_commands::String{"set block device"}));
  // The two chunks, 1000 bytes and the rest, add up to exactly 1 MB. The split falls inside a
  // page, so the writer cannot count on aligned chunks.
  EXPECT_EQ(upload(step, {data.substr(0, 1000), data.substr(1000)}), Result<void>());
  EXPECT_EQ(read_file(file("a:d")), data);
  // While the upload runs, exact->first has the device marked as in use. The update takes that
  // mark off again, which makes the devices equal to those before the command.
  EXPECT_EQ(step.update(exact->first).value().resources.block_devices.all(), state.resources.block_devices.all());

  // A short upload leaves the rest of the device zero.
  auto short_set = run(state, "a:d", vmm_commands::Block_set{true});
  ASSERT_TRUE(short_set.has_value()) << short_set.error();
  const std::string packed = vmm_compress::compress(9, "short");
  // Cutting the compressed data after 3 bytes makes the writer carry its decompression over from
  // one chunk to the next.
  EXPECT_EQ(upload(std::get<vmm_vmmd::Recv_stream>(short_set->second), {packed.substr(0, 3), packed.substr(3)}),
            Result<void>());
  EXPECT_EQ(read_file(file("a:d")), "short" + std::string(mb - 5, '\0'));

  // One byte more than the device holds; the chunks after it are still
  // taken. Neither a refused upload nor an undecodable or cut-off one changes
  // the device, and none leaves a temporary file.
  auto over = run(state, "a:d", vmm_commands::Block_set{false});
  ASSERT_TRUE(over.has_value()) << over.error();
  // `data` fills the device to its last byte, so the single "x" is what exceeds it.
  EXPECT_EQ(upload(std::get<vmm_vmmd::Recv_stream>(over->second), {data, "x", "more", "and more"}),
            Result<void>(error("stream exceeds size")));
  auto garbled = run(state, "a:d", vmm_commands::Block_set{true});
  ASSERT_TRUE(garbled.has_value()) << garbled.error();
  // The first 3 bytes are the beginning of proper compressed data, so the bad bytes arrive in the
  // middle of a stream and not at its start.
  EXPECT_EQ(upload(std::get<vmm_vmmd::Recv_stream>(garbled->second), {packed.substr(0, 3), "not zlib"}),
            Result<void>(error("error writing to file descriptor")));
  // Cut off: the writer keeps nothing and leaves the report to the receiver.
  auto cut = run(state, "a:d", vmm_commands::Block_set{false});
  ASSERT_TRUE(cut.has_value()) << cut.error();
  EXPECT_EQ(upload(std::get<vmm_vmmd::Recv_stream>(cut->second), {"partial"}, false), Result<void>());
  // One check after three failed uploads: the device still holds what the last complete one wrote.
  EXPECT_EQ(read_file(file("a:d")), "short" + std::string(mb - 5, '\0'));
  EXPECT_EQ(std::distance(fs::directory_iterator(db_.file("block")), fs::directory_iterator{}), 1);

  const auto attached = running(state, "a:u", solo5_config(64, {}, {"d"}));
  const std::string before = read_file(file("a:d"));
  EXPECT_EQ(run(attached, "a:d", vmm_commands::Block_set{false}).error(), "set block: is in use");
  EXPECT_EQ(read_file(file("a:d")), before);
  EXPECT_EQ(run(state, "a:none", vmm_commands::Block_set{false}).error(), "set block: not found");
}

// An upload renames its data over the block file when it ends: until then
// nothing may remove the device, write it otherwise or hand it to a
// unikernel, whose tender would keep the replaced file.
TEST_F(BlockCommandTest, UploadHoldsItsDeviceUntilItEnds) {
  const Vmmd_state state = added(Vmmd_state{}, "a:d", 1);
  auto set = run(state, "a:d", vmm_commands::Block_set{false});
  ASSERT_TRUE(set.has_value()) << set.error();
  // The state in which the upload is under way. The command itself put the hold on the device into
  // it, before any data was sent.
  const Vmmd_state uploading = set->first;
  const auto& step = std::get<vmm_vmmd::Recv_stream>(set->second);

  // The listing shows the hold in the same way as the use by a unikernel, with true in the last
  // field.
  EXPECT_EQ(reply(run(uploading, "a:", vmm_commands::Block_info{})),
            Success(vmm_commands::Block_devices{{{name_of(":d"), 1, true}}}));
  const std::vector<std::pair<vmm_commands::Block_cmd, std::string>> refused{
      {vmm_commands::Block_remove{}, "remove block: is in use"},
      {vmm_commands::Block_set{false}, "set block: is in use"},
      {vmm_commands::Old_block_set{false, "other"}, "set block: is in use"},
      {vmm_commands::Block_dump{0}, "dump block: is in use"},
  };
  for (const auto& [cmd, failure] : refused) EXPECT_EQ(run(uploading, "a:d", cmd).error(), failure);
  // Creation refuses the device too, with its own text, though no unikernel has it.
  EXPECT_EQ(vmm_vmmd::handle_create(uploading, name_of("a:u"), true, solo5_config(64, {}, {"d"})).error(),
            "block device a:d already in use");

  const std::string data = pattern(3000);
  EXPECT_EQ(upload(step, {data}), Result<void>());
  // The hold goes away through the update and not through the end of the data: whoever runs the
  // step must apply this to the state, or the device stays in use.
  const auto ended = step.update(uploading);
  ASSERT_TRUE(ended.has_value()) << ended.error();
  EXPECT_EQ(ended->resources.block_devices.all(), state.resources.block_devices.all());
  EXPECT_EQ(read_file(file("a:d")).substr(0, data.size()), data);
  auto removed = run(*ended, "a:d", vmm_commands::Block_remove{});
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_FALSE(fs::exists(file("a:d")));
}

TEST_F(BlockCommandTest, BlockDumpStreamsTheFile) {
  Vmmd_state state = added(Vmmd_state{}, "a:d", 1);
  const std::string data = pattern(mb);
  // Written straight to the file and not through a command, so the dump has to read what is on
  // disk.
  test_support::write_image_file(file("a:d"), data);
  auto plain = run(state, "a:d", vmm_commands::Block_dump{0});
  ASSERT_TRUE(plain.has_value()) << plain.error();
  const auto& step = std::get<vmm_vmmd::Send_stream>(plain->second);
  EXPECT_EQ(step.reply, Success(vmm_commands::Block_device_image{false}));
  const auto [pieces, outcome] = download(step);
  EXPECT_EQ(outcome, Result<void>());
  std::string joined;
  for (const auto& piece : pieces) {
    // A dump comes in pieces of at most 4096 bytes, so the 1 MB device takes at least 256 of them
    // and is never handed over as a whole.
    EXPECT_LE(piece.size(), 4096u);
    joined += piece;
  }
  EXPECT_EQ(joined, data);

  auto packed = run(state, "a:d", vmm_commands::Block_dump{6});
  ASSERT_TRUE(packed.has_value()) << packed.error();
  const auto& packed_step = std::get<vmm_vmmd::Send_stream>(packed->second);
  EXPECT_EQ(packed_step.reply, Success(vmm_commands::Block_device_image{true}));
  const auto [packed_pieces, packed_outcome] = download(packed_step);
  EXPECT_EQ(packed_outcome, Result<void>());
  std::string compressed;
  // Pieces of a compressed dump can be cut anywhere and mean nothing alone; only all of them,
  // joined in order, can be uncompressed.
  for (const auto& piece : packed_pieces) compressed += piece;
  EXPECT_EQ(vmm_compress::uncompress(compressed, mb), Result<std::string>(data));

  // zlib itself takes -1 for its default level, but the command refuses it.
  EXPECT_EQ(run(state, "a:d", vmm_commands::Block_dump{-1}).error(), "Invalid level of compression: -1");
  EXPECT_EQ(run(state, "a:none", vmm_commands::Block_dump{0}).error(), "dump block: not found");
  const auto attached = running(state, "a:u", solo5_config(64, {}, {"d"}));
  EXPECT_EQ(run(attached, "a:d", vmm_commands::Block_dump{0}).error(), "dump block: is in use");
}

TEST_F(BlockCommandTest, CancelledDumpReportsCancelledAndStillEndsItsStream) {
  const Vmmd_state state = added(Vmmd_state{}, "a:d", 1);
  // Data that does not compress, so that the compressor has output long
  // before it has read the whole file.
  std::string data(mb, '\0');
  // A fixed seed gives the same bytes in every run.
  std::minstd_rand random(42);
  for (auto& byte : data) byte = static_cast<char>(random());
  test_support::write_image_file(file("a:d"), data);
  // Level 0 sends the file as it is and level 6 sends it through the compressor; both ways must
  // end properly after a cancel.
  for (const std::int64_t level : {0, 6}) {
    auto dump = run(state, "a:d", vmm_commands::Block_dump{level});
    ASSERT_TRUE(dump.has_value()) << dump.error();
    auto step = std::get<vmm_vmmd::Send_stream>(dump->second);
    // The receiver takes one piece and gives up, as after a failed write;
    // it takes the rest until the end, which must come although the file
    // was not read to its end.
    auto outcome = run_to_end(io_, [](vmm_vmmd::Send_stream s) -> asio::awaitable<Result<void>> {
      (void)co_await s.stream->next();
      // Cancels after one piece, with the end of the stream not yet taken, so the reader has to
      // stop by itself and still close the stream.
      s.reader.cancel();
      for (;;) {
        std::optional<std::string> rest = co_await s.stream->next();
        if (!rest) break;
      }
      // The outcome is read after the stream has ended, in the same order as in take_all.
      Result<void> outcome = co_await s.reader.wait();
      co_return outcome;
    }(step));
    // run_to_end gives up after 30 seconds and returns nothing, so a stream that is never closed
    // fails the test here and does not hang it.
    ASSERT_TRUE(outcome.has_value()) << "the stream of level " << level << " never ended";
    EXPECT_EQ(*outcome, Result<void>(error("cancelled"))) << level;
  }
}

}  // namespace
}  // namespace vmmd_test
