#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "manual_timer_clock.h"
#include "platform/countdown_timer.h"
#include "platform/periodic_timer.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing_support::ManualTimerClock;

// Counts expiries and lets a test wait for the n-th one.
class ExpiryLog {
 public:
  // Records an expiry at `at` (a reading of the timer's clock).
  void Record(std::int64_t at) {
    std::lock_guard<std::mutex> lock(mutex_);
    times_.push_back(at);
    changed_.notify_all();
  }
  void Record() { Record(Clock::now().time_since_epoch().count()); }
  // Waits (at most a generous bound) until `count` expiries happened; returns their number.
  std::size_t WaitFor(std::size_t count, milliseconds bound = milliseconds(20000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, bound, [&] { return times_.size() >= count; });
    return times_.size();
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_.size();
  }
  std::int64_t At(std::size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_.at(i);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::int64_t> times_;
};

constexpr std::int64_t Ms(std::int64_t count) { return count * 1'000'000; }

TEST(CountdownTimerTest, CreatedStoppedThenExpiresOnceAfterTheLastRestart) {
  ManualTimerClock clock;
  ExpiryLog log;
  CountdownTimer timer(
      300, [&] { log.Record(clock.NowNs()); }, clock);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(clock.NextDeadline(), std::nullopt);  // never started: no countdown runs

  timer.Restart();  // at 1000 ms
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(clock.NextDeadline(), Ms(1300));
  for (int i = 0; i < 5; ++i) {
    clock.Advance(milliseconds(20));
    timer.Restart();  // the last at 1100 ms
  }
  // Just short of the last restart's expiry, past every earlier one's: the countdown wakes at
  // those, finds the later restarts and sleeps on towards the last.
  clock.Advance(milliseconds(299));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(clock.NextDeadline(), Ms(1400));
  EXPECT_EQ(log.Count(), 0u);

  clock.Advance(milliseconds(1));
  ASSERT_EQ(log.WaitFor(1), 1u);
  EXPECT_EQ(log.At(0), Ms(1400));
  // One-shot: stopped after its expiry, whatever time passes.
  clock.Advance(std::chrono::hours(1));
  EXPECT_EQ(clock.NextDeadline(), std::nullopt);
  EXPECT_EQ(log.Count(), 1u);
}

TEST(CountdownTimerTest, RestartFromTheCallbackArmsOneMoreExpiry) {
  ManualTimerClock clock;
  ExpiryLog log;
  std::atomic<CountdownTimer*> self{nullptr};
  CountdownTimer timer(
      30,
      [&] {
        log.Record(clock.NowNs());
        if (log.Count() == 1) self.load()->Restart();
      },
      clock);
  self = &timer;
  timer.Restart();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(milliseconds(30));
  ASSERT_EQ(log.WaitFor(1), 1u);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(clock.NextDeadline(), Ms(60));
  clock.Advance(milliseconds(30));
  ASSERT_EQ(log.WaitFor(2), 2u);
  EXPECT_EQ(log.At(0), Ms(30));
  EXPECT_EQ(log.At(1), Ms(60));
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
  const std::int64_t last_ns = last.time_since_epoch().count();
  if (expiries == 0 || log.At(expiries - 1) < last_ns) expiries = log.WaitFor(expiries + 1);
  ASSERT_GE(expiries, 1u);
  EXPECT_GE(log.At(expiries - 1) - last_ns, Ms(39));
}

TEST(PeriodicTimerTest, ExpiresEveryPeriodAtAFixedRateSkippingMissedExpiries) {
  ManualTimerClock clock(Ms(5));
  ExpiryLog log;
  PeriodicTimer timer(
      25, [&] { log.Record(clock.NowNs()); }, clock);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(clock.NextDeadline(), Ms(30));
  clock.Advance(milliseconds(25));
  ASSERT_EQ(log.WaitFor(1), 1u);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(clock.NextDeadline(), Ms(55));
  // Two periods and more pass at once: one expiry, then the next one due on the grid.
  clock.Advance(milliseconds(60));
  ASSERT_EQ(log.WaitFor(2), 2u);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(clock.NextDeadline(), Ms(105));
  EXPECT_EQ(log.At(0), Ms(30));
  EXPECT_EQ(log.At(1), Ms(90));
}

TEST(PeriodicTimerTest, PeriodsBeyondTheClockNeverExpireAndStopPromptly) {
  ManualTimerClock clock;
  ExpiryLog log;
  auto timer = std::make_unique<PeriodicTimer>(
      std::int64_t{2147483647} * 60000, [&] { log.Record(clock.NowNs()); }, clock);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(clock.NextDeadline(), TimerClock::kNever);
  clock.Advance(std::chrono::nanoseconds(TimerClock::kNever / 2));
  // Destruction wakes the sleeping thread and joins it; a timer that only looked at its
  // deadline would never return.
  auto stopped = std::async(std::launch::async, [&] { timer.reset(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(log.Count(), 0u);

  EXPECT_EQ(AddMillisecondsSaturating(0, INT64_MAX), std::nullopt);
  EXPECT_EQ(AddMillisecondsSaturating(TimerClock::kNever - Ms(1), 1), std::nullopt);
  EXPECT_EQ(AddMillisecondsSaturating(Ms(2), 3), Ms(5));
  const std::int64_t now = SteadyClock().NowNs();
  EXPECT_NE(AddMillisecondsSaturating(now, std::int64_t{35792} * 60000), std::nullopt);
}

}  // namespace
}  // namespace platform
