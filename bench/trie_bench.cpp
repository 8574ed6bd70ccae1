// The trie on 10,000 names (100 tenants of 100 unikernels each, and one
// policy per tenant), beside a mutable std::map keyed by the name's text to
// show what immutability costs.

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "vmm_trie.hpp"

namespace {

using vmm_core::Name;
using Trie = vmm_trie::Trie<int>;

// Built once, on the first call; later calls hand out the same vector, so the benchmarks all work
// on the same names in the same order.
const std::vector<Name>& names() {
  static const std::vector<Name> all = [] {
    std::vector<Name> out;
    for (int tenant = 0; tenant < 100; ++tenant) {
      out.push_back(Name::of_string(fmt::format("tenant{}:", tenant)).value());
      // 99 and not 100, because the policy's name above counts too: 100 * (1 + 99) = 10,000 names.
      for (int vm = 0; vm < 99; ++vm)
        out.push_back(Name::of_string(fmt::format("tenant{}:vm{}", tenant, vm)).value());
    }
    return out;
  }();
  return all;
}

Trie filled() {
  auto trie = Trie::empty();
  int value = 0;
  // An insert leaves the old trie as it is and returns the new one as the first of a pair, so the
  // result has to be assigned back.
  for (const auto& name : names()) trie = trie.insert(name, value++).first;
  return trie;
}

// An iteration builds and frees a whole trie, hence the item count of iterations times 10,000.
void BM_trie_insert(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(filled());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names().size()));
}

void BM_trie_find(benchmark::State& state) {
  const auto trie = filled();
  for (auto _ : state)
    for (const auto& name : names()) benchmark::DoNotOptimize(trie.find(name));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names().size()));
}

// The values are 0 to 9999, so a full walk sums to 49,995,000, which fits even a 32-bit long.
void BM_trie_fold(benchmark::State& state) {
  const auto trie = filled();
  for (auto _ : state)
    benchmark::DoNotOptimize(trie.fold(
        vmm_core::Path::root(), [](const Name&, int value, long acc) { return acc + value; }, 0L));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names().size()));
}

// The map lives inside the loop, so its destruction is timed as the trie's is.
void BM_map_insert(benchmark::State& state) {
  for (auto _ : state) {
    std::map<std::string, int> map;
    int value = 0;
    for (const auto& name : names()) map.insert_or_assign(name.to_string(), value++);
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names().size()));
}

// The text of the name is made anew for each lookup and is part of the time, whereas the trie
// takes the Name itself.
void BM_map_find(benchmark::State& state) {
  std::map<std::string, int> map;
  int value = 0;
  for (const auto& name : names()) map.insert_or_assign(name.to_string(), value++);
  for (auto _ : state)
    for (const auto& name : names()) benchmark::DoNotOptimize(map.find(name.to_string()));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names().size()));
}

BENCHMARK(BM_trie_insert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_map_insert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_trie_find)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_map_find)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_trie_fold)->Unit(benchmark::kMillisecond);

}  // namespace
