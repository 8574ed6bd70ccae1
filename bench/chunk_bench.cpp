// Chunk framing over a Unix socket pair, writer and reader as two tasks of
// one loop, beside a raw transfer of the same bytes (each chunk's header and
// payload sent with one write and received with one read into a reused
// buffer) over the same kind of socket pair, run alternately in the same
// iterations. The counter "ratio" is our throughput over the raw one: the
// goal is at least 0.8 for 1 MiB payloads.

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <benchmark/benchmark.h>

#include "vmm_lwt/chunk.hpp"

namespace {

using vmm_lwt::Socket;

// Each run moves this much payload, whatever the chunk size.
constexpr std::size_t bytes_per_run = std::size_t{64} << 20;

std::pair<Socket, Socket> socket_pair(asio::io_context& io) {
  std::array<int, 2> fds{};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()) != 0) throw std::runtime_error("socketpair");
  const asio::generic::stream_protocol unix_stream(AF_UNIX, 0);
  return {Socket(io, unix_stream, fds[0]), Socket(io, unix_stream, fds[1])};
}

std::string payload_of(std::size_t size) {
  std::string payload(size, '\0');
  std::uint32_t x = 1;
  for (auto& c : payload) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return payload;
}

asio::awaitable<void> write_chunks(Socket& socket, const std::string& payload, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (!co_await vmm_lwt::write_chunk(socket, payload)) throw std::runtime_error("write_chunk failed");
}

asio::awaitable<void> read_chunks(Socket& socket, std::size_t size, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto chunk = co_await vmm_lwt::read_chunk(socket);
    if (!chunk || chunk->size() != size) throw std::runtime_error("read_chunk failed");
    benchmark::DoNotOptimize(chunk->data());
  }
}

asio::awaitable<void> write_raw_chunks(Socket& socket, const std::string& framed, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) co_await asio::async_write(socket, asio::buffer(framed), asio::use_awaitable);
}

asio::awaitable<void> read_raw_chunks(Socket& socket, std::string& buffer, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    co_await asio::async_read(socket, asio::buffer(buffer), asio::use_awaitable);
    benchmark::DoNotOptimize(buffer.data());
  }
}

// Runs the writer and the reader to completion on a fresh loop, like one
// connection of a daemon; gives the seconds it took.
template <typename Writer, typename Reader>
double transfer(Writer writer, Reader reader) {
  asio::io_context io;
  auto [ours, peer] = socket_pair(io);
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(io, writer(ours), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  asio::co_spawn(io, reader(peer), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_chunk_transfer(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::size_t count = bytes_per_run / size;
  const std::string payload = payload_of(size);
  const std::string framed = std::string{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                                         static_cast<char>(size >> 8), static_cast<char>(size)} + payload;
  std::string raw_buffer(framed.size(), '\0');

  const auto ours = [&] {
    return transfer([&](Socket& s) { return write_chunks(s, payload, count); },
                    [&](Socket& s) { return read_chunks(s, size, count); });
  };
  const auto raw = [&] {
    return transfer([&](Socket& s) { return write_raw_chunks(s, framed, count); },
                    [&](Socket& s) { return read_raw_chunks(s, raw_buffer, count); });
  };
  double ours_total = 0;
  double raw_total = 0;
  bool ours_first = true;
  // Alternating the order spreads the machine's drift over both.
  for (auto _ : state) {
    if (ours_first) ours_total += ours();
    raw_total += raw();
    if (!ours_first) ours_total += ours();
    ours_first = !ours_first;
  }
  const auto runs = static_cast<double>(state.iterations());
  const double megabytes = static_cast<double>(count * size) / 1e6;
  state.counters["ours_MBps"] = megabytes * runs / ours_total;
  state.counters["raw_MBps"] = megabytes * runs / raw_total;
  state.counters["ratio"] = raw_total / ours_total;
  state.SetBytesProcessed(static_cast<std::int64_t>(2 * count * size * state.iterations()));
}

BENCHMARK(BM_chunk_transfer)->Arg(4096)->Arg(1 << 20)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
