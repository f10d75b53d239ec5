// A mutual-exclusion lock that runs one action at a time.
//
// Thread-safe: any number of threads may call Enter at once; the actions run one after
// another. The lock is not recursive: an action must not enter the same Lock again.
//
// The backup lock is one of these; where it stands among the other locks is stated with the
// lock order in server/keyspace.h.
#pragma once

#include <utility>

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
    platform::WriterLock hold(mutex_);
    return std::forward<Action>(action)();
  }

 private:
  platform::Mutex mutex_;
};

// The backup lock: every snapshot, and the load at start-up, runs whole under it.
Lock& BackupLock();

}  // namespace Pelorin
