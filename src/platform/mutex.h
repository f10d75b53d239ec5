// Reader-writer lock and its RAII guards, annotated for clang's -Wthread-safety.
//
// Release builds use absl::Mutex (8 bytes, fast uncontended paths). ThreadSanitizer cannot see
// inside the prebuilt absl library, so a TSan build uses std::shared_mutex instead, whose
// pthread calls TSan intercepts; the interface and the annotations are the same in both.
//
// The lock is not recursive. Take it only through the guards below (or guards built on the
// Try forms, which return whether they took the lock, without waiting).
#pragma once

#include <absl/base/thread_annotations.h>

#if defined(__SANITIZE_THREAD__)
#define PELORIN_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PELORIN_TSAN_BUILD 1
#endif
#endif

#if defined(PELORIN_TSAN_BUILD)
#include <shared_mutex>
#else
#include <absl/synchronization/mutex.h>
#endif

namespace platform {

class ABSL_LOCKABLE Mutex {
 public:
#if defined(PELORIN_TSAN_BUILD)
  Mutex() = default;
#else
  Mutex() { DisableDeadlockDetection(); }
#endif
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

#if defined(PELORIN_TSAN_BUILD)
  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { impl_.lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION() { impl_.unlock(); }
  void ReaderLock() ABSL_SHARED_LOCK_FUNCTION() { impl_.lock_shared(); }
  void ReaderUnlock() ABSL_UNLOCK_FUNCTION() { impl_.unlock_shared(); }
  bool TryLock() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true) { return impl_.try_lock(); }
  bool ReaderTryLock() ABSL_SHARED_TRYLOCK_FUNCTION(true) { return impl_.try_lock_shared(); }
#else
  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { impl_.Lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION() { impl_.Unlock(); }
  void ReaderLock() ABSL_SHARED_LOCK_FUNCTION() { impl_.ReaderLock(); }
  void ReaderUnlock() ABSL_UNLOCK_FUNCTION() { impl_.ReaderUnlock(); }
  bool TryLock() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true) { return impl_.TryLock(); }
  bool ReaderTryLock() ABSL_SHARED_TRYLOCK_FUNCTION(true) { return impl_.ReaderTryLock(); }
#endif

 private:
#if !defined(PELORIN_TSAN_BUILD)
  // A build of absl without NDEBUG checks every lock operation against one process-wide
  // lock-order graph guarded by a single spin lock, which serialises all threads that lock any
  // mutex. Lock order is checked here by the clang annotations and the TSan build instead, so
  // the check is switched off before the first mutex can be locked.
  static void DisableDeadlockDetection() {
    static const bool disabled =
        (absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore), true);
    (void)disabled;
  }
#endif

#if defined(PELORIN_TSAN_BUILD)
  std::shared_mutex impl_;
#else
  absl::Mutex impl_;
#endif
};

// Holds `mutex` exclusively for the guard's lifetime.
class ABSL_SCOPED_LOCKABLE WriterLock {
 public:
  explicit WriterLock(Mutex& mutex) ABSL_EXCLUSIVE_LOCK_FUNCTION(mutex) : mutex_(mutex) {
    mutex_.Lock();
  }
  ~WriterLock() ABSL_UNLOCK_FUNCTION() { mutex_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  Mutex& mutex_;
};

// Holds `mutex` shared for the guard's lifetime.
class ABSL_SCOPED_LOCKABLE ReaderLock {
 public:
  explicit ReaderLock(Mutex& mutex) ABSL_SHARED_LOCK_FUNCTION(mutex) : mutex_(mutex) {
    mutex_.ReaderLock();
  }
  ~ReaderLock() ABSL_UNLOCK_FUNCTION() { mutex_.ReaderUnlock(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace platform
