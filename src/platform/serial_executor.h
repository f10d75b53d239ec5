// A background executor that runs tasks one at a time, in the order they were posted, on a
// thread of its own.
//
// Thread-safety: Post may be called from any thread, also from a running task. An exception
// that escapes a task is dropped (nobody waits for a posted task); the executor goes on.
#pragma once

#include <absl/base/thread_annotations.h>

#include <deque>
#include <functional>
#include <thread>

#include "platform/cond_var.h"

namespace platform {

class SerialExecutor {
 public:
  SerialExecutor();
  // Runs the tasks still queued, then ends the thread.
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  void Post(std::function<void()> task);

  // Waits until no task is queued or running. For tests.
  void WaitUntilIdle();

 private:
  void Run();

  CondVarMutex mutex_;
  CondVar changed_;
  std::deque<std::function<void()>> tasks_ ABSL_GUARDED_BY(mutex_);
  bool running_task_ ABSL_GUARDED_BY(mutex_) = false;
  bool stopping_ ABSL_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace platform
