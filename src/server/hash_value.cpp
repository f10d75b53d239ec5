#include "server/hash_value.h"

#include <absl/strings/string_view.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include "platform/varint.h"

#include "server/poller_work.h"

namespace Pelorin {
namespace {

// The packed form is a run of entries, each a field and then a value, each text
// preceded by its length as a varint.
char* EncodeText(char* out, std::string_view text) {
  out = platform::EncodeVarint(out, text.size());
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

std::size_t EncodedEntrySize(std::string_view field, std::string_view value) {
  return platform::VarintSize(field.size()) + field.size() + platform::VarintSize(value.size()) +
         value.size();
}

// Reads the text at `*offset` and moves the offset past it.
std::string_view DecodeText(const char* packed, std::size_t& offset) {
  std::uint64_t length = 0;
  const char* text = platform::DecodeVarint(packed + offset, length);
  offset = static_cast<std::size_t>(text - packed) + static_cast<std::size_t>(length);
  return std::string_view(text, static_cast<std::size_t>(length));
}

// The table accepts this view type for lookups, so no temporary std::string is built for the key.
absl::string_view AsLookup(std::string_view text) {
  return absl::string_view(text.data(), text.size());
}

}  // namespace

Hash::~Hash() {
  platform::WriterLock lock(mutex_);
  if (large_) {
    delete storage_.large;
  } else {
    delete[] storage_.packed;
  }
}

// The returned value view points into the packed block, so it is good only under the lock and
// until the next rewrite.
std::optional<Hash::PackedEntry> Hash::FindPacked(std::string_view field) const {
  std::size_t offset = 0;
  while (offset < packed_bytes_) {
    const std::size_t begin = offset;
    const std::string_view name = DecodeText(storage_.packed, offset);
    // Decoded even when the name differs, because the offset reaches the next entry only after
    // passing the value.
    const std::string_view value = DecodeText(storage_.packed, offset);
    if (name == field) return PackedEntry{begin, offset, value};
  }
  return std::nullopt;
}

// With begin and end both at packed_bytes_ this appends; with a null field it only cuts. The field
// count is left to the caller.
void Hash::RewritePacked(std::size_t begin, std::size_t end, const std::string_view* field,
                         std::string_view value) {
  const std::size_t inserted = field == nullptr ? 0 : EncodedEntrySize(*field, value);
  const std::size_t size = packed_bytes_ - (end - begin) + inserted;
  // Exactly sized: a small hash is rewritten on every write anyway, and slack
  // would be paid by every one of millions of keys.
  char* rewritten = size == 0 ? nullptr : new char[size];
  if (begin > 0) std::memcpy(rewritten, storage_.packed, begin);
  char* out = rewritten + begin;
  if (field != nullptr) out = EncodeText(EncodeText(out, *field), value);
  // Skipped when nothing follows the replaced range, as in an append. The old block is freed only
  // after this copy, since the tail comes from it.
  if (packed_bytes_ > end) std::memcpy(out, storage_.packed + end, packed_bytes_ - end);
  delete[] storage_.packed;
  storage_.packed = rewritten;
  packed_bytes_ = static_cast<std::uint32_t>(size);
}

// The packed block stays in place until every pair is copied, so a failed allocation leaves the
// hash as it was. The extra reserved slot is for the field whose write forced the conversion.
void Hash::ConvertToLarge() {
  auto large = std::make_unique<LargeMap>();
  large->reserve(packed_fields_ + 1);
  ForEachLocked([&](std::string_view field, std::string_view value) {
    large->emplace(std::string(field), std::string(value));
  });
  delete[] storage_.packed;
  storage_.large = large.release();
  packed_bytes_ = 0;
  packed_fields_ = 0;
  large_ = true;
}

void Hash::ShrinkLargeIfSparse() {
  LargeMap& large = *storage_.large;
  if (!ShouldShrink(large.size(), large.capacity())) return;
  LargeMap smaller;
  try {
    smaller.reserve(ShrunkReservation(large.size()));
  } catch (const std::bad_alloc&) {
    return;  // Keeping the larger table is correct, only less thrifty.
  }
  // The entries move over one by one into room already reserved: their strings change hands,
  // nothing is copied or allocated.
  for (auto it = large.begin(); it != large.end();) {
    auto next = std::next(it);
    smaller.insert(large.extract(it));
    it = next;
  }
  large.swap(smaller);
}

Hash::WriteResult Hash::Write(std::string_view field, std::string_view value) {
  PollerAwareWriterLock lock(mutex_);
  if (retired_) return WriteResult::kRetired;
  if (!large_) {
    const std::optional<PackedEntry> entry = FindPacked(field);
    const std::size_t old_entry_size = entry ? entry->end - entry->begin : 0;
    const std::size_t new_size = packed_bytes_ - old_entry_size + EncodedEntrySize(field, value);
    const std::size_t new_fields = packed_fields_ + (entry ? 0 : 1);
    if (new_size <= kMaxPackedBytes && new_fields <= kMaxPackedFields) {
      if (entry) {
        RewritePacked(entry->begin, entry->end, &field, value);
        return WriteResult::kOverwritten;
      }
      RewritePacked(packed_bytes_, packed_bytes_, &field, value);
      ++packed_fields_;
      return WriteResult::kAdded;
    }
    ConvertToLarge();
  }
  auto [it, added] = storage_.large->try_emplace(AsLookup(field), value);
  if (!added) it->second.assign(value.data(), value.size());
  return added ? WriteResult::kAdded : WriteResult::kOverwritten;
}

std::optional<std::string> Hash::Find(std::string_view field) const {
  PollerAwareReaderLock lock(mutex_);
  if (large_) {
    auto it = storage_.large->find(AsLookup(field));
    if (it == storage_.large->end()) return std::nullopt;
    return it->second;
  }
  const std::optional<PackedEntry> entry = FindPacked(field);
  if (!entry) return std::nullopt;
  return std::string(entry->value);
}

bool Hash::VisitValue(std::string_view field,
                      absl::FunctionRef<void(std::string_view)> visit) const {
  PollerAwareReaderLock lock(mutex_);
  if (large_) {
    auto it = storage_.large->find(AsLookup(field));
    if (it == storage_.large->end()) return false;
    visit(it->second);
    return true;
  }
  const std::optional<PackedEntry> entry = FindPacked(field);
  if (!entry) return false;
  visit(entry->value);
  return true;
}

bool Hash::Contains(std::string_view field) const {
  PollerAwareReaderLock lock(mutex_);
  if (large_) return storage_.large->contains(AsLookup(field));
  return FindPacked(field).has_value();
}

bool Hash::Remove(std::string_view field) {
  PollerAwareWriterLock lock(mutex_);
  if (large_) {
    if (storage_.large->erase(AsLookup(field)) == 0) return false;
    if (storage_.large->empty()) {
      // Back to the packed form, so that an emptied hash costs nothing beyond
      // its object.
      delete storage_.large;
      storage_.packed = nullptr;
      large_ = false;
      return true;
    }
    ShrinkLargeIfSparse();
    return true;
  }
  const std::optional<PackedEntry> entry = FindPacked(field);
  if (!entry) return false;
  RewritePacked(entry->begin, entry->end, nullptr, {});
  --packed_fields_;
  return true;
}

std::size_t Hash::Size() const {
  PollerAwareReaderLock lock(mutex_);
  return large_ ? storage_.large->size() : packed_fields_;
}

void Hash::ForEachLocked(absl::FunctionRef<void(std::string_view, std::string_view)> visit) const {
  if (large_) {
    for (const auto& [field, value] : *storage_.large) visit(field, value);
    return;
  }
  std::size_t offset = 0;
  while (offset < packed_bytes_) {
    const std::string_view field = DecodeText(storage_.packed, offset);
    const std::string_view value = DecodeText(storage_.packed, offset);
    visit(field, value);
  }
}

void Hash::ForEach(absl::FunctionRef<void(std::string_view, std::string_view)> visit) const {
  PollerAwareReaderLock lock(mutex_);
  ForEachLocked(visit);
}

std::vector<std::pair<std::string, std::string>> Hash::SnapshotItems() const {
  std::vector<std::pair<std::string, std::string>> items;
  PollerAwareReaderLock lock(mutex_);
  items.reserve(large_ ? storage_.large->size() : packed_fields_);
  ForEachLocked([&](std::string_view field, std::string_view value) {
    items.emplace_back(std::string(field), std::string(value));
  });
  return items;
}

std::size_t Hash::TEST_TableCapacity() const {
  platform::ReaderLock lock(mutex_);
  return large_ ? storage_.large->capacity() : 0;
}

bool Hash::RetireIfEmpty() {
  // Called under the store's lock, after the remover's change: it waits wherever it runs.
  platform::WriterLock lock(mutex_);
  // A table is never empty here, since Remove turns an emptied one back to packed, so large_ alone
  // means there are fields. Retiring twice returns true again.
  if (!retired_ && (large_ || packed_fields_ != 0)) return false;
  retired_ = true;
  return true;
}

}  // namespace Pelorin
