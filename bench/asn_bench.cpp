// The wire codec on its two heavy cases: a create command carrying a 64 MiB
// image, measured against copying those 64 MiB in the same run, and an info
// reply listing 1,000 unikernels.
//
// The counters: vs_memcpy is the codec's time over a plain memcpy of the
// image into a buffer already in memory; vs_fresh_copy is over copying the
// image into a newly allocated string, which is what any encoder or decoder
// that returns its own buffer has to do at least.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>

#include "vmm_asn.hpp"

namespace {

using namespace vmm_commands;
using vmm_asn::wire_of_str;
using vmm_asn::wire_to_str;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kImageSize = std::size_t{64} << 20;
constexpr int kListings = 1000;

std::string image() {
  std::string bytes(kImageSize, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 12));
  return bytes;
}

Name name(std::string_view text) { return Name::of_string(text).value(); }

Payload create_command() {
  vmm_core::Unikernel_config config;
  config.image = image();
  config.cpuids = {0};
  config.memory = 512;
  config.bridges = {vmm_core::Network_interface{"service", "br0", std::nullopt}};
  config.argv = std::vector<std::string>{"--ipv4=10.0.0.2/24"};
  Payload payload{std::in_place_type<Command>, std::in_place_type<Unikernel_cmd>,
                  Unikernel_create{std::move(config)}};
  return payload;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs `codec` once per iteration and the two baseline copies of the image
// beside it; only the codec's time is the iteration time.
template <typename F>
void against_copies(benchmark::State& state, std::string_view source, F&& codec) {
  std::string warm(source.size(), '\0');
  double codec_total = 0, memcpy_total = 0, fresh_total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    codec();
    const auto t1 = Clock::now();
    std::memcpy(warm.data(), source.data(), source.size());
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    {
      std::string fresh(source);
      benchmark::DoNotOptimize(fresh.data());
    }
    const auto t3 = Clock::now();
    codec_total += seconds(t1 - t0);
    memcpy_total += seconds(t2 - t1);
    fresh_total += seconds(t3 - t2);
    state.SetIterationTime(seconds(t1 - t0));
  }
  state.counters["vs_memcpy"] = codec_total / memcpy_total;
  state.counters["vs_fresh_copy"] = codec_total / fresh_total;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(source.size()));
}

void BM_CreateEncode(benchmark::State& state) {
  const Header h = header(name("tenant:vm"));
  const Payload payload = create_command();
  const std::string_view source =
      std::get<Unikernel_create>(std::get<Unikernel_cmd>(std::get<Command>(payload))).config.image.view();
  against_copies(state, source, [&] {
    auto bytes = wire_to_str(h, payload);
    benchmark::DoNotOptimize(bytes);
  });
}
BENCHMARK(BM_CreateEncode)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CreateDecode(benchmark::State& state) {
  const std::string bytes = wire_to_str(header(name("tenant:vm")), create_command()).value();
  const std::string source = image();
  against_copies(state, source, [&] {
    auto wire = wire_of_str(bytes);
    if (!wire) state.SkipWithError(wire.error().c_str());
    benchmark::DoNotOptimize(wire);
  });
}
BENCHMARK(BM_CreateDecode)->UseManualTime()->Unit(benchmark::kMillisecond);

Payload info_reply() {
  Listings listings;
  for (int i = 0; i < kListings; ++i) {
    vmm_core::Unikernel_listing l;
    l.fail_behaviour = vmm_core::Restart{vmm_core::Int_set{1}};
    l.cpuids = {i % 4};
    l.memory = 64;
    l.block_devices = {vmm_core::Listed_block_device{"data", "tenant:data" + std::to_string(i), 512, 100}};
    l.bridges = {vmm_core::Listed_interface{"service", "br0", Macaddr({0x00, 0x80, 0x41, 0x01, 0x02, static_cast<std::uint8_t>(i)})}};
    l.argv = std::vector<std::string>{"--ipv4=10.0.0.2/24", "-l", "*:info"};
    l.digest = std::string(32, static_cast<char>(i));
    l.started = Timestamp{} + std::chrono::seconds{1700000000 + i};
    listings.emplace_back(name("tenant:vm" + std::to_string(i)), std::move(l));
  }
  return Success{Unikernel_info_reply{std::move(listings)}};
}

void BM_InfoReplyEncode(benchmark::State& state) {
  const Header h = header(name("tenant:"));
  const Payload payload = info_reply();
  for (auto _ : state) {
    auto bytes = wire_to_str(h, payload);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_InfoReplyEncode)->Unit(benchmark::kMillisecond);

void BM_InfoReplyDecode(benchmark::State& state) {
  const std::string bytes = wire_to_str(header(name("tenant:")), info_reply()).value();
  for (auto _ : state) {
    auto wire = wire_of_str(bytes);
    if (!wire) state.SkipWithError(wire.error().c_str());
    benchmark::DoNotOptimize(wire);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_InfoReplyDecode)->Unit(benchmark::kMillisecond);

}  // namespace
