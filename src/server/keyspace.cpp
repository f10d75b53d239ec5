#include "server/keyspace.h"

#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <utility>
#include <vector>

#include "platform/compact_string_map.h"
#include "platform/concurrent_map.h"
#include "platform/processor_count.h"
#include "server/change_notification.h"
#include "server/poller_work.h"

namespace Pelorin {
namespace {

// String values are small and many: each entry is one heap block (compact_string_map.h).
using StringShard = platform::CompactStringMap;
using ListShard = platform::ConcurrentMap<std::string, std::shared_ptr<List>>;
using HashShard = platform::ConcurrentMap<std::string, std::shared_ptr<Hash>>;

// The lists of one shard index and the stripe lock that guards them. The lock
// sits on a cache line of its own, so that writers of different stripes do not
// slow each other down, and apart from the shard, whose (read-only) header
// every presence test reads.
struct ListStripe {
  // One internal lock per processor the process may use, as every other map.
  ListStripe() : lists(platform::UsableProcessorCount()) {}

  alignas(64) mutable platform::Mutex lock;
  alignas(64) ListShard lists ABSL_GUARDED_BY(lock);
};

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

// Function-local statics: created on first use, which is before the option
// parser runs, and safe from the order in which translation units initialise.
std::array<StringShard, kShardCount>& StringShards() {
  static auto shards = CreateShards<StringShard>();
  return shards;
}

std::array<ListStripe, kShardCount>& ListStripes() {
  static std::array<ListStripe, kShardCount> stripes;
  return stripes;
}

std::array<HashShard, kShardCount>& HashShards() {
  static auto shards = CreateShards<HashShard>();
  return shards;
}

ListStripe& StripeFor(std::string_view key) { return ListStripes()[ShardIndex(key)]; }

// Presence tests of list keys take no stripe lock: the shard is a concurrent
// map, and whether a key is there may change the moment after either way.
bool HoldsListUnlocked(const ListStripe& stripe,
                       std::string_view key) ABSL_NO_THREAD_SAFETY_ANALYSIS {
  return stripe.lists.Contains(key);
}

// Listing the keys, without their lists, is a presence test too.
std::vector<std::string> ListKeysUnlocked(const ListStripe& stripe) ABSL_NO_THREAD_SAFETY_ANALYSIS {
  return stripe.lists.SnapshotKeys();
}

// The list of `key`, or null. The pointer stays valid while the caller holds
// the stripe lock, since a list key is only removed under that lock held for
// writing. The lookup itself, behind the two annotated forms below.
List* LookUpList(const ListShard& lists, std::string_view key) {
  List* found = nullptr;
  lists.Visit(key, [&found](const std::shared_ptr<List>& list) { found = list.get(); });
  return found;
}

const List* FindList(const ListStripe& stripe, std::string_view key)
    ABSL_SHARED_LOCKS_REQUIRED(stripe.lock) {
  return LookUpList(stripe.lists, key);
}

// As FindList, for a caller that changes the list.
List* FindListToChange(ListStripe& stripe, std::string_view key)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(stripe.lock) {
  return LookUpList(stripe.lists, key);
}

List& GetOrCreateList(ListStripe& stripe, std::string_view key)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(stripe.lock) {
  if (List* list = FindListToChange(stripe, key)) return *list;
  const std::size_t index = ShardIndex(key);
  if (StringShards()[index].Contains(key) || HashShards()[index].Contains(key)) {
    throw KeyTypeConflictError(key);
  }
  auto created = std::make_shared<List>();
  List& list = *created;
  // Every list key is added under its stripe lock, which the caller holds, so
  // no other thread can have added this one since FindListToChange looked.
  [[maybe_unused]] const bool added = stripe.lists.TryAdd(std::string(key), std::move(created));
  assert(added);
  MarkDataAsModified();
  return list;
}

// The last step of every change to a list: a list left empty takes its key
// with it. Returns whether it removed the key.
bool RemoveIfEmptied(ListStripe& stripe, std::string_view key, const List& list)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(stripe.lock) {
  return list.empty() && stripe.lists.Remove(key);
}

}  // namespace

// Declared in the header without the annotation, which names what is private
// here: with it, the analysis knows this is the stripe's own lock.
platform::Mutex& ListLockFor(std::string_view key) ABSL_LOCK_RETURNED(StripeFor(key).lock);

platform::Mutex& ListLockFor(std::string_view key) { return StripeFor(key).lock; }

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
  if (HoldsListUnlocked(ListStripes()[index], key)) return "list";
  if (HashShards()[index].Contains(key)) return "hash";
  return std::nullopt;
}

bool StringStoreExists(std::string_view key) {
  return StringShards()[ShardIndex(key)].Contains(key);
}

bool StringStoreVisit(std::string_view key, absl::FunctionRef<void(std::string_view)> visit) {
  return StringShards()[ShardIndex(key)].Visit(key, visit);
}

bool StringStoreSet(std::string_view key, std::string_view value) {
  const std::size_t index = ShardIndex(key);
  StringShard& shard = StringShards()[index];
  // Replacing a string that is there needs no stripe lock: no other kind can be
  // created while the key holds a string. The new value reuses the entry's
  // block where it fits.
  if (!shard.Replace(key, value)) {
    ListStripe& stripe = ListStripes()[index];
    PollerAwareWriterLock lock(stripe.lock);
    if (stripe.lists.Contains(key) || HashShards()[index].Contains(key)) return false;
    shard.Set(key, value);
  }
  MarkDataAsModified();
  return true;
}

void PrefetchStringKeys(std::span<const std::string_view> keys) {
  std::array<std::uint64_t, kStringPrefetchRun> hashes;
  std::array<const StringShard*, kStringPrefetchRun> shards;
  const std::size_t count = std::min(keys.size(), kStringPrefetchRun);
  // Each step's fetches are all under way before the next step reads what the first arrived.
  for (std::size_t i = 0; i < count; ++i) {
    hashes[i] = platform::TableHash(keys[i]);
    shards[i] = &StringShards()[ShardIndex(keys[i])];
    shards[i]->PrefetchStripe(hashes[i]);
  }
  for (std::size_t i = 0; i < count; ++i) shards[i]->PrefetchSlot(hashes[i]);
  for (std::size_t i = 0; i < count; ++i) shards[i]->PrefetchEntry(hashes[i]);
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
    ListStripe& stripe = ListStripes()[index];
    PollerAwareWriterLock lock(stripe.lock);
    // Under the lock no other creator runs for this shard, so the kind test and
    // the add below are one step for them; a racing creator of a hash may have
    // added it first.
    hash = shard.Find(key);
    if (!hash) {
      if (StringShards()[index].Contains(key) || stripe.lists.Contains(key)) {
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

bool HashStoreVisit(std::string_view key, absl::FunctionRef<void(const Hash&)> visit) {
  return HashShards()[ShardIndex(key)].Visit(
      key, [&visit](const std::shared_ptr<Hash>& hash) { visit(*hash); });
}

std::shared_ptr<Hash> FindHash(std::string_view key) {
  std::optional<std::shared_ptr<Hash>> hash = HashShards()[ShardIndex(key)].Find(key);
  return hash ? std::move(*hash) : nullptr;
}

void RemoveHashIfEmpty(std::string_view key, const std::shared_ptr<Hash>& hash) {
  const bool removed = HashShards()[ShardIndex(key)].RemoveIf(
      key,
      [&](const std::shared_ptr<Hash>& stored) { return stored == hash && hash->RetireIfEmpty(); });
  if (removed) MarkDataAsModified();
}

List& GetOrCreateList(std::string_view key) { return GetOrCreateList(StripeFor(key), key); }

bool ListStoreExists(std::string_view key) { return HoldsListUnlocked(StripeFor(key), key); }

bool ListStoreRemove(std::string_view key) {
  ListStripe& stripe = StripeFor(key);
  // A key that is not there needs no lock: DEL of a string or hash key does not wait for the
  // stripe. Seen absent here or under the lock, the removal comes before a concurrent add.
  if (!HoldsListUnlocked(stripe, key)) return false;
  PollerAwareWriterLock lock(stripe.lock);
  // Freeing a long list takes as long as walking it.
  if (const List* list = FindListToChange(stripe, key)) LeavePollerIfCostly(list->size());
  if (!stripe.lists.Remove(key)) return false;
  MarkDataAsModified();
  return true;
}

void ListStoreWithWriteLock(std::string_view key, absl::FunctionRef<void(List&)> action) {
  ListStripe& stripe = StripeFor(key);
  PollerAwareWriterLock lock(stripe.lock);
  List& list = GetOrCreateList(stripe, key);
  action(list);
  RemoveIfEmptied(stripe, key, list);
  MarkDataAsModified();
}

std::int32_t ListStoreWithReadLock(std::string_view key,
                                   absl::FunctionRef<std::int32_t(const List&)> function) {
  const ListStripe& stripe = StripeFor(key);
  PollerAwareReaderLock lock(stripe.lock);
  const List* list = FindList(stripe, key);
  return list == nullptr ? 0 : function(*list);
}

std::string ListStoreWithReadLock(std::string_view key,
                                  absl::FunctionRef<std::string(const List&)> function) {
  const ListStripe& stripe = StripeFor(key);
  PollerAwareReaderLock lock(stripe.lock);
  const List* list = FindList(stripe, key);
  return list == nullptr ? std::string() : function(*list);
}

bool ListStoreUpdateIfPresent(std::string_view key, absl::FunctionRef<bool(List&)> update) {
  ListStripe& stripe = StripeFor(key);
  PollerAwareWriterLock lock(stripe.lock);
  List* const list = FindListToChange(stripe, key);
  if (list == nullptr) return false;
  const bool changed = update(*list);
  const bool removed = RemoveIfEmptied(stripe, key, *list);
  if (changed || removed) MarkDataAsModified();
  return true;
}

std::size_t StringStoreSize() {
  std::size_t total = 0;
  for (const StringShard& shard : StringShards()) total += shard.Size();
  return total;
}

void StringStoreForEachInShard(std::size_t shard,
                               absl::FunctionRef<void(std::string_view, std::string_view)> visit) {
  StringShards()[shard].ForEach(visit);
}

void ListStoreForEachInStripe(std::size_t stripe_index,
                              absl::FunctionRef<void(std::string_view, const List&)> visit) {
  const ListStripe& stripe = ListStripes()[stripe_index];
  platform::ReaderLock lock(stripe.lock);
  stripe.lists.ForEach(
      [&visit](const std::string& key, const std::shared_ptr<List>& list) { visit(key, *list); });
}

void HashStoreForEachInShard(
    std::size_t shard,
    absl::FunctionRef<void(std::string_view, const std::shared_ptr<Hash>&)> visit) {
  HashShards()[shard].ForEach(visit);
}

// The string and hash forms take no stripe lock: the lock orders creators that
// test the kind first, and these test nothing.
void StringStoreRestore(std::string_view key, std::string_view value) {
  StringShards()[ShardIndex(key)].Set(key, value);
}

void StringStoreReserve(std::size_t entries) {
  const std::size_t per_shard = entries / kShardCount;
  for (StringShard& shard : StringShards()) shard.Reserve(per_shard);
}

void StringStoreRestoreInShard(std::size_t shard, std::string_view key, std::string_view value) {
  assert(ShardIndex(key) == shard);
  StringShards()[shard].Set(key, value);
}

void ListStoreRestore(std::string_view key, std::shared_ptr<List> list) {
  ListStripe& stripe = StripeFor(key);
  platform::WriterLock lock(stripe.lock);
  stripe.lists.Set(std::string(key), std::move(list));
}

void HashStoreRestore(std::string_view key, std::shared_ptr<Hash> hash) {
  HashShards()[ShardIndex(key)].Set(std::string(key), std::move(hash));
}

void ForEachKey(absl::FunctionRef<void(std::string&)> visit) {
  for (StringShard& shard : StringShards()) {
    for (std::string& key : shard.SnapshotKeys()) visit(key);
  }
  for (const ListStripe& stripe : ListStripes()) {
    for (std::string& key : ListKeysUnlocked(stripe)) visit(key);
  }
  for (HashShard& shard : HashShards()) {
    for (std::string& key : shard.SnapshotKeys()) visit(key);
  }
}

void ClearKeyspace() {
  for (std::size_t index = 0; index < kShardCount; ++index) {
    StringShards()[index].Clear();
    HashShards()[index].Clear();
    ListStripe& stripe = ListStripes()[index];
    platform::WriterLock lock(stripe.lock);
    stripe.lists.Clear();
  }
}

}  // namespace Pelorin
