#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/countdown_timer.h"
#include "platform/periodic_timer.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Counts expiries and lets a test wait for the n-th one.
class ExpiryLog {
 public:
  void Record() {
    std::lock_guard<std::mutex> lock(mutex_);
    times_.push_back(Clock::now());
    changed_.notify_all();
  }
  // Waits (at most a generous bound) until `count` expiries happened; returns their number.
  std::size_t WaitFor(std::size_t count, milliseconds bound = milliseconds(10000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, bound, [&] { return times_.size() >= count; });
    return times_.size();
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_.size();
  }
  Clock::time_point At(std::size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_.at(i);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> times_;
};

TEST(CountdownTimerTest, CreatedStoppedThenExpiresOnceAfterTheLastRestart) {
  ExpiryLog log;
  // A delay far above the spacing of the restarts, so that a slow machine cannot let the
  // countdown run out in the middle of the burst.
  CountdownTimer timer(300, [&] { log.Record(); });
  std::this_thread::sleep_for(milliseconds(350));
  EXPECT_EQ(log.Count(), 0u);  // never started

  Clock::time_point last_restart;
  for (int i = 0; i < 6; ++i) {
    last_restart = Clock::now();
    timer.Restart();
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_EQ(log.WaitFor(1), 1u);
  EXPECT_GE(log.At(0) - last_restart, milliseconds(299));
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_EQ(log.Count(), 1u);  // one-shot: stopped after its expiry
}

TEST(CountdownTimerTest, RestartFromTheCallbackArmsOneMoreExpiry) {
  ExpiryLog log;
  std::atomic<CountdownTimer*> self{nullptr};
  CountdownTimer timer(30, [&] {
    log.Record();
    if (log.Count() == 1) self.load()->Restart();
  });
  self = &timer;
  timer.Restart();
  ASSERT_EQ(log.WaitFor(2), 2u);
  EXPECT_GE(log.At(1) - log.At(0), milliseconds(29));
}

TEST(CountdownTimerTest, ConcurrentRestartsNeverLoseTheLastOne) {
  ExpiryLog log;
  CountdownTimer timer(40, [&] { log.Record(); });
  std::vector<std::thread> writers;
  std::vector<Clock::time_point> last_calls(4);
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        last_calls[t] = Clock::now();
        timer.Restart();
      }
    });
  }
  for (auto& writer : writers) writer.join();
  const Clock::time_point last = *std::max_element(last_calls.begin(), last_calls.end());
  // The final burst's expiry must still come, a delay after the last restart (less the
  // millisecond within which restarts share one stored time).
  std::size_t expiries = log.Count();
  if (expiries == 0 || log.At(expiries - 1) < last) expiries = log.WaitFor(expiries + 1);
  ASSERT_GE(expiries, 1u);
  EXPECT_GE(log.At(expiries - 1) - last, milliseconds(39));
}

TEST(PeriodicTimerTest, ExpiresEveryPeriod) {
  ExpiryLog log;
  const Clock::time_point start = Clock::now();
  PeriodicTimer timer(25, [&] { log.Record(); });
  ASSERT_EQ(log.WaitFor(3), 3u);
  EXPECT_GE(log.At(0) - start, milliseconds(25));
  EXPECT_GE(log.At(2) - start, milliseconds(75));
}

TEST(PeriodicTimerTest, PeriodsBeyondTheClockNeverExpireAndStopPromptly) {
  ExpiryLog log;
  {
    PeriodicTimer timer(std::int64_t{2147483647} * 60000, [&] { log.Record(); });
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(log.Count(), 0u);
  EXPECT_EQ(AddMillisecondsSaturating(Clock::now(), INT64_MAX), std::nullopt);
  EXPECT_NE(AddMillisecondsSaturating(Clock::now(), std::int64_t{35792} * 60000), std::nullopt);
}

}  // namespace
}  // namespace platform
