// The order guarantees of a batch as the client sees them: grouped batches run the list group
// before the hash group, and no reply of a batch leaves before its last line has finished.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "backup/lock.h"
#include "backup/save_commands.h"
#include "console_capture.h"
#include "fresh_keyspace_test.h"
#include "held_backup_lock.h"
#include "in_process_server.h"
#include "server/batch_executor.h"
#include "server/keyspace.h"
#include "server/settings.h"
#include "test_files.h"

namespace {

using namespace std::chrono_literals;
using Pelorin::ClientQueue;

class BatchOrderTest : public testing_support::FreshKeyspaceTest {
 protected:
  void SetUp() override {
    FreshKeyspaceTest::SetUp();
    Pelorin::InstallSaveCommands();  // as start-up wires them
  }

  // Starts one batch of `queue` for `id` on the server end of `socket`, flushing its replies.
  std::future<void> StartBatch(Pelorin::ConnectionSocket& socket, std::string id,
                               ClientQueue& queue) {
    return pool_.Start(socket.get_executor(), RunBatch(socket, std::move(id), queue));
  }

  // Parameters, unlike a lambda's captures, live in the coroutine's frame.
  static asio::awaitable<void> RunBatch(Pelorin::ConnectionSocket& socket, std::string id,
                                        ClientQueue& queue) {
    Pelorin::ReplyStream stream(socket);
    co_await Pelorin::ProcessCommandBatch(id, queue, stream);
    co_await stream.Flush();
  }

  testing_support::InProcessServer pool_;
};

TEST_F(BatchOrderTest, TheListGroupFinishesBeforeTheHashGroupStarts) {
  const std::string list_first_error = "-ERR key 'x' already exists as type 'list'\r\n";
  for (const bool hash_line_first : {false, true}) {
    SCOPED_TRACE(hash_line_first ? "HSET sent first" : "LPUSH sent first");
    Pelorin::ResetKeyspaceForTests();
    const std::string id = "grouped";
    Pelorin::PipelineModeClients().Set(id, true);
    ClientQueue queue;
    if (hash_line_first) queue.push_back("HSET x f v");
    queue.push_back("LPUSH x a");
    if (!hash_line_first) queue.push_back("HSET x f v");
    auto [socket, client] = pool_.Connect();
    testing_support::ConsoleCapture console;
    std::future<void> done = StartBatch(socket, id, queue);
    const std::string expected = ":1\r\n" + list_first_error;
    EXPECT_EQ(client->Read(expected.size()), expected);
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    done.get();
  }
}

TEST_F(BatchOrderTest, NothingIsSentBeforeEveryLineOfTheBatchHasFinished) {
  testing_support::ScopedWorkingDirectory directory;
  auto [socket, client] = pool_.Connect();
  testing_support::ConsoleCapture console;
  ClientQueue queue = {"PING", "SAVE", "ECHO after"};
  std::future<void> done;
  {
    testing_support::HeldBackupLock snapshot_in_progress;
    done = StartBatch(socket, "ordinary", queue);
    // The SAVE line now waits for the lock; the PING and the ECHO have long been answered.
    ASSERT_TRUE(Pelorin::BackupLock().AwaitWaiters(1, 20s));
    EXPECT_TRUE(client->Silent(100ms));
  }
  const std::string replies = "+PONG\r\n+OK\r\n+after\r\n";
  EXPECT_EQ(client->Read(replies.size()), replies);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  done.get();
}

}  // namespace
