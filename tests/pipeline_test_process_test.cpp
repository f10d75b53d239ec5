// Whole runs of the binary in pipeline test mode, against its own server and against a
// separately started one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.h"

// posix_spawn takes the child's environment as an argument. Handing on this POSIX variable gives
// the background server the same environment as the test process.
extern char** environ;

namespace {

using testing::HasSubstr;
using testing::Not;

// A loopback port that was free a moment ago (bound to port 0, then released).
std::string FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero from the value initialization, which asks the kernel to choose one;
  // getsockname then overwrites the structure with the port that bind assigned.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return std::to_string(ntohs(address.sin_port));
}

// Uses a completed TCP handshake as the sign of an open listener. The probe closes its connection
// without sending a byte, so the server sees a short, empty client.
bool Accepts(const std::string& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The server binary running in the background until the object ends.
class BackgroundServer {
 public:
  // Returns when `port` accepts a connection or 20 seconds have passed. `port` is used only for
  // probing, so `args` must name the same one.
  BackgroundServer(const std::vector<std::string>& args, const std::string& port,
                   const std::string& directory) {
    std::vector<std::string> words = {PELORIN_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    // `argv` only borrows the buffers of `words`. All the words must therefore be in place before
    // the first pointer is taken, and the vector must stay unchanged until the spawn call returns.
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Drops the server's standard output, so that it does not mix with the output of the test
    // program.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    // posix_spawn returns the error number itself, hence the comparison with 0. An ASSERT macro
    // cannot stand here, because it contains a return statement that a constructor does not allow.
    EXPECT_EQ(::posix_spawn(&pid_, PELORIN_BINARY, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Nothing announces the open listener to another process; try until it accepts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Accepts(port) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~BackgroundServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would hold the same process id, and both objects would then kill and wait for one
  // child.
  BackgroundServer(const BackgroundServer&) = delete;
  BackgroundServer& operator=(const BackgroundServer&) = delete;

 private:
  pid_t pid_ = -1;
};

// The output without the server's own log lines, which interleave with the test client's at
// any point (a connection's end, for instance, is logged whenever the server notices it).
std::string WithoutServerLog(const std::string& output) {
  std::string kept;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = output.find('\n', start);
    // A line keeps its newline, and a last line without one runs to the end of the text. With
    // "Client 1 x\nok", the first line ends at 11 and is dropped; the second finds no newline, so
    // `next` is 13 and "ok" is kept.
    const std::size_t next = end == std::string::npos ? output.size() : end + 1;
    const std::string_view line(output.data() + start, next - start);
    // The space after each word matters: the settings line "Clients: 2" has an "s" there and
    // survives. Only the start of a line counts, so "Batch-Client0: Processed batch 3/3" is kept
    // too.
    if (!line.starts_with("Client ") && !line.starts_with("Processed ")) kept.append(line);
    start = next;
  }
  return kept;
}

// Gives each test an empty directory of its own, which also lets a test check that a run left no
// file behind.
class PipelineProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and `pattern`
    // holds the real name afterwards.
    std::string pattern = testing::TempDir() + "pelorin_pipeline_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  // Runs after the test body's locals have ended, so a BackgroundServer that was started in this
  // directory has already been stopped.
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // Runs the binary; the output comes back without the server's log lines.
  ChildResult Run(const std::vector<std::string>& args) {
    ChildResult result = RunChild(PELORIN_BINARY, args, directory_);
    result.output = WithoutServerLog(result.output);
    return result;
  }

  std::string directory_;
};

TEST_F(PipelineProcessTest, MeasuresItsOwnServer) {
  // Options before -pt reach both the server and the test client.
  const std::string port = FreePort();
  // Each command number stands for two requests, so 20 give 40 reply lines, and the pipelined test
  // gets one more. Batches of 7 cut 20 into 7, 7 and 6, and the last brings 2 * 6 = 12 responses.
  const ChildResult result =
      Run({"-nb", "-p", port, "-pt", "--clients", "2", "--commands", "20", "-b", "7"});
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
  const std::string port = FreePort();
  // Lives until the end of the test, because both runs below connect to it.
  const BackgroundServer server({"-nb", "-p", port, "--password", "tulipa482"}, port, directory_);
  // The test process's own server gets a port of its own; the client's options follow -pt.
  const std::string unused = FreePort();
  {
    const ChildResult result = Run({"-nb", "-p", unused, "-pt", "-p", port, "--password",
                                    "tulipa482", "--clients", "2", "-c", "10"});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_THAT(result.output, HasSubstr("\nAuthentication: Enabled\n"));
    // Ten commands make 2 * 10 reply lines, plus the one extra of the pipelined test.
    EXPECT_THAT(result.output, HasSubstr("Pipeline-Client1:\n  Total responses: 21\n"));
    EXPECT_THAT(result.output, Not(HasSubstr("tulipa482")));
    EXPECT_TRUE(result.output.ends_with("\nPipeline Test completed.\n"));
  }
  {
    // The wrong password ends the run inside the first test, so no summary appears.
    const ChildResult result =
        Run({"-nb", "-p", unused, "-pt", "-p", port, "-pass", "wrong", "-c", "10"});
    EXPECT_NE(result.exit_code, 0);
    EXPECT_THAT(result.output,
                HasSubstr("=== Sequential Test ===\nError: Authentication failed: -ERR invalid "
                          "password\r\n"));
    EXPECT_THAT(result.output, Not(HasSubstr("Summary")));
  }
}

// An option after -pt reaches the test client alone. The binary's own server therefore has no
// password and refuses the AUTH request, unlike a run that names the password before -pt.
TEST_F(PipelineProcessTest, PasswordOnlyAfterTheModeWordIsRefusedByItsOwnServer) {
  const std::string port = FreePort();
  const ChildResult result = Run({"-nb", "-p", port, "-pt", "--password", "x"});
  EXPECT_NE(result.exit_code, 0);
  EXPECT_THAT(result.output,
              HasSubstr("Error: Authentication failed: -ERR this server does not require "
                        "authentication\r\n"));
  EXPECT_THAT(result.output, Not(HasSubstr("completed")));
}

}  // namespace
