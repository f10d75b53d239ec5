// The backup system in the whole server process: start-up lines, SAVE over the wire, the
// final snapshot when a termination signal ends the server, and the load at the next start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "wire_client.h"

namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing_support::ServerProcess;
using testing_support::WireClient;

// Gives each test its own directory, which outlives a single server, so a test can stop one
// process and start another on the snapshots the first one left.
class BackupProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "pelorin_backup_XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern must be writable and holds the real
    // name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override {
    // The server object goes before the directory its process works in.
    server_.reset();
    std::filesystem::remove_all(directory_);
  }

  // Starts a server with backups on in the test's directory and waits until it listens.
  void StartServer() {
    // The callback reports success only once the listening line has appeared; otherwise it drops
    // that server and returns false. On a restart, server_ is replaced, so Lines() then speaks for
    // the new process only.
    const auto port = testing_support::StartOnAFreePort([&](int port) {
      ServerProcess::Options options;
      options.args = {"-p", std::to_string(port)};
      options.working_directory = directory_;
      server_ = std::make_unique<ServerProcess>(PELORIN_BINARY, options);
      if (server_->WaitForLine(testing_support::ListeningLine("127.0.0.1", port)) >= 0) return true;
      server_.reset();
      return false;
    });
    // FAIL needs a function that returns void, which is why the port is handed over through port_.
    if (!port) FAIL() << "the server did not start";
    port_ = *port;
  }

  std::vector<std::string> SnapshotFiles() {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(
             std::filesystem::path(directory_) / "backups", error)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  std::string directory_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(BackupProcessTest, SigtermWritesTheFinalSnapshotAndTheNextStartLoadsIt) {
  StartServer();
  {
    const auto lines = server_->Lines();
    EXPECT_THAT(lines, Contains("Initializing backup system..."));
    EXPECT_THAT(lines, Contains("Created backup directory: backups"));
    EXPECT_THAT(lines, Contains("No backup files found, starting with empty database"));
  }
  {
    WireClient client(port_);
    ASSERT_TRUE(client.Send("SET k v\r\n"));
    EXPECT_EQ(client.Read(5), "+OK\r\n");
    ASSERT_TRUE(client.Send("RPUSH l a b\r\n"));
    EXPECT_EQ(client.Read(4), ":2\r\n");
    ASSERT_TRUE(client.Send("SAVE NOW\r\n"));
    EXPECT_EQ(client.Read(5), "+OK\r\n");
    // The reply and the log line travel by different channels, so having read +OK does not mean
    // the line has arrived yet.
    EXPECT_TRUE(server_->WaitForLineStarting("Saved to: pelorin_data_").has_value());
    // Written after SAVE, so the snapshot just made lacks this key. Finding three keys and the
    // field x after the restart proves that a later snapshot was written and loaded.
    ASSERT_TRUE(client.Send("HSET h f x\r\n"));
    EXPECT_EQ(client.Read(4), ":1\r\n");
  }
  server_->Signal(SIGTERM);
  // The exit must come before the next start, so that the final snapshot is finished and the
  // output complete.
  EXPECT_EQ(server_->WaitForExit(), 0);
  const auto lines = server_->Lines();
  const auto shutdown =
      std::find(lines.begin(), lines.end(), "Server shutting down, performing final backup...");
  ASSERT_NE(shutdown, lines.end());
  // Both checks must stop the test: the first makes shutdown + 1 valid to form, the second makes
  // it valid to dereference.
  ASSERT_NE(shutdown + 1, lines.end());
  EXPECT_THAT(*(shutdown + 1), StartsWith("Backup completed at "));
  EXPECT_THAT(*(shutdown + 1), ::testing::EndsWith(": 1 string keys, 1 list keys, 1 hash keys"));

  StartServer();
  EXPECT_THAT(server_->Lines(), Contains("Total keys loaded: 3"));
  WireClient client(port_);
  ASSERT_TRUE(client.Send("GET k\r\n"));
  EXPECT_EQ(client.Read(4), "+v\r\n");
  ASSERT_TRUE(client.Send("HGET h f\r\n"));
  EXPECT_EQ(client.Read(4), "+x\r\n");
  ASSERT_TRUE(client.Send("LLEN l\r\n"));
  EXPECT_EQ(client.Read(4), ":2\r\n");
}

TEST_F(BackupProcessTest, DeletedKeysStayDeletedAfterARestart) {
  StartServer();
  {
    WireClient client(port_);
    // All four commands go out in one write, and their replies take 5 + 5 + 4 + 5 = 19 bytes. The
    // first snapshot holds a and the second is made with no keys left, so a load that picked the
    // older one would bring a back.
    ASSERT_TRUE(client.Send("SET a 1\r\nSAVE\r\nDEL a\r\nSAVE\r\n"));
    EXPECT_EQ(client.Read(19), "+OK\r\n+OK\r\n:1\r\n+OK\r\n");
  }
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->WaitForExit(), 0);
  // An empty database must still be saved here, not skipped as having nothing to store.
  EXPECT_THAT(server_->Lines(), ::testing::Not(Contains("No data to back up")));

  StartServer();
  EXPECT_THAT(server_->Lines(), Contains("Total keys loaded: 0"));
  WireClient client(port_);
  ASSERT_TRUE(client.Send("GET a\r\n"));
  EXPECT_EQ(client.Read(5), "$-1\r\n");
}

// A plain file takes the name backups before the start, so the directory cannot be created. The
// server must still start, serve and exit with 0.
TEST_F(BackupProcessTest, ABackupDirectoryThatIsAFileLeavesTheServerWithoutBackups) {
  { std::ofstream((std::filesystem::path(directory_) / "backups").string()) << "a file"; }
  StartServer();
  const auto lines = server_->Lines();
  EXPECT_THAT(lines, Contains(StartsWith("Warning: Failed to create backup directory: ")));
  EXPECT_THAT(lines, Contains("Backups will be disabled"));
  EXPECT_THAT(lines, Contains("Backups are disabled, starting with empty database"));
  EXPECT_THAT(server_->LinesMentioning("Automatic backup system"), IsEmpty());
  {
    WireClient client(port_);
    ASSERT_TRUE(client.Send("SET k v\r\nSAVE\r\n"));
    // SAVE still answers +OK with backups disabled, so a client cannot tell from the reply that
    // nothing was stored.
    EXPECT_EQ(client.Read(10), "+OK\r\n+OK\r\n");
  }
  // SIGINT here, where the other tests use SIGTERM; both must end in exit status 0.
  server_->Signal(SIGINT);
  EXPECT_EQ(server_->WaitForExit(), 0);
  EXPECT_THAT(server_->LinesMentioning("backup"),
              ::testing::Not(Contains("Server shutting down, performing final backup...")));
  // With backups disabled, the stop must neither announce a final backup nor report a completed
  // one.
  EXPECT_THAT(server_->LinesMentioning("Backup completed"), IsEmpty());
}

}  // namespace
