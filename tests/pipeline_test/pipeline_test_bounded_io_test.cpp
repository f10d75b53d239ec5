#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "pipeline_test/bounded_io.h"
#include "pipeline_test_peer.h"

namespace {

using testing::MatchesRegex;
using testing_support::ScriptedConnection;

// Bigger than every socket buffer between the two ends, so that a peer that does not read
// stalls the write.
const std::string kLongRequest(64 << 20, 'x');

TEST(WriteWithinIdleLimitTest, EndsWithWhatFailedAndWhy) {
  struct Case {
    std::string peer;
    std::function<void(ScriptedConnection&)> act;
    std::string error;  // a regular expression
  };
  const std::vector<Case> cases = {
      {"never reads", [](ScriptedConnection&) {},
       "Write timed out: the server took no bytes for 1 second"},
      {"resets", [](ScriptedConnection& peer) { peer.ResetPeer(); },
       "Write failed: (Connection reset by peer|Broken pipe)"},
  };
  for (const Case& c : cases) {
    ScriptedConnection connection;
    c.act(connection);
    std::string error;
    try {
      connection.Run(PipelineTest::WriteWithinIdleLimit(connection.client(), kLongRequest));
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_THAT(error, MatchesRegex(c.error)) << "peer that " << c.peer;
  }
}

TEST(WriteWithinIdleLimitTest, WritesEverythingToAPeerThatReads) {
  ScriptedConnection connection;
  std::string received;
  std::jthread peer([&] { received = connection.ReceiveUntilClosed(); });
  connection.Run(PipelineTest::WriteWithinIdleLimit(connection.client(), kLongRequest));
  connection.client().close();
  peer.join();
  EXPECT_EQ(received.size(), kLongRequest.size());
}

TEST(ReadSomeWithinIdleLimitTest, ReturnsWhatOneReadBringsOrEndsWithWhatFailed) {
  struct Case {
    std::string peer;
    std::function<void(ScriptedConnection&)> act;
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"answers", [](ScriptedConnection& peer) { peer.Send("+OK\r\n"); }, "+OK\r\n", ""},
      {"closes", [](ScriptedConnection& peer) { peer.ClosePeer(); }, "", ""},
      {"stays silent", [](ScriptedConnection&) {}, "",
       "The reply timed out: nothing arrived for 1 second"},
      {"resets", [](ScriptedConnection& peer) { peer.ResetPeer(); }, "",
       "Read failed: Connection reset by peer"},
  };
  for (const Case& c : cases) {
    ScriptedConnection connection;
    c.act(connection);
    std::vector<char> buffer(64);
    std::string bytes;
    std::string error;
    try {
      const std::size_t read = connection.Run(
          PipelineTest::ReadSomeWithinIdleLimit(connection.client(), buffer, "The reply"));
      bytes.assign(buffer.data(), read);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(bytes, c.bytes) << "peer that " << c.peer;
    EXPECT_EQ(error, c.error) << "peer that " << c.peer;
  }
}

}  // namespace
