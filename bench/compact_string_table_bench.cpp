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

// The server's layout: many tables (64 shards of 15 stripes), keys spread over them by hash,
// state.range(0) keys in all, so that most of the memory a growth touches is not in the cache.
void BM_ManyTablesInsertNewKeys(benchmark::State& state) {
  constexpr std::size_t kTables = 960;
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::string value(16, 'v');
  double longest_us = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<platform::CompactStringTable> tables(kTables);
    state.ResumeTiming();
    for (std::size_t i = 0; i < count; ++i) {
      const std::string key = "key:" + std::to_string(i);
      const std::uint64_t hash = platform::TableHash(key);
      const auto start = std::chrono::steady_clock::now();
      tables[(hash & 0xFFFF) % kTables].Set(key, value, hash);
      const auto took = std::chrono::steady_clock::now() - start;
      longest_us = std::max(longest_us, std::chrono::duration<double, std::micro>(took).count());
    }
    state.PauseTiming();
    tables.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
  state.counters["longest_insert_us"] = longest_us;
}
BENCHMARK(BM_ManyTablesInsertNewKeys)->Arg(5000000)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
