#include "platform/compact_string_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using platform::CompactStringTable;
using platform::TableHash;

std::string Key(unsigned n) {
  std::string key = "key:";
  key.append(std::to_string(n));
  return key;
}

// Every entry once, as ForEach sees them.
std::map<std::string, std::string> Contents(const CompactStringTable& table) {
  std::map<std::string, std::string> contents;
  table.ForEach([&](std::string_view key, std::string_view value) {
    EXPECT_TRUE(contents.emplace(key, value).second) << "listed twice: " << key;
  });
  return contents;
}

// A large table grows without moving all its entries at once: the insert that passes the
// growth point leaves most of them where they were, and later writes move them.
TEST(CompactStringTableTest, ALargeTableGrowsStepByStep) {
  CompactStringTable table;
  unsigned n = 0;
  bool seen = false;
  for (; n < 200000 && !seen; ++n) {
    table.Set(Key(n), "v", TableHash(Key(n)));
    seen = table.TEST_GrowthUnderWay();
  }
  ASSERT_TRUE(seen) << "no growth moved its entries step by step";
  // Until it is done, every key is found, in whichever slots it is.
  int writes = 0;
  while (table.TEST_GrowthUnderWay()) {
    for (unsigned i = 0; i < n; i += 97) {
      ASSERT_TRUE(table.Contains(Key(i), TableHash(Key(i)))) << i << " after " << writes;
    }
    table.Set(Key(n), "v", TableHash(Key(n)));
    ++n;
    ++writes;
  }
  EXPECT_GT(writes, 10);
  EXPECT_EQ(table.size(), n);
  EXPECT_EQ(Contents(table).size(), n);
}

// Random sets, replacements and removals against std::map, over sizes at which growths run
// step by step: whatever a growth has moved or not, each key is found once with its value.
TEST(CompactStringTableTest, BehavesLikeAMapWhileGrowing) {
  std::mt19937 random(99);
  CompactStringTable table;
  std::map<std::string, std::string> model;
  int growing_checks = 0;
  for (int step = 0; step < 300000; ++step) {
    const std::string key = Key(random() % 60000);
    const std::uint64_t hash = TableHash(key);
    const int op = static_cast<int>(random() % 10);
    if (op < 6) {
      const std::string value(random() % 40, static_cast<char>('a' + random() % 26));
      EXPECT_EQ(table.Set(key, value, hash), model.count(key) == 0);
      model[key] = value;
    } else if (op < 7) {
      const std::string value(3, 'r');
      const auto it = model.find(key);
      EXPECT_EQ(table.Replace(key, value, hash), it != model.end());
      if (it != model.end()) it->second = value;
    } else {
      EXPECT_EQ(table.Remove(key, hash), model.erase(key) == 1);
    }
    ASSERT_EQ(table.size(), model.size());
    if (step % 20011 == 0 || (table.TEST_GrowthUnderWay() && step % 1009 == 0)) {
      if (table.TEST_GrowthUnderWay()) ++growing_checks;
      for (const auto& [stored_key, value] : model) {
        std::string_view found;
        ASSERT_TRUE(table.Find(stored_key, TableHash(stored_key), found)) << stored_key;
        ASSERT_EQ(found, value);
      }
      ASSERT_EQ(Contents(table), model);
    }
  }
  EXPECT_GT(growing_checks, 0);
  // Emptied, also while a growth may be under way.
  for (const auto& [key, value] : model) ASSERT_TRUE(table.Remove(key, TableHash(key)));
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(table.TEST_GrowthUnderWay());
}

// A table given room first fills up to that size without growing, and keeps what it held.
TEST(CompactStringTableTest, ReserveMakesRoomAtOnce) {
  constexpr unsigned kCount = 50000;
  CompactStringTable table;
  for (unsigned n = 0; n < 100; ++n) table.Set(Key(n), "early", TableHash(Key(n)));
  table.Reserve(kCount);
  table.Reserve(10);  // Never shrinks.
  for (unsigned n = 100; n < kCount; ++n) {
    table.Set(Key(n), "v", TableHash(Key(n)));
    ASSERT_FALSE(table.TEST_GrowthUnderWay()) << n;
  }
  std::string_view value;
  ASSERT_TRUE(table.Find(Key(7), TableHash(Key(7)), value));
  EXPECT_EQ(value, "early");
  EXPECT_EQ(Contents(table).size(), kCount);
}

}  // namespace
