#include "server/poller_work.h"

namespace Pelorin {
namespace {

// Per thread, not shared: whether the thread now runs a line on its poller.
thread_local bool t_on_poller = false;

// How often a line on the poller tries a lock that another thread holds before it leaves, with a
// pause between tries: about two microseconds in all. Most holders are lines as short as this
// one (an insert takes its stripe lock for well under a microsecond), and leaving costs a
// hand-off to another thread, tens of microseconds; a longer hold (a long list walk, a
// snapshot's copy) is not waited for.
constexpr int kPollerLockTries = 64;

// Takes `mutex` (shared or not) when it comes free within kPollerLockTries tries; returns
// whether it did.
bool TryForAMoment(platform::Mutex& mutex, bool shared) ABSL_NO_THREAD_SAFETY_ANALYSIS {
  for (int attempt = 0; attempt < kPollerLockTries; ++attempt) {
    if (shared ? mutex.ReaderTryLock() : mutex.TryLock()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return false;
}

}  // namespace

PollerLineScope::PollerLineScope() : outer_(t_on_poller) { t_on_poller = true; }
PollerLineScope::~PollerLineScope() { t_on_poller = outer_; }

PollerWaitAllowed::PollerWaitAllowed() : outer_(t_on_poller) { t_on_poller = false; }
PollerWaitAllowed::~PollerWaitAllowed() { t_on_poller = outer_; }

bool OnPoller() { return t_on_poller; }

void LeavePollerIfCostly(std::size_t elements, std::size_t bytes) {
  if (t_on_poller && (elements > kPollerElementLimit || bytes > kPollerByteLimit)) {
    throw LineMustLeavePoller{};
  }
}

// The analysis cannot follow a lock that is either taken or never held because the
// constructor raised; both paths are plain to read.
PollerAwareWriterLock::PollerAwareWriterLock(platform::Mutex& mutex) ABSL_NO_THREAD_SAFETY_ANALYSIS
    : mutex_(mutex) {
  if (!t_on_poller) {
    mutex_.Lock();
  } else if (!TryForAMoment(mutex_, false)) {
    throw LineMustLeavePoller{};
  }
}

PollerAwareReaderLock::PollerAwareReaderLock(platform::Mutex& mutex) ABSL_NO_THREAD_SAFETY_ANALYSIS
    : mutex_(mutex) {
  if (!t_on_poller) {
    mutex_.ReaderLock();
  } else if (!TryForAMoment(mutex_, true)) {
    throw LineMustLeavePoller{};
  }
}

}  // namespace Pelorin
