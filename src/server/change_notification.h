// How the server core tells the backup system that the keyspace changed. This
// is the edge between the two, kept on the server side so that the server core
// builds and links without the backup system: the backup system installs its
// change countdown (SetDataModificationTimer) and reads and clears DataModified
// in its change-triggered snapshot.
//
// Thread-safety: MarkDataAsModified is called on the path of every write, from
// any thread, also under a list stripe lock: it is constant-cost, takes no
// lock of the system's own, makes no system call in the usual case and
// allocates nothing. It never waits for a snapshot, so it cannot deadlock
// against one that holds the backup lock while it waits for a stripe lock.
#pragma once

#include <atomic>

namespace platform {
class CountdownTimer;
}

namespace Pelorin {

// The dirty flag: set by every change, read and cleared by the change-triggered
// snapshot. Relaxed loads and stores suffice: every change to the keyspace is
// made under a map or stripe lock, and the snapshot takes those locks after it
// clears the flag, so a change that a snapshot misses always comes after the
// clear and raises the flag again.
std::atomic<bool>& DataModified();

// Records that the keyspace changed: raises DataModified and restarts the
// change countdown once the backup system runs. Does nothing while backups are
// switched off.
void MarkDataAsModified();

// Installs the change countdown that MarkDataAsModified restarts (nullptr:
// none). Called by the backup start-up on the main thread before any
// connection exists, and by test resets.
void SetDataModificationTimer(platform::CountdownTimer* timer);

// Lowers DataModified. For tests only.
void ResetChangeNotificationForTests();

}  // namespace Pelorin
