#include "platform/countdown_timer.h"

#include <algorithm>
#include <utility>

namespace platform {

CountdownTimer::CountdownTimer(std::int64_t delay_ms, std::function<void()> on_expiry,
                               const TimerClock& clock)
    : clock_(clock),
      delay_ns_(std::max<std::int64_t>(delay_ms, 0) * 1'000'000),
      coalesce_ns_(std::min<std::int64_t>(1'000'000, delay_ns_ / 4)),
      on_expiry_(std::move(on_expiry)),
      thread_([this] { Run(); }) {}

CountdownTimer::~CountdownTimer() {
  {
    CondVarLock lock(mutex_);
    stopping_ = true;
  }
  wake_.SignalAll();
  thread_.join();
}

void CountdownTimer::Restart() {
  const std::int64_t now = clock_.NowNs();
  // Fast path: a restart within the last moment already set this deadline and the timer runs.
  // Reading the shared line leaves it shared between cores; only the store below takes it.
  if (now - last_restart_ns_.load(std::memory_order_relaxed) < coalesce_ns_ &&
      armed_.load(std::memory_order_relaxed)) {
    return;
  }
  // Sequentially consistent store and load, paired with the same in Run: either this call
  // sees the timer stopped and wakes it, or the timer's thread sees this time and counts on.
  last_restart_ns_.store(now, std::memory_order_seq_cst);
  if (armed_.load(std::memory_order_seq_cst)) return;
  {
    CondVarLock lock(mutex_);
    armed_.store(true, std::memory_order_relaxed);
  }
  wake_.Signal();
}

void CountdownTimer::Run() {
  for (;;) {
    {
      CondVarLock lock(mutex_);
      if (!WaitForExpiry()) return;
    }
    on_expiry_();
  }
}

bool CountdownTimer::WaitForExpiry() {
  const auto stopping = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return stopping_; };
  for (;;) {
    while (!stopping_ && !armed_.load(std::memory_order_relaxed)) wake_.Wait(mutex_);
    if (stopping_) return false;
    // Sleep until the latest restart plus the delay; restarts meanwhile push the time back.
    for (;;) {
      const std::int64_t due = last_restart_ns_.load(std::memory_order_relaxed) + delay_ns_;
      if (clock_.NowNs() >= due) break;
      if (clock_.WaitUntil(mutex_, wake_, due, stopping)) return false;
    }
    armed_.store(false, std::memory_order_seq_cst);
    // A restart that stored its time just before the flag dropped did not wake us: count on.
    if (last_restart_ns_.load(std::memory_order_seq_cst) + delay_ns_ > clock_.NowNs()) {
      armed_.store(true, std::memory_order_relaxed);
      continue;
    }
    return true;
  }
}

}  // namespace platform
