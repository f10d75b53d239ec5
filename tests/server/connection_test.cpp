// The connection loop inside the test process, where its per-connection state can be seen.
#include "server/connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "backup/lock.h"
#include "backup/save_commands.h"
#include "console_capture.h"
#include "in_process_server.h"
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

  // A snapshot in progress elsewhere holds the backup lock until the test lets it go.
  std::promise<void> held;
  std::promise<void> release;
  std::thread snapshot([&] {
    Pelorin::BackupLock().Enter([&] {
      held.set_value();
      release.get_future().wait();
    });
  });
  held.get_future().wait();

  save_client->Send("SAVE\r\n");
  // The SAVE waits behind the held lock before the PING is sent; a PING handled first would
  // pass whatever the SAVE does.
  ASSERT_TRUE(Pelorin::BackupLock().AwaitWaiters(1, std::chrono::seconds(20)));
  ping_client->Send("PING\r\n");
  EXPECT_EQ(ping_client->Read(7, std::chrono::seconds(5)), "+PONG\r\n");

  release.set_value();
  snapshot.join();
  EXPECT_EQ(save_client->Read(5), "+OK\r\n");
  save_client->Close();
  ping_client->Close();
  ASSERT_EQ(save_done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(ping_done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
