/*
 * Tasks pass through a mutex-guarded queue to one worker loop, which shares a single condition
 * variable with idle waiters, so wake-ups go to all of them.
 */
#include "platform/serial_executor.h"

#include <utility>

namespace platform {

// Run may start before this constructor returns; thread_ is declared last so that the state Run
// uses already exists.
SerialExecutor::SerialExecutor() : thread_([this] { Run(); }) {}

SerialExecutor::~SerialExecutor() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void SerialExecutor::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  changed_.notify_all();
}

void SerialExecutor::WaitUntilIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return tasks_.empty() && !running_task_; });
}

void SerialExecutor::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // stopping, and nothing left to run
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    running_task_ = true;
    lock.unlock();
    try {
      task();
    } catch (...) {
      // Nobody observes a posted task's outcome.
    }
    // Destroys the task's captures while unlocked, so their destructors may call Post, and before
    // WaitUntilIdle can report idle.
    task = nullptr;
    lock.lock();
    running_task_ = false;
    changed_.notify_all();
  }
}

}  // namespace platform
