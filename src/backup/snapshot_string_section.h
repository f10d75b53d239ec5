// Loads the string section of a snapshot file into the string store, using every processor.
//
// Start-up is bound by building the string tables, not by reading the file: one thread parses
// entries into batches, grouped by shard, while the batch before is inserted by a thread per
// processor, each shard by one thread at a time, so no two threads contend for a stripe lock
// and each shard keeps the file's order (a repeated key keeps its last value). Before
// inserting, each shard's table is sized from the section's count, capped by what the rest of
// the file can hold (every entry takes at least two bytes), so a false count reserves no more
// than a small multiple of the file's size.
//
// Thread-safety: called by the loader alone, which holds the backup lock, before any
// connection exists. It takes each stripe's own lock while inserting there.
#pragma once

#include <absl/functional/function_ref.h>

#include <cstdint>

#include "backup/snapshot_reader.h"

namespace Pelorin {

// Reads `count` string entries from `in` (nothing when `count` is not positive) into the string
// shards; calls `on_entry(i)` before reading entry i. Throws what the reader throws, and
// std::bad_alloc; what was stored until then stays for the caller to clear.
void LoadStringSection(SnapshotFileReader& in, std::int32_t count,
                       absl::FunctionRef<void(std::int32_t)> on_entry);

}  // namespace Pelorin
