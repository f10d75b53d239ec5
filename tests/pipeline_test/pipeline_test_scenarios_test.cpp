#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "pipeline_test/auth_exchange.h"
#include "pipeline_test/options.h"
#include "pipeline_test/pipeline_test.h"
#include "pipeline_test/report.h"
#include "pipeline_test/scenarios.h"
#include "pipeline_test_peer.h"

namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing_support::LineServer;
using testing_support::RefusingPort;

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::size_t CountOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST(ReportNumbersTest, FormatsRatesWithTwoDecimalsWhateverTheValue) {
  struct Case {
    double value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, "0.00"},
      {20000, "20000.00"},
      {1234.5678, "1234.57"},
      {0.004, "0.00"},
      {1e20, "100000000000000000000.00"},
      {-2.5, "-2.50"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(PipelineTest::FormatRate(c.value), c.text);
}

TEST(ReportNumbersTest, RateIsCommandsOverElapsedSeconds) {
  EXPECT_DOUBLE_EQ(PipelineTest::OperationsPerSecond(10000, 2000), 10000);
  EXPECT_DOUBLE_EQ(PipelineTest::OperationsPerSecond(0, 15), 0);
  EXPECT_TRUE(std::isinf(PipelineTest::OperationsPerSecond(5, 0)));
  EXPECT_TRUE(std::isnan(PipelineTest::OperationsPerSecond(0, 0)));
}

class PipelineRunTest : public testing::Test {
 protected:
  void SetUp() override { PipelineTest::ResetSettingsForTests(); }
  void TearDown() override { PipelineTest::ResetSettingsForTests(); }

  // Runs the whole test client with `args` and returns what it printed; `error`
  // receives the message of the error that ended the run, if any.
  static std::string Run(const std::vector<std::string>& args, std::string* error = nullptr) {
    testing::internal::CaptureStdout();
    try {
      PipelineTest::RunTest(args);
    } catch (const std::runtime_error& e) {
      if (error != nullptr)
        *error = e.what();
      else
        ADD_FAILURE() << "run failed: " << e.what();
    }
    return testing::internal::GetCapturedStdout();
  }

  // Runs one test driver with the current settings, its clients on two loops;
  // `error` as for Run.
  static std::string RunDriver(asio::awaitable<void> (*driver)(PipelineTest::ClientPool&),
                               std::string* error = nullptr) {
    testing::internal::CaptureStdout();
    try {
      asio::io_context io_context;
      PipelineTest::ClientPool pool(2);  // ends first, as in a whole run
      auto finished = asio::co_spawn(io_context, driver(pool), asio::use_future);
      io_context.run();
      finished.get();
    } catch (const std::runtime_error& e) {
      if (error != nullptr)
        *error = e.what();
      else
        ADD_FAILURE() << "test failed: " << e.what();
    }
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(PipelineRunTest, RunsTheThreeTestsWithConcurrentClients) {
  LineServer server;
  const std::vector<std::string> lines =
      SplitLines(Run({"-nb", "-pt", "--port", std::to_string(server.port()), "--clients", "2",
                      "--commands", "11", "-b", "5"}));

  // The settings block, the three tests in order and the closing line.
  const std::vector<std::string> head(lines.begin(), lines.begin() + 9);
  EXPECT_THAT(head, ElementsAre("", "Starting Pipeline Test...", "Host: 127.0.0.1",
                                "Port: " + std::to_string(server.port()), "Clients: 2",
                                "Command Count: 11", "Batch Size: 5", "Buffer Size: 1024KB", ""));
  auto position = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  EXPECT_LT(position("=== Sequential Test ==="), position("Sequential Test Summary:"));
  EXPECT_LT(position("Sequential Test Summary:"), position("=== Pipelined Test ==="));
  EXPECT_LT(position("=== Pipelined Test ==="), position("Pipelined Test Summary:"));
  EXPECT_LT(position("Pipelined Test Summary:"), position("=== Batched Test ==="));
  EXPECT_LT(position("=== Batched Test ==="), position("Batched Test Summary:"));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "");
  EXPECT_EQ(lines.back(), "Pipeline Test completed.");

  for (const std::string client : {"0", "1"}) {
    EXPECT_EQ(CountOf(lines, "Sequential-Client" + client + ": Processed 0/11 commands"), 1u);
    EXPECT_EQ(CountOf(lines, "Sequential-Client" + client + ": Processed 10/11 commands"), 1u);
    EXPECT_EQ(CountOf(lines, "Pipeline-Client" + client + ": Sending commands..."), 1u);
    EXPECT_EQ(CountOf(lines, "Batch-Client" + client + ": Processed batch 1/3 (10 responses)"), 1u);
    EXPECT_EQ(CountOf(lines, "Batch-Client" + client + ": Processed batch 2/3 (10 responses)"), 1u);
    EXPECT_EQ(CountOf(lines, "Batch-Client" + client + ": Processed batch 3/3 (2 responses)"), 1u);
    // Each report names the client and its reply lines, then its rate.
    for (const auto& [name, responses] : {std::pair{"Sequential-Client", "22"},
                                          {"Pipeline-Client", "23"},
                                          {"Batch-Client", "22"}}) {
      const auto at = position(name + client + ":");
      ASSERT_LT(at + 2, static_cast<std::ptrdiff_t>(lines.size())) << name << client;
      EXPECT_EQ(lines[at + 1], std::string("  Total responses: ") + responses);
      EXPECT_THAT(lines[at + 2], testing::StartsWith("  Operations per second: "));
    }
  }
  EXPECT_EQ(CountOf(lines, ""),
            9u);  // settings (2), three summaries (2 each), end (1)
  for (const std::string summary : {"Sequential", "Pipelined", "Batched"}) {
    const auto at = position(summary + " Test Summary:");
    EXPECT_EQ(lines[at - 1], "");
    EXPECT_THAT(lines[at + 1], testing::StartsWith("Total operations per second: "));
    EXPECT_THAT(lines[at + 2], testing::StartsWith("Average operations per second per client: "));
    EXPECT_EQ(lines[at + 3], "");
  }

  // What each connection sent: its own keys, in the pattern of its test.
  const std::vector<std::vector<std::string>> received = server.Lines(6);
  ASSERT_EQ(received.size(), 6u);
  std::vector<std::vector<std::string>> sequential, pipelined, batched;
  for (const auto& connection : received) {
    ASSERT_FALSE(connection.empty());
    if (connection[0].find("seq:") != std::string::npos) sequential.push_back(connection);
    if (connection[0] == "PIPELINE") pipelined.push_back(connection);
    if (connection[0].find("batch:") != std::string::npos) batched.push_back(connection);
  }
  ASSERT_EQ(sequential.size(), 2u);
  ASSERT_EQ(pipelined.size(), 2u);
  ASSERT_EQ(batched.size(), 2u);
  std::sort(sequential.begin(), sequential.end());
  EXPECT_EQ(sequential[0].size(), 22u);
  EXPECT_EQ(sequential[0][0], "SET seq:client0:key:0 value:0");
  EXPECT_EQ(sequential[0][1], "GET seq:client0:key:0");
  EXPECT_EQ(sequential[1][20], "SET seq:client1:key:10 value:10");
  EXPECT_EQ(sequential[1][21], "GET seq:client1:key:10");
  for (const auto& connection : pipelined) {
    ASSERT_EQ(connection.size(), 24u);
    EXPECT_THAT(connection[1], testing::MatchesRegex("SET pipe:client[01]:key:0 value:0"));
    EXPECT_EQ(connection.back(), "EXEC");
  }
  std::sort(batched.begin(), batched.end());
  EXPECT_EQ(batched[1][10], "SET batch:client1:key:5 value:5");
  EXPECT_EQ(batched[1].size(), 22u);
}

TEST_F(PipelineRunTest, WithoutClientsEachTestReportsAnEmptySummary) {
  const std::string out = Run({"-pt", "--clients", "0"});
  std::string expected =
      "\nStarting Pipeline Test...\nHost: 127.0.0.1\nPort: 6379\nClients: 0\n"
      "Command Count: 10000\nBatch Size: 100\nBuffer Size: 1024KB\n\n";
  for (const std::string name : {"Sequential", "Pipelined", "Batched"}) {
    expected += "=== " + name + " Test ===\n\n" + name +
                " Test Summary:\nTotal operations per second: 0.00\n"
                "Average operations per second per client: NaN\n\n";
  }
  expected += "\nPipeline Test completed.\n";
  EXPECT_EQ(out, expected);
}

TEST_F(PipelineRunTest, WithoutCommandsOnlyThePipelinedTestSendsItsFrame) {
  LineServer server;
  const std::vector<std::string> lines =
      SplitLines(Run({"-pt", "-p", std::to_string(server.port()), "-c", "0"}));
  // One connection per test; those without a frame may be accepted in any order.
  EXPECT_THAT(server.Lines(3), testing::UnorderedElementsAre(
                                   ElementsAre(), ElementsAre("PIPELINE", "EXEC"), ElementsAre()));
  EXPECT_EQ(CountOf(lines, "  Total responses: 0"), 2u);
  EXPECT_EQ(CountOf(lines, "  Total responses: 1"), 1u);
  for (const std::string& line : lines) {
    if (line.starts_with("  Operations per second: ")) {
      EXPECT_THAT(line,
                  testing::AnyOf("  Operations per second: 0.00", "  Operations per second: NaN"));
    }
  }
}

TEST_F(PipelineRunTest, SequentialProgressNamesEveryTenthPair) {
  LineServer server;
  struct Case {
    std::int32_t commands;
    std::vector<std::string> progress;
  };
  const std::vector<Case> cases = {
      {5, {"Sequential-Client0: Processed 0/5 commands"}},
      {10, {"Sequential-Client0: Processed 0/10 commands"}},
      {11,
       {"Sequential-Client0: Processed 0/11 commands",
        "Sequential-Client0: Processed 10/11 commands"}},
  };
  for (const Case& c : cases) {
    PipelineTest::Port = server.port();
    PipelineTest::CommandCount = c.commands;
    std::vector<std::string> progress;
    for (const std::string& line : SplitLines(RunDriver(PipelineTest::RunSequentialTest))) {
      if (line.find(": Processed ") != std::string::npos) progress.push_back(line);
    }
    EXPECT_EQ(progress, c.progress) << c.commands;
  }
}

TEST_F(PipelineRunTest, BatchedTestCutsTheCommandsIntoBatches) {
  LineServer server;
  struct Case {
    std::int32_t commands;
    std::int32_t batch;
    std::vector<std::string> progress;
    std::string total;
  };
  const std::vector<Case> cases = {
      {250,
       100,
       {"Batch-Client0: Processed batch 1/3 (200 responses)",
        "Batch-Client0: Processed batch 2/3 (200 responses)",
        "Batch-Client0: Processed batch 3/3 (100 responses)"},
       "  Total responses: 500"},
      {100, 100, {"Batch-Client0: Processed batch 1/1 (200 responses)"}, "  Total responses: 200"},
  };
  for (const Case& c : cases) {
    PipelineTest::Port = server.port();
    PipelineTest::CommandCount = c.commands;
    PipelineTest::BatchSize = c.batch;
    const std::vector<std::string> lines = SplitLines(RunDriver(PipelineTest::RunBatchedTest));
    std::vector<std::string> progress;
    for (const std::string& line : lines) {
      if (line.find(": Processed batch ") != std::string::npos) progress.push_back(line);
    }
    EXPECT_EQ(progress, c.progress);
    EXPECT_THAT(lines, Contains(c.total));
  }
}

TEST_F(PipelineRunTest, LongRequestsAreReadWhileTheyAreWritten) {
  // The server answers while the request arrives and blocks when its replies
  // are not read, so a client that only read after its last write would never
  // finish.
  LineServer server;
  PipelineTest::Port = server.port();
  PipelineTest::CommandCount = 100000;
  PipelineTest::BatchSize = 100000;
  EXPECT_THAT(SplitLines(RunDriver(PipelineTest::RunPipelinedTest)),
              Contains("  Total responses: 200001"));
  EXPECT_THAT(SplitLines(RunDriver(PipelineTest::RunBatchedTest)),
              Contains("  Total responses: 200000"));
}

TEST_F(PipelineRunTest, ServerThatStopsTakingTheRequestEndsTheTestWithWhatFailed) {
  namespace peer = testing_support;
  struct Case {
    std::string server;
    peer::ScriptedServer::Script script;
    std::string error;  // a regular expression
  };
  const std::vector<Case> cases = {
      {"stops reading after PIPELINE",
       [](int fd) {
         if (peer::AnswerLinesThrough(fd, "PIPELINE")) peer::WaitForHangUp(fd);
       },
       "Write timed out: the server took no bytes for 1 second"},
      {"resets while the commands arrive",
       [](int fd) {
         char first = 0;
         if (peer::AnswerLinesThrough(fd, "PIPELINE") && ::recv(fd, &first, 1, 0) == 1) {
           peer::ResetOnClose(fd);
         }
       },
       "Write failed: (Connection reset by peer|Broken pipe)"},
  };
  // A request longer than every socket buffer between the two ends.
  PipelineTest::CommandCount = 100000;
  for (const Case& c : cases) {
    peer::ScriptedServer server(c.script);
    PipelineTest::Port = server.port();
    std::future<std::string> run = std::async(std::launch::async, [] {
      std::string error;
      RunDriver(PipelineTest::RunPipelinedTest, &error);
      return error;
    });
    if (run.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) {
      ADD_FAILURE() << "the run still waits on a server that " << c.server;
      server.Shutdown();  // ends the wait, so that the test itself ends
    }
    EXPECT_THAT(run.get(), testing::MatchesRegex(c.error)) << "server that " << c.server;
  }
}

TEST_F(PipelineRunTest, AuthenticatesEveryConnectionFirst) {
  LineServer server("s3cret word");
  const std::string out = Run({"-pt", "-p", std::to_string(server.port()), "-c", "3", "--clients",
                               "2", "--password", "s3cret word"});
  EXPECT_THAT(out, HasSubstr("\nAuthentication: Enabled\n"));
  EXPECT_THAT(out, HasSubstr("\nPipeline Test completed.\n"));
  const auto received = server.Lines(6);
  ASSERT_EQ(received.size(), 6u);
  for (const auto& connection : received) {
    ASSERT_FALSE(connection.empty());
    EXPECT_EQ(connection[0], "AUTH s3cret word");
  }
}

TEST_F(PipelineRunTest, RefusedPasswordStopsTheRun) {
  struct Case {
    std::string server_password;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"other", "Authentication failed: -ERR invalid password\r\n"},
      {"",
       "Authentication failed: -ERR this server does not require "
       "authentication\r\n"},
  };
  for (const Case& c : cases) {
    LineServer server(c.server_password);
    std::string error;
    const std::string out = Run(
        {"-pt", "-p", std::to_string(server.port()), "--clients", "3", "-pass", "guess"}, &error);
    EXPECT_EQ(error, c.error);
    EXPECT_THAT(out, HasSubstr("=== Sequential Test ===\n"));
    EXPECT_THAT(out, Not(HasSubstr("Sequential-Client")));
    EXPECT_THAT(out, Not(HasSubstr("Summary")));
    EXPECT_THAT(out, Not(HasSubstr("Pipelined")));
    EXPECT_THAT(out, Not(HasSubstr("completed")));
    EXPECT_EQ(server.Lines(3).size(), 3u) << "every client of the test ran";
  }
}

TEST_F(PipelineRunTest, ConnectionThatCannotBeMadeStopsTheRun) {
  const RefusingPort refusing;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"-pt", "-p", std::to_string(refusing.port())},
       "Cannot connect to 127.0.0.1:" + std::to_string(refusing.port()) + ": Connection refused"},
      {{"-pt", "--host", ""}, "Cannot connect to :6379: no host given"},
      {{"-pt", "-p", "65536"}, "Cannot connect to 127.0.0.1:65536: port outside 0 to 65535"},
      {{"-pt", "-p", "-1"}, "Cannot connect to 127.0.0.1:-1: port outside 0 to 65535"},
  };
  for (const Case& c : cases) {
    PipelineTest::ResetSettingsForTests();
    std::string error;
    const std::string out = Run(c.args, &error);
    EXPECT_EQ(error, c.error);
    EXPECT_THAT(out, HasSubstr("=== Sequential Test ===\n"));
    EXPECT_THAT(out, Not(HasSubstr("Summary")));
  }
}

TEST_F(PipelineRunTest, HostMayBeAName) {
  LineServer server;
  const std::string out =
      Run({"-pt", "--host", "localhost", "-p", std::to_string(server.port()), "-c", "2"});
  EXPECT_THAT(out, HasSubstr("\nHost: localhost\n"));
  EXPECT_THAT(out, HasSubstr("\nPipeline Test completed.\n"));
}

TEST_F(PipelineRunTest, UnusableSettingsStopTheRunAfterThePrintOut) {
  std::string error;
  const std::string out = Run({"-pt", "--batch", "0"}, &error);
  EXPECT_EQ(error, "Invalid batch size 0: --batch must be between 1 and 2147483647");
  EXPECT_THAT(out, testing::EndsWith("Batch Size: 0\nBuffer Size: 1024KB\n\n"));
}

}  // namespace
