// Which lines leave a connection's thread: those that would wait there for a stripe lock or run
// long there, and only before they have changed anything.
#include "server/poller_work.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "server/dispatcher.h"
#include "server/keyspace.h"
#include "server/settings.h"

namespace {

constexpr std::size_t kLong = Pelorin::kPollerElementLimit + 2;

class HeldElsewhere;

class PollerWorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Pelorin::ListStoreWithWriteLock("big", [](Pelorin::List& list) {
      for (std::size_t i = 0; i < kLong; ++i) list.push_back(i % 2 == 0 ? "even" : "odd");
    });
    const auto hash = Pelorin::GetOrCreateHash("bighash");
    for (std::size_t i = 0; i < kLong; ++i) hash->Set(std::to_string(i), "v");
    Pelorin::StringStoreSet("bigstring", std::string(Pelorin::kPollerByteLimit + 1, 's'));
    const auto small = Pelorin::GetOrCreateHash("smallhash");
    small->Set("f", "v");
    small->Set("g", "w");
  }

  void TearDown() override {
    Pelorin::ResetSettingsForTests();
    Pelorin::ResetKeyspaceForTests();
  }

  // What the keyspace holds, in a form that shows any change a line made.
  static std::string State() {
    std::string state = Pelorin::ProcessCommand("LLEN big", "t");
    state.append(std::to_string(Pelorin::ProcessCommand("LRANGE big 0 -1", "t").size()));
    state.append(std::to_string(Pelorin::ProcessCommand("HGETALL bighash", "t").size()));
    state.append(std::to_string(Pelorin::ProcessCommand("GET bigstring", "t").size()));
    state.append(Pelorin::ProcessCommand("HGETALL smallhash", "t"));
    state.append(Pelorin::ProcessCommand("TYPE small", "t"));
    state.append(Pelorin::ProcessCommand(std::string("TYPE ").append(Neighbour()), "t"));
    return state;
  }

  // A key of the stripe of "big", other than `not_this`.
  static std::string Neighbour(const std::string& not_this = "") {
    for (int i = 0;; ++i) {
      const std::string key = std::string("k").append(std::to_string(i));
      if (key != not_this && Pelorin::ShardIndex(key) == Pelorin::ShardIndex("big")) return key;
    }
  }

  // True when `line`, run on the poller, leaves it; then it must have changed nothing. The line
  // runs on a thread of its own: one that waits there instead fails the test, and `held` is
  // then released so that it can finish.
  static bool Leaves(const std::string& line, HeldElsewhere* held = nullptr);
};

// Holds a lock on a thread of its own, as a snapshot does while it copies, until Release.
// `hold(wait)` takes the lock, calls `wait` and releases it.
class HeldElsewhere {
 public:
  explicit HeldElsewhere(std::function<void(const std::function<void()>&)> hold)
      : thread_([this, hold = std::move(hold)] {
          hold([this] {
            held_.set_value();
            release_.get_future().wait();
          });
        }) {
    held_.get_future().wait();
  }
  ~HeldElsewhere() { Release(); }
  HeldElsewhere(const HeldElsewhere&) = delete;
  HeldElsewhere& operator=(const HeldElsewhere&) = delete;

  void Release() {
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> held_;
  std::promise<void> release_;
  std::thread thread_;
};

bool PollerWorkTest::Leaves(const std::string& line, HeldElsewhere* held) {
  const std::string before = State();
  std::promise<bool> left;
  std::future<bool> outcome = left.get_future();
  std::thread poller([&] {
    const Pelorin::PollerLineScope on_poller;
    try {
      Pelorin::ProcessCommand(line, "t");
      left.set_value(false);
    } catch (const Pelorin::LineMustLeavePoller&) {
      left.set_value(true);
    }
  });
  if (outcome.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << line << ": waited on the poller";
    if (held != nullptr) held->Release();
    poller.join();
    return false;
  }
  poller.join();
  const bool leaves = outcome.get();
  if (leaves) {
    EXPECT_EQ(State(), before) << line;
  }
  return leaves;
}

struct Case {
  std::string line;
  bool leaves;
};

std::string LongPush() {
  std::string line = "RPUSH small";
  for (std::size_t i = 0; i < kLong; ++i) line += " x";
  return line;
}

TEST_F(PollerWorkTest, LinesWhoseWorkGrowsWithAValueLeaveThePollerBeforeTheyChangeAnything) {
  const std::vector<Case> cases = {
      {"LRANGE big 0 -1", true},
      {"LRANGE big 0 9", false},
      {"LRANGE big -10 -1", false},
      {"LPOS big nothing", true},
      {"LPOS big nothing MAXLEN 10", false},
      {"LREM big 0 nothing", true},
      {"LTRIM big 0 -1", false},
      {"LTRIM big 1 -1", false},
      {"LTRIM big 0 0", true},
      {"LTRIM big 5 1", true},
      {"LINDEX big 5", false},
      {"LLEN big", false},
      {"LSET big 3 y", false},
      {"DEL big", true},
      {LongPush(), true},
      {"RPUSH small a b c", false},
      {"HGETALL bighash", true},
      {"DEL bighash", true},
      {"GET bigstring", true},
      {"DEL bigstring", false},
  };
  for (const Case& c : cases) {
    const std::string shown = c.line.substr(0, 40);
    EXPECT_EQ(Leaves(c.line), c.leaves) << shown;
    // Off the poller every line runs where it is.
    EXPECT_NO_THROW(Pelorin::ProcessCommand(c.line, "t")) << shown;
    TearDown();
    SetUp();
  }
}

TEST_F(PollerWorkTest, APopThatShrinksALongListLeavesThePoller) {
  // A quarter of its storage in use and more than the limit left: the next pop moves the rest
  // into a smaller block.
  std::size_t kept = 0;
  Pelorin::ListStoreWithWriteLock("sparse", [&](Pelorin::List& list) {
    while (list.capacity() < 8 * kLong) list.push_back("x");
    kept = list.capacity() / 4;
    list.KeepRange(0, kept - 1);
  });
  ASSERT_GT(kept - 1, Pelorin::kPollerElementLimit);
  const std::string length = ":" + std::to_string(kept) + "\r\n";
  for (const std::string line : {"LPOP sparse", "RPOP sparse"}) {
    EXPECT_TRUE(Leaves(line)) << line;
    EXPECT_EQ(Pelorin::ProcessCommand("LLEN sparse", "t"), length) << line;
  }
  EXPECT_FALSE(Leaves("RPOP big"));  // plenty of its storage in use: nothing moves
}

TEST_F(PollerWorkTest, LinesThatWouldWaitForTheirStripeLeaveThePollerAndOthersStay) {
  const std::string neighbour = Neighbour();
  const std::string other_neighbour = Neighbour(neighbour);
  Pelorin::StringStoreSet(other_neighbour, "old");
  const std::vector<Case> cases = {
      {"LPUSH big x", true},
      {"RPOP big", true},
      {"LTRIM big 0 -1", true},
      {"SET " + neighbour + " v", true},  // a new key is created under the stripe lock
      {"HSET " + neighbour + " f v", true},
      {"LLEN big", false},  // reading shares the lock with the snapshot
      {"LINDEX big 0", false},
      {"DEL " + neighbour, false},  // absent from the list store: no lock needed
      {"LPUSH " + neighbour + " x", true},
  };
  // Held for reading, as a snapshot holds it while it copies the stripe.
  HeldElsewhere snapshot_copy([](const std::function<void()>& wait) {
    platform::ReaderLock lock(Pelorin::ListLockFor("big"));
    wait();
  });
  for (const Case& c : cases) EXPECT_EQ(Leaves(c.line, &snapshot_copy), c.leaves) << c.line;

  // A string that exists is replaced without the stripe lock; deleting it needs none either.
  EXPECT_FALSE(Leaves("SET " + other_neighbour + " new", &snapshot_copy));
  EXPECT_FALSE(Leaves("DEL " + other_neighbour, &snapshot_copy));
  EXPECT_EQ(Pelorin::ProcessCommand("TYPE " + other_neighbour, "t"), "+none\r\n");
}

TEST_F(PollerWorkTest, LinesThatWouldWaitForAHashLeaveThePollerAndReadersStay) {
  const std::vector<Case> cases = {
      {"HSET smallhash f x", true},      {"HSET smallhash new x", true},
      {"HMSET smallhash f x g y", true}, {"HDEL smallhash f", true},
      {"HGET smallhash f", false},  // reading shares the lock with the snapshot
      {"HEXISTS smallhash g", false},    {"HGETALL smallhash", false},
  };
  // The hash's lock held for reading, as a snapshot holds it while it copies the hash's fields.
  const std::shared_ptr<Pelorin::Hash> hash = Pelorin::FindHash("smallhash");
  ASSERT_NE(hash, nullptr);
  HeldElsewhere snapshot_copy([&hash](const std::function<void()>& wait) {
    bool first = true;
    hash->ForEach([&](std::string_view, std::string_view) {
      if (!first) return;
      first = false;
      wait();
    });
  });
  for (const Case& c : cases) EXPECT_EQ(Leaves(c.line, &snapshot_copy), c.leaves) << c.line;
}

}  // namespace
