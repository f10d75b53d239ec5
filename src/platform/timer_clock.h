// The clock that the timers read and sleep on: the steady clock in the server, a clock that a
// test moves by hand in the timer tests, so that they check expiry times exactly instead of
// racing real time on a loaded machine.
//
// Times are nanoseconds on the clock's own scale; kNever is a deadline that never comes.
//
// Thread-safety: NowNs and WaitUntil may be called from any thread at once.
#pragma once

#include <absl/base/thread_annotations.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>

#include "platform/cond_var.h"

namespace platform {

class TimerClock {
 public:
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

  virtual ~TimerClock() = default;

  virtual std::int64_t NowNs() const = 0;

  // Waits on `wake` (with `mutex`, the waiter's own, held on entry and on return) until
  // `done()` holds or the clock reads `deadline_ns` or later; returns done(). `done` runs with
  // `mutex` held. Whoever makes `done()` true signals `wake` under that mutex.
  virtual bool WaitUntil(CondVarMutex& mutex, CondVar& wake, std::int64_t deadline_ns,
                         const std::function<bool()>& done) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) = 0;
};

class SteadyTimerClock final : public TimerClock {
 public:
  std::int64_t NowNs() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  bool WaitUntil(CondVarMutex& mutex, CondVar& wake, std::int64_t deadline_ns,
                 const std::function<bool()>& done) const override
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) {
    if (deadline_ns == kNever) {
      while (!done()) wake.Wait(mutex);
      return true;
    }
    const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(deadline_ns)};
    while (!done()) {
      if (!wake.WaitUntil(mutex, deadline)) return done();
    }
    return true;
  }
};

// The steady clock every timer uses unless it is given another.
inline const TimerClock& SteadyClock() {
  static const SteadyTimerClock clock;
  return clock;
}

}  // namespace platform
