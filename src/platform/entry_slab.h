// Storage for the small variable-size blocks of one owner (the entries of one table), without a
// header per block.
//
// A general-purpose allocator spends 8 bytes of header on every block and rounds it up to 16
// bytes; for entries of 20 to 40 bytes that is a third of the memory. Here blocks up to
// kMaxSlabBytes are carved from chunks shared by blocks of the same size class (sizes rounded
// up to kGranularity), and the owner says how large a block is when it frees it, so no block
// needs a header. A freed block goes on its class's free list and is the next one that class
// hands out: deleted space is reused by later blocks of the same class, and everything goes
// back to the system at Release (the owner calls it when it holds no block any more). Larger
// blocks come from malloc.
//
// Blocks are aligned to kGranularity bytes only.
//
// Thread-safety: none; a slab is used under its owner's lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

class EntrySlab {
 public:
  static constexpr std::size_t kGranularity = 4;
  static constexpr std::size_t kMaxSlabBytes = 256;

  EntrySlab() = default;
  ~EntrySlab() { Release(); }
  EntrySlab(const EntrySlab&) = delete;
  EntrySlab& operator=(const EntrySlab&) = delete;

  // A block of at least `bytes` (>= 1) bytes. Throws std::bad_alloc.
  char* Allocate(std::size_t bytes);
  // Gives back a block that Allocate(`bytes`) returned; `bytes` must be what was asked for
  // then, or any size that lands in the same class (see FitsInPlace).
  void Free(char* block, std::size_t bytes) noexcept;

  // Whether the block that Allocate(`old_bytes`) returned may hold `new_bytes` instead, so that
  // it is then freed as a block of `new_bytes`.
  static bool FitsInPlace(const char* block, std::size_t old_bytes, std::size_t new_bytes);

  // Frees every chunk. Every block the slab handed out and that is still in use becomes
  // invalid; blocks from malloc are not affected (their owner frees them).
  void Release() noexcept;

 private:
  struct SizeClass {
    char* free_list = nullptr;  // Freed blocks, each holding the address of the next.
    char* bump = nullptr;       // Uncarved room in the newest chunk.
    std::uint32_t bump_left = 0;
    std::uint32_t carved = 0;  // Blocks carved so far, to size the next chunk.
  };

  // The class of a block of `bytes` (1 to kMaxSlabBytes). A free block holds the free list's
  // link, so blocks smaller than a link come from the smallest class that holds one.
  static std::size_t ClassIndex(std::size_t bytes) {
    return (std::max(bytes, sizeof(char*)) - 1) / kGranularity;
  }
  static std::size_t ClassBytes(std::size_t index) { return (index + 1) * kGranularity; }
  char* Carve(SizeClass& size_class, std::size_t index);

  // One entry per class up to the largest class used so far.
  std::unique_ptr<SizeClass[]> classes_;
  std::size_t class_count_ = 0;
  // The chunks, linked through their first word.
  void* chunks_ = nullptr;
};

}  // namespace platform
