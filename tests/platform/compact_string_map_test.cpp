/*
 * Drives CompactStringMap through its public calls, going from single operations to value lengths,
 * random removals, reservations, callback types and concurrent threads. Each test builds its own
 * map, so nothing carries over between tests. Expected results come either from a std::map that
 * receives the same changes or from a value that can be recomputed from the key, so a lost, stale
 * or mixed-up entry shows up as a mismatch and not just as a wrong count.
 */
#include "platform/compact_string_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::CompactStringMap;

std::string NumberedKey(unsigned number) {
  std::string key = "k";
  key.append(std::to_string(number));
  return key;
}

TEST(CompactStringMapTest, BasicOperations) {
  CompactStringMap map(4);
  EXPECT_FALSE(map.Find("a").has_value());
  // Replace on an absent key must report false and also leave the key absent, which the Contains
  // check after it confirms.
  EXPECT_FALSE(map.Replace("a", "0"));
  EXPECT_FALSE(map.Contains("a"));
  map.Set("a", "1");
  // Find returns an optional, so comparing it with a plain value also fails when the key is
  // missing.
  EXPECT_EQ(map.Find("a"), "1");
  map.Set("a", "2");
  EXPECT_EQ(map.Find("a"), "2");
  EXPECT_TRUE(map.Replace("a", "22"));
  EXPECT_EQ(map.Find("a"), "22");
  EXPECT_FALSE(map.TryAdd("a", "3"));
  EXPECT_TRUE(map.TryAdd("b", "3"));
  EXPECT_EQ(map.Size(), 2u);
  EXPECT_TRUE(map.Remove("a"));
  EXPECT_FALSE(map.Remove("a"));
  EXPECT_EQ(map.SnapshotKeys(), std::vector<std::string>{"b"});
  map.Clear();
  EXPECT_TRUE(map.Empty());
}

// Keys and values of every length class the entry layout distinguishes: empty, binary, around
// the one-byte length limit of 127, and large; each value replaced by shorter and longer ones
// so that the block is rewritten in place, moved, and its length header changes size.
TEST(CompactStringMapTest, KeepsEveryByteAcrossLengthsAndReplacements) {
  // The explicit length 3 keeps the zero bytes; without it the string would end at the first one
  // and duplicate the empty text, leaving seven distinct keys instead of eight.
  const std::vector<std::string> texts = {
      "",
      std::string("\0x\0", 3),
      "v",
      std::string(15, 'a'),
      std::string(127, 'b'),
      std::string(128, 'c'),
      std::string(300, 'd'),
      std::string(20000, 'e'),
  };
  // One map serves all 8 x 8 x 8 rounds. Only the first Set of a key adds it; each later one
  // overwrites the value left by the preceding Replace, so Set goes through the length changes as
  // well.
  CompactStringMap map;
  for (const std::string& key : texts) {
    for (const std::string& first : texts) {
      for (const std::string& second : texts) {
        map.Set(key, first);
        ASSERT_EQ(map.Find(key), first);
        ASSERT_TRUE(map.Replace(key, second));
        ASSERT_EQ(map.Find(key), second)
            << key.size() << " " << first.size() << "->" << second.size();
        std::string visited;
        ASSERT_TRUE(map.Visit(key, [&visited](std::string_view value) { visited = value; }));
        ASSERT_EQ(visited, second);
      }
    }
  }
  // The 512 rounds used eight distinct keys, so any overwrite that added a second entry would make
  // this count too high.
  EXPECT_EQ(map.Size(), texts.size());
}

// Removal closes gaps by shifting entries back; a wrong shift loses keys that probed past the
// removed one. Random removals and re-additions against a reference map, through several
// growths, over a single table.
TEST(CompactStringMapTest, RandomRemovalsKeepEveryOtherKeyReachable) {
  CompactStringMap map(1);
  std::map<std::string, std::string> reference;
  // The fixed seed repeats the same sequence on every run, so a failure can be reproduced.
  std::mt19937 random(7);
  for (int step = 0; step < 60000; ++step) {
    // 60000 steps over 5000 keys touch each key about twelve times, a third of them removals, so
    // keys are regularly removed and added again.
    const std::string key = NumberedKey(random() % 5000);
    if (random() % 3 == 0) {
      EXPECT_EQ(map.Remove(key), reference.erase(key) == 1);
    } else {
      // The step number makes every written value unique, so a leftover from an earlier Set of the
      // same key cannot pass as the current one.
      const std::string value = std::to_string(step);
      map.Set(key, value);
      reference[key] = value;
    }
  }
  ASSERT_EQ(map.Size(), reference.size());
  for (const auto& [key, value] : reference) ASSERT_EQ(map.Find(key), value) << key;
  std::map<std::string, std::string> visited;
  map.ForEach([&visited](std::string_view key, std::string_view value) {
    visited.emplace(std::string(key), std::string(value));
  });
  EXPECT_EQ(visited, reference);
  // Walks the whole key range, not just the reference, so that removed keys are also checked to be
  // gone.
  for (unsigned i = 0; i < 5000; ++i) {
    const std::string key = NumberedKey(i);
    EXPECT_EQ(map.Contains(key), reference.count(key) == 1);
  }
}

TEST(CompactStringMapTest, ReservingKeepsEveryEntryAndTheMapGrowsPastIt) {
  struct Case {
    std::size_t stripes;
    unsigned before;   // entries already there
    std::size_t room;  // reserved
    unsigned after;    // entries in the end, beyond the reservation where larger
  };
  // The second case holds 300 entries, reserves 5000 and ends at 6000, which is 1000 past the
  // reservation. The third reserves 2 while 1000 entries are present, and the last reserves
  // nothing on an empty map; neither may lose an entry.
  const Case cases[] = {{1, 0, 1000, 1000},
                        {1, 300, 5000, 6000},
                        {4, 1000, 2, 1500},
                        {8, 10, 100000, 20000},
                        {3, 0, 0, 50}};
  for (const Case& c : cases) {
    CompactStringMap map(c.stripes);
    for (unsigned i = 0; i < c.before; ++i) map.Set(NumberedKey(i), std::to_string(i));
    map.Reserve(c.room);
    for (unsigned i = c.before; i < c.after; ++i) map.Set(NumberedKey(i), std::to_string(i));
    ASSERT_EQ(map.Size(), c.after) << c.stripes << " stripes, " << c.room;
    for (unsigned i = 0; i < c.after; ++i) {
      ASSERT_EQ(map.Find(NumberedKey(i)), std::to_string(i)) << i;
    }
  }
}

TEST(CompactStringMapTest, VisitorsTakingStdStringStillWork) {
  CompactStringMap map;
  map.Set("k", "v");
  std::string seen;
  // A string_view does not convert implicitly to std::string, so this test already fails to
  // compile if the map can only pass views to its callbacks.
  map.ForEach([&seen](const std::string& key, const std::string& value) {
    seen = key;
    seen.append(value);
  });
  EXPECT_EQ(seen, "kv");
  EXPECT_TRUE(map.Visit("k", [&seen](const std::string& value) { seen = value; }));
  EXPECT_EQ(seen, "v");
}

TEST(CompactStringMapTest, ConcurrentWritersReplacersAndReadersKeepEveryKey) {
  CompactStringMap map(4);
  constexpr int kThreads = 8;
  constexpr int kKeysPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are already
    // running.
    threads.emplace_back([&map, t] {
      for (int i = 0; i < kKeysPerThread; ++i) {
        // The thread number prefixes the key, as in "3:5", so no two threads write the same key
        // and the final contents do not depend on scheduling.
        const std::string key = std::to_string(t) + ":" + std::to_string(i);
        map.Set(key, "short");
        // Grows the value from 5 bytes to between 40 and 89 while other threads read and write.
        map.Replace(key, std::string(40 + i % 50, 'x'));
        if (i % 2 == 1) map.Remove(key);
        (void)map.Find(std::to_string((t + 1) % kThreads) + ":" + std::to_string(i));
      }
    });
  }
  // Takes whole-map snapshots during the writes; their contents depend on timing, so they are
  // discarded.
  threads.emplace_back([&map] {
    for (int i = 0; i < 50; ++i) (void)map.SnapshotItems();
  });
  for (auto& thread : threads) thread.join();
  // Each thread removes its odd-numbered keys, leaving 8 * 2000 / 2 = 8000 entries.
  EXPECT_EQ(map.Size(), static_cast<std::size_t>(kThreads * kKeysPerThread / 2));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kKeysPerThread; i += 2) {
      const std::string key = std::to_string(t) + ":" + std::to_string(i);
      ASSERT_EQ(map.Find(key), std::string(40 + i % 50, 'x'));
    }
  }
}

}  // namespace
