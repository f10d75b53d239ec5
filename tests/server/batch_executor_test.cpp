#include "server/batch_executor.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "console_capture.h"
#include "in_process_server.h"
#include "server/command_words.h"
#include "server/connection.h"
#include "server/dispatcher.h"
#include "server/keyspace.h"
#include "server/server_runtime.h"
#include "server/settings.h"

namespace {

using Pelorin::ClientQueue;
using Pelorin::GetCommandType;
using Pelorin::IsNonPipelineCommand;

TEST(GetCommandTypeTest, SortsLinesByTheirFirstWord) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SET k v", "string"},
      {"get k", "string"},
      {"   dEl k", "string"},
      {"GET\tk", "other"},
      {"SETX k", "other"},
      {"LPUSH l a", "list"},
      {"lrange l 0 -1", "list"},
      {"LNOSUCH", "list"},
      {"RPUSH l a", "list"},
      {"rpop l", "list"},
      {"RPUSHX l a", "other"},
      {"RPOPLPUSH a b", "other"},
      {"HSET h f v", "hash"},
      {"hnosuch", "hash"},
      {"TYPE k", "other"},
      {"PING", "other"},
      {"AUTH pw", "other"},
      {"EXEC now", "other"},
      {"", "other"},
      {"\xC4\xB1tem", "other"},
      // U+0131 (dotless i) upper-cases to "I"; U+0142 (l with stroke) to U+0141, not "L".
      {"\xC5\x82push", "other"},
  };
  for (const auto& [line, kind] : cases) {
    EXPECT_EQ(GetCommandType(line), kind) << ::testing::PrintToString(line);
  }
}

TEST(IsNonPipelineCommandTest, LooksAtTheFirstWordOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"AUTH pw", true},  {"auth", true},       {"  Ping  ", true},   {"ping x y", true},
      {"QUIT now", true}, {"pipeline x", true}, {"exec x", true},     {"PING\tx", false},
      {"PINGX", false},   {"SET k v", false},   {"ECHO ping", false}, {"", false},
      {"\tquit\t", true},
  };
  for (const auto& [line, expected] : cases) {
    EXPECT_EQ(IsNonPipelineCommand(line), expected) << ::testing::PrintToString(line);
  }
}

// The allocation-free form must agree with the full one, including where it has to give up
// (white space to trim, non-ASCII letters that upper-case to ASCII, long words).
TEST(FirstWordUpperCasedTest, AgreesWithTheFullMapping) {
  const std::vector<std::string> lines = {
      "set k v",
      "PING",
      "ping\t",
      "\tquit\t",
      "  exec x",
      "PING\tx",
      "pipeline",
      "a",
      "",
      "x y z",
      "\xC4\xB1tem",
      "p\xC4\xB1ng x",
      "abcdefghijklmnopq",
      "abcdefghijklmnop",
      "\xE3\x80\x80ping",
      "ping\xE3\x80\x80",
      "ping \xE3\x80\x80",
      "Lpush l a",
      "h",
      "ping\r",
  };
  for (const std::string& line : lines) {
    EXPECT_EQ(Pelorin::FirstWordUpperCased(line).view(), Pelorin::UpperCaseFirstWord(line))
        << ::testing::PrintToString(line);
  }
}

class BatchExecutorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Pelorin::ResetSettingsForTests();
    Pelorin::ResetKeyspaceForTests();
  }

  // Runs one batch of `queue` for `id` on the server end of a fresh connection; returns what
  // the client received (`expected_bytes` of it) and the console lines.
  std::pair<std::string, std::string> RunBatch(const std::string& id, ClientQueue& queue,
                                               std::size_t expected_bytes) {
    auto [socket, client] = pool_.Connect();
    Pelorin::ReplyStream stream(socket);
    testing_support::ConsoleCapture console;
    pool_.Run(socket.get_executor(), [&]() -> asio::awaitable<void> {
      // Nothing is sent for an empty queue.
      ClientQueue empty;
      co_await Pelorin::ProcessCommandBatch(id, empty, stream);
      co_await Pelorin::ProcessCommandBatch(id, queue, stream);
      co_await stream.Flush();
    }());
    std::string received = client->Read(expected_bytes);
    EXPECT_TRUE(client->Silent(std::chrono::milliseconds(50)));
    return {received, console.Finish()};
  }

  testing_support::InProcessServer pool_;
};

TEST_F(BatchExecutorTest, TakesAtMostAThousandLinesAndLeavesTheRestInOrder) {
  for (const bool pipeline : {false, true}) {
    const std::string id = pipeline ? "grouped-client" : "ordinary-client";
    Pelorin::PipelineModeClients().Set(id, pipeline);
    ClientQueue queue;
    std::string replies;
    for (int i = 0; i < 1500; ++i) {
      queue.push_back("ECHO " + std::to_string(i));
      if (i < 1000) replies.append("+").append(std::to_string(i)).append("\r\n");
    }
    const auto [received, console] = RunBatch(id, queue, replies.size());
    EXPECT_EQ(received, replies);
    ASSERT_EQ(queue.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(queue.Line(i), "ECHO " + std::to_string(1000 + i));
    if (pipeline) {
      EXPECT_EQ(console, "Processed 1000 other commands for client " + id +
                             "\nProcessed grouped pipeline batch of 1000 commands for client " +
                             id + "\n");
    } else {
      EXPECT_EQ(console, "Processed batch of 1000 commands for client " + id + "\n");
    }
  }
}

TEST_F(BatchExecutorTest, OneLineOutsidePipelineModeLogsNothing) {
  ClientQueue queue = {"PING"};
  const auto [received, console] = RunBatch("single", queue, 7);
  EXPECT_EQ(received, "+PONG\r\n");
  EXPECT_EQ(console, "");
}

TEST_F(BatchExecutorTest, GroupedBatchOfOneLineLogsBothLines) {
  Pelorin::PipelineModeClients().Set(std::string("one"), true);
  // EXEC with a word switches the mode off, but the batch still ends as a grouped one.
  ClientQueue queue = {"EXEC now"};
  const auto [received, console] = RunBatch("one", queue, 5);
  EXPECT_EQ(received, "+OK\r\n");
  EXPECT_EQ(console,
            "Processed 1 other commands for client one\n"
            "Processed grouped pipeline batch of 1 commands for client one\n");
  EXPECT_EQ(Pelorin::PipelineModeClients().Find(std::string_view("one")), false);
}

TEST_F(BatchExecutorTest, GroupsRunOneAfterAnother) {
  // Within a group the lines race; across groups every string line has finished before the
  // other group starts, so each TYPE sees its key.
  Pelorin::PipelineModeClients().Set(std::string("groups"), true);
  ClientQueue queue;
  std::string replies;
  for (int i = 0; i < 300; ++i) {
    queue.push_back("TYPE g" + std::to_string(i));
    queue.push_back("SET g" + std::to_string(i) + " v");
  }
  for (int i = 0; i < 300; ++i) replies += "+OK\r\n";
  for (int i = 0; i < 300; ++i) replies += "+string\r\n";
  const auto [received, console] = RunBatch("groups", queue, replies.size());
  EXPECT_EQ(received, replies);
  EXPECT_EQ(console,
            "Processed 300 string commands for client groups\n"
            "Processed 300 other commands for client groups\n"
            "Processed grouped pipeline batch of 600 commands for client groups\n");
}

// A batch whose replies pass its limit keeps no more of them than the limit (and what its
// threads are making at that moment), while every line still runs.
TEST(RunBatchLinesTest, StopsKeepingRepliesOnceTheyPassTheLimit) {
  Pelorin::ResetSettingsForTests();
  Pelorin::ResetKeyspaceForTests();
  Pelorin::ServerRuntime runtime(4);
  runtime.Start();
  const std::string big(100000, 'x');
  std::vector<std::string> lines;
  for (int i = 0; i < 100; ++i) {
    lines.push_back("ECHO " + big);
    lines.push_back("SET kept" + std::to_string(i) + " v");
  }
  constexpr std::int64_t kLimit = 2000000;
  Pelorin::ReplyBudget budget(kLimit);
  std::string replies;
  std::promise<void> finished;
  asio::co_spawn(
      runtime.Context(),
      [&]() -> asio::awaitable<void> {
        co_await Pelorin::RunBatchLines(runtime, runtime.Context(), lines, "limit-client", replies,
                                        budget);
      },
      [&](std::exception_ptr error) {
        if (error) {
          finished.set_exception(error);
        } else {
          finished.set_value();
        }
      });
  finished.get_future().get();

  EXPECT_TRUE(budget.Exceeded());
  EXPECT_THROW(budget.ThrowIfExceeded(), std::overflow_error);
  const std::size_t held = replies.size();
  // All replies together are five times the limit; each thread may have had one reply on its
  // way in when the sum passed it.
  EXPECT_LE(held, kLimit + runtime.Size() * 2 * (big.size() + 3));
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(Pelorin::ProcessCommand("GET kept" + std::to_string(i), "check"), "+v\r\n") << i;
  }
  Pelorin::ResetKeyspaceForTests();
}

// Past the limit a batch fails with its error once every line has run (in a grouped batch also
// the groups after the one that passed it), writes nothing and logs no closing line.
TEST_F(BatchExecutorTest, RepliesPastTheLimitFailTheBatchAfterEveryLineRan) {
  std::string push = "RPUSH big";
  for (int i = 0; i < 10000; ++i) push += " element-" + std::to_string(10000 + i);
  ASSERT_EQ(Pelorin::ProcessCommand(push, "setup"), ":10000\r\n");
  const std::string group_lines =
      "Processed 20 string commands for client {id}\n"
      "Processed 20 list commands for client {id}\n"
      "Processed 20 hash commands for client {id}\n";
  struct Case {
    bool pipeline;
    std::string expected_console;
  };
  for (const Case& test : {Case{false, ""}, Case{true, group_lines}}) {
    const std::string id = test.pipeline ? "grouped-limit" : "ordinary-limit";
    Pelorin::PipelineModeClients().Set(id, test.pipeline);
    ClientQueue queue;
    for (int i = 0; i < 20; ++i) {
      // Each LRANGE answers with about 150,000 bytes; the hash group runs after the list group.
      queue.push_back("HSET " + id + "-h" + std::to_string(i) + " f v");
      queue.push_back("LRANGE big 0 -1");
      queue.push_back("SET " + id + "-s" + std::to_string(i) + " v");
    }
    auto [socket, client] = pool_.Connect();
    Pelorin::ReplyStream stream(socket);
    testing_support::ConsoleCapture console;
    std::string error;
    try {
      pool_.Run(socket.get_executor(), [&]() -> asio::awaitable<void> {
        co_await Pelorin::ProcessCommandBatch(id, queue, stream, nullptr, 1000000);
      }());
    } catch (const std::overflow_error& overflow) {
      error = overflow.what();
    }
    EXPECT_EQ(error, "the replies of the batch exceed 1000000 bytes") << id;
    EXPECT_TRUE(client->Silent(std::chrono::milliseconds(50))) << id;
    std::string expected_console = test.expected_console;
    for (std::size_t at; (at = expected_console.find("{id}")) != std::string::npos;) {
      expected_console.replace(at, 4, id);
    }
    EXPECT_EQ(console.Finish(), expected_console);
    for (int i = 0; i < 20; ++i) {
      const std::string n = std::to_string(i);
      EXPECT_EQ(Pelorin::ProcessCommand("HGET " + id + "-h" + n + " f", "check"), "+v\r\n");
      EXPECT_EQ(Pelorin::ProcessCommand("GET " + id + "-s" + n, "check"), "+v\r\n");
    }
  }
}

}  // namespace
