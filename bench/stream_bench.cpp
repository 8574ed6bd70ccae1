// Streamed compression and decompression (producer, zlib task and consumer
// on one loop, bounded streams between them) beside a plain zlib loop with
// the same parameters over the same data: input in the same pieces, output in
// 64 KiB windows that a consumer takes one by one. Ours and zlib's run
// alternately in the same iterations. The counter "ratio" is our time over
// zlib's: the goal is below 1.10.

#include <zlib.h>

#include <chrono>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "vmm_lwt/zlib_stream.hpp"

namespace {

using vmm_lwt::Byte_stream;
using vmm_lwt::Item_stream;
using vmm_lwt::stream_piece;

// The pieces a block transfer is read in.
constexpr std::size_t input_piece = std::size_t{1} << 20;

// 32 MiB shaped like a disk: code-like text, zero padding and already
// compressed (random) stretches, in 4 KiB blocks; cut into input pieces.
std::vector<std::string> sample_pieces() {
  std::mt19937 random(1);
  std::string all;
  all.reserve(32 << 20);
  while (all.size() < (32u << 20)) {
    const auto kind = random() % 10;
    std::string block;
    if (kind < 4) {
      while (block.size() < 4096)
        block += "mov r" + std::to_string(random() % 16) + ", [rbp-" + std::to_string(random() % 256) +
                 "] ; frame slot\n";
    } else if (kind < 7) {
      block.assign(4096, '\0');
    } else {
      for (int i = 0; i < 4096; ++i) block += static_cast<char>(random());
    }
    block.resize(4096);
    all += block;
  }
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < all.size(); at += input_piece) pieces.push_back(all.substr(at, input_piece));
  return pieces;
}

const std::vector<std::string>& sample() {
  static const std::vector<std::string> pieces = sample_pieces();
  return pieces;
}

std::size_t total_size(const std::vector<std::string>& pieces) {
  std::size_t total = 0;
  for (const auto& piece : pieces) total += piece.size();
  return total;
}

// What a consumer does with one output window.
void consume(const char* data, std::size_t size, std::size_t& total) {
  benchmark::DoNotOptimize(data);
  total += size;
}

std::size_t zlib_compress(int level, const std::vector<std::string>& pieces, std::vector<std::string>* kept) {
  z_stream s{};
  if (deflateInit2(&s, level, Z_DEFLATED, 15, 6, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  std::vector<unsigned char> out(stream_piece);
  std::size_t total = 0;
  const auto flush_window = [&] {
    const std::size_t filled = stream_piece - s.avail_out;
    consume(reinterpret_cast<const char*>(out.data()), filled, total);
    if (kept && filled > 0) kept->emplace_back(reinterpret_cast<const char*>(out.data()), filled);
    s.next_out = out.data();
    s.avail_out = stream_piece;
  };
  s.next_out = out.data();
  s.avail_out = stream_piece;
  std::size_t index = 0;
  std::size_t offset = 0;
  for (;;) {
    // The same 64 KiB pieces of input that the streamed compressor hands on.
    while (s.avail_in == 0 && index < pieces.size()) {
      const std::string& piece = pieces[index];
      const std::size_t n = std::min(stream_piece, piece.size() - offset);
      s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data() + offset));
      s.avail_in = static_cast<uInt>(n);
      offset += n;
      if (offset == piece.size()) {
        ++index;
        offset = 0;
      }
    }
    const bool last = s.avail_in == 0 && index == pieces.size();
    const int rc = deflate(&s, last ? Z_FINISH : Z_NO_FLUSH);
    if (s.avail_out == 0) flush_window();
    if (rc == Z_STREAM_END) break;
  }
  flush_window();
  deflateEnd(&s);
  return total;
}

std::size_t zlib_uncompress(const std::vector<std::string>& pieces) {
  z_stream s{};
  if (inflateInit2(&s, 0) != Z_OK) throw std::bad_alloc();
  std::vector<unsigned char> out(stream_piece);
  std::size_t total = 0;
  s.next_out = out.data();
  s.avail_out = stream_piece;
  int rc = Z_OK;
  for (std::size_t index = 0; rc != Z_STREAM_END && index < pieces.size(); ++index) {
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pieces[index].data()));
    s.avail_in = static_cast<uInt>(pieces[index].size());
    while (rc != Z_STREAM_END && (s.avail_in > 0 || s.avail_out == 0)) {
      rc = inflate(&s, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) throw std::runtime_error("inflate failed");
      if (s.avail_out == 0 || rc == Z_STREAM_END) {
        consume(reinterpret_cast<const char*>(out.data()), stream_piece - s.avail_out, total);
        s.next_out = out.data();
        s.avail_out = stream_piece;
      }
    }
  }
  inflateEnd(&s);
  if (rc != Z_STREAM_END) throw std::runtime_error("inflate ended early");
  return total;
}

asio::awaitable<void> produce(std::shared_ptr<Byte_stream> input, std::vector<std::string> pieces) {
  for (auto& piece : pieces) co_await input->push(std::move(piece));
  co_await input->close();
}

asio::awaitable<void> drain_bytes(std::shared_ptr<Byte_stream> output, std::size_t& total) {
  while (auto item = co_await output->next()) consume(item->data(), item->size(), total);
}

asio::awaitable<void> drain_items(std::shared_ptr<Item_stream> output, std::size_t& total) {
  while (auto item = co_await output->next()) {
    const auto* data = std::get_if<vmm_lwt::Data>(&*item);
    if (!data) throw std::runtime_error("malformed");
    consume(data->bytes.data(), data->bytes.size(), total);
  }
}

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// The producer hands over strings of its own, copied before the clock
// starts; gives the seconds from the first push to the last item taken.
double streamed_compress(int level, std::vector<std::string> pieces, std::size_t& total) {
  asio::io_context io;
  const auto start = std::chrono::steady_clock::now();
  auto input = std::make_shared<Byte_stream>(io.get_executor());
  auto [output, task] = vmm_lwt::compress_stream(io.get_executor(), level, input);
  asio::co_spawn(io, produce(input, std::move(pieces)), rethrow);
  asio::co_spawn(io, drain_bytes(output, total), rethrow);
  io.run();
  if (!task.done()) throw std::runtime_error("compression did not end");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double streamed_uncompress(std::vector<std::string> pieces, std::size_t& total) {
  asio::io_context io;
  const auto start = std::chrono::steady_clock::now();
  auto input = std::make_shared<Byte_stream>(io.get_executor());
  auto [output, task] = vmm_lwt::uncompress_stream(io.get_executor(), input);
  asio::co_spawn(io, produce(input, std::move(pieces)), rethrow);
  asio::co_spawn(io, drain_items(output, total), rethrow);
  io.run();
  if (!task.done()) throw std::runtime_error("decompression did not end");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <typename F>
double seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs ours and zlib's in alternating order, so that drift of the machine
// weighs on both alike. Each gives the seconds it took and the number of
// output bytes, which must agree.
template <typename Ours, typename Zlib>
void compare(benchmark::State& state, Ours&& ours, Zlib&& zlib) {
  double ours_total = 0;
  double zlib_total = 0;
  bool ours_first = true;
  for (auto _ : state) {
    std::size_t ours_bytes = 0;
    std::size_t zlib_bytes = 0;
    if (ours_first) ours_total += ours(ours_bytes);
    zlib_total += seconds([&] { zlib_bytes = zlib(); });
    if (!ours_first) ours_total += ours(ours_bytes);
    if (ours_bytes != zlib_bytes) throw std::runtime_error("ours and zlib's gave different output sizes");
    ours_first = !ours_first;
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = 1000 * ours_total / runs;
  state.counters["zlib_ms"] = 1000 * zlib_total / runs;
  state.counters["ratio"] = ours_total / zlib_total;
  state.SetBytesProcessed(static_cast<std::int64_t>(2 * total_size(sample()) * state.iterations()));
}

void BM_compress_stream(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const auto& pieces = sample();
  compare(
      state, [&](std::size_t& total) { return streamed_compress(level, pieces, total); },
      [&] { return zlib_compress(level, pieces, nullptr); });
}

void BM_uncompress_stream(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  // The compressed stream in the 64 KiB items a sender produces.
  std::vector<std::string> compressed;
  zlib_compress(level, sample(), &compressed);
  if (zlib_uncompress(compressed) != total_size(sample())) throw std::runtime_error("round trip lost bytes");
  compare(
      state, [&](std::size_t& total) { return streamed_uncompress(compressed, total); },
      [&] { return zlib_uncompress(compressed); });
}

BENCHMARK(BM_compress_stream)->Arg(1)->Arg(6)->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_uncompress_stream)->Arg(1)->Arg(6)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
