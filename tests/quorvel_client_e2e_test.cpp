// Runs the built quorvel-client against the built quorveld and
// quorvel-console, in private temporary and database directories and a
// private network namespace with the bridge "service", with the stand-in
// tender as the database directory's solo5-hvt, and checks what the client
// prints, writes and exits with.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "support/daemons.hpp"
#include "support/files.hpp"
#include "support/netns.hpp"
#include "support/solo5_image.hpp"
#include "timestamp.hpp"

namespace {

namespace fs = std::filesystem;

const std::string client_program = QUORVEL_CLIENT;
const std::string daemon_program = QUORVELD;
const std::string console_program = QUORVEL_CONSOLE;
const std::string tender_program = std::string(QUORVEL_TEST_TOOLS) + "/solo5_tender";
using test_support::eventually;
using test_support::patience;
using test_support::Process;
using test_support::read_file;

class Namespace_environment : public ::testing::Environment {
 public:
  void SetUp() override { test_support::enter_private_network_namespace_with_bridge("service"); }
};
const auto *const namespace_environment = ::testing::AddGlobalTestEnvironment(new Namespace_environment);

// The current time as the client writes its start time.
std::string now_rfc3339() { return rfc3339(std::chrono::system_clock::now()); }

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

struct Client_run {
  std::optional<int> status;  // nothing when it ran on after the patience
  std::string output;         // standard output and error
};

class ClientE2eTest : public ::testing::Test, protected test_support::Daemon_pair {
 protected:
  ClientE2eTest() : Daemon_pair(console_program, daemon_program, tender_program) {}

  void SetUp() override {
    fs::create_directory(tmp.file("downloads"));
    test_support::Solo5_image image;
    image.devices = {test_support::net("service"), test_support::block("disk")};
    image_bytes = test_support::solo5_image(image);
    test_support::write_image_file(image_file(), image_bytes);

    ASSERT_TRUE(start_console());
    ASSERT_TRUE(start_daemon());
    ASSERT_TRUE(daemon->running()) << "quorveld ended early";
  }

  void TearDown() override {
    daemon.reset();
    console.reset();
    if (HasFailure())
      std::cerr << "daemon log:\n"
                << read_file(daemon_log()) << "console log:\n"
                << read_file(console_log());
  }

  std::string image_file() const { return tmp.file("image"); }
  std::string downloads() const { return tmp.file("downloads"); }

  std::unique_ptr<Process> start_client(std::vector<std::string> args, const std::string &log) {
    return std::make_unique<Process>(client_program, std::move(args), log,
                                     std::vector<std::string>{"TMPDIR=" + downloads()});
  }

  // Runs the client with a daemon subcommand to its end, waiting at most
  // `wait`.
  Client_run client(const std::string &subcommand, std::vector<std::string> args,
                    std::chrono::seconds wait = patience) {
    args.insert(args.begin(), {subcommand, "--tmpdir", tmp.str()});
    return client_with(std::move(args), wait);
  }

  // Runs the client with exactly `args` to its end.
  Client_run client_with(std::vector<std::string> args, std::chrono::seconds wait = patience) {
    const std::string log = tmp.file("client." + std::to_string(++runs) + ".log");
    auto process = start_client(std::move(args), log);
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
    eventually([&] {
      const std::string output = read_file(log);
      for (const std::string &part : expected)
        if (!contains(output, part)) return false;
      return true;
    });
    process->stop();
    return read_file(log);
  }

  std::vector<fs::path> downloaded() const {
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(downloads())) files.push_back(entry.path());
    return files;
  }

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
    const std::string before = now_rfc3339();
    run = client("get", {"--compression-level", level, ":hello"});
    const std::string after = now_rfc3339();
    EXPECT_EQ(run.status, 0) << run.output;
    const auto files = downloaded();
    ASSERT_EQ(files.size(), 1u) << level;
    const std::string name = files[0].filename();
    ASSERT_TRUE(std::regex_match(name, std::regex(R"(:hello\.\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d-00:00)"))) << name;
    const std::string started = name.substr(std::string(":hello.").size());
    EXPECT_LE(before, started);
    EXPECT_LE(started, after);
    EXPECT_TRUE(contains(run.output, "dumped image to " + files[0].string())) << run.output;
    EXPECT_TRUE(read_file(files[0]) == image_bytes) << level;
  }

  run = client("destroy", {":hello"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "host [unikernel: :hello]: success: destroyed unikernel")) << run.output;
  run = client("info", {"--name", ":hello"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_FALSE(contains(run.output, "typ solo5")) << run.output;
  run = client("destroy", {":never"});
  EXPECT_EQ(run.status, 117) << run.output;
  EXPECT_TRUE(contains(run.output, "host [unikernel: :never]: command failed destroy: not found")) << run.output;
}

TEST_F(ClientE2eTest, PolicyRefusalAndTheStateFile) {
  Client_run run = client("add-policy", {"--mem", "64", "--cpu", "0", "--bridge", "service", "--size", "10", "a", "1"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "success: added policy")) << run.output;
  ASSERT_EQ(client("create-block", {"a:disk", "1"}).status, 0);
  const std::vector<std::string> create_args{"--net", "service", "--block", "disk", "--arg", "run"};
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

  run = client_with({"inspect-dump", "--dbdir", db.str()});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "parsed 1 unikernels:")) << run.output;
  EXPECT_TRUE(contains(run.output, "[unikernel: a:one]")) << run.output;
  EXPECT_FALSE(contains(run.output, "a:two")) << run.output;
  // The daemon's root policy beside the one added.
  EXPECT_TRUE(contains(run.output, "parsed 2 policies:")) << run.output;
  EXPECT_TRUE(contains(run.output,
                       "[unikernel: a:]: policy: 1 unikernels 0 CPUids 64 "
                       "MB memory 10 MB block, bridges: service\n"))
      << run.output;

  // Without a daemon to talk to.
  fs::create_directory(tmp.file("elsewhere"));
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
  EXPECT_TRUE(contains(run.output, "block [unikernel: a:disk] size 1 MB active false")) << run.output;

  run = client("create", {"--net", "service", "--block", "disk", "--arg", "run", "a:u", image_file()});
  ASSERT_EQ(run.status, 0) << run.output;
  run = client("restart", {"a:u"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "host [unikernel: a:u]: success: created unikernel")) << run.output;

  run = client_with({"extract-dump", "--dbdir", db.str(), "a:u"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "argv run")) << run.output;
  const auto files = downloaded();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(contains(run.output, "dumped image to " + files[0].string())) << run.output;
  EXPECT_TRUE(read_file(files[0]) == image_bytes);

  ASSERT_EQ(client("destroy", {"a:u"}).status, 0);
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
  constexpr std::size_t device_bytes = std::size_t{256} << 20;
  std::mt19937_64 random(42);
  std::string data(device_bytes - (1 << 20), '\0');
  // Half random, half a pattern: the compressed transfer shrinks one part
  // and not the other.
  for (std::size_t i = 0; i < data.size() / 2; i += 8) {
    const std::uint64_t bits = random();
    std::memcpy(&data[i], &bits, 8);
  }
  for (std::size_t i = data.size() / 2; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 7);
  test_support::write_image_file(tmp.file("data"), data);

  // Moving 256 MB takes a while in a sanitizer build on a busy machine.
  constexpr std::chrono::seconds transfer_wait{600};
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
    ASSERT_EQ(dumped.size(), device_bytes) << level;
    EXPECT_TRUE(dumped.compare(0, data.size(), data) == 0) << level;
    EXPECT_EQ(dumped.find_first_not_of('\0', data.size()), std::string::npos) << level;
    fs::remove(files[0]);
    ASSERT_EQ(client("destroy-block", {name}).status, 0) << level;
  }
}

}  // namespace
