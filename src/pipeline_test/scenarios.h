// The three timed load tests: sequential, pipelined and batched SET/GET traffic
// from ClientCount concurrent clients, each test followed by its report.
//
// Every test opens one TCP connection per client to Host:Port, authenticates,
// sends CommandCount SET and GET pairs in its own pattern, counts the reply
// lines and appends a ClientResult. The clients of a test run concurrently,
// each as a coroutine on its own strand with its own connection and receive
// buffer; the driver waits for all of them and then prints the report, or fails
// with the error of the first failed client in launch order.
//
// Thread-safety: the drivers must run one after another (they share nothing but
// the read-only settings). Each driver must be awaited on an executor that runs
// on a multi-threaded pool, not on a strand, so that its clients' strands run
// in parallel.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>

#include "pipeline_test/report.h"

namespace PipelineTest {

asio::awaitable<void> RunSequentialTest();
asio::awaitable<void> RunPipelinedTest();
asio::awaitable<void> RunBatchedTest();

// The client routines. Each connects, runs its traffic, appends its result to
// `results` and closes its connection; on failure it closes the connection,
// appends nothing and throws.
asio::awaitable<void> RunSequentialClient(ResultsList& results, const TestStopwatch& stopwatch,
                                          std::int32_t client_number);
asio::awaitable<void> RunPipelinedClient(ResultsList& results, const TestStopwatch& stopwatch,
                                         std::int32_t client_number);
asio::awaitable<void> RunBatchedClient(ResultsList& results, const TestStopwatch& stopwatch,
                                       std::int32_t client_number);

}  // namespace PipelineTest
