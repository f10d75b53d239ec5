// Races between commands on the same keys. These are meant for the
// ThreadSanitizer build, which reports any access that the locks do not order.
#include <absl/strings/str_cat.h>
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "fresh_keyspace_test.h"
#include "server/change_notification.h"
#include "server/dispatcher.h"
#include "server/keyspace.h"
#include "server/settings.h"

namespace {

class KeyspaceConcurrencyTest : public testing_support::FreshKeyspaceTest {
 protected:
  // Adds up three separate lookups, each giving 0 or 1. The sum describes one moment only if no
  // writer is running, so the tests call it after joining their threads.
  static int StoresHolding(std::string_view key) {
    return Pelorin::StringStoreExists(key) + Pelorin::ListStoreExists(key) +
           Pelorin::HashStoreExists(key);
  }
};

TEST_F(KeyspaceConcurrencyTest, SetDelAndTypeOnSharedKeys) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  const std::vector<std::string> keys = {"a", "b", "c"};
  std::atomic<int> bad_replies{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string client = "client" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        // The key repeats every 3 steps and the command every 4, so in 12 rounds a thread sends
        // each command to each key. With i + t = 5 it sends DEL (5 % 4 = 1) to "c" (5 % 3 = 2),
        // while the neighbouring threads are at other steps.
        const std::string& key = keys[(i + t) % keys.size()];
        std::string reply;
        switch ((i + t) % 4) {
          case 0:
            reply = Pelorin::ProcessCommand("SET " + key + " value" + std::to_string(t), client);
            if (reply != "+OK\r\n") ++bad_replies;
            break;
          case 1:
            reply = Pelorin::ProcessCommand("DEL " + key, client);
            if (reply != ":0\r\n" && reply != ":1\r\n") ++bad_replies;
            break;
          case 2:
            reply = Pelorin::ProcessCommand("TYPE " + key, client);
            if (reply != "+string\r\n" && reply != "+none\r\n") ++bad_replies;
            break;
          default:
            reply = Pelorin::ProcessCommand("GET " + key, client);
            // The value may come from whichever thread set the key last, so only the common prefix
            // is compared. A nil reply is equally right, since a DEL may have come first.
            if (reply != "$-1\r\n" && reply.rfind("+value", 0) != 0) ++bad_replies;
            break;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(bad_replies.load(), 0);
  EXPECT_TRUE(Pelorin::DataModified().load());
}

TEST_F(KeyspaceConcurrencyTest, CreatorsOfDifferentKindsNeverShareAKey) {
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    const std::string key = "race" + std::to_string(round);
    // Lets the three threads go at the same moment, once the last of them has arrived. Each round
    // takes a new key name, so the key is missing when the race starts.
    std::latch start(3);
    std::atomic<int> winners{0};
    std::thread string_writer([&] {
      start.arrive_and_wait();
      // The losers report in two ways: a refused string write returns false, while the list and
      // hash creators throw and so skip their own increment.
      if (Pelorin::StringStoreSet(key, "v")) ++winners;
    });
    std::thread list_writer([&] {
      start.arrive_and_wait();
      try {
        Pelorin::ListStoreWithWriteLock(key, [](Pelorin::List& list) { list.push_back("e"); });
        ++winners;
      } catch (const Pelorin::KeyTypeConflictError&) {
      }
    });
    std::thread hash_writer([&] {
      start.arrive_and_wait();
      try {
        Pelorin::GetOrCreateHash(key)->Set(std::string("f"), std::string("v"));
        ++winners;
      } catch (const Pelorin::KeyTypeConflictError&) {
      }
    });
    string_writer.join();
    list_writer.join();
    hash_writer.join();
    // The asserts stand after the joins because a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the process.
    ASSERT_EQ(winners.load(), 1) << key;
    ASSERT_EQ(StoresHolding(key), 1) << key;
  }
}

TEST_F(KeyspaceConcurrencyTest, SetLPushAndHSetOfOneNewKeyLeaveItInOneStore) {
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    const std::string key = "race" + std::to_string(round);
    std::latch start(3);
    std::atomic<int> winners{0};
    // Counts a win only for the exact success reply, so whatever a loser is told counts as a loss.
    // The line is built before the latch is reached, which keeps string building out of the race.
    const auto send = [&](std::string line, std::string_view success) {
      start.arrive_and_wait();
      if (Pelorin::ProcessCommand(line, "client") == success) ++winners;
    };
    std::thread set([&] { send("SET " + key + " v", "+OK\r\n"); });
    std::thread lpush([&] { send("LPUSH " + key + " a", ":1\r\n"); });
    std::thread hset([&] { send("HSET " + key + " f v", ":1\r\n"); });
    set.join();
    lpush.join();
    hset.join();
    ASSERT_EQ(winners.load(), 1) << key;
    ASSERT_EQ(StoresHolding(key), 1) << key;
  }
}

TEST_F(KeyspaceConcurrencyTest, ConcurrentPushesLoseNothingAndReadersSeeWholeLists) {
  constexpr int kWriters = 6;
  constexpr int kPushes = 500;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // Writer w pushes "w:0", "w:1", ... in order, so every whole state of the list holds, for
  // each writer, its first n elements in order and nothing else: a torn or stale read shows a
  // gap, a repeat, an element out of order or text that was never pushed.
  std::thread reader([&] {
    // The key may not exist yet on the first reads; the callback is then not run and nothing is
    // counted. The element views are used only inside the callback, while the read lock is held.
    while (!done.load()) {
      Pelorin::ListStoreWithReadLock("list", [&](const Pelorin::List& list) -> std::int32_t {
        // next[w] is the index expected from writer w's next element. After "0:0", "3:0", "0:1" it
        // holds 2 for writer 0, so a following "0:3" counts as torn.
        std::vector<int> next(kWriters, 0);
        for (const std::string_view element : list) {
          int writer = -1;
          int index = -1;
          const char* end = element.data() + element.size();
          const auto [colon, writer_error] = std::from_chars(element.data(), end, writer);
          // The order of these tests matters: colon is compared with end before it is read. The
          // second number has to reach the end of the element, so "2:15x" does not parse.
          const bool parsed =
              writer_error == std::errc() && colon != end && *colon == ':' &&
              std::from_chars(colon + 1, end, index) == std::from_chars_result{end, std::errc()};
          if (!parsed || writer < 0 || writer >= kWriters || index != next[writer]) {
            ++torn;
            break;
          }
          ++next[writer];
        }
        return static_cast<std::int32_t>(list.size());
      });
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < kPushes; ++i) {
        const std::string element = absl::StrCat(w, ":", i);
        Pelorin::ListStoreWithWriteLock("list",
                                        [&](Pelorin::List& list) { list.push_back(element); });
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  // Set after the writers are joined, so the reader keeps reading through all the pushes.
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // The total is 6 * 500 = 3000. It catches pushes lost at a writer's tail, which leave no gap for
  // the reader to notice.
  EXPECT_EQ(
      Pelorin::ListStoreWithReadLock(
          "list", [](const Pelorin::List& list) { return static_cast<std::int32_t>(list.size()); }),
      kWriters * kPushes);
}

}  // namespace
