// The Influx exporter beside the built quorvel-stats, quorveld and
// quorvel-console with the stand-in tender, in private directories and a
// private network namespace with the bridge "service": a running
// unikernel's figures reach a TCP endpoint played by the test, and a real
// InfluxDB server accepts them.

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemons.hpp"
#include "support/files.hpp"
#include "support/influxd.hpp"
#include "support/listeners.hpp"
#include "support/netns.hpp"
#include "support/solo5_config.hpp"
#include "vmm_commands.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vmm_commands;
using test_support::eventually;
using test_support::Listener;
using test_support::Process;
using test_support::read_file;
using test_support::Tcp_peer;

const std::string influx_program = QUORVEL_INFLUX;
const std::string stats_program = QUORVEL_STATS;
const std::string tender_program = std::string(QUORVEL_TEST_TOOLS) + "/solo5_tender";

const auto* const namespace_environment = test_support::run_tests_in_private_network_namespace("service");

// The trailing space ends the tag list in Influx's line protocol, so a unikernel whose name merely
// starts with "hello" does not match.
const std::string hello_usage = "resource_usage,vm=hello ";
const std::string hello_memory = "kinfo_mem,vm=hello ";

// Whether a whole memory line of hello counts resident pages. Until the
// tender has begun to run after its exec, which on a busy machine can take
// seconds, the kernel counts none.
bool counts_resident_pages(std::string_view lines) {
  // Moves on from each match to the next, because early lines may show zero pages and a later one
  // not.
  for (std::size_t at = lines.find(hello_memory); at != std::string_view::npos; at = lines.find(hello_memory, at + 1)) {
    const std::size_t end = lines.find('\n', at);
    // A line without its newline is still arriving, and its number might be cut short.
    if (end == std::string_view::npos) return false;
    const std::string_view line = lines.substr(at, end - at);
    const std::size_t rss = line.find(",rss=");
    // The "i" marks an integer in the line protocol. ",rss=0i," is passed over, while a value such
    // as ",rss=512i," is enough.
    if (rss != std::string_view::npos && !line.substr(rss).starts_with(",rss=0i,")) return true;
  }
  return false;
}

// Adds a statistics daemon and the exporter to the console and unikernel daemons of Daemon_pair.
// SetUp leaves a unikernel named hello created; the exporter is left to the tests, since it needs
// the port of a listener that must exist first.
class InfluxEndToEndTest : public ::testing::Test, protected test_support::Daemon_pair {
 protected:
  InfluxEndToEndTest() : Daemon_pair(QUORVEL_CONSOLE, QUORVELD, tender_program) {}

  // The three daemons are up before the unikernel is created, so its console and figures have
  // somewhere to go.
  void SetUp() override {
    ASSERT_TRUE(start_console());
    ASSERT_TRUE(start_daemon());
    start_stats();
    // "service" is the bridge that the network namespace was set up with, so the two names must
    // agree.
    vmm_core::Unikernel_config config = test_support::solo5_config(32, {"service"});
    config.argv = {"run"};
    const Command command = Unikernel_cmd{Unikernel_create{config}};
    const Wire create{header(Name::of_string("hello").value()), command};
    const Payload reply = test_support::Wire_client(vmmd_socket()).exchange(create);
    ASSERT_TRUE(std::holds_alternative<Success>(reply)) << pp_wire(Wire{create.header, reply});
  }

  // Ends the processes in the reverse of the order they were started in. The logs are read
  // afterwards, so they hold the last messages too. Resetting a pointer that is already empty does
  // nothing.
  void TearDown() override {
    exporter.reset();
    stats.reset();
    daemon.reset();
    console.reset();
    if (HasFailure())
      std::cerr << "exporter log:\n" << read_file(exporter_log()) << "stats log:\n" << read_file(stats_log());
  }

  // Also called in the middle of a test to bring the daemon back on the same socket path. An
  // interval of 1 makes it gather once a second, which keeps the waits for several batches short.
  void start_stats() {
    stats = std::make_unique<Process>(stats_program, std::vector<std::string>{"--tmpdir", tmp.str(), "--interval", "1"},
                                      stats_log());
    ASSERT_TRUE(eventually([this] { return test_support::accepts(tmp.file("util/stat.sock")); }));
  }

  // Does not wait for readiness; the test's accept() on the listener does that.
  void start_exporter(std::uint16_t port) {
    exporter = std::make_unique<Process>(
        influx_program,
        std::vector<std::string>{"--tmpdir", tmp.str(), "--influx", "127.0.0.1:" + std::to_string(port), "-v", "-v"},
        exporter_log());
  }

  std::string stats_log() const { return tmp.file("stats.log"); }
  std::string exporter_log() const { return tmp.file("influx.log"); }
  // Waits until the text has appeared at least `times` times in the whole log, so asking for 2
  // after having seen 1 waits for a repetition.
  bool exporter_logged(const std::string& part, std::size_t times = 1) const {
    return eventually([&] { return test_support::occurrences(read_file(exporter_log()), part) >= times; });
  }

  std::unique_ptr<Process> stats;
  std::unique_ptr<Process> exporter;
};

TEST_F(InfluxEndToEndTest, ARunningUnikernelsFiguresArriveEveryIntervalAndInfluxDBAcceptsThem) {
  // Listens before the exporter starts, so its first attempt to connect succeeds.
  Listener influx = Listener::tcp_loopback();
  start_exporter(influx.port());
  Tcp_peer peer(influx.accept());
  EXPECT_TRUE(exporter_logged("2 requesting [unikernel: :] via socket"));
  EXPECT_TRUE(exporter_logged("ignoring "));
  EXPECT_NE(read_file(exporter_log()).find("subscribed"), std::string::npos);
  // One batch per gathering: three of them in a row, then more, one a
  // second for at most the patience, until one shows the unikernel running.
  ASSERT_TRUE(peer.read_until(hello_usage, 3));
  const auto enough = static_cast<std::size_t>(test_support::patience.count());
  // Three batches are in already, so the first pass waits for the fourth. The loop stops as soon
  // as a memory line shows resident pages, or when the number of batches reaches the patience.
  for (std::size_t batches = 4; !counts_resident_pages(peer.received()) && batches <= enough; ++batches)
    ASSERT_TRUE(peer.read_until(hello_usage, batches));
  // Needed after the loop, which also ends when the batches run out.
  ASSERT_TRUE(counts_resident_pages(peer.received())) << peer.received();

  test_support::Influxd influxd;
  ASSERT_TRUE(influxd.ready()) << influxd.log();
  ASSERT_EQ(influxd.create_database("quorvel").status, 200);
  // The stream may stop in the middle of a line, so what follows the last newline is left off.
  // With no newline at all, npos + 1 wraps to 0 and the text is empty.
  const std::string lines = peer.received().substr(0, peer.received().rfind('\n') + 1);
  const test_support::Http_reply written = influxd.write("quorvel", lines);
  // InfluxDB answers an accepted write with 204 and no body; on a refusal the body says why.
  EXPECT_EQ(written.status, 204) << written.body << "\n" << lines;
  const test_support::Http_reply usage =
      influxd.query("quorvel", R"(SELECT "utime","maxflt","nvcsw" FROM "resource_usage" WHERE "vm"='hello')");
  // The columns are named only when the query matches rows, so finding them shows that the fields
  // were stored under this measurement and tag.
  EXPECT_NE(usage.body.find(R"("columns":["time","utime","maxflt","nvcsw"])"), std::string::npos) << usage.body;
  const test_support::Http_reply memory =
      influxd.query("quorvel", R"(SELECT "rss","uptime" FROM "kinfo_mem" WHERE "vm"='hello' AND "rss" > 0)");
  EXPECT_NE(memory.body.find(R"("columns":["time","rss","uptime"])"), std::string::npos) << memory.body;
}

TEST_F(InfluxEndToEndTest, WithTheEndpointDownItRetriesEveryFiveSecondsAndResumes) {
  Listener influx = Listener::tcp_loopback();
  const std::uint16_t port = influx.port();
  start_exporter(port);
  {
    Tcp_peer peer(influx.accept());
    ASSERT_TRUE(peer.read_until(hello_usage));
    // The listener goes before the peer, which closes at the end of the block. The exporter's
    // attempts to reconnect are then refused rather than queued.
    influx.close();
  }
  EXPECT_TRUE(exporter_logged("error exception while writing to tcp (hello)"));
  const std::string refused = "error connecting to influxd TCP 127.0.0.1:" + std::to_string(port) + ", retrying in 5s";
  ASSERT_TRUE(exporter_logged(refused));
  // The first refusal was already in the log when this clock is read, so the measured gap can be a
  // little under five seconds. The bound of 4500 ms allows for that.
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(exporter_logged(refused, 2));
  EXPECT_GE(std::chrono::steady_clock::now() - first, 4500ms);

  // Takes the same port again, because that is the address the exporter keeps trying.
  Listener again = Listener::tcp_loopback(port);
  Tcp_peer resumed(again.accept());
  EXPECT_TRUE(resumed.read_until(hello_usage, 2));
}

TEST_F(InfluxEndToEndTest, AfterTheStatisticsDaemonRestartsItSubscribesWithTheNextSequenceNumber) {
  Listener influx = Listener::tcp_loopback();
  start_exporter(influx.port());
  Tcp_peer first(influx.accept());
  ASSERT_TRUE(first.read_until(hello_usage));
  EXPECT_TRUE(exporter_logged("2 requesting [unikernel: :] via socket"));

  // Ending the statistics daemon makes the exporter close its connection to the endpoint as well,
  // which the next check waits for.
  stats.reset();
  EXPECT_TRUE(first.read_until_closed());
  EXPECT_TRUE(exporter_logged("error end of file while reading vmm socket (return)"));
  start_stats();
  // The first reconnection may still reach the ending daemon's socket and be
  // reset; the exporter then subscribes once more, with the number after.
  bool resumed = false;
  // A connection that closes without bringing figures of hello is given up for the next one, three
  // at most.
  for (int connection = 0; connection < 3 && !resumed; ++connection) {
    Tcp_peer next(influx.accept());
    resumed = next.read_until(hello_usage);
  }
  EXPECT_TRUE(resumed);
  // The number carries on from the 2 of the first subscription instead of starting over with the
  // new connection.
  EXPECT_TRUE(exporter_logged("3 requesting [unikernel: :] via socket"));
}

}  // namespace
