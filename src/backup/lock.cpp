#include "backup/lock.h"

namespace Pelorin {

void Lock::CountWaiter(int change) {
  {
    platform::CondVarLock hold(waiters_mutex_);
    waiters_ += change;
  }
  waiters_changed_.SignalAll();
}

bool Lock::AwaitWaiters(int count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  platform::CondVarLock hold(waiters_mutex_);
  while (waiters_ < count) {
    if (!waiters_changed_.WaitUntil(waiters_mutex_, deadline)) return waiters_ >= count;
  }
  return true;
}

Lock& BackupLock() {
  // Never destroyed: the exit hook may take it while static objects are being torn down.
  static Lock* lock = new Lock;
  return *lock;
}

}  // namespace Pelorin
