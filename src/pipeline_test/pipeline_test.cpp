#include "pipeline_test/pipeline_test.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <thread>

#include "pipeline_test/options.h"
#include "pipeline_test/scenarios.h"
#include "platform/console.h"

namespace PipelineTest {
namespace {

asio::awaitable<void> RunScenarios() {
  co_await RunSequentialTest();
  co_await RunPipelinedTest();
  co_await RunBatchedTest();
  platform::WriteLine("\nPipeline Test completed.");
}

// One thread per client, up to the processors the machine has: a client spends
// its time waiting on the server, but many clients at once need threads to keep
// their connections busy.
int ThreadCount() {
  const int processors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::clamp(ClientCount, 1, processors);
}

}  // namespace

void RunTest(const std::vector<std::string>& args) {
  ParseArguments(args);
  PrintSettings();
  CheckSettings();

  const int threads = ThreadCount();
  asio::io_context io_context(threads);
  std::future<void> finished = asio::co_spawn(io_context, RunScenarios(), asio::use_future);
  std::vector<std::jthread> runners;
  for (int i = 1; i < threads; ++i) runners.emplace_back([&io_context] { io_context.run(); });
  io_context.run();
  runners.clear();  // joins
  finished.get();
}

}  // namespace PipelineTest
