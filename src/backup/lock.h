// A mutual-exclusion lock that runs one action at a time.
//
// Thread-safe: any number of threads may call Enter at once; the actions run one after
// another. The lock is not recursive: an action must not enter the same Lock again.
//
// The backup lock is one of these; where it stands among the other locks is stated with the
// lock order in server/keyspace.h.
#pragma once

#include <absl/base/thread_annotations.h>

#include <chrono>
#include <utility>

#include "platform/cond_var.h"
#include "platform/mutex.h"

namespace Pelorin {

class Lock {
 public:
  Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Takes the lock (waiting as long as needed), runs `action` and releases the lock, also when
  // `action` throws; the exception then goes on to the caller. Returns what `action` returns.
  template <typename Action>
  decltype(auto) Enter(Action&& action) {
    CountWaiter(+1);
    platform::WriterLock hold(mutex_);
    CountWaiter(-1);
    return std::forward<Action>(action)();
  }

  // Waits until at least `count` callers of Enter wait for the lock, or `timeout` has passed;
  // returns whether they do. Lets a test hold the lock and know that another thread is now
  // blocked behind it, instead of guessing with a sleep.
  bool AwaitWaiters(int count, std::chrono::milliseconds timeout);

 private:
  void CountWaiter(int change);

  platform::Mutex mutex_;
  // Taken twice per Enter, never around an action. (A CondVarMutex because the condition
  // variable waits on it.)
  platform::CondVarMutex waiters_mutex_;
  platform::CondVar waiters_changed_;
  int waiters_ ABSL_GUARDED_BY(waiters_mutex_) = 0;
};

// The backup lock: every snapshot, and the load at start-up, runs whole under it.
Lock& BackupLock();

}  // namespace Pelorin
