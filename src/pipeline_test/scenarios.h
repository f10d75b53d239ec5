// The three timed load tests: sequential, pipelined and batched SET/GET traffic from
// ClientCount concurrent clients, each test followed by its report.
//
// Every test opens one TCP connection per client to Host:Port, authenticates, sends
// CommandCount SET and GET pairs in its own pattern, counts the reply lines and appends a
// ClientResult. The clients of a test run concurrently, each as a coroutine with its own
// connection and receive buffer on one of the pool's loops; the driver waits for all of them
// and then prints the report, or fails with the error of the first failed client in launch
// order.
//
// Thread-safety: the drivers must run one after another (they share nothing but the read-only
// settings), on an executor of their own, outside `pool`, whose context must outlive the
// pool's threads (a client's thread may drop the last handle of a driver's object).
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>

#include "pipeline_test/client_pool.h"
#include "pipeline_test/report.h"

namespace PipelineTest {

// Each test spreads its clients over the loops of `pool`.
asio::awaitable<void> RunSequentialTest(ClientPool& pool);
asio::awaitable<void> RunPipelinedTest(ClientPool& pool);
asio::awaitable<void> RunBatchedTest(ClientPool& pool);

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
