/*
 * Exercises an asynchronous I/O layer against real kernel objects: growing buffers,
 * length-prefixed chunks and the messages carried in them, listening and connecting sockets,
 * systemd activation, child processes, and the coroutine primitives. The common fixture gives a
 * test its own loop and records the log lines of vmm_lwt, so failures are checked by their result
 * and often by their log text. Where both ends of a conversation live in one test, they run
 * together under &&, since either could otherwise wait forever on a full or empty socket. Tests
 * that need to see a suspended state spawn detached tasks and step the loop with io.poll().
 */
#include "vmm_lwt.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logs.hpp"
#include "support/files.hpp"
#include "support/programs.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "vmm_asn.hpp"
#include "vmm_core/paths.hpp"
#include "vmm_lwt/growing_buffer.hpp"
#include "vmm_lwt/uninitialized.hpp"

// The environment handed to posix_spawnp, so that children inherit PATH and the rest; POSIX leaves
// its declaration to the program.
extern char** environ;

namespace {

using namespace vmm_lwt;
using namespace asio::experimental::awaitable_operators;
using test_support::run_task;
using Logged = std::pair<logs::Level, std::string>;

// Every test runs its own loop and sees the log lines of vmm_lwt.
class Lwt : public ::testing::Test {
 protected:
  // The level goes down to Debug because some tests look for debug lines, such as those written
  // around waitpid().
  void SetUp() override {
    logs::set_level(logs::Level::Debug);
    logs::set_reporter([this](const logs::Source& source, logs::Level level, std::string_view text) {
      // Copies the text, as a view need not stay valid after the call.
      if (source.name() == "vmm_lwt") logged.emplace_back(level, std::string(text));
    });
  }
  void TearDown() override { logs::set_level(logs::Level::Warning); }

  // Matches the level and the whole text, against everything logged since the test began.
  bool was_logged(logs::Level level, const std::string& text) const {
    return std::find(logged.begin(), logged.end(), Logged(level, text)) != logged.end();
  }

  // Two connected stream sockets on the fixture's loop. Each Socket takes ownership of its
  // descriptor and closes it when destroyed.
  std::pair<Socket, Socket> socket_pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const asio::generic::stream_protocol unix_stream(AF_UNIX, 0);
    return {Socket(io, unix_stream, fds[0]), Socket(io, unix_stream, fds[1])};
  }

  // What the peer received, exactly `count` bytes.
  static std::string receive(Socket& peer, std::size_t count) {
    // The read below blocks the thread until `count` bytes are there, so the other end must have
    // written them before this is called.
    std::string bytes(count, '\0');
    asio::read(peer, asio::buffer(bytes));
    return bytes;
  }

  // Blocks until the kernel has taken every byte. Nothing reads meanwhile on this thread, so
  // `bytes` must fit in the socket's buffer.
  static void send(Socket& peer, std::string_view bytes) { asio::write(peer, asio::buffer(bytes)); }

  asio::io_context io;
  std::vector<Logged> logged;
};

// The same size and seed give the same bytes. Tests seed with a chunk's index, so chunks that were
// swapped or mixed would show.
std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// libstdc++ keeps up to 15 characters inside the string object, so 15 and 16 cover both kinds of
// storage.
TEST(UninitializedString, HasTheRequestedSize) {
  // 16 to 29 bytes: where g++ 12 hands the operation a grown capacity.
  for (const std::size_t size : {0, 1, 15, 16, 20, 29, 30, 65536})
    EXPECT_EQ(uninitialized_string(size).size(), size) << size;
}

// --- growing buffers -----------------------------------------------------

// Fills the buffer's room up to `capacity` with bytes that tell where they
// are, as a read would.
void arrive_up_to(Growing_buffer& buffer, std::size_t capacity) {
  // The order matters: reserve makes the space, room exposes it, and arrived counts the bytes
  // written there. `capacity` must not be below the current size, or the unsigned `count` would
  // wrap around.
  buffer.reserve(capacity);
  const std::size_t count = capacity - buffer.size();
  const std::span<char> room = buffer.room(count);
  // size() does not move until arrived() is called, so size() + i is the byte's place in the whole
  // buffer. Place 36 holds 36 * 7 % 251 = 1. The pattern repeats every 251 bytes, which does not
  // divide a page, so contents shifted by a page would be noticed.
  for (std::size_t i = 0; i < count; ++i) room[i] = static_cast<char>((buffer.size() + i) * 7 % 251);
  buffer.arrived(count);
}

// Computes the values from the place alone, so it also checks bytes that were written before
// earlier growths.
bool holds_its_bytes(const Growing_buffer& buffer) {
  const std::string_view bytes = buffer.view();
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] != static_cast<char>(i * 7 % 251)) return false;
  return true;
}

// Whether any page of the `size` bytes at `data` is mapped no longer.
bool unmapped(const char* data, std::size_t size) {
  // mincore asks about the mapping without touching the memory, so the range may be gone already.
  // It fills one byte per page, hence the rounding up: 4 MiB in pages of 4096 needs 1024. `data`
  // has to be page-aligned, otherwise the call fails with EINVAL and the answer is false.
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((size + page - 1) / page);
  return ::mincore(const_cast<char*>(data), size, resident.data()) != 0 && errno == ENOMEM;
}

// Its bytes stay as it grows on the heap, into a mapping of its own, within
// it, and as it moves to another owner.
TEST(GrowingBuffer, KeepsItsBytesAsItGrows) {
  Growing_buffer buffer;
  // arrive_up_to leaves the buffer full, so each further capacity forces a growth that has to
  // carry every byte along. The steps that add a single byte do so from a completely filled
  // buffer.
  for (const std::size_t capacity : {1, 100, 65536, 65536 + 1, 300000, 1 << 20, 5 << 20, (5 << 20) + 1}) {
    arrive_up_to(buffer, capacity);
    EXPECT_EQ(buffer.size(), capacity);
    EXPECT_TRUE(holds_its_bytes(buffer)) << capacity;
  }
  // Room beyond the bytes is not bytes.
  buffer.reserve(8 << 20);
  EXPECT_EQ(buffer.size(), (std::size_t{5} << 20) + 1);
  EXPECT_EQ(buffer.capacity(), std::size_t{8} << 20);
  const std::string_view before = buffer.view();
  Growing_buffer moved = std::move(buffer);
  // The move hands over the storage itself, so views taken before it remain valid.
  EXPECT_EQ(moved.view().data(), before.data());
  EXPECT_TRUE(holds_its_bytes(moved));
  // The moved-from buffer is read on purpose: it has to be empty rather than merely unspecified.
  EXPECT_EQ(buffer.size(), 0U);
  EXPECT_EQ(buffer.capacity(), 0U);
}

// A large buffer goes back to the system when it goes, or when the last
// owner of its shared bytes does; sharing leaves the buffer empty.
TEST(GrowingBuffer, LargeBuffersAreUnmappedWhenTheirLastOwnerGoes) {
  constexpr std::size_t large = std::size_t{4} << 20;
  std::string_view bytes;
  {
    Growing_buffer buffer;
    arrive_up_to(buffer, large);
    // The view outlives its buffer on purpose; afterwards its address and length are used, never
    // its bytes.
    bytes = buffer.view();
    EXPECT_FALSE(unmapped(bytes.data(), bytes.size()));
  }
  EXPECT_TRUE(unmapped(bytes.data(), bytes.size()));

  Growing_buffer buffer;
  arrive_up_to(buffer, large);
  // share() is called on an rvalue because it takes the storage away from the buffer.
  Shared_bytes shared = std::move(buffer).share();
  EXPECT_EQ(buffer.size(), 0U);
  EXPECT_EQ(buffer.capacity(), 0U);
  EXPECT_EQ(shared.bytes.size(), large);
  // A second owner: the mapping has to survive the reset of the first one and go with this one.
  std::shared_ptr<const void> copy = shared.owner;
  shared.owner.reset();
  EXPECT_FALSE(unmapped(shared.bytes.data(), shared.bytes.size()));
  // Reading the last byte would crash if the mapping were gone. Place 4194303 holds 4194303 * 7 %
  // 251 = 149, cast to char.
  EXPECT_EQ(shared.bytes[large - 1], static_cast<char>((large - 1) * 7 % 251));
  copy.reset();
  EXPECT_TRUE(unmapped(shared.bytes.data(), shared.bytes.size()));
}

// --- chunk framing -------------------------------------------------------

using Chunk = Lwt;

TEST_F(Chunk, HeaderIsBigEndianLengthBeforePayload) {
  auto [ours, peer] = socket_pair();
  // The strings need explicit lengths because they contain zero bytes. The length 0x010203, or
  // 66051, has a different value in each header byte, so a wrong byte order cannot pass.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", std::string("\0\0\0\0", 4)},
      {"hello", std::string("\0\0\0\5hello", 9)},
      {std::string(0x010203, 'z'), std::string("\0\1\2\3", 4) + std::string(0x010203, 'z')},
  };
  for (const auto& [payload, wire] : cases) {
    // Each fits in the socket's buffer, so the write completes unread.
    EXPECT_TRUE(run_task(io, write_chunk(ours, payload)));
    EXPECT_EQ(receive(peer, wire.size()), wire) << payload.size();
    // Starts from text already present, since append_chunk has to add to the string and not
    // replace it.
    std::string appended = "before";
    append_chunk(appended, payload);
    EXPECT_EQ(appended, "before" + wire) << payload.size();
  }
  // Raw writes carry no length, so exactly the three bytes given arrive.
  auto raw = run_task(io, write_raw(ours, "raw"));
  EXPECT_TRUE(raw);
  EXPECT_EQ(receive(peer, 3), "raw");
}

TEST_F(Chunk, RoundTripsEverySizeThenEndMarker) {
  auto [writer, reader] = socket_pair();
  // The sizes include 65536 and its neighbours on both sides, and one well above a mebibyte that
  // takes many reads.
  const std::vector<std::size_t> sizes = {1, 3, 4096, 65535, 65536, 65537, (1u << 20) + 7};
  auto write_all = [](Socket& s, std::vector<std::size_t> sizes) -> asio::awaitable<bool> {
    for (std::size_t i = 0; i < sizes.size(); ++i)
      if (!co_await write_chunk(s, pattern(sizes[i], static_cast<unsigned>(i)))) co_return false;
    // An empty chunk has length zero, which the reader takes as the end marker.
    co_return static_cast<bool>(co_await write_chunk(s, ""));
  };
  auto read_all = [](Socket& s) -> asio::awaitable<std::pair<std::vector<std::string>, Read_error>> {
    std::vector<std::string> chunks;
    for (;;) {
      auto chunk = co_await read_chunk(s);
      if (!chunk) co_return std::pair(std::move(chunks), chunk.error());
      chunks.push_back(std::move(*chunk));
    }
  };
  // Both directions have to progress together: the larger chunks do not fit in the socket's
  // buffer, so a writer alone would never finish.
  const auto [written, read] = run_task(io, write_all(writer, sizes) && read_all(reader));
  EXPECT_TRUE(written);
  const auto& [chunks, end] = read;
  EXPECT_EQ(end, Read_error(Eof{}));
  ASSERT_EQ(chunks.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(chunks[i], pattern(sizes[i], static_cast<unsigned>(i)));
  // The end marker ends the conversation, not the connection.
  EXPECT_TRUE(reader.is_open());
}

// What follows the end marker is left for the next read.
TEST_F(Chunk, NonPositiveLengthIsEofAndNothingMoreIsTaken) {
  // The length is a signed 32-bit number: these headers are -1, -2147483648, -256 and 0. Taken as
  // unsigned, the first three would announce gigabytes.
  for (const std::string& header : {std::string("\xff\xff\xff\xff", 4), std::string("\x80\0\0\0", 4),
                                   std::string("\xff\xff\xff\x00", 4), std::string("\0\0\0\0", 4)}) {
    auto [ours, peer] = socket_pair();
    send(peer, header + std::string("\0\0\0\4rest", 8));
    EXPECT_EQ(run_task(io, read_chunk(ours)), std::unexpected(Read_error(Eof{})));
    EXPECT_TRUE(ours.is_open());
    // Shows that the first read consumed just its four header bytes, or kept what it read beyond
    // them for this call.
    EXPECT_EQ(run_task(io, read_chunk(ours)), "rest");
  }
}

// Chunks that arrive together are taken from one read, those larger than
// what is read ahead straight into their buffer; either way in order and
// whole.
TEST_F(Chunk, ChunksSentTogetherAreReadOneByOne) {
  auto [ours, peer] = socket_pair();
  // With its four-byte header, the chunk of 65532 takes exactly 65536 bytes on the wire, and the
  // one of 65536 goes just past that. Small chunks stand between large ones, so leftovers of one
  // read have to be joined with the next.
  const std::vector<std::size_t> sizes = {4096, 1, 4096, 65532, 65536, 70000, 3, 200000, 4096};
  std::string together;
  for (std::size_t i = 0; i < sizes.size(); ++i) append_chunk(together, pattern(sizes[i], static_cast<unsigned>(i)));
  append_chunk(together, "");
  auto sending = [](Socket& s, std::string bytes) -> asio::awaitable<bool> {
    co_return static_cast<bool>(co_await write_raw(s, bytes));
  };
  auto reading = [](Socket& s, std::size_t count) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> chunks;
    // One read more than there are chunks, to take the end marker, which is recorded as "<end>".
    for (std::size_t i = 0; i <= count; ++i) {
      auto chunk = co_await read_chunk(s);
      chunks.push_back(chunk ? *chunk : "<end>");
    }
    co_return chunks;
  };
  // About 413 kB go out in a single write, more than a socket buffer usually holds, so the reader
  // has to drain it meanwhile.
  const auto [sent, chunks] = run_task(io, sending(peer, together) && reading(ours, sizes.size()));
  EXPECT_TRUE(sent);
  ASSERT_EQ(chunks.size(), sizes.size() + 1);
  for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(chunks[i], pattern(sizes[i], static_cast<unsigned>(i))) << i;
  EXPECT_EQ(chunks.back(), "<end>");
}

TEST_F(Chunk, StreamEndingInsideChunkIsEof) {
  // The stream stops before a header, inside one, and inside a payload: the last header announces
  // 16 bytes and 7 follow.
  const std::vector<std::string> truncated = {"", std::string("\0\0", 2), std::string("\0\0\0\x10partial", 11)};
  for (const auto& bytes : truncated) {
    auto [ours, peer] = socket_pair();
    send(peer, bytes);
    peer.close();
    EXPECT_EQ(run_task(io, read_chunk(ours)), std::unexpected(Read_error(Eof{}))) << bytes.size();
    // An end of file is not treated as a failure, so closing is left to the caller.
    EXPECT_TRUE(ours.is_open());
  }
  EXPECT_TRUE(was_logged(logs::Level::Debug, "end of file while reading"));
}

TEST_F(Chunk, ReadFailureClosesSocket) {
  auto [ours, peer] = socket_pair();
  // A peer that closes with unread data resets the connection.
  send(ours, "unread");
  peer.close();
  // A reset differs from an end of file: it is reported as Exception and the socket gets closed.
  EXPECT_EQ(run_task(io, read_chunk(ours)), std::unexpected(Read_error(Exception{})));
  EXPECT_FALSE(ours.is_open());
  EXPECT_TRUE(was_logged(logs::Level::Error, "exception Connection reset by peer while reading"));
}

TEST_F(Chunk, WriteToClosedPeerClosesSocket) {
  {
    auto [ours, peer] = socket_pair();
    peer.close();
    // With the peer gone the kernel refuses the write with EPIPE. The framed write here and the
    // raw one below must react alike.
    EXPECT_EQ(run_task(io, write_chunk(ours, "data")), std::unexpected(Exception{}));
    EXPECT_FALSE(ours.is_open());
  }
  {
    auto [ours, peer] = socket_pair();
    peer.close();
    EXPECT_EQ(run_task(io, write_raw(ours, "data")), std::unexpected(Exception{}));
    EXPECT_FALSE(ours.is_open());
  }
  EXPECT_TRUE(was_logged(logs::Level::Error, "exception Broken pipe while writing"));
}

TEST_F(Chunk, SixtyFourMebibytePayload) {
  auto [writer, reader] = socket_pair();
  const std::string payload = pattern(64u << 20, 7);
  // The payload is far larger than the socket's buffer, so both sides suspend and resume many
  // times.
  const auto [written, read] = run_task(io, write_chunk(writer, payload) && read_chunk(reader));
  EXPECT_TRUE(written);
  ASSERT_TRUE(read);
  // Compares inside EXPECT_TRUE, as EXPECT_EQ would print both 64 MiB strings on a mismatch.
  EXPECT_TRUE(*read == payload);
}

// --- wire messages ---------------------------------------------------------

using WireFraming = Lwt;

// Builds the smallest useful message for these tests. `name` must be one that of_string accepts,
// because value() throws on an empty result.
vmm_commands::Wire failure_wire(const std::string& name, const std::string& message) {
  return {vmm_commands::header(vmm_core::Name::of_string(name).value(), vmm_commands::current_version, 7),
          vmm_commands::Failure{message}};
}

TEST_F(WireFraming, MessagesRoundTripOnePerChunk) {
  auto [writer, reader] = socket_pair();
  const auto first = failure_wire("a:b", "first");
  const auto second = failure_wire(":c", std::string(100000, 'x'));
  auto write_both = [](Socket& s, vmm_commands::Wire a, vmm_commands::Wire b) -> asio::awaitable<bool> {
    // This && joins the results, not the awaitables: the writes go one after another, and the
    // first that fails skips the rest.
    co_return co_await write_wire(s, a) && co_await write_wire(s, b) && co_await write_chunk(s, "");
  };
  auto read_all = [](Socket& s) -> asio::awaitable<std::pair<std::vector<vmm_commands::Wire>, Read_error>> {
    std::vector<vmm_commands::Wire> wires;
    for (;;) {
      auto wire = co_await read_wire(s);
      // The loop has no count of its own; the empty chunk sent last ends it with Eof.
      if (!wire) co_return std::pair(std::move(wires), wire.error());
      wires.push_back(std::move(*wire));
    }
  };
  const auto [written, read] = run_task(io, write_both(writer, first, second) && read_all(reader));
  EXPECT_TRUE(written);
  EXPECT_EQ(read.first, (std::vector<vmm_commands::Wire>{first, second}));
  EXPECT_EQ(read.second, Read_error(Eof{}));
}

TEST_F(WireFraming, UndecodablePayloadKeepsTheSocketOpen) {
  const auto after = failure_wire("a:b", "after");
  const std::string valid = vmm_asn::wire_to_str(after.header, after.payload).value();
  // Version 4: the same message with its version INTEGER changed.
  std::string old_version = valid;
  // Pins the layout that the next line depends on: at offset 4 stand the INTEGER tag 2, the length
  // 1 and the value 5, so index 6 is the version itself.
  ASSERT_EQ(old_version.substr(4, 3), std::string("\x02\x01\x05", 3));
  old_version[6] = '\x04';
  // An empty second member means that the exact log text is not checked here; such lines are still
  // counted after the loop.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not DER at all", ""},
      {old_version, "error unknown version number 0x4 while parsing data"},
      {valid + "trailing", ""},
  };
  for (const auto& [payload, log_line] : cases) {
    auto [ours, peer] = socket_pair();
    // The next message still arrives: the reader stays in step.
    auto send_two = [](Socket& s, std::string bad, std::string good) -> asio::awaitable<bool> {
      co_return co_await write_chunk(s, bad) && co_await write_chunk(s, good);
    };
    // Keeps both results, since the second shows whether the bad chunk was consumed whole.
    auto read_two = [](Socket& s) -> asio::awaitable<std::pair<Read_result<vmm_commands::Wire>, Read_result<vmm_commands::Wire>>> {
      auto bad = co_await read_wire(s);
      auto good = co_await read_wire(s);
      co_return std::pair(std::move(bad), std::move(good));
    };
    const auto [sent, read] = run_task(io, send_two(peer, payload, valid) && read_two(ours));
    EXPECT_TRUE(sent);
    EXPECT_EQ(read.first, std::unexpected(Read_error(Exception{}))) << payload;
    EXPECT_EQ(read.second, after) << payload;
    // A payload that cannot be decoded is reported as Exception like a broken connection, but here
    // the socket must stay usable.
    EXPECT_TRUE(ours.is_open());
    if (!log_line.empty()) {
      EXPECT_TRUE(was_logged(logs::Level::Error, log_line));
    }
  }
  // One error line for each of the three payloads; the valid messages read after them must add
  // none.
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                          [](const Logged& l) { return l.first == logs::Level::Error && l.second.ends_with(" while parsing data"); }),
            3);
}

TEST_F(WireFraming, EndAndFailuresPassThrough) {
  {
    auto [ours, peer] = socket_pair();
    peer.close();
    // The wire functions give the same outcomes as the chunk functions: an end is Eof with the
    // socket still open, and a failed write is Exception with it closed.
    EXPECT_EQ(run_task(io, read_wire(ours)), std::unexpected(Read_error(Eof{})));
    EXPECT_TRUE(ours.is_open());
  }
  {
    auto [ours, peer] = socket_pair();
    peer.close();
    EXPECT_EQ(run_task(io, write_wire(ours, failure_wire("a:b", "lost"))), std::unexpected(Exception{}));
    EXPECT_FALSE(ours.is_open());
  }
}

// --- sockets ---------------------------------------------------------------

TEST(PpSockaddr, PathOrAddressAndPort) {
  EXPECT_EQ(pp_sockaddr(Unix_address{"/run/quorvel/util/vmmd.sock"}),
            "unix domain socket /run/quorvel/util/vmmd.sock");
  EXPECT_EQ(pp_sockaddr(Inet_address{asio::ip::make_address("127.0.0.1"), 1025}), "TCP 127.0.0.1:1025");
  // An IPv6 address is printed without brackets, so the port is what follows the last colon.
  EXPECT_EQ(pp_sockaddr(Inet_address{asio::ip::make_address("::1"), 80}), "TCP ::1:80");
}

// Without this flag the descriptor would leak into programs that the process starts.
bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Tests listen on port 0 so that the kernel picks a free port; this finds out which one it picked.
std::uint16_t bound_port(Acceptor& acceptor) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&address), &length);
  // sockaddr_storage has room for both families, and the family says which layout was filled in.
  // Ports are stored in network byte order, hence ntohs.
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

int int_option(int fd, int level, int name) {
  // Stays -1 if getsockopt fails, which matches neither the 0 nor the 1 that the tests expect.
  int value = -1;
  socklen_t length = sizeof value;
  ::getsockopt(fd, level, name, &value, &length);
  return value;
}

// Accepts one connection and exchanges a chunk each way over it.
asio::awaitable<bool> exchange_over(Acceptor& acceptor, Sockaddr address) {
  auto accepting = [](Acceptor& a) -> asio::awaitable<std::string> {
    Socket accepted = co_await a.async_accept(asio::use_awaitable);
    auto chunk = co_await read_chunk(accepted);
    co_await write_chunk(accepted, "pong");
    co_return chunk ? *chunk : "";
  };
  auto connecting = [](Sockaddr to) -> asio::awaitable<std::string> {
    auto socket = co_await connect(to);
    if (!socket) co_return "";
    co_await write_chunk(*socket, "ping");
    auto chunk = co_await read_chunk(*socket);
    co_return chunk ? *chunk : "";
  };
  // Both ends run on one loop, so accept and connect have to be awaited together. The server
  // answers after it has read, which makes the exchange a full round trip. The sockets are local
  // to the coroutines and close when these end.
  const auto [server_got, client_got] = co_await (accepting(acceptor) && connecting(address));
  co_return server_got == "ping" && client_got == "pong";
}

// A client socket connecting to `path` without waiting; -1 with errno set
// when the connection fails.
int connect_now(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies one character less than the array holds, so that the zero-initialised last byte still
  // terminates the path.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  // close() may overwrite errno, and callers examine the reason why connect() failed.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return -1;
}

// A Unix-domain listener at `path` with the shortest queue, filled with
// connections nobody accepts: the descriptors of the listener and then of
// the waiting clients.
std::vector<int> full_listener(const std::string& path) {
  std::vector<int> fds{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fds[0], reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Linux still queues a connection with a backlog of 0, so the queue is short but not empty.
  EXPECT_EQ(::listen(fds[0], 0), 0);
  // Connects until the queue is full. A non-blocking Unix-domain connect then fails with EAGAIN
  // instead of waiting, and the check below makes sure that this is what ended the loop. The
  // caller has to close the descriptors returned.
  for (int fd; (fd = connect_now(path)) >= 0;) fds.push_back(fd);
  EXPECT_EQ(errno, EAGAIN);
  return fds;
}

// REQUIRES: `result` outlives the task.
asio::awaitable<void> connect_into(Sockaddr address, std::optional<std::optional<Socket>>& result) {
  // The outer optional tells whether the task has finished, the inner one whether it got a
  // connection.
  result = co_await connect(std::move(address));
}

using Sockets = Lwt;

TEST_F(Sockets, ConnectWaitsForRoomAtABusyListener) {
  test_support::Temp_dir dir;
  const auto path = dir.file("busy.sock");
  const std::vector<int> fds = full_listener(path);
  std::optional<std::optional<Socket>> connected;
  asio::co_spawn(io, connect_into(Unix_address{path}, connected), asio::detached);
  // The first attempt finds the queue full; taking one waiting connection
  // off it makes room.
  io.poll();
  // Empty on the outside: the attempt has neither succeeded nor been given up.
  EXPECT_FALSE(connected);
  // Cannot block, as the queue is known to be full.
  const int accepted = ::accept(fds[0], nullptr, nullptr);
  EXPECT_GE(accepted, 0);
  // The pending connect has kept the loop from running out of work, so run() simply continues
  // where poll() stopped.
  io.run();
  ASSERT_TRUE(connected);
  EXPECT_TRUE(connected->has_value());
  for (const int fd : fds) ::close(fd);
  ::close(accepted);
}

TEST_F(Sockets, PortSocketOnIpv6WildcardAcceptsIpv4) {
  // Probes for IPv6 support first, because hosts and containers without it cannot run this test.
  if (::socket(AF_INET6, SOCK_STREAM, 0) < 0) GTEST_SKIP() << "no IPv6";
  auto acceptor = port_socket(io.get_executor(), asio::ip::make_address("::"), 0);
  ASSERT_TRUE(acceptor) << acceptor.error();
  const int fd = acceptor->native_handle();
  EXPECT_TRUE(close_on_exec(fd));
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY), 0);
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
  const Sockaddr v4 = Inet_address{asio::ip::make_address("127.0.0.1"), bound_port(*acceptor)};
  EXPECT_TRUE(run_task(io, exchange_over(*acceptor, v4)));
}

TEST_F(Sockets, PortSocketOnIpv4AndAddressInUse) {
  auto acceptor = port_socket(io.get_executor(), asio::ip::make_address("127.0.0.1"), 0);
  ASSERT_TRUE(acceptor) << acceptor.error();
  EXPECT_EQ(int_option(acceptor->native_handle(), SOL_SOCKET, SO_REUSEADDR), 1);
  const auto port = bound_port(*acceptor);
  EXPECT_TRUE(run_task(io, exchange_over(*acceptor, Inet_address{asio::ip::make_address("127.0.0.1"), port})));
  // SO_REUSEADDR does not help against a socket that is still listening, and the first acceptor
  // is. The error names the call, the address and the port.
  EXPECT_EQ(port_socket(io.get_executor(), asio::ip::make_address("127.0.0.1"), port).error(),
            fmt::format("bind 127.0.0.1:{}: Address already in use", port));
}

TEST_F(Sockets, ConnectFailureIsLoggedAndGivesNothing) {
  test_support::Temp_dir dir;
  const auto missing = dir.file("missing.sock");
  EXPECT_EQ(run_task(io, connect(Unix_address{missing})), std::nullopt);
  EXPECT_TRUE(was_logged(logs::Level::Warning,
                         fmt::format("error No such file or directory connecting to socket unix domain socket {}", missing)));

  // A port nobody listens on any more.
  auto acceptor = port_socket(io.get_executor(), asio::ip::make_address("127.0.0.1"), 0);
  ASSERT_TRUE(acceptor);
  // The port has to be read before the acceptor is closed, since afterwards there is no bound
  // address to ask for.
  const auto port = bound_port(*acceptor);
  safe_close(*acceptor);
  EXPECT_EQ(run_task(io, connect(Inet_address{asio::ip::make_address("127.0.0.1"), port})), std::nullopt);
  EXPECT_TRUE(was_logged(logs::Level::Warning,
                         fmt::format("error Connection refused connecting to socket TCP 127.0.0.1:{}", port)));
}

// Gives service sockets a temporary directory to live in. set_tmpdir holds beyond a single
// fixture, so TearDown points it at a path that does not exist, and a later test cannot pick up
// this directory by accident.
class ServiceSocket : public Lwt {
 protected:
  void SetUp() override {
    Lwt::SetUp();
    std::filesystem::create_directory(dir.file("util"));
    vmm_core::set_tmpdir(dir.str());
  }
  void TearDown() override {
    vmm_core::set_tmpdir("/nonexisting");
    Lwt::TearDown();
  }
  test_support::Temp_dir dir;
};

TEST_F(ServiceSocket, ReplacesStaleFileAndListens) {
  const auto path = vmm_core::socket_path(vmm_core::Service::Console);
  const std::vector<std::pair<std::string, std::function<void()>>> stale_files = {
      {"a regular file", [&] { std::ofstream(path) << "stale"; }},
      {"the socket of a daemon that has ended",
       [&] {
         // The acceptor is destroyed when the lambda returns, but closing a Unix-domain socket
         // does not remove its file. What remains is a socket that refuses connections.
         auto ended = service_socket(io.get_executor(), vmm_core::Service::Console);
         ASSERT_TRUE(ended) << ended.error();
       }},
  };
  for (const auto& [stale, make] : stale_files) {
    // Clears what the previous round left, so that each case starts from its own kind of stale
    // file.
    std::filesystem::remove(path);
    make();
    auto acceptor = service_socket(io.get_executor(), vmm_core::Service::Console);
    ASSERT_TRUE(acceptor) << stale << ": " << acceptor.error();
    EXPECT_TRUE(std::filesystem::is_socket(path)) << stale;
    EXPECT_TRUE(close_on_exec(acceptor->native_handle())) << stale;
    EXPECT_TRUE(was_logged(logs::Level::App, fmt::format("listening on {}", path))) << stale;
    // A file of the right type is not enough: a client has to reach the new listener through it.
    EXPECT_TRUE(run_task(io, exchange_over(*acceptor, Unix_address{path}))) << stale;
  }
}

TEST_F(ServiceSocket, ListeningDaemonKeepsItsSocket) {
  const auto path = vmm_core::socket_path(vmm_core::Service::Vmmd);
  auto first = service_socket(io.get_executor(), vmm_core::Service::Vmmd);
  ASSERT_TRUE(first) << first.error();
  // Finding out whether the file is stale takes a connection attempt, which leaves a trace in the
  // first daemon's queue.
  const auto second = service_socket(io.get_executor(), vmm_core::Service::Vmmd);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), fmt::format("another daemon listens on {}", path));
  // The daemon sees the probe as a connection that closes at once.
  const int probe = ::accept(first->native_handle(), nullptr, nullptr);
  ASSERT_GE(probe, 0);
  char byte = 0;
  // Zero bytes means end of file: the probe sent nothing and has closed its end.
  EXPECT_EQ(::read(probe, &byte, 1), 0);
  ::close(probe);
  EXPECT_TRUE(run_task(io, exchange_over(*first, Unix_address{path})));

  // A daemon too busy to accept still listens.
  std::filesystem::remove(path);
  const std::vector<int> busy = full_listener(path);
  const auto beside_busy = service_socket(io.get_executor(), vmm_core::Service::Vmmd);
  ASSERT_FALSE(beside_busy);
  // A full queue must count as a living daemon. Taking it for a stale file would delete the socket
  // of a running service.
  EXPECT_EQ(beside_busy.error(), fmt::format("another daemon listens on {}", path));
  EXPECT_TRUE(std::filesystem::is_socket(path));
  for (const int fd : busy) ::close(fd);
}

TEST_F(ServiceSocket, QueuesManySimultaneousClients) {
  auto acceptor = service_socket(io.get_executor(), vmm_core::Service::Stats);
  ASSERT_TRUE(acceptor) << acceptor.error();
  std::vector<int> clients;
  // Nobody accepts, so all 64 connections have to fit in the listen queue; a shorter one would
  // refuse the rest with EAGAIN.
  for (int i = 0; i < 64; ++i) {
    const int fd = connect_now(vmm_core::socket_path(vmm_core::Service::Stats));
    EXPECT_GE(fd, 0) << "client " << i << ": " << std::strerror(errno);
    if (fd >= 0) clients.push_back(fd);
  }
  for (const int fd : clients) ::close(fd);
}

TEST_F(ServiceSocket, GroupPermissionsIgnoreUmaskGroupBits) {
  const auto path = vmm_core::socket_path(vmm_core::Service::Stats);
  // The masks strip group bits, other bits or both, so the two effects can be told apart.
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{070}, mode_t{002}}) {
    const mode_t previous = ::umask(mask);
    auto acceptor = service_socket(io.get_executor(), vmm_core::Service::Stats);
    // umask can only be read by setting it. This call puts the old mask back and at the same time
    // shows whether service_socket left `mask` in force; it comes before the assertions so that a
    // failing one cannot leave the mask changed.
    const mode_t restored = ::umask(previous);
    ASSERT_TRUE(acceptor) << acceptor.error();
    EXPECT_EQ(restored, mask);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // 0707 drops the group bits from the mask before it is applied: 022 gives 0775, 077 gives
    // 0770, 070 gives 0777 and 002 gives 0775.
    EXPECT_EQ(st.st_mode & 0777, 0777 & ~(mask & 0707)) << std::oct << mask;
  }
}

// Runs service_socket in a child that has given up root, so that the
// file-system permissions apply; gives the child's result text.
std::string service_socket_as_nobody(const std::string& tmpdir) {
  int out[2];
  if (::pipe(out) != 0) return "pipe";
  // Giving up root cannot be undone, so it happens in a child, which reports back through the
  // pipe.
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::string text = "listening";
    // The group goes first, because after setuid the process may no longer change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      text = "setuid";
    } else {
      vmm_core::set_tmpdir(tmpdir);
      // The child makes a loop of its own instead of using the one it shares with the parent
      // through fork.
      asio::io_context io;
      auto acceptor = service_socket(io.get_executor(), vmm_core::Service::Vmmd);
      if (!acceptor) text = acceptor.error();
    }
    // After this the child leaves with _exit, which skips exit handlers and the remaining tests
    // that it would otherwise run as a second copy.
    [[maybe_unused]] auto n = ::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[512];
  // The parent has closed its own write end, so the read reports the end as soon as the child has
  // gone.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
}

TEST_F(ServiceSocket, RefusedUnlinkAndBindExplainThemselves) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  const auto path = vmm_core::socket_path(vmm_core::Service::Vmmd);
  const std::string hint =
      ", are the permissions of the socket file correct? Is the user to execute this daemon the right one?";
  ::chmod(dir.str().c_str(), 0755);
  // Mode 0755 lets the unprivileged user enter the directory but not create anything in it, so
  // bind is what fails.
  EXPECT_EQ(service_socket_as_nobody(dir.str()), fmt::format("Couldn't bind socket {} (EACCES){}", path, hint));
  std::ofstream(path) << "stale";
  // Removing a file needs write permission on its directory. With a stale file present the unlink
  // comes before the bind, so its error is the one reported.
  EXPECT_EQ(service_socket_as_nobody(dir.str()), "Couldn't unlink old socket file (EACCES)" + hint);
}

TEST_F(ServiceSocket, OtherSystemErrorsKeepTheirText) {
  vmm_core::set_tmpdir(dir.file("absent"));
  const auto path = vmm_core::socket_path(vmm_core::Service::Vmmd);
  // The hint about permissions belongs to EACCES; a missing directory gives the plain system text.
  EXPECT_EQ(service_socket(io.get_executor(), vmm_core::Service::Vmmd).error(),
            fmt::format("bind {}: No such file or directory", path));
}

// --- systemd socket activation ---------------------------------------------

class SystemdSocket : public Lwt {
 protected:
  // Runs the systemd_activated tool under systemd-socket-activate with
  // `wrapper` between the two, connects to the first socket and gives the
  // tool's result and the chunk it sent.
  std::pair<std::string, std::string> activate(std::vector<std::string> tool_args, const std::string& wrapper) {
    const auto result_file = dir.file("result");
    std::vector<std::string> args = {"systemd-socket-activate"};
    for (auto& a : tool_args) args.push_back(std::move(a));
    // With sh -c, the word after the script becomes $0 and the rest "$@", so the script ends by
    // running the tool with its arguments. exec keeps the process id, which matters because
    // LISTEN_PID has to name the tool's own process.
    if (!wrapper.empty()) args.insert(args.end(), {"sh", "-c", wrapper + " exec \"$0\" \"$@\""});
    args.insert(args.end(), {std::string(QUORVEL_TEST_TOOLS) + "/systemd_activated", result_file});
    // The pointers lead into the strings of `args`, which must not change from here on.
    // posix_spawnp needs the closing null.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int err[2];
    EXPECT_EQ(::pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's standard error into the pipe, where the activation tool announces its
    // sockets.
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    // The tool reports its first socket before it waits for a connection.
    std::string said;
    char c;
    while (said.find('\n') == std::string::npos && ::read(err[0], &c, 1) == 1) said += c;
    EXPECT_TRUE(said.starts_with("Listening on ")) << said;

    auto talk = [](Sockaddr to, pid_t child) -> asio::awaitable<std::string> {
      auto socket = co_await connect(to);
      if (!socket) co_return "";
      // Waits for the child as well as for its chunk, so the result file is complete when it is
      // read below and no zombie stays behind.
      auto reply = co_await (read_chunk(*socket) && wait_and_clear(child));
      // A tool that refuses its sockets sends no chunk, which becomes an empty string.
      co_return std::get<0>(reply).value_or("");
    };
    auto got = run_task(io, talk(Unix_address{dir.file("a.sock")}, pid));
    ::close(err[0]);
    return {test_support::read_file(result_file), got};
  }

  test_support::Temp_dir dir;
};

TEST_F(SystemdSocket, OnePassedSocketIsTheListener) {
  ASSERT_TRUE(test_support::installed("systemd-socket-activate", "systemd"));
  const auto [result, chunk] = activate({"-l", dir.file("a.sock")}, "");
  EXPECT_EQ(result, "listening");
  EXPECT_EQ(chunk, "activated");
}

TEST_F(SystemdSocket, ZeroTwoOrAnotherProcessFail) {
  ASSERT_TRUE(test_support::installed("systemd-socket-activate", "systemd"));
  const std::string refused = "Systemd socket activation error";
  // Two sockets are passed here, then a count of zero, then another process's id, then no id at
  // all; each must give the same refusal.
  EXPECT_EQ(activate({"-l", dir.file("a.sock"), "-l", dir.file("b.sock")}, "").first, refused);
  EXPECT_EQ(activate({"-l", dir.file("a.sock")}, "LISTEN_FDS=0").first, refused);
  EXPECT_EQ(activate({"-l", dir.file("a.sock")}, "LISTEN_PID=1").first, refused);
  // Needs its own semicolon, since unset is a command, whereas the assignments above are prefixes
  // of exec.
  EXPECT_EQ(activate({"-l", dir.file("a.sock")}, "unset LISTEN_PID;").first, refused);
}

// --- processes -------------------------------------------------------------

pid_t spawn_shell(const std::string& script, int stdin_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  // argv wants mutable char pointers, so the words are copied into local strings that last until
  // the spawn call returns.
  std::string sh = "sh", c = "-c", body = script;
  char* argv[] = {sh.data(), c.data(), body.data(), nullptr};
  pid_t pid = -1;
  ::posix_spawnp(&pid, "sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

TEST(PpProcessStatus, Forms) {
  EXPECT_EQ(pp_process_status(Exited{3}), "exited with 3");
  EXPECT_EQ(pp_process_status(Signaled{SIGKILL}), "killed by signal SIGKILL");
  EXPECT_EQ(pp_process_status(Stopped{SIGSTOP}), "stopped by signal SIGSTOP");
}

using Processes = Lwt;

TEST_F(Processes, ExitCodesAndSignals) {
  // In the shell $$ is its own process id, so the kill lines end the child by a real signal and
  // not by an exit code.
  const std::vector<std::pair<std::string, vmm_core::Process_exit>> cases = {
      {"exit 0", vmm_core::Exit{0}},
      {"exit 3", vmm_core::Exit{3}},
      {"exit 255", vmm_core::Exit{255}},
      {"kill -KILL $$", vmm_core::Signal{SIGKILL}},
      {"kill -TERM $$", vmm_core::Signal{SIGTERM}},
  };
  for (const auto& [script, expected] : cases) {
    const pid_t pid = spawn_shell(script);
    EXPECT_EQ(run_task(io, wait_and_clear(pid)), expected) << script;
  }
}

TEST_F(Processes, WaitpidGivesPidAndStatus) {
  const pid_t pid = spawn_shell("exit 9");
  // Qualified because the system's waitpid is visible here too. This one gives the raw status and
  // the pid, while wait_and_clear reduces the outcome to a Process_exit.
  const auto waited = run_task(io, vmm_lwt::waitpid(pid));
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->first, pid);
  EXPECT_EQ(waited->second, Process_status(Exited{9}));
}

TEST_F(Processes, WaitLogsOutcome) {
  const pid_t pid = spawn_shell("kill -KILL $$");
  EXPECT_EQ(run_task(io, wait_and_clear(pid)), vmm_core::Process_exit(vmm_core::Signal{SIGKILL}));
  EXPECT_TRUE(was_logged(logs::Level::Debug, fmt::format("waitpid() for pid {}", pid)));
  // The outcome is logged under the pid, with the signal's name in place of its number.
  EXPECT_TRUE(was_logged(logs::Level::Debug, fmt::format("pid {} exited: killed by signal SIGKILL", pid)));
}

TEST_F(Processes, FailedWaitIsExit23) {
  // Process 1 exists but is not our child; the pid after the last possible
  // one does not exist at all.
  for (const pid_t pid : {pid_t{1}, pid_t{4194305}}) {
    EXPECT_EQ(run_task(io, vmm_lwt::waitpid(pid)), std::nullopt);
    // A wait that fails still has to give callers an exit, and code 23 stands for that.
    EXPECT_EQ(run_task(io, wait_and_clear(pid)), vmm_core::Process_exit(vmm_core::Exit{23}));
    EXPECT_TRUE(was_logged(logs::Level::Error, fmt::format("waitpid() for {} returned error", pid)));
  }
  // The two causes stay distinguishable: a process that is not a child gives ECHILD, one that does
  // not exist gives ESRCH.
  EXPECT_TRUE(was_logged(logs::Level::Error, "error No child processes in waitpid() 1"));
  EXPECT_TRUE(was_logged(logs::Level::Error, "error No such process in waitpid() 4194305"));
}

TEST_F(Processes, ManyChildrenAwaitedWithoutBlockingTheLoop) {
  // Every child waits for the end of a shared pipe; only a task on the loop
  // ends it, which could never run if a wait blocked the loop.
  int release[2];
  // Close-on-exec keeps the write end out of the children; one that inherited it would hold the
  // pipe open and the reads would never end. The copy made for standard input loses the flag and
  // survives the exec.
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  constexpr int children = 40;
  std::vector<pid_t> pids;
  // Each child gets a different exit code, so results stored under the wrong child would show.
  for (int i = 0; i < children; ++i) pids.push_back(spawn_shell(fmt::format("read x; exit {}", i), release[0]));
  ::close(release[0]);

  // Sized once and never resized, since the waiters keep references to its elements.
  std::vector<vmm_core::Process_exit> exits(children);
  for (int i = 0; i < children; ++i) {
    auto waiting = [](pid_t pid, vmm_core::Process_exit& exit) -> asio::awaitable<void> {
      exit = co_await wait_and_clear(pid);
    }(pids[static_cast<std::size_t>(i)], exits[static_cast<std::size_t>(i)]);
    asio::co_spawn(io, std::move(waiting), asio::detached);
  }
  auto releasing = [](int fd) -> asio::awaitable<bool> {
    // Let every waiter start first, and show the loop still serves sockets.
    for (int i = 0; i < 10; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    auto executor = co_await asio::this_coro::executor;
    Socket a(executor, asio::generic::stream_protocol(AF_UNIX, 0), fds[0]);
    Socket b(executor, asio::generic::stream_protocol(AF_UNIX, 0), fds[1]);
    co_await write_chunk(a, "still serving");
    const auto chunk = co_await read_chunk(b);
    ::close(fd);
    co_return chunk == "still serving";
  };
  // Closing the pipe lets the children end. The checks below rely on the loop running until the
  // detached waiters have finished too, not just the task given to run_task.
  EXPECT_TRUE(run_task(io, releasing(release[1])));
  for (int i = 0; i < children; ++i) EXPECT_EQ(exits[static_cast<std::size_t>(i)], vmm_core::Process_exit(vmm_core::Exit{i}));
}

// --- bounded streams, mutex, tasks -----------------------------------------

using Sync = Lwt;

TEST_F(Sync, StreamHoldsTwoItemsAndEndsAfterThem) {
  auto stream = std::make_shared<Bounded_stream<int>>(io.get_executor());
  int pushed = 0;
  auto producing = [](std::shared_ptr<Bounded_stream<int>> s, int& count) -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      co_await s->push(i);
      ++count;
    }
    co_await s->close();
  };
  asio::co_spawn(io, producing(stream, pushed), asio::detached);
  // poll() returns once nothing is ready, which leaves the producer suspended in its third push.
  io.poll();
  EXPECT_EQ(pushed, 2);  // the third push waits for the consumer

  auto consuming = [](std::shared_ptr<Bounded_stream<int>> s) -> asio::awaitable<std::vector<std::optional<int>>> {
    std::vector<std::optional<int>> got;
    // Seven reads for five items: the end has to be reported again on later calls, not just once.
    for (int i = 0; i < 7; ++i) got.push_back(co_await s->next());
    co_return got;
  };
  const std::vector<std::optional<int>> expected = {0, 1, 2, 3, 4, std::nullopt, std::nullopt};
  EXPECT_EQ(run_task(io, consuming(stream)), expected);
  EXPECT_EQ(pushed, 5);
}

TEST_F(Sync, MutexServesWaitersInArrivalOrder) {
  Async_mutex mutex(io.get_executor());
  std::vector<std::string> order;
  auto holder = [](Async_mutex& m, std::vector<std::string>& log, std::string name) -> asio::awaitable<void> {
    co_await m.lock();
    log.push_back(name + " in");
    // Give every other task the chance to barge in while the lock is held.
    for (int i = 0; i < 3; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    log.push_back(name + " out");
    m.unlock();
  };
  // The tasks start in the order they are spawned, which fixes the order of their lock calls.
  for (const char* name : {"a", "b", "c", "d"}) asio::co_spawn(io, holder(mutex, order, name), asio::detached);
  // "e" asks just as "a" releases.
  auto late = [](Async_mutex& m, std::vector<std::string>& log) -> asio::awaitable<void> {
    while (log.empty() || log.back() != "a out") co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // "a out" is logged and the lock released without a suspension between them, so "e" asks after
    // the release while "b" is still next in line. A mutex that simply fell free would let "e"
    // overtake the others.
    co_await m.lock();
    log.push_back("e in");
    m.unlock();
  };
  // "e" is served last, so its end means that the others have finished as well.
  run_task(io, late(mutex, order));
  const std::vector<std::string> expected = {"a in", "a out", "b in", "b out", "c in",
                                             "c out", "d in", "d out", "e in"};
  EXPECT_EQ(order, expected);
}

TEST_F(Sync, EventWakesEveryWaiterOnceSet) {
  Event event(io.get_executor());
  int resumed = 0;
  auto waiter = [](Event& e, int& count) -> asio::awaitable<void> {
    co_await e.wait();
    ++count;
  };
  asio::co_spawn(io, waiter(event, resumed), asio::detached);
  asio::co_spawn(io, waiter(event, resumed), asio::detached);
  io.poll();
  EXPECT_FALSE(event.is_set());
  EXPECT_EQ(resumed, 0);
  event.set();
  // Setting the event a second time must do nothing: the count below stays at one wake-up per
  // waiter.
  event.set();
  io.poll();
  EXPECT_TRUE(event.is_set());
  EXPECT_EQ(resumed, 2);
  run_task(io, waiter(event, resumed));  // a set event is waited for at once
  EXPECT_EQ(resumed, 3);
}

TEST_F(Sync, TaskWaitersResumeAfterTheEnd) {
  // Never receives an item, so next() holds the task until the gate is closed and the test decides
  // when the task ends.
  auto gate = std::make_shared<Bounded_stream<int>>(io.get_executor());
  auto body = [](std::shared_ptr<Bounded_stream<int>> g) -> asio::awaitable<void> { co_await g->next(); };
  const Task task = Task::spawn(io.get_executor(), body(gate));
  int resumed = 0;
  // Takes the Task by value: copies refer to the same running task, so one end resumes the holders
  // of each copy.
  auto waiter = [](Task t, int& count) -> asio::awaitable<void> {
    co_await t.wait();
    ++count;
  };
  asio::co_spawn(io, waiter(task, resumed), asio::detached);
  asio::co_spawn(io, waiter(task, resumed), asio::detached);
  io.poll();
  EXPECT_FALSE(task.done());
  EXPECT_EQ(resumed, 0);
  // Closing the gate ends the body, and the same run of the loop carries both waiters past their
  // wait.
  run_task(io, gate->close());
  EXPECT_TRUE(task.done());
  EXPECT_EQ(resumed, 2);
  run_task(io, waiter(task, resumed));  // an ended task is waited for at once
  EXPECT_EQ(resumed, 3);
}

}  // namespace
