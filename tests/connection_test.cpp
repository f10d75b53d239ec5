// The connection loop inside the test process, where its per-connection state can be seen.
#include "server/connection.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "console_capture.h"
#include "in_process_server.h"
#include "server/keyspace.h"
#include "server/settings.h"

namespace {

using testing_support::TestClient;

class ConnectionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Pelorin::ResetSettingsForTests();
    Pelorin::ResetKeyspaceForTests();
  }

  testing_support::InProcessServer pool_;
};

bool HasAnyEntry(const std::string& id) {
  return Pelorin::ClientQueues().Contains(id) || Pelorin::PipelineModeClients().Contains(id) ||
         Pelorin::AuthenticatedClients().Contains(id);
}

TEST_F(ConnectionTest, EveryWayOutRemovesTheConnectionsState) {
  Pelorin::Password = "pw";
  struct Ending {
    const char* name;
    std::function<void(TestClient&)> end;
  };
  const std::vector<Ending> endings = {
      {"peer closes", [](TestClient& client) { client.Close(); }},
      {"peer resets", [](TestClient& client) { client.Reset(); }},
      {"bare quit",
       [](TestClient& client) {
         client.Send("QUIT\r\n");
         EXPECT_TRUE(client.WaitClosed());
       }},
      {"queued lines dropped", [](TestClient& client) {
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
    EXPECT_TRUE(Pelorin::ClientQueues().Contains(id));
    EXPECT_EQ(Pelorin::PipelineModeClients().Find(id), true);
    EXPECT_EQ(Pelorin::AuthenticatedClients().Find(id), true);

    ending.end(*client);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << ending.name;
    EXPECT_FALSE(HasAnyEntry(id)) << ending.name;
    const std::string text = console.Text();
    const std::string last = "Client " + id + " disconnected.\n";
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last) << ending.name << "\n" << text;
  }
}

}  // namespace
