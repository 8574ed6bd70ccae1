// The statistics daemon: in process on the test's own loop for what needs
// exact control (a subscriber that stops reading), and as the built program
// beside the built quorveld and quorvel-console with the stand-in tender, in
// private directories and a private network namespace with the bridge
// "service".

#include "quorvel_stats.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "logs.hpp"
#include "support/daemons.hpp"
#include "support/files.hpp"
#include "support/netns.hpp"
#include "support/programs.hpp"
#include "support/solo5_config.hpp"
#include "vmm_asn.hpp"

namespace {

using namespace vmm_commands;
using test_support::eventually;
using test_support::Process;
using test_support::read_file;
using test_support::Wire_client;
using vmm_core::Name;

const std::string stats_program = QUORVEL_STATS;
const std::string client_program = QUORVEL_CLIENT;
const std::string daemon_program = QUORVELD;
const std::string console_program = QUORVEL_CONSOLE;
const std::string tender_program = std::string(QUORVEL_TEST_TOOLS) + "/solo5_tender";

// The call is made while this constant is initialised, so the tests need not ask for the
// namespace; nothing here reads the pointer.
const auto* const namespace_environment = test_support::run_tests_in_private_network_namespace("service");

// For text that is no name value() throws, which fails the test that asked.
Name name_of(const std::string& text) { return Name::of_string(text).value(); }

Wire stats_command(const std::string& name, Stats_cmd command) { return {header(name_of(name)), Command{command}}; }

Payload text(const std::string& reply) { return Success(String{reply}); }

// Null unless the payload is Data holding Stats_data. The pointer leads into `wire`, so keep it no
// longer than the message; on a temporary only the comparison with null is valid.
const vmm_core::Stats_record* record_of(const Wire& wire) {
  const auto* data = std::get_if<Data>(&wire.payload);
  const auto* stats = data != nullptr ? std::get_if<Stats_data>(data) : nullptr;
  return stats != nullptr ? &stats->stats : nullptr;
}

// Asks without waiting. An end of file or a hangup counts as readable too, so true means that a
// read will not block, not that bytes are there.
bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1;
}

// A daemon on this test's loop, its connections socket pairs whose other end
// the test holds.
class StatsDaemonTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const int fd : ends_) ::close(fd);
  }

  // A new connection served by the daemon; the test's end of it.
  int serve(int daemon_send_buffer = 0) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // Zero keeps the system's buffer size. A small buffer makes the daemon's writes stall after a
    // few unread messages.
    if (daemon_send_buffer > 0)
      ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &daemon_send_buffer, sizeof daemon_send_buffer);
    // The socket takes over pair[0]; only pair[1] is the test's to close.
    vmm_lwt::Socket socket(io, asio::generic::stream_protocol(AF_UNIX, 0), pair[0]);
    // This only queues the coroutine: the daemon does nothing for the connection until the test
    // runs the loop, as exchange and leave do.
    asio::co_spawn(io, daemon.handle(std::make_shared<quorvel_stats::Connection>(std::move(socket)),
                                     vmm_lwt::Unix_address{""}),
                   asio::detached);
    ends_.push_back(pair[1]);
    return pair[1];
  }

  // Closes the test's end of a connection and lets the daemon see its end.
  void leave(int fd) {
    // Forgotten before it is closed, as TearDown would otherwise close the number a second time,
    // when it may already belong to a later connection.
    std::erase(ends_, fd);
    ::close(fd);
    // Runs what is ready without blocking, until a pass finds nothing, because one handler can
    // make the next one ready.
    while (io.poll() > 0) {
    }
  }

  // Sends `wire` on the test's end and gives the daemon's reply.
  Payload exchange(int fd, const Wire& wire) {
    const std::string bytes = test_support::framed(vmm_asn::wire_to_str(wire.header, wire.payload).value());
    // A blocking send on the thread that also runs the daemon: the message must fit the socket's
    // buffer, since nobody reads while this waits.
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    while (!readable(fd)) io.run_one();
    std::string frame(4, '\0');
    EXPECT_EQ(::read(fd, frame.data(), 4), 4);
    std::size_t length = 0;
    // The length comes most significant byte first: 00 00 01 2c gives 1 << 8 | 0x2c, which is 300.
    // Without the cast a byte above 7f could be sign-extended and spoil the sum.
    for (const char c : frame) length = length << 8 | static_cast<unsigned char>(c);
    std::string payload(length, '\0');
    // Waits for the whole payload while the loop stands still, so this suits replies that the
    // daemon has written completely by the time their first bytes can be read.
    EXPECT_EQ(::recv(fd, payload.data(), length, MSG_WAITALL), static_cast<ssize_t>(length));
    return vmm_asn::wire_of_str(payload).value().payload;
  }

  // Must stay above `daemon`, whose initialiser takes its executor: members are made in the order
  // of their declaration.
  asio::io_context io;
  quorvel_stats::Stats_daemon daemon{io.get_executor(), false};

 private:
  std::vector<int> ends_;
};

TEST_F(StatsDaemonTest, ASubscriberThatStopsReadingIsDroppedOnceItsQueueIsFull) {
  const int vmmd = serve();
  // The test registers its own process, one that is sure to exist for every gathering.
  ASSERT_EQ(exchange(vmmd, stats_command("self", Stats_add{"", ::getpid(), {}})), text("added"));
  const int stalled = serve(4096);
  ASSERT_EQ(exchange(stalled, stats_command(":", Stats_subscribe{})), text("subscribed"));
  const int reading = serve();
  // Another name than the stalled subscriber's, as a second subscription under the same name would
  // replace the first.
  ASSERT_EQ(exchange(reading, stats_command("self", Stats_subscribe{})), text("subscribed"));

  // Once the socket's buffer is full, the gatherings' pushes queue up:
  // max_waiting at most, then the subscriber goes.
  int gatherings = 0;
  // POLLRDHUP shows that the daemon closed its end even while unread pushes still fill the buffer,
  // where a read would only return those. The bound of 2000 ends the test if that never happens.
  for (pollfd hangup{stalled, POLLRDHUP, 0}; gatherings < 2000; ++gatherings) {
    // Gathers at once instead of waiting for an interval; the poll after it lets the pushes be
    // written.
    daemon.timer();
    io.poll();
    if (::poll(&hangup, 1, 0) == 1 && (hangup.revents & (POLLRDHUP | POLLHUP)) != 0) break;
    // The other subscriber reads and keeps receiving.
    while (readable(reading)) {
      char buffer[4096];
      ASSERT_GT(::read(reading, buffer, sizeof buffer), 0);
    }
  }
  EXPECT_LT(gatherings, 2000) << "the stalled subscriber was never dropped";
  // The break skips the increment, so the gathering that showed the hangup is not counted. More
  // than max_waiting before it means that the subscriber was not dropped early.
  EXPECT_GT(gatherings, static_cast<int>(quorvel_stats::max_waiting));
  EXPECT_TRUE(::send(reading, "", 0, MSG_NOSIGNAL) == 0) << "the reading subscriber stays connected";
}

// Reads the messages that arrive on `fd` while the daemon makes progress;
// stops when it has `count` or nothing more comes.
std::vector<Wire> receive(asio::io_context& io, int fd, std::size_t count) {
  std::vector<Wire> received;
  // Holds the start of a frame until the rest arrives, as reads do not end where messages do. It
  // is lost on return, so `count` should be all that is under way; otherwise the next call could
  // begin in the middle of a frame.
  std::string pending;
  while (received.size() < count) {
    if (!readable(fd)) {
      // The loop may just have written something, hence the second look. Only when no handler ran
      // and still nothing is readable is the daemon taken to be finished.
      if (io.poll() == 0 && !readable(fd)) break;
      continue;
    }
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;  // the daemon closed the connection
    pending.append(buffer, static_cast<std::size_t>(n));
    // One read can bring several messages, so every complete frame is taken and the result can
    // exceed `count`. With 10 bytes pending and a length of 8, 12 are needed, and the frame waits
    // for the next read.
    while (pending.size() >= 4) {
      std::size_t length = 0;
      for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(pending[i]);
      if (pending.size() < 4 + length) break;
      received.push_back(vmm_asn::wire_of_str(pending.substr(4, length)).value());
      pending.erase(0, 4 + length);
    }
  }
  return received;
}

TEST_F(StatsDaemonTest, ASubscriberCoveringHundredsOfUnikernelsReceivesEveryRecordOfEachGathering) {
  constexpr std::size_t unikernels = 500;
  const int vmmd = serve();
  for (std::size_t i = 0; i < unikernels; ++i)
    ASSERT_EQ(exchange(vmmd, stats_command("p:u" + std::to_string(i), Stats_add{"", ::getpid(), {}})), text("added"));
  const int reading = serve();
  ASSERT_EQ(exchange(reading, stats_command("p:", Stats_subscribe{})), text("subscribed"));
  const int stalled = serve(4096);
  ASSERT_EQ(exchange(stalled, stats_command(":", Stats_subscribe{})), text("subscribed"));

  // One gathering's batch is far more than the stalled subscriber's socket
  // holds: it is dropped once max_waiting batches wait, while the reading
  // one receives all of every gathering.
  std::size_t dropped_at = 0;
  // Goes on past the expected drop, to see that the reading subscriber still gets everything
  // afterwards.
  for (std::size_t gathering = 1; gathering <= quorvel_stats::max_waiting + 3; ++gathering) {
    daemon.timer();
    const std::vector<Wire> received = receive(io, reading, unikernels);
    ASSERT_EQ(received.size(), unikernels) << "gathering " << gathering;
    // The count of messages alone would let a duplicate hide a missing record; 500 different names
    // in 500 messages do not.
    std::set<std::string> names;
    for (const Wire& wire : received) {
      ASSERT_NE(record_of(wire), nullptr);
      names.insert(wire.header.name.to_string());
    }
    EXPECT_EQ(names.size(), unikernels);
    // Registered as p:u499: the pushed name is relative to the subscriber's path p:.
    EXPECT_EQ(names.count(":u499"), 1U);
    pollfd hangup{stalled, POLLRDHUP, 0};
    // Only the first sighting is kept, since the hangup shows in every later round too.
    if (dropped_at == 0 && ::poll(&hangup, 1, 0) == 1 && (hangup.revents & (POLLRDHUP | POLLHUP)) != 0)
      dropped_at = gathering;
  }
  // Exact, unlike the bound in the test above, because not even the first batch fits the socket:
  // max_waiting gatherings are borne and the next one ends the connection.
  EXPECT_EQ(dropped_at, quorvel_stats::max_waiting + 1);
}

TEST_F(StatsDaemonTest, TheSubscriptionsOfAConnectionThatEndsAreRemoved) {
  const auto subscriptions = [this] { return daemon.state().subscribers.all().size(); };
  const int staying = serve();
  ASSERT_EQ(exchange(staying, stats_command("t:stay", Stats_subscribe{})), text("subscribed"));
  // Names that cover no unikernel: no push would ever notice they left.
  for (int i = 0; i < 2000; ++i) {
    const int leaving = serve();
    ASSERT_EQ(exchange(leaving, stats_command("t:n" + std::to_string(i), Stats_subscribe{})), text("subscribed"));
    // Two names on one connection, so that removing just one of them when it ends would show in
    // the count.
    ASSERT_EQ(exchange(leaving, stats_command("t:m" + std::to_string(i), Stats_subscribe{})), text("subscribed"));
    leave(leaving);
    ASSERT_EQ(subscriptions(), 1U) << "after " << i + 1 << " subscribers left";
  }

  // A subscription that passed to a newer connection stays when the daemon
  // ends the older one.
  const int older = serve();
  ASSERT_EQ(exchange(older, stats_command("t:x", Stats_subscribe{})), text("subscribed"));
  const int newer = serve();
  ASSERT_EQ(exchange(newer, stats_command("t:x", Stats_subscribe{})), text("subscribed"));
  // exchange returns as soon as the newer connection's reply can be read; this lets the daemon
  // finish ending the older one before the subscriptions are counted.
  while (io.poll() > 0) {
  }
  // These are t:stay and t:x. Ending the older connection must not remove t:x by its name alone,
  // as the name now belongs to the newer one.
  EXPECT_EQ(subscriptions(), 2U);
  EXPECT_NE(quorvel_stats_pure::subscriber(daemon.state(), name_of("t:x")), nullptr);
  leave(older);
  leave(newer);
  EXPECT_EQ(subscriptions(), 1U);
}

// The built programs, each in the private directories.
class StatsTest : public ::testing::Test, protected test_support::Daemon_pair {
 protected:
  StatsTest() : Daemon_pair(console_program, daemon_program, tender_program) {}

  // The programs are stopped in the reverse of their starting order, and before the logs are read,
  // so that a failure prints what they wrote while ending too.
  void TearDown() override {
    stats.reset();
    daemon.reset();
    console.reset();
    if (HasFailure())
      std::cerr << "stats log:\n" << read_file(stats_log()) << "daemon log:\n" << read_file(daemon_log());
  }

  void start_stats() {
    stats = std::make_unique<Process>(
        stats_program, std::vector<std::string>{"--tmpdir", tmp.str(), "-v", "-v", "--interval", "1"}, stats_log());
    // Waits until the socket takes connections, so that a test can subscribe straight after this.
    ASSERT_TRUE(eventually([this] { return test_support::accepts(stats_socket()); }));
  }

  void start_all() {
    ASSERT_TRUE(start_console());
    ASSERT_TRUE(start_daemon());
    start_stats();
  }

  void create(const std::string& name) {
    vmm_core::Unikernel_config config = test_support::solo5_config(32, {"service"});
    config.argv = {"run"};
    const Command command = Unikernel_cmd{Unikernel_create{config}};
    const Payload reply = Wire_client(vmmd_socket()).exchange(Wire{header(name_of(name)), command});
    ASSERT_TRUE(std::holds_alternative<Success>(reply)) << pp_wire(Wire{header(name_of(name)), reply});
  }

  std::string stats_socket() const { return tmp.file("util/stat.sock"); }
  std::string stats_log() const { return tmp.file("stats.log"); }
  // Counts over the whole log since the program started, so a test that expects a second event
  // compares with 2, not with 1.
  std::size_t stats_logged(const std::string& part) const {
    return test_support::occurrences(read_file(stats_log()), part);
  }

  // A subscriber under `name`.
  std::unique_ptr<Wire_client> subscribe(const std::string& name) {
    auto subscriber = std::make_unique<Wire_client>(stats_socket());
    EXPECT_EQ(subscriber->exchange(stats_command(name, Stats_subscribe{})), text("subscribed"));
    return subscriber;
  }

  std::unique_ptr<Process> stats;
};

TEST_F(StatsTest, StartedBeforeQuorveldItRetriesRegistersAndSurvivesItsRestart) {
  ASSERT_TRUE(start_console());
  start_stats();
  const auto subscriber = subscribe(":");
  const std::string refused = "cannot connect to socket: " + vmmd_socket();
  ASSERT_TRUE(eventually([&] { return stats_logged(refused) >= 1; }));
  const auto first_refusal = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return stats_logged(refused) >= 3; }));
  // Three refusals span two pauses, about 2 s; 1.5 s allows for the first one being noticed late.
  EXPECT_GE(std::chrono::steady_clock::now() - first_refusal, std::chrono::milliseconds(1500))
      << "about one attempt per second";

  ASSERT_TRUE(start_daemon());
  create("hello");
  create("world");
  const Wire pushed = subscriber->expect_message();
  ASSERT_NE(record_of(pushed), nullptr);
  // Nothing fixes which of the two is pushed first.
  EXPECT_TRUE(pushed.header.name == name_of("hello") || pushed.header.name == name_of("world"))
      << pushed.header.name.to_string();
  ASSERT_TRUE(record_of(pushed)->kinfo_mem.has_value());
  // Joins both parts into one number of microseconds, so that a single comparison does: 5 s and 20
  // microseconds give 5000020.
  const std::int64_t first_start = record_of(pushed)->kinfo_mem->start.seconds * 1000000 +
                                   record_of(pushed)->kinfo_mem->start.microseconds;

  // quorveld stops its unikernels and starts them again from its state file.
  daemon.reset();
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(eventually([&] {
    // Twice each: once when created, once after the restart. The statistics daemon runs on
    // throughout, so both lines are in one log.
    return stats_logged("adding [unikernel: :hello]") == 2 && stats_logged("adding [unikernel: :world]") == 2;
  }));
  for (;;) {
    const Wire next = subscriber->expect_message();
    const vmm_core::Stats_record* record = record_of(next);
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(record->kinfo_mem.has_value());
    if (record->kinfo_mem->start.seconds * 1000000 + record->kinfo_mem->start.microseconds != first_start) break;
  }
}

TEST_F(StatsTest, ClientStatsPrintsTheFiguresOfARunningUnikernel) {
  start_all();
  create("hello");
  const std::string log = tmp.file("client.log");
  Process client(client_program, {"stats", "--tmpdir", tmp.str(), "--name", "hello"}, log);
  // The client keeps running while it is subscribed, so its output is watched instead of its exit
  // awaited.
  EXPECT_TRUE(eventually([&] {
    const std::string output = read_file(log);
    return output.find("utime ") != std::string::npos && output.find("virtual-size ") != std::string::npos;
  })) << read_file(log);
}

// The daemon ends a subscription that a newer one under the same name
// replaces; the client says so and fails.
TEST_F(StatsTest, ClientStatsReplacedByANewerSubscriberFails) {
  start_all();
  create("hello");
  const std::string first_log = tmp.file("first.log");
  Process first(client_program, {"stats", "--tmpdir", tmp.str(), "--name", "hello"}, first_log);
  // The second client starts only after this; otherwise either of them could subscribe last, and
  // the wrong one would be replaced.
  ASSERT_TRUE(eventually([&] { return read_file(first_log).find("success: subscribed") != std::string::npos; }))
      << read_file(first_log);
  Process second(client_program, {"stats", "--tmpdir", tmp.str(), "--name", "hello"}, tmp.file("second.log"));
  EXPECT_EQ(first.wait_exit(), 121) << read_file(first_log);
  EXPECT_NE(read_file(first_log).find("the daemon ended the subscription"), std::string::npos) << read_file(first_log);
  EXPECT_TRUE(second.running()) << read_file(tmp.file("second.log"));
}

TEST_F(StatsTest, SubscribersThatLeaveOrAreReplacedAreRemoved) {
  start_all();
  create("hello");
  auto leaving = subscribe("hello");
  leaving->close();
  // Nothing is sent to the daemon before this: the closed connection alone must lead to the
  // removal.
  EXPECT_TRUE(eventually([&] { return stats_logged("removing entry [unikernel: :hello]") >= 1; }));

  const auto replaced = subscribe(":");
  const auto replacing = subscribe(":");
  EXPECT_TRUE(replaced->closed_by_daemon());
  EXPECT_NE(record_of(replacing->expect_message()), nullptr);

  Wire_client registering(stats_socket());
  // The refusal is answered before the connection is closed, so the sender learns the reason.
  EXPECT_EQ(registering.exchange(stats_command(":", Stats_initial{})), Payload(Failure{"unexpected message initial"}));
  EXPECT_TRUE(registering.closed_by_daemon());
}

TEST_F(StatsTest, ListensOnTheSocketThatSystemdPasses) {
  ASSERT_TRUE(test_support::installed("systemd-socket-activate", "systemd"));
  const std::string passed = tmp.file("activated.sock");
  stats = std::make_unique<Process>(
      "/usr/bin/systemd-socket-activate",
      std::vector<std::string>{"-l", passed, stats_program, "--systemd-socket-activation", "--tmpdir", tmp.str()},
      stats_log());
  // Looks for the file instead of connecting, since the first connection is what makes
  // systemd-socket-activate start the program. The subscriber's own connection does that and waits
  // in the listening queue meanwhile.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(passed); }));
  Wire_client subscriber(passed);
  EXPECT_EQ(subscriber.exchange(stats_command(":", Stats_subscribe{})), text("subscribed"));
  // With a passed socket the daemon must not also create its usual one under the same --tmpdir.
  EXPECT_FALSE(std::filesystem::exists(stats_socket()));
}

}  // namespace
