// A timer clock that only moves when the test moves it, and that lets the test wait (in real
// time, with a generous bound) until a timer's thread has gone back to sleep and see the
// deadline it sleeps to. Timer tests then check expiry times exactly, however slowly the
// machine runs their threads.
//
// Thread-safety: every member may be called from any thread at once. Lock order: a timer's
// own mutex, then the clock's.
#pragma once

#include <absl/base/thread_annotations.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/cond_var.h"
#include "platform/timer_clock.h"

namespace testing_support {

class ManualTimerClock final : public platform::TimerClock {
 public:
  explicit ManualTimerClock(std::int64_t start_ns = 0) : now_(start_ns) {}

  std::int64_t NowNs() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }

  bool WaitUntil(platform::CondVarMutex& mutex, platform::CondVar& wake, std::int64_t deadline_ns,
                 const std::function<bool()>& done) const override
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) {
    const Sleeper me{&mutex, &wake, deadline_ns};
    Register(me);
    bool result = false;
    for (;;) {
      if (done()) {
        result = true;
        break;
      }
      if (NowNs() >= deadline_ns) break;
      wake.Wait(mutex);
    }
    Unregister(me);
    return result;
  }

  // Moves the clock on and wakes every sleeper to look at it.
  void Advance(std::chrono::nanoseconds by) {
    std::vector<Sleeper> sleepers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      now_ += by.count();
      sleepers = sleepers_;
      changed_.notify_all();
    }
    // Under the sleeper's mutex, so that a sleeper between its look at the clock and its wait
    // cannot miss the wake-up.
    for (const Sleeper& sleeper : sleepers) {
      platform::CondVarLock hold(*sleeper.mutex);
      sleeper.wake->SignalAll();
    }
  }

  // Waits until `count` threads sleep towards a deadline still ahead of the clock; false when
  // that has not happened within `bound`.
  bool WaitForSleepers(std::size_t count,
                       std::chrono::milliseconds bound = std::chrono::seconds(20)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return PendingLocked() >= count; });
  }

  // The earliest deadline still ahead of the clock that a thread sleeps towards (kNever for a
  // sleep without end), or nothing.
  std::optional<std::int64_t> NextDeadline() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<std::int64_t> next;
    for (const Sleeper& sleeper : sleepers_) {
      if (sleeper.deadline > now_ && (!next || sleeper.deadline < *next)) next = sleeper.deadline;
    }
    return next;
  }

 private:
  struct Sleeper {
    platform::CondVarMutex* mutex;
    platform::CondVar* wake;
    std::int64_t deadline;
    bool operator==(const Sleeper&) const = default;
  };

  void Register(const Sleeper& sleeper) const {
    std::lock_guard<std::mutex> lock(mutex_);
    sleepers_.push_back(sleeper);
    changed_.notify_all();
  }
  void Unregister(const Sleeper& sleeper) const {
    std::lock_guard<std::mutex> lock(mutex_);
    sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), sleeper));
    changed_.notify_all();
  }
  std::size_t PendingLocked() const {
    return static_cast<std::size_t>(std::count_if(
        sleepers_.begin(), sleepers_.end(), [&](const Sleeper& s) { return s.deadline > now_; }));
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::int64_t now_;                       // guarded by mutex_
  mutable std::vector<Sleeper> sleepers_;  // guarded by mutex_
};

}  // namespace testing_support
