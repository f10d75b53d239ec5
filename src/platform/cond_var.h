// A mutual-exclusion lock and a condition variable that waits on it, both annotated for clang's
// -Wthread-safety, so that the members a timer's thread shares with its owner are checked like
// every other guarded member.
//
// std::condition_variable needs a std::mutex, which carries no annotations; CondVarMutex wraps
// one and CondVar waits on the wrapped mutex, adopting the caller's hold for the wait and
// handing it back after, so the analysis sees the lock held across every wait. Plain pthread
// objects underneath, which ThreadSanitizer sees into.
//
// Thread-safety: CondVarMutex is not recursive; take it through CondVarLock. A CondVar waits
// with one CondVarMutex only, always the same; Signal and SignalAll may be called with or
// without holding it.
#pragma once

#include <absl/base/thread_annotations.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

class ABSL_LOCKABLE CondVarMutex {
 public:
  CondVarMutex() = default;
  CondVarMutex(const CondVarMutex&) = delete;
  CondVarMutex& operator=(const CondVarMutex&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { impl_.lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION() { impl_.unlock(); }

 private:
  friend class CondVar;
  std::mutex impl_;
};

// Holds `mutex` for the guard's lifetime.
class ABSL_SCOPED_LOCKABLE CondVarLock {
 public:
  explicit CondVarLock(CondVarMutex& mutex) ABSL_EXCLUSIVE_LOCK_FUNCTION(mutex) : mutex_(mutex) {
    mutex_.Lock();
  }
  ~CondVarLock() ABSL_UNLOCK_FUNCTION() { mutex_.Unlock(); }
  CondVarLock(const CondVarLock&) = delete;
  CondVarLock& operator=(const CondVarLock&) = delete;

 private:
  CondVarMutex& mutex_;
};

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases `mutex` while waiting for a signal and holds it again on return. May return
  // without a signal: callers wait in a loop on the condition they share under `mutex`.
  void Wait(CondVarMutex& mutex) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) {
    std::unique_lock<std::mutex> lock(mutex.impl_, std::adopt_lock);
    wake_.wait(lock);
    lock.release();  // The caller's hold again.
  }

  // As Wait, until `deadline` at the latest. Returns false when it returned because the
  // deadline had passed.
  bool WaitUntil(CondVarMutex& mutex, std::chrono::steady_clock::time_point deadline)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) {
    std::unique_lock<std::mutex> lock(mutex.impl_, std::adopt_lock);
    const std::cv_status status = wake_.wait_until(lock, deadline);
    lock.release();
    return status == std::cv_status::no_timeout;
  }

  void Signal() { wake_.notify_one(); }
  void SignalAll() { wake_.notify_all(); }

 private:
  std::condition_variable wake_;
};

}  // namespace platform
