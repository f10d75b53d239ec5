// The threads that run the test clients: a few single-threaded event loops, each run by a
// thread of its own, over which the clients of a test are spread.
//
// A loop per thread keeps every completion of a client on the thread that started it: a
// request-reply round trip then costs no hand-over to another thread. On a 15-CPU KVM guest a
// hand-over to a sleeping thread takes 17 to 24 us (BM_WakeSleepingThread in
// bench/handoff_bench.cpp), twice the 8 to 10 us of a one-byte loopback exchange itself
// (BM_LoopbackExchangeOnOneThread).
//
// Thread-safety: Next may be called from any thread. Each loop runs its handlers one at a
// time, so a client's operations never run at once. The destructor waits for every loop to run
// out of work.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace PipelineTest {

class ClientPool {
 public:
  explicit ClientPool(int threads);
  ~ClientPool();
  ClientPool(const ClientPool&) = delete;
  ClientPool& operator=(const ClientPool&) = delete;

  // The executor of the next loop, in turn.
  asio::any_io_executor Next();

 private:
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<WorkGuard> work_;
  std::vector<std::jthread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace PipelineTest
