// Holds the backup lock on a thread of its own, as a snapshot in progress would, from
// construction until Release (or destruction).
#pragma once

#include <future>
#include <thread>

#include "backup/lock.h"

namespace testing_support {

class HeldBackupLock {
 public:
  HeldBackupLock()
      : holder_([this] {
          Pelorin::BackupLock().Enter([this] {
            held_.set_value();
            release_.get_future().wait();
          });
        }) {
    held_.get_future().wait();
  }
  ~HeldBackupLock() { Release(); }
  HeldBackupLock(const HeldBackupLock&) = delete;
  HeldBackupLock& operator=(const HeldBackupLock&) = delete;

  void Release() {
    if (!holder_.joinable()) return;
    release_.set_value();
    holder_.join();
  }

 private:
  std::promise<void> held_;
  std::promise<void> release_;
  std::thread holder_;
};

}  // namespace testing_support
