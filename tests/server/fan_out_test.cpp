#include "server/fan_out.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

// Helpers on the threads of a pool, counting how many were claimed and let go.
struct PoolHelpers {
  asio::thread_pool* pool;
  std::atomic<int>* claimed;
  std::atomic<int>* released;

  struct Helper {
    asio::thread_pool* pool;
    std::atomic<int>* released;
    asio::thread_pool::executor_type executor() const { return pool->get_executor(); }
    void Release() { released->fetch_add(1); }
  };

  std::optional<Helper> Claim() const {
    claimed->fetch_add(1);
    return Helper{pool, released};
  }
};

// Every job runs exactly once and the caller goes on only when all have returned, whether the
// helpers' last jobs end while the caller still waits for them by spinning (short jobs) or only
// after it has let its thread go and must be resumed (jobs far longer than the spin).
TEST(RunAllAtOnceTest, EveryJobRunsOnceAndTheCallerGoesOnAfterAll) {
  struct Case {
    const char* name;
    std::chrono::microseconds job_time;
  };
  for (const Case& test : {Case{"short jobs", std::chrono::microseconds(0)},
                           Case{"long jobs", std::chrono::microseconds(3000)}}) {
    SCOPED_TRACE(test.name);
    constexpr std::size_t kJobs = 40;
    asio::thread_pool pool(4);
    std::atomic<int> claimed{0};
    std::atomic<int> released{0};
    std::vector<std::atomic<int>> runs(kJobs);
    std::atomic<std::size_t> returned{0};
    auto job = [&](std::size_t index) {
      const auto until = std::chrono::steady_clock::now() + test.job_time;
      while (std::chrono::steady_clock::now() < until) {
      }
      runs[index].fetch_add(1);
      returned.fetch_add(1);
    };
    asio::io_context caller;
    std::future<std::size_t> seen = asio::co_spawn(
        caller,
        [&]() -> asio::awaitable<std::size_t> {
          co_await Pelorin::RunAllAtOnce(PoolHelpers{&pool, &claimed, &released}, kJobs, 4, job);
          co_return returned.load();
        },
        asio::use_future);
    caller.run();
    EXPECT_EQ(seen.get(), kJobs);
    pool.join();
    for (std::size_t i = 0; i < kJobs; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    EXPECT_GE(claimed.load(), 1);
    EXPECT_LE(claimed.load(), 3);
    EXPECT_EQ(released.load(), claimed.load());
  }
}

}  // namespace
