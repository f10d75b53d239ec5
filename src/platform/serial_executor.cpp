#include "platform/serial_executor.h"

#include <utility>

namespace platform {

// Run may start before this constructor returns; thread_ is declared last so that the state Run
// uses already exists.
SerialExecutor::SerialExecutor() : thread_([this] { Run(); }) {}

SerialExecutor::~SerialExecutor() {
  {
    CondVarLock lock(mutex_);
    stopping_ = true;
  }
  changed_.SignalAll();
  thread_.join();
}

void SerialExecutor::Post(std::function<void()> task) {
  {
    CondVarLock lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  changed_.SignalAll();
}

void SerialExecutor::WaitUntilIdle() {
  CondVarLock lock(mutex_);
  while (!tasks_.empty() || running_task_) changed_.Wait(mutex_);
}

void SerialExecutor::Run() {
  for (;;) {
    std::function<void()> task;
    {
      CondVarLock lock(mutex_);
      while (!stopping_ && tasks_.empty()) changed_.Wait(mutex_);
      if (tasks_.empty()) return;  // stopping, and nothing left to run
      task = std::move(tasks_.front());
      tasks_.pop_front();
      running_task_ = true;
    }
    try {
      task();
    } catch (...) {
      // Nobody observes a posted task's outcome.
    }
    task = nullptr;
    CondVarLock lock(mutex_);
    running_task_ = false;
    changed_.SignalAll();
  }
}

}  // namespace platform
