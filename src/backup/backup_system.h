// The backup system's start-up and its one way into a snapshot.
//
// Snapshots are triggered by a periodic timer, by a change timer a short delay after the last
// change of the keyspace, by SAVE and BGSAVE, and by the exit hook. Timers and BGSAVE run
// their snapshot on one background executor, SAVE on its command's own task, the exit hook on
// the exiting thread; all of them meet at the backup lock, so snapshots never overlap.
//
// Thread-safety: InitializeBackupSystem runs once on the main thread during start-up, before
// any connection exists. BackupData and PostBackup may be called from any thread, but never
// while the caller holds a list stripe lock (the lock order of server/keyspace.h).
#pragma once

#include "backup/snapshot_procedure.h"
#include "platform/timer_clock.h"

namespace Pelorin {

// Creates the backup directory (or switches backups off when that fails), starts the periodic
// timer, creates the change timer and registers the exit hook, reporting each on the console.
// Both timers run on `clock`, which must outlive them (tests pass a clock they move by hand).
void InitializeBackupSystem(const platform::TimerClock& clock = platform::SteadyClock());

// Takes one snapshot under the backup lock when backups are enabled; returns what it came to
// once it has ended. Failures inside the snapshot are reported on the console and in the
// outcome, not thrown.
SnapshotOutcome BackupData();

// Queues BackupData on the background executor and returns at once.
void PostBackup();

// Stops the timers, waits for queued snapshots, clears the dirty flag and drops the exit
// hooks. For tests only; no command may be running.
void ResetBackupSystemForTests();

// Waits until the background executor has no snapshot queued or running. For tests only.
void WaitForBackgroundBackupsForTests();

}  // namespace Pelorin
