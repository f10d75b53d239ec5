// The keyspace: three independent stores (strings, lists, hashes) of 64 shards
// each, and the 64 list stripe locks.
//
// Thread-safety: every function here may be called from any thread at once.
// String and hash shards are concurrent maps. A list's contents, and the set of
// keys of list shard i, change only under ListLocks()[i] held for writing and
// are read only under it held at least for reading. Presence tests take no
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
// Lock order: the backup lock, then at most one stripe lock. A thread never
// holds two stripe locks, never takes a stripe lock recursively, and never
// takes the backup lock while it holds a stripe lock.
// Pelorin::MarkDataAsModified takes no lock and may be called under a stripe
// lock.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/functional/function_ref.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/compact_string_map.h"
#include "platform/concurrent_map.h"
#include "platform/exception_text.h"
#include "platform/mutex.h"
#include "server/hash_value.h"
#include "server/list_value.h"

namespace Pelorin {

inline constexpr std::size_t kShardCount = 64;

// The list value (list_value.h) is not thread-safe by itself and is guarded by
// its stripe lock; the hash value (hash_value.h) has a lock of its own.

// String values are small and many: each entry is one heap block (compact_string_map.h).
using StringShard = platform::CompactStringMap;
using ListShard = platform::ConcurrentMap<std::string, std::shared_ptr<List>>;
using HashShard = platform::ConcurrentMap<std::string, std::shared_ptr<Hash>>;

// The 64 stripe locks, each on a cache line of its own so that writers of
// different stripes do not slow each other down.
class StripeLocks {
 public:
  platform::Mutex& operator[](std::size_t index) { return slots_[index].mutex; }
  static constexpr std::size_t size() { return kShardCount; }

 private:
  struct alignas(64) Slot {
    platform::Mutex mutex;
  };
  std::array<Slot, kShardCount> slots_;
};

std::array<StringShard, kShardCount>& StringShards();
std::array<ListShard, kShardCount>& ListShards();
std::array<HashShard, kShardCount>& HashShards();
StripeLocks& ListLocks();

// The shard index of a key (0 to 63); the same index selects its stripe lock.
// Stable for the life of the process only.
std::size_t ShardIndex(std::string_view key);

// The stripe lock of `key`: ListLocks()[ShardIndex(key)].
inline platform::Mutex& ListLockFor(std::string_view key) { return ListLocks()[ShardIndex(key)]; }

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
// Adds or replaces the key's string value and marks the data modified. Returns
// false, changing nothing, when a list or a hash holds the key.
bool StringStoreSet(std::string_view key, std::string_view value);
// Returns whether the key was removed; marks only then.
bool StringStoreRemove(std::string_view key);

// The key's hash, created empty when absent; marks when the returned hash is
// empty. Throws KeyTypeConflictError when a string or a list holds the key.
std::shared_ptr<Hash> GetOrCreateHash(std::string_view key);
bool HashStoreExists(std::string_view key);
bool HashStoreRemove(std::string_view key);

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

// Empties every store. For tests only.
void ResetKeyspaceForTests();

}  // namespace Pelorin
