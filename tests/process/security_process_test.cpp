// The password over the wire, with the server as a child process: it never appears in any
// output, and before AUTH nothing but the pre-gate commands works, in pipeline mode too.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "loopback_port.h"
#include "test_files.h"
#include "wire_client.h"

namespace {

using testing_support::ChildResult;
using testing_support::RunChild;

using testing_support::ChildServer;
using testing_support::WireClient;

constexpr char kPassword[] = "Zq7-correct-horse-battery";
constexpr char kNoAuth[] = "-NOAUTH Authentication required.\r\n";

class SecurityProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "pelorin_security_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::string directory_;
};

TEST_F(SecurityProcessTest, PasswordNeverAppearsInTheConsoleOutput) {
  // Attempts close to the password, so that a log of the attempt or of the expected text would
  // show up as one of these pieces.
  const std::string attempts[] = {"Zq7-correct-horse-batterx", "zq7-correct-horse-battery",
                                  "Zq7-correct-horse-battery-", "\"Zq7-correct-horse-battery\"",
                                  "wrong"};
  {
    ChildServer server(PELORIN_BINARY, directory_, {"--password", kPassword});
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output();
    WireClient client(server.port());
    ASSERT_TRUE(client.connected());
    for (const std::string& attempt : attempts) {
      EXPECT_EQ(client.Command("AUTH " + attempt), "-ERR invalid password\r\n");
    }
    EXPECT_EQ(client.Command("GET k"), kNoAuth);
    EXPECT_EQ(client.Command(std::string("AUTH ") + kPassword), "+OK\r\n");
    EXPECT_EQ(client.Command("SET k v"), "+OK\r\n");
    EXPECT_EQ(client.Command("AUTH wrong"), "-ERR invalid password\r\n");
    EXPECT_EQ(client.Command("SAVE"), "+OK\r\n");
    EXPECT_EQ(client.Command("QUIT"), "+OK\r\n");
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
    const std::string output = server.Output();
    EXPECT_NE(output.find("Password authentication enabled"), std::string::npos) << output;
    EXPECT_EQ(output.find("correct-horse"), std::string::npos) << output;
    EXPECT_EQ(output.find("Zq7"), std::string::npos) << output;
    EXPECT_EQ(output.find("batter"), std::string::npos) << output;
  }
  // The snapshot files hold the keyspace only.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory_)) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = testing_support::ReadFileBytes(entry.path());
    EXPECT_EQ(bytes.find("correct-horse"), std::string::npos) << entry.path();
  }
}

TEST_F(SecurityProcessTest, PipelineTestModeNeverPrintsThePassword) {
  // The right password, then a wrong one for the test client (the server refuses it).
  for (const char* client_password : {kPassword, "Zq7-correct-horse-wrong"}) {
    ChildResult result;
    // A run whose own server did not listen measured another process: try a fresh port.
    const auto port = testing_support::StartOnAFreePort([&](int port) {
      result =
          RunChild(PELORIN_BINARY,
                   {"--port", std::to_string(port), "--password", kPassword, "-pt", "--commands",
                    "40", "--clients", "2", "--batch", "10", "--password", client_password},
                   directory_);
      return result.output.find(testing_support::ListeningLine("127.0.0.1", port)) !=
             std::string::npos;
    });
    EXPECT_TRUE(port.has_value()) << result.output;
    EXPECT_NE(result.output.find("Password authentication enabled"), std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("Zq7"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("correct-horse"), std::string::npos) << result.output;
  }
}

TEST_F(SecurityProcessTest, PasswordIsGoneFromTheProcessListOnceListening) {
  struct Case {
    std::string mode;
    std::vector<std::string> args;  // after the child's "--port <port>"
  };
  const std::vector<Case> cases = {
      {"server", {"-nb", "--password", kPassword}},
      // In any case of the option word, for the server and the test client alike.
      {"pipeline test",
       {"-nb", "-PASS", kPassword, "-pt", "--Password", kPassword, "--commands", "5"}},
  };
  const std::string hidden = std::string(std::strlen(kPassword), 'x');
  for (const Case& c : cases) {
    ChildServer server(PELORIN_BINARY, directory_, c.args);
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output();
    const std::string command_line =
        testing_support::ReadFileBytes("/proc/" + std::to_string(server.pid()) + "/cmdline");
    EXPECT_EQ(command_line.find("correct-horse"), std::string::npos) << c.mode;
    // The same length, so the rest of the command line is where it was.
    EXPECT_NE(command_line.find('\0' + hidden + '\0'), std::string::npos) << c.mode;
    if (c.mode == "server") {
      // The option works as given.
      WireClient client(server.port());
      EXPECT_EQ(client.Command(std::string("AUTH ") + kPassword), "+OK\r\n");
      server.Signal(SIGTERM);
      EXPECT_EQ(server.Wait(), 0);
    } else {
      // Both sides kept the password: the test client authenticates with its own server.
      EXPECT_EQ(server.Wait(), 0) << server.Output();
      EXPECT_NE(server.Output().find("\nPipeline Test completed.\n"), std::string::npos);
    }
  }
}

TEST_F(SecurityProcessTest, OnlyPreGateCommandsWorkBeforeAuth) {
  ChildServer server(PELORIN_BINARY, directory_, {"--password", kPassword, "--no-backup"});
  ASSERT_TRUE(server.WaitUntilListening()) << server.Output();
  WireClient client(server.port());
  ASSERT_TRUE(client.connected());

  struct Case {
    const char* line;
    const char* reply;
  };
  const Case one_by_one[] = {
      {"PING", "+PONG\r\n"},
      {"ping now", "+PONG\r\n"},
      {"ECHO hi", kNoAuth},
      {"SET k v", kNoAuth},
      {"GET k", kNoAuth},
      {"DEL k", kNoAuth},
      {"TYPE k", kNoAuth},
      {"KEYS *", kNoAuth},
      {"SAVE", kNoAuth},
      {"BGSAVE", kNoAuth},
      {"HSET h f v", kNoAuth},
      {"HGETALL h", kNoAuth},
      {"HMSET h f v", kNoAuth},
      {"LPUSH l a", kNoAuth},
      {"LRANGE l 0 -1", kNoAuth},
      {"LPOS l a", kNoAuth},
      {"NOSUCH", kNoAuth},
      {"QUIT now", "+OK\r\n"},
      {"AUTH", "-ERR wrong number of arguments for 'auth' command\r\n"},
      {"AUTH nope", "-ERR invalid password\r\n"},
  };
  for (const Case& c : one_by_one) EXPECT_EQ(client.Command(c.line), c.reply) << c.line;

  // Pipeline mode: queued data commands, then a wrong AUTH (which flushes the queue), then EXEC.
  // Every data command is refused; the AUTH runs in the last group and changes nothing.
  ASSERT_TRUE(
      client.Send("PIPELINE\r\nSET k v\r\nLPUSH l a\r\nHSET h f v\r\nGET k\r\n"
                  "AUTH nope\r\nECHO x\r\nKEYS *\r\nEXEC\r\n"));
  const std::string expected = std::string("+OK\r\n") + kNoAuth + kNoAuth + kNoAuth + kNoAuth +
                               "-ERR invalid password\r\n" + kNoAuth + kNoAuth + "+OK\r\n";
  EXPECT_EQ(client.ReadExactly(expected.size()), expected);

  // The same through the dispatcher's own PIPELINE (a line with further words).
  ASSERT_TRUE(client.Send("PIPELINE please\r\nSET k v\r\nLLEN l\r\nEXEC\r\n"));
  const std::string expected_again = std::string("+OK\r\n") + kNoAuth + kNoAuth + "+OK\r\n";
  EXPECT_EQ(client.ReadExactly(expected_again.size()), expected_again);

  // Nothing was written: after AUTH the keyspace is empty.
  EXPECT_EQ(client.Command(std::string("AUTH ") + kPassword), "+OK\r\n");
  EXPECT_EQ(client.Command("KEYS *"), "+\r\n");
  // Authentication belongs to one connection only.
  WireClient other(server.port());
  EXPECT_EQ(other.Command("GET k"), kNoAuth);
}

}  // namespace
