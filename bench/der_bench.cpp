// A unikernel image travels as one OCTET STRING a few levels deep in a
// message. Writing or reading such a message should cost about one copy of
// the image: each benchmark reports its time as a ratio to a plain memcpy of
// the same size into a fresh buffer, measured in the same process (goal: < 2).

#include "der.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr std::size_t kImageSize = std::size_t{64} << 20;

const std::string& image() {
  static const std::string bytes(kImageSize, '\x5A');
  return bytes;
}

// Into a freshly allocated buffer, as an encoder's or decoder's output is.
void copy_once(const std::string& src) {
  std::unique_ptr<char, decltype(&std::free)> dst(static_cast<char*>(std::malloc(src.size())), &std::free);
  std::memcpy(dst.get(), src.data(), src.size());
  benchmark::DoNotOptimize(dst.get());
  benchmark::ClobberMemory();
}

// Seconds per copy, the best of a few runs.
double memcpy_seconds() {
  static const double best = [] {
    double seconds = 1e9;
    for (int i = 0; i < 5; ++i) {
      const auto start = std::chrono::steady_clock::now();
      copy_once(image());
      seconds = std::min(seconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return seconds;
  }();
  return best;
}

std::string write_nested(const std::string& bytes) {
  der::Writer w;
  w.sequence([&] {
    w.sequence([&] {
      w.sequence([&] {
        w.sequence([&] {
          w.sequence([&] { w.octet_string(bytes); });
        });
      });
    });
  });
  return w.finish();
}

Result<std::string> read_nested(std::string_view message) {
  der::Reader r(message);
  der::Reader s1 = TRY(r.sequence());
  der::Reader s2 = TRY(s1.sequence());
  der::Reader s3 = TRY(s2.sequence());
  der::Reader s4 = TRY(s3.sequence());
  der::Reader s5 = TRY(s4.sequence());
  std::string out = TRY(s5.octet_string());
  for (const der::Reader* s : {&s5, &s4, &s3, &s2, &s1, &r}) TRY(s->end());
  return out;
}

template <typename F>
void run_against_memcpy(benchmark::State& state, F&& body) {
  const double baseline = memcpy_seconds();
  double best = 1e9;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    body();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageSize));
  state.counters["memcpy_ms"] = baseline * 1e3;
  state.counters["ratio_to_memcpy"] = best / baseline;
}

void BM_Memcpy64MiB(benchmark::State& state) {
  for (auto _ : state) copy_once(image());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageSize));
}
BENCHMARK(BM_Memcpy64MiB)->Unit(benchmark::kMillisecond);

void BM_WriteNested64MiB(benchmark::State& state) {
  run_against_memcpy(state, [] {
    std::string message = write_nested(image());
    benchmark::DoNotOptimize(message.data());
  });
}
BENCHMARK(BM_WriteNested64MiB)->Unit(benchmark::kMillisecond);

void BM_ReadNested64MiB(benchmark::State& state) {
  const std::string message = write_nested(image());
  run_against_memcpy(state, [&] {
    Result<std::string> back = read_nested(message);
    if (!back || back->size() != kImageSize)
      state.SkipWithError("read back failed");
    else
      benchmark::DoNotOptimize(back->data());
  });
}
BENCHMARK(BM_ReadNested64MiB)->Unit(benchmark::kMillisecond);

}  // namespace
