#include "platform/entry_slab.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/compact_string_table.h"
#include "sanitized_build.h"

namespace {

using platform::EntrySlab;

// Bytes the allocator has handed out, from its heaps and as separate mappings.
std::size_t AllocatedBytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

struct Held {
  char* block;
  std::size_t bytes;
  char fill;
};

// Blocks of every size around the class and slab limits, allocated and freed in random order:
// each keeps its own bytes, so no two blocks overlap, whether carved, reused or from malloc.
TEST(EntrySlabTest, BlocksKeepTheirBytesThroughReuse) {
  const std::size_t sizes[] = {1, 2, 3, 4, 5, 7, 8, 9, 12, 13, 28, 100, 255, 256, 257, 1000};
  std::mt19937 random(7);
  EntrySlab slab;
  std::vector<Held> held;
  const auto check_and_free = [&](std::size_t at) {
    const Held h = held[at];
    for (std::size_t i = 0; i < h.bytes; ++i) ASSERT_EQ(h.block[i], h.fill) << h.bytes;
    slab.Free(h.block, h.bytes);
    held[at] = held.back();
    held.pop_back();
  };
  for (int step = 0; step < 20000; ++step) {
    if (!held.empty() && random() % 3 == 0) {
      check_and_free(random() % held.size());
      continue;
    }
    const std::size_t bytes = sizes[random() % std::size(sizes)];
    const char fill = static_cast<char>(random());
    char* block = slab.Allocate(bytes);
    std::memset(block, fill, bytes);
    held.push_back({block, bytes, fill});
  }
  while (!held.empty()) check_and_free(held.size() - 1);
}

// Deleted space is reused: a freed block is what the next block of its class gets.
TEST(EntrySlabTest, AFreedBlockIsReusedByItsClass) {
  EntrySlab slab;
  char* first = slab.Allocate(28);
  char* second = slab.Allocate(28);
  EXPECT_NE(first, second);
  slab.Free(first, 28);
  EXPECT_EQ(slab.Allocate(25), first);  // 25 to 28 bytes share a class.
  slab.Free(second, 28);
  EXPECT_NE(slab.Allocate(40), second);
  EXPECT_EQ(slab.Allocate(28), second);
}

TEST(EntrySlabTest, FitsInPlace) {
  EntrySlab slab;
  char* large = slab.Allocate(300);
  const std::size_t usable = malloc_usable_size(large);
  struct Case {
    std::size_t old_bytes;
    std::size_t new_bytes;
    bool fits;
  };
  const Case cases[] = {
      {28, 28, true},    {28, 25, true},    {28, 29, false},     {28, 24, false},
      {2, 8, true},  // Blocks hold at least a free-list link.
      {256, 257, false}, {300, 256, false}, {300, usable, true}, {300, usable + 1, false},
  };
  for (const Case& c : cases) {
    const char* block = c.old_bytes > EntrySlab::kMaxSlabBytes ? large : nullptr;
    EXPECT_EQ(EntrySlab::FitsInPlace(block, c.old_bytes, c.new_bytes), c.fits)
        << c.old_bytes << " -> " << c.new_bytes;
  }
  slab.Free(large, 300);
}

// A small string entry costs its own bytes and a share of the slot array, not an allocator
// header and rounding: counted by the allocator itself, so the figure does not depend on what
// else the process holds.
TEST(EntrySlabTest, SmallTableEntriesCostTheirBytesAndASlot) {
  if (testing_support::kSanitizedBuild)
    GTEST_SKIP() << "the sanitizers' allocators count differently";
  constexpr int kEntries = 100000;
  const std::string value(16, 'v');
  const std::size_t before = AllocatedBytes();
  platform::CompactStringTable table;
  for (int i = 0; i < kEntries; ++i) {
    const std::string key = "key:" + std::to_string(100000 + i);  // 10 bytes
    ASSERT_TRUE(table.Set(key, value, platform::TableHash(key)));
  }
  const double per_entry =
      static_cast<double>(AllocatedBytes() - before) / static_cast<double>(kEntries);
  std::cout << "[ figures  ] " << per_entry << " allocated bytes per entry\n";
  // 28 bytes of entry, and 8-byte slots at most 80 % and at least 53 % in use.
  EXPECT_LT(per_entry, 28 + 8 / 0.53 + 2);
}

}  // namespace
