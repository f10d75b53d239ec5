// The batch executor: a batch of 1000 SET lines run at once on pools of 1 and 8 threads (the
// lines are handed out in chunks that the pool's threads claim, so more threads should finish
// the batch sooner), and whole batches taken from a connection's queue and answered.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/batch_executor.h"
#include "server/command_class.h"
#include "server/keyspace.h"
#include "server/reply_stream.h"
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

namespace {

// The class of a queued line (kind, long command, runs the queue), read once per line as it is
// queued: for the usual plain ASCII lines and for one that needs the full rules.
void BM_ClassifyCommandLine(benchmark::State& state, const char* line) {
  const std::string text = line;
  for (auto _ : state) benchmark::DoNotOptimize(Pelorin::ClassifyCommandLine(text));
}
BENCHMARK_CAPTURE(BM_ClassifyCommandLine, set, "SET key:12345 abcdefghijklmnop");
BENCHMARK_CAPTURE(BM_ClassifyCommandLine, pipeline, "pipeline x");
BENCHMARK_CAPTURE(BM_ClassifyCommandLine, long_word, "LONGUNKNOWNWORD x");
BENCHMARK_CAPTURE(BM_ClassifyCommandLine, leading_tab, "\tget key:12345");

// Batches of 1000 lines of SET/GET pairs taken from a connection's queue by ProcessCommandBatch,
// grouped (pipeline mode on) or ordinary, as a connection of the server runs them: queued line
// by line, classified, run on the server pool (its idle threads join), answered in one write to
// a loopback peer that reads everything. Each iteration is one batch; items are lines. The keys
// (100,000 of them) exist already, as in the later runs of a load test.
void BM_QueuedBatchOf1000Lines(benchmark::State& state) {
  const bool grouped = state.range(0) != 0;
  Pelorin::ResetSettingsForTests();
  Pelorin::ResetKeyspaceForTests();
  Pelorin::ServerRuntime& runtime = Pelorin::ServerRuntime::Instance();
  runtime.Start();
  constexpr int kKeys = 100000;
  for (int i = 0; i < kKeys; ++i) Pelorin::StringStoreSet("key:" + std::to_string(i), "value");
  std::vector<std::string> lines;
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = "key:" + std::to_string((i * 7919) % kKeys);
    lines.push_back("SET " + key + " value:" + std::to_string(i));
    lines.push_back("GET " + key);
  }

  asio::ip::tcp::acceptor acceptor(runtime.Context(),
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::io_context client_context;
  asio::ip::tcp::socket client(client_context);
  client.connect(acceptor.local_endpoint());
  Pelorin::ConnectionSocket server = acceptor.accept(asio::make_strand(runtime.NextContext()));
  std::thread reader([&client] {
    std::vector<char> buffer(1 << 16);
    std::error_code error;
    while (!error) client.read_some(asio::buffer(buffer), error);
  });

  const std::string id = "127.0.0.1:40000";
  Pelorin::PipelineModeClients().Set(id, grouped);
  const std::shared_ptr<const Pelorin::ClientFlagMap::Flag> flag =
      Pelorin::PipelineModeClients().Handle(id);
  Pelorin::ReplyStream stream(server);
  Pelorin::ClientQueue queue;
  std::size_t next_line = 0;
  const int saved_stdout = ::dup(STDOUT_FILENO);
  const int null_device = ::open("/dev/null", O_WRONLY);
  ::dup2(null_device, STDOUT_FILENO);  // the batches' log lines
  for (auto _ : state) {
    std::promise<void> finished;
    asio::co_spawn(
        server.get_executor(),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 1000; ++i) {
            queue.push_back(lines[next_line]);
            next_line = (next_line + 1) % lines.size();
          }
          co_await Pelorin::ProcessCommandBatch(id, queue, stream, flag.get());
        },
        [&](std::exception_ptr error) {
          if (error) {
            finished.set_exception(error);
          } else {
            finished.set_value();
          }
        });
    finished.get_future().get();
  }
  ::dup2(saved_stdout, STDOUT_FILENO);
  ::close(saved_stdout);
  ::close(null_device);
  state.SetItemsProcessed(state.iterations() * 1000);
  std::error_code ignored;
  client.shutdown(asio::socket_base::shutdown_both, ignored);
  reader.join();
  server.close(ignored);
  Pelorin::PipelineModeClients().Remove(id);
  Pelorin::ResetKeyspaceForTests();
}
BENCHMARK(BM_QueuedBatchOf1000Lines)
    ->ArgName("grouped")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
