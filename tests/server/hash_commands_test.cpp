/*
 * Sends hash commands as text lines through the dispatcher and checks the replies, the resulting
 * keys and, for conflicts between kinds, the console output. HGETALL replies are parsed into a
 * map, so the tests do not depend on the order of fields. The keyspace is shared by the whole
 * process, so the fixture empties it around each test. The last two tests run several threads
 * against the one key h, to check that a reader sees a single state and that removing an emptied
 * hash loses no write.
 */
#include "server/hash_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "console_capture.h"
#include "server/change_notification.h"
#include "server/dispatcher.h"
#include "server/keyspace.h"
#include "server/settings.h"

namespace {

using Pelorin::ProcessCommand;

// The reply for a missing key or field, and also what HGET gives for a key of another kind.
constexpr char kNil[] = "$-1\r\n";
constexpr char kOk[] = "+OK\r\n";

// All lines go out under one client id, including those sent from several threads at once.
std::string Send(const std::string& line) { return ProcessCommand(line, "127.0.0.1:5000"); }

// Parses an HGETALL reply into field -> value, checking its form on the way and that no
// field is listed twice.
std::map<std::string, std::string> Fields(const std::string& reply) {
  std::map<std::string, std::string> fields;
  // The header carries no count, so only the end of the string tells where the list ends.
  EXPECT_EQ(reply.substr(0, 3), "*\r\n");
  std::vector<std::string> lines;
  // For "*\r\n+f\r\n+v\r\n", at starts at 3 and end is 5, giving "f"; at then moves to 7, where
  // end is 9, giving "v"; at 11 the reply is used up.
  for (std::size_t at = 3; at < reply.size();) {
    const std::size_t end = reply.find("\r\n", at);
    EXPECT_EQ(reply[at], '+');
    lines.push_back(reply.substr(at + 1, end - at - 1));
    at = end + 2;
  }
  EXPECT_EQ(lines.size() % 2, 0u);
  // The bound i + 1 keeps an odd number of lines, already reported above, from being read past its
  // end.
  for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
    // emplace refuses a field already present, where assigning by index would hide the repetition.
    EXPECT_TRUE(fields.emplace(lines[i], lines[i + 1]).second) << "listed twice: " << lines[i];
  }
  return fields;
}

class HashCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Pelorin::ResetSettingsForTests();
    Pelorin::ResetKeyspaceForTests();
  }
  void TearDown() override { Pelorin::ResetKeyspaceForTests(); }
};

TEST_F(HashCommandsTest, SetGetAndOverwrite) {
  // HSET replies 1 for a new field and 0 when it overwrites one.
  EXPECT_EQ(Send("HSET h f v1"), ":1\r\n");
  EXPECT_EQ(Send("HSET h f v2"), ":0\r\n");
  EXPECT_EQ(Send("HGET h f"), "+v2\r\n");
  EXPECT_EQ(Send("HSET h g"), "-ERR wrong number of arguments for 'hset' command\r\n");
  EXPECT_EQ(Send("TYPE h"), "+hash\r\n");
}

TEST_F(HashCommandsTest, ValueForms) {
  struct ValueCase {
    std::string command;
    std::string stored;  // HGET h f afterwards
  };
  // HSET stores the rest of the line as it stands, with inner double spaces and quotes. HMSET
  // splits it into pairs and takes one pair of quotes off a value that has them at both ends: two
  // quotes become an empty value and three become one, while a lone quote stays.
  const std::vector<ValueCase> cases = {
      {"HSET h f one two  three", "one two three"},
      {"HSET h f \"quoted value\"", "\"quoted value\""},
      {"HMSET h f \"quoted value\"", "quoted value"},
      {"HMSET h f \"", "\""},
      {"HMSET h f \"\"", ""},
      {"HMSET h f \"\"\"", "\""},
      {"HMSET h f \"a", "\"a"},
      {"HMSET h f a\"", "a\""},
      {"HMSET h f v1 g w f v2", "v2"},  // a field named twice keeps its later value
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.command);
    // Each case starts without h, so a successful HSET must add the field and reply 1, never 0.
    Pelorin::ResetKeyspaceForTests();
    const std::string reply = Send(c.command);
    EXPECT_TRUE(reply == ":1\r\n" || reply == kOk) << reply;
    EXPECT_EQ(Send("HGET h f"), "+" + c.stored + "\r\n");
  }
  // A field in quotes keeps them.
  EXPECT_EQ(Send("HMSET q \"f\" v"), kOk);
  EXPECT_EQ(Send("HGET q \"f\""), "+v\r\n");
  EXPECT_EQ(Send("HGET q f"), kNil);
}

TEST_F(HashCommandsTest, HMSetArity) {
  for (const std::string line : {"HMSET", "HMSET h", "HMSET h f", "HMSET h f v g"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Send(line), "-ERR wrong number of arguments for 'hmset' command\r\n");
  }
  // The refusal comes before anything is stored, even for "h f v g", whose first pair is complete.
  EXPECT_FALSE(Pelorin::GetKeyType("h").has_value());
  EXPECT_EQ(Send("HMSET h f v g w"), kOk);
  EXPECT_EQ(Fields(Send("HGETALL h")),
            (std::map<std::string, std::string>{{"f", "v"}, {"g", "w"}}));
}

TEST_F(HashCommandsTest, ReadersAndHDel) {
  ASSERT_EQ(Send("HMSET h f v g w"), kOk);
  ASSERT_EQ(Send("SET s v"), kOk);
  ASSERT_EQ(Send("RPUSH l v"), ":1\r\n");
  // Readers and HDEL treat a string or list key like a missing one instead of reporting a
  // conflict. None of these rows changes h, so their order is free.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HGET h f", "+v\r\n"},
      {"HGET h x", kNil},
      {"HGET m f", kNil},
      {"HGET s v", kNil},
      {"HGET l v", kNil},
      {"HGET h f extra", "+v\r\n"},
      {"HEXISTS h f", ":1\r\n"},
      {"HEXISTS h x", ":0\r\n"},
      {"HEXISTS m f", ":0\r\n"},
      {"HEXISTS s v", ":0\r\n"},
      {"HGETALL m", "*\r\n"},
      {"HGETALL s", "*\r\n"},
      {"HDEL h x", ":0\r\n"},
      {"HDEL m f", ":0\r\n"},
      {"HDEL s v", ":0\r\n"},
      {"HGET h", "-ERR wrong number of arguments for 'hget' command\r\n"},
      {"HDEL h", "-ERR wrong number of arguments for 'hdel' command\r\n"},
      {"HEXISTS h", "-ERR wrong number of arguments for 'hexists' command\r\n"},
      {"HGETALL", "-ERR wrong number of arguments for 'hgetall' command\r\n"},
      {"HGETALL \xC2\xA0 h", "-ERR wrong number of arguments for 'hgetall' command\r\n"},
  };
  for (const auto& [command, reply] : cases) {
    SCOPED_TRACE(command);
    EXPECT_EQ(Send(command), reply);
  }
  // HDEL on the string key left it alone, and asking about the missing key m did not create it.
  EXPECT_EQ(Send("GET s"), "+v\r\n");
  EXPECT_FALSE(Pelorin::GetKeyType("m").has_value());

  const std::string all = Send("HGETALL h");
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 5);  // 2n + 1 reply lines
  EXPECT_EQ(Fields(all), (std::map<std::string, std::string>{{"f", "v"}, {"g", "w"}}));

  EXPECT_EQ(Send("HDEL h f g"), ":1\r\n");  // one field per HDEL
  EXPECT_EQ(Send("HEXISTS h g"), ":1\r\n");
  // Cleared here so that the check below sees only the effect of the HDEL that follows.
  Pelorin::DataModified().store(false);
  EXPECT_EQ(Send("HDEL h g"), ":1\r\n");
  EXPECT_TRUE(Pelorin::DataModified().load());
  // Removing the last field removes the key as well.
  EXPECT_EQ(Send("TYPE h"), "+none\r\n");
  EXPECT_EQ(Send("HGETALL h"), "*\r\n");
}

TEST_F(HashCommandsTest, AnEmptyHashInTheStoreIsRemovedByHDel) {
  // HDEL drops a hash along with its last field, so the empty one is put straight into the store.
  Pelorin::HashStoreRestore("e", std::make_shared<Pelorin::Hash>());
  EXPECT_EQ(Send("HGETALL e"), "*\r\n");
  EXPECT_EQ(Send("HGET e f"), kNil);
  // The reply is 0 because no field was removed, yet the call still clears the empty hash away.
  EXPECT_EQ(Send("HDEL e f"), ":0\r\n");
  EXPECT_FALSE(Pelorin::GetKeyType("e").has_value());
}

TEST_F(HashCommandsTest, KeysOfAnotherKind) {
  ASSERT_EQ(Send("SET s v"), kOk);
  ASSERT_EQ(Send("RPUSH l v"), ":1\r\n");
  struct KindCase {
    std::string command;
    std::string reply;
    std::string console;
  };
  const std::string conflict = "Key 's' already exists with a different type";
  // HSET answers the conflict itself, names the kind and prints nothing. HMSET lets the error
  // reach the dispatcher, which replies and prints one line.
  const std::vector<KindCase> cases = {
      {"HSET s f v", "-ERR key 's' already exists as type 'string'\r\n", ""},
      {"HSET l f v", "-ERR key 'l' already exists as type 'list'\r\n", ""},
      {"HMSET s f v", "-ERR internal server error: " + conflict + "\r\n",
       "Error processing command: " + conflict + "\n"},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.command);
    testing_support::ConsoleCapture capture;
    const std::string reply = Send(c.command);
    const std::string console = capture.Finish();
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(console, c.console);
  }
  // The refused writes must leave both the string and the list with their old contents.
  EXPECT_EQ(Send("GET s"), "+v\r\n");
  EXPECT_EQ(Send("LRANGE l 0 -1"), "*\r\n+v\r\n");
  EXPECT_EQ(Send("TYPE s"), "+string\r\n");
}

// A reader of a hash that writers keep changing gets whole replies of one state: every field
// once with its value, and the fields the writers never touch always there.
TEST_F(HashCommandsTest, HGetAllSeesOneStateOfAChangingHash) {
  // The writers never delete these two fields, so the hash cannot become empty and must show both
  // in every read.
  ASSERT_EQ(Send("HMSET h keep 1 also 2"), kOk);
  std::atomic<int> writers_left{2};
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([t, &writers_left] {
      const std::string field = "moving" + std::to_string(t);
      for (int i = 0; i < 1000; ++i) {
        Send("HSET h " + field + " " + std::to_string(i));
        // Many fields for a moment, so the hash also changes form under the reader.
        if (i % 50 == 0) {
          for (int f = 0; f < 20; ++f) Send("HSET h extra" + std::to_string(f) + " x");
          for (int f = 0; f < 20; ++f) Send("HDEL h extra" + std::to_string(f));
        }
        Send("HDEL h " + field);
      }
      --writers_left;
    });
  }
  int reads = 0;
  // At least ten reads happen even if the writers finish early, and the first failure ends the
  // loop.
  while ((writers_left.load() > 0 || reads < 10) && !HasFailure()) {
    ++reads;
    const std::map<std::string, std::string> fields = Fields(Send("HGETALL h"));
    const auto value_of = [&fields](const std::string& field) {
      const auto it = fields.find(field);
      return it == fields.end() ? std::string("(missing)") : it->second;
    };
    EXPECT_EQ(value_of("keep"), "1");
    EXPECT_EQ(value_of("also"), "2");
  }
  // Also reached after a failure: the threads use writers_left by reference, and destroying an
  // unjoined std::thread ends the process.
  for (std::thread& writer : writers) writer.join();
}

// Each writer writes its own fields, checks they are there, and deletes them again, so the
// hash keeps becoming empty and HDEL keeps removing it while other writers are writing into
// it. A write that landed in a hash no longer in the store would show up as a missing field.
TEST_F(HashCommandsTest, WritesRacingHDelLoseNoField) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  std::atomic<int> lost{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &lost] {
      // Field names are distinct per thread, so no other thread deletes them and a missing one can
      // only mean a lost write.
      const std::string mine = "w" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        // Even threads write through HSET and odd ones through HMSET, so both write paths race
        // against the removal.
        if (t % 2 == 0) {
          Send("HSET h " + mine + " v");
          if (Send("HEXISTS h " + mine) != ":1\r\n") ++lost;
        } else {
          Send("HMSET h " + mine + "a 1 " + mine + "b 2");
          if (Send("HEXISTS h " + mine + "a") != ":1\r\n") ++lost;
          if (Send("HEXISTS h " + mine + "b") != ":1\r\n") ++lost;
          Send("HDEL h " + mine + "a");
          Send("HDEL h " + mine + "b");
        }
        // For odd threads this field was never written, so the call can only find it missing.
        Send("HDEL h " + mine);
        Send("HDEL h nothing");  // removes the hash whenever it finds it empty
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(lost.load(), 0);
  // Every thread deletes what it wrote, so whichever HDEL comes last must leave no key behind.
  EXPECT_FALSE(Pelorin::GetKeyType("h").has_value());
}

}  // namespace
