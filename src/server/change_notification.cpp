#include "server/change_notification.h"

#include "platform/countdown_timer.h"
#include "server/settings.h"

namespace Pelorin {
namespace {

std::atomic<platform::CountdownTimer*> change_timer{nullptr};

}  // namespace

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
  // The flag is raised before the countdown restarts, so the expiry that the
  // restart arms finds it set.
  if (platform::CountdownTimer* timer = change_timer.load(std::memory_order_acquire)) {
    timer->Restart();
  }
}

void SetDataModificationTimer(platform::CountdownTimer* timer) {
  change_timer.store(timer, std::memory_order_release);
}

void ResetChangeNotificationForTests() { DataModified().store(false); }

}  // namespace Pelorin
