#include "server/hash_value.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using Pelorin::Hash;

std::map<std::string, std::string> Contents(const Hash& hash) {
  std::map<std::string, std::string> contents;
  for (auto& [field, value] : hash.SnapshotItems()) {
    EXPECT_TRUE(contents.emplace(field, value).second) << "field listed twice: " << field;
  }
  return contents;
}

// Random writes and removals against std::map as the model. Field counts and
// value sizes move the hash between its packed and its table form in both
// directions.
TEST(HashValueTest, BehavesLikeAMap) {
  std::mt19937 random(777);
  std::vector<std::string> fields;
  for (char c = 'A'; c < 'A' + 40; ++c) fields.emplace_back(2, c);
  Hash hash;
  std::map<std::string, std::string> model;
  for (int step = 0; step < 20000; ++step) {
    const std::string& field = fields[random() % fields.size()];
    if (random() % 3 != 0) {
      const std::string value(random() % 3 == 0 ? random() % 300 : random() % 8, 'v');
      const bool added = model.insert_or_assign(field, value).second;
      EXPECT_EQ(hash.Write(field, value),
                added ? Hash::WriteResult::kAdded : Hash::WriteResult::kOverwritten);
    } else {
      EXPECT_EQ(hash.Remove(field), model.erase(field) == 1);
    }
    ASSERT_EQ(hash.Size(), model.size());
    const std::string& probe = fields[random() % fields.size()];
    const auto it = model.find(probe);
    ASSERT_EQ(hash.Contains(probe), it != model.end());
    if (it != model.end()) {
      ASSERT_EQ(hash.Find(probe), it->second);
    }
    if (step % 101 == 0) {
      ASSERT_EQ(Contents(hash), model);
    }
  }
}

TEST(HashValueTest, FieldsAndValuesMayBeEmptyOrLong) {
  Hash hash;
  const std::string long_text(100000, 'x');
  EXPECT_EQ(hash.Write("", ""), Hash::WriteResult::kAdded);
  EXPECT_EQ(hash.Write(long_text, "v"), Hash::WriteResult::kAdded);
  EXPECT_EQ(hash.Write("f", long_text), Hash::WriteResult::kAdded);
  EXPECT_EQ(hash.Find(""), "");
  EXPECT_EQ(hash.Find(long_text), "v");
  EXPECT_EQ(hash.Find("f"), long_text);
  EXPECT_FALSE(hash.Find("F").has_value());
}

TEST(HashValueTest, RetiresOnlyWhenEmptyAndThenRefusesWrites) {
  Hash hash;
  hash.Set("f", "v");
  EXPECT_FALSE(hash.RetireIfEmpty());
  EXPECT_EQ(hash.Write("g", "w"), Hash::WriteResult::kAdded);
  EXPECT_TRUE(hash.Remove("f"));
  EXPECT_TRUE(hash.Remove("g"));
  EXPECT_TRUE(hash.RetireIfEmpty());
  EXPECT_EQ(hash.Write("f", "v"), Hash::WriteResult::kRetired);
  EXPECT_TRUE(hash.Empty());
}

// Removing most fields of a large hash shrinks its table, keeps every remaining field, and
// leaves the table about half full: neither the next few removals nor the next few writes
// rebuild it again.
TEST(HashValueTest, RemovalsShrinkALargeTable) {
  constexpr int kFields = 100000;
  Hash hash;
  for (int i = 0; i < kFields; ++i) hash.Set("field" + std::to_string(i), std::to_string(i));
  const std::size_t full = hash.TEST_TableCapacity();
  ASSERT_GE(full, static_cast<std::size_t>(kFields));

  int rebuilds = 0;
  std::size_t capacity = full;
  for (int i = 100; i < kFields; ++i) {
    ASSERT_TRUE(hash.Remove("field" + std::to_string(i)));
    const std::size_t now = hash.TEST_TableCapacity();
    if (now != capacity) {
      ++rebuilds;
      const double load = static_cast<double>(hash.Size()) / static_cast<double>(now);
      EXPECT_GT(load, 0.25) << hash.Size() << " fields in " << now;
      EXPECT_LT(load, 0.6) << hash.Size() << " fields in " << now;
    }
    capacity = now;
    EXPECT_FALSE(Hash::ShouldShrink(hash.Size(), now)) << hash.Size() << " in " << now;
  }
  EXPECT_LT(capacity, full / 64);
  // About one rebuild per halving, never one per removal.
  EXPECT_LE(rebuilds, 20);
  ASSERT_EQ(hash.Size(), 100u);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(hash.Find("field" + std::to_string(i)), std::to_string(i));

  // Back and forth at the point where it last shrank: no rebuild at all.
  for (int round = 0; round < 1000; ++round) {
    hash.Set("extra", "x");
    ASSERT_TRUE(hash.Remove("extra"));
  }
  EXPECT_EQ(hash.TEST_TableCapacity(), capacity);
}

}  // namespace
