/*
 * Serves a small request from its class's free list, then from the rest of the class's newest
 * chunk, and only then from a new chunk. Free puts a block back on its class's list, while the
 * chunks of all classes hang on one list that Release walks.
 */
#include "platform/entry_slab.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace platform {
namespace {

// A chunk's blocks: a 32nd of what the class has carved so far, within these bounds, so
// that the unused tail of a class's newest chunk stays a small share of its blocks.
constexpr std::uint32_t kMinChunkBlocks = 8;
constexpr std::uint32_t kMaxChunkBlocks = 2048;
constexpr std::size_t kChunkHeader = sizeof(void*);

char* NextFree(const char* block) {
  char* next;
  // Blocks are aligned to 4 bytes only, so the link is copied bytewise, not read through a
  // pointer.
  std::memcpy(&next, block, sizeof next);
  return next;
}

void SetNextFree(char* block, char* next) { std::memcpy(block, &next, sizeof next); }

}  // namespace

char* EntrySlab::Allocate(std::size_t bytes) {
  if (bytes > kMaxSlabBytes) {
    void* block = std::malloc(bytes);
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<char*>(block);
  }
  const std::size_t index = ClassIndex(bytes);
  if (index >= class_count_) {
    auto grown = std::make_unique<SizeClass[]>(index + 1);
    std::copy(classes_.get(), classes_.get() + class_count_, grown.get());
    classes_ = std::move(grown);
    class_count_ = index + 1;
  }
  // Taken only after the growth above, which replaces the array and would leave an earlier
  // reference dangling.
  SizeClass& size_class = classes_[index];
  if (size_class.free_list != nullptr) {
    char* block = size_class.free_list;
    size_class.free_list = NextFree(block);
    return block;
  }
  return Carve(size_class, index);
}

char* EntrySlab::Carve(SizeClass& size_class, std::size_t index) {
  const std::size_t block_bytes = ClassBytes(index);
  if (size_class.bump_left == 0) {
    // With 640 blocks carved the next chunk gets 20; up to 287 carved it gets 8.
    const std::uint32_t blocks =
        std::clamp<std::uint32_t>(size_class.carved / 32, kMinChunkBlocks, kMaxChunkBlocks);
    void* chunk = std::malloc(kChunkHeader + blocks * block_bytes);
    if (chunk == nullptr) throw std::bad_alloc();
    std::memcpy(chunk, &chunks_, sizeof chunks_);
    chunks_ = chunk;
    size_class.bump = static_cast<char*>(chunk) + kChunkHeader;
    size_class.bump_left = blocks;
  }
  char* block = size_class.bump;
  size_class.bump += block_bytes;
  --size_class.bump_left;
  ++size_class.carved;
  return block;
}

void EntrySlab::Free(char* block, std::size_t bytes) noexcept {
  if (bytes > kMaxSlabBytes) {
    std::free(block);
    return;
  }
  // Needs no growth step: the Allocate that handed out the block already made classes_ cover this
  // class.
  SizeClass& size_class = classes_[ClassIndex(bytes)];
  SetNextFree(block, size_class.free_list);
  size_class.free_list = block;
}

bool EntrySlab::FitsInPlace(const char* block, std::size_t old_bytes, std::size_t new_bytes) {
  if (old_bytes > kMaxSlabBytes) {
    return new_bytes > kMaxSlabBytes && new_bytes <= malloc_usable_size(const_cast<char*>(block));
  }
  if (new_bytes > kMaxSlabBytes) return false;
  // Sizes 21 and 24 both give class 5, so they fit; 20 gives class 4.
  return ClassIndex(old_bytes) == ClassIndex(new_bytes);
}

void EntrySlab::Release() noexcept {
  while (chunks_ != nullptr) {
    void* next;
    std::memcpy(&next, chunks_, sizeof next);
    std::free(chunks_);
    chunks_ = next;
  }
  // The free lists and bump pointers lead into the chunks just freed, so they must go too.
  classes_.reset();
  class_count_ = 0;
}

}  // namespace platform
