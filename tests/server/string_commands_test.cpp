#include "server/string_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_capture.h"
#include "fresh_keyspace_test.h"
#include "server/change_notification.h"
#include "server/dispatcher.h"
#include "server/keyspace.h"
#include "server/settings.h"

namespace {

struct Exchange {
  std::string line;
  std::string reply;
};

class StringCommandsTest : public testing_support::FreshKeyspaceTest {
 protected:
  static void Run(const std::vector<Exchange>& exchanges) {
    for (const Exchange& exchange : exchanges) {
      EXPECT_EQ(Pelorin::ProcessCommand(exchange.line, "client"), exchange.reply)
          << "line: " << exchange.line;
    }
  }

  // Lists and hashes made through the store operations.
  static void MakeList(std::string_view key) {
    Pelorin::ListStoreWithWriteLock(key, [](Pelorin::List& list) { list.push_back("e"); });
  }
  static void MakeHash(std::string_view key) {
    Pelorin::GetOrCreateHash(key)->Set(std::string("f"), std::string("v"));
  }
};

TEST_F(StringCommandsTest, SetAndGet) {
  Run({
      {"GET k", "$-1\r\n"},
      {"SET k v", "+OK\r\n"},
      {"GET k", "+v\r\n"},
      {"SET k w", "+OK\r\n"},
      {"GET k ignored words", "+w\r\n"},
      {"SET k a  b   c", "+OK\r\n"},
      {"GET k", "+a b c\r\n"},
      {"SET k \"a   b\"", "+OK\r\n"},
      {"GET k", "+\"a   b\"\r\n"},
      {"SET k \"\"", "+OK\r\n"},
      {"GET k", "+\"\"\r\n"},
      // The key ends at the first space, even inside quotes.
      {"SET \"my key\" v", "+OK\r\n"},
      {"GET \"my", "+key\" v\r\n"},
      {"SET k", "-ERR wrong number of arguments for 'set' command\r\n"},
      {"SET", "-ERR wrong number of arguments for 'set' command\r\n"},
      {"GET", "-ERR wrong number of arguments for 'get' command\r\n"},
      {"GET \xC2\xA0 x", "-ERR wrong number of arguments for 'get' command\r\n"},
      {"GET \tk", "+\"\"\r\n"},  // The key is trimmed.
      {"GET K", "$-1\r\n"},
  });
}

TEST_F(StringCommandsTest, SetMarksTheDataModified) {
  Run({{"SET k v", "+OK\r\n"}});
  EXPECT_TRUE(Pelorin::DataModified().load());
}

TEST_F(StringCommandsTest, KeysOfOtherKinds) {
  MakeList("l");
  MakeHash("h");
  Run({
      {"SET l v", "-ERR key 'l' already exists as type 'list'\r\n"},
      {"SET h v", "-ERR key 'h' already exists as type 'hash'\r\n"},
      {"GET l", "$-1\r\n"},
      {"GET h", "$-1\r\n"},
      {"TYPE l", "+list\r\n"},
      {"TYPE h", "+hash\r\n"},
  });
}

TEST_F(StringCommandsTest, DelAndType) {
  MakeList("l");
  MakeHash("h");
  Run({
      {"SET s v", "+OK\r\n"},
      {"SET t v", "+OK\r\n"},
      {"TYPE s", "+string\r\n"},
      {"TYPE missing", "+none\r\n"},
      {"TYPE", "-ERR wrong number of arguments for 'type' command\r\n"},
      {"DEL", "-ERR wrong number of arguments for 'del' command\r\n"},
      {"DEL missing", ":0\r\n"},
      {"DEL s t", ":1\r\n"},  // Only the first key.
      {"TYPE s", "+none\r\n"},
      {"TYPE t", "+string\r\n"},
      {"DEL l", ":1\r\n"},
      {"TYPE l", "+none\r\n"},
      {"DEL h", ":1\r\n"},
      {"TYPE h", "+none\r\n"},
      {"DEL h", ":0\r\n"},
  });
}

// DEL and TYPE take their key as the tokenizer gives it, while GET and LLEN trim it, so a key
// with white space around (a tab is not a word separator) is one key to the first two and
// another to the last two.
TEST_F(StringCommandsTest, DelAndTypeUseTheKeyUntrimmedWhileGetAndLLenTrimIt) {
  Run({
      {"SET k v", "+OK\r\n"},
      {"RPUSH l a", ":1\r\n"},
      {"GET \tk", "+v\r\n"},
      {"LLEN \tl", ":1\r\n"},
      {"TYPE \tk", "+none\r\n"},
      {"TYPE \tl", "+none\r\n"},
      {"DEL \tk", ":0\r\n"},
      {"DEL \tl", ":0\r\n"},
      {"TYPE k", "+string\r\n"},
      {"TYPE l", "+list\r\n"},
  });
}

TEST_F(StringCommandsTest, KeysOnAnEmptyKeyspace) { Run({{"KEYS", "+\r\n"}, {"KEYS *", "+\r\n"}}); }

TEST_F(StringCommandsTest, KeysListsEveryKindInOrdinalOrder) {
  MakeList("list");
  MakeHash("Hash");
  Run({
      {"SET b 1", "+OK\r\n"},
      {"SET a 1", "+OK\r\n"},
      {"SET B 1", "+OK\r\n"},
      {"KEYS", "+B\nHash\na\nb\nlist\r\n"},
      {"KEYS *", "+B\nHash\na\nb\nlist\r\n"},
      {"KEYS ?", "+B\na\nb\r\n"},
      {"KEYS h*", "+\r\n"},
      {"KEYS *s*", "+Hash\nlist\r\n"},
      {"KEYS l?st", "+list\r\n"},
      {"KEYS lis", "+\r\n"},
  });
}

TEST_F(StringCommandsTest, KeysMatchesEveryOtherCharacterLiterally) {
  Run({
      {"SET a.c 1", "+OK\r\n"},
      {"SET abc 1", "+OK\r\n"},
      {"SET [ab] 1", "+OK\r\n"},
      {"SET a 1", "+OK\r\n"},
      {"SET a\\b 1", "+OK\r\n"},
      {"SET a+ 1", "+OK\r\n"},
      {"SET (x|y) 1", "+OK\r\n"},
      {"KEYS a.c", "+a.c\r\n"},
      {"KEYS [ab]", "+[ab]\r\n"},
      {"KEYS a\\*", "+a\\b\r\n"},
      {"KEYS a+", "+a+\r\n"},
      {"KEYS (x|y)", "+(x|y)\r\n"},
      {"KEYS ^a$", "+\r\n"},
  });
}

TEST_F(StringCommandsTest, KeysStarIncludesKeysWithLineFeeds) {
  Run({
      {"SET a\nb 1", "+OK\r\n"},
      {"KEYS *", "+a\nb\r\n"},
      {"KEYS a?b", "+a\nb\r\n"},
  });
}

TEST_F(StringCommandsTest, KeysAnswersABadPatternWithoutLogging) {
  testing_support::ConsoleCapture console;
  const std::string reply = Pelorin::ProcessCommand("KEYS \xFF", "client");
  EXPECT_EQ(reply.rfind("-ERR error executing KEYS command: ", 0), 0u) << reply;
  EXPECT_EQ(reply.substr(reply.size() - 2), "\r\n");
  EXPECT_EQ(console.Finish(), "");
}

}  // namespace
