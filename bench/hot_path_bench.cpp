// The request path below the network: tokenising a line, a batch of 1000 SET lines through the
// batch executor on pools of 1 and 8 threads, and the change flag raised from 8 threads at
// once. (ProcessCommand for single commands is in dispatcher_bench.cpp.)
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "change_timer.h"
#include "server/batch_executor.h"
#include "server/change_notification.h"
#include "server/command_words.h"
#include "server/keyspace.h"
#include "server/server_runtime.h"
#include "server/settings.h"
#include "server/tokenizer.h"

namespace {

void BM_SplitRespectingQuotes(benchmark::State& state, const char* line) {
  const std::string text = line;
  for (auto _ : state) benchmark::DoNotOptimize(Pelorin::SplitRespectingQuotes(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_SplitRespectingQuotes, set, "SET key:12345 abcdefghijklmnop");
BENCHMARK_CAPTURE(BM_SplitRespectingQuotes, quoted,
                  "HSET user:1 name \"Ada Lovelace\" city \"London, UK\" born 1815");

// The first word of a line upper-cased, as the flush rule and the grouping need it: through
// the full Unicode mapping into a new string, and on the stack.
void BM_UpperCaseFirstWord(benchmark::State& state) {
  const std::string line = "set key:12345 abcdefghijklmnop";
  for (auto _ : state) benchmark::DoNotOptimize(Pelorin::UpperCaseFirstWord(line));
}
BENCHMARK(BM_UpperCaseFirstWord);

void BM_FirstWordUpperCased(benchmark::State& state) {
  const std::string line = "set key:12345 abcdefghijklmnop";
  for (auto _ : state) {
    const Pelorin::FirstWordUpperCased word(line);
    benchmark::DoNotOptimize(word.view().data());
  }
}
BENCHMARK(BM_FirstWordUpperCased);

// Batches of 1000 SET lines through the batch executor's line runner, on a pool of
// `state.range(0)` threads, as a connection thread runs them: each iteration runs 16 batches
// back to back on the pool's first thread and is timed there, so the benchmark thread's own
// hand-off to the pool is not counted. The batches walk over 100,000 preloaded keys, as
// batches of a real load touch keys that other threads wrote last. Items are lines.
void BM_BatchOf1000SetLines(benchmark::State& state) {
  constexpr int kBatchesPerIteration = 16;
  Pelorin::ResetSettingsForTests();
  Pelorin::ResetKeyspaceForTests();
  auto runtime = std::make_unique<Pelorin::ServerRuntime>(static_cast<std::size_t>(state.range(0)));
  runtime->Start();
  constexpr int kKeys = 100000;
  constexpr int kBatchLines = 1000;
  std::vector<std::vector<std::string>> batches(kKeys / kBatchLines);
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = "batch:" + std::to_string(i);
    Pelorin::StringStoreSet(key, "ponmlkjihgfedcba");
    batches[static_cast<std::size_t>(i % (kKeys / kBatchLines))].push_back("SET " + key +
                                                                           " abcdefghijklmnop");
  }
  std::size_t next_batch = 0;
  const std::string client_id = "127.0.0.1:40000";
  std::string replies;
  asio::io_context& first = runtime->Context();
  for (auto _ : state) {
    std::promise<double> done;
    asio::co_spawn(
        first,
        [&]() -> asio::awaitable<double> {
          const auto start = std::chrono::steady_clock::now();
          for (int batch = 0; batch < kBatchesPerIteration; ++batch) {
            Pelorin::ReplyBudget budget(Pelorin::kMaxBatchReplyBytes);
            co_await Pelorin::RunBatchLines(*runtime, first, batches[next_batch], client_id,
                                            replies, budget);
            next_batch = (next_batch + 1) % batches.size();
          }
          co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        },
        [&done](std::exception_ptr error, double seconds) {
          if (error) {
            done.set_exception(error);
          } else {
            done.set_value(seconds);
          }
        });
    try {
      state.SetIterationTime(done.get_future().get());
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatchesPerIteration * kBatchLines);
  runtime.reset();
  Pelorin::ResetKeyspaceForTests();
}
BENCHMARK(BM_BatchOf1000SetLines)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Every write raises the change flag and, with backups on, restarts the change countdown; 8
// writers at once must not queue on either.
void BM_MarkDataAsModified(benchmark::State& state) {
  for (auto _ : state) Pelorin::MarkDataAsModified();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MarkDataAsModified)
    ->Apply(bench_support::WithAndWithoutChangeTimer)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

}  // namespace
