#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline_test/options.h"

namespace {

struct ParseCase {
  std::string name;
  std::vector<std::string> args;
  std::string host = "127.0.0.1";
  std::int32_t port = 6379;
  std::int32_t commands = 10000;
  std::int32_t batch = 100;
  std::int32_t buffer_bytes = 1048576;
  std::int32_t clients = 1;
  std::string password = "";
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << testing::PrintToString(c.args); }

class PipelineTestOptionsTest : public testing::TestWithParam<ParseCase> {
 protected:
  void SetUp() override { PipelineTest::ResetSettingsForTests(); }
  void TearDown() override { PipelineTest::ResetSettingsForTests(); }
};

TEST_P(PipelineTestOptionsTest, AppliesOptionsFromTheWholeCommandLine) {
  const ParseCase& c = GetParam();
  testing::internal::CaptureStdout();
  PipelineTest::ParseArguments(c.args);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the parser prints nothing";
  EXPECT_EQ(PipelineTest::Host, c.host);
  EXPECT_EQ(PipelineTest::Port, c.port);
  EXPECT_EQ(PipelineTest::CommandCount, c.commands);
  EXPECT_EQ(PipelineTest::BatchSize, c.batch);
  EXPECT_EQ(PipelineTest::BufferSize, c.buffer_bytes);
  EXPECT_EQ(PipelineTest::ClientCount, c.clients);
  EXPECT_EQ(PipelineTest::Password, c.password);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipelineTestOptionsTest,
    testing::Values(
        ParseCase{.name = "NoArguments", .args = {}},
        ParseCase{.name = "OnlyPipelineTestWord", .args = {"-pt"}},
        ParseCase{
            .name = "EveryLongOption",
            .args = {"-pt", "--host", "db.example", "--port", "7000", "--commands", "50", "--batch",
                     "5", "--buffer", "2", "--clients", "4", "--password", "Secret"},
            .host = "db.example",
            .port = 7000,
            .commands = 50,
            .batch = 5,
            .buffer_bytes = 2048,
            .clients = 4,
            .password = "Secret"},
        ParseCase{.name = "EveryShortOption",
                  .args = {"-pt", "-h", "h", "-p", "1", "-c", "2", "-b", "3", "-pass", "pw"},
                  .host = "h",
                  .port = 1,
                  .commands = 2,
                  .batch = 3,
                  .password = "pw"},
        ParseCase{.name = "OptionWordsInAnyCase",
                  .args = {"--BUFFER", "64", "-P", "7"},
                  .port = 7,
                  .buffer_bytes = 65536},
        ParseCase{
            .name = "ValuesKeepTheirCase", .args = {"--host", "LocalHost"}, .host = "LocalHost"},
        ParseCase{.name = "UnparsableValueIsThenExaminedItself",
                  .args = {"--clients", "x", "--commands", "5"},
                  .commands = 5},
        ParseCase{.name = "UnparsableValueAndStrayNumberArePassedOver",
                  .args = {"--port", "7000x", "7001"}},
        ParseCase{.name = "LeadingPlus", .args = {"--port", "+42"}, .port = 42},
        ParseCase{.name = "WhiteSpaceAroundNumber", .args = {"--port", " 42\t"}, .port = 42},
        ParseCase{.name = "OutOfRangeNumber", .args = {"--port", "2147483648"}},
        ParseCase{.name = "NegativeNumbersAreStored",
                  .args = {"--batch", "-1", "--clients", "0"},
                  .batch = -1,
                  .clients = 0},
        ParseCase{.name = "OptionInLastPlace", .args = {"-pt", "--commands"}},
        ParseCase{.name = "TextOptionTakesAnOptionWordAsItsValue",
                  .args = {"--host", "--port", "7000"},
                  .host = "--port"},
        ParseCase{.name = "EmptyPassword", .args = {"-pass", "x", "--password", ""}},
        ParseCase{.name = "LaterOccurrenceWins", .args = {"-p", "1", "--port", "2"}, .port = 2},
        ParseCase{
            .name = "PortBeforePipelineTestWord", .args = {"-p", "7000", "-pt"}, .port = 7000},
        ParseCase{.name = "PortAfterPipelineTestWord", .args = {"-pt", "-p", "7000"}, .port = 7000},
        ParseCase{.name = "ServerBindAddressIsNoBatchSize", .args = {"-b", "0.0.0.0", "-pt"}},
        ParseCase{.name = "HostAfterPipelineTestWord", .args = {"-pt", "-h", "x"}, .host = "x"},
        ParseCase{.name = "ServerOptionsArePassedOver",
                  .args = {"-nb", "-t", "5", "-bi", "9", "--port", "9", "-pt"},
                  .port = 9},
        ParseCase{.name = "BufferProductWrapsIn32Bits",
                  .args = {"--buffer", "2097152"},
                  .buffer_bytes = -2147483648}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

class PipelineTestSettingsTest : public testing::Test {
 protected:
  void SetUp() override { PipelineTest::ResetSettingsForTests(); }
  void TearDown() override { PipelineTest::ResetSettingsForTests(); }

  static std::string PrintOut(const std::vector<std::string>& args) {
    PipelineTest::ParseArguments(args);
    testing::internal::CaptureStdout();
    PipelineTest::PrintSettings();
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(PipelineTestSettingsTest, PrintsDefaults) {
  EXPECT_EQ(PrintOut({"-pt"}),
            "\nStarting Pipeline Test...\n"
            "Host: 127.0.0.1\n"
            "Port: 6379\n"
            "Clients: 1\n"
            "Command Count: 10000\n"
            "Batch Size: 100\n"
            "Buffer Size: 1024KB\n\n");
}

TEST_F(PipelineTestSettingsTest, PrintsAuthenticationLineButNeverThePassword) {
  const std::string out = PrintOut({"--password", "hunter2", "--BUFFER", "64", "-p", "-5"});
  EXPECT_EQ(out,
            "\nStarting Pipeline Test...\n"
            "Host: 127.0.0.1\n"
            "Port: -5\n"
            "Clients: 1\n"
            "Authentication: Enabled\n"
            "Command Count: 10000\n"
            "Batch Size: 100\n"
            "Buffer Size: 64KB\n\n");
}

TEST_F(PipelineTestSettingsTest, RefusesBatchSizeAndBufferOutsideTheirRanges) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{"--batch", "1", "--buffer", "1"}, ""},
      {{"--buffer", "2097151"}, ""},
      {{"--batch", "0"}, "Invalid batch size 0: --batch must be between 1 and 2147483647"},
      {{"--batch", "-3"}, "Invalid batch size -3: --batch must be between 1 and 2147483647"},
      {{"--buffer", "0"}, "Invalid buffer size 0 KB: --buffer must be between 1 and 2097151"},
      {{"--buffer", "2097152"},
       "Invalid buffer size 2097152 KB: --buffer must be between 1 and "
       "2097151"},
      // Wraps to exactly 1024 bytes in 32 bits, yet is no usable value.
      {{"--buffer", "4194305"},
       "Invalid buffer size 4194305 KB: --buffer must be between 1 and "
       "2097151"},
  };
  for (const Case& c : cases) {
    PipelineTest::ResetSettingsForTests();
    PipelineTest::ParseArguments(c.args);
    if (c.message.empty()) {
      EXPECT_NO_THROW(PipelineTest::CheckSettings()) << c.args[1];
      continue;
    }
    try {
      PipelineTest::CheckSettings();
      ADD_FAILURE() << "accepted " << c.args[0] << " " << c.args[1];
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

}  // namespace
