// A hash map that any number of threads may use at once.
//
// The map is split into stripes: independently locked absl::flat_hash_maps chosen by the key's
// hash, so that threads working on different keys rarely queue on one lock. Readers of a stripe
// share its lock. Each call below is atomic with respect to every other call on the same key.
// Iterating a hash map while another thread writes it is undefined behaviour, so enumeration
// copies under the stripes' reader locks (one stripe at a time); the copy is not one point in
// time across stripes.
//
// Keys are looked up heterogeneously where the key type allows it (std::string keys accept
// std::string_view), so lookups need not build a key object.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/mutex.h"

namespace platform {

template <typename Key, typename Value>
class ConcurrentMap {
 public:
  using Map = absl::flat_hash_map<Key, Value>;

  // `stripe_count` independent sub-maps; 1 makes the smallest map (one lock).
  explicit ConcurrentMap(std::size_t stripe_count = 1)
      : stripe_count_(stripe_count == 0 ? 1 : stripe_count), stripes_(new Stripe[stripe_count_]) {}

  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  // A copy of the value stored under `key`, or nothing.
  template <typename K>
  std::optional<Value> Find(const K& key) const {
    Stripe& stripe = StripeFor(key);
    ReaderLock lock(stripe.mutex);
    auto it = stripe.map.find(AsLookup(key));
    if (it == stripe.map.end()) return std::nullopt;
    return it->second;
  }

  template <typename K>
  bool Contains(const K& key) const {
    Stripe& stripe = StripeFor(key);
    ReaderLock lock(stripe.mutex);
    return stripe.map.contains(AsLookup(key));
  }

  // Calls `visit(const Value&)` under the stripe's reader lock when the key is present, so a
  // caller can read a large value without copying it. Returns whether the key was present.
  // `visit` must not call back into this map.
  template <typename K, typename Visitor>
  bool Visit(const K& key, Visitor&& visit) const {
    Stripe& stripe = StripeFor(key);
    ReaderLock lock(stripe.mutex);
    auto it = stripe.map.find(AsLookup(key));
    if (it == stripe.map.end()) return false;
    visit(it->second);
    return true;
  }

  // Adds the key or overwrites its value.
  template <typename K, typename V>
  void Set(K&& key, V&& value) {
    Stripe& stripe = StripeFor(key);
    WriterLock lock(stripe.mutex);
    stripe.map.insert_or_assign(std::forward<K>(key), std::forward<V>(value));
  }

  // Adds the key only when it is absent. Returns whether it was added.
  template <typename K, typename V>
  bool TryAdd(K&& key, V&& value) {
    Stripe& stripe = StripeFor(key);
    WriterLock lock(stripe.mutex);
    return stripe.map.try_emplace(std::forward<K>(key), std::forward<V>(value)).second;
  }

  // Returns the value stored under `key`, first storing `make()` when the key is absent. Every
  // racing caller receives (a copy of) the one stored value; `make` runs under the stripe lock
  // and only when the key is absent.
  template <typename K, typename Make>
  Value GetOrAdd(const K& key, Make&& make) {
    Stripe& stripe = StripeFor(key);
    {
      ReaderLock lock(stripe.mutex);
      auto it = stripe.map.find(AsLookup(key));
      if (it != stripe.map.end()) return it->second;
    }
    WriterLock lock(stripe.mutex);
    auto it = stripe.map.find(AsLookup(key));
    if (it == stripe.map.end()) it = stripe.map.emplace(Key(key), make()).first;
    return it->second;
  }

  // Removes the key. Returns whether it was present.
  template <typename K>
  bool Remove(const K& key) {
    Stripe& stripe = StripeFor(key);
    WriterLock lock(stripe.mutex);
    return stripe.map.erase(AsLookup(key)) > 0;
  }

  // Removes the key only while `should_remove(const Value&)` holds, tested under the stripe's
  // writer lock. Returns whether it removed the key.
  template <typename K, typename Predicate>
  bool RemoveIf(const K& key, Predicate&& should_remove) {
    Stripe& stripe = StripeFor(key);
    WriterLock lock(stripe.mutex);
    auto it = stripe.map.find(AsLookup(key));
    if (it == stripe.map.end() || !should_remove(it->second)) return false;
    stripe.map.erase(it);
    return true;
  }

  std::vector<Key> SnapshotKeys() const {
    std::vector<Key> keys;
    for (std::size_t i = 0; i < stripe_count_; ++i) {
      ReaderLock lock(stripes_[i].mutex);
      keys.reserve(keys.size() + stripes_[i].map.size());
      for (const auto& entry : stripes_[i].map) keys.push_back(entry.first);
    }
    return keys;
  }

  std::vector<std::pair<Key, Value>> SnapshotItems() const {
    std::vector<std::pair<Key, Value>> items;
    for (std::size_t i = 0; i < stripe_count_; ++i) {
      ReaderLock lock(stripes_[i].mutex);
      items.reserve(items.size() + stripes_[i].map.size());
      for (const auto& entry : stripes_[i].map) items.emplace_back(entry.first, entry.second);
    }
    return items;
  }

  // Calls `visit(const Key&, const Value&)` for every entry, one stripe at a time under that
  // stripe's reader lock. `visit` must not call back into this map.
  template <typename Visitor>
  void ForEach(Visitor&& visit) const {
    for (std::size_t i = 0; i < stripe_count_; ++i) {
      ReaderLock lock(stripes_[i].mutex);
      for (const auto& entry : stripes_[i].map) visit(entry.first, entry.second);
    }
  }

  std::size_t Size() const {
    std::size_t total = 0;
    for (std::size_t i = 0; i < stripe_count_; ++i) {
      ReaderLock lock(stripes_[i].mutex);
      total += stripes_[i].map.size();
    }
    return total;
  }

  bool Empty() const { return Size() == 0; }

  void Clear() {
    for (std::size_t i = 0; i < stripe_count_; ++i) {
      WriterLock lock(stripes_[i].mutex);
      stripes_[i].map.clear();
    }
  }

 private:
  struct Stripe {
    mutable Mutex mutex;
    Map map ABSL_GUARDED_BY(mutex);
  };

  // The prebuilt absl may have its own string_view type; its string maps look up by that one.
  template <typename K>
  static decltype(auto) AsLookup(const K& key) {
    if constexpr (std::is_same_v<K, std::string_view>) {
      return absl::string_view(key.data(), key.size());
    } else {
      return (key);
    }
  }

  template <typename K>
  Stripe& StripeFor(const K& key) const {
    if (stripe_count_ == 1) return stripes_[0];
    // High bits of the hash, so that stripes stay independent of any index a caller derives
    // from the low bits of the same hash.
    const std::size_t hash = typename Map::hasher{}(AsLookup(key));
    return stripes_[(hash >> 40) % stripe_count_];
  }

  std::size_t stripe_count_;
  std::unique_ptr<Stripe[]> stripes_;
};

}  // namespace platform
