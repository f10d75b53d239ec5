// The server as a whole process over loopback TCP: line framing, the bare control lines,
// pipeline batches, the ways a connection ends, the listener and the signals that stop it.
// The console lines are part of what is checked.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "process_descriptors.h"
#include "wire_client.h"

namespace {

using testing_support::ChildResult;
using testing_support::RunChild;

using namespace std::chrono_literals;
using testing_support::ServerProcess;
using testing_support::WireClient;

const std::string kPong = "+PONG\r\n";
const std::string kOk = "+OK\r\n";

class ServingProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "pelorin_serving_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(directory_);
  }

  // Starts a server without backups on a free loopback port, with `extra` options after
  // the port, and waits until it listens. A port taken in the meantime is tried again.
  void StartServer(std::vector<std::string> extra = {},
                   std::optional<rlim_t> max_files = std::nullopt,
                   const std::string& bind = "127.0.0.1") {
    const auto port = testing_support::StartOnAFreePort([&](int port) {
      ServerProcess::Options options;
      options.args = {"-nb", "-b", bind, "-p", std::to_string(port)};
      options.args.insert(options.args.end(), extra.begin(), extra.end());
      options.max_files = max_files;
      options.working_directory = directory_;
      server_ = std::make_unique<ServerProcess>(PELORIN_BINARY, options);
      if (server_->WaitForLine(testing_support::ListeningLine(bind, port)) >= 0) return true;
      server_.reset();
      return false;
    });
    if (!port) FAIL() << "the server did not start";
    port_ = *port;
  }

  // Sends `request` and expects exactly `reply` back.
  void ExpectExchange(WireClient& client, const std::string& request, const std::string& reply) {
    ASSERT_TRUE(client.Send(request));
    EXPECT_EQ(client.Read(reply.size()), reply) << ::testing::PrintToString(request);
  }

  // Waits for the connection's last line, then returns every line that names it.
  std::vector<std::string> LinesOfEndedClient(const std::string& id) {
    EXPECT_GE(server_->WaitForLine("Client " + id + " disconnected."), 0) << id;
    return server_->LinesMentioning(id);
  }

  std::string directory_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(ServingProcessTest, FramesLinesAcrossReads) {
  StartServer();
  WireClient client(port_);
  // Empty and blank pieces between lines are skipped.
  ExpectExchange(client, "PING\r\n\r\n   \r\nPING\r\n", kPong + kPong);

  struct Split {
    std::string first, second, reply;
  };
  const std::vector<Split> splits = {
      {"ECHO hel", "lo\r\n", "+hello\r\n"},
      {"ECHO h\xC3", "\xA9t\xC3\xA9\r\n", "+h\xC3\xA9t\xC3\xA9\r\n"},  // Inside a character.
      {"PING\r", "\nPING\r\n", kPong + kPong},                         // "\r" | "\n".
      {"ECHO a\rb\nc\r", "\n", "+a\rb\nc\r\n"},  // A lone "\r" or "\n" ends no line.
  };
  for (const Split& split : splits) {
    ASSERT_TRUE(client.Send(split.first));
    // The server has read the first piece by itself before the rest arrives.
    ASSERT_TRUE(client.WaitUntilServerHasRead()) << ::testing::PrintToString(split.first);
    ExpectExchange(client, split.second, split.reply);
  }
  const std::string id = client.ClientId();
  client.Close();
  const std::vector<std::string> lines = LinesOfEndedClient(id);
  EXPECT_EQ(lines, std::vector<std::string>{"Client " + id + " disconnected."});
  EXPECT_GE(server_->WaitForLine("Client connected!"), 0);
}

TEST_F(ServingProcessTest, BytesWithoutALineEndAreNeverRun) {
  StartServer();
  WireClient client(port_);
  ASSERT_TRUE(client.Send("SET k v"));
  client.ShutdownSend();
  std::string extra;
  EXPECT_TRUE(client.WaitForClose(10s, &extra));
  EXPECT_EQ(extra, "");
  WireClient other(port_);
  ExpectExchange(other, "GET k\r\n", "$-1\r\n");
}

TEST_F(ServingProcessTest, BareControlLinesInAnyCaseWithWhiteSpaceAround) {
  StartServer();
  struct Bare {
    std::string line;
    std::string log;  // After "Client <id> ".
    bool closes;
  };
  const std::vector<Bare> lines = {
      {"quit", "requested to quit", true},
      {" \tQuIt\t ", "requested to quit", true},
      {"\xC2\xA0QUIT\x0B", "requested to quit", true},  // No-break space, vertical tab.
      {"Pipeline", "entered pipeline mode", false},
      {"  pIpElInE\t", "entered pipeline mode", false},
      {"exec", "executed pipeline", false},
      {"\tEXEC  ", "executed pipeline", false},
  };
  for (const Bare& bare : lines) {
    WireClient client(port_);
    const std::string id = client.ClientId();
    ExpectExchange(client, bare.line + "\r\n", kOk);
    if (bare.closes) {
      EXPECT_TRUE(client.WaitForClose()) << bare.line;
    } else {
      // Still open; after EXEC or PIPELINE a bare QUIT ends it.
      ExpectExchange(client, "QUIT\r\n", kOk);
      EXPECT_TRUE(client.WaitForClose());
    }
    const std::vector<std::string> logs = LinesOfEndedClient(id);
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.front(), "Client " + id + " " + bare.log) << bare.line;
  }
}

TEST_F(ServingProcessTest, QuitWithFurtherWordsKeepsTheConnectionOpen) {
  StartServer();
  WireClient client(port_);
  const std::string id = client.ClientId();
  ExpectExchange(client, "QUIT now\r\n", kOk);
  ExpectExchange(client, "PING\r\n", kPong);
  client.Close();
  EXPECT_EQ(LinesOfEndedClient(id), std::vector<std::string>{"Client " + id + " disconnected."});
}

TEST_F(ServingProcessTest, PipelineOkComesAtOnceAndExecAnswersInRequestOrder) {
  StartServer();
  WireClient client(port_);
  const std::string id = client.ClientId();
  // A second PIPELINE is answered at once, ahead of the replies to lines queued before it.
  ExpectExchange(client, "PIPELINE\r\nECHO one\r\nECHO two\r\nPIPELINE\r\nECHO three\r\nEXEC\r\n",
                 kOk + kOk + "+one\r\n+two\r\n+three\r\n" + kOk);
  // EXEC outside pipeline mode finds the queue empty.
  ExpectExchange(client, "EXEC\r\n", kOk);
  client.Close();
  const std::string prefix = "Client " + id;
  EXPECT_EQ(LinesOfEndedClient(id),
            (std::vector<std::string>{
                prefix + " entered pipeline mode", prefix + " entered pipeline mode",
                "Processed batch of 3 commands for client " + id, prefix + " executed pipeline",
                prefix + " executed pipeline", prefix + " disconnected."}));
}

TEST_F(ServingProcessTest, BareQuitRunsTheQueueGroupedThenCloses) {
  StartServer();
  WireClient client(port_);
  const std::string id = client.ClientId();
  ASSERT_TRUE(client.Send("PIPELINE\r\nSET k v\r\nECHO e\r\nGET other\r\nQUIT\r\nPING\r\n"));
  std::string received;
  EXPECT_TRUE(client.WaitForClose(10s, &received));
  // String group (SET, GET) before the other group (ECHO); the PING after QUIT is never run.
  EXPECT_EQ(received, kOk + kOk + "$-1\r\n" + "+e\r\n" + kOk);
  EXPECT_EQ(
      LinesOfEndedClient(id),
      (std::vector<std::string>{
          "Client " + id + " entered pipeline mode", "Processed 2 string commands for client " + id,
          "Processed 1 other commands for client " + id,
          "Processed grouped pipeline batch of 3 commands for client " + id,
          "Client " + id + " requested to quit", "Client " + id + " disconnected."}));
}

TEST_F(ServingProcessTest, GroupedBatchAnswersGroupByGroup) {
  StartServer();
  WireClient client(port_);
  const std::string id = client.ClientId();
  ASSERT_TRUE(
      client.Send("PIPELINE\r\nLPUSH l a\r\nSET k v\r\nHGET h f\r\nTYPE k\r\nGET k\r\nQUIT\r\n"));
  std::string received;
  EXPECT_TRUE(client.WaitForClose(10s, &received));
  // SET and GET of one group run at the same time, so GET may or may not see the value;
  // TYPE, in the last group, sees everything before it.
  const std::string tail = ":1\r\n$-1\r\n+string\r\n" + kOk;
  EXPECT_TRUE(received == kOk + kOk + "+v\r\n" + tail || received == kOk + kOk + "$-1\r\n" + tail)
      << ::testing::PrintToString(received);
  EXPECT_EQ(
      LinesOfEndedClient(id),
      (std::vector<std::string>{
          "Client " + id + " entered pipeline mode", "Processed 2 string commands for client " + id,
          "Processed 1 list commands for client " + id,
          "Processed 1 hash commands for client " + id,
          "Processed 1 other commands for client " + id,
          "Processed grouped pipeline batch of 5 commands for client " + id,
          "Client " + id + " requested to quit", "Client " + id + " disconnected."}));
}

TEST_F(ServingProcessTest, TriggerWordsWithArgumentsRunTheQueueThemselvesIncluded) {
  StartServer();
  WireClient client(port_);
  const std::string id = client.ClientId();
  ExpectExchange(client, "PIPELINE\r\nECHO a\r\nPING x\r\n", kOk + "+a\r\n" + kPong);
  // EXEC with a word runs grouped (the flag was on when the batch began) and switches the
  // mode off, so the next line is answered at once.
  ExpectExchange(client, "ECHO b\r\nexec now\r\n", "+b\r\n" + kOk);
  ExpectExchange(client, "ECHO c\r\n", "+c\r\n");
  // A tab after PING makes one longer word: no trigger, the line waits for EXEC.
  ExpectExchange(client, "PIPELINE\r\nPING\tx\r\nEXEC\r\n",
                 kOk + "-ERR unknown command 'PING\tX'\r\n" + kOk);
  client.Close();
  const std::string grouped = "Processed grouped pipeline batch of 2 commands for client " + id;
  EXPECT_EQ(
      LinesOfEndedClient(id),
      (std::vector<std::string>{
          "Client " + id + " entered pipeline mode", "Processed 2 other commands for client " + id,
          grouped, "Processed 2 other commands for client " + id, grouped,
          "Client " + id + " entered pipeline mode", "Client " + id + " executed pipeline",
          "Client " + id + " disconnected."}));
}

TEST_F(ServingProcessTest, ThousandthQueuedLineRunsTheQueueAndOrderIsKept) {
  StartServer();
  WireClient client(port_);
  const std::string id = client.ClientId();
  auto lines = [](int from, int to, std::string& request, std::string& replies) {
    for (int i = from; i < to; ++i) {
      request += "ECHO v" + std::to_string(i) + "\r\n";
      replies += "+v" + std::to_string(i) + "\r\n";
    }
  };
  std::string request = "PIPELINE\r\n";
  std::string replies = kOk;
  lines(0, 1000, request, replies);
  // No EXEC: the 1000th line alone runs the queue.
  ExpectExchange(client, request, replies);
  request.clear();
  replies.clear();
  lines(1000, 1500, request, replies);
  ExpectExchange(client, request + "EXEC\r\n", replies + kOk);
  client.Close();
  EXPECT_EQ(LinesOfEndedClient(id),
            (std::vector<std::string>{
                "Client " + id + " entered pipeline mode",
                "Processed 1000 other commands for client " + id,
                "Processed grouped pipeline batch of 1000 commands for client " + id,
                "Processed batch of 500 commands for client " + id,
                "Client " + id + " executed pipeline", "Client " + id + " disconnected."}));
}

TEST_F(ServingProcessTest, AuthInPipelineModeIsJudgedAfterTheOtherGroups) {
  StartServer({"-pass", "secret"});
  WireClient client(port_);
  const std::string id = client.ClientId();
  const std::string no_auth = "-NOAUTH Authentication required.\r\n";
  // AUTH runs the queue and, in the other group, after SET and GET.
  ExpectExchange(client, "PIPELINE\r\nSET k v\r\nGET k\r\nAUTH secret\r\n",
                 kOk + no_auth + no_auth + kOk);
  ExpectExchange(client, "SET k v\r\nEXEC\r\n", kOk + kOk);
  ExpectExchange(client, "GET k\r\n", "+v\r\n");
  EXPECT_GE(server_->WaitForLine("Client " + id + " successfully authenticated"), 0);
}

TEST_F(ServingProcessTest, InactivityEndsTheConnection) {
  StartServer({"-t", "1"});
  // Before the connect: the server's idle clock starts at its accept, which may come before
  // the connect returns here.
  const auto start = std::chrono::steady_clock::now();
  WireClient client(port_);
  const std::string id = client.ClientId();
  EXPECT_TRUE(client.WaitForClose(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(LinesOfEndedClient(id),
            (std::vector<std::string>{"Client " + id + " connection timed out due to inactivity",
                                      "Client " + id + " disconnected."}));
}

TEST_F(ServingProcessTest, PeerThatLeavesIsSeenAtOnce) {
  // With the default limit of 300 seconds, only seeing the end at once passes in time.
  StartServer();
  for (const bool reset : {false, true}) {
    WireClient client(port_);
    const std::string id = client.ClientId();
    ExpectExchange(client, "PING\r\n", kPong);
    std::vector<std::string> expected;
    if (reset) {
      client.Reset();
      expected.push_back("Client " + id + " disconnected unexpectedly");
    } else {
      client.Close();
    }
    expected.push_back("Client " + id + " disconnected.");
    EXPECT_EQ(LinesOfEndedClient(id), expected) << "reset " << reset;
  }
}

TEST_F(ServingProcessTest, ResetDuringTheReplyWriteFailsTheBatch) {
  StartServer();
  WireClient client(port_);
  const std::string id = client.ClientId();
  const std::string big(32 * 1024, 'b');
  ExpectExchange(client, "SET big " + big + "\r\n", kOk);
  ExpectExchange(client, "PIPELINE\r\n", kOk);
  // About 32 MB of replies, far more than the socket buffers of both ends hold while this
  // client reads nothing, so the server's write is still under way when the reset arrives.
  std::string request = "SET reset:0 v\r\n";
  for (int i = 1; i < 999; ++i) request += "GET big\r\n";
  request += "SET reset:999 v\r\n";  // The 1000th line runs the batch.
  ASSERT_TRUE(client.Send(request));
  ASSERT_GE(server_->WaitForLine("Processed 1000 string commands for client " + id), 0);
  ASSERT_TRUE(client.WaitUntilReadable());  // The server has begun to write the replies.
  client.Reset();
  const std::vector<std::string> lines = LinesOfEndedClient(id);
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[1], "Processed 1000 string commands for client " + id);
  EXPECT_EQ(lines[2].rfind("Error handling client " + id + ": ", 0), 0u) << lines[2];
  // Every command of the batch ran.
  WireClient other(port_);
  ExpectExchange(other, "GET reset:0\r\nGET reset:999\r\n", "+v\r\n+v\r\n");
}

TEST_F(ServingProcessTest, OverLongLineEndsTheConnection) {
  StartServer();
  WireClient client(port_);
  const std::string id = client.ClientId();
  ExpectExchange(client, "PING\r\n", kPong);
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i <= 64; ++i) {
    if (!client.Send(chunk)) break;  // The server may close before the last chunk.
  }
  EXPECT_TRUE(client.WaitForClose());
  const std::vector<std::string> lines = LinesOfEndedClient(id);
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind("Error handling client " + id + ": line too long", 0), 0u) << lines[0];
  // The server goes on serving others.
  WireClient other(port_);
  ExpectExchange(other, "PING\r\n", kPong);
}

TEST_F(ServingProcessTest, ListenerGoesOnAfterRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan checks a virtual call by writing the object into a pipe, which a process without
  // free descriptors cannot open, so it reports every such call as wrong.
  GTEST_SKIP() << "the sanitizers need free descriptors of their own";
#endif
  // A few descriptors beyond the server's own; a few connections more exhaust them.
  StartServer();
  ASSERT_TRUE(testing_support::LeaveSpareDescriptors(server_->pid(), 8));
  std::vector<std::unique_ptr<WireClient>> clients;
  for (int i = 0; i < 24; ++i) clients.push_back(std::make_unique<WireClient>(port_));
  const std::optional<std::string> error = server_->WaitForLineStarting("Server error: ");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "Server error: Too many open files");
  clients.clear();
  // Once descriptors are free again, the listener serves new connections.
  WireClient client(port_);
  ExpectExchange(client, "PING\r\n", kPong);
}

TEST_F(ServingProcessTest, StopSignalsEndTheServerWithExitCodeZero) {
  for (const int signal_number : {SIGTERM, SIGINT}) {
    StartServer();
    WireClient client(port_);
    ExpectExchange(client, "PING\r\n", kPong);
    server_->Signal(signal_number);
    EXPECT_EQ(server_->WaitForExit(), 0) << signal_number;
    server_.reset();
  }
}

TEST_F(ServingProcessTest, IpV6ClientIdsStandInBrackets) {
  StartServer({}, std::nullopt, "::1");
  if (!server_) GTEST_SKIP() << "no IPv6 loopback";
  WireClient client(port_, "::1");
  const std::string id = client.ClientId();
  ASSERT_EQ(id.rfind("[::1]:", 0), 0u);
  ExpectExchange(client, "QUIT\r\n", kOk);
  EXPECT_EQ(LinesOfEndedClient(id), (std::vector<std::string>{"Client " + id + " requested to quit",
                                                              "Client " + id + " disconnected."}));
}

TEST_F(ServingProcessTest, ListenerThatCannotOpenFailsTheStart) {
  const std::vector<std::vector<std::string>> cases = {
      {"-b", "localhost"}, {"-b", "::zz"}, {"-p", "70000"}, {"-p", "-1"}};
  for (const std::vector<std::string>& options : cases) {
    std::vector<std::string> args = {"-nb"};
    args.insert(args.end(), options.begin(), options.end());
    const ChildResult result = RunChild(PELORIN_BINARY, args, directory_);
    EXPECT_EQ(result.exit_code, 1) << options[1];
    EXPECT_EQ(result.output.find("Server is listening"), std::string::npos) << result.output;
  }
}

TEST_F(ServingProcessTest, ListeningLineShowsTheSettingsNotTheBoundPort) {
  ServerProcess::Options options;
  options.args = {"-nb", "-p", "0"};
  options.working_directory = directory_;
  server_ = std::make_unique<ServerProcess>(PELORIN_BINARY, options);
  EXPECT_GE(server_->WaitForLine("Server is listening on 127.0.0.1, port 0"), 0);
}

}  // namespace
