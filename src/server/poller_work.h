// What a command line may do on a connection's own thread, and how it leaves that thread when it
// may not.
//
// A connection's thread (its poller) also serves every other connection of its context: a line
// that waits there for a lock, or runs long there, holds all of them up. Short lines still run
// on the poller, since a hand-off to another thread costs more than the command. So a line that
// the connection runs on its poller runs inside a PollerLineScope, and the few steps that can
// wait or run long check first: a stripe lock is only tried (PollerAwareWriterLock and
// PollerAwareReaderLock), and work whose size grows with a value is measured
// (LeavePollerIfCostly). When the step may not happen there, it raises LineMustLeavePoller
// before the line has changed anything; the connection then runs the whole line again on a pool
// whose threads may wait. Outside a scope (pool threads, snapshots, start-up) nothing is tried
// or measured: the guards wait, as plain guards do, and nothing is raised.
//
// Every step that raises must come before the line's first change to the keyspace, so that
// running the line again from its start is the same as having run it once.
//
// Thread-safety: the scope is a property of the calling thread; every function here touches
// only the calling thread's state, so any number of threads use them at once.
#pragma once

#include <absl/base/thread_annotations.h>

#include <cstddef>

#include "platform/mutex.h"

namespace Pelorin {

// Raised by a step that must not run on the poller. Deliberately not a std::exception: it is
// no error, and the handlers that catch every std::exception to answer it as an error must let
// it pass to the connection, which catches it by its type.
struct LineMustLeavePoller {};

// Marks the calling thread, for the scope's lifetime, as running a line on its poller.
class PollerLineScope {
 public:
  PollerLineScope();
  ~PollerLineScope();
  PollerLineScope(const PollerLineScope&) = delete;
  PollerLineScope& operator=(const PollerLineScope&) = delete;

 private:
  bool outer_;
};

// Lifts the rule of an enclosing PollerLineScope for its lifetime: inside it the guards wait.
// For a step that comes after a change of the line, where leaving is no longer possible.
class PollerWaitAllowed {
 public:
  PollerWaitAllowed();
  ~PollerWaitAllowed();
  PollerWaitAllowed(const PollerWaitAllowed&) = delete;
  PollerWaitAllowed& operator=(const PollerWaitAllowed&) = delete;

 private:
  bool outer_;
};

// True while the calling thread runs a line on its poller (and no PollerWaitAllowed lifts it).
bool OnPoller();

// Work a line may do on the poller: walking up to this many elements (about a third of a
// millisecond) or copying up to this many bytes.
inline constexpr std::size_t kPollerElementLimit = 16384;
inline constexpr std::size_t kPollerByteLimit = std::size_t{4} << 20;

// Raises LineMustLeavePoller on the poller when `elements` or `bytes` exceed the limits above.
void LeavePollerIfCostly(std::size_t elements, std::size_t bytes = 0);

// Holds `mutex` exclusively for the guard's lifetime. On the poller it only tries to take it,
// for a moment (a few microseconds, long enough for a short line that holds it to finish), and
// raises LineMustLeavePoller (holding nothing) when it is still taken.
class ABSL_SCOPED_LOCKABLE PollerAwareWriterLock {
 public:
  explicit PollerAwareWriterLock(platform::Mutex& mutex) ABSL_EXCLUSIVE_LOCK_FUNCTION(mutex);
  ~PollerAwareWriterLock() ABSL_UNLOCK_FUNCTION() { mutex_.Unlock(); }
  PollerAwareWriterLock(const PollerAwareWriterLock&) = delete;
  PollerAwareWriterLock& operator=(const PollerAwareWriterLock&) = delete;

 private:
  platform::Mutex& mutex_;
};

// Holds `mutex` shared for the guard's lifetime; on the poller as PollerAwareWriterLock.
class ABSL_SCOPED_LOCKABLE PollerAwareReaderLock {
 public:
  explicit PollerAwareReaderLock(platform::Mutex& mutex) ABSL_SHARED_LOCK_FUNCTION(mutex);
  ~PollerAwareReaderLock() ABSL_UNLOCK_FUNCTION() { mutex_.ReaderUnlock(); }
  PollerAwareReaderLock(const PollerAwareReaderLock&) = delete;
  PollerAwareReaderLock& operator=(const PollerAwareReaderLock&) = delete;

 private:
  platform::Mutex& mutex_;
};

}  // namespace Pelorin
