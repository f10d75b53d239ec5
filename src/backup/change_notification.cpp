#include "backup/change_notification.h"

#include "server/settings.h"

namespace Pelorin {

std::atomic<bool>& DataModified() {
  static std::atomic<bool> flag{false};
  return flag;
}

void MarkDataAsModified() {
  if (!BackupEnabled) return;
  std::atomic<bool>& flag = DataModified();
  // Every writer thread hits this one flag. Storing only when it is down keeps
  // its cache line shared between cores instead of bouncing it on every write.
  if (!flag.load(std::memory_order_relaxed)) flag.store(true, std::memory_order_relaxed);
  // The change countdown is restarted here once the backup system has started
  // it.
}

void ResetChangeNotificationForTests() { DataModified().store(false); }

}  // namespace Pelorin
