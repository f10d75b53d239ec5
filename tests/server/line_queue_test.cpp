#include "server/line_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/command_class.h"

namespace {

using Pelorin::CommandKind;
using Pelorin::LineQueue;

std::vector<std::string> LinesOf(const LineQueue& queue) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < queue.size(); ++i) lines.emplace_back(queue.Line(i));
  return lines;
}

// Every line comes back byte for byte (untrimmed, empty ones too) with the class of its own
// first word, whichever part of the queue it ends up in.
TEST(LineQueueTest, SplitsKeepEachLineWithItsOwnClass) {
  const std::vector<std::string> lines = {
      "  SET a 1 ", "", "LPUSH l x", std::string("GET\0k", 5), "save", "HGET h f", "ping", "x"};
  for (std::size_t taken = 0; taken <= lines.size() + 1; ++taken) {
    SCOPED_TRACE(taken);
    LineQueue queue;
    for (const std::string& line : lines) queue.push_back(line);
    const LineQueue front = queue.TakeFront(taken);
    const std::size_t split = std::min(taken, lines.size());
    EXPECT_EQ(LinesOf(front), std::vector<std::string>(lines.begin(), lines.begin() + split));
    EXPECT_EQ(LinesOf(queue), std::vector<std::string>(lines.begin() + split, lines.end()));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const Pelorin::CommandClass& got = i < split ? front.Class(i) : queue.Class(i - split);
      const Pelorin::CommandClass expected = Pelorin::ClassifyCommandLine(lines[i]);
      EXPECT_EQ(got.kind, expected.kind) << i;
      EXPECT_EQ(got.long_running, expected.long_running) << i;
      EXPECT_EQ(got.runs_queue, expected.runs_queue) << i;
    }
  }
}

// A batch's storage comes back for the next lines, which must not see anything of the old ones.
TEST(LineQueueTest, RecycledStorageStartsEmpty) {
  LineQueue queue = {"SET a 1", "GET a"};
  LineQueue batch = queue.TakeFront(2);
  ASSERT_TRUE(queue.empty());
  queue.Recycle(std::move(batch));
  EXPECT_TRUE(queue.empty());
  queue.push_back("HSET h f v");
  EXPECT_EQ(LinesOf(queue), std::vector<std::string>{"HSET h f v"});
  EXPECT_EQ(queue.Class(0).kind, CommandKind::kHash);

  // A queue that already holds lines keeps them and ignores what it is handed.
  LineQueue other = {"PING"};
  queue.Recycle(std::move(other));
  EXPECT_EQ(LinesOf(queue), std::vector<std::string>{"HSET h f v"});
}

TEST(ClassifyCommandLineTest, LongCommandsByTheirFirstWord) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"SAVE", true},
      {"save", true},
      {"  keys *", true},
      {"KEYS\t*", false},
      {"SAVEX", false},
      {"BGSAVE", false},
      {"SET k v", false},
      {"", false},
      {"\tKeYs x", true},
      {"kEYs", true},
      {"S", false},
      {"\xC5\xBF"
       "ave",
       true},
  };
  for (const auto& [line, expected] : cases) {
    EXPECT_EQ(Pelorin::ClassifyCommandLine(line).long_running, expected)
        << ::testing::PrintToString(line);
    EXPECT_EQ(Pelorin::IsLongCommand(line), expected) << ::testing::PrintToString(line);
  }
}

}  // namespace
