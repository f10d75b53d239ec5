#include "platform/compact_string_table.h"

#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace platform {
namespace {

// Bits of a slot: the entry's address below, hash bits above.
constexpr int kAddressBits = 48;
constexpr std::uint64_t kAddressMask = (std::uint64_t{1} << kAddressBits) - 1;

constexpr std::size_t kFirstCapacity = 8;

// Hash bits kept in a slot. Bits 16 to 31 of the hash: the home slot comes from the top half and
// an owner's stripe choice from the low bits.
std::uint64_t TagOf(std::uint64_t hash) { return (hash >> 16) & 0xFFFF; }

std::uint64_t TagOfSlot(std::uint64_t slot) { return slot >> kAddressBits; }

const char* EntryOf(std::uint64_t slot) {
  return reinterpret_cast<const char*>(slot & kAddressMask);
}

std::size_t VarintSize(std::size_t value) {
  std::size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

char* WriteVarint(char* out, std::size_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<char>(value);
  return out;
}

const char* ReadVarint(const char* in, std::size_t& value) {
  value = 0;
  int shift = 0;
  while (true) {
    const auto byte = static_cast<unsigned char>(*in++);
    value |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return in;
    shift += 7;
  }
}

std::size_t EntrySize(std::size_t key_size, std::size_t value_size) {
  return VarintSize(key_size) + VarintSize(value_size) + key_size + value_size;
}

// Writes the entry into `block`, which holds at least EntrySize bytes. The key may already sit
// in the block (a value rewritten in place), so it is moved rather than copied.
void WriteEntry(char* block, std::string_view key, std::string_view value) {
  char header[2 * 10];
  char* end = WriteVarint(WriteVarint(header, key.size()), value.size());
  const auto header_size = static_cast<std::size_t>(end - header);
  std::memmove(block + header_size, key.data(), key.size());
  std::memcpy(block, header, header_size);
  if (!value.empty()) std::memcpy(block + header_size + key.size(), value.data(), value.size());
}

char* NewEntry(EntrySlab& slab, std::string_view key, std::string_view value) {
  char* block = slab.Allocate(EntrySize(key.size(), value.size()));
  // The slot keeps only the low 48 bits of the address; a user-space address on this platform
  // never uses more.
  if ((reinterpret_cast<std::uint64_t>(block) & ~kAddressMask) != 0) std::abort();
  WriteEntry(block, key, value);
  return block;
}

// The bytes of the entry a slot points to, as its header gives them.
std::size_t StoredSize(std::uint64_t slot) {
  std::size_t key_size = 0;
  std::size_t value_size = 0;
  ReadVarint(ReadVarint(EntryOf(slot), key_size), value_size);
  return EntrySize(key_size, value_size);
}

std::string_view KeyOf(std::uint64_t slot) {
  std::size_t key_size = 0;
  std::size_t value_size = 0;
  const char* key = ReadVarint(ReadVarint(EntryOf(slot), key_size), value_size);
  return std::string_view(key, key_size);
}

}  // namespace

std::uint64_t TableHash(std::string_view key) {
  const std::uint64_t hash =
      absl::Hash<absl::string_view>{}(absl::string_view(key.data(), key.size()));
  // An odd multiplier spreads every input bit into the high bits that pick the home slot.
  return hash * 0x9E3779B97F4A7C15ULL;
}

CompactStringTable::~CompactStringTable() { Clear(); }

void CompactStringTable::FreeEntry(std::uint64_t slot) {
  slab_.Free(const_cast<char*>(EntryOf(slot)), StoredSize(slot));
}

void CompactStringTable::Decode(std::uint64_t slot, std::string_view& key,
                                std::string_view& value) {
  std::size_t key_size = 0;
  std::size_t value_size = 0;
  const char* bytes = ReadVarint(ReadVarint(EntryOf(slot), key_size), value_size);
  key = std::string_view(bytes, key_size);
  value = std::string_view(bytes + key_size, value_size);
}

std::size_t CompactStringTable::Home(std::uint64_t hash) const {
  // The top 32 bits scaled to the capacity, which need not be a power of two.
  return static_cast<std::size_t>(((hash >> 32) * capacity_) >> 32);
}

std::size_t CompactStringTable::Probe(std::string_view key, std::uint64_t hash) const {
  const std::uint64_t tag = TagOf(hash);
  std::size_t index = Home(hash);
  while (true) {
    const std::uint64_t slot = slots_[index];
    if (slot == 0) return index;
    if (TagOfSlot(slot) == tag && KeyOf(slot) == key) return index;
    index = Next(index);
  }
}

bool CompactStringTable::Find(std::string_view key, std::uint64_t hash,
                              std::string_view& value) const {
  if (size_ == 0) return false;
  const std::uint64_t slot = slots_[Probe(key, hash)];
  if (slot == 0) return false;
  std::string_view stored_key;
  Decode(slot, stored_key, value);
  return true;
}

bool CompactStringTable::Contains(std::string_view key, std::uint64_t hash) const {
  return size_ != 0 && slots_[Probe(key, hash)] != 0;
}

void CompactStringTable::GrowIfFull() {
  if ((size_ + 1) * 5 <= capacity_ * 4) return;
  const std::size_t old_capacity = capacity_;
  std::uint64_t* old_slots = slots_;
  const std::size_t new_capacity =
      old_capacity < kFirstCapacity ? kFirstCapacity : old_capacity + old_capacity / 2;
  auto* new_slots = static_cast<std::uint64_t*>(std::calloc(new_capacity, sizeof(std::uint64_t)));
  if (new_slots == nullptr) throw std::bad_alloc();
  slots_ = new_slots;
  capacity_ = new_capacity;
  for (std::size_t i = 0; i < old_capacity; ++i) {
    const std::uint64_t slot = old_slots[i];
    if (slot == 0) continue;
    std::size_t index = Home(TableHash(KeyOf(slot)));
    while (slots_[index] != 0) index = Next(index);
    slots_[index] = slot;
  }
  std::free(old_slots);
}

void CompactStringTable::Insert(std::size_t index, std::string_view key, std::string_view value,
                                std::uint64_t hash) {
  // Growing moves every entry, so the free slot is looked for again.
  if ((size_ + 1) * 5 > capacity_ * 4) {
    GrowIfFull();
    index = Probe(key, hash);
  }
  slots_[index] =
      (TagOf(hash) << kAddressBits) | reinterpret_cast<std::uint64_t>(NewEntry(slab_, key, value));
  ++size_;
}

void CompactStringTable::ReplaceAt(std::size_t index, std::string_view value) {
  const std::uint64_t slot = slots_[index];
  char* block = const_cast<char*>(EntryOf(slot));
  const std::string_view key = KeyOf(slot);
  const std::size_t old_size = StoredSize(slot);
  if (EntrySlab::FitsInPlace(block, old_size, EntrySize(key.size(), value.size()))) {
    WriteEntry(block, key, value);
    return;
  }
  char* entry = NewEntry(slab_, key, value);
  slots_[index] = (slot & ~kAddressMask) | reinterpret_cast<std::uint64_t>(entry);
  slab_.Free(block, old_size);
}

bool CompactStringTable::Set(std::string_view key, std::string_view value, std::uint64_t hash) {
  if (capacity_ != 0) {
    const std::size_t index = Probe(key, hash);
    if (slots_[index] != 0) {
      ReplaceAt(index, value);
      return false;
    }
    Insert(index, key, value, hash);
    return true;
  }
  Insert(0, key, value, hash);
  return true;
}

bool CompactStringTable::TryAdd(std::string_view key, std::string_view value, std::uint64_t hash) {
  if (Contains(key, hash)) return false;
  Set(key, value, hash);
  return true;
}

bool CompactStringTable::Replace(std::string_view key, std::string_view value, std::uint64_t hash) {
  if (size_ == 0) return false;
  const std::size_t index = Probe(key, hash);
  if (slots_[index] == 0) return false;
  ReplaceAt(index, value);
  return true;
}

bool CompactStringTable::Remove(std::string_view key, std::uint64_t hash) {
  if (size_ == 0) return false;
  std::size_t hole = Probe(key, hash);
  if (slots_[hole] == 0) return false;
  FreeEntry(slots_[hole]);
  slots_[hole] = 0;
  if (--size_ == 0) {
    // Nothing is left in the slab's chunks: give them back whole.
    slab_.Release();
    return true;
  }
  // Close the gap: an entry further along the run moves back into the hole unless its home
  // lies cyclically after the hole, up to its own slot.
  for (std::size_t index = Next(hole); slots_[index] != 0; index = Next(index)) {
    const std::size_t home = Home(TableHash(KeyOf(slots_[index])));
    const bool stays =
        hole <= index ? (hole < home && home <= index) : (hole < home || home <= index);
    if (stays) continue;
    slots_[hole] = slots_[index];
    slots_[index] = 0;
    hole = index;
  }
  return true;
}

void CompactStringTable::Clear() {
  for (std::size_t i = 0; i < capacity_; ++i) {
    if (slots_[i] != 0) FreeEntry(slots_[i]);
  }
  slab_.Release();
  std::free(slots_);
  slots_ = nullptr;
  capacity_ = 0;
  size_ = 0;
}

}  // namespace platform
