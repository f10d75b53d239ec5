// One snapshot of the keyspace: copy it, write the copy through a temporary file, move that to
// its final name, report, rotate.
//
// Thread-safety: RunSnapshotProcedure runs only under the backup lock (Pelorin::BackupData),
// so two snapshots never overlap. While copying it holds one store lock at a time (a string or
// hash shard's map lock, or a list stripe's read lock, each for one shard) and no lock at all
// while it writes the file, so commands on every connection go on meanwhile. Every failure
// ends in a console line and a failed outcome; nothing is thrown.
#pragma once

#include <string>

#include "backup/pelorin_data.h"

namespace Pelorin {

// Copies every string, list and hash of the keyspace into `data`, shard 0 first. Each list
// stripe is copied whole under its read lock, so each list is copied in a state it really
// had; strings and hashes changed meanwhile may be copied old or new.
void CopyKeyspace(PelorinData& data);

// What one snapshot came to. Its console lines have been printed either way.
struct SnapshotOutcome {
  enum class Kind {
    kWritten,          // a snapshot file was written and moved into place
    kNothingToBackUp,  // empty keyspace and no snapshot file yet: nothing to keep
    kDisabled,         // backups are switched off
    kFailed,           // no snapshot file was written
  };
  Kind kind;
  std::string failure;  // kFailed only: the reason, one line, e.g. "No space left on device"
};

// The whole snapshot. The caller holds the backup lock. An empty keyspace is written like any
// other once a snapshot file exists, so that the newest file always holds the keyspace as it
// was and deleted keys never come back at the next start.
SnapshotOutcome RunSnapshotProcedure();

}  // namespace Pelorin
