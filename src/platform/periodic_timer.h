// A repeating timer with a thread of its own: the callback runs every `period`, the first time
// one period after construction, until the timer is destroyed.
//
// The period is a 64-bit count of milliseconds; one too long for the clock simply never
// expires. The callback runs on the timer's thread and should only hand work on (post it to an
// executor), so that the next expiry never waits for the work.
//
// Thread-safety: construction and destruction from one thread; the callback must not destroy
// the timer. (A CondVarMutex here because the condition variable waits on it.)
#pragma once

#include <absl/base/thread_annotations.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include "platform/cond_var.h"

namespace platform {

class PeriodicTimer {
 public:
  PeriodicTimer(std::int64_t period_ms, std::function<void()> on_expiry);
  ~PeriodicTimer();
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

 private:
  void Run(std::chrono::steady_clock::time_point start);
  // Waits until `deadline`, or for ever when there is none; false once the timer is stopping.
  bool WaitUntilDue(std::optional<std::chrono::steady_clock::time_point> deadline)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  const std::int64_t period_ms_;
  const std::function<void()> on_expiry_;
  CondVarMutex mutex_;
  CondVar stop_requested_;
  bool stopping_ ABSL_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

// `from` plus `milliseconds`, or nothing when the sum lies beyond the steady clock's range.
std::optional<std::chrono::steady_clock::time_point> AddMillisecondsSaturating(
    std::chrono::steady_clock::time_point from, std::int64_t milliseconds);

}  // namespace platform
