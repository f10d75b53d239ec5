// The keyspace: three independent stores (strings, lists, hashes) of 64 shards
// each, and the 64 list stripe locks. The shards and the locks are this
// module's own: every other module reaches them through the operations below.
//
// Thread-safety: every function here may be called from any thread at once.
// String and hash shards are concurrent maps. A list's contents, and the set of
// keys of list shard i, change only under stripe lock i held for writing and
// are read only under it held at least for reading; inside keyspace.cpp each
// stripe lock sits beside the list shard it guards, and clang's
// -Wthread-safety checks every access to that shard. Presence tests take no
// lock.
//
// A key lives in at most one store. Every operation that adds a key that its
// store does not hold yet does so under the key's stripe write lock and repeats
// the kind test under it, so two writers of different kinds racing to create
// one key can never both succeed. Replacing an existing string, and reading or
// changing an existing hash, take no stripe lock.
//
// On a connection's poller (poller_work.h) the operations below only try the stripe lock and
// raise LineMustLeavePoller, before changing anything, when it is taken or when the work would
// be long (removing or walking a long list): the line then runs again on a thread that may wait.
//
// Lock order (the stated order for the keyspace's locks and the backup lock):
//   1. the backup lock (backup/lock.h);
//   2. at most one stripe lock;
//   3. a shard map's own internal lock, then, for a hash, the hash's own lock.
// A thread never holds two stripe locks, never takes a stripe lock
// recursively, and never takes the backup lock while it holds a stripe lock.
// Pelorin::MarkDataAsModified takes no lock and may be called under a stripe
// lock. Actions and functions handed to the operations below run under a
// stripe lock (the list operations) or a map's internal lock (the Visit and
// ForEach forms): they must not call back into the keyspace, except where an
// operation says otherwise.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/functional/function_ref.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/exception_text.h"
#include "platform/mutex.h"
#include "server/hash_value.h"
#include "server/list_value.h"

namespace Pelorin {

inline constexpr std::size_t kShardCount = 64;

// The list value (list_value.h) is not thread-safe by itself and is guarded by
// its stripe lock; the hash value (hash_value.h) has a lock of its own.

// The shard index of a key (0 to 63); the same index selects its stripe lock.
// Stable for the life of the process only.
std::size_t ShardIndex(std::string_view key);

// The stripe lock of `key`'s shard index. Held for writing, it lets the holder
// call GetOrCreateList; every other operation takes it itself.
platform::Mutex& ListLockFor(std::string_view key);

// A new, empty hash value, sized like every other hash.
std::shared_ptr<Hash> CreateHash();

// Raised when a hash or a list is asked for under a key that another kind
// holds. The message names the key, whatever bytes it holds: take it through
// message() (or platform::ExceptionMessage), not what().
class KeyTypeConflictError : public platform::TextError {
 public:
  explicit KeyTypeConflictError(std::string_view key);
};

// "string", "list", "hash" (probed in that order), or nothing when no store
// holds the key.
std::optional<std::string_view> GetKeyType(std::string_view key);

bool StringStoreExists(std::string_view key);
// Calls `visit` with the key's string value, under the map's reader lock, when
// the string store holds the key; returns whether it did. Lets a reader copy a
// large value once, into its reply.
bool StringStoreVisit(std::string_view key, absl::FunctionRef<void(std::string_view)> visit);
// Adds or replaces the key's string value and marks the data modified. Returns
// false, changing nothing, when a list or a hash holds the key.
bool StringStoreSet(std::string_view key, std::string_view value);
// Returns whether the key was removed; marks only then.
bool StringStoreRemove(std::string_view key);
// A cache hint for a run of string operations about to run one after another on `keys`: it
// fetches what their lookups read first, for all of them at once, instead of one miss after
// another. Changes nothing, takes no lock it would wait for; at most kStringPrefetchRun keys are
// looked at.
inline constexpr std::size_t kStringPrefetchRun = 32;
void PrefetchStringKeys(std::span<const std::string_view> keys);

// The key's hash, created empty when absent; marks when the returned hash is
// empty. Throws KeyTypeConflictError when a string or a list holds the key.
std::shared_ptr<Hash> GetOrCreateHash(std::string_view key);
bool HashStoreExists(std::string_view key);
bool HashStoreRemove(std::string_view key);
// Calls `visit` with the key's hash, in place under the shard map's reader
// lock, when the hash store holds the key; returns whether it did. `visit` may
// take the hash's own lock (the order every user of both takes them in) and
// must not call back into the keyspace.
bool HashStoreVisit(std::string_view key, absl::FunctionRef<void(const Hash&)> visit);
// The hash stored under `key`, or null (also for a key of another kind).
std::shared_ptr<Hash> FindHash(std::string_view key);
// Removes `key` only while it still holds `hash` and `hash` is still empty,
// retiring the hash in the same step under the shard's lock; a writer that
// still holds it then sees its write refused and starts over with the key's
// current hash. Marks the data modified when it removed the key.
void RemoveHashIfEmpty(std::string_view key, const std::shared_ptr<Hash>& hash);

// The key's list, created empty (and marked) when absent. Valid while the lock
// is held. Throws KeyTypeConflictError when a string or a hash holds the key.
List& GetOrCreateList(std::string_view key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(ListLockFor(key));
bool ListStoreExists(std::string_view key);
// Takes the key's stripe write lock itself.
bool ListStoreRemove(std::string_view key);

// Runs `action` on the key's list (created when absent) under its stripe write
// lock, removes the key when the list is left empty, and marks. Throws
// KeyTypeConflictError without running the action when another kind holds the
// key; an error from `action` passes through unmarked. The action must not take
// a stripe lock.
void ListStoreWithWriteLock(std::string_view key, absl::FunctionRef<void(List&)> action);

// Runs `function` on the key's list under its stripe read lock and returns its
// result; a missing key gives 0 (count form) or no bytes (reply form) without
// calling it. The function must not change the list or take a stripe lock.
std::int32_t ListStoreWithReadLock(std::string_view key,
                                   absl::FunctionRef<std::int32_t(const List&)> function);
std::string ListStoreWithReadLock(std::string_view key,
                                  absl::FunctionRef<std::string(const List&)> function);

// Runs `update` on the key's list under its stripe write lock when the list
// store holds the key, and returns whether it did; a missing key is not
// created. `update` returns whether it changed the list. The key is removed
// when the list is left empty, and the data is marked modified when the list
// changed or the key was removed. An error from `update` passes through
// unmarked. `update` must not take a stripe lock.
bool ListStoreUpdateIfPresent(std::string_view key, absl::FunctionRef<bool(List&)> update);

// The snapshot copy: each calls `visit` for every entry of one shard index.
// Strings and hashes are visited under their map's internal reader locks,
// lists under the stripe's read lock (one stripe at a time as the caller
// walks the indexes). `visit` must not call back into the keyspace.
std::size_t StringStoreSize();
void StringStoreForEachInShard(std::size_t shard,
                               absl::FunctionRef<void(std::string_view, std::string_view)> visit);
void ListStoreForEachInStripe(std::size_t stripe,
                              absl::FunctionRef<void(std::string_view, const List&)> visit);
void HashStoreForEachInShard(
    std::size_t shard,
    absl::FunctionRef<void(std::string_view, const std::shared_ptr<Hash>&)> visit);

// The snapshot loader: each puts a value read from a file under `key`,
// replacing what its store holds there (a list under the key's stripe write
// lock). No kind test (the file is trusted as written) and no mark (loaded
// data is not a change).
void StringStoreRestore(std::string_view key, std::string_view value);
void ListStoreRestore(std::string_view key, std::shared_ptr<List> list);
// The sized string loader: StringStoreReserve makes room for about `entries`
// strings in all, spread evenly over the shards, so that a large section is stored
// without step-by-step growth; StringStoreRestoreInShard is StringStoreRestore
// for a caller that already knows the key's shard index, so that each shard
// can be filled on a thread of its own.
void StringStoreReserve(std::size_t entries);
void StringStoreRestoreInShard(std::size_t shard, std::string_view key, std::string_view value);
void HashStoreRestore(std::string_view key, std::shared_ptr<Hash> hash);

// Calls `visit` with a copy of every key of the three stores (strings, then
// lists, then hashes, shard by shard); `visit` may move the copy away. Each
// shard's keys are copied before `visit` sees them, so `visit` may call any
// operation here. Not one point in time: keys added or removed meanwhile may
// be seen or not.
void ForEachKey(absl::FunctionRef<void(std::string&)> visit);

// Empties every store, each list stripe under its write lock. The snapshot
// loader calls it to start over after a file that failed to load.
void ClearKeyspace();

// ---- For tests only --------------------------------------------------------
// A fresh, empty keyspace between test cases: ClearKeyspace under the name
// that says who may call it.
inline void ResetKeyspaceForTests() { ClearKeyspace(); }

}  // namespace Pelorin
