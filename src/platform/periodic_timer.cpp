#include "platform/periodic_timer.h"

#include <utility>

namespace platform {

std::optional<std::chrono::steady_clock::time_point> AddMillisecondsSaturating(
    std::chrono::steady_clock::time_point from, std::int64_t milliseconds) {
  const auto headroom = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::time_point::max() - from);
  if (milliseconds >= headroom.count()) return std::nullopt;
  return from + std::chrono::milliseconds(milliseconds);
}

PeriodicTimer::PeriodicTimer(std::int64_t period_ms, std::function<void()> on_expiry)
    : period_ms_(period_ms < 1 ? 1 : period_ms), on_expiry_(std::move(on_expiry)) {
  const auto start = std::chrono::steady_clock::now();
  thread_ = std::thread([this, start] { Run(start); });
}

PeriodicTimer::~PeriodicTimer() {
  {
    CondVarLock lock(mutex_);
    stopping_ = true;
  }
  stop_requested_.SignalAll();
  thread_.join();
}

void PeriodicTimer::Run(std::chrono::steady_clock::time_point start) {
  std::optional<std::chrono::steady_clock::time_point> next =
      AddMillisecondsSaturating(start, period_ms_);
  for (;;) {
    {
      CondVarLock lock(mutex_);
      if (!WaitUntilDue(next)) return;
    }
    on_expiry_();
    // Fixed rate: the next expiry is one period after the last one was due, not after the
    // callback ended; expiries missed while the machine was suspended are not repeated.
    const auto now = std::chrono::steady_clock::now();
    next = AddMillisecondsSaturating(*next, period_ms_);
    while (next && *next <= now) next = AddMillisecondsSaturating(*next, period_ms_);
  }
}

bool PeriodicTimer::WaitUntilDue(std::optional<std::chrono::steady_clock::time_point> deadline) {
  while (!stopping_) {
    if (!deadline) {
      stop_requested_.Wait(mutex_);
    } else if (!stop_requested_.WaitUntil(mutex_, *deadline)) {
      break;  // due
    }
  }
  return !stopping_;
}

}  // namespace platform
