// Whole runs of the binary in pipeline test mode that do not complete: against servers that
// misbehave, short of descriptors, stopped by a signal. Each ends by itself with a non-zero
// status and an error line that names what failed and why.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "pipeline_test_peer.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace peer = testing_support;
using testing_support::ChildResult;
using testing_support::RunChild;
using testing_support::ServerProcess;

class PipelineExitProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "pelorin_pipeline_exit_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // The options that give the run's own server a port of its own and point the test client
  // at `port`, followed by `more`.
  static std::vector<std::string> ClientOf(int port, const std::vector<std::string>& more) {
    std::vector<std::string> args = {
        "-nb", "-p", std::to_string(testing_support::FreeLoopbackPort()),
        "-pt", "-p", std::to_string(port)};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // A run against a server that behaves as `script` says.
  struct Case {
    std::string server;
    peer::ScriptedServer::Script script;
    std::vector<std::string> args;  // after -pt and the server's port
    std::optional<rlim_t> max_files;
    std::string error_line;  // "PORT" stands for the server's port
  };

  // Runs `c` and checks that it ends with exit status 1 after its error line.
  void ExpectErrorLine(const Case& c) {
    peer::ScriptedServer server(c.script);
    std::string expected = c.error_line;
    if (const std::size_t at = expected.find("PORT"); at != std::string::npos) {
      expected.replace(at, 4, std::to_string(server.port()));
    }
    ServerProcess run(PELORIN_BINARY, {.args = ClientOf(server.port(), c.args),
                                       .max_files = c.max_files,
                                       .working_directory = directory_});
    const std::optional<std::string> error = run.WaitForLineStarting("Error: ", 20s);
    if (!error) {
      ADD_FAILURE() << "no error line from a run against a server that " << c.server;
      return;  // the child is killed on the way out
    }
    EXPECT_EQ(*error, expected) << "server that " << c.server;
    EXPECT_EQ(run.WaitForExit(), 1) << "server that " << c.server;
    EXPECT_TRUE(run.LinesMentioning("completed").empty());
  }

  std::string directory_;
};

TEST_F(PipelineExitProcessTest, AuthWithTheLargestBufferStaysSmall) {
  // Two clients, each with a receive buffer and an AUTH buffer of almost 2 GB: only what the
  // reads bring may become resident.
  const std::string port = std::to_string(testing_support::FreeLoopbackPort());
  const ChildResult result = RunChild(PELORIN_BINARY,
                                      {"-nb", "-p", port, "-pass", "x", "-pt", "--password", "x",
                                       "--buffer", "2097151", "--clients", "2", "--commands", "2"},
                                      directory_);
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_NE(result.output.find("\nPipeline Test completed.\n"), std::string::npos) << result.output;
  EXPECT_LT(result.peak_resident_kilobytes, 1L << 20);
}

TEST_F(PipelineExitProcessTest, MisbehavingServerEndsTheRunWithWhatFailed) {
  const std::vector<Case> cases = {
      {"never answers AUTH",
       [](int fd) {
         peer::ReceiveLineFrom(fd);
         peer::WaitForHangUp(fd);
       },
       {"--password", "x"},
       std::nullopt,
       "Error: AUTH reply timed out: nothing arrived for 1 second"},
      {"refuses AUTH with a NUL in its reply",
       [](int fd) {
         peer::ReceiveLineFrom(fd);
         peer::SendTo(fd, "-ERR a\0b\r\n"s);
         peer::WaitForHangUp(fd);
       },
       {"--password", "x"},
       std::nullopt,
       "Error: Authentication failed: -ERR a\0b\r"s},
  };
  for (const Case& c : cases) ExpectErrorLine(c);
}

TEST_F(PipelineExitProcessTest, RunOutOfDescriptorsNamesTheCause) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan checks a virtual call by writing the object into a pipe, which a process without
  // free descriptors cannot open, so it reports every such call as wrong.
  GTEST_SKIP() << "the sanitizers need free descriptors of their own";
#endif
  ExpectErrorLine({"cannot be reached for want of descriptors",
                   [](int fd) { peer::AnswerLinesThrough(fd, ""); },
                   {"--clients", "100", "--commands", "1"},
                   64,
                   "Error: Cannot connect to 127.0.0.1:PORT: Too many open files"});
}

TEST_F(PipelineExitProcessTest, StopSignalEndsTheRunWithTheShellsStatus) {
  struct Case {
    int signal;
    bool port_taken;       // by another server, so that the run's own server cannot open it
    std::string wait_for;  // the line after which the signal is sent
    int exit_code;
    std::string line;
  };
  const std::vector<Case> cases = {
      {SIGTERM, false, "Server is listening on", 143, "Pipeline Test interrupted by SIGTERM."},
      {SIGINT, false, "=== Sequential Test ===", 130, "Pipeline Test interrupted by SIGINT."},
      {SIGTERM, true, "=== Sequential Test ===", 143, "Pipeline Test interrupted by SIGTERM."},
      {SIGINT, true, "=== Sequential Test ===", 130, "Pipeline Test interrupted by SIGINT."},
  };
  for (const Case& c : cases) {
    std::optional<peer::LineServer> other;
    int port = testing_support::FreeLoopbackPort();
    if (c.port_taken) port = other.emplace().port();
    ServerProcess run(PELORIN_BINARY,
                      {.args = {"-nb", "-p", std::to_string(port), "-pt", "--commands", "100000"},
                       .max_files = std::nullopt,
                       .working_directory = directory_});
    ASSERT_TRUE(run.WaitForLineStarting(c.wait_for, 20s).has_value()) << c.line;
    run.Signal(c.signal);
    EXPECT_EQ(run.WaitForExit(), c.exit_code) << c.line;
    EXPECT_EQ(run.LinesMentioning("interrupted"), std::vector<std::string>{c.line});
    EXPECT_TRUE(run.LinesMentioning("completed").empty()) << c.line;
  }
}

}  // namespace
