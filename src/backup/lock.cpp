#include "backup/lock.h"

namespace Pelorin {

void Lock::CountWaiter(int change) {
  {
    std::lock_guard<std::mutex> hold(waiters_mutex_);
    waiters_ += change;
  }
  waiters_changed_.notify_all();
}

bool Lock::AwaitWaiters(int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(waiters_mutex_);
  return waiters_changed_.wait_for(hold, timeout, [&] { return waiters_ >= count; });
}

Lock& BackupLock() {
  // Never destroyed: the exit hook may take it while static objects are being torn down.
  static Lock* lock = new Lock;
  return *lock;
}

}  // namespace Pelorin
