// A repeating timer with a thread of its own: the callback runs every `period`, the first time
// one period after construction, until the timer is destroyed.
//
// The period is a 64-bit count of milliseconds; one too long for the clock simply never
// expires. The callback runs on the timer's thread and should only hand work on (post it to an
// executor), so that the next expiry never waits for the work.
//
// Thread-safety: construction and destruction from one thread; the callback must not destroy
// the timer. (A CondVarMutex here because the condition variable waits on it.) The clock must
// outlive the timer.
#pragma once

#include <absl/base/thread_annotations.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include "platform/cond_var.h"
#include "platform/timer_clock.h"

namespace platform {

class PeriodicTimer {
 public:
  PeriodicTimer(std::int64_t period_ms, std::function<void()> on_expiry,
                const TimerClock& clock = SteadyClock());
  ~PeriodicTimer();
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

 private:
  void Run(std::int64_t start_ns);
  // Waits until `deadline_ns` on the clock (kNever: for ever); false once the timer is stopping.
  bool WaitUntilDue(std::int64_t deadline_ns) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  const TimerClock& clock_;
  const std::int64_t period_ms_;
  const std::function<void()> on_expiry_;
  CondVarMutex mutex_;
  CondVar stop_requested_;
  bool stopping_ ABSL_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

// `from_ns` plus `milliseconds` in nanoseconds, or nothing when the sum lies beyond the
// clock's range.
std::optional<std::int64_t> AddMillisecondsSaturating(std::int64_t from_ns,
                                                      std::int64_t milliseconds);

}  // namespace platform
