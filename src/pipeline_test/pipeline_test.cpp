#include "pipeline_test/pipeline_test.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <future>

#include "pipeline_test/client_pool.h"
#include "pipeline_test/options.h"
#include "pipeline_test/scenarios.h"
#include "platform/console.h"
#include "platform/processor_count.h"

namespace PipelineTest {
namespace {

asio::awaitable<void> RunScenarios(ClientPool& pool) {
  co_await RunSequentialTest(pool);
  co_await RunPipelinedTest(pool);
  co_await RunBatchedTest(pool);
  platform::WriteLine("\nPipeline Test completed.");
}

// A thread per client, up to the processors the process may use.
int ThreadCount() {
  const int processors = static_cast<int>(platform::UsableProcessorCount());
  return std::clamp(ClientCount, 1, processors);
}

}  // namespace

void RunTest(const std::vector<std::string>& args) {
  ParseArguments(args);
  PrintSettings();
  CheckSettings();

  // The drivers run on this thread, the clients on the pool's. The pool is declared last so
  // that it ends first: a client's thread may still be letting go of a driver's objects,
  // which belong to the drivers' loop, when the drivers are done.
  asio::io_context drivers(1);
  ClientPool pool(ThreadCount());
  std::future<void> finished = asio::co_spawn(drivers, RunScenarios(pool), asio::use_future);
  drivers.run();
  finished.get();
}

}  // namespace PipelineTest
