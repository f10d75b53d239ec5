// The server binary run as a whole process: exit codes and the order of what it
// prints.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "loopback_port.h"
#include "usage_text_expected.h"

namespace {

using testing_support::ChildResult;
using testing_support::RunChild;

class StartupProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "pelorin_startup_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  ChildResult Run(const std::vector<std::string>& args) {
    return RunChild(PELORIN_BINARY, args, directory_);
  }

  std::string directory_;
};

TEST_F(StartupProcessTest, HelpPrintsExactlyTheUsageTextAndExitsZero) {
  for (const char* word : {"--help", "-h", "--HELP"}) {
    const ChildResult result = Run({word});
    EXPECT_EQ(result.exit_code, 0) << word;
    EXPECT_EQ(result.output, kExpectedUsageText) << word;
  }
}

TEST_F(StartupProcessTest, HelpEndsTheWalkAfterEarlierOptions) {
  const ChildResult result = Run({"-p", "7000", "-h", "-p", "8000"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, std::string("Server port set to: 7000\n") + kExpectedUsageText);
}

TEST_F(StartupProcessTest, RefusedValueIsExaminedAsAnOption) {
  const ChildResult result = Run({"-t", "-h"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output,
            std::string("Warning: Invalid timeout specified, using default (300 seconds)\n") +
                kExpectedUsageText);
}

TEST_F(StartupProcessTest, ListenerThatCannotOpenEndsWithAnErrorLineAndNonZeroStatus) {
  const ChildResult result = Run({"-nb", "-b", "not-an-address", "-p", "0"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.output.rfind("Backups disabled\nServer bind address set to: not-an-address\n"
                                "Server port set to: 0\n",
                                0),
            0u)
      << result.output;
  EXPECT_EQ(result.output.find("Initializing backup system..."), std::string::npos);
  // The error is the last line.
  ASSERT_FALSE(result.output.empty());
  EXPECT_EQ(result.output.back(), '\n');
  const std::size_t last_line = result.output.rfind('\n', result.output.size() - 2);
  EXPECT_EQ(result.output.compare(last_line + 1, 7, "Error: "), 0) << result.output;
  // Nothing was written to the working directory.
  EXPECT_TRUE(std::filesystem::is_empty(directory_));
}

TEST_F(StartupProcessTest, PipelineTestModeStopsTheServerOptions) {
  // The server gets the first port; the test client takes the last -p and finds
  // nobody there, so the run fails. "-h" after -pt is the test client's host,
  // not the usage text.
  const std::string server_port = std::to_string(testing_support::FreeLoopbackPort());
  const testing_support::RefusingLoopbackPort nobody_there;
  const std::string client_port = std::to_string(nobody_there.port());
  const ChildResult result =
      Run({"-p", server_port, "-pt", "-h", "127.0.0.1", "-p", client_port, "-nb"});
  EXPECT_NE(result.exit_code, 0);
  EXPECT_EQ(result.output.rfind(
                "Server port set to: " + server_port + "\nRunning in pipeline test mode...\n", 0),
            0u)
      << result.output;
  EXPECT_EQ(result.output.find("Usage:"), std::string::npos);
  EXPECT_EQ(result.output.find("Backups disabled"), std::string::npos);
  EXPECT_EQ(result.output.find("Initializing backup system..."), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(directory_));
}

}  // namespace
