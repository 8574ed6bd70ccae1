// Chunk framing over TLS sessions: two ends of a socket pair, each with a
// TLS 1.3 session, in one loop.

#include "vmm_tls_lwt.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "logs.hpp"
#include "support/certificates.hpp"
#include "support/run_task.hpp"
#include "vmm_asn.hpp"

namespace {

using namespace vmm_tls_lwt;
using namespace std::chrono_literals;
using test_support::run_task;
using Logged = std::pair<logs::Level, std::string>;
using Chunk = std::expected<std::string, Chunk_error>;

// A chunk read as a string, to compare.
Chunk copied(std::expected<vmm_lwt::Growing_buffer, Chunk_error> chunk) {
  if (!chunk) return std::unexpected(chunk.error());
  return std::string(chunk->view());
}

vmm_commands::Wire info_wire() {
  return {vmm_commands::header(vmm_core::Name::root(), vmm_commands::current_version, 7),
          vmm_commands::Command{vmm_commands::Unikernel_cmd{vmm_commands::Unikernel_info{}}}};
}

class TlsLwtTest : public ::testing::Test {
 protected:
  TlsLwtTest() : server_context(asio::ssl::context::tlsv13_server), client_context(asio::ssl::context::tlsv13_client) {
    static const test_support::Credential credential = test_support::mint({.common_name = "server"});
    EXPECT_TRUE(use_certificate_chain(server_context, {credential.certificate}, credential.key));
    // Without session tickets the client has nothing unread when it leaves.
    SSL_CTX_set_num_tickets(server_context.native_handle(), 0);
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server.emplace(vmm_lwt::adopt_socket(io.get_executor(), fds[0]).value(), server_context);
    client.emplace(vmm_lwt::adopt_socket(io.get_executor(), fds[1]).value(), client_context);
    asio::co_spawn(io, client->async_handshake(Session::client, asio::use_awaitable), asio::detached);
    run_task(io, server->async_handshake(Session::server, asio::use_awaitable));
  }

  void SetUp() override {
    logs::set_level(logs::Level::Debug);
    logs::set_reporter([this](const logs::Source& source, logs::Level level, std::string_view text) {
      if (source.name() == "vmm_tls_lwt") logged.emplace_back(level, std::string(text));
    });
  }
  void TearDown() override { logs::set_level(logs::Level::Warning); }

  bool was_logged(logs::Level level, const std::string& text) const {
    return std::find(logged.begin(), logged.end(), Logged(level, text)) != logged.end();
  }

  // Starts sending `pieces` from the client, one TLS record each; they
  // leave while the loop runs next.
  void send_pieces(const std::vector<std::string>& pieces) {
    asio::co_spawn(io, [](Session& session, std::vector<std::string> pieces) -> asio::awaitable<void> {
      for (const std::string& piece : pieces) co_await asio::async_write(session, asio::buffer(piece), asio::use_awaitable);
    }(*client, pieces), asio::detached);
  }

  Chunk read_chunk() { return copied(run_task(io, read_tls_chunk(*server))); }

  asio::io_context io;
  asio::ssl::context server_context;
  asio::ssl::context client_context;
  std::optional<Session> server;
  std::optional<Session> client;
  std::vector<Logged> logged;
};

// Among them a reply whose image is decoded where it was read, and outlives
// the read.
TEST_F(TlsLwtTest, WiresRoundTrip) {
  std::string image(std::size_t{4} << 20, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i % 253);
  const vmm_commands::Wire image_wire{
      vmm_commands::header(vmm_core::Name::root(), vmm_commands::current_version, 8),
      vmm_commands::Success{vmm_commands::Unikernel_image{false, image}}};
  for (const vmm_commands::Wire& sent : {info_wire(), image_wire}) {
    asio::co_spawn(io, write_tls(*client, sent), asio::detached);
    const auto wire = run_task(io, read_tls(*server));
    ASSERT_TRUE(wire);
    EXPECT_EQ(*wire, sent);
  }
}

TEST_F(TlsLwtTest, EndMarkers) {
  ASSERT_TRUE(run_task(io, write_tls_chunk(*client, "")));
  send_pieces({std::string("\xff\xff\xff\xff", 4), std::string("\x00\x00\x00\x01z", 5)});
  EXPECT_EQ(read_chunk(), Chunk(std::unexpected(Eof{})));
  EXPECT_EQ(read_chunk(), Chunk(std::unexpected(Eof{})));
  // Nothing after the markers was taken.
  EXPECT_EQ(read_chunk(), Chunk("z"));
}

TEST_F(TlsLwtTest, ChunkInManySmallRecordsIsReassembled) {
  std::string payload(200000, 'p');
  std::string framed;
  vmm_lwt::append_chunk(framed, payload);
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < 64; ++at) pieces.push_back(framed.substr(at, 1));
  for (std::size_t at = 64; at < framed.size(); at += 1000) pieces.push_back(framed.substr(at, 1000));
  send_pieces(pieces);
  EXPECT_EQ(read_chunk(), Chunk(payload));
}

TEST_F(TlsLwtTest, SessionEndingInsideTheLength) {
  send_pieces({std::string("\x00\x00", 2)});
  io.restart();
  io.run();
  run_task(io, vmm_tls_lwt::close(*client));
  EXPECT_EQ(read_chunk(), Chunk(std::unexpected(Tls_eof{})));
  EXPECT_TRUE(was_logged(logs::Level::Debug, "TLS: end of file"));
}

TEST_F(TlsLwtTest, SessionEndingInsidePayload) {
  send_pieces({std::string("\x00\x00\x00\x05" "abc", 7)});
  io.restart();
  io.run();
  // Closed without a close-notify.
  vmm_lwt::safe_close(client->next_layer());
  EXPECT_EQ(read_chunk(), Chunk(std::unexpected(Tls_eof{})));
}

TEST_F(TlsLwtTest, ChunksAboveTheLimitAreRefused) {
  send_pieces({std::string("\x40\x00\x00\x01", 4)});
  EXPECT_EQ(read_chunk(), Chunk(std::unexpected(Toomuch{})));
  EXPECT_TRUE(was_logged(logs::Level::Error, "TLS: a chunk of 1073741825 bytes is above the limit of 1073741824 bytes"));
}

// A chunk's buffer is charged as it grows, at most twice what arrived: a
// chunk that the holding has no room for ends as soon as its bytes reach
// the room, without waiting for the rest.
TEST_F(TlsLwtTest, ChunksAreChargedAsTheirBytesArrive) {
  shares::Shares memory({.total = std::size_t{1} << 20, .tenants = 0, .per_tenant = 0});
  shares::Shares::Holding whole = memory.holding("");
  const std::string payload(200000, 'p');
  std::string framed;
  vmm_lwt::append_chunk(framed, payload);
  send_pieces({framed});
  EXPECT_EQ(copied(run_task(io, read_tls_chunk(*server, nullptr, &whole))), Chunk(payload));
  EXPECT_EQ(whole.amount(), payload.size());

  // 1 MiB announced, 512 KiB sent and the rest withheld, with 848,576
  // bytes of room: the buffer takes 512 KiB, then cannot double.
  shares::Shares::Holding cut = memory.holding("");
  const std::string header("\x00\x10\x00\x00", 4);
  send_pieces({header + std::string(512 << 10, 'q')});
  const std::size_t room = memory.free("");
  EXPECT_EQ(copied(run_task(io, read_tls_chunk(*server, nullptr, &cut))),
            Chunk(std::unexpected(No_room{std::size_t{1} << 20})));
  EXPECT_EQ(cut.amount(), std::size_t{512} << 10);
  EXPECT_LT(cut.amount(), room);
}

// The address space this process has mapped, in bytes.
std::size_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) return std::stoul(line.substr(7)) << 10;
  throw std::runtime_error("no VmSize in /proc/self/status");
}

// A chunk that announces 1 GiB and sends 1 MiB holds about what arrived
// while it waits for the rest, although nothing charges it: its buffer is
// neither allocated at the announced size nor left untouched to look small.
TEST_F(TlsLwtTest, AChunkHoldsWhatArrivedNotWhatItAnnounced) {
  const std::size_t before = mapped_bytes();
  send_pieces({std::string("\x40\x00\x00\x00", 4) + std::string(std::size_t{1} << 20, 'p')});
  bool done = false;
  asio::co_spawn(io, read_tls_chunk(*server), [&](std::exception_ptr, auto) { done = true; });
  // Until neither side can go on: the reader has taken every byte sent and
  // waits for the rest.
  io.restart();
  while (io.poll() > 0) {
  }
  ASSERT_FALSE(done);
  // Twice the megabyte at most, and the sessions' own buffers.
  EXPECT_LT(mapped_bytes() - before, std::size_t{16} << 20);
  vmm_lwt::safe_close(client->next_layer());
  while (!done) io.run_one();
}

TEST_F(TlsLwtTest, PayloadThatIsNoWireMessage) {
  ASSERT_TRUE(run_task(io, write_tls_chunk(*client, "not DER")));
  ASSERT_TRUE(run_task(io, write_tls_chunk(*client, "not DER")));
  EXPECT_EQ(run_task(io, read_tls(*server)).error(), Wire_error(Exception{}));
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const Logged& l) {
    return l.first == logs::Level::Error && l.second.starts_with("error ") && l.second.ends_with(" while parsing data");
  }));
  EXPECT_EQ(read_chunk(), Chunk("not DER"));
}

TEST_F(TlsLwtTest, TlsFailuresAreThrown) {
  // Bytes that are no TLS record.
  run_task(io, [](vmm_lwt::Socket& socket) -> asio::awaitable<void> {
    co_await asio::async_write(socket, asio::buffer(std::string(64, 'x')), asio::use_awaitable);
  }(client->next_layer()));
  EXPECT_THROW(read_chunk(), std::system_error);
}

TEST_F(TlsLwtTest, WritesAfterThePeerLeftFail) {
  run_task(io, vmm_tls_lwt::close(*client));
  // The first write may still be buffered by the kernel.
  Write_result result;
  for (int i = 0; i < 100 && result; ++i) result = run_task(io, write_tls_chunk(*server, std::string(100000, 'x')));
  EXPECT_FALSE(result);
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const Logged& l) {
    return l.first == logs::Level::Error && (l.second.starts_with("TLS write exception ") || l.second.starts_with("tls failure: "));
  }));
}

TEST_F(TlsLwtTest, CloseNeverFails) {
  run_task(io, vmm_tls_lwt::close(*server));
  run_task(io, vmm_tls_lwt::close(*server));
  EXPECT_FALSE(server->next_layer().is_open());
  // The peer sees the end of the session.
  EXPECT_EQ(copied(run_task(io, read_tls_chunk(*client))), Chunk(std::unexpected(Tls_eof{})));
}

TEST_F(TlsLwtTest, WatchdogEndsASilentRead) {
  Watchdog watchdog(*server, 100ms);
  EXPECT_THROW(run_task(io, read_tls_chunk(*server, &watchdog)), std::system_error);
  EXPECT_TRUE(watchdog.fired());
}

TEST_F(TlsLwtTest, WatchdogWaitsWhileBytesArrive) {
  asio::co_spawn(io, [](Session& session) -> asio::awaitable<void> {
    std::string framed;
    vmm_lwt::append_chunk(framed, "slowly");
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (const char byte : framed) {
      timer.expires_after(100ms);
      co_await timer.async_wait(asio::use_awaitable);
      co_await asio::async_write(session, asio::buffer(&byte, 1), asio::use_awaitable);
    }
  }(*client), asio::detached);
  const auto [chunk, fired] = run_task(io, [](Session& session) -> asio::awaitable<std::pair<Chunk, bool>> {
    Watchdog watchdog(session, 300ms);
    auto chunk = co_await read_tls_chunk(session, &watchdog);
    co_return std::pair(copied(std::move(chunk)), watchdog.fired());
  }(*server));
  EXPECT_EQ(chunk, Chunk("slowly"));
  EXPECT_FALSE(fired);
}

// Held to a pace of 1000 bytes per 100 ms, with a lag of four windows, a
// watchdog lets a peer be while nothing waits for it; bears a peer that
// takes twice the pace in bursts 250 ms apart, although a window passes
// without anything between them; and ends the peer four windows after it
// stops taking.
TEST_F(TlsLwtTest, WatchdogHeldToAPaceJudgesWhatThePeerTakesOnAverage) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point stop = start + 1800ms;
  Clock::time_point last = start + 600ms;
  Watchdog watchdog(*server, 100ms, 1000, 4, [&]() -> std::optional<std::size_t> {
    const Clock::time_point now = Clock::now();
    if (now < last) return std::nullopt;
    if (now >= stop || now - last < 250ms) return 0;
    // Twice the pace since the last burst, however late this is asked.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
    last = now;
    return static_cast<std::size_t>(20 * elapsed.count());
  });
  EXPECT_THROW(run_task(io, read_tls_chunk(*server)), std::system_error);
  const Clock::time_point ended = Clock::now();
  EXPECT_TRUE(watchdog.fired());
  EXPECT_GE(ended, stop);
  EXPECT_GE(ended - last, 400ms);
}

}  // namespace
