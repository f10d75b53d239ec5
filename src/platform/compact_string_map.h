// A string-to-string map that any number of threads may use at once, in little memory per entry.
//
// It offers the calls of ConcurrentMap<std::string, std::string> that a store of string values
// needs, on CompactStringTable stripes: independently locked tables chosen by the key's hash,
// each on a cache line of its own. Readers of a stripe share its lock; each call is atomic with
// respect to every other call on the same key. Values are handed out as copies, or as views
// inside Visit and ForEach that are valid only during the callback. Enumeration copies or visits
// one stripe at a time under its reader lock; it is not one point in time across stripes.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/compact_string_table.h"
#include "platform/mutex.h"

namespace platform {

class CompactStringMap {
 public:
  // `stripe_count` independent tables; 1 makes the smallest map (one lock).
  explicit CompactStringMap(std::size_t stripe_count = 1)
      : stripe_count_(stripe_count == 0 ? 1 : stripe_count), stripes_(new Stripe[stripe_count_]) {}

  CompactStringMap(const CompactStringMap&) = delete;
  CompactStringMap& operator=(const CompactStringMap&) = delete;

  // A copy of the value stored under `key`, or nothing.
  std::optional<std::string> Find(std::string_view key) const {
    std::optional<std::string> found;
    Visit(key, [&found](std::string_view value) { found.emplace(value); });
    return found;
  }

  bool Contains(std::string_view key) const {
    const std::uint64_t hash = TableHash(key);
    Stripe& stripe = StripeFor(hash);
    ReaderLock lock(stripe.mutex);
    return stripe.table.Contains(key, hash);
  }

  // Calls `visit(value)` under the stripe's reader lock when the key is present, so a caller can
  // read a value without copying it; `visit` takes a std::string_view (or, at the cost of a copy,
  // a const std::string&). Returns whether the key was present. `visit` must not call back into
  // this map.
  template <typename Visitor>
  bool Visit(std::string_view key, Visitor&& visit) const {
    const std::uint64_t hash = TableHash(key);
    Stripe& stripe = StripeFor(hash);
    ReaderLock lock(stripe.mutex);
    std::string_view value;
    if (!stripe.table.Find(key, hash, value)) return false;
    if constexpr (std::is_invocable_v<Visitor&, std::string_view>) {
      visit(value);
    } else {
      visit(std::string(value));
    }
    return true;
  }

  // Cache hints ahead of a call on a key whose TableHash is `hash`, so that the calls of a run
  // of keys do not wait on one memory access after another: PrefetchStripe for every key of the
  // run first, then PrefetchSlot, then PrefetchEntry, then the calls. They change nothing and
  // never wait: PrefetchEntry skips a stripe whose lock is held for writing.
  void PrefetchStripe(std::uint64_t hash) const { __builtin_prefetch(&StripeFor(hash)); }
  void PrefetchSlot(std::uint64_t hash) const ABSL_NO_THREAD_SAFETY_ANALYSIS {
    // Without the lock: the table's PrefetchSlot reads only what it publishes for this.
    StripeFor(hash).table.PrefetchSlot(hash);
  }
  void PrefetchEntry(std::uint64_t hash) const {
    Stripe& stripe = StripeFor(hash);
    if (!stripe.mutex.ReaderTryLock()) return;
    stripe.table.PrefetchEntry(hash);
    stripe.mutex.ReaderUnlock();
  }

  // Adds the key or overwrites its value.
  void Set(std::string_view key, std::string_view value) {
    const std::uint64_t hash = TableHash(key);
    Stripe& stripe = StripeFor(hash);
    WriterLock lock(stripe.mutex);
    stripe.table.Set(key, value, hash);
  }

  // Adds the key only when it is absent. Returns whether it was added.
  bool TryAdd(std::string_view key, std::string_view value) {
    const std::uint64_t hash = TableHash(key);
    Stripe& stripe = StripeFor(hash);
    WriterLock lock(stripe.mutex);
    return stripe.table.TryAdd(key, value, hash);
  }

  // Overwrites the value only when the key is present. Returns whether it was present.
  bool Replace(std::string_view key, std::string_view value) {
    const std::uint64_t hash = TableHash(key);
    Stripe& stripe = StripeFor(hash);
    WriterLock lock(stripe.mutex);
    return stripe.table.Replace(key, value, hash);
  }

  // Removes the key. Returns whether it was present.
  bool Remove(std::string_view key) {
    const std::uint64_t hash = TableHash(key);
    Stripe& stripe = StripeFor(hash);
    WriterLock lock(stripe.mutex);
    return stripe.table.Remove(key, hash);
  }

  std::vector<std::string> SnapshotKeys() const {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < stripe_count_; ++i) {
      ReaderLock lock(stripes_[i].mutex);
      keys.reserve(keys.size() + stripes_[i].table.size());
      stripes_[i].table.ForEach(
          [&keys](std::string_view key, std::string_view) { keys.emplace_back(key); });
    }
    return keys;
  }

  std::vector<std::pair<std::string, std::string>> SnapshotItems() const {
    std::vector<std::pair<std::string, std::string>> items;
    for (std::size_t i = 0; i < stripe_count_; ++i) {
      ReaderLock lock(stripes_[i].mutex);
      items.reserve(items.size() + stripes_[i].table.size());
      stripes_[i].table.ForEach([&items](std::string_view key, std::string_view value) {
        items.emplace_back(std::string(key), std::string(value));
      });
    }
    return items;
  }

  // Calls `visit(key, value)` for every entry, one stripe at a time under that stripe's reader
  // lock; `visit` takes std::string_view arguments (or, at the cost of copies, const
  // std::string&). `visit` must not call back into this map.
  template <typename Visitor>
  void ForEach(Visitor&& visit) const {
    for (std::size_t i = 0; i < stripe_count_; ++i) {
      ReaderLock lock(stripes_[i].mutex);
      stripes_[i].table.ForEach([&visit](std::string_view key, std::string_view value) {
        if constexpr (std::is_invocable_v<Visitor&, std::string_view, std::string_view>) {
          visit(key, value);
        } else {
          visit(std::string(key), std::string(value));
        }
      });
    }
  }

  // Makes room for about `count` entries in all, so that filling the map with that many rarely
  // grows a stripe's table. Each stripe takes its share and an eighth more, which covers the
  // spread of keys over the stripes.
  void Reserve(std::size_t count) {
    const std::size_t share = count / stripe_count_;
    if (share == 0) return;  // a few entries: growing on the way costs nothing
    for (std::size_t i = 0; i < stripe_count_; ++i) {
      WriterLock lock(stripes_[i].mutex);
      stripes_[i].table.Reserve(share + share / 8 + 16);
    }
  }

  std::size_t Size() const {
    std::size_t total = 0;
    for (std::size_t i = 0; i < stripe_count_; ++i) {
      ReaderLock lock(stripes_[i].mutex);
      total += stripes_[i].table.size();
    }
    return total;
  }

  bool Empty() const { return Size() == 0; }

  void Clear() {
    for (std::size_t i = 0; i < stripe_count_; ++i) {
      WriterLock lock(stripes_[i].mutex);
      stripes_[i].table.Clear();
    }
  }

 private:
  struct alignas(64) Stripe {
    mutable Mutex mutex;
    CompactStringTable table ABSL_GUARDED_BY(mutex);
  };

  // The low bits of the table hash; the table takes its home slot and its tag from higher bits.
  Stripe& StripeFor(std::uint64_t hash) const { return stripes_[(hash & 0xFFFF) % stripe_count_]; }

  std::size_t stripe_count_;
  std::unique_ptr<Stripe[]> stripes_;
};

}  // namespace platform
