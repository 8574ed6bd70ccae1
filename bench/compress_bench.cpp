// Whole-buffer compression against a plain zlib loop with the same
// parameters (window bits 15, 4096 pending symbols, 64 KiB input pieces and
// output windows appended to a string), run alternately in the same
// iterations. The counter "ratio" is our time over zlib's: the goal is below
// 1.05.

#define ZLIB_CONST
#include <zlib.h>

#include <chrono>
#include <random>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "vmm_compress.hpp"

namespace {

// Serves as both the input piece size and the output buffer size of the two zlib loops, so one
// call to deflate or inflate sees at most 64 KiB on either side.
constexpr std::size_t window = 65536;
constexpr std::size_t limit = std::size_t{1} << 30;

// 64 MiB shaped like an image or a small disk: code-like text, zero padding
// and already compressed (random) stretches, in 4 KiB blocks.
const std::string& sample() {
  // Built once, on the first call, and then shared. Both benchmarks call this before their timed
  // loop, so making the data is never measured, and the fixed seed gives the same bytes on each
  // run.
  static const std::string data = [] {
    std::mt19937 random(1);
    std::string out;
    out.reserve(64 << 20);
    while (out.size() < (64u << 20)) {
      // Draws 0 to 3 give text, 4 to 6 zeros and 7 to 9 random bytes, so about 40, 30 and 30
      // percent of the blocks.
      const auto kind = random() % 10;
      std::string block;
      if (kind < 4) {
        while (block.size() < 4096)
          block += "mov r" + std::to_string(random() % 16) + ", [rbp-" +
                   std::to_string(random() % 256) + "] ; frame slot\n";
      } else if (kind < 7) {
        block.assign(4096, '\0');
      } else {
        for (int i = 0; i < 4096; ++i) block += static_cast<char>(random());
      }
      // Only a text block can overshoot, since it grows by whole lines. Cutting it keeps every
      // block at 4096 bytes, so the loop ends at exactly 64 MiB, which is 16,384 blocks.
      block.resize(4096);
      out += block;
    }
    return out;
  }();
  return data;
}

std::string zlib_compress(int level, const std::string& data) {
  z_stream s{};
  // A memory level of 6 is what gives the 4096 pending symbols, as zlib takes 1 << (6 + 6).
  if (deflateInit2(&s, level, Z_DEFLATED, 15, 6, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  unsigned char out[window];
  std::string result;
  std::size_t offset = 0;
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    const std::size_t piece = std::min(window, data.size() - offset);
    s.next_in = reinterpret_cast<const Bytef*>(data.data() + offset);
    s.avail_in = static_cast<uInt>(piece);
    offset += piece;
    // Z_FINISH goes with the last piece, and the outer loop stops once that piece has been
    // drained. Empty data reaches it on the first pass with a piece of 0 bytes.
    flush = offset == data.size() ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled output window means deflate may hold more, so it is called again until
    // it leaves some room.
    do {
      s.next_out = out;
      s.avail_out = window;
      deflate(&s, flush);
      result.append(reinterpret_cast<const char*>(out), window - s.avail_out);
    } while (s.avail_out == 0);
  }
  deflateEnd(&s);
  return result;
}

std::string zlib_uncompress(const std::string& stream) {
  z_stream s{};
  if (inflateInit2(&s, 15) != Z_OK) throw std::bad_alloc();
  unsigned char out[window];
  std::string result;
  std::size_t offset = 0;
  int status = Z_OK;
  while (status == Z_OK) {
    // Refills only once the last piece is used up, because inflate may also have stopped for a
    // full output window. With a truncated stream the piece becomes 0 bytes, inflate can make no
    // progress, and its error status ends the loop.
    if (s.avail_in == 0) {
      const std::size_t piece = std::min(window, stream.size() - offset);
      s.next_in = reinterpret_cast<const Bytef*>(stream.data() + offset);
      s.avail_in = static_cast<uInt>(piece);
      offset += piece;
    }
    s.next_out = out;
    s.avail_out = window;
    status = inflate(&s, Z_NO_FLUSH);
    result.append(reinterpret_cast<const char*>(out), window - s.avail_out);
  }
  // Released before the status check, so that the throw below does not leak zlib's state.
  inflateEnd(&s);
  if (status != Z_STREAM_END) throw std::runtime_error("inflate failed");
  return result;
}

template <typename F>
double seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs ours and zlib's in alternating order, so that drift of the machine
// weighs on both alike.
template <typename Ours, typename Zlib>
void compare(benchmark::State& state, Ours&& ours, Zlib&& zlib) {
  double ours_total = 0;
  double zlib_total = 0;
  bool ours_first = true;
  for (auto _ : state) {
    if (ours_first) ours_total += seconds(ours);
    zlib_total += seconds(zlib);
    if (!ours_first) ours_total += seconds(ours);
    ours_first = !ours_first;
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = 1000 * ours_total / runs;
  state.counters["zlib_ms"] = 1000 * zlib_total / runs;
  state.counters["ratio"] = ours_total / zlib_total;
  // The factor 2 counts both codecs, each of which handles the whole sample once per iteration.
  // Decompression is also counted in uncompressed bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(2 * sample().size() * state.iterations()));
}

void BM_compress(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const auto& data = sample();
  compare(
      state, [&] { benchmark::DoNotOptimize(vmm_compress::compress(level, data)); },
      [&] { benchmark::DoNotOptimize(zlib_compress(level, data)); });
}

void BM_uncompress(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  // Both decoders get this same zlib-made stream, so a difference in our compressor's output
  // cannot affect the comparison.
  const auto stream = zlib_compress(level, sample());
  compare(
      state, [&] { benchmark::DoNotOptimize(vmm_compress::uncompress(stream, limit)); },
      [&] { benchmark::DoNotOptimize(zlib_uncompress(stream)); });
}

// Even iteration counts let each side go first equally often, here three times each.
BENCHMARK(BM_compress)->Arg(0)->Arg(1)->Arg(9)->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_uncompress)->Arg(0)->Arg(1)->Arg(9)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
