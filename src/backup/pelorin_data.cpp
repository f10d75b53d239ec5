#include "backup/pelorin_data.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/date_time.h"
#include "platform/varint.h"

namespace Pelorin {

TextArena::~TextArena() {
  for (const Block& block : blocks_) ::munmap(block.data, block.size);
}

char* TextArena::NewBlock(std::size_t size) {
  blocks_.reserve(blocks_.size() + 1);  // so that a failed push below cannot leak the mapping
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) throw std::bad_alloc();
  if (size >= kBlockSize) ::madvise(data, size, MADV_HUGEPAGE);  // only advice: refused, it works
  blocks_.push_back({static_cast<char*>(data), size});
  return static_cast<char*>(data);
}

char* TextArena::Allocate(std::size_t size) {
  if (size > left_) {
    // A piece larger than a quarter block gets a block of its own; the current one stays in use.
    if (size > next_block_size_ / 4) return NewBlock(size);
    next_ = NewBlock(next_block_size_);
    left_ = next_block_size_;
    next_block_size_ = std::min(next_block_size_ * 2, kBlockSize);
  }
  char* piece = next_;
  next_ += size;
  left_ -= size;
  return piece;
}

std::string_view TextArena::Copy(std::string_view text) {
  if (text.empty()) return {};
  char* copy = Allocate(text.size());
  std::memcpy(copy, text.data(), text.size());
  return {copy, text.size()};
}

void EncodedStrings::Add(std::string_view key, std::string_view value) {
  const std::size_t size = platform::VarintSize(key.size()) + key.size() +
                           platform::VarintSize(value.size()) + value.size();
  char* entry = bytes_->Allocate(size);
  char* out = platform::EncodeVarint(entry, key.size());
  if (!key.empty()) std::memcpy(out, key.data(), key.size());
  out = platform::EncodeVarint(out + key.size(), value.size());
  if (!value.empty()) std::memcpy(out, value.data(), value.size());
  if (!runs_.empty() && runs_.back().data() + runs_.back().size() == entry) {
    runs_.back() = std::string_view(runs_.back().data(), runs_.back().size() + size);
  } else {
    runs_.emplace_back(entry, size);
  }
  ++count_;
}

void EncodedStrings::ForEach(
    absl::FunctionRef<void(std::string_view, std::string_view)> visit) const {
  for (const std::string_view run : runs_) {
    const char* in = run.data();
    const char* end = run.data() + run.size();
    while (in < end) {
      std::uint64_t key_size = 0;
      in = platform::DecodeVarint(in, key_size);
      const std::string_view key(in, key_size);
      std::uint64_t value_size = 0;
      in = platform::DecodeVarint(in + key_size, value_size);
      visit(key, std::string_view(in, value_size));
      in += value_size;
    }
  }
}

PelorinData::PelorinData() : CreatedAt(platform::UtcNowTicks()) {}

void PelorinData::AddString(std::string_view key, std::string_view value) {
  if (StringParts.empty()) StringParts.emplace_back();
  StringParts.back().Add(key, value);
}

std::size_t PelorinData::StringCount() const {
  std::size_t count = 0;
  for (const EncodedStrings& part : StringParts) count += part.size();
  return count;
}

void PelorinData::ForEachString(
    absl::FunctionRef<void(std::string_view, std::string_view)> visit) const {
  for (const EncodedStrings& part : StringParts) part.ForEach(visit);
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
