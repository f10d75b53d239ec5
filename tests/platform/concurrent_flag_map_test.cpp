/*
 * Checks that a handle from ConcurrentFlagMap shares the flag of its entry: a later Set on the key
 * is visible through it, and it stays readable once the entry is gone.
 */
#include "platform/concurrent_flag_map.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(ConcurrentFlagMapTest, HandleSeesEverySetOfItsEntryUntilTheEntryIsRemoved) {
  platform::ConcurrentFlagMap map(4);
  EXPECT_FALSE(map.Find(std::string_view("c")).has_value());
  map.Set(std::string("c"), false);
  // Taken while the entry exists, so it refers to the stored flag and does not add another.
  const auto handle = map.Handle(std::string("c"));
  EXPECT_FALSE(handle->load());
  map.Set(std::string_view("c"), true);
  EXPECT_TRUE(handle->load());
  EXPECT_EQ(map.Find(std::string_view("c")), true);

  EXPECT_TRUE(map.Remove(std::string_view("c")));
  EXPECT_FALSE(map.Contains(std::string_view("c")));
  // A new entry under the same key is a new flag; the old handle keeps its last value.
  map.Set(std::string("c"), false);
  EXPECT_TRUE(handle->load());
  EXPECT_EQ(map.Find(std::string_view("c")), false);
  EXPECT_EQ(map.Size(), 1u);
  map.Clear();
  EXPECT_TRUE(map.Empty());
}

TEST(ConcurrentFlagMapTest, HandleOfAnAbsentKeyAddsItAsFalse) {
  platform::ConcurrentFlagMap map;
  const auto handle = map.Handle(std::string_view("new"));
  EXPECT_FALSE(handle->load());
  // Handle itself inserted the key; no Set was called.
  EXPECT_EQ(map.Find(std::string_view("new")), false);
}

}  // namespace
