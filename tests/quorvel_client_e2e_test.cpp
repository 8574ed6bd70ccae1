// Runs the built quorvel-client against the built quorveld and
// quorvel-console, in private temporary and database directories and a
// private network namespace with the bridge "service", with the stand-in
// tender as the database directory's solo5-hvt, and checks what the client
// prints, writes and exits with.

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "dispatch.hpp"
#include "support/daemons.hpp"
#include "support/files.hpp"
#include "support/hex.hpp"
#include "support/http_repository.hpp"
#include "support/netns.hpp"
#include "support/solo5_image.hpp"
#include "timestamp.hpp"

namespace {

namespace fs = std::filesystem;

const std::string client_program = QUORVEL_CLIENT;
const std::string daemon_program = QUORVELD;
const std::string console_program = QUORVEL_CONSOLE;
const std::string endpoint_program = QUORVEL_TLS_ENDPOINT;
const std::string tender_program = std::string(QUORVEL_TEST_TOOLS) + "/solo5_tender";
using test_support::eventually;
using test_support::patience;
using test_support::Process;
using test_support::read_file;

// The initialiser runs during static initialisation, so the call is made before any test body
// starts a daemon or opens a port.
const auto* const namespace_environment = test_support::run_tests_in_private_network_namespace("service");

// The current time as the client writes its start time.
std::string now_rfc3339() { return rfc3339(timestamp_now()); }

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// An empty `status` compares unequal to every int, so a client that ran out of time fails a check
// such as `EXPECT_EQ(run.status, 0)` without a separate test for the timeout.
struct Client_run {
  std::optional<int> status;  // nothing when it ran on after the patience
  std::string output;         // standard output and error
};

using Runner = std::function<Client_run(const std::string &subcommand, std::vector<std::string> args)>;

// Gives each test its own console, daemon and image file, and helpers that run the client as a
// child process. `Daemon_pair` supplies the directories `tmp` and `db` and the two daemon
// processes. A client's output goes to a log file that is read back once the client has ended or,
// for subscriptions, while it runs.
class ClientE2eTest : public ::testing::Test, protected test_support::Daemon_pair {
 protected:
  ClientE2eTest() : Daemon_pair(console_program, daemon_program, tender_program) {}

  void SetUp() override {
    fs::create_directory(tmp.file("downloads"));
    test_support::Solo5_image image;
    // The manifest names one network and one block device, so a create from this image passes both
    // `--net` and `--block`. The update tests show an image with other devices being refused.
    image.devices = {test_support::net("service"), test_support::block("disk")};
    image_bytes = test_support::solo5_image(image);
    test_support::write_image_file(image_file(), image_bytes);

    // The console is started before the daemon. A fatal assertion leaves just this function, so a
    // derived SetUp that needs the daemons has to check for failure itself; the framework then
    // skips the test body.
    ASSERT_TRUE(start_console());
    ASSERT_TRUE(start_daemon());
    ASSERT_TRUE(daemon->running()) << "quorveld ended early";
  }

  void TearDown() override {
    // Both processes end before their logs are read, so the printed logs are complete.
    daemon.reset();
    console.reset();
    if (HasFailure())
      std::cerr << "daemon log:\n"
                << read_file(daemon_log()) << "console log:\n"
                << read_file(console_log());
  }

  std::string image_file() const { return tmp.file("image"); }
  std::string downloads() const { return tmp.file("downloads"); }

  // TMPDIR decides where the client puts the files it downloads. It is separate from the
  // `--tmpdir` option, which tells the client where to find the daemon, so the downloads directory
  // holds no sockets or logs.
  std::unique_ptr<Process> start_client(std::vector<std::string> args, const std::string &log) {
    return std::make_unique<Process>(client_program, std::move(args), log,
                                     std::vector<std::string>{"TMPDIR=" + downloads()});
  }

  // Runs the client with a daemon subcommand to its end, waiting at most
  // `wait`.
  Client_run client(const std::string &subcommand, std::vector<std::string> args,
                    std::chrono::seconds wait = patience) {
    // The subcommand and the daemon's directory go in front of the caller's arguments:
    // `client("info", {"--name", ":hello"})` runs `info --tmpdir <tmp> --name :hello`. A test that
    // needs another `--tmpdir` calls `client_with` directly.
    args.insert(args.begin(), {subcommand, "--tmpdir", tmp.str()});
    return client_with(std::move(args), wait);
  }

  // Runs the client with exactly `args` to its end.
  Client_run client_with(std::vector<std::string> args, std::chrono::seconds wait = patience) {
    // The counter is raised before use, giving client.1.log, client.2.log and so on.
    // `subscription` draws from the same counter, so two runs in one test do not share a log.
    const std::string log = tmp.file("client." + std::to_string(++runs) + ".log");
    auto process = start_client(std::move(args), log);
    // The status is taken before `stop`, so it is the client's own exit or nothing after a
    // timeout. Stopping before the log is read keeps a client that overran from still writing to
    // it.
    Client_run run{process->wait_exit(wait), ""};
    process->stop();
    run.output = read_file(log);
    return run;
  }

  // Runs a subscription until its output holds `expected`, then ends it.
  std::string subscription(const std::string &subcommand, std::vector<std::string> args,
                           const std::vector<std::string> &expected) {
    args.insert(args.begin(), {subcommand, "--tmpdir", tmp.str()});
    const std::string log = tmp.file("client." + std::to_string(++runs) + ".log");
    auto process = start_client(std::move(args), log);
    // The result of the wait is not checked here: after a timeout the output simply lacks a part,
    // and the caller's checks on the returned text report it. The log is read again after `stop`
    // to pick up what arrived since the last poll.
    eventually([&] {
      const std::string output = read_file(log);
      for (const std::string &part : expected)
        if (!contains(output, part)) return false;
      return true;
    });
    process->stop();
    return read_file(log);
  }

  // The order of directory entries is unspecified, so callers clear earlier downloads where there
  // were some and assert that exactly one file is left before they use `files[0]`.
  std::vector<fs::path> downloaded() const {
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(downloads())) files.push_back(entry.path());
    return files;
  }

  // Fills the device :disk of 1 MB, then fails to read a new content for it
  // at compression levels 0 and 9: the device keeps what it held.
  void failed_upload_read_keeps_the_device(const Runner &run_client) {
    // 1 << 20 bytes fill the 1 MB device to its end, so the dump can be compared whole. The
    // pattern repeats every 251 bytes (index 1 gives 13, index 20 gives 260 % 251 = 9), which does
    // not line up with power-of-two pieces, so a shifted or swapped piece shows.
    std::string data(1 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 % 251);
    test_support::write_image_file(tmp.file("data"), data);
    // On Linux a directory can be opened for reading but reading from it fails. That puts the
    // failure after the upload has begun, and it works for root too, whom file permissions would
    // not stop.
    fs::create_directory(tmp.file("unreadable"));
    ASSERT_EQ(client("create-block", {":disk", "1"}).status, 0);
    // The uploads go through `run_client`, the path under test. Creating and dumping the device
    // use the local client, so the check of its content does not depend on that path.
    Client_run run = run_client("set-block", {":disk", tmp.file("data")});
    ASSERT_EQ(run.status, 0) << run.output;
    for (const std::string level : {"0", "9"}) {
      run = run_client("set-block", {"--compression-level", level, ":disk", tmp.file("unreadable")});
      // The client has to report the failure in both its status and its text; a "success" in the
      // output would mean that the daemon took the broken upload as complete.
      EXPECT_EQ(run.status, 125) << run.output;
      EXPECT_TRUE(contains(run.output, "upload incomplete: streaming block device")) << run.output;
      EXPECT_FALSE(contains(run.output, "success")) << run.output;

      // Without this the second round would find the first round's dump as well and fail the size
      // check.
      for (const fs::path &file : downloaded()) fs::remove(file);
      run = client("dump-block", {":disk"});
      ASSERT_EQ(run.status, 0) << run.output;
      const auto files = downloaded();
      ASSERT_EQ(files.size(), 1u);
      // Comparing inside EXPECT_TRUE makes a mismatch print the compression level and not a
      // megabyte of binary data.
      EXPECT_TRUE(read_file(files[0]) == data) << level;
    }
  }

  // The exact bytes of the image file, kept for comparing downloads and for computing the digest
  // under which the repository is asked.
  std::string image_bytes;
  int runs = 0;
};

TEST_F(ClientE2eTest, CreateInfoConsoleGetAndDestroy) {
  ASSERT_EQ(client("create-block", {":disk", "1"}).status, 0);
  Client_run run = client("create", {"--net", "service", "--block", "disk", "--arg", "lines=3", "--arg", "run", "--mem",
                                     "24", ":hello", image_file()});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "host [unikernel: :hello]: success: created unikernel")) << run.output;

  run = client("info", {});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "[unikernel: :hello]: typ solo5")) << run.output;
  EXPECT_TRUE(contains(run.output, "24 MB memory")) << run.output;
  EXPECT_TRUE(contains(run.output, "bridge service -> service")) << run.output;

  // The whole history first, which also makes sure every line is in it
  // before the count is tried.
  const std::vector<std::string> lines{"line 1", "line 2", "line 3"};
  std::string output = subscription("console", {"--since", "2000-01-01T00:00:00.500Z", ":hello"}, lines);
  EXPECT_TRUE(contains(output, "host [unikernel: :hello]: success: subscribed")) << output;
  for (const std::string &line : lines) EXPECT_TRUE(contains(output, ": " + line + "\n")) << output;
  EXPECT_TRUE(contains(output, "Solo5: stand-in solo5-hvt, memory 24 MB")) << output;
  // Only the last two lines: the tender's own lines and "line 1" came
  // before them.
  output = subscription("console", {"--count", "2", ":hello"}, {"line 2", "line 3"});
  EXPECT_TRUE(contains(output, "line 2") && contains(output, "line 3")) << output;
  EXPECT_FALSE(contains(output, "line 1")) << output;
  EXPECT_FALSE(contains(output, "Solo5: stand-in")) << output;

  // Downloads, plain and compressed, hold the image as it was created and
  // are named after the unikernel and the client's start time.
  for (const std::string level : {"0", "1"}) {
    for (const fs::path &file : downloaded()) fs::remove(file);
    // The two times bracket the client's start. The client stamps the file name in whole seconds,
    // so equality is allowed on both sides.
    const std::string before = now_rfc3339();
    run = client("get", {"--compression-level", level, ":hello"});
    const std::string after = now_rfc3339();
    EXPECT_EQ(run.status, 0) << run.output;
    const auto files = downloaded();
    ASSERT_EQ(files.size(), 1u) << level;
    const std::string name = files[0].filename();
    ASSERT_TRUE(std::regex_match(name, std::regex(R"(:hello\.\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d-00:00)"))) << name;
    // Drops the seven characters ":hello." and leaves the timestamp. Since the fields have fixed
    // widths and the offset is the same throughout, comparing the strings orders them by time.
    const std::string started = name.substr(std::string(":hello.").size());
    EXPECT_LE(before, started);
    EXPECT_LE(started, after);
    EXPECT_TRUE(contains(run.output, "dumped image to " + files[0].string())) << run.output;
    EXPECT_TRUE(read_file(files[0]) == image_bytes) << level;
  }

  run = client("destroy", {":hello"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "host [unikernel: :hello]: success: destroyed unikernel")) << run.output;
  // Asking for a name that is gone is not an error: the client still exits with 0 and the listing
  // is empty. Destroying an unknown name, in contrast, fails with 117.
  run = client("info", {"--name", ":hello"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_FALSE(contains(run.output, "typ solo5")) << run.output;
  run = client("destroy", {":never"});
  EXPECT_EQ(run.status, 117) << run.output;
  EXPECT_TRUE(contains(run.output, "host [unikernel: :never]: command failed destroy: not found")) << run.output;
}

TEST_F(ClientE2eTest, SimultaneousClientsAreAllAnswered) {
  test_support::Solo5_image image;
  // With no block device in the manifest, the twelve unikernels can share one image file without a
  // device having to be made for each.
  image.devices = {test_support::net("service")};
  const std::string net_only = tmp.file("net-only");
  test_support::write_image_file(net_only, test_support::solo5_image(image));

  // Every client starts before the first has its reply; while quorveld
  // creates a unikernel it accepts nobody.
  std::vector<std::pair<std::unique_ptr<Process>, std::string>> clients;
  // `start_client` does not wait, so the loop launches the processes one after another without
  // reading a reply. It also leaves the log name to the caller, hence the index in each name.
  for (int i = 0; i < 12; ++i) {
    const std::string log = tmp.file("create." + std::to_string(i) + ".log");
    clients.emplace_back(start_client({"create", "--tmpdir", tmp.str(), "--net", "service", "--arg", "run",
                                       ":many" + std::to_string(i), net_only},
                                      log),
                         log);
  }
  for (int i = 0; i < 50; ++i) {
    const std::string log = tmp.file("info." + std::to_string(i) + ".log");
    clients.emplace_back(start_client({"info", "--tmpdir", tmp.str()}, log), log);
  }
  // What counts is that every client is answered, not how soon: 62 clients
  // and 12 tenders starting at once under the sanitizers take half a minute
  // on a busy 2-core machine. One deadline for all, far beyond that, which
  // only a client left waiting reaches.
  const auto deadline = std::chrono::steady_clock::now() + 6 * test_support::patience;
  for (auto &[process, log] : clients) {
    // Rounding up keeps a remainder of 0.3 s as a wait of 1 s instead of cutting it to 0. Once the
    // deadline has passed the difference is negative, and `max` turns it into 0.
    const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    EXPECT_EQ(process->wait_exit(std::max(left, std::chrono::seconds(0))), 0) << log << ":\n" << read_file(log);
  }

  const Client_run run = client("info", {});
  // The closing bracket is part of the searched text, so ":many1" is not found through ":many10"
  // or ":many11".
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(contains(run.output, "[unikernel: :many" + std::to_string(i) + "]: typ solo5"));
}

TEST_F(ClientE2eTest, PolicyRefusalAndTheStateFile) {
  // The limit of one unikernel under "a" is the one this test runs into; the 64 MB of memory and
  // 10 MB of block storage leave room, so the second create is refused for its count.
  Client_run run = client("add-policy", {"--mem", "64", "--cpu", "0", "--bridge", "service", "--size", "10", "a", "1"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "success: added policy")) << run.output;
  ASSERT_EQ(client("create-block", {"a:disk", "1"}).status, 0);
  const std::vector<std::string> create_args{"--net", "service", "--block", "disk", "--arg", "run"};
  // `create_args` stays unchanged because each create appends its own name and image to a copy.
  std::vector<std::string> args = create_args;
  args.insert(args.end(), {"a:one", image_file()});
  run = client("create", args);
  ASSERT_EQ(run.status, 0) << run.output;

  args = create_args;
  args.insert(args.end(), {"a:two", image_file()});
  run = client("create", args);
  EXPECT_EQ(run.status, 117) << run.output;
  EXPECT_TRUE(contains(run.output, "host [unikernel: a:two]: command failed")) << run.output;
  EXPECT_TRUE(contains(run.output, "maximum amount of unikernels (1) reached")) << run.output;

  // Reads the state file directly, without asking the daemon. That "a:two" is missing shows that
  // the refused create left nothing in the persisted state either.
  run = client_with({"inspect-dump", "--dbdir", db.str()});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "parsed 1 unikernels:")) << run.output;
  EXPECT_TRUE(contains(run.output, "[unikernel: a:one]")) << run.output;
  EXPECT_FALSE(contains(run.output, "a:two")) << run.output;
  // The daemon's root policy beside the one added.
  EXPECT_TRUE(contains(run.output, "parsed 2 policies:")) << run.output;
  // The numbers repeat the `add-policy` arguments in another order: 1 unikernel, CPU id 0, 64 MB
  // memory, 10 MB block. The policy belongs to the path itself, so its name ends in a colon with
  // no label after it.
  EXPECT_TRUE(contains(run.output,
                       "[unikernel: a:]: policy: 1 unikernels 0 CPUids 64 "
                       "MB memory 10 MB block, bridges: service\n"))
      << run.output;

  // Without a daemon to talk to.
  fs::create_directory(tmp.file("elsewhere"));
  // `client_with` is used because `client` would put in the directory where the daemon does
  // listen.
  run = client_with({"info", "--tmpdir", tmp.file("elsewhere")});
  EXPECT_EQ(run.status, 122) << run.output;
  EXPECT_TRUE(contains(run.output, "couldn't connect to")) << run.output;
}

// The listings, a restart, the inactive consoles and an image extracted
// from the state file that quorveld wrote.
TEST_F(ClientE2eTest, ListingsRestartInactiveConsolesAndExtract) {
  Client_run run = client("add-policy", {"--mem", "64", "--cpu", "0", "--bridge", "service", "--size", "10", "a", "2"});
  ASSERT_EQ(run.status, 0) << run.output;
  run = client("policy", {"--path", "a"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "host [unikernel: a:]: [unikernel: :]: policy: 2 unikernels 0 CPUids 64 MB memory"))
      << run.output;

  ASSERT_EQ(client("create-block", {"a:disk", "1"}).status, 0);
  run = client("block", {});
  EXPECT_EQ(run.status, 0) << run.output;
  // The device is listed as inactive because no unikernel has been created with it yet.
  EXPECT_TRUE(contains(run.output, "block [unikernel: a:disk] size 1 MB active false")) << run.output;

  run = client("create", {"--net", "service", "--block", "disk", "--arg", "run", "a:u", image_file()});
  ASSERT_EQ(run.status, 0) << run.output;
  // A restart is answered like a create, which is why the same success text is expected here.
  run = client("restart", {"a:u"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "host [unikernel: a:u]: success: created unikernel")) << run.output;

  // The image and arguments come from the state file, so this also checks that what the daemon
  // wrote can be read by the client. "argv run" is the `--arg run` of the create, still there
  // after the restart.
  run = client_with({"extract-dump", "--dbdir", db.str(), "a:u"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "argv run")) << run.output;
  const auto files = downloaded();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(contains(run.output, "dumped image to " + files[0].string())) << run.output;
  EXPECT_TRUE(read_file(files[0]) == image_bytes);

  ASSERT_EQ(client("destroy", {"a:u"}).status, 0);
  // The console may become inactive some time after the destroy was answered, so the listing is
  // polled. Each poll runs a new client.
  ASSERT_TRUE(eventually([this] { return contains(client("inactive-consoles", {}).output, "[unikernel: a:u]"); }));
  run = client("remove-policy", {"--path", "a"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "success: removed policy")) << run.output;
  run = client("policy", {});
  EXPECT_FALSE(contains(run.output, "[unikernel: a:]")) << run.output;
}

// A device of 256 MB, filled with all but its last MB: the upload and the
// dump stream in bounded pieces, and the rest of the device stays zero.
TEST_F(ClientE2eTest, BlockUploadAndDumpKeepTheBytes) {
  // The device holds 268,435,456 bytes and the upload 267,386,880, which leaves exactly 1 MB
  // untouched. The operand is widened to size_t before the shift, as the sizes compared below are.
  constexpr std::size_t device_bytes = std::size_t{256} << 20;
  // The fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937_64 random(42);
  std::string data(device_bytes - (1 << 20), '\0');
  // Half random, half a pattern: the compressed transfer shrinks one part
  // and not the other.
  for (std::size_t i = 0; i < data.size() / 2; i += 8) {
    const std::uint64_t bits = random();
    // Half of the data is 133,693,440 bytes, a multiple of 8, so the last copy ends exactly at the
    // half and does not reach into the pattern. After a change of the size this has to hold again.
    std::memcpy(&data[i], &bits, 8);
  }
  // Yields the letters 'a' to 'g'. None of them is a zero byte, so this part stays distinct from
  // the untouched end of the device.
  for (std::size_t i = data.size() / 2; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 7);
  test_support::write_image_file(tmp.file("data"), data);

  // Moving 256 MB takes a while in a sanitizer build on a busy machine.
  constexpr std::chrono::seconds transfer_wait{600};
  // Level 0 covers the plain transfer and level 1 the compressed one, in both directions. Each
  // level gets its own new device, so the second round cannot pass on bytes left by the first.
  for (const std::string level : {"0", "1"}) {
    const std::string name = ":disk" + level;
    ASSERT_EQ(client("create-block", {name, "256"}).status, 0) << level;
    Client_run run = client("set-block", {"--compression-level", level, name, tmp.file("data")}, transfer_wait);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(contains(run.output, "success: set block device")) << run.output;

    for (const fs::path &file : downloaded()) fs::remove(file);
    run = client("dump-block", {"--compression-level", level, name}, transfer_wait);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(contains(run.output, std::string("block device compressed ") + (level == "0" ? "false" : "true")))
        << run.output;
    const auto files = downloaded();
    ASSERT_EQ(files.size(), 1u) << level;
    EXPECT_TRUE(contains(run.output, "dumped to " + files[0].string())) << run.output;
    const std::string dumped = read_file(files[0]);
    // A dump covers the whole device, not the length of the upload. Asserting the size first also
    // keeps the positions used in the next two checks within the string.
    ASSERT_EQ(dumped.size(), device_bytes) << level;
    EXPECT_TRUE(dumped.compare(0, data.size(), data) == 0) << level;
    // Searches from the end of the uploaded data for a byte other than zero; `npos` means that the
    // remaining 1 MB is zero throughout.
    EXPECT_EQ(dumped.find_first_not_of('\0', data.size()), std::string::npos) << level;
    // The dump and the device are removed in each round, so the second level does not need another
    // 512 MB on top of the first.
    fs::remove(files[0]);
    ASSERT_EQ(client("destroy-block", {name}).status, 0) << level;
  }
}

TEST_F(ClientE2eTest, FailedUploadReadKeepsTheDevice) {
  // The lambda is needed because `client` is a member with a third, defaulted parameter, while a
  // Runner takes just the subcommand and the arguments.
  failed_upload_read_keeps_the_device(
      [this](const std::string &subcommand, std::vector<std::string> args) { return client(subcommand, args); });
}

// Updates of the unikernel :web, running the image of build 1 of the job
// web, from a repository stand-in.
class ClientUpdateE2eTest : public ClientE2eTest {
 protected:
  void SetUp() override {
    ClientE2eTest::SetUp();
    ASSERT_EQ(client("create-block", {":disk", "1"}).status, 0);
    // `--no-add-name` sets a value that the state file shows as "add_name false", so a test can
    // see what an update does to it.
    const Client_run run = client("create", {"--no-add-name", "--net", "service", "--block", "disk", "--arg", "run",
                                             ":web", image_file()});
    ASSERT_EQ(run.status, 0) << run.output;
    // The client finds the running build by the image's digest and the newest build through
    // "latest"; the numbers 1 and 2 in these redirections end up in the compare address. The
    // binary of build 2 is not set up here, so a test that downloads it calls `latest_image`
    // first.
    repository.answer("/hash?sha256=" + test_support::sha256_hex(image_bytes), test_support::redirect(302, "/job/web/build/1"));
    repository.answer("/job/web/build/latest", test_support::redirect(302, "/job/web/build/2"));
  }

  // The repository serves `image` as build 2, through a redirection.
  void latest_image(const std::string &image) {
    // An answer given later for the same path takes the place of the earlier one, so tests call
    // this repeatedly to change what build 2 is.
    repository.answer("/job/web/build/2/main-binary", test_support::redirect(302, "/files/2"));
    repository.answer("/files/2", test_support::Http_answer{200, {}, image});
  }

  Client_run update(std::vector<std::string> args) {
    // `client` adds its own arguments in front, so the command becomes `update --tmpdir <tmp>
    // --http-host <url>` followed by the caller's arguments. Tests that need another host call
    // `client` directly.
    args.insert(args.begin(), {"--http-host", repository.url()});
    return client("update", std::move(args));
  }

  bool downloaded_image() const {
    // The list is held in a local variable because both iterators have to come from the same
    // container.
    const auto requests = repository.requests();
    return std::find(requests.begin(), requests.end(), "/job/web/build/2/main-binary") != requests.end();
  }

  test_support::Http_repository repository;
};

TEST_F(ClientUpdateE2eTest, UpToDateDryRunAndUpdate) {
  // The trailing slash is deliberate input: the redirection still has to be understood as build 1,
  // the one that is running.
  repository.answer("/job/web/build/latest", test_support::redirect(302, "/job/web/build/1/"));
  Client_run run = update({":web"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "already up to date")) << run.output;

  repository.answer("/job/web/build/latest", test_support::redirect(302, "/job/web/build/2"));
  run = update({"--dryrun", ":web"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "compare at " + repository.url() + "/compare/1/2")) << run.output;
  // The dry run may look up builds and print the comparison, but it must not fetch the image; the
  // requests the repository has seen show that.
  EXPECT_FALSE(downloaded_image());

  run = client_with({"inspect-dump", "--dbdir", db.str()});
  EXPECT_TRUE(contains(run.output, "add_name false")) << run.output;
  // Appended bytes change the digest but leave the image usable with the same devices, so the
  // update goes through.
  const std::string newer = image_bytes + "build 2";
  latest_image(newer);
  // Sent compressed; the daemon keeps the image as downloaded.
  run = update({"--compression-level", "9", ":web"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "compare at " + repository.url() + "/compare/1/2")) << run.output;
  EXPECT_TRUE(contains(run.output, "host [unikernel: :web]: success: created unikernel")) << run.output;

  run = client("info", {"--name", ":web"});
  // The digest is that of the uncompressed image, although it was sent compressed.
  EXPECT_TRUE(contains(run.output, "digest " + test_support::sha256_hex(newer))) << run.output;
  EXPECT_TRUE(contains(run.output, "bridge service -> service")) << run.output;
  run = client("get", {":web"});
  EXPECT_EQ(run.status, 0) << run.output;
  const auto files = downloaded();
  // Nothing was downloaded before in this test, so a single file also means that the update itself
  // left none in TMPDIR.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(read_file(files[0]) == newer);
  run = client_with({"inspect-dump", "--dbdir", db.str()});
  // The update does not carry over `--no-add-name`: the unikernel was created with false and is
  // now recorded with true.
  EXPECT_TRUE(contains(run.output, "add_name true")) << run.output;
}

TEST_F(ClientUpdateE2eTest, FailuresEndWithTheirStatus) {
  ASSERT_EQ(client("create-block", {":disk2", "1"}).status, 0);
  // `disk:disk2` connects the manifest's device "disk" to the block device :disk2, since :disk
  // already belongs to :web.
  Client_run run = client("create", {"--net", "service", "--block", "disk:disk2", "--arg", "run", ":other", image_file()});
  ASSERT_EQ(run.status, 0) << run.output;

  // The root name stands for no single unikernel. The empty request list shows that the client
  // gives up before it contacts the repository.
  run = update({":"});
  EXPECT_EQ(run.status, 121) << run.output;
  EXPECT_TRUE(contains(run.output, "unexpected reply: ")) << run.output;
  EXPECT_TRUE(repository.requests().empty());

  fs::create_directory(tmp.file("elsewhere"));
  // A missing daemon ends an update with 121, while `info` ends with 122 for the same cause.
  run = client_with({"update", "--tmpdir", tmp.file("elsewhere"), "--http-host", repository.url(), ":web"});
  EXPECT_EQ(run.status, 121) << run.output;
  EXPECT_TRUE(contains(run.output, "couldn't connect to")) << run.output;

  // The address is rejected as a command-line error. `client` is called directly because `update`
  // would pass a second `--http-host`.
  run = client("update", {"--http-host", "ftp://127.0.0.1", ":web"});
  EXPECT_EQ(run.status, 124) << run.output;
  EXPECT_TRUE(contains(run.output, "expected http[s]://hostname")) << run.output;

  run = update({"--dryrun", ":nosuch"});
  EXPECT_EQ(run.status, 121) << run.output;

  // Nothing is known about the digest (404).
  repository.answer("/hash?sha256=" + test_support::sha256_hex(image_bytes), test_support::Http_answer{404, {}, ""});
  run = update({":web"});
  EXPECT_EQ(run.status, 118) << run.output;
  EXPECT_TRUE(contains(run.output, "error in HTTP interaction: couldn't find the unikernel in the repository"))
      << run.output;
  // Restores the digest lookup; without it the updates below would stop at the 404 with status 118
  // and never reach the failures they are about.
  repository.answer("/hash?sha256=" + test_support::sha256_hex(image_bytes), test_support::redirect(302, "/job/web/build/1"));

  // This image lacks the block device that :web was created with. The client checks the downloaded
  // manifest itself and stops with 125, in contrast to the 117 of a refusal by the daemon.
  test_support::Solo5_image image;
  image.devices = {test_support::net("service")};
  latest_image(test_support::solo5_image(image));
  run = update({":web"});
  EXPECT_EQ(run.status, 125) << run.output;
  EXPECT_TRUE(contains(run.output, "manifest failed: ")) << run.output;

  // The daemon refuses an image for a tender it does not have.
  image.devices = {test_support::net("service"), test_support::block("disk")};
  image.target = test_support::solo5_spt;
  latest_image(test_support::solo5_image(image));
  run = update({":other"});
  EXPECT_EQ(run.status, 117) << run.output;
  EXPECT_TRUE(contains(run.output, "host [unikernel: :other]: command failed")) << run.output;

  // The daemon is gone by the time the new image is there.
  latest_image(image_bytes + "build 2");
  // The hook fires in the middle of the run: the client has already asked the daemon about :web
  // but has not yet sent the new image. This case has to stay last, because no daemon is left
  // after it.
  repository.on_request("/job/web/build/2/main-binary", [this] { daemon->stop(); });
  run = update({":web"});
  EXPECT_EQ(run.status, 117) << run.output;
  EXPECT_TRUE(contains(run.output, "received error from quorvel")) << run.output;
}

// An HTTPS repository, first with a certificate the host does not trust,
// then with the host trusting it: the download may not be redirected to
// plain HTTP.
TEST_F(ClientUpdateE2eTest, HttpsRepository) {
  const test_support::Tls_files files{tmp.file("repository.pem"), tmp.file("repository.key")};
  // The certificate is self-signed, so the same file can later serve as its own trust anchor. The
  // address is listed as an alternative name because the client connects to an IP address, not a
  // host name.
  const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                           "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " + files.key +
                           " -out " + files.certificate + " 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  test_support::Http_repository secure(files);
  secure.answer("/hash?sha256=" + test_support::sha256_hex(image_bytes), test_support::redirect(302, "/job/web/build/1"));
  secure.answer("/job/web/build/latest", test_support::redirect(302, "/job/web/build/2"));
  const std::string newer = image_bytes + "build 2";
  repository.answer("/files/2", test_support::Http_answer{200, {}, newer});
  // The binary is redirected to the plain HTTP repository, which does have it. A client that
  // followed the redirection would therefore succeed, and the test would notice.
  secure.answer("/job/web/build/2/main-binary", test_support::redirect(302, repository.url() + "/files/2"));

  Client_run run = client("update", {"--http-host", secure.url(), ":web"});
  EXPECT_EQ(run.status, 118) << run.output;
  EXPECT_TRUE(contains(run.output, "error in HTTP interaction: SSL certificate problem")) << run.output;
  // Verification fails during the handshake, before an HTTP request is sent.
  EXPECT_TRUE(secure.requests().empty());

  // The host's trust anchors, in this test's private mount namespace.
  const std::string anchors = "/etc/ssl/certs/ca-certificates.crt";
  // The bind mount covers the trust file with the test's certificate until the `umount` below.
  // Between the two stand just EXPECT checks, which do not leave the function, so a failed one
  // does not skip the unmount; an ASSERT added there would.
  ASSERT_EQ(::mount(files.certificate.c_str(), anchors.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  run = client("update", {"--http-host", secure.url(), ":web"});
  EXPECT_EQ(run.status, 118) << run.output;
  EXPECT_TRUE(contains(run.output, "error in HTTP interaction: refused a redirection from " + secure.url() +
                                       "/job/web/build/2/main-binary to another protocol"))
      << run.output;
  // The plain repository saw nothing, so the redirection was refused before it was followed and
  // not after the download.
  EXPECT_TRUE(repository.requests().empty());

  // The redirection now stays within HTTPS, which shows that it was the change of protocol that
  // was refused and not redirections as such.
  secure.answer("/job/web/build/2/main-binary", test_support::redirect(302, "/files/2"));
  secure.answer("/files/2", test_support::Http_answer{200, {}, newer});
  run = client("update", {"--http-host", secure.url(), ":web"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "success: created unikernel")) << run.output;
  ASSERT_EQ(::umount(anchors.c_str()), 0) << std::strerror(errno);
  run = client("info", {"--name", ":web"});
  EXPECT_TRUE(contains(run.output, "digest " + test_support::sha256_hex(newer))) << run.output;
}

// The same daemons behind the real quorvel-tls-endpoint, with a certificate
// authority and server certificate made by `quorvel-client generate`; the
// client runs daemon commands remotely.
class RemoteClientE2eTest : public ClientE2eTest {
 protected:
  // A fixed number is enough because the tests run in a private network namespace, where no
  // program of the host can hold the port.
  static constexpr int port = 14433;

  void SetUp() override {
    ClientE2eTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the setup would go on without running daemons.
    if (HasFatalFailure()) return;
    for (const std::string dir : {"ca", "other", "tenant"}) fs::create_directory(tmp.file(dir));
    // `generate` writes into the working directory, so each authority gets its own. The first
    // argument names the key file, giving ca.key and other.key, while the certificate is called
    // cacert.pem in both. The database "db" is needed again when requests are signed.
    ASSERT_EQ(in(ca(), {"generate", "ca", "db"}).status, 0);
    ASSERT_EQ(in(other(), {"generate", "other", "db"}).status, 0);
    endpoint = std::make_unique<Process>(
        endpoint_program,
        std::vector<std::string>{ca("cacert.pem"), ca("server.pem"), ca("server.key"), "--port", std::to_string(port),
                                 "--tmpdir", tmp.str()},
        endpoint_log());
    // The wait ends as soon as the endpoint has died too, instead of using up the whole patience.
    // The next assertion tells the two outcomes apart and prints the log.
    ASSERT_TRUE(eventually([&] { return accepts_tcp() || !endpoint->running(); }));
    ASSERT_TRUE(endpoint->running()) << read_file(endpoint_log());
  }

  void TearDown() override {
    // The endpoint ends before the daemons it forwards to, and its log is printed after it has
    // stopped writing.
    endpoint.reset();
    if (HasFailure()) std::cerr << "endpoint log:\n" << read_file(endpoint_log());
    ClientE2eTest::TearDown();
  }

  // Probes with a real `info` command and treats any status but 122, a failed connection, as proof
  // that the port is open. Even a failed authentication counts, since the client must have
  // connected to get that far.
  bool accepts_tcp() const {
    return in(tmp.str(), {"info", "-d", destination(), "--ca", ca("cacert.pem"), "--ca-key", ca("ca.key"),
                          "--server-ca", ca("cacert.pem")})
               .status != 122;
  }

  // Without an argument this is the directory itself, with a trailing slash. It serves as the
  // working directory for `in` and, in one test, as a certificate path that cannot be read.
  std::string ca(const std::string &file = "") const { return tmp.file("ca/" + file); }
  std::string other(const std::string &file = "") const { return tmp.file("other/" + file); }
  std::string tenant(const std::string &file = "") const { return tmp.file("tenant/" + file); }
  std::string endpoint_log() const { return tmp.file("endpoint.log"); }
  static std::string destination() { return "127.0.0.1:" + std::to_string(port); }

  // The client run with `args` in the directory `dir`.
  Client_run in(const std::string &dir, std::vector<std::string> args) const {
    // The shell takes "sh" as its own name and `dir` as $1; after the `shift`, "$@" is the client
    // with its arguments, passed on without another round of splitting. `exec` replaces the shell,
    // so the status and `stop` concern the client itself. A failed `cd` ends the run before the
    // client starts.
    args.insert(args.begin(), {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir, client_program});
    const std::string log = tmp.file("remote." + std::to_string(++remote_runs) + ".log");
    Process process("/bin/sh", std::move(args), log, {"TMPDIR=" + tmp.file("downloads")});
    Client_run run{process.wait_exit(), ""};
    process.stop();
    run.output = read_file(log);
    return run;
  }

  // A daemon subcommand through the endpoint, minted under the operator's
  // CA.
  Client_run remote(const std::string &subcommand, std::vector<std::string> args) {
    args.insert(args.begin(), {subcommand, "-d", destination(), "--ca", ca("cacert.pem"), "--ca-key", ca("ca.key"),
                               "--server-ca", ca("cacert.pem")});
    // The certificate paths are absolute, so the working directory matters just for files the
    // client writes beside them.
    return in(tmp.str(), std::move(args));
  }

  std::unique_ptr<Process> endpoint;
  // Mutable because `in` is const, as `accepts_tcp` needs it to be. Numbering the runs keeps their
  // logs apart.
  mutable int remote_runs = 0;
};

TEST_F(RemoteClientE2eTest, DaemonCommandsRunThroughTheEndpoint) {
  Client_run run = remote("info", {});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "no unikernels")) << run.output;

  ASSERT_EQ(remote("create-block", {":disk", "4"}).status, 0);
  // The image travels in the certificate, compressed at level 9 unless
  // asked otherwise.
  run = remote("create", {"--net", "service", "--block", "disk", "--arg", "lines=3", "--arg", "run", ":hello",
                          image_file()});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "success: created unikernel")) << run.output;
  // The local client asks the daemon directly, so the result does not rest on the endpoint's reply
  // alone.
  run = client("info", {});
  EXPECT_TRUE(contains(run.output, "[unikernel: :hello]: typ solo5")) << run.output;
  run = client_with({"inspect-dump", "--dbdir", db.str()});
  // The daemon records the image as compressed, the form in which it was sent.
  EXPECT_TRUE(contains(run.output, "[unikernel: :hello]: typ solo5 compression true")) << run.output;

  const std::vector<std::string> lines{"line 1", "line 2", "line 3"};
  const std::string log = tmp.file("remote-console.log");
  std::vector<std::string> args{"console", "-d", destination(), "--ca", ca("cacert.pem"), "--ca-key", ca("ca.key"),
                                "--server-ca", ca("cacert.pem"), "--since", "2000-01-01T00:00:00Z", ":hello"};
  // A console subscription does not end by itself, so it is started as a process here; `remote`
  // would sit out the whole patience waiting for its exit.
  Process console(client_program, args, log);
  EXPECT_TRUE(eventually([&] {
    const std::string output = read_file(log);
    return contains(output, "line 3");
  })) << read_file(log);
  console.stop();
  EXPECT_TRUE(contains(read_file(log), "line 1")) << read_file(log);
  ASSERT_EQ(remote("destroy", {":hello"}).status, 0);

  // A block upload and dump through the session.
  std::string data(3 << 20, '\0');
  // 3 MB for a device of 4 MB. The values repeat every 251 bytes, so pieces written in the wrong
  // place do not match.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  test_support::write_image_file(tmp.file("data"), data);
  run = remote("set-block", {":disk", tmp.file("data")});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "success: set block device")) << run.output;
  for (const fs::path &file : downloaded()) fs::remove(file);
  run = remote("dump-block", {":disk"});
  EXPECT_EQ(run.status, 0) << run.output;
  // No level was given, so this shows that a remote dump is compressed by default.
  EXPECT_TRUE(contains(run.output, "block device compressed true")) << run.output;
  const auto files = downloaded();
  ASSERT_EQ(files.size(), 1u);
  const std::string dumped = read_file(files[0]);
  // The dump has the size of the device, 4 MB, although 3 MB were uploaded; the comparison after
  // it covers the uploaded part.
  ASSERT_EQ(dumped.size(), std::size_t{4} << 20);
  EXPECT_EQ(dumped.compare(0, data.size(), data), 0);
}

TEST_F(RemoteClientE2eTest, FailedUploadReadKeepsTheDevice) {
  // The same steps as in the local test, with the uploads sent through the endpoint: a read
  // failure has to leave the device unchanged there too.
  failed_upload_read_keeps_the_device(
      [this](const std::string &subcommand, std::vector<std::string> args) { return remote(subcommand, args); });
}

// The endpoint refuses a request by closing the session without a reply:
// the command was not carried out.
TEST_F(RemoteClientE2eTest, ARefusedRequestIsACommunicationFailure) {
  // The first element of each entry is the subcommand and the rest are its arguments, which is how
  // the loop splits them for `remote`.
  const std::vector<std::vector<std::string>> refused{
      {"add-policy", "a", "1"},
      {"remove-policy", "--path", "a"},
      {"policy", "--path", "a:b"},
      {"stats-add", "--name", ":web", "1"},
      {"stats-remove", "--name", ":web"},
  };
  for (const auto &args : refused) {
    const Client_run run = remote(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
    EXPECT_EQ(run.status, 121) << args[0] << run.output;
    EXPECT_TRUE(contains(run.output, "the connection closed without a reply")) << args[0] << run.output;
  }
  // So does a command certificate that the endpoint refuses.
  ASSERT_EQ(in(tenant(), {"policy", "--csr", "--path", "a:b"}).status, 0);
  ASSERT_EQ(in(ca(), {"sign", "cacert.pem", "db", "ca.key", tenant("a:b.req")}).status, 0);
  const Client_run run =
      in(ca(), {"certificate", "-d", destination(), "--server-ca", "cacert.pem", "a:b.pem", tenant("a:b.key")});
  EXPECT_EQ(run.status, 121) << run.output;
  EXPECT_TRUE(contains(run.output, "the connection closed without a reply")) << run.output;
}

// An image of a few megabytes does not compress below what a handshake's
// default certificate limit takes; the endpoint takes it all the same.
TEST_F(RemoteClientE2eTest, ALargeImageTravelsInTheCertificate) {
  std::string large = image_bytes;
  std::mt19937_64 random(7);
  // 262,144 rounds of 8 bytes add 2 MB of random data, which compression cannot shrink. They
  // follow the real image, so its contents at the front stay as they were.
  for (std::size_t i = 0; i < (std::size_t{2} << 20); i += 8) {
    const std::uint64_t bits = random();
    large.append(reinterpret_cast<const char *>(&bits), 8);
  }
  test_support::write_image_file(tmp.file("large"), large);
  ASSERT_EQ(client("create-block", {":disk", "4"}).status, 0);
  Client_run run =
      remote("create", {"--net", "service", "--block", "disk", "--arg", "run", ":large", tmp.file("large")});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "success: created unikernel")) << run.output;
  run = client("get", {":large"});
  ASSERT_EQ(run.status, 0) << run.output;
  const auto files = downloaded();
  ASSERT_EQ(files.size(), 1u);
  // The success reply does not say that the bytes arrived intact, so the image is fetched back
  // through the local client and compared whole.
  EXPECT_TRUE(read_file(files[0]) == large);
}

TEST_F(RemoteClientE2eTest, ATenantSignedFromARequestActsUnderItsPath) {
  ASSERT_EQ(client("create-block", {":disk", "1"}).status, 0);
  // This unikernel lies outside the tenant's path. It has to exist for the later check that the
  // tenant's listing does not mention "operator" to mean anything.
  ASSERT_EQ(client("create", {"--net", "service", "--block", "disk", "--arg", "run", ":operator", image_file()}).status,
            0);
  // The tenant's block device, made by the operator under the same policy.
  ASSERT_EQ(client("add-policy", {"--mem", "64", "--bridge", "service", "--size", "10", "tenant", "2"}).status, 0);
  ASSERT_EQ(client("create-block", {"tenant:disk", "1"}).status, 0);
  // The tenant asks for a policy; the operator signs it into the tenant's CA.
  Client_run run = in(tenant(), {"add-policy", "--csr", "--mem", "64", "--bridge", "service", "--size", "10", "tenant", "2"});
  ASSERT_EQ(run.status, 0) << run.output;
  // The signed certificate appears in the authority's directory, where the command runs. The
  // rename puts it next to tenant.key, so the tenant can use the pair as its own authority from
  // its own directory.
  run = in(ca(), {"sign", "cacert.pem", "db", "ca.key", tenant("tenant.req")});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "signing policy add")) << run.output;
  fs::rename(ca("tenant.pem"), tenant("tenant.pem"));

  // A command certificate under the tenant's CA, run with `certificate`.
  ASSERT_EQ(in(tenant(), {"create", "--csr", "--net", "service", "--block", "disk", "--arg", "run", ":web",
                          image_file()})
                .status,
            0);
  // The tenant signs its own command with tenant.pem. The request names ":web", but the path comes
  // from the chain, so the daemon creates "tenant:web".
  ASSERT_EQ(in(tenant(), {"sign", "tenant.pem", "db", "tenant.key", "web.req"}).status, 0);
  run = in(tenant(), {"certificate", "-d", destination(), "--server-ca", ca("cacert.pem"), "web.pem", "web.key"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "[unikernel: tenant:web]: success: created unikernel")) << run.output;

  // Minted per run under the tenant's CA, it sees only its own.
  run = in(tenant(), {"info", "-d", destination(), "--ca", "tenant.pem", "--ca-key", "tenant.key", "--server-ca",
                      ca("cacert.pem")});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "web")) << run.output;
  EXPECT_FALSE(contains(run.output, "operator")) << run.output;
  run = client("info", {});
  // The operator sees the full name, which confirms where the tenant's unikernel was placed.
  EXPECT_TRUE(contains(run.output, "[unikernel: tenant:web]")) << run.output;
  // Beyond its policy the tenant's run stops before connecting.
  run = in(tenant(), {"create", "--mem", "128", "--net", "service", "--block", "disk", ":big", image_file(), "-d",
                      destination(), "--ca",
                      "tenant.pem", "--ca-key", "tenant.key", "--server-ca", ca("cacert.pem")});
  EXPECT_EQ(run.status, 124) << run.output;
  EXPECT_TRUE(contains(run.output, "couldn't generate certificate chain")) << run.output;
}

TEST_F(RemoteClientE2eTest, ExitCodesOfTheConnection) {
  // Trusted locally, unknown to the endpoint: refused after the handshake.
  test_support::write_image_file(tmp.file("both.pem"), read_file(other("cacert.pem")) + read_file(ca("cacert.pem")));
  // The first row fails locally because the foreign chain is not covered by the server CA; in the
  // second it is, so the endpoint is the one to refuse. The third shows that the combined file
  // works with the right authority. In the fourth the client does not trust the server. The last
  // two fail while the files are loaded: a key that does not belong to the certificate, and a key
  // file given as certificate.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string logged;
  } cases[] = {
      {{"--ca", other("cacert.pem"), "--ca-key", other("other.key"), "--server-ca", ca("cacert.pem")},
       116,
       "TLS validation error of provided certificate chain"},
      {{"--ca", other("cacert.pem"), "--ca-key", other("other.key"), "--server-ca", tmp.file("both.pem")},
       119,
       "local authentication failure TLS alert: "},
      {{"--ca", ca("cacert.pem"), "--ca-key", ca("ca.key"), "--server-ca", tmp.file("both.pem")}, 0, ""},
      {{"--ca", other("cacert.pem"), "--ca-key", other("other.key"), "--server-ca", other("cacert.pem")},
       120,
       "remote authentication failure TLS failure: "},
      {{"--ca", ca("cacert.pem"), "--ca-key", other("other.key"), "--server-ca", ca("cacert.pem")},
       124,
       "Public key of certificate doesn't match private key"},
      {{"--ca", ca("server.key"), "--ca-key", ca("ca.key"), "--server-ca", ca("cacert.pem")},
       124,
       "no certificate found in " + ca("server.key")},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args{"info", "-d", destination()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Client_run run = in(tmp.str(), args);
    EXPECT_EQ(run.status, c.status) << run.output;
    // An empty text is found in any output, so for the successful row the status is what counts.
    EXPECT_TRUE(contains(run.output, c.logged)) << run.output;
  }

  // With "-" as destination the client prints the chain it made instead of connecting. It ends
  // with 121, because there is no reply to give.
  Client_run run = in(tmp.str(), {"info", "-d", "-", "--ca", ca("cacert.pem"), "--ca-key", ca("ca.key"),
                                  "--server-ca", ca("cacert.pem")});
  EXPECT_EQ(run.status, 121) << run.output;
  EXPECT_TRUE(contains(run.output, "intermediate:\n-----BEGIN CERTIFICATE-----")) << run.output;
  EXPECT_TRUE(contains(run.output, "leaf:\n-----BEGIN CERTIFICATE-----")) << run.output;
  // Nothing in this private namespace listens on port 1, so the connection is refused at once.
  run = in(tmp.str(), {"info", "-d", "127.0.0.1:1", "--ca", ca("cacert.pem"), "--ca-key", ca("ca.key"), "--server-ca",
                       ca("cacert.pem")});
  EXPECT_EQ(run.status, 122) << run.output;
  EXPECT_TRUE(contains(run.output, "connect failed with")) << run.output;
  run = in(tmp.str(), {"info", "-d", destination(), "--ca", ca("cacert.pem"), "--ca-key", ca("ca.key"),
                       "--server-ca", tmp.file("missing.pem")});
  // A missing server CA file is caught as a command-line error, unlike the directory given below,
  // which exists but cannot be read as a file.
  EXPECT_EQ(run.status, 124) << run.output;
  // A server CA that cannot be read ends the program as an internal error.
  run = in(tmp.str(), {"info", "-d", destination(), "--ca", ca("cacert.pem"), "--ca-key", ca("ca.key"),
                       "--server-ca", ca()});
  EXPECT_EQ(run.status, 125) << run.output;
}

// Calls the library function in the test's own process, so results are compared as values and not
// as printed text.
TEST_F(RemoteClientE2eTest, OneJumpGivesTheSingleReplyLocallyAndRemotely) {
  namespace qc = quorvel_client;
  const vmm_commands::Command info = vmm_commands::Unikernel_cmd{vmm_commands::Unikernel_info{}};
  const qc::Crypto_options crypto{ca("cacert.pem"), ca("cacert.pem"), ca("ca.key")};
  // No unikernel has been created in this test, so the expected success carries an empty list.
  // Both ways of connecting have to give this same reply.
  const vmm_commands::Wire expected{vmm_commands::header(vmm_core::Name::root()),
                                    vmm_commands::Success{vmm_commands::Unikernel_info_reply{}}};
  EXPECT_EQ(qc::one_jump(qc::Local{}, info, vmm_core::Name::root(), crypto, tmp.str()), expected);
  EXPECT_EQ(qc::one_jump(qc::Remote{"127.0.0.1", port}, info, vmm_core::Name::root(), crypto, tmp.str()), expected);
  EXPECT_EQ(qc::one_jump(qc::Remote{"127.0.0.1", 1}, info, vmm_core::Name::root(), crypto, tmp.str()).error(),
            qc::One_jump_error{qc::Connect{qc::Exit_status::Connect_failed}});
  // The server CA is the right one, but the client's chain comes from the other authority. This
  // matches the first row of the exit code test: the chain is rejected locally.
  const qc::Crypto_options foreign{ca("cacert.pem"), other("cacert.pem"), other("other.key")};
  EXPECT_EQ(qc::one_jump(qc::Remote{"127.0.0.1", port}, info, vmm_core::Name::root(), foreign, tmp.str()).error(),
            qc::One_jump_error{qc::Connect{qc::Exit_status::Certificate_chain_failed}});
  // A remote command under a path other than the root is turned down with a message instead of an
  // exit status, so the error holds a string here.
  EXPECT_EQ(qc::one_jump(qc::Remote{"127.0.0.1", port}, info, *vmm_core::Name::of_string("a:b"), crypto, tmp.str())
                .error(),
            qc::One_jump_error{std::string("non-empty path")});
}

}  // namespace
