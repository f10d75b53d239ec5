// A map from text keys to yes/no flags that any number of threads may use at once, whose
// entries can also be held by handle.
//
// It offers the calls of ConcurrentMap<std::string, bool> (Find, Contains, Set, Remove, Size,
// Empty, Clear), and Handle: the flag object of one entry, which its owner can read on a hot
// path with one atomic load instead of hashing the key and locking a stripe. The map stays the
// owner of the state: Set on the key changes the flag every handle of that entry sees. A
// handle outlives its entry's removal, but then no longer belongs to the map; a key removed
// and added again gets a new flag.
//
// Thread-safety: every call may be made from any thread at once; flags are atomics, read with
// acquire and written with release ordering.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/concurrent_map.h"

namespace platform {

class ConcurrentFlagMap {
 public:
  using Flag = std::atomic<bool>;

  explicit ConcurrentFlagMap(std::size_t stripe_count = 1) : map_(stripe_count) {}

  template <typename K>
  std::optional<bool> Find(const K& key) const {
    std::optional<bool> found;
    map_.Visit(key, [&found](const std::shared_ptr<Flag>& flag) {
      found = flag->load(std::memory_order_acquire);
    });
    return found;
  }

  template <typename K>
  bool Contains(const K& key) const {
    return map_.Contains(key);
  }

  // Adds the key with `value`, or stores `value` into its flag.
  template <typename K>
  void Set(const K& key, bool value) {
    EntryFlag(key, value)->store(value, std::memory_order_release);
  }

  // The key's flag, added as false when the key is absent.
  template <typename K>
  std::shared_ptr<const Flag> Handle(const K& key) {
    return EntryFlag(key, false);
  }

  template <typename K>
  bool Remove(const K& key) {
    return map_.Remove(key);
  }

  std::size_t Size() const { return map_.Size(); }
  bool Empty() const { return map_.Empty(); }
  void Clear() { map_.Clear(); }

 private:
  template <typename K>
  std::shared_ptr<Flag> EntryFlag(const K& key, bool initial) {
    return map_.GetOrAdd(key, [initial] { return std::make_shared<Flag>(initial); });
  }

  ConcurrentMap<std::string, std::shared_ptr<Flag>> map_;
};

}  // namespace platform
