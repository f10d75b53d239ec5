// A batch of 1000 SET lines run at once by the batch executor on pools of 1 and 8 threads:
// the lines are handed out in chunks that the pool's threads claim, so more threads should
// finish the batch sooner.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <future>
#include <string>
#include <vector>

#include "server/batch_executor.h"
#include "server/keyspace.h"
#include "server/server_runtime.h"
#include "server/settings.h"

namespace {

void BM_BatchOf1000Sets(benchmark::State& state) {
  Pelorin::ResetSettingsForTests();
  Pelorin::ResetKeyspaceForTests();
  Pelorin::ServerRuntime runtime(static_cast<std::size_t>(state.range(0)));
  runtime.Start();
  asio::io_context& home = runtime.Context();
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) lines.push_back("SET key:" + std::to_string(i) + " value");
  const std::string id = "bench-client";
  std::string replies;
  for (auto _ : state) {
    std::promise<void> finished;
    asio::co_spawn(
        home,
        [&]() -> asio::awaitable<void> {
          Pelorin::ReplyBudget budget(Pelorin::kMaxBatchReplyBytes);
          co_await Pelorin::RunBatchLines(runtime, home, lines, id, replies, budget);
        },
        [&](std::exception_ptr) { finished.set_value(); });
    finished.get_future().wait();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_BatchOf1000Sets)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
