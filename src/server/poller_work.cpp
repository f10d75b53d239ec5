#include "server/poller_work.h"

namespace Pelorin {
namespace {

// Per thread, not shared: whether the thread now runs a line on its poller.
thread_local bool t_on_poller = false;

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
  } else if (!mutex_.TryLock()) {
    throw LineMustLeavePoller{};
  }
}

PollerAwareReaderLock::PollerAwareReaderLock(platform::Mutex& mutex) ABSL_NO_THREAD_SAFETY_ANALYSIS
    : mutex_(mutex) {
  if (!t_on_poller) {
    mutex_.ReaderLock();
  } else if (!mutex_.ReaderTryLock()) {
    throw LineMustLeavePoller{};
  }
}

}  // namespace Pelorin
