/*
 * Builds the snapshot record by copying each text into mapped blocks and storing views of the
 * copies in flat vectors. A list or hash entry holds only a start index and a count into a shared
 * vector. Appends therefore go to the entry begun last, and one entry must be complete before the
 * next begins.
 */
#include "backup/pelorin_data.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

#include "platform/date_time.h"

namespace Pelorin {

TextArena::~TextArena() {
  for (const Block& block : blocks_) ::munmap(block.data, block.size);
}

char* TextArena::NewBlock(std::size_t size) {
  blocks_.reserve(blocks_.size() + 1);  // so that a failed push below cannot leak the mapping
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) throw std::bad_alloc();
  ::madvise(data, size, MADV_HUGEPAGE);  // only advice: refused, the block still works
  blocks_.push_back({static_cast<char*>(data), size});
  return static_cast<char*>(data);
}

std::string_view TextArena::Copy(std::string_view text) {
  // Empty text takes no arena space; its view has a null data pointer and size zero.
  if (text.empty()) return {};
  if (text.size() > left_) {
    // A text larger than a quarter block gets a block of its own; the current one stays in use.
    if (text.size() > kBlockSize / 4) {
      char* own = NewBlock(text.size());
      std::memcpy(own, text.data(), text.size());
      return {own, text.size()};
    }
    // The old block's tail is abandoned, at most 1 MiB: this text did not fit there and is no
    // larger than a quarter of 4 MiB.
    next_ = NewBlock(kBlockSize);
    left_ = kBlockSize;
  }
  std::memcpy(next_, text.data(), text.size());
  const std::string_view copy(next_, text.size());
  next_ += text.size();
  left_ -= text.size();
  return copy;
}

PelorinData::PelorinData() : CreatedAt(platform::UtcNowTicks()) {}

void PelorinData::AddString(std::string_view key, std::string_view value) {
  Strings.push_back({Texts.Copy(key), Texts.Copy(value)});
}

void PelorinData::AddList(std::string_view key, std::initializer_list<std::string_view> elements) {
  BeginList(key);
  for (std::string_view element : elements) AppendListElement(element);
}

void PelorinData::AddHash(std::string_view key, std::initializer_list<FieldValue> fields) {
  BeginHash(key);
  for (const auto& [field, value] : fields) AppendHashField(field, value);
}

void PelorinData::BeginList(std::string_view key) {
  // The start index is the current end of ListElements: after a first list of three elements, the
  // next starts at 3.
  Lists.push_back({Texts.Copy(key), ListElements.size(), 0});
}

void PelorinData::AppendListElement(std::string_view element) {
  ListElements.push_back(Texts.Copy(element));
  // Needs an earlier BeginList, since back() on an empty vector is undefined.
  ++Lists.back().count;
}

void PelorinData::BeginHash(std::string_view key) {
  Hashes.push_back({Texts.Copy(key), HashFields.size(), 0});
}

void PelorinData::AppendHashField(std::string_view field, std::string_view value) {
  // Repeated fields are not merged; each call adds a pair.
  HashFields.emplace_back(Texts.Copy(field), Texts.Copy(value));
  ++Hashes.back().count;
}

}  // namespace Pelorin
