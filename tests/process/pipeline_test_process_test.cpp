// Whole runs of the binary in pipeline test mode, against its own server and against a
// separately started one. Every run checks that its own server listened on the port it gave.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.h"
#include "loopback_port.h"

namespace {

using testing_support::ChildResult;
using testing_support::RunChild;

using testing::HasSubstr;
using testing::Not;

// The output without the server's own log lines, which interleave with the test client's at
// any point (a connection's end, for instance, is logged whenever the server notices it).
std::string WithoutServerLog(const std::string& output) {
  std::string kept;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = output.find('\n', start);
    const std::size_t next = end == std::string::npos ? output.size() : end + 1;
    const std::string_view line(output.data() + start, next - start);
    if (!line.starts_with("Client ") && !line.starts_with("Processed ")) kept.append(line);
    start = next;
  }
  return kept;
}

class PipelineProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "pelorin_pipeline_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // Runs the binary; the output comes back without the server's log lines.
  ChildResult Run(const std::vector<std::string>& args) {
    ChildResult result = RunChild(PELORIN_BINARY, args, directory_);
    result.output = WithoutServerLog(result.output);
    return result;
  }

  // Runs the binary in test mode with its own server on a free port, `args(port)` giving the
  // words. A run without its own server's listening line measured some other process that
  // took the port in between: it is tried again on a fresh port, and fails the test at last.
  ChildResult RunWithOwnServer(
      const std::function<std::vector<std::string>(const std::string&)>& args,
      std::string* used_port = nullptr) {
    ChildResult result;
    const auto port = testing_support::StartOnAFreePort([&](int port) {
      result = Run(args(std::to_string(port)));
      if (used_port != nullptr) *used_port = std::to_string(port);
      return result.output.find(testing_support::ListeningLine("127.0.0.1", port) + "\n") !=
             std::string::npos;
    });
    EXPECT_TRUE(port.has_value()) << "its own server never listened: " << result.output;
    return result;
  }

  std::string directory_;
};

TEST_F(PipelineProcessTest, MeasuresItsOwnServer) {
  // Options before -pt reach both the server and the test client.
  std::string port;
  const ChildResult result = RunWithOwnServer(
      [](const std::string& port) {
        return std::vector<std::string>{"-nb", "-p",         port, "-pt", "--clients",
                                        "2",   "--commands", "20", "-b",  "7"};
      },
      &port);
  EXPECT_EQ(result.exit_code, 0) << result.output;
  const std::string& out = result.output;
  EXPECT_THAT(out, HasSubstr("Running in pipeline test mode...\n"));
  EXPECT_THAT(out, HasSubstr("\nStarting Pipeline Test...\nHost: 127.0.0.1\nPort: " + port +
                             "\nClients: 2\nCommand Count: 20\nBatch Size: 7\n"
                             "Buffer Size: 1024KB\n\n"));
  for (const std::string client : {"0", "1"}) {
    EXPECT_THAT(out, HasSubstr("Sequential-Client" + client + ":\n  Total responses: 40\n"));
    EXPECT_THAT(out, HasSubstr("Pipeline-Client" + client + ":\n  Total responses: 41\n"));
    EXPECT_THAT(out, HasSubstr("Batch-Client" + client + ":\n  Total responses: 40\n"));
    EXPECT_THAT(out, HasSubstr("Batch-Client" + client + ": Processed batch 3/3 (12 responses)"));
  }
  for (const std::string summary : {"Sequential", "Pipelined", "Batched"}) {
    EXPECT_THAT(out, HasSubstr("\n\n" + summary + " Test Summary:\nTotal operations per second: "));
  }
  EXPECT_THAT(out, Not(HasSubstr("Warning: Only received")));
  EXPECT_TRUE(out.ends_with("\nPipeline Test completed.\n")) << out;
  EXPECT_TRUE(std::filesystem::is_empty(directory_)) << "no snapshot in this mode";
}

TEST_F(PipelineProcessTest, AuthenticatesWithASeparateServer) {
  std::unique_ptr<testing_support::ServerProcess> server;
  const auto server_port = testing_support::StartOnAFreePort([&](int port) {
    testing_support::ServerProcess::Options options;
    options.args = {"-nb", "-p", std::to_string(port), "--password", "tulipa482"};
    options.working_directory = directory_;
    server = std::make_unique<testing_support::ServerProcess>(PELORIN_BINARY, options);
    return server->WaitForLine(testing_support::ListeningLine("127.0.0.1", port)) >= 0;
  });
  ASSERT_TRUE(server_port.has_value()) << "the separate server did not start";
  const std::string port = std::to_string(*server_port);
  // The test process's own server gets a port of its own; the client's options follow -pt.
  {
    const ChildResult result = RunWithOwnServer([&](const std::string& own) {
      return std::vector<std::string>{"-nb",        "-p",        own,         "-pt", "-p", port,
                                      "--password", "tulipa482", "--clients", "2",   "-c", "10"};
    });
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_THAT(result.output, HasSubstr("\nAuthentication: Enabled\n"));
    EXPECT_THAT(result.output, HasSubstr("Pipeline-Client1:\n  Total responses: 21\n"));
    EXPECT_THAT(result.output, Not(HasSubstr("tulipa482")));
    EXPECT_TRUE(result.output.ends_with("\nPipeline Test completed.\n"));
  }
  {
    const ChildResult result = RunWithOwnServer([&](const std::string& own) {
      return std::vector<std::string>{"-nb", "-p",    own,     "-pt", "-p",
                                      port,  "-pass", "wrong", "-c",  "10"};
    });
    EXPECT_NE(result.exit_code, 0);
    EXPECT_THAT(result.output,
                HasSubstr("=== Sequential Test ===\nError: Authentication failed: -ERR invalid "
                          "password\r\n"));
    EXPECT_THAT(result.output, Not(HasSubstr("Summary")));
  }
}

TEST_F(PipelineProcessTest, PasswordOnlyAfterTheModeWordIsRefusedByItsOwnServer) {
  const ChildResult result = RunWithOwnServer([](const std::string& port) {
    return std::vector<std::string>{"-nb", "-p", port, "-pt", "--password", "x"};
  });
  EXPECT_NE(result.exit_code, 0);
  EXPECT_THAT(result.output,
              HasSubstr("Error: Authentication failed: -ERR this server does not require "
                        "authentication\r\n"));
  EXPECT_THAT(result.output, Not(HasSubstr("completed")));
}

}  // namespace
