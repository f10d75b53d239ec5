#include "server/keyspace.h"

#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

#include <cassert>
#include <utility>

#include "platform/processor_count.h"
#include "server/change_notification.h"
#include "server/poller_work.h"

namespace Pelorin {
namespace {

template <typename Map, std::size_t... Index>
std::array<Map, sizeof...(Index)> CreateShards(std::index_sequence<Index...>) {
  // The maps are neither copyable nor movable; each element is built in place,
  // with one internal lock per processor the process may use.
  return {{((void)Index, Map(platform::UsableProcessorCount()))...}};
}

template <typename Map>
std::array<Map, kShardCount> CreateShards() {
  return CreateShards<Map>(std::make_index_sequence<kShardCount>());
}

// The list of `key` in its shard, or null. The pointer stays valid while the
// caller holds the key's stripe lock, since a list key is only removed under
// that lock held for writing.
List* FindList(ListShard& shard, std::string_view key) {
  List* found = nullptr;
  shard.Visit(key, [&found](const std::shared_ptr<List>& list) { found = list.get(); });
  return found;
}

}  // namespace

// Function-local statics: created on first use, which is before the option
// parser runs, and safe from the order in which translation units initialise.
std::array<StringShard, kShardCount>& StringShards() {
  static auto shards = CreateShards<StringShard>();
  return shards;
}

std::array<ListShard, kShardCount>& ListShards() {
  static auto shards = CreateShards<ListShard>();
  return shards;
}

std::array<HashShard, kShardCount>& HashShards() {
  static auto shards = CreateShards<HashShard>();
  return shards;
}

StripeLocks& ListLocks() {
  static StripeLocks locks;
  return locks;
}

std::size_t ShardIndex(std::string_view key) {
  // The top six bits of the hash. The hash maps inside each shard use the low
  // bits of the same hash for their probing; keys sharing their low bits would
  // crowd those tables.
  const std::size_t hash =
      absl::Hash<absl::string_view>{}(absl::string_view(key.data(), key.size()));
  return hash >> (sizeof(std::size_t) * 8 - 6);
}

std::shared_ptr<Hash> CreateHash() { return std::make_shared<Hash>(); }

namespace {

std::string ConflictMessage(std::string_view key) {
  std::string message = "Key '";
  message.append(key);
  message.append("' already exists with a different type");
  return message;
}

}  // namespace

KeyTypeConflictError::KeyTypeConflictError(std::string_view key)
    : platform::TextError(ConflictMessage(key)) {}

std::optional<std::string_view> GetKeyType(std::string_view key) {
  const std::size_t index = ShardIndex(key);
  if (StringShards()[index].Contains(key)) return "string";
  if (ListShards()[index].Contains(key)) return "list";
  if (HashShards()[index].Contains(key)) return "hash";
  return std::nullopt;
}

bool StringStoreExists(std::string_view key) {
  return StringShards()[ShardIndex(key)].Contains(key);
}

bool StringStoreSet(std::string_view key, std::string_view value) {
  const std::size_t index = ShardIndex(key);
  StringShard& shard = StringShards()[index];
  // Replacing a string that is there needs no stripe lock: no other kind can be
  // created while the key holds a string. The new value reuses the entry's
  // block where it fits.
  if (!shard.Replace(key, value)) {
    PollerAwareWriterLock lock(ListLocks()[index]);
    if (ListShards()[index].Contains(key) || HashShards()[index].Contains(key)) return false;
    shard.Set(key, value);
  }
  MarkDataAsModified();
  return true;
}

bool StringStoreRemove(std::string_view key) {
  if (!StringShards()[ShardIndex(key)].Remove(key)) return false;
  MarkDataAsModified();
  return true;
}

std::shared_ptr<Hash> GetOrCreateHash(std::string_view key) {
  const std::size_t index = ShardIndex(key);
  HashShard& shard = HashShards()[index];
  std::optional<std::shared_ptr<Hash>> hash = shard.Find(key);
  if (!hash) {
    PollerAwareWriterLock lock(ListLocks()[index]);
    // Under the lock no other creator runs for this shard, so the kind test and
    // the add below are one step for them; a racing creator of a hash may have
    // added it first.
    hash = shard.Find(key);
    if (!hash) {
      if (StringShards()[index].Contains(key) || ListShards()[index].Contains(key)) {
        throw KeyTypeConflictError(key);
      }
      hash = shard.GetOrAdd(key, [] { return CreateHash(); });
    }
  }
  if ((*hash)->Empty()) MarkDataAsModified();
  return *std::move(hash);
}

bool HashStoreExists(std::string_view key) { return HashShards()[ShardIndex(key)].Contains(key); }

bool HashStoreRemove(std::string_view key) {
  if (!HashShards()[ShardIndex(key)].Remove(key)) return false;
  MarkDataAsModified();
  return true;
}

List& GetOrCreateList(std::string_view key) {
  const std::size_t index = ShardIndex(key);
  ListShard& shard = ListShards()[index];
  if (List* list = FindList(shard, key)) return *list;
  if (StringShards()[index].Contains(key) || HashShards()[index].Contains(key)) {
    throw KeyTypeConflictError(key);
  }
  auto created = std::make_shared<List>();
  List& list = *created;
  // Every list key is added under its stripe lock, which the caller holds, so
  // no other thread can have added this one since FindList looked.
  [[maybe_unused]] const bool added = shard.TryAdd(std::string(key), std::move(created));
  assert(added);
  MarkDataAsModified();
  return list;
}

bool ListStoreExists(std::string_view key) { return ListShards()[ShardIndex(key)].Contains(key); }

bool ListStoreRemove(std::string_view key) {
  const std::size_t index = ShardIndex(key);
  ListShard& shard = ListShards()[index];
  // A key that is not there needs no lock: DEL of a string or hash key does not wait for the
  // stripe. Seen absent here or under the lock, the removal comes before a concurrent add.
  if (!shard.Contains(key)) return false;
  PollerAwareWriterLock lock(ListLocks()[index]);
  // Freeing a long list takes as long as walking it.
  if (const List* list = FindList(shard, key)) LeavePollerIfCostly(list->size());
  if (!shard.Remove(key)) return false;
  MarkDataAsModified();
  return true;
}

void ListStoreWithWriteLock(std::string_view key, absl::FunctionRef<void(List&)> action) {
  PollerAwareWriterLock lock(ListLockFor(key));
  List& list = GetOrCreateList(key);
  action(list);
  if (list.empty()) ListShards()[ShardIndex(key)].Remove(key);
  MarkDataAsModified();
}

std::int32_t ListStoreWithReadLock(std::string_view key,
                                   absl::FunctionRef<std::int32_t(const List&)> function) {
  const std::size_t index = ShardIndex(key);
  PollerAwareReaderLock lock(ListLocks()[index]);
  const List* list = FindList(ListShards()[index], key);
  return list == nullptr ? 0 : function(*list);
}

std::string ListStoreWithReadLock(std::string_view key,
                                  absl::FunctionRef<std::string(const List&)> function) {
  const std::size_t index = ShardIndex(key);
  PollerAwareReaderLock lock(ListLocks()[index]);
  const List* list = FindList(ListShards()[index], key);
  return list == nullptr ? std::string() : function(*list);
}

void ResetKeyspaceForTests() {
  for (std::size_t index = 0; index < kShardCount; ++index) {
    StringShards()[index].Clear();
    HashShards()[index].Clear();
    platform::WriterLock lock(ListLocks()[index]);
    ListShards()[index].Clear();
  }
}

}  // namespace Pelorin
