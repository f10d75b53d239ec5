#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pipeline_test/auth_exchange.h"
#include "pipeline_test/bounded_io.h"
#include "pipeline_test/options.h"
#include "pipeline_test/reply_counting.h"
#include "pipeline_test_peer.h"
#include "platform/exception_text.h"

namespace {

using testing_support::ScriptedConnection;

TEST(CountReplyLinesTest, CountsNonEmptyPiecesBetweenSeparators) {
  struct Case {
    std::string bytes;
    std::int32_t lines;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"\r\n", 0},
      {"\r\n\r\n", 0},
      {"+OK\r\n", 1},
      {"$-1\r\n", 1},
      {"*\r\n+field\r\n+value\r\n", 3},  // an uncounted array of two elements
      {"+OK\r\n+val", 2},                // a reply and the start of the next
      {"ue\r\n", 1},                     // the rest of a divided line
      {"+a\r\n\r\n+b\r\n", 2},
      {"+a\nb\r+c\r\n", 1},  // a lone "\r" or "\n" does not separate
      {"\r\r\n", 1},
      {"  \r\n", 1},  // white space is a piece like any other
      {std::string("+\0\r\n", 4), 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PipelineTest::CountReplyLines(c.bytes), c.lines) << testing::PrintToString(c.bytes);
  }
}

// Delivers each chunk to the client in a read of its own while ReadResponses
// runs, and returns the count and what was printed.
std::pair<std::int32_t, std::string> ReadDelivering(const std::vector<std::string>& chunks,
                                                    std::int32_t expected) {
  ScriptedConnection connection;
  std::vector<char> buffer(65536);
  std::jthread peer([&] {
    for (const std::string& chunk : chunks) {
      connection.Send(chunk);
      connection.WaitUntilDelivered();
    }
  });
  testing::internal::CaptureStdout();
  const std::int32_t count =
      connection.Run(PipelineTest::ReadResponses(connection.client(), buffer, expected, "Client7"));
  peer.join();
  return {count, testing::internal::GetCapturedStdout()};
}

TEST(ReadResponsesTest, CountsEachReadByItself) {
  struct Case {
    std::string name;
    std::vector<std::string> reads;
    std::int32_t expected;
    std::int32_t count;
  };
  const std::vector<Case> cases = {
      {"ArrayOfTwoInOneRead", {"*\r\n+f\r\n+v\r\n"}, 3, 3},
      {"NilReply", {"$-1\r\n"}, 1, 1},
      {"ReplyAndPartOfTheNext", {"+OK\r\n+val"}, 2, 2},
      {"LineDividedBetweenTwoReads", {"+val", "ue\r\n"}, 2, 2},
      {"MoreThanExpected", {"+a\r\n+b\r\n+c\r\n"}, 2, 3},
  };
  for (const Case& c : cases) {
    const auto [count, printed] = ReadDelivering(c.reads, c.expected);
    EXPECT_EQ(count, c.count) << c.name;
    EXPECT_EQ(printed, "") << c.name;
  }
}

TEST(ReadResponsesTest, PrintsProgressWhenTheCountIsAMultipleOfFifty) {
  auto lines = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "+OK\r\n";
    return text;
  };
  struct Case {
    std::vector<std::string> reads;
    std::string printed;
  };
  const std::vector<Case> cases = {
      // Reads of 25 lines stop at 50 and 100; reads of 30 pass both; one read
      // prints nothing.
      {{lines(25), lines(25), lines(25), lines(25), lines(20)},
       "Client7: Received 50/120 responses\nClient7: Received 100/120 "
       "responses\n"},
      {{lines(30), lines(30), lines(30), lines(30)}, ""},
      {{lines(120)}, ""},
  };
  for (const Case& c : cases) {
    const auto [count, printed] = ReadDelivering(c.reads, 120);
    EXPECT_EQ(count, 120);
    EXPECT_EQ(printed, c.printed);
  }
}

TEST(ReadResponsesTest, ReadOfOnlySeparatorsAddsNothingButReportsZero) {
  const auto [count, printed] = ReadDelivering({"\r\n", "+OK\r\n"}, 1);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(printed, "Client7: Received 0/1 responses\n");
}

class ReadResponsesOnConnectionTest : public testing::Test {
 protected:
  ScriptedConnection connection_;
  std::vector<char> buffer_ = std::vector<char>(65536);
};

TEST_F(ReadResponsesOnConnectionTest, NothingExpectedReturnsAtOnceWithoutReading) {
  connection_.Send("+OK\r\n");
  connection_.WaitUntilDelivered(/*until_read=*/false);
  for (const std::int32_t expected : {0, -4}) {
    EXPECT_EQ(connection_.Run(
                  PipelineTest::ReadResponses(connection_.client(), buffer_, expected, "Client7")),
              0);
  }
  EXPECT_EQ(connection_.ClientUnread(), 5);
}

TEST_F(ReadResponsesOnConnectionTest, GivesUpAfterTenSilentStepsWithAWarning) {
  connection_.Send("+OK\r\n");
  connection_.WaitUntilDelivered(/*until_read=*/false);
  testing::internal::CaptureStdout();
  const std::int32_t count =
      connection_.Run(PipelineTest::ReadResponses(connection_.client(), buffer_, 3, "Client7"));
  EXPECT_EQ(count, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Warning: Only received 1/3 responses\n");
}

TEST_F(ReadResponsesOnConnectionTest, ClosedPeerEndsTheWaitLikeSilence) {
  connection_.ClosePeer();
  testing::internal::CaptureStdout();
  const std::int32_t count =
      connection_.Run(PipelineTest::ReadResponses(connection_.client(), buffer_, 2, "Client7"));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Warning: Only received 0/2 responses\n");
}

TEST_F(ReadResponsesOnConnectionTest, ResetConnectionIsAReadError) {
  connection_.Send("+OK\r\n");
  connection_.WaitUntilDelivered(/*until_read=*/false);
  connection_.ResetPeer();
  EXPECT_THROW(
      connection_.Run(PipelineTest::ReadResponses(connection_.client(), buffer_, 2, "Client7")),
      std::system_error);
}

class AuthenticateTest : public testing::Test {
 protected:
  void SetUp() override { PipelineTest::ResetSettingsForTests(); }
  void TearDown() override { PipelineTest::ResetSettingsForTests(); }

  ScriptedConnection connection_;
};

TEST_F(AuthenticateTest, JudgesTheReplyByItsPrefix) {
  using namespace std::string_literals;
  struct Case {
    std::string reply;
    std::string error;  // empty: authenticated
  };
  const std::vector<Case> cases = {
      {"+OK\r\n", ""},
      {"+OKAY, whatever follows\r\n", ""},
      {"+ok\r\n", "Authentication failed: +ok\r\n"},
      {"-ERR invalid password\r\n", "Authentication failed: -ERR invalid password\r\n"},
      {"-ERR this server does not require authentication\r\n",
       "Authentication failed: -ERR this server does not require "
       "authentication\r\n"},
      {"+O", "Authentication failed: +O"},
      {"", "Authentication failed: "},  // the peer closes without a reply
      {"-ERR a\0b\r\n"s, "Authentication failed: -ERR a\0b\r\n"s},  // kept whole
      // A cut sequence is one ill-formed subpart, one U+FFFD, as on the server's side.
      {"-ERR \xE2\x82\r\n", "Authentication failed: -ERR \xEF\xBF\xBD\r\n"},
      {"-ERR \xF0\x9F\x98!\r\n", "Authentication failed: -ERR \xEF\xBF\xBD!\r\n"},
  };
  PipelineTest::Password = "pass word";
  for (const Case& c : cases) {
    ScriptedConnection connection;
    std::string request;
    std::jthread peer([&] {
      request = connection.ReceiveLine();
      if (c.reply.empty()) {
        connection.ClosePeer();
      } else {
        connection.Send(c.reply);
      }
    });
    std::string error;
    try {
      connection.Run(PipelineTest::Authenticate(connection.client()));
    } catch (const PipelineTest::AuthenticationError& e) {
      error = platform::ExceptionMessage(e);
    }
    peer.join();
    EXPECT_EQ(request, "AUTH pass word\r\n");
    EXPECT_EQ(error, c.error) << testing::PrintToString(c.reply);
  }
}

TEST_F(AuthenticateTest, GivesUpOnAServerThatNeverAnswers) {
  PipelineTest::Password = "x";
  std::jthread peer([&] { connection_.ReceiveLine(); });
  try {
    connection_.Run(PipelineTest::Authenticate(connection_.client()));
    ADD_FAILURE() << "authenticated";
  } catch (const PipelineTest::IdleLimitError& e) {
    EXPECT_STREQ(e.what(), "AUTH reply timed out: nothing arrived for 1 second");
  }
}

TEST_F(AuthenticateTest, SendsNothingWithoutAPassword) {
  connection_.Run(PipelineTest::Authenticate(connection_.client()));
  connection_.client().close();
  EXPECT_EQ(connection_.ReceiveUntilClosed(), "");
}

TEST_F(AuthenticateTest, ReplyThatIsNoUtf8IsReportedAsValidText) {
  PipelineTest::Password = "x";
  std::jthread peer([&] {
    connection_.ReceiveLine();
    connection_.Send("-ERR \xff\r\n");
  });
  try {
    connection_.Run(PipelineTest::Authenticate(connection_.client()));
    ADD_FAILURE() << "authenticated";
  } catch (const PipelineTest::AuthenticationError& e) {
    EXPECT_STREQ(e.what(), "Authentication failed: -ERR \xEF\xBF\xBD\r\n");
  }
}

}  // namespace
