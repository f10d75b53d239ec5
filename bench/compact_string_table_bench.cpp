// One string table filled with new keys: the mean cost of an insert and the longest single
// insert, which is where a growth that moved every entry at once would show as a pause.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/compact_string_table.h"

namespace {

// Inserts state.range(0) keys "key:<n>" with 16-byte values into a fresh table per iteration.
void BM_TableInsertNewKeys(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> keys;
  keys.reserve(count);
  for (std::size_t i = 0; i < count; ++i) keys.push_back("key:" + std::to_string(i));
  const std::string value(16, 'v');
  double longest_us = 0;
  for (auto _ : state) {
    platform::CompactStringTable table;
    for (const std::string& key : keys) {
      const auto start = std::chrono::steady_clock::now();
      table.Set(key, value, platform::TableHash(key));
      const auto took = std::chrono::steady_clock::now() - start;
      longest_us = std::max(longest_us, std::chrono::duration<double, std::micro>(took).count());
    }
    benchmark::DoNotOptimize(table.size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
  state.counters["longest_insert_us"] = longest_us;
}
BENCHMARK(BM_TableInsertNewKeys)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace
