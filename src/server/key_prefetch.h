// Cache hints for runs of command lines. A connection runs the lines of one read, and a batch
// the lines of one chunk, one after another; each string command starts with a lookup whose
// table slot and entry are usually not in the cache, so the lines would wait on memory one after
// another. Fetching the slots and entries of the whole run first lets those waits overlap.
//
// Hints only: they change nothing, wait for nothing, and a line they read wrongly is at worst
// hinted in vain.
//
// Thread-safety: pure functions over the keyspace's hints; any thread, at any time.
#pragma once

#include <span>
#include <string_view>

namespace Pelorin {

// The key that a SET, GET or DEL line (command word in any case) looks up in the string store,
// or empty for any other line.
std::string_view StringKeyOfLine(std::string_view line);

// Hints the string keys of the first kStringPrefetchRun (keyspace.h) of `lines`.
void PrefetchKeysOfLines(std::span<const std::string_view> lines);

}  // namespace Pelorin
