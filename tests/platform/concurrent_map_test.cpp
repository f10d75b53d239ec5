/*
 * Tests ConcurrentMap with string keys, first call by call and then under contention. The threaded
 * tests join their threads before checking results, so the assertions read a map that no longer
 * changes.
 */
#include "platform/concurrent_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using StringMap = platform::ConcurrentMap<std::string, std::string>;

TEST(ConcurrentMapTest, BasicOperations) {
  StringMap map(4);
  EXPECT_FALSE(map.Find(std::string_view("a")).has_value());
  map.Set(std::string("a"), std::string("1"));
  EXPECT_EQ(map.Find(std::string_view("a")), "1");
  map.Set(std::string("a"), std::string("2"));
  EXPECT_EQ(map.Find(std::string_view("a")), "2");
  EXPECT_FALSE(map.TryAdd(std::string("a"), std::string("3")));
  EXPECT_TRUE(map.TryAdd(std::string("b"), std::string("3")));
  EXPECT_EQ(map.Size(), 2u);
  EXPECT_TRUE(map.Remove(std::string_view("a")));
  EXPECT_FALSE(map.Remove(std::string_view("a")));
  EXPECT_EQ(map.SnapshotKeys(), std::vector<std::string>{"b"});
  // The predicate sees the stored value "3", so the first call must leave the entry in place for
  // the second to remove.
  EXPECT_FALSE(map.RemoveIf(std::string_view("b"), [](const std::string& v) { return v == "x"; }));
  EXPECT_TRUE(map.RemoveIf(std::string_view("b"), [](const std::string& v) { return v == "3"; }));
  EXPECT_TRUE(map.Empty());
}

TEST(ConcurrentMapTest, GetOrAddGivesEveryRacingCallerTheOneStoredValue) {
  platform::ConcurrentMap<std::string, std::shared_ptr<int>> map(8);
  constexpr int kThreads = 8;
  // Sized before the threads start, so each one writes its own element and the vector needs no
  // lock.
  std::vector<std::shared_ptr<int>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each caller's factory would make a different pointer. Comparing shared_ptrs compares
      // addresses, so a caller handed anything but the stored object is noticed.
      seen[t] = map.GetOrAdd(std::string_view("key"), [t] { return std::make_shared<int>(t); });
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& value : seen) EXPECT_EQ(value, seen[0]);
}

TEST(ConcurrentMapTest, ConcurrentWritersAndReadersKeepEveryKey) {
  StringMap map(8);
  constexpr int kThreads = 8;
  constexpr int kKeysPerThread = 2000;
  std::atomic<bool> stop{false};
  // Keeps taking snapshots and sizes for as long as the writers run; only the final state is
  // asserted.
  std::thread reader([&] {
    while (!stop.load()) {
      (void)map.SnapshotItems();
      (void)map.Size();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kKeysPerThread; ++i) {
        const std::string key = std::to_string(t) + ":" + std::to_string(i);
        map.Set(key, key);
        if (i % 2 == 1) map.Remove(key);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  // Set after the writers are joined, so reading spans all the writing, and before reader.join(),
  // which would otherwise wait forever.
  stop = true;
  reader.join();
  EXPECT_EQ(map.Size(), static_cast<std::size_t>(kThreads * kKeysPerThread / 2));
}

}  // namespace
