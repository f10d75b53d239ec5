#include "platform/compact_string_table.h"

#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/varint.h"

namespace platform {
namespace {

// Bits of a slot: the entry's address below, hash bits above.
constexpr int kAddressBits = 48;
constexpr std::uint64_t kAddressMask = (std::uint64_t{1} << kAddressBits) - 1;

constexpr std::size_t kFirstCapacity = 8;

// A table grows in one step while it is small. A larger one moves its entries to the grown
// slots a few at a time, with each later write: moving tens of thousands of entries at once
// would hold the table's lock, and every writer and reader of the table, for milliseconds.
constexpr std::size_t kMaxCapacityGrownAtOnce = 1024;
// Old slots looked at per write while a growth is under way: a few microseconds of work. Three
// or more per insert would empty the old slots before the grown ones reach their own growth
// point (from 53 % to 80 % full takes 40 % of the old capacity in inserts); more keep the time
// in which lookups look in both short, and larger batches fetch their entries together.
constexpr std::size_t kSlotsMovedPerWrite = 32;

// Hash bits kept in a slot. Bits 16 to 31 of the hash: the home slot comes from the top half and
// an owner's stripe choice from the low bits.
std::uint64_t TagOf(std::uint64_t hash) { return (hash >> 16) & 0xFFFF; }

std::uint64_t TagOfSlot(std::uint64_t slot) { return slot >> kAddressBits; }

const char* EntryOf(std::uint64_t slot) {
  return reinterpret_cast<const char*>(slot & kAddressMask);
}

std::size_t EntrySize(std::size_t key_size, std::size_t value_size) {
  return VarintSize(key_size) + VarintSize(value_size) + key_size + value_size;
}

// Writes the entry into `block`, which holds at least EntrySize bytes. The key may already sit
// in the block (a value rewritten in place), so it is moved rather than copied.
void WriteEntry(char* block, std::string_view key, std::string_view value) {
  char header[2 * kMaxVarint64Bytes];
  char* end = EncodeVarint(EncodeVarint(header, key.size()), value.size());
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
  DecodeVarint(DecodeVarint(EntryOf(slot), key_size), value_size);
  return EntrySize(key_size, value_size);
}

std::string_view KeyOf(std::uint64_t slot) {
  std::size_t key_size = 0;
  std::size_t value_size = 0;
  const char* key = DecodeVarint(DecodeVarint(EntryOf(slot), key_size), value_size);
  return std::string_view(key, key_size);
}

// Zeroed slots for `capacity` entries, already writable. Fresh memory from the system reads as
// zero and becomes the process's own page by page on the first write; the lookups that read a
// grown table's slots before inserts write them would turn each such write into a fault that
// also flushes every other processor's mappings, while the table's lock is held. Asking for the
// pages up front costs one pass over them in the kernel instead.
std::uint64_t* NewSlotWords(std::size_t capacity) {
  auto* words = static_cast<std::uint64_t*>(std::calloc(capacity, sizeof(std::uint64_t)));
  if (words == nullptr) throw std::bad_alloc();
  constexpr std::uintptr_t kPage = 4096;
  const auto begin = (reinterpret_cast<std::uintptr_t>(words) + kPage - 1) & ~(kPage - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(words + capacity) & ~(kPage - 1);
  // Only a hint: a kernel without it refuses, and the pages then come one fault at a time.
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
  return words;
}

}  // namespace

std::uint64_t TableHash(std::string_view key) {
  const std::uint64_t hash =
      absl::Hash<absl::string_view>{}(absl::string_view(key.data(), key.size()));
  // An odd multiplier spreads every input bit into the high bits that pick the home slot.
  return hash * 0x9E3779B97F4A7C15ULL;
}

std::size_t CompactStringTable::Slots::Home(std::uint64_t hash) const {
  // The top 32 bits scaled to the capacity, which need not be a power of two.
  return static_cast<std::size_t>(((hash >> 32) * capacity) >> 32);
}

std::size_t CompactStringTable::Slots::Probe(std::string_view key, std::uint64_t hash) const {
  const std::uint64_t tag = TagOf(hash);
  std::size_t index = Home(hash);
  while (true) {
    const std::uint64_t slot = words[index];
    if (slot == 0) return index;
    if (TagOfSlot(slot) == tag && KeyOf(slot) == key) return index;
    index = Next(index);
  }
}

std::uint64_t* CompactStringTable::Slots::Find(std::string_view key, std::uint64_t hash) const {
  if (capacity == 0) return nullptr;
  std::uint64_t* slot = &words[Probe(key, hash)];
  return *slot == 0 ? nullptr : slot;
}

void CompactStringTable::Slots::Place(std::uint64_t slot) {
  std::size_t index = Home(TableHash(KeyOf(slot)));
  while (words[index] != 0) index = Next(index);
  words[index] = slot;
}

void CompactStringTable::Slots::Vacate(std::size_t hole) {
  words[hole] = 0;
  // Close the gap: an entry further along the run moves back into the hole unless its home
  // lies cyclically after the hole, up to its own slot.
  for (std::size_t index = Next(hole); words[index] != 0; index = Next(index)) {
    const std::size_t home = Home(TableHash(KeyOf(words[index])));
    const bool stays =
        hole <= index ? (hole < home && home <= index) : (hole < home || home <= index);
    if (stays) continue;
    words[hole] = words[index];
    words[index] = 0;
    hole = index;
  }
}

CompactStringTable::~CompactStringTable() { Clear(); }

void CompactStringTable::PublishSlots() {
  published_words_.store(reinterpret_cast<std::uintptr_t>(slots_.words), std::memory_order_relaxed);
  published_capacity_.store(slots_.capacity, std::memory_order_relaxed);
}

void CompactStringTable::PrefetchSlot(std::uint64_t hash) const {
  // The two may come from different changes of the slots; the address is then off, which only
  // wastes the hint, since a prefetch never faults.
  const std::uintptr_t words = published_words_.load(std::memory_order_relaxed);
  const Slots published{nullptr, published_capacity_.load(std::memory_order_relaxed)};
  if (words == 0 || published.capacity == 0) return;
  __builtin_prefetch(
      reinterpret_cast<const void*>(words + published.Home(hash) * sizeof(std::uint64_t)));
}

void CompactStringTable::PrefetchEntry(std::uint64_t hash) const {
  if (slots_.capacity == 0) return;
  const std::uint64_t slot = slots_.words[slots_.Home(hash)];
  if (slot != 0 && TagOfSlot(slot) == TagOf(hash)) {
    // A small entry may still cross into the next cache line.
    __builtin_prefetch(EntryOf(slot));
    __builtin_prefetch(EntryOf(slot) + 32);
  }
}

void CompactStringTable::FreeEntry(std::uint64_t slot) {
  slab_.Free(const_cast<char*>(EntryOf(slot)), StoredSize(slot));
}

void CompactStringTable::Decode(std::uint64_t slot, std::string_view& key,
                                std::string_view& value) {
  std::size_t key_size = 0;
  std::size_t value_size = 0;
  const char* bytes = DecodeVarint(DecodeVarint(EntryOf(slot), key_size), value_size);
  key = std::string_view(bytes, key_size);
  value = std::string_view(bytes + key_size, value_size);
}

std::uint64_t* CompactStringTable::FindSlot(std::string_view key, std::uint64_t hash) const {
  if (size_ == 0) return nullptr;
  std::uint64_t* slot = slots_.Find(key, hash);
  if (slot == nullptr && old_.words != nullptr) slot = old_.Find(key, hash);
  return slot;
}

bool CompactStringTable::Find(std::string_view key, std::uint64_t hash,
                              std::string_view& value) const {
  const std::uint64_t* slot = FindSlot(key, hash);
  if (slot == nullptr) return false;
  std::string_view stored_key;
  Decode(*slot, stored_key, value);
  return true;
}

bool CompactStringTable::Contains(std::string_view key, std::uint64_t hash) const {
  return FindSlot(key, hash) != nullptr;
}

void CompactStringTable::MoveSomeOldSlots() {
  if (old_.words == nullptr) return;
  // Stop only where the next old slot is empty: the old slots moved so far then form whole
  // runs, so no entry left behind is probed for through a slot that was emptied by the move.
  std::size_t budget = kSlotsMovedPerWrite;
  const auto more = [&] { return old_left_ > 0 && (budget > 0 || old_.words[old_cursor_] != 0); };
  while (more()) {
    // Entries are read for their hash and their new slots for a free one; most of both are
    // cache misses when the table is large. Taken a batch at a time, each step fetches all it
    // needs at once instead of waiting on one miss after the other.
    constexpr std::size_t kBatch = 32;
    std::uint64_t batch[kBatch];
    std::size_t homes[kBatch];
    std::size_t taken = 0;
    while (taken < kBatch && more()) {
      const std::uint64_t slot = old_.words[old_cursor_];
      if (slot != 0) {
        __builtin_prefetch(EntryOf(slot));
        batch[taken++] = slot;
        old_.words[old_cursor_] = 0;
      }
      old_cursor_ = old_.Next(old_cursor_);
      --old_left_;
      if (budget > 0) --budget;
    }
    for (std::size_t i = 0; i < taken; ++i) {
      homes[i] = slots_.Home(TableHash(KeyOf(batch[i])));
      __builtin_prefetch(&slots_.words[homes[i]], 1);
    }
    for (std::size_t i = 0; i < taken; ++i) {
      std::size_t index = homes[i];
      while (slots_.words[index] != 0) index = slots_.Next(index);
      slots_.words[index] = batch[i];
    }
  }
  if (old_left_ == 0) {
    std::free(old_.words);
    old_ = Slots{};
  }
}

void CompactStringTable::Grow() {
  // A growth still under way is finished first; with kSlotsMovedPerWrite it always is by now.
  while (old_.words != nullptr) MoveSomeOldSlots();
  const std::size_t old_capacity = slots_.capacity;
  const std::size_t new_capacity =
      old_capacity < kFirstCapacity ? kFirstCapacity : old_capacity + old_capacity / 2;
  std::uint64_t* new_words = NewSlotWords(new_capacity);
  const Slots old = slots_;
  slots_ = Slots{new_words, new_capacity};
  PublishSlots();
  if (old_capacity <= kMaxCapacityGrownAtOnce) {
    for (std::size_t i = 0; i < old_capacity; ++i) {
      if (old.words[i] != 0) slots_.Place(old.words[i]);
    }
    std::free(old.words);
    return;
  }
  // The old slots are emptied from an empty one on (there is one: they are at most 80 % full),
  // so that the moves begin at the start of a run.
  old_ = old;
  old_cursor_ = 0;
  while (old_.words[old_cursor_] != 0) ++old_cursor_;
  old_left_ = old_capacity;
}

void CompactStringTable::Reserve(std::size_t count) {
  // Room for `count` entries while at most 80 % of the slots are used.
  const std::size_t needed = count + (count + 3) / 4;
  if (needed <= slots_.capacity) return;
  while (old_.words != nullptr) MoveSomeOldSlots();
  std::uint64_t* new_words = NewSlotWords(needed);
  const Slots old = slots_;
  slots_ = Slots{new_words, needed};
  PublishSlots();
  for (std::size_t i = 0; i < old.capacity; ++i) {
    if (old.words[i] != 0) slots_.Place(old.words[i]);
  }
  std::free(old.words);
}

void CompactStringTable::Insert(std::size_t index, std::string_view key, std::string_view value,
                                std::uint64_t hash) {
  // Growing and moving old entries change the slots, so the free slot is looked for again.
  const bool grows = (size_ + 1) * 5 > slots_.capacity * 4;
  if (grows) Grow();
  if (grows || old_.words != nullptr) {
    MoveSomeOldSlots();
    index = slots_.Probe(key, hash);
  }
  slots_.words[index] =
      (TagOf(hash) << kAddressBits) | reinterpret_cast<std::uint64_t>(NewEntry(slab_, key, value));
  ++size_;
}

void CompactStringTable::ReplaceAt(std::uint64_t* slot_word, std::string_view value) {
  const std::uint64_t slot = *slot_word;
  char* block = const_cast<char*>(EntryOf(slot));
  const std::string_view key = KeyOf(slot);
  const std::size_t old_size = StoredSize(slot);
  if (EntrySlab::FitsInPlace(block, old_size, EntrySize(key.size(), value.size()))) {
    WriteEntry(block, key, value);
    return;
  }
  char* entry = NewEntry(slab_, key, value);
  *slot_word = (slot & ~kAddressMask) | reinterpret_cast<std::uint64_t>(entry);
  slab_.Free(block, old_size);
}

std::uint64_t* CompactStringTable::FindSlot(std::string_view key, std::uint64_t hash,
                                            std::size_t& free_index) const {
  free_index = 0;
  if (slots_.capacity == 0) return nullptr;
  free_index = slots_.Probe(key, hash);
  if (slots_.words[free_index] != 0) return &slots_.words[free_index];
  return old_.words == nullptr ? nullptr : old_.Find(key, hash);
}

bool CompactStringTable::Set(std::string_view key, std::string_view value, std::uint64_t hash) {
  std::size_t free_index;
  std::uint64_t* slot = FindSlot(key, hash, free_index);
  if (slot != nullptr) {
    ReplaceAt(slot, value);
    return false;
  }
  Insert(free_index, key, value, hash);
  return true;
}

bool CompactStringTable::TryAdd(std::string_view key, std::string_view value, std::uint64_t hash) {
  std::size_t free_index;
  if (FindSlot(key, hash, free_index) != nullptr) return false;
  Insert(free_index, key, value, hash);
  return true;
}

bool CompactStringTable::Replace(std::string_view key, std::string_view value, std::uint64_t hash) {
  std::uint64_t* slot = FindSlot(key, hash);
  if (slot == nullptr) return false;
  ReplaceAt(slot, value);
  return true;
}

bool CompactStringTable::Remove(std::string_view key, std::uint64_t hash) {
  std::uint64_t* slot = FindSlot(key, hash);
  if (slot == nullptr) return false;
  FreeEntry(*slot);
  Slots& owner = slot >= slots_.words && slot < slots_.words + slots_.capacity ? slots_ : old_;
  owner.Vacate(static_cast<std::size_t>(slot - owner.words));
  if (--size_ == 0) {
    // Nothing is left in the slab's chunks or the old slots: give them back whole.
    slab_.Release();
    std::free(old_.words);
    old_ = Slots{};
    old_left_ = 0;
    return true;
  }
  MoveSomeOldSlots();
  return true;
}

void CompactStringTable::Clear() {
  for (const Slots* slots : {&slots_, &old_}) {
    for (std::size_t i = 0; i < slots->capacity; ++i) {
      if (slots->words[i] != 0) FreeEntry(slots->words[i]);
    }
    std::free(slots->words);
  }
  slab_.Release();
  slots_ = Slots{};
  PublishSlots();
  old_ = Slots{};
  old_left_ = 0;
  size_ = 0;
}

}  // namespace platform
