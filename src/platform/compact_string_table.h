// A hash table from byte-string keys to byte-string values that keeps small entries small.
//
// Each entry is one block of the table's slab (see entry_slab.h), without a header of its own:
// the lengths of the key and of the value (variable-length integers, one byte each below 128),
// the key's bytes, then the value's bytes. A table slot is
// one 64-bit word holding the block's address in its low 48 bits and 16 bits of the key's hash
// above them, so that a probe compares hash bits before it follows a pointer and an empty slot
// is the word 0. The slots use linear probing, grow by half once 80 % are used, and a removal
// shifts the entries behind it back instead of leaving a marker. A large table grows without
// a pause: the entries move from the old slots to the grown ones a few with each write, and
// until all have moved a lookup looks in both. For a 10-byte key with a
// 16-byte value this costs a 28-byte block plus 10 to 15 bytes of table.
//
// Thread-safety: none, but for PrefetchSlot. A table is used under its owner's lock (see
// compact_string_map.h).
// Callers pass the key's hash (TableHash) to every call, so that a lock-striped owner hashes a
// key once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "platform/entry_slab.h"

namespace platform {

// The hash every CompactStringTable call expects for `key`.
std::uint64_t TableHash(std::string_view key);

class CompactStringTable {
 public:
  CompactStringTable() = default;
  ~CompactStringTable();
  CompactStringTable(const CompactStringTable&) = delete;
  CompactStringTable& operator=(const CompactStringTable&) = delete;

  // The value stored under `key`, or false when the key is absent. `value` is valid until the
  // table next changes.
  bool Find(std::string_view key, std::uint64_t hash, std::string_view& value) const;
  bool Contains(std::string_view key, std::uint64_t hash) const;

  // Adds the key or replaces its value. Returns whether the key was added.
  bool Set(std::string_view key, std::string_view value, std::uint64_t hash);
  // Adds the key only when it is absent. Returns whether it was added.
  bool TryAdd(std::string_view key, std::string_view value, std::uint64_t hash);
  // Replaces the value only when the key is present. Returns whether it was present. The value
  // is rewritten in place when it fits the entry's block.
  bool Replace(std::string_view key, std::string_view value, std::uint64_t hash);
  // Returns whether the key was present.
  bool Remove(std::string_view key, std::uint64_t hash);

  std::size_t size() const { return size_; }

  // Cache hints ahead of a call for a key with `hash`: they fetch what its lookup will read
  // first, change nothing and return at once. PrefetchSlot fetches the key's home slot and may
  // be called from any thread without the owner's lock: it reads only the address and size the
  // slots had when they last changed, and a prefetch of an address that has gone since is
  // harmless. PrefetchEntry reads the home slot (call it under the owner's lock, shared is
  // enough, best once PrefetchSlot's fetch has arrived) and fetches the entry it points to when
  // its hash bits match.
  void PrefetchSlot(std::uint64_t hash) const;
  void PrefetchEntry(std::uint64_t hash) const;

  // Makes room for `count` entries in all, so that filling the table up to that size never
  // grows it. Moves every entry at once: meant for a table about to be filled, such as at
  // start-up.
  void Reserve(std::size_t count);

  // Calls `visit(std::string_view key, std::string_view value)` for every entry. `visit` must
  // not change the table.
  template <typename Visitor>
  void ForEach(Visitor&& visit) const {
    for (const Slots* slots : {&slots_, &old_}) {
      for (std::size_t i = 0; i < slots->capacity; ++i) {
        if (slots->words[i] == 0) continue;
        std::string_view key;
        std::string_view value;
        Decode(slots->words[i], key, value);
        visit(key, value);
      }
    }
  }

  // Frees every entry and the slots.
  void Clear();

  // Extra methods for testing: whether a growth is still moving entries from the old slots.
  bool TEST_GrowthUnderWay() const { return old_.words != nullptr; }

 private:
  // An array of slots with linear probing.
  struct Slots {
    std::uint64_t* words = nullptr;
    std::size_t capacity = 0;

    std::size_t Home(std::uint64_t hash) const;
    std::size_t Next(std::size_t index) const { return index + 1 == capacity ? 0 : index + 1; }
    // The slot holding `key`, or the empty slot where it would go (capacity > 0).
    std::size_t Probe(std::string_view key, std::uint64_t hash) const;
    // The slot holding `key`, or null.
    std::uint64_t* Find(std::string_view key, std::uint64_t hash) const;
    // Puts an entry's slot word into the first free slot from its home on.
    void Place(std::uint64_t slot);
    // Empties slot `hole` and closes the gap in its run.
    void Vacate(std::size_t hole);
  };

  static void Decode(std::uint64_t slot, std::string_view& key, std::string_view& value);
  // The slot holding `key`, in the current or the old slots, or null.
  std::uint64_t* FindSlot(std::string_view key, std::uint64_t hash) const;
  // The same, and when the key is absent, the free slot of the current slots where it would go
  // (meaningless while they have no capacity).
  std::uint64_t* FindSlot(std::string_view key, std::uint64_t hash, std::size_t& free_index) const;
  // Adds an absent key; `index` is the free slot FindSlot gave.
  void Insert(std::size_t index, std::string_view key, std::string_view value, std::uint64_t hash);
  void ReplaceAt(std::uint64_t* slot, std::string_view value);
  // Makes the slots larger; a large table keeps its old slots to be emptied step by step.
  void Grow();
  // Moves a few entries from the old slots to the current ones (nothing when no growth is
  // under way).
  void MoveSomeOldSlots();
  void FreeEntry(std::uint64_t slot);
  // Makes the current slots' address and size what PrefetchSlot reads.
  void PublishSlots();

  // What every call reads comes first, so that with an owner's lock in front of the table it
  // shares one cache line (which PrefetchSlot's caller can fetch ahead).
  Slots slots_;
  // The current slots as PrefetchSlot sees them, written after every change of slots_.
  std::atomic<std::uintptr_t> published_words_{0};
  std::atomic<std::size_t> published_capacity_{0};
  std::size_t size_ = 0;
  EntrySlab slab_;
  // While a growth is under way: the slots before it, still holding the entries not moved yet,
  // the next of them to move, and how many are left to look at.
  Slots old_;
  std::size_t old_cursor_ = 0;
  std::size_t old_left_ = 0;
};

}  // namespace platform
