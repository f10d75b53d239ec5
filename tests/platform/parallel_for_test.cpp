#include "platform/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(ParallelForTest, CallsEveryIndexExactlyOnce) {
  struct Case {
    std::size_t count;
    std::size_t threads;
  };
  const Case cases[] = {{0, 4}, {1, 4}, {64, 1}, {64, 8}, {3, 16}, {1000, 0}};
  for (const Case& c : cases) {
    std::vector<std::atomic<int>> calls(c.count);
    platform::ParallelFor(c.count, c.threads, [&calls](std::size_t i) { ++calls[i]; });
    for (std::size_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(calls[i].load(), 1) << i << " of " << c.count << " on " << c.threads;
    }
  }
}

TEST(ParallelForTest, RunsOnSeveralThreads) {
  // Every call waits for the others to come in, which only four threads at once can do; the
  // wait is bounded so that a sequential loop fails instead of hanging.
  std::mutex mutex;
  std::condition_variable arrived;
  std::set<std::thread::id> threads;
  bool all_inside = true;
  platform::ParallelFor(4, 4, [&](std::size_t) {
    std::unique_lock lock(mutex);
    threads.insert(std::this_thread::get_id());
    arrived.notify_all();
    if (!arrived.wait_for(lock, std::chrono::seconds(10), [&] { return threads.size() == 4; })) {
      all_inside = false;
    }
  });
  EXPECT_TRUE(all_inside);
  EXPECT_EQ(threads.size(), 4u);
}

TEST(ParallelForTest, RethrowsAfterEveryStartedCallHasReturned) {
  std::atomic<int> running{0};
  try {
    platform::ParallelFor(100, 4, [&](std::size_t i) {
      ++running;
      if (i == 10) throw std::runtime_error("index 10");
      --running;
    });
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "index 10");
  }
  EXPECT_EQ(running.load(), 1);  // only the call that threw never counted itself out
}

}  // namespace
