// A one-shot timer that every Restart pushes back: it expires `delay` after the latest
// Restart, once, and then counts as stopped until the next Restart.
//
// Restart is meant for hot paths (every write command calls it): in the usual case it is one
// clock reading and two relaxed atomic loads, with an atomic store at most once per
// millisecond; only a Restart that finds the timer stopped wakes the timer's thread, under
// the timer's internal lock, held just for that. No callback ever runs inside Restart, and
// Restart never waits for one.
//
// Timing: successive Restarts within the same millisecond count as one, so an expiry may fall
// up to a millisecond early for the later of them. A Restart that races with the expiry
// either is covered by that expiry (it happened before it) or arms one more.
//
// Thread-safety: Restart may be called from any thread at once, also while the callback runs
// (which then arms a new expiry). The callback runs on the timer's own thread and should only
// hand work on. Construct and destroy from one thread; the callback must not destroy the
// timer. (A CondVarMutex because the condition variable waits on it.) The clock must outlive the
// timer.
#pragma once

#include <absl/base/thread_annotations.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/cond_var.h"
#include "platform/timer_clock.h"

namespace platform {

class CountdownTimer {
 public:
  // Created stopped; `clock` gives the times of the restarts and of the expiry.
  CountdownTimer(std::int64_t delay_ms, std::function<void()> on_expiry,
                 const TimerClock& clock = SteadyClock());
  ~CountdownTimer();
  CountdownTimer(const CountdownTimer&) = delete;
  CountdownTimer& operator=(const CountdownTimer&) = delete;

  // Arms the single expiry `delay` after now, replacing an expiry not yet delivered.
  void Restart();

 private:
  void Run();
  // Waits for the next expiry; false once the timer is stopping.
  bool WaitForExpiry() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  const TimerClock& clock_;
  const std::int64_t delay_ns_;
  const std::int64_t coalesce_ns_;  // Restarts closer than this share one stored time
  const std::function<void()> on_expiry_;
  std::atomic<std::int64_t> last_restart_ns_{0};  // on clock_
  std::atomic<bool> armed_{false};
  CondVarMutex mutex_;
  CondVar wake_;
  bool stopping_ ABSL_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace platform
