// Runs the built quorvel-console in a temporary directory and drives it as
// the unikernel daemon, the tenders and the clients would.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemons.hpp"
#include "support/files.hpp"
#include "support/netns.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "vmm_commands.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vmm_commands;

// The build supplies the path through the macro. The fixture keeps this program running as a
// daemon, while the command-line test runs it to its end.
const std::string program = QUORVEL_CONSOLE;

// The private network namespace keeps the metrics test's TCP traffic local.
const auto* const namespace_environment = test_support::run_tests_in_private_network_namespace();

// Unwraps the parse result without a check, so the texts given here must be well-formed names or
// paths.
Name name_of(const std::string& text) { return Name::of_string(text).value(); }

using test_support::eventually;

// Leaves the header's other arguments at their defaults. A trailing colon in `name` addresses a
// path rather than a console.
Wire command(const std::string& name, Console_cmd cmd) { return Wire{header(name_of(name)), Command(cmd)}; }

// A blocking client of the console socket.
class Client : public test_support::Wire_client {
 public:
  using Wire_client::Wire_client;

  // The line of a pushed console message for `name`.
  std::string expect_line(const std::string& name) { return expect_data(name).line; }

  // A wrong header is recorded and the test goes on, but a payload of another kind throws, since
  // there would be no line to return.
  Console_data expect_data(const std::string& name) {
    const Wire wire = expect_message();
    EXPECT_EQ(wire.header, header(name_of(name), current_version, 0));
    const auto* data = std::get_if<Data>(&wire.payload);
    if (data == nullptr || !std::holds_alternative<Console_data>(*data))
      throw std::runtime_error("expected a console line, got " + pp_wire(wire));
    return std::get<Console_data>(*data);
  }
};

// A tender's end of a console fifo.
class Fifo_writer {
 public:
  // Opening a fifo for writing blocks until some process has it open for reading, so the daemon
  // must have been told of the console first. O_CLOEXEC keeps the write end out of child
  // processes, where a leftover copy would hold back the end of file.
  explicit Fifo_writer(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  }
  // A copy would close the same descriptor a second time.
  Fifo_writer(const Fifo_writer&) = delete;
  Fifo_writer& operator=(const Fifo_writer&) = delete;
  ~Fifo_writer() { close(); }

  // A short write counts as a failure too, so a test never goes on with half of its bytes sent. A
  // newline is not added: callers decide where lines end.
  void write(const std::string& bytes) {
    if (::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("write to fifo");
  }
  // Closing the last write end is what gives the daemon its end of file. Setting -1 lets the
  // destructor run after an explicit close without closing a number that may since belong to
  // something else.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Gives each test its own directory for socket, fifos and log. The daemon is not started in SetUp
// because tests pass different options, and one must have a listener's port before it can start.
// `daemon_` is declared after `tmp`, so it is destroyed while the directory still exists.
class ConsoleDaemonTest : public ::testing::Test {
 protected:
  // The socket and the fifos live in these two directories, so they are made before a test can
  // call start().
  void SetUp() override {
    std::filesystem::create_directory(tmp.file("util"));
    std::filesystem::create_directory(tmp.file("fifo"));
  }

  // The log is read after the daemon has stopped, so it includes what was written on the way out.
  // Without a daemon there is nothing to stop or print.
  void TearDown() override {
    if (!daemon_) return;
    daemon_->stop();
    if (HasFailure()) std::cerr << "daemon log:\n" << log();
  }

  // Starts the daemon and waits until it accepts connections.
  void start(std::vector<std::string> extra = {}) {
    // Several tests wait for [DEBUG] lines in the log, hence the repeated -v. The extra options
    // follow the fixed ones.
    std::vector<std::string> args{"--tmpdir", tmp.str(), "-v", "-v"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_NO_THROW(daemon_ = std::make_unique<test_support::Process>(program, std::move(args), log_path()));
    // The process exists before its socket does, so this polls; otherwise the first client() could
    // come too early. The log is attached because a daemon that failed to start explains itself
    // there.
    ASSERT_TRUE(eventually([this] { return test_support::accepts(socket_path()); })) << log();
  }

  std::string socket_path() const { return tmp.file("util/console.sock"); }
  std::string log_path() const { return tmp.file("daemon.log"); }
  std::string fifo(const std::string& name) const { return tmp.file("fifo/" + name); }

  std::string log() const { return test_support::read_file(log_path()); }
  // Whether the log has `text`, soon.
  bool logged(const std::string& text) const {
    // The daemon writes its log from another process, so a message may trail the reply or the
    // closed connection that a test has just seen. The file is read anew on each attempt.
    return eventually([&] { return log().find(text) != std::string::npos; });
  }

  // Counts once without waiting, which suits taking a baseline before an action.
  std::size_t occurrences(const std::string& text) const { return test_support::occurrences(log(), text); }

  std::unique_ptr<Client> client() { return std::make_unique<Client>(socket_path()); }

  // Announces `name` on `vmmd` as the unikernel daemon does; the fifo must
  // exist.
  void add(Client& vmmd, const std::string& name, std::int64_t limit) {
    // exchange() returns the reply, so once this is done the daemon has handled the command and a
    // writer may open the fifo.
    EXPECT_EQ(vmmd.exchange(command(name, Console_add{limit})), Payload(Success(Empty{}))) << name;
  }

  // The order matters: the fifo is made first because the daemon answers "opening" when there is
  // none, and the writer comes last because its open waits for the daemon's reading end. A fifo
  // left from an earlier run is used again, which is how a test restarts a unikernel.
  std::unique_ptr<Fifo_writer> start_unikernel(Client& vmmd, const std::string& name, std::int64_t limit) {
    if (!std::filesystem::exists(fifo(name))) {
      EXPECT_EQ(::mkfifo(fifo(name).c_str(), 0640), 0);
    }
    add(vmmd, name, limit);
    return std::make_unique<Fifo_writer>(fifo(name));
  }

  // Reading the reply first leaves the connection at the first console line, so callers can go
  // straight to expect_line. `reply` tells a known console ("subscribed") from one not yet added
  // ("waiting for VM").
  std::unique_ptr<Client> subscribe(const std::string& name, Since_count range, const std::string& reply) {
    auto subscriber = client();
    EXPECT_EQ(subscriber->exchange(command(name, Console_subscribe{range})), Payload(Success(String{reply})))
        << name;
    return subscriber;
  }

  // Uses a new connection per call because the daemon closes it after the answer, which is checked
  // too. An unexpected reply records a failure and gives an empty list.
  std::vector<std::string> list_inactive(const std::string& path) {
    auto lister = client();
    const Payload reply = lister->exchange(command(path, Console_list_inactive{}));
    std::vector<std::string> names;
    if (const auto* success = std::get_if<Success>(&reply); success && std::holds_alternative<Consoles>(*success))
      for (const Name& name : std::get<Consoles>(*success).names) names.push_back(name.to_string());
    else
      ADD_FAILURE() << "unexpected reply";
    EXPECT_TRUE(lister->closed_by_daemon());
    return names;
  }

  test_support::Temp_dir tmp;
  std::unique_ptr<test_support::Process> daemon_;
};

TEST_F(ConsoleDaemonTest, AddThenHistoryAndLiveLines) {
  start();
  auto vmmd = client();
  // Limit 5 leaves ample room for the one console under "a:b:", so eviction plays no part here.
  auto tender = start_unikernel(*vmmd, "a:b:c", 5);
  auto live = subscribe("a:b:c", Count{10}, "subscribed");
  // "th" has no newline yet and must be held back until "ree" completes it as "three".
  tender->write("one\ntwo\nth");
  tender->write("ree\n");
  EXPECT_EQ(live->expect_line("a:b:c"), "one");
  EXPECT_EQ(live->expect_line("a:b:c"), "two");
  EXPECT_EQ(live->expect_line("a:b:c"), "three");

  // Ten lines are asked for and three exist, so the history is those three, oldest first.
  auto late = subscribe("a:b:c", Count{10}, "subscribed");
  EXPECT_EQ(late->expect_line("a:b:c"), "one");
  EXPECT_EQ(late->expect_line("a:b:c"), "two");
  EXPECT_EQ(late->expect_line("a:b:c"), "three");

  std::this_thread::sleep_for(5ms);  // "four" gets a later millisecond than "three"
  tender->write("four\n");
  // Keeps the whole record, because its time is the starting point of the Since subscription
  // below.
  const Console_data four = live->expect_data("a:b:c");
  EXPECT_EQ(four.line, "four");
  EXPECT_EQ(late->expect_line("a:b:c"), "four");

  // The ring now holds four lines, and a count of 2 selects the newest two, still given in the
  // order they were written.
  auto last_two = subscribe("a:b:c", Count{2}, "subscribed");
  EXPECT_EQ(last_two->expect_line("a:b:c"), "three");
  EXPECT_EQ(last_two->expect_line("a:b:c"), "four");
  // The bound is inclusive: "four" bears exactly this time and is given, while "three" is at least
  // a millisecond older and is not.
  auto since = subscribe("a:b:c", Since{four.time}, "subscribed");
  EXPECT_EQ(since->expect_line("a:b:c"), "four");
  tender->write("five\n");
  // "five" must be the very next message for all four, so a history line sent twice or one too
  // many would show up here.
  for (Client* subscriber : {live.get(), late.get(), last_two.get(), since.get()})
    EXPECT_EQ(subscriber->expect_line("a:b:c"), "five");
  // This is the history count of the subscription that asked for two lines.
  EXPECT_TRUE(logged("quorvel_console: [DEBUG] [unikernel: a:b:c] found 2 history"));
}

TEST_F(ConsoleDaemonTest, SinceAnyFourDigitYear) {
  start();
  auto vmmd = client();
  auto tender = start_unikernel(*vmmd, "far:time", 5);
  // Count 0 asks for no history. Seeing "early" arrive here proves the daemon has read it before
  // the two subscriptions below are made.
  auto live = subscribe("far:time", Count{0}, "subscribed");
  tender->write("early\n");
  EXPECT_EQ(live->expect_line("far:time"), "early");
  // Both lie outside 1677 to 2262: the future finds no history, the past all of it.
  auto future = subscribe("far:time", Since{std::chrono::sys_days{std::chrono::year{2999} / 1 / 1}}, "subscribed");
  auto past = subscribe("far:time", Since{std::chrono::sys_days{std::chrono::year{1000} / 1 / 1}}, "subscribed");
  EXPECT_EQ(past->expect_line("far:time"), "early");
  tender->write("late\n");
  // The first message on this connection is "late", so "early" was withheld. The start time
  // filters history alone: a live line dated long before 2999 is still delivered.
  EXPECT_EQ(future->expect_line("far:time"), "late");
  EXPECT_EQ(past->expect_line("far:time"), "late");
}

TEST_F(ConsoleDaemonTest, SubscriberWaitsForVm) {
  start();
  // Subscribing to a console that was not added yet is no error; the connection stays open and is
  // attached when the add comes.
  auto early = subscribe("x:y", Count{10}, "waiting for VM");
  auto vmmd = client();
  auto tender = start_unikernel(*vmmd, "x:y", 5);
  tender->write("booted\n");
  EXPECT_EQ(early->expect_line("x:y"), "booted");
  // The console now has a ring, and history for those who come later.
  auto later = subscribe("x:y", Count{10}, "subscribed");
  EXPECT_EQ(later->expect_line("x:y"), "booted");
}

TEST_F(ConsoleDaemonTest, SeventhSubscriberDropsTheOldest) {
  start();
  auto vmmd = client();
  auto tender = start_unikernel(*vmmd, ":web", 5);
  std::vector<std::unique_ptr<Client>> subscribers;
  // Six are held at once under the default setting, which the line written next confirms before a
  // seventh joins.
  for (int i = 0; i < 6; ++i) subscribers.push_back(subscribe(":web", Count{0}, "subscribed"));
  tender->write("six listen\n");
  for (auto& subscriber : subscribers) EXPECT_EQ(subscriber->expect_line(":web"), "six listen");

  subscribers.push_back(subscribe(":web", Count{0}, "subscribed"));
  EXPECT_TRUE(logged("quorvel_console: [INFO] dropping subscriber"));
  // The oldest subscription is the one that goes, and its owner learns of it by the closed
  // connection.
  EXPECT_TRUE(subscribers.front()->closed_by_daemon());
  tender->write("six again\n");
  // Starts at 1 because the first client is gone; the newcomer is among the six still served.
  for (std::size_t i = 1; i < subscribers.size(); ++i) EXPECT_EQ(subscribers[i]->expect_line(":web"), "six again");
}

TEST_F(ConsoleDaemonTest, MaxSubscribersOption) {
  start({"--max-subscribers", "1"});
  auto vmmd = client();
  auto tender = start_unikernel(*vmmd, "m:n", 5);
  auto first = subscribe("m:n", Count{0}, "subscribed");
  auto second = subscribe("m:n", Count{0}, "subscribed");
  auto third = subscribe("m:n", Count{0}, "subscribed");
  // With the option at 1, two subscribers remain: the second did not push out the first, the third
  // did.
  EXPECT_TRUE(first->closed_by_daemon());
  tender->write("hello\n");
  EXPECT_EQ(second->expect_line("m:n"), "hello");
  EXPECT_EQ(third->expect_line("m:n"), "hello");
}

TEST_F(ConsoleDaemonTest, EvictionFollowsTheLimitOfConsoleAdd) {
  start();
  auto vmmd = client();
  for (const std::string name : {"a:x", "a:y"}) {
    // The writer goes out of scope at the end of each round, so the console reaches end of file
    // and turns inactive.
    auto tender = start_unikernel(*vmmd, name, 2);
    tender->write(name + " ran\n");
  }
  // Polls because the daemon notices the end of file in its own time. The order is part of the
  // check: the later console comes first, and the one at the end is dropped next.
  ASSERT_TRUE(eventually([this] { return list_inactive("a:") == std::vector<std::string>{":y", ":x"}; }));
  // An ended console still serves its history, but having a subscriber does not protect it from
  // eviction.
  auto watcher = subscribe("a:x", Count{5}, "subscribed");
  EXPECT_EQ(watcher->expect_line("a:x"), "a:x ran");

  // A third console under "a:" exceeds the limit of 2, so a:x and its subscriber go. a:z is
  // running and hence absent from the list of inactive ones.
  auto running = start_unikernel(*vmmd, "a:z", 2);
  EXPECT_TRUE(logged("quorvel_console: [INFO] dropping a:x"));
  EXPECT_TRUE(watcher->closed_by_daemon());
  EXPECT_EQ(list_inactive("a:"), std::vector<std::string>{":y"});

  // With limit 0 and nothing inactive the console is added all the same.
  auto first = start_unikernel(*vmmd, "b:p", 0);
  auto second = start_unikernel(*vmmd, "b:q", 0);
  // b:p is still running and may not be dropped, so the daemon logs the error and goes over the
  // limit.
  EXPECT_TRUE(logged("quorvel_console: [ERROR] adding a ringbuffer to b:q, but found nothing inactive to drop"));
  auto subscriber = subscribe("b:q", Count{1}, "subscribed");
  second->write("still here\n");
  EXPECT_EQ(subscriber->expect_line("b:q"), "still here");
}

TEST_F(ConsoleDaemonTest, SubscriberOfAFullPathMayEvictItsOwnConsole) {
  start();
  // A path made by a subscriber has the maximum 1.
  auto first = subscribe("s:k", Count{1}, "waiting for VM");
  auto second = client();
  // Sent without expecting a reply, since s:j is the second console of a path with room for one:
  // it is created, dropped at once, and the connection closed.
  second->send(command("s:j", Console_subscribe{Count{1}}));
  EXPECT_TRUE(second->closed_by_daemon());
  EXPECT_TRUE(logged("quorvel_console: [INFO] dropping s:j"));
}

TEST_F(ConsoleDaemonTest, ListInactiveNamesRelativeToThePath) {
  start();
  auto vmmd = client();
  // The temporary writer dies at the end of the statement, so both consoles end right after their
  // line.
  for (const std::string name : {"a:b:c", "a:d"}) start_unikernel(*vmmd, name, 10)->write("bye\n");
  auto running = start_unikernel(*vmmd, "a:e", 10);
  auto waiting = subscribe("a:w", Count{1}, "waiting for VM");
  ASSERT_TRUE(eventually([this] { return list_inactive("a:").size() == 2; }));
  // Neither the running a:e nor a:w, which has a subscriber but no unikernel, is listed. Relative
  // to "a:", a:b:c becomes "b:c" and a:d becomes ":d".
  EXPECT_EQ(list_inactive("a:"), (std::vector<std::string>{":d", "b:c"}));
  EXPECT_EQ(list_inactive("a:b:"), std::vector<std::string>{":c"});
  // An unknown path yields an empty list, not a failure.
  EXPECT_EQ(list_inactive("q:"), std::vector<std::string>{});
}

TEST_F(ConsoleDaemonTest, RefusalsAndUnexpectedMessages) {
  start();
  struct Refusal {
    std::string name;
    Console_cmd cmd;
    std::string failure;
  };
  // The trailing colon makes "a:b:" a path, which add and subscribe refuse; "a:b" is a name, which
  // the listing refuses.
  const std::vector<Refusal> refusals{
      {"a:b:", Console_add{3}, "path used instead of name"},
      {"a:b:", Console_subscribe{Count{3}}, "path used instead of name"},
      {"a:b", Console_list_inactive{}, "name used"},
  };
  for (const Refusal& refusal : refusals) {
    // A refused client is cut off after its reply, so every case needs a connection of its own.
    auto c = client();
    EXPECT_EQ(c->exchange(command(refusal.name, refusal.cmd)), Payload(Failure{refusal.failure})) << refusal.failure;
    EXPECT_TRUE(c->closed_by_daemon()) << refusal.failure;
  }

  auto vmmd = client();
  // Unlike the refusals above, a fifo that cannot be opened leaves the connection usable, as the
  // next add on it shows.
  EXPECT_EQ(vmmd->exchange(command("no:fifo", Console_add{3})), Payload(Failure{"opening"}));
  EXPECT_TRUE(logged("quorvel_console: [ERROR] " + fifo("no:fifo") + " error in open: No such file or directory"));
  auto tender = start_unikernel(*vmmd, "has:fifo", 3);  // the same connection goes on

  auto stranger = client();
  // A command of another kind, well formed but not for the console daemon, ends the connection.
  stranger->send(Wire{header(name_of("a:b")), Command(Unikernel_cmd(Unikernel_info{}))});
  EXPECT_TRUE(stranger->closed_by_daemon());
  EXPECT_TRUE(logged("quorvel_console: [ERROR] unexpected wire "));
}

// A message that the daemon can read, but not also decode for want of
// memory, ends only its own connection.
TEST_F(ConsoleDaemonTest, AMessageTooLargeToDecodeEndsOnlyItsConnection) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator ends the program when memory runs out";
#endif
  start();
  // 64 MiB. The limit below is 3/2 of it, 96 MiB: one copy of the text fits, while two would need
  // 128 MiB. It is set after start() so that the daemon comes up unhindered.
  constexpr std::size_t size = std::size_t{64} << 20;
  // Room for the message as read, not for its text copied out as well.
  test_support::limit_address_space(daemon_->pid(), size * 3 / 2);
  auto greedy = client();
  greedy->send(Wire{header(name_of("a:b")), Failure{std::string(size, 'x')}});
  EXPECT_TRUE(greedy->closed_by_daemon());
  EXPECT_TRUE(logged("vmm_lwt: [ERROR] error memory ran out decoding a message of "));
  // A new connection is answered as usual, so the daemon outlived the failure and still serves
  // others.
  EXPECT_EQ(list_inactive("a:"), std::vector<std::string>{});
  EXPECT_TRUE(daemon_->running());
}

TEST_F(ConsoleDaemonTest, ReaderEndsAtEndOfFileAndTheRingStays) {
  start();
  auto vmmd = client();
  auto tender = start_unikernel(*vmmd, "r:u", 5);
  auto live = subscribe("r:u", Count{0}, "subscribed");
  // "partial" gets no newline before the fifo is closed, so it must not show up as a line, neither
  // live nor in the history.
  tender->write("done\npartial");
  EXPECT_EQ(live->expect_line("r:u"), "done");
  tender->close();
  ASSERT_TRUE(eventually([this] { return list_inactive("r:") == std::vector<std::string>{":u"}; }));
  EXPECT_TRUE(logged("quorvel_console: [DEBUG] r:u end of file while reading"));

  // The reply is "subscribed" although no unikernel runs, because the ring is still there.
  auto after = subscribe("r:u", Count{10}, "subscribed");
  EXPECT_EQ(after->expect_line("r:u"), "done");

  // Started again: the same ring, the subscribers kept.
  auto restarted = start_unikernel(*vmmd, "r:u", 5);
  // Asked once without polling: the add was already answered, and from then on the console counts
  // as running.
  EXPECT_EQ(list_inactive("r:"), std::vector<std::string>{});
  restarted->write("again\n");
  // The leftover "partial" of the first run is not joined to the new run's first line.
  EXPECT_EQ(live->expect_line("r:u"), "again");
  EXPECT_EQ(after->expect_line("r:u"), "again");
  auto history = subscribe("r:u", Count{10}, "subscribed");
  EXPECT_EQ(history->expect_line("r:u"), "done");
  EXPECT_EQ(history->expect_line("r:u"), "again");
}

TEST_F(ConsoleDaemonTest, LeftSubscriberIsNotConfusedWithANewConnection) {
  start();
  auto vmmd = client();
  auto tender = start_unikernel(*vmmd, "d:u", 5);
  auto leaving = subscribe("d:u", Count{0}, "subscribed");
  auto staying = subscribe("d:u", Count{0}, "subscribed");
  const std::string disconnected = "quorvel_console: [WARNING] disconnected";
  // The message names no client and may have been logged before, so the test waits for the count
  // to rise rather than for the text to appear.
  const std::size_t before = occurrences(disconnected);
  leaving->close();
  ASSERT_TRUE(eventually([&] { return occurrences(disconnected) > before; }));
  // Likely to get the descriptor number the leaving subscriber had.
  auto newcomer = client();
  tender->write("for subscribers\n");
  EXPECT_EQ(staying->expect_line("d:u"), "for subscribers");
  tender->write("again\n");
  EXPECT_EQ(staying->expect_line("d:u"), "again");
  // The first message the newcomer reads must be the answer to its own request. A console line
  // misdirected to a reused descriptor would arrive ahead of it and fail the check.
  newcomer->send(command("d:", Console_list_inactive{}));
  const Wire reply = newcomer->expect_message();
  EXPECT_TRUE(std::holds_alternative<Success>(reply.payload)) << pp_wire(reply);
}

TEST_F(ConsoleDaemonTest, LongLinesAreCutAndSubscribersSeeTheSameLines) {
  start();
  auto vmmd = client();
  auto tender = start_unikernel(*vmmd, "l:u", 5);
  auto live = subscribe("l:u", Count{0}, "subscribed");
  // Three things in one write: a line far over the cut, one with a carriage return, which is kept,
  // and an empty one, which is dropped.
  tender->write(std::string(2000, 'x') + "\nshort\r\n\n");
  // 512 bytes of the line remain, followed by the marker; the other 1488 are discarded up to the
  // newline.
  const std::string cut = std::string(512, 'x') + " [truncated]";
  EXPECT_EQ(live->expect_line("l:u"), cut);
  EXPECT_EQ(live->expect_line("l:u"), "short\r");
  // The history gives the same texts as the live stream, so the cut form is what the ring holds.
  auto history = subscribe("l:u", Count{5}, "subscribed");
  EXPECT_EQ(history->expect_line("l:u"), cut);
  EXPECT_EQ(history->expect_line("l:u"), "short\r");
}

TEST_F(ConsoleDaemonTest, ReportsItsMetricsWithInflux) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the kernel picks a free one, which getsockname reads back. The
  // listener must be up first because the daemon is given this port when it starts.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  start({"--influx", "127.0.0.1:" + std::to_string(ntohs(address.sin_port))});

  const int connection = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(connection, 0);
  // Bounds each read to ten seconds, so a daemon that connects but stays silent fails the test
  // instead of hanging it.
  const timeval timeout{10, 0};
  ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string received;
  std::array<char, 4096> buffer{};
  // Searches the accumulated text, not the latest buffer, because a TCP read may end in the middle
  // of the wanted prefix.
  while (received.find("logs,vm=quorvel_console ") == std::string::npos) {
    const ssize_t n = ::read(connection, buffer.data(), buffer.size());
    // End of stream, an error and the timeout all end the loop; the check after it decides.
    if (n <= 0) break;
    received.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(connection);
  ::close(listener);
  EXPECT_NE(received.find("logs,vm=quorvel_console "), std::string::npos) << received;
  std::istringstream lines(received);
  for (std::string line; std::getline(lines, line);)
    EXPECT_NE(line.find(",vm=quorvel_console"), std::string::npos) << line;
}

TEST(ConsoleCommandLineTest, MaxSubscribersBelowOneIsRefused) {
  // Needs neither fixture nor temporary directory: the program is expected to refuse the option
  // and exit by itself.
  const subprocess::Outcome outcome = subprocess::run(program, {"--max-subscribers", "0"});
  EXPECT_EQ(outcome.status, 124);
  EXPECT_NE(outcome.err.find("max subscribers must be greater than or equal to 1"), std::string::npos)
      << outcome.err;
}

}  // namespace
