// A repeating timer with a thread of its own: the callback runs every `period`, the first time
// one period after construction, until the timer is destroyed.
//
// The period is a 64-bit count of milliseconds; one too long for the clock simply never
// expires. The callback runs on the timer's thread and should only hand work on (post it to an
// executor), so that the next expiry never waits for the work.
//
// Thread-safety: construction and destruction from one thread; the callback must not destroy
// the timer. (std::mutex here because std::condition_variable needs it.)
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace platform {

class PeriodicTimer {
 public:
  PeriodicTimer(std::int64_t period_ms, std::function<void()> on_expiry);
  ~PeriodicTimer();
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

 private:
  void Run(std::chrono::steady_clock::time_point start);

  const std::int64_t period_ms_;
  const std::function<void()> on_expiry_;
  std::mutex mutex_;
  std::condition_variable stop_requested_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

// `from` plus `milliseconds`, or nothing when the sum lies beyond the steady clock's range.
std::optional<std::chrono::steady_clock::time_point> AddMillisecondsSaturating(
    std::chrono::steady_clock::time_point from, std::int64_t milliseconds);

}  // namespace platform
