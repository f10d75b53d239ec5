// A background executor that runs tasks one at a time, in the order they were posted, on a
// thread of its own.
//
// Thread-safety: Post may be called from any thread, also from a running task. An exception
// that escapes a task is dropped (nobody waits for a posted task); the executor goes on.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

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

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;  // guarded by mutex_
  bool running_task_ = false;                // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::thread thread_;
};

}  // namespace platform
