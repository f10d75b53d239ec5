// The orderly stop of the server's connections: the registry's own rules, and connection loops
// inside the test process that a stop finds idle, in the middle of a batch, or arriving late.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "console_capture.h"
#include "in_process_server.h"
#include "platform/mutex.h"
#include "server/connection.h"
#include "server/connection_registry.h"
#include "server/keyspace.h"
#include "server/settings.h"

namespace {

using namespace std::chrono_literals;
using Pelorin::ConnectionRegistry;

bool IsReady(const std::future<void>& future, std::chrono::milliseconds wait = 0ms) {
  return future.wait_for(wait) == std::future_status::ready;
}

TEST(ConnectionRegistryTest, StopAllAsksEveryLiveConnectionAndWaitsUntilAllHaveEnded) {
  ConnectionRegistry registry;
  std::promise<void> first_asked;
  std::promise<void> second_asked;
  std::optional<ConnectionRegistry::Registration> first(
      registry.Register([&] { first_asked.set_value(); }));
  std::optional<ConnectionRegistry::Registration> second(
      registry.Register([&] { second_asked.set_value(); }));
  ASSERT_TRUE(*first);
  ASSERT_TRUE(*second);
  {
    // A connection that ended before the stop is not asked.
    const ConnectionRegistry::Registration gone = registry.Register([] { FAIL(); });
  }

  std::future<void> stopped = std::async(std::launch::async, [&] { registry.StopAll(); });
  first_asked.get_future().wait();
  second_asked.get_future().wait();
  EXPECT_FALSE(registry.Register([] {})) << "a connection arriving during the stop";
  EXPECT_FALSE(IsReady(stopped));
  first.reset();
  EXPECT_FALSE(IsReady(stopped));
  second.reset();
  EXPECT_TRUE(IsReady(stopped, 10s));

  // Once stopped it stays stopped, and a further stop has nothing to wait for.
  registry.StopAll();
  EXPECT_FALSE(registry.Register([] {}));
}

TEST(ConnectionRegistryTest, StopAllWithoutConnectionsReturnsAtOnce) {
  ConnectionRegistry registry;
  registry.StopAll();
  EXPECT_FALSE(registry.Register([] {}));
}

class ConnectionStopTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Pelorin::ResetSettingsForTests();
    Pelorin::ResetKeyspaceForTests();
  }

  // Serves the server end of a new connection through `registry_`.
  std::pair<std::unique_ptr<testing_support::WireClient>, std::future<void>> Serve() {
    auto [socket, client] = pool_.Connect();
    auto executor = socket.get_executor();
    std::future<void> done =
        pool_.Start(executor, Pelorin::HandleClientAsync(std::move(socket), registry_));
    return {std::move(client), std::move(done)};
  }

  // Declared first, so that it outlives the connection loops that the pool may still hold.
  ConnectionRegistry registry_;
  testing_support::InProcessServer pool_;
};

bool WaitForLine(const testing_support::ConsoleCapture& console, const std::string& wanted) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < give_up) {
    for (const std::string& line : console.Lines()) {
      if (line == wanted) return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST_F(ConnectionStopTest, TheRunningBatchFinishesAndIsAnsweredNothingNewStarts) {
  testing_support::ConsoleCapture console;
  auto [idle, idle_done] = Serve();
  ASSERT_TRUE(idle->Send("PING\r\n"));
  ASSERT_EQ(idle->Read(7), "+PONG\r\n");

  // The list line of the batch below waits for its stripe until the test lets it go.
  std::promise<void> held;
  std::promise<void> release;
  std::thread stripe_holder([&] {
    platform::WriterLock stripe(Pelorin::ListLockFor("l"));
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();

  auto [busy, busy_done] = Serve();
  const std::string busy_id = busy->ClientId();
  // A grouped batch: SET, then LPUSH (held on its stripe), then PING; the lines after it are
  // read with them but not begun when the stop comes, and are never run.
  ASSERT_TRUE(busy->Send("PIPELINE\r\nSET a 1\r\nLPUSH l x\r\nPING\r\nEXEC\r\nSET never 1\r\n"));
  ASSERT_EQ(busy->Read(5), "+OK\r\n");
  ASSERT_TRUE(WaitForLine(console, "Processed 1 string commands for client " + busy_id));
  console.Stop();  // The test's own report goes to standard output from here on.

  std::future<void> stopped = std::async(std::launch::async, [&] { registry_.StopAll(); });
  EXPECT_TRUE(idle->WaitForClose());
  EXPECT_TRUE(IsReady(idle_done, 10s));
  EXPECT_FALSE(IsReady(stopped)) << "the stop did not wait for the running batch";

  release.set_value();
  stripe_holder.join();
  EXPECT_EQ(busy->Read(16), "+OK\r\n:1\r\n+PONG\r\n");
  std::string after;
  EXPECT_TRUE(busy->WaitForClose(10s, &after));
  EXPECT_EQ(after, "");
  EXPECT_TRUE(IsReady(busy_done, 10s));
  EXPECT_TRUE(IsReady(stopped, 10s));
  EXPECT_FALSE(Pelorin::GetKeyType("never").has_value());

  // A connection that arrives once the stop has begun runs nothing and is closed.
  auto [late, late_done] = Serve();
  ASSERT_TRUE(late->Send("SET late 1\r\n"));
  after.clear();
  EXPECT_TRUE(late->WaitForClose(10s, &after));
  EXPECT_EQ(after, "");
  EXPECT_TRUE(IsReady(late_done, 10s));
  EXPECT_FALSE(Pelorin::GetKeyType("late").has_value());
}

}  // namespace
