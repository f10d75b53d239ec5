#include "server/line_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "server/command_class.h"
#include "server/command_words.h"

namespace {

using Pelorin::CommandClass;
using Pelorin::CommandKind;
using Pelorin::LineQueue;

std::vector<std::string> LinesOf(const LineQueue& queue) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < queue.size(); ++i) lines.emplace_back(queue.Line(i));
  return lines;
}

void ExpectSameClass(const CommandClass& got, const CommandClass& expected,
                     const std::string& line) {
  EXPECT_EQ(got.kind, expected.kind) << ::testing::PrintToString(line);
  EXPECT_EQ(got.long_running, expected.long_running) << ::testing::PrintToString(line);
  EXPECT_EQ(got.runs_queue, expected.runs_queue) << ::testing::PrintToString(line);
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
      ExpectSameClass(i < split ? front.Class(i) : queue.Class(i - split),
                      Pelorin::ClassifyCommandLine(lines[i]), lines[i]);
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

// The classes by their definition, from the first word as the full rules take it.
CommandClass ClassOfUpperCasedWord(const std::string& word) {
  const auto is = [&word](std::initializer_list<const char*> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
  };
  CommandClass result;
  if (is({"SET", "GET", "DEL"})) {
    result.kind = CommandKind::kString;
  } else if (word.starts_with("L") || is({"RPUSH", "RPOP"})) {
    result.kind = CommandKind::kList;
  } else if (word.starts_with("H")) {
    result.kind = CommandKind::kHash;
  }
  result.long_running = is({"SAVE", "KEYS"});
  result.runs_queue = is({"AUTH", "PING", "QUIT", "PIPELINE", "EXEC"});
  return result;
}

// The class read byte by byte from a plain ASCII word must be the class of the first word as the
// full rules take it (trimmed, up to the first space, upper-cased), where the short cut stops
// early (long words, words ended by a tab or a line end) and where it must not be taken.
TEST(ClassifyCommandLineTest, AgreesWithTheFirstWordByTheFullRules) {
  const std::vector<std::string> lines = {"set k v",
                                          "SET",
                                          "set\t",
                                          "GET\tk",
                                          "  get k",
                                          "pipeline",
                                          "PIPELINEX a",
                                          "pipelin",
                                          "lpushxyzw a",
                                          "LONGERWORD",
                                          "hnosuch9ab",
                                          "Hello\tx",
                                          "ping\r",
                                          "ping ",
                                          "p",
                                          "",
                                          "\xC5\xBF"
                                          "ave",
                                          "s\xC3\xA9t",
                                          "KEYS *",
                                          "keys",
                                          "Auth\x7F",
                                          "exec now",
                                          "E",
                                          "quit\x01",
                                          "RPUSH",
                                          "rpushx l a",
                                          "DEL\xC2\xA0k",
                                          std::string("GET\0k", 5)};
  for (const std::string& line : lines) {
    ExpectSameClass(Pelorin::ClassifyCommandLine(line),
                    ClassOfUpperCasedWord(Pelorin::UpperCaseFirstWord(line)), line);
  }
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
