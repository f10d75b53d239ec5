// A hash table from byte-string keys to byte-string values that keeps small entries small.
//
// Each entry is one block of the table's slab (see entry_slab.h), without a header of its own:
// the lengths of the key and of the value (variable-length integers, one byte each below 128),
// the key's bytes, then the value's bytes. A table slot is
// one 64-bit word holding the block's address in its low 48 bits and 16 bits of the key's hash
// above them, so that a probe compares hash bits before it follows a pointer and an empty slot
// is the word 0. The slots use linear probing, grow by half once 80 % are used, and a removal
// shifts the entries behind it back instead of leaving a marker. For a 10-byte key with a
// 16-byte value this costs a 28-byte block plus 10 to 15 bytes of table.
//
// Thread-safety: none. A table is used under its owner's lock (see compact_string_map.h).
// Callers pass the key's hash (TableHash) to every call, so that a lock-striped owner hashes a
// key once.
#pragma once

#include <cstddef>
#include <cstdint>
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

  // Calls `visit(std::string_view key, std::string_view value)` for every entry. `visit` must
  // not change the table.
  template <typename Visitor>
  void ForEach(Visitor&& visit) const {
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (slots_[i] == 0) continue;
      std::string_view key;
      std::string_view value;
      Decode(slots_[i], key, value);
      visit(key, value);
    }
  }

  // Frees every entry and the slots.
  void Clear();

 private:
  static void Decode(std::uint64_t slot, std::string_view& key, std::string_view& value);
  // The slot holding `key`, or the empty slot where it would go.
  std::size_t Probe(std::string_view key, std::uint64_t hash) const;
  std::size_t Home(std::uint64_t hash) const;
  std::size_t Next(std::size_t index) const { return index + 1 == capacity_ ? 0 : index + 1; }
  void Insert(std::size_t index, std::string_view key, std::string_view value, std::uint64_t hash);
  void ReplaceAt(std::size_t index, std::string_view value);
  void GrowIfFull();
  void FreeEntry(std::uint64_t slot);

  EntrySlab slab_;
  std::uint64_t* slots_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

}  // namespace platform
