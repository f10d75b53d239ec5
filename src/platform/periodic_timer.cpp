#include "platform/periodic_timer.h"

#include <utility>

namespace platform {

std::optional<std::int64_t> AddMillisecondsSaturating(std::int64_t from_ns,
                                                      std::int64_t milliseconds) {
  constexpr std::int64_t kNsPerMs = 1'000'000;
  // The last representable instant is kept for "never", so a sum that reaches it is too far.
  const std::int64_t headroom_ms = (TimerClock::kNever - 1 - from_ns) / kNsPerMs;
  if (milliseconds > headroom_ms) return std::nullopt;
  return from_ns + milliseconds * kNsPerMs;
}

PeriodicTimer::PeriodicTimer(std::int64_t period_ms, std::function<void()> on_expiry,
                             const TimerClock& clock)
    : clock_(clock), period_ms_(period_ms < 1 ? 1 : period_ms), on_expiry_(std::move(on_expiry)) {
  const std::int64_t start_ns = clock_.NowNs();
  thread_ = std::thread([this, start_ns] { Run(start_ns); });
}

PeriodicTimer::~PeriodicTimer() {
  {
    CondVarLock lock(mutex_);
    stopping_ = true;
  }
  stop_requested_.SignalAll();
  thread_.join();
}

void PeriodicTimer::Run(std::int64_t start_ns) {
  std::optional<std::int64_t> next = AddMillisecondsSaturating(start_ns, period_ms_);
  for (;;) {
    {
      CondVarLock lock(mutex_);
      if (!WaitUntilDue(next.value_or(TimerClock::kNever))) return;
    }
    on_expiry_();
    // Fixed rate: the next expiry is one period after the last one was due, not after the
    // callback ended; expiries missed while the machine was suspended are not repeated.
    const std::int64_t now = clock_.NowNs();
    next = AddMillisecondsSaturating(*next, period_ms_);
    while (next && *next <= now) next = AddMillisecondsSaturating(*next, period_ms_);
  }
}

bool PeriodicTimer::WaitUntilDue(std::int64_t deadline_ns) {
  return !clock_.WaitUntil(mutex_, stop_requested_, deadline_ns,
                           [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return stopping_; });
}

}  // namespace platform
