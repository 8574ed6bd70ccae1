/*
 * Calls the console's line splitting and its subscriber handling in process, without starting the
 * daemon program. The splitting tests pass successive reads through one Reader_state, so what one
 * read leaves behind shapes the result of the next. The subscriber test runs a Console_daemon on
 * an io_context that it steps by hand, with a real fifo for the console and a socket pair for the
 * client. As handlers run only while the test polls, it can place a new line between any two of
 * them. The temporary directory must be set before fifo paths are formed.
 */
#include "quorvel_console.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "quorvel_cli.hpp"
#include "support/daemons.hpp"
#include "support/temp_dir.hpp"
#include "vmm_asn.hpp"

namespace quorvel_console {
namespace {

using Lines = std::vector<std::string>;

// `reads` and `lines` have the same length: lines[i] is what reads[i] yields, and an empty entry
// means that read completes no line.
struct Reads_case {
  std::string name;
  std::vector<std::string> reads;
  std::vector<Lines> lines;  // what each read gives
};

std::string bytes(std::size_t count, char c) { return std::string(count, c); }

// The expected form of an overlong line: its first `read_size` bytes, then the 12-byte marker.
std::string cut(const std::string& line) { return line.substr(0, read_size) + " [truncated]"; }

TEST(ReadLinesTest, ReadSequences) {
  // The cut concerns text still without a newline. 511 + 511 bytes pass whole because the second
  // read ends the line, while 300 + 300 without a newline reach 512 and are cut. 300 + 211 makes
  // 511 and waits; one byte more cuts it. After a cut, input is dropped through the next newline.
  const std::vector<Reads_case> cases{
      {"one line", {"abc\n"}, {{"abc"}}},
      {"joined across reads", {"ab", "c\n"}, {{}, {"abc"}}},
      {"several lines in one read", {"a\nb\nc\n"}, {{"a", "b", "c"}}},
      {"empty lines dropped", {"\n\n\n", "x\n\ny\n"}, {{}, {"x", "y"}}},
      {"carriage return kept", {"a\r\n"}, {{"a\r"}}},
      {"last partial line never given", {"a\nb\nc"}, {{"a", "b"}}},
      {"300 and 300 join below the cut", {bytes(300, 'a'), bytes(300, 'b') + "\n"},
       {{}, {bytes(300, 'a') + bytes(300, 'b')}}},
      {"longest uncut line", {bytes(511, 'a'), bytes(511, 'b') + "\n"}, {{}, {bytes(511, 'a') + bytes(511, 'b')}}},
      {"leftover and read below 512 wait", {bytes(300, 'a'), bytes(211, 'b'), "c"},
       {{}, {}, {cut(bytes(300, 'a') + bytes(211, 'b') + "c")}}},
      {"300 and 300 without newline are cut", {bytes(300, 'a'), bytes(300, 'b'), "rest\nnext\n"},
       {{}, {cut(bytes(300, 'a') + bytes(300, 'b'))}, {"next"}}},
      {"exactly 512 bytes cut at once", {bytes(512, 'a'), "dropped\nkept\n"}, {{cut(bytes(512, 'a'))}, {"kept"}}},
      {"drop mode spans reads", {bytes(512, 'a'), bytes(100, 'b'), "c\nd"},
       {{cut(bytes(512, 'a'))}, {}, {}}},
      {"drop ends at a final newline", {bytes(512, 'a'), "tail\n", "z\n"}, {{cut(bytes(512, 'a'))}, {}, {"z"}}},
      {"drop keeps the slack after the newline", {bytes(512, 'a'), "x\nhal", "f\n"},
       {{cut(bytes(512, 'a'))}, {}, {"half"}}},
  };
  // Each case begins with a fresh state that is then carried through its reads, since joining and
  // dropping depend on it.
  for (const Reads_case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.reads.size(), c.lines.size());
    Reader_state state;
    for (std::size_t i = 0; i < c.reads.size(); ++i) EXPECT_EQ(read_lines(state, c.reads[i]), c.lines[i]) << i;
    // Leftover text stays below the cut length between reads, so a console that sends no newline
    // cannot make it grow without bound.
    EXPECT_LT(state.leftover.size(), read_size);
  }
}

TEST(ReadLinesTest, CutLineIs524Bytes) {
  Reader_state state;
  const Lines lines = read_lines(state, bytes(512, 'x'));
  // Fatal on a mismatch, because lines[0] is read next.
  ASSERT_EQ(lines.size(), 1u);
  // 512 bytes kept plus 12 of " [truncated]".
  EXPECT_EQ(lines[0].size(), 524u);
  EXPECT_EQ(state.mode, Reader_state::Mode::Drop);
}

TEST(GetSlackTest, LastSegmentIsTheSlack) {
  // The segments come from splitting at newlines, so the last one is the unfinished rest. When the
  // text ended in a newline that segment is empty, as in the second check.
  EXPECT_EQ(get_slack({"a", "b", "c"}), (std::pair<Lines, std::string>{{"a", "b"}, "c"}));
  EXPECT_EQ(get_slack({"a", ""}), (std::pair<Lines, std::string>{{"a"}, ""}));
}

// The messages that have arrived on `fd`, which the test's loop has written.
std::vector<vmm_commands::Wire> arrived(int fd) {
  std::string bytes;
  char buffer[4096];
  // MSG_DONTWAIT ends the loop once the queue is empty. A blocking call would hang, because the
  // daemon that could send more runs on this same thread.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
    bytes.append(buffer, static_cast<std::size_t>(n));
  std::vector<vmm_commands::Wire> wires;
  // A message is a four-byte length, most significant byte first, and then that many bytes: 00 00
  // 01 02 announces 258. An incomplete one at the end is left out of the result.
  while (bytes.size() >= 4) {
    std::size_t length = 0;
    for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(bytes[i]);
    if (bytes.size() < 4 + length) break;
    wires.push_back(vmm_asn::wire_of_str(bytes.substr(4, length)).value());
    bytes.erase(0, 4 + length);
  }
  return wires;
}

// A daemon on the test's loop, its console written between any two steps of
// the loop while a subscriber is served: the subscriber gets the reply, then
// every line of the console once and in order, whichever step the line
// comes after.
TEST(ConsoleSubscriberTest, HistoryAndLiveLinesNeitherOverlapNorMissWhereverALineComes) {
  using namespace vmm_commands;
  test_support::Temp_dir tmp;
  // Must come before fifo_file() is asked for a path, so that the fifo lands in the test's own
  // directory.
  quorvel_cli::set_tmpdir(tmp.str());
  std::filesystem::create_directory(tmp.file("fifo"));
  const vmm_core::Name name = vmm_core::Name::of_string("h:u").value();
  ASSERT_EQ(::mkfifo(name.fifo_file().c_str(), 0600), 0);
  asio::io_context io;
  Console_daemon daemon(io.get_executor(), default_max_subscribers);
  // Has to precede the open below: that open blocks until the fifo has a reader, and here the
  // reader is on the same thread.
  ASSERT_TRUE(daemon.add_fifo(5, name.path(), *name.name()).has_value());
  const int tender = ::open(name.fifo_file().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(tender, 0);
  // Both the number of the next line and the count of lines so far, across all rounds.
  int written = 0;
  const auto write_line = [&] {
    const std::string line = "line " + std::to_string(written++) + "\n";
    ASSERT_EQ(::write(tender, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  // Repeats until a poll finds nothing ready, since a handler may make another one ready.
  const auto settle = [&io] {
    while (io.poll() > 0) {
    }
  };
  // Puts one line in the ring, so even the first subscriber has history to receive.
  write_line();
  settle();

  // With 0 steps the line is written before the connection's handler has run at all; larger values
  // move it further into the serving of the request.
  for (int steps = 0; steps < 16; ++steps) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    vmm_lwt::Socket socket(io, asio::generic::stream_protocol(AF_UNIX, 0), pair[0]);
    asio::co_spawn(io, daemon.handle(std::make_shared<Connection>(std::move(socket)), vmm_lwt::Unix_address{""}),
                   asio::detached);
    // Far more than the 17 lines this test writes, so the whole history is asked for.
    const Wire subscribe{header(name), Command{Console_cmd{Console_subscribe{Count{1024}}}}};
    const std::string request = test_support::framed(vmm_asn::wire_to_str(subscribe.header, subscribe.payload).value());
    ASSERT_EQ(::send(pair[1], request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    // Runs at most one ready handler and returns without waiting when there is none.
    for (int step = 0; step < steps; ++step) io.poll_one();
    write_line();
    settle();

    const std::vector<Wire> wires = arrived(pair[1]);
    // One reply plus each line written so far: a line given both as history and live makes the
    // count too high, a missed one too low. In the round with 0 steps that is 1 + 2.
    ASSERT_EQ(wires.size(), static_cast<std::size_t>(1 + written)) << steps << " steps";
    EXPECT_EQ(wires[0].payload, Payload(Success(String{"subscribed"}))) << steps << " steps";
    for (int n = 0; n < written; ++n) {
      const auto* data = std::get_if<Data>(&wires[1 + n].payload);
      ASSERT_TRUE(data != nullptr && std::holds_alternative<Console_data>(*data)) << steps << " steps";
      // Position n must hold line n, which also rules out a live line overtaking the history.
      EXPECT_EQ(std::get<Console_data>(*data).line, "line " + std::to_string(n)) << steps << " steps";
    }
    ::close(pair[1]);
    // Lets the daemon notice that this client has left before the next round begins.
    settle();
  }
  ::close(tender);
  // Lets the reader see the end of file while the daemon and the loop still exist.
  settle();
}

}  // namespace
}  // namespace quorvel_console
