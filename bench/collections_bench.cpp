// Lists and hashes: a hot list under many threads, a range read, hash writes and reads over
// many keys, and the memory a small list or hash costs per key.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "server/hash_commands.h"
#include "server/keyspace.h"
#include "server/list_commands.h"

namespace {

void ResetKeyspace(const benchmark::State&) { Pelorin::ResetKeyspaceForTests(); }

// LPUSH, RPUSH and LPOP on one list, from 1 and from 8 threads: every call queues on the
// same stripe lock. The pushing benchmarks trim the list back every 1024 pushes of a thread
// (the LTRIM is timed with them, under 0.1% of the calls), so the list stays within a few
// thousand elements whatever the iteration count, and a run measures pushes onto a list of
// one size instead of the growth of an ever longer one.
constexpr int kPushesPerTrim = 1024;

template <typename Push>
void PushOntoTheHotList(benchmark::State& state, Push push) {
  int pushed = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(push("hot element"));
    if (++pushed % kPushesPerTrim == 0) {
      benchmark::DoNotOptimize(Pelorin::HandleLTrimCommand("hot 0 1023"));
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HotListLPush(benchmark::State& state) {
  PushOntoTheHotList(state, Pelorin::HandleLPushCommand);
}
BENCHMARK(BM_HotListLPush)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Setup(ResetKeyspace)
    ->Teardown(ResetKeyspace);

void BM_HotListRPush(benchmark::State& state) {
  PushOntoTheHotList(state, Pelorin::HandleRPushCommand);
}
BENCHMARK(BM_HotListRPush)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Setup(ResetKeyspace)
    ->Teardown(ResetKeyspace);

// Each iteration pushes one element and pops one, so the pops always find an element.
void BM_HotListRPushLPop(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Pelorin::HandleRPushCommand("hot element"));
    benchmark::DoNotOptimize(Pelorin::HandleLPopCommand("hot"));
  }
  state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_HotListRPushLPop)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Setup(ResetKeyspace)
    ->Teardown(ResetKeyspace);

void FillLongList(const benchmark::State&) {
  Pelorin::ResetKeyspaceForTests();
  for (int i = 0; i < 10000; ++i) {
    Pelorin::HandleRPushCommand("long element-" + std::to_string(i));
  }
}

void BM_LRange100Of10000(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Pelorin::HandleLRangeCommand("long 0 99"));
  state.SetItemsProcessed(100 * state.iterations());
}
BENCHMARK(BM_LRange100Of10000)->Setup(FillLongList)->Teardown(ResetKeyspace);

constexpr int kHashCount = 100000;

std::vector<std::string> HashCommands(const char* suffix) {
  std::vector<std::string> commands;
  commands.reserve(kHashCount);
  for (int i = 0; i < kHashCount; ++i) commands.push_back("h:" + std::to_string(i) + suffix);
  return commands;
}

void FillHashes(const benchmark::State&) {
  Pelorin::ResetKeyspaceForTests();
  for (const std::string& command : HashCommands(" field value")) {
    Pelorin::HandleHSetCommand(command);
  }
}

// HSET that creates each of 100,000 hashes: the keyspace is emptied (outside the timing) each
// time all of them exist.
void BM_HSetCreatingOver100000Hashes(benchmark::State& state) {
  const std::vector<std::string> commands = HashCommands(" field value");
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Pelorin::HandleHSetCommand(commands[next]));
    if (++next == commands.size()) {
      next = 0;
      state.PauseTiming();
      Pelorin::ResetKeyspaceForTests();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HSetCreatingOver100000Hashes)->Setup(ResetKeyspace)->Teardown(ResetKeyspace);

// HSET that overwrites the one field of each of 100,000 existing hashes.
void BM_HSetOverwritingOver100000Hashes(benchmark::State& state) {
  const std::vector<std::string> commands = HashCommands(" field other");
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Pelorin::HandleHSetCommand(commands[next]));
    if (++next == commands.size()) next = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HSetOverwritingOver100000Hashes)->Setup(FillHashes)->Teardown(ResetKeyspace);

void BM_HGetOver100000Hashes(benchmark::State& state) {
  const std::vector<std::string> commands = HashCommands(" field");
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Pelorin::HandleHGetCommand(commands[next]));
    if (++next == commands.size()) next = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HGetOver100000Hashes)->Setup(FillHashes)->Teardown(ResetKeyspace);

// The bytes the allocator has handed out and not yet taken back (its arena chunks in use and
// its directly mapped blocks). Unlike the resident set, this does not depend on what earlier
// benchmarks of the process left mapped, and freed memory counts as freed at once.
double AllocatedBytes() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks) + static_cast<double>(info.hblkhd);
}

constexpr int kMemoryKeys = 1000000;

// Fills 1,000,000 keys through `make(i)` and reports the allocated-memory growth per key, the
// text bytes per key (key, fields and values), and the difference: what a key costs beyond
// its texts.
template <typename Command>
void MeasureMemoryPerKey(benchmark::State& state, Command&& make_key) {
  for (auto _ : state) {
    state.PauseTiming();
    Pelorin::ResetKeyspaceForTests();
    const double before = AllocatedBytes();
    state.ResumeTiming();
    std::size_t text_bytes = 0;
    for (int i = 0; i < kMemoryKeys; ++i) text_bytes += make_key(i);
    state.PauseTiming();
    const double per_key = (AllocatedBytes() - before) / kMemoryKeys;
    const double text_per_key = static_cast<double>(text_bytes) / kMemoryKeys;
    state.counters["allocated_bytes_per_key"] = per_key;
    state.counters["text_bytes_per_key"] = text_per_key;
    state.counters["overhead_bytes_per_key"] = per_key - text_per_key;
    Pelorin::ResetKeyspaceForTests();
    state.ResumeTiming();
  }
}

// A hash of three small fields: "HMSET h:<i> f1 v1 f2 v2 f3 v3".
void BM_MemoryOfSmallHashes(benchmark::State& state) {
  MeasureMemoryPerKey(state, [](int i) {
    const std::string key = "h:" + std::to_string(i);
    Pelorin::HandleHMSetCommand(key + " f1 v1 f2 v2 f3 v3");
    return key.size() + 12;
  });
}
BENCHMARK(BM_MemoryOfSmallHashes)->Iterations(1)->Unit(benchmark::kMillisecond);

// A list of three small elements: "RPUSH l:<i> e1 e2 e3".
void BM_MemoryOfSmallLists(benchmark::State& state) {
  MeasureMemoryPerKey(state, [](int i) {
    const std::string key = "l:" + std::to_string(i);
    Pelorin::HandleRPushCommand(key + " e1 e2 e3");
    return key.size() + 6;
  });
}
BENCHMARK(BM_MemoryOfSmallLists)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same lists built one push at a time, as LPUSH builds them.
void BM_MemoryOfSmallListsPushedOneByOne(benchmark::State& state) {
  MeasureMemoryPerKey(state, [](int i) {
    const std::string key = "l:" + std::to_string(i);
    Pelorin::HandleLPushCommand(key + " e3");
    Pelorin::HandleLPushCommand(key + " e2");
    Pelorin::HandleLPushCommand(key + " e1");
    return key.size() + 6;
  });
}
BENCHMARK(BM_MemoryOfSmallListsPushedOneByOne)->Iterations(1)->Unit(benchmark::kMillisecond);

// A string key as the load tests make them: "key:<i>" with a 16-byte value.
void BM_MemoryOfStringKeys(benchmark::State& state) {
  const std::string value(16, 'v');
  MeasureMemoryPerKey(state, [&value](int i) {
    const std::string key = "key:" + std::to_string(i);
    Pelorin::StringStoreSet(key, value);
    return key.size() + value.size();
  });
}
BENCHMARK(BM_MemoryOfStringKeys)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
