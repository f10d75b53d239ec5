// Fills the keyspace from the newest snapshot file at start-up.
//
// Thread-safety: called once, on the main thread, before the listener opens. It holds the
// backup lock for the whole load, so a periodic snapshot can never capture a half-loaded
// keyspace, and takes each list's stripe lock for writing while storing it. It stores into
// the shards directly and does not mark the data modified: a freshly loaded keyspace is clean.
#pragma once

namespace Pelorin {

// Loads the newest snapshot file, reporting progress on the console. A file that cannot be
// read whole leaves all three stores empty. Never throws.
void LoadDataFromBackup();

}  // namespace Pelorin
