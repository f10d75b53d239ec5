// The keyspace: three independent stores (strings, lists, hashes) of 64 shards each, and the
// 64 list stripe locks.
//
// Thread-safety: every function here may be called from any thread at once. String and hash
// shards are concurrent maps. A list's contents, and the set of keys of list shard i, change
// only under ListLocks()[i] held for writing and are read only under it held at least for
// reading. Presence tests take no lock.
//
// Lock order: the backup lock, then at most one stripe lock. A thread never holds two stripe
// locks, never takes a stripe lock recursively, and never takes the backup lock while it holds
// a stripe lock. Pelorin::MarkDataAsModified takes no lock and may be called under a stripe lock.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/concurrent_map.h"
#include "platform/mutex.h"

namespace Pelorin {

inline constexpr std::size_t kShardCount = 64;

// A list value: head (index 0) first. Not thread-safe by itself; guarded by its stripe lock.
using List = std::deque<std::string>;

// A hash value: field to value, itself a concurrent map.
using Hash = platform::ConcurrentMap<std::string, std::string>;

using StringShard = platform::ConcurrentMap<std::string, std::string>;
using ListShard = platform::ConcurrentMap<std::string, std::shared_ptr<List>>;
using HashShard = platform::ConcurrentMap<std::string, std::shared_ptr<Hash>>;

std::array<StringShard, kShardCount>& StringShards();
std::array<ListShard, kShardCount>& ListShards();
std::array<HashShard, kShardCount>& HashShards();
std::array<platform::Mutex, kShardCount>& ListLocks();

// The shard index of a key (0 to 63); the same index selects its stripe lock.
std::size_t ShardIndex(std::string_view key);

// Raised when a hash or a list is asked for under a key that another kind holds.
class KeyTypeConflictError : public std::runtime_error {
 public:
  explicit KeyTypeConflictError(std::string_view key);
};

// "string", "list", "hash", or nothing when no store holds the key.
std::optional<std::string_view> GetKeyType(std::string_view key);

}  // namespace Pelorin
