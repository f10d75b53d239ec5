// How the server core tells the backup system that the keyspace changed.
//
// Thread-safety: MarkDataAsModified is called on the path of every write, from any thread, also
// under a list stripe lock: it is constant-cost, takes no lock, makes no system call and
// allocates nothing.
#pragma once

#include <atomic>

namespace Pelorin {

// The dirty flag: set by every change, read and cleared by the change-triggered snapshot.
std::atomic<bool>& DataModified();

// Records that the keyspace changed (sets DataModified and restarts the change countdown).
void MarkDataAsModified();

}  // namespace Pelorin
