// Runs the built quorvel-influx against a statistics daemon and an Influx
// endpoint played by the test.

#include <dirent.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvel_influx/encode.hpp"
#include "support/daemons.hpp"
#include "support/files.hpp"
#include "support/influxd.hpp"
#include "support/listeners.hpp"
#include "support/netns.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "vmm_commands.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vmm_commands;
using test_support::eventually;
using test_support::Listener;
using test_support::Tcp_peer;

// The path is a macro set by the build, so the tests start whichever binary the build names there.
const std::string program = QUORVEL_INFLUX;

// The endpoints live on a private loopback.
const auto* const namespace_environment = test_support::run_tests_in_private_network_namespace();

Name name_of(const std::string& text) { return Name::of_string(text).value(); }

// Sets just two figures and leaves memory, VMM and interface data unset, so a record becomes one
// resource_usage line. `seconds` tells records apart: record(12) is printed with utime=12.000345.
vmm_core::Stats_record record(std::int64_t seconds) {
  vmm_core::Stats_record stats;
  stats.rusage.utime = {seconds, 345};
  stats.rusage.majflt = 6;
  return stats;
}

// The lines of record(seconds) tagged `vm`; without memory figures they do
// not depend on the clock.
std::string lines(const std::string& vm, std::int64_t seconds) {
  // The expected text comes from the encoder itself, so these tests show which records arrive and
  // under which tag; the line format is not checked by this comparison.
  return quorvel_influx::encode(vm, record(seconds), std::chrono::system_clock::now());
}

// The name in the header is the source of the exporter's vm tag, and it is relative to the path
// subscribed to.
Wire data(const std::string& name, std::int64_t seconds) {
  return Wire{header(name_of(name)), Data(Stats_data{record(seconds)})};
}

// Whether the process's one TCP socket has SO_KEEPALIVE set; nothing when
// it has no TCP socket.
std::optional<bool> tcp_keepalive(pid_t pid) {
  // pidfd_getfd copies a descriptor out of the running exporter and needs a pidfd for it. The copy
  // refers to the same open socket, so getsockopt here reads the options that the exporter set.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return std::nullopt;
  std::optional<bool> keepalive;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    // Entries in the fd directory are named after descriptor numbers. One that was closed after
    // the listing cannot be copied and is skipped.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::stoi(entry.path().filename()), 0));
    if (fd < 0) continue;
    int domain = 0;
    int value = 0;
    socklen_t length = sizeof domain;
    // Files and pipes fail this call because they are no sockets, and the unix socket to the
    // statistics daemon reports another domain, so only an IPv4 socket gets past it.
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_INET) {
      // getsockopt writes the size it used back into `length`, so it is set anew before the second
      // call.
      length = sizeof value;
      if (::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &length) == 0) keepalive = value != 0;
    }
    ::close(fd);
  }
  ::close(pidfd);
  return keepalive;
}

// Plays both neighbours of one exporter process: tests wait for a log text to know how far the
// exporter has come, then send, close or reset on their own ends. The temporary directory holds
// the log and the unix socket.
class ExporterTest : public ::testing::Test {
 protected:
  // The socket is bound inside this directory, which must exist before a listener is made or the
  // exporter starts.
  void SetUp() override { std::filesystem::create_directory(tmp.file("util")); }

  std::string stats_socket() const { return tmp.file("util/stat.sock"); }
  std::string log() const { return test_support::read_file(tmp.file("influx.log")); }
  // Whether the log holds `text` at least `times` times within the patience.
  bool logged(const std::string& text, std::size_t times = 1) const {
    // The file is read again on each poll because another process is still appending to it.
    return eventually([&] { return test_support::occurrences(log(), text) >= times; });
  }

  void start(std::uint16_t port, const std::vector<std::string>& options = {}) {
    // Tests synchronise on log texts, so the level is set to debug here for all of them.
    std::vector<std::string> args{"--tmpdir", tmp.str(), "--influx", "127.0.0.1:" + std::to_string(port),
                                  "--verbosity=debug"};
    // Test options come after the fixed ones; without a --name among them the exporter subscribes
    // to the root, `:`.
    args.insert(args.end(), options.begin(), options.end());
    exporter = std::make_unique<test_support::Process>(program, args, tmp.file("influx.log"));
  }

  // Accepts the exporter's connection and expects its subscription.
  std::unique_ptr<test_support::Wire_client> expect_subscription(Listener& stats, const std::string& name,
                                                                 std::int64_t sequence) {
    // Checks use EXPECT, not ASSERT, because ASSERT returns without a value and this function has
    // to hand back the connection. The exporter counts its subscriptions from 1, so a test passes
    // 2 after one reconnection.
    auto connection = stats.accept_wire();
    const Wire request = connection->expect_message();
    EXPECT_EQ(request.header, header(name_of(name), current_version, sequence));
    EXPECT_EQ(request.payload, Payload(Command(Stats_cmd(Stats_subscribe{}))));
    return connection;
  }

  // The test owns both ends and closes or resets either one to play a failure; they have to stay
  // in scope as long as the exporter should remain connected.
  struct Subscribed {
    std::unique_ptr<test_support::Wire_client> stats;  // the daemon's end
    std::unique_ptr<Tcp_peer> peer;                    // the endpoint's end
  };

  // Listens as the statistics daemon and the endpoint, starts the exporter
  // with `options` and accepts its subscription to `name` and its TCP
  // connection.
  Subscribed start_subscribed(const std::string& name, const std::vector<std::string>& options = {}) {
    // Both sockets listen before the exporter starts, otherwise its first attempt could be refused
    // and it would wait before retrying. The TCP port is also known only once that listener
    // exists.
    stats_listener = std::make_unique<Listener>(Listener::unix_socket(stats_socket()));
    influx_listener = std::make_unique<Listener>(Listener::tcp_loopback());
    start(influx_listener->port(), options);
    // The order of the two accepts does not hold the exporter up: the kernel completes a
    // connection to a listening socket before it is accepted.
    auto connection = expect_subscription(*stats_listener, name, 1);
    return {std::move(connection), std::make_unique<Tcp_peer>(influx_listener->accept())};
  }

  // Declared first and therefore destroyed last, after the process that writes its log here and
  // the listeners.
  test_support::Temp_dir tmp;
  std::unique_ptr<test_support::Process> exporter;
  std::unique_ptr<Listener> stats_listener;
  std::unique_ptr<Listener> influx_listener;
};

TEST_F(ExporterTest, SubscribesIgnoresTheReplyAndForwardsEachRecordAsLines) {
  // Connected before anything is read.
  auto [connection, peer] = start_subscribed("a:", {"--name", "a:"});
  // Set once connected, before the first read.
  ASSERT_TRUE(logged("reading from unix socket"));
  EXPECT_EQ(tcp_keepalive(exporter->pid()), std::optional<bool>(true));

  connection->send(Wire{header(name_of("a:"), current_version, 1), Success(String{"subscribed"})});
  EXPECT_TRUE(logged("ignoring "));
  connection->send(data(":web", 12));
  connection->send(data("b:db", 13));
  // `:web` is tagged web with utime=12.000345, and `b:db` loses its path and is tagged db with
  // utime=13.000345.
  const std::string expected = lines("web", 12) + lines("db", 13);
  EXPECT_TRUE(peer->read_until(expected));
  // Equality, beyond read_until, shows that the daemon's reply put nothing on the TCP stream.
  EXPECT_EQ(peer->received(), expected);
  EXPECT_TRUE(logged("wrote successfully", 2));
}

// The same `b:db` under `a:` that is tagged db by default keeps its path here.
TEST_F(ExporterTest, NoDropPathTagsTheNameRelativeToTheSubscription) {
  auto [connection, peer] = start_subscribed("a:", {"-n", "a:", "--no-drop-path"});
  connection->send(data("b:db", 1));
  EXPECT_TRUE(peer->read_until(lines("b:db", 1)));
}

TEST_F(ExporterTest, AFailedTcpWriteLosesThoseLinesAndReconnectsBeforeReadingOn) {
  auto [connection, first] = start_subscribed(":");
  // Reset only once the exporter holds the connection, not while it still
  // connects.
  ASSERT_TRUE(logged("reading from unix socket"));
  first->reset();
  // A write after the reset fails; send until one has.
  const std::string failed = "error exception while writing to tcp (web)";
  // One record is in flight at a time: each pass waits until the count of successful writes equals
  // `sent` or the failure is logged. So exactly one record is lost, and none is queued to turn up
  // on the next connection. The bound of 100 ends the loop if no write fails.
  for (std::size_t sent = 1; sent < 100 && log().find(failed) == std::string::npos; ++sent) {
    connection->send(data(":web", 1));
    ASSERT_TRUE(eventually([&] {
      const std::string text = log();
      return test_support::occurrences(text, "wrote successfully") == sent || text.find(failed) != std::string::npos;
    })) << log();
  }
  ASSERT_NE(log().find(failed), std::string::npos) << log();
  Tcp_peer again(influx_listener->accept());
  connection->send(data(":web", 2));
  EXPECT_TRUE(again.read_until(lines("web", 2)));
  // The record whose write failed, with 1 second, is not sent again; the new connection starts
  // with the one sent after it.
  EXPECT_EQ(again.received(), lines("web", 2));
  // One connection at the start and one after the failure.
  EXPECT_EQ(test_support::occurrences(log(), "new connection to TCP"), 2u);
}

TEST_F(ExporterTest, AfterTheStatisticsConnectionEndsItSubscribesWithTheNextSequenceNumber) {
  auto [first, first_peer] = start_subscribed(":");
  first->close();
  EXPECT_TRUE(logged("error end of file while reading vmm socket (return)"));
  // The exporter gives up its TCP connection along with the statistics connection, so both have to
  // be accepted again below.
  EXPECT_TRUE(first_peer->read_until_closed());
  auto second = expect_subscription(*stats_listener, ":", 2);
  Tcp_peer second_peer(influx_listener->accept());
  second->send(data(":web", 3));
  EXPECT_TRUE(second_peer.read_until(lines("web", 3)));
}

// A message that the exporter can read, but not also decode for want of
// memory, ends that statistics connection only, as its end does.
TEST_F(ExporterTest, AMessageTooLargeToDecodeEndsOnlyTheStatisticsConnection) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator ends the program when memory runs out";
#endif
  auto [first, first_peer] = start_subscribed(":");
  // The limit is set on a process that has finished starting up and connecting, so only the large
  // message can run into it.
  ASSERT_TRUE(logged("reading from unix socket"));
  constexpr std::size_t size = std::size_t{64} << 20;
  // Room for the message as read, not for its text copied out as well.
  test_support::limit_address_space(exporter->pid(), size * 3 / 2);
  first->send(Wire{header(name_of(":web")), Failure{std::string(size, 'x')}});
  // The text says exception where a closed connection gives end of file, so this proves that the
  // memory failure was met.
  EXPECT_TRUE(logged("error exception while reading vmm socket (return)"));
  EXPECT_TRUE(first_peer->read_until_closed());
  // Sequence number 2 shows the same process carrying on, since a restarted one would begin at 1
  // again.
  auto second = expect_subscription(*stats_listener, ":", 2);
  Tcp_peer second_peer(influx_listener->accept());
  second->send(data(":web", 3));
  EXPECT_TRUE(second_peer.read_until(lines("web", 3)));
}

TEST_F(ExporterTest, RetriesAnUnreachableEndpointEveryFiveSecondsBeforeReading) {
  Listener stats = Listener::unix_socket(stats_socket());
  std::uint16_t port = 0;
  {
    // Binding and closing again yields a port on which nothing listens, so connections to it are
    // refused at once. The inner block ends the listener before the exporter starts.
    const Listener reserved = Listener::tcp_loopback();
    port = reserved.port();
  }
  start(port);
  auto connection = expect_subscription(stats, ":", 1);
  // Sent while there is no endpoint, this record waits in the unix socket and has to arrive once
  // the endpoint appears.
  connection->send(data(":web", 4));
  const std::string refused = "error connecting to influxd TCP 127.0.0.1:" + std::to_string(port) + ", retrying in 5s";
  ASSERT_TRUE(logged(refused));
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(logged(refused, 2));
  // The clock starts when polling notices the first refusal, which may be a little late, so
  // slightly less than 5 s is accepted.
  EXPECT_GE(std::chrono::steady_clock::now() - first, 4500ms);
  EXPECT_EQ(log().find("reading from unix socket"), std::string::npos);

  Listener influx = Listener::tcp_loopback(port);
  Tcp_peer peer(influx.accept());
  EXPECT_TRUE(peer.read_until(lines("web", 4)));
}

TEST_F(ExporterTest, WaitsForTheStatisticsSocket) {
  Listener influx = Listener::tcp_loopback();
  start(influx.port());
  // The listener is created only after a failed attempt is in the log, so the later subscription
  // must come from a retry.
  ASSERT_TRUE(logged("error connecting to socket unix domain socket " + stats_socket()));
  Listener stats = Listener::unix_socket(stats_socket());
  auto connection = expect_subscription(stats, ":", 1);
  Tcp_peer peer(influx.accept());
  connection->send(data("a:web", 5));
  EXPECT_TRUE(peer.read_until(lines("web", 5)));
}

TEST_F(ExporterTest, AnInfluxDBServerAcceptsTheLinesAndGivesTheFieldsBack) {
  test_support::Influxd influxd;
  ASSERT_TRUE(influxd.ready()) << influxd.log();
  ASSERT_EQ(influxd.create_database("quorvel").status, 200);

  auto [connection, peer] = start_subscribed(":");
  vmm_core::Stats_record full = record(12);
  const auto started = std::chrono::system_clock::now() - 100s;
  // A start 100 s in the past gives an uptime of about 100, and the query below asks for at least
  // 99 to leave a margin.
  full.kinfo_mem = vmm_core::Kinfo_mem{.vsize = 4096, .rss = 1024, .tsize = 0, .dsize = 0, .ssize = 0, .runtime = 5,
                                       .cow = 7,
                                       .start = {std::chrono::system_clock::to_time_t(started), 0}};
  // The key holds a space, a comma and an equals sign, the characters that have to be escaped in a
  // field key.
  full.vmm = vmm_core::Vmm_stats{{"vcpu exits, total=all", 8}};
  full.ifdata = {vmm_core::Ifdata{.bridge = "service"}, vmm_core::Ifdata{.bridge = "other"}};
  full.ifdata[0].input_packets = 11;
  full.ifdata[0].send_drops = -1;
  full.ifdata[1].output_dropped = 99;
  connection->send(Wire{header(name_of(":web")), Data(Stats_data{full})});
  // This is the last field of the last interface line, so once it is there, all earlier lines are
  // too.
  ASSERT_TRUE(peer->read_until("host_to_vm_dropped=99i\n"));

  // The test itself passes the captured bytes on to the real server, which thereby judges exactly
  // what the exporter wrote.
  const test_support::Http_reply written = influxd.write("quorvel", peer->received());
  EXPECT_EQ(written.status, 204) << written.body;
  // Replies are searched for fragments of JSON. `values` begins after the time column, which
  // differs from run to run.
  struct Case {
    std::string statement;
    std::string columns;
    std::string values;
  };
  const std::vector<Case> cases{
      {R"(SELECT "utime","maxflt" FROM "resource_usage" WHERE "vm"='web')", R"(["time","utime","maxflt"])",
       ",12.000345,6]"},
      {R"(SELECT "cow_faults","vsize" FROM "kinfo_mem" WHERE "vm"='web' AND "uptime" >= 99)",
       R"(["time","cow_faults","vsize"])", ",7,4096]"},
      {R"(SELECT "vcpu exits, total=all" FROM "vmm")", R"(["time","vcpu exits, total=all"])", ",8]"},
      {R"(SELECT "vm_to_host_packets","send_queue_drops" FROM "interface" WHERE "bridge"='service')",
       R"(["time","vm_to_host_packets","send_queue_drops"])", ",11,4294967295]"},
      {R"(SELECT "host_to_vm_dropped" FROM "interface" WHERE "bridge"='other')", R"(["time","host_to_vm_dropped"])",
       ",99]"},
  };
  for (const Case& c : cases) {
    const test_support::Http_reply reply = influxd.query("quorvel", c.statement);
    EXPECT_EQ(reply.status, 200) << c.statement;
    EXPECT_NE(reply.body.find("\"columns\":" + c.columns), std::string::npos) << c.statement << ": " << reply.body;
    EXPECT_NE(reply.body.find(c.values), std::string::npos) << c.statement << ": " << reply.body;
  }
  // The server does check: a field key with an unescaped space is refused.
  EXPECT_EQ(influxd.write("quorvel", "vmm,vm=web vcpu exits=1i\n").status, 400);
}

TEST(ExporterCommandLine, RefusesToRunWithoutEndpointOrWithABadName) {
  const subprocess::Outcome without = subprocess::run(program, {});
  EXPECT_EQ(without.status, 124);
  EXPECT_TRUE(without.err.starts_with("quorvel-influx: influx host not provided\n")) << without.err;
  // An endpoint is given this time, so its absence cannot be the cause of the same exit status.
  const subprocess::Outcome bad_name = subprocess::run(program, {"--influx", "127.0.0.1", "--name", "a b"});
  EXPECT_EQ(bad_name.status, 124) << bad_name.err;
}

}  // namespace
