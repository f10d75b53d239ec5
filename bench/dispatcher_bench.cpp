// The request path through the dispatcher: SET, GET, LPUSH and HSET on one thread and on eight
// threads over distinct keys (throughput is items_per_second over wall-clock time), the writes
// with and without the change countdown (see change_timer.h), and KEYS over a large keyspace.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "change_timer.h"
#include "server/dispatcher.h"
#include "server/keyspace.h"
#include "server/settings.h"

namespace {

// Each thread works on keys of its own, so threads meet only where the stores make them meet.
std::string ThreadKey(const benchmark::State& state) {
  return "key:" + std::to_string(state.thread_index());
}

void BM_Set(benchmark::State& state) {
  const std::string line = "SET " + ThreadKey(state) + " v";
  const std::string client = "127.0.0.1:" + std::to_string(40000 + state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(Pelorin::ProcessCommand(line, client));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Set)
    ->Apply(bench_support::WithAndWithoutChangeTimer)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

void BM_GetHit(benchmark::State& state) {
  const std::string key = ThreadKey(state);
  const std::string client = "127.0.0.1:" + std::to_string(40000 + state.thread_index());
  Pelorin::ProcessCommand("SET " + key + " value", client);
  const std::string line = "GET " + key;
  for (auto _ : state) benchmark::DoNotOptimize(Pelorin::ProcessCommand(line, client));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetHit)
    ->Arg(0)
    ->Setup(bench_support::FreshKeyspace)
    ->Teardown(bench_support::ClearKeyspace)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

void BM_GetMiss(benchmark::State& state) {
  const std::string line = "GET missing:" + std::to_string(state.thread_index());
  const std::string client = "127.0.0.1:" + std::to_string(40000 + state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(Pelorin::ProcessCommand(line, client));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetMiss)
    ->Arg(0)
    ->Setup(bench_support::FreshKeyspace)
    ->Teardown(bench_support::ClearKeyspace)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

// LPUSH onto a list of the thread's own; the list is emptied (outside the timing) every 4096
// pushes so that it stays small.
void BM_LPush(benchmark::State& state) {
  const std::string key = "list:" + std::to_string(state.thread_index());
  const std::string line = "LPUSH " + key + " element";
  const std::string client = "127.0.0.1:" + std::to_string(40000 + state.thread_index());
  std::int64_t pushed = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Pelorin::ProcessCommand(line, client));
    if (++pushed % 4096 == 0) {
      state.PauseTiming();
      Pelorin::ProcessCommand("DEL " + key, client);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LPush)
    ->Apply(bench_support::WithAndWithoutChangeTimer)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

// HSET over 1000 fields of a hash of the thread's own.
void BM_HSet(benchmark::State& state) {
  const std::string key = "hash:" + std::to_string(state.thread_index());
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) lines.push_back("HSET " + key + " f" + std::to_string(i) + " v");
  const std::string client = "127.0.0.1:" + std::to_string(40000 + state.thread_index());
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Pelorin::ProcessCommand(lines[next], client));
    if (++next == lines.size()) next = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HSet)
    ->Apply(bench_support::WithAndWithoutChangeTimer)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

// The dispatcher alone: a command answered without touching the keyspace.
void BM_Ping(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Pelorin::ProcessCommand("PING", "client"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ping)->Threads(1)->Threads(8)->UseRealTime();

// KEYS over 100,000 string keys: the pattern "*" lists them all, "key:1?" matches ten.
void BM_Keys(benchmark::State& state, const char* line) {
  Pelorin::ResetSettingsForTests();
  Pelorin::ResetKeyspaceForTests();
  for (int i = 0; i < 100000; ++i) {
    Pelorin::StringStoreSet("key:" + std::to_string(i), "v");
  }
  for (auto _ : state) benchmark::DoNotOptimize(Pelorin::ProcessCommand(line, "client"));
  state.SetItemsProcessed(state.iterations() * 100000);
  Pelorin::ResetKeyspaceForTests();
}
BENCHMARK_CAPTURE(BM_Keys, all, "KEYS *")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Keys, few, "KEYS key:1?")->Unit(benchmark::kMillisecond);

}  // namespace
