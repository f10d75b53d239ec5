// The connection loop inside the test process, where its per-connection state can be seen.
#include "server/connection.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "backup/lock.h"
#include "backup/save_commands.h"
#include "console_capture.h"
#include "held_backup_lock.h"
#include "in_process_server.h"
#include "platform/mutex.h"
#include "server/keyspace.h"
#include "server/settings.h"
#include "wire_client.h"

namespace {

using testing_support::WireClient;

class ConnectionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Pelorin::ResetSettingsForTests();
    Pelorin::ResetKeyspaceForTests();
  }

  testing_support::InProcessServer pool_;
};

bool HasAnyEntry(const std::string& id) {
  return Pelorin::PipelineModeClients().Contains(id) ||
         Pelorin::AuthenticatedClients().Contains(id);
}

TEST_F(ConnectionTest, EveryWayOutRemovesTheConnectionsState) {
  Pelorin::Password = "pw";
  struct Ending {
    const char* name;
    std::function<void(WireClient&)> end;
  };
  const std::vector<Ending> endings = {
      {"peer closes", [](WireClient& client) { client.Close(); }},
      {"peer resets", [](WireClient& client) { client.Reset(); }},
      {"bare quit",
       [](WireClient& client) {
         client.Send("QUIT\r\n");
         EXPECT_TRUE(client.WaitForClose());
       }},
      {"queued lines dropped", [](WireClient& client) {
         client.Send("PIPELINE\r\nPING\r\nECHO never\r\n");
         client.Read(12);  // "+OK\r\n+PONG\r\n": the ECHO stays queued.
         client.Close();
       }}};
  for (const Ending& ending : endings) {
    auto [socket, client] = pool_.Connect();
    const std::string id = client->ClientId();
    testing_support::ConsoleCapture console;
    auto executor = socket.get_executor();
    std::future<void> done = pool_.Start(executor, Pelorin::HandleClientAsync(std::move(socket)));

    // Set up with the flag off; AUTH and PIPELINE add and change entries while it runs.
    client->Send("AUTH pw\r\nPIPELINE\r\n");
    EXPECT_EQ(client->Read(10), "+OK\r\n+OK\r\n") << ending.name;
    EXPECT_EQ(Pelorin::PipelineModeClients().Find(id), true);
    EXPECT_EQ(Pelorin::AuthenticatedClients().Find(id), true);

    ending.end(*client);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << ending.name;
    EXPECT_FALSE(HasAnyEntry(id)) << ending.name;
    const std::string text = console.Finish();
    const std::string last = "Client " + id + " disconnected.\n";
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last) << ending.name << "\n" << text;
  }
}

// Waits until the server end `fd` has read every byte its peer sent so far, so that the lines
// sent are being handled on the connection's thread; false when that takes over 5 seconds.
bool WaitUntilServerHasRead(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int unread = 0;
    if (::ioctl(fd, FIONREAD, &unread) != 0) return false;
    if (unread == 0) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::size_t LineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A snapshot in progress elsewhere: holds the backup lock from construction until Release.
using SnapshotInProgress = testing_support::HeldBackupLock;

TEST(ConnectionLongCommandTest, ASaveWaitingForTheBackupLockHoldsUpNoOtherConnection) {
  // SAVE is dispatched as start-up wires it.
  Pelorin::InstallSaveCommands();
  // One thread serves both connections, as connections share the threads of the pool.
  testing_support::InProcessServer pool(1);
  auto [save_socket, save_client] = pool.Connect();
  auto [ping_socket, ping_client] = pool.Connect();
  testing_support::ConsoleCapture console;
  auto save_executor = save_socket.get_executor();
  auto ping_executor = ping_socket.get_executor();
  std::future<void> save_done =
      pool.Start(save_executor, Pelorin::HandleClientAsync(std::move(save_socket)));
  std::future<void> ping_done =
      pool.Start(ping_executor, Pelorin::HandleClientAsync(std::move(ping_socket)));

  SnapshotInProgress snapshot;

  save_client->Send("SAVE\r\n");
  // The SAVE waits behind the held lock before the PING is sent; a PING handled first would
  // pass whatever the SAVE does.
  ASSERT_TRUE(Pelorin::BackupLock().AwaitWaiters(1, std::chrono::seconds(20)));
  ping_client->Send("PING\r\n");
  EXPECT_EQ(ping_client->Read(7, std::chrono::seconds(5)), "+PONG\r\n");

  snapshot.Release();
  EXPECT_EQ(save_client->Read(5), "+OK\r\n");
  save_client->Close();
  ping_client->Close();
  ASSERT_EQ(save_done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(ping_done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(ConnectionLongCommandTest, ALineWaitingForAStripeLockHoldsUpNoOtherConnection) {
  // A string key of the same stripe: creating it takes the stripe lock too.
  std::string neighbour;
  for (int i = 0; neighbour.empty(); ++i) {
    const std::string key = "k" + std::to_string(i);
    if (Pelorin::ShardIndex(key) == Pelorin::ShardIndex("big")) neighbour = key;
  }
  std::string batch = "PIPELINE\r\n";
  for (int i = 0; i < 40; ++i) batch += "LPUSH big x\r\n";
  batch += "EXEC\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::size_t reply_lines;
  };
  const std::vector<Case> cases = {
      {"one push", "LPUSH big x\r\n", 1},
      {"a new string key", "SET " + neighbour + " v\r\n", 1},
      {"a batch of pushes", batch, 42},
  };
  for (const Case& c : cases) {
    // One thread serves both connections, as connections share the threads of the pool.
    testing_support::InProcessServer pool(1);
    auto [busy_socket, busy_client] = pool.Connect();
    auto [ping_socket, ping_client] = pool.Connect();
    const int busy_fd = busy_socket.native_handle();
    testing_support::ConsoleCapture console;
    auto busy_executor = busy_socket.get_executor();
    auto ping_executor = ping_socket.get_executor();
    std::future<void> busy_done =
        pool.Start(busy_executor, Pelorin::HandleClientAsync(std::move(busy_socket)));
    std::future<void> ping_done =
        pool.Start(ping_executor, Pelorin::HandleClientAsync(std::move(ping_socket)));
    {
      // Held as a snapshot holds it while it copies the stripe's lists.
      platform::ReaderLock snapshot_copy(Pelorin::ListLockFor("big"));
      busy_client->Send(c.request);
      ASSERT_TRUE(WaitUntilServerHasRead(busy_fd)) << c.name;
      ping_client->Send("PING\r\n");
      EXPECT_EQ(ping_client->Read(7, std::chrono::seconds(5)), "+PONG\r\n") << c.name;
    }
    std::string replies;
    while (LineCount(replies) < c.reply_lines) {
      const std::string more = busy_client->Read(1, std::chrono::seconds(10));
      if (more.empty()) break;
      replies += more;
    }
    EXPECT_EQ(LineCount(replies), c.reply_lines) << c.name << ": " << replies;
    busy_client->Close();
    ping_client->Close();
    ASSERT_EQ(busy_done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    ASSERT_EQ(ping_done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    Pelorin::ResetKeyspaceForTests();
  }
}

TEST(ConnectionLongCommandTest, RepliesGatheredBeforeALongLineLeaveBeforeIt) {
  // SAVE is dispatched as start-up wires it.
  Pelorin::InstallSaveCommands();
  testing_support::InProcessServer pool(1);
  auto [socket, client] = pool.Connect();
  testing_support::ConsoleCapture console;
  auto executor = socket.get_executor();
  std::future<void> done = pool.Start(executor, Pelorin::HandleClientAsync(std::move(socket)));

  // SAVE waits for the snapshot in progress.
  SnapshotInProgress snapshot;

  client->Send("PING\r\nSAVE\r\n");
  EXPECT_EQ(client->Read(7, std::chrono::seconds(5)), "+PONG\r\n");

  snapshot.Release();
  EXPECT_EQ(client->Read(5), "+OK\r\n");
  client->Close();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
