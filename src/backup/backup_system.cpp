#include "backup/backup_system.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "backup/lock.h"
#include "backup/snapshot_procedure.h"
#include "platform/console.h"
#include "platform/countdown_timer.h"
#include "platform/file_system.h"
#include "platform/periodic_timer.h"
#include "platform/process_exit.h"
#include "platform/serial_executor.h"
#include "server/change_notification.h"
#include "server/settings.h"

namespace Pelorin {
namespace {

// The timers exist only after a successful start-up. They are set on the main thread before
// any other thread of ours exists and are replaced only by the reset for tests.
std::unique_ptr<platform::PeriodicTimer>& BackupTimer() {
  static auto* timer = new std::unique_ptr<platform::PeriodicTimer>;
  return *timer;
}

std::unique_ptr<platform::CountdownTimer>& DataModificationTimer() {
  static auto* timer = new std::unique_ptr<platform::CountdownTimer>;
  return *timer;
}

// Never destroyed: the process ends with _Exit, and a snapshot may still be running then.
platform::SerialExecutor& BackgroundExecutor() {
  static auto* executor = new platform::SerialExecutor;
  return *executor;
}

// The change timer's expiry. The flag is cleared before the snapshot begins, so a change made
// while it runs raises the flag again, re-arms the timer and gets a snapshot of its own.
void ChangeTick() {
  if (DataModified().exchange(false)) BackupData();
}

void FinalBackup() {
  if (!BackupEnabled) return;
  platform::WriteLine("Server shutting down, performing final backup...");
  BackupData();
}

}  // namespace

void InitializeBackupSystem(const platform::TimerClock& clock) {
  const std::string directory(BackupDirectory);
  if (!platform::DirectoryExists(directory)) {
    try {
      std::filesystem::create_directories(directory);
      platform::WriteLine("Created backup directory: " + directory);
    } catch (const std::exception& error) {
      platform::WriteLine(std::string("Warning: Failed to create backup directory: ") +
                          error.what());
      platform::WriteLine("Backups will be disabled");
      BackupEnabled = false;
      return;
    }
  }

  // 64-bit milliseconds: every interval the option accepts is honoured as given.
  const std::int64_t period_ms = std::int64_t{BackupIntervalMinutes} * 60'000;
  BackupTimer() = std::make_unique<platform::PeriodicTimer>(
      period_ms, [] { PostBackup(); }, clock);
  DataModificationTimer() = std::make_unique<platform::CountdownTimer>(
      DataModificationBackupDelay, [] { BackgroundExecutor().Post(ChangeTick); }, clock);
  SetDataModificationTimer(DataModificationTimer().get());

  platform::WriteLine("Automatic backup system initialized (every " +
                      std::to_string(BackupIntervalMinutes) + " minutes)");
  platform::WriteLine("Data modification backup system initialized (after " +
                      std::to_string(DataModificationBackupDelay / 1000) +
                      " seconds of inactivity)");
  platform::WriteLine("Keeping up to " + std::to_string(MaxBackupFiles) + " backup files");

  platform::RegisterExitHook(FinalBackup);
}

SnapshotOutcome BackupData() {
  if (!BackupEnabled) return {SnapshotOutcome::Kind::kDisabled, {}};
  return BackupLock().Enter(RunSnapshotProcedure);
}

void PostBackup() {
  // Nobody waits for a background snapshot; its console lines tell how it went.
  BackgroundExecutor().Post([] { BackupData(); });
}

void ResetBackupSystemForTests() {
  SetDataModificationTimer(nullptr);
  BackupTimer().reset();
  DataModificationTimer().reset();
  BackgroundExecutor().WaitUntilIdle();
  ResetChangeNotificationForTests();
  platform::ClearExitHooksForTests();
}

void WaitForBackgroundBackupsForTests() { BackgroundExecutor().WaitUntilIdle(); }

}  // namespace Pelorin
