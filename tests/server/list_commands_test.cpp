/*
 * Runs the list commands as text lines through ProcessCommand and compares the exact reply bytes,
 * then looks at what is left in the keyspace. Most tests are tables that load a small list under
 * key "k", send one command and read the list back with LRANGE. Others cover integer parsing,
 * missing keys, keys of another kind and empty lists put straight into the store. The last two run
 * threads against one key to show that no push is lost and that no reader sees a command half
 * done.
 */
#include "server/list_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console_capture.h"
#include "server/change_notification.h"
#include "server/dispatcher.h"
#include "server/keyspace.h"
#include "server/list_value.h"
#include "server/replies.h"
#include "server/settings.h"

namespace {

using Pelorin::ProcessCommand;

constexpr char kNotInteger[] = "-ERR value is not an integer or out of range\r\n";
constexpr char kNil[] = "$-1\r\n";
constexpr char kOk[] = "+OK\r\n";

std::string Send(const std::string& line) { return ProcessCommand(line, "127.0.0.1:5000"); }

// The array reply of LRANGE for these elements.
std::string Array(const std::vector<std::string>& elements) {
  // The header carries no count, so an empty array is just "*\r\n". The elements "d" and "e" give
  // "*\r\n+d\r\n+e\r\n".
  std::string reply = "*\r\n";
  for (const std::string& element : elements) reply += "+" + element + "\r\n";
  return reply;
}

class ListCommandsTest : public ::testing::Test {
 protected:
  // Settings and keyspace are shared by the whole process, so each test starts from the defaults
  // and from no keys. The keyspace is emptied again in TearDown so that nothing is left for tests
  // that follow.
  void SetUp() override {
    Pelorin::ResetSettingsForTests();
    Pelorin::ResetKeyspaceForTests();
  }
  void TearDown() override { Pelorin::ResetKeyspaceForTests(); }

  // Loads key "k" with the elements, head first.
  void Load(const std::string& elements) { ASSERT_EQ(Send("RPUSH k " + elements)[0], ':'); }

  // A missing key reads as "*\r\n", just like an empty list. Tests that care whether the key
  // itself is gone need Exists as well.
  std::string Contents(const std::string& key) { return Send("LRANGE " + key + " 0 -1"); }
  bool Exists(const std::string& key) { return Pelorin::GetKeyType(key).has_value(); }
};

struct Case {
  std::string command;
  std::string reply;
  // The LPOS table leaves this empty and does not check it, since LPOS changes nothing.
  std::string contents_after;  // LRANGE k 0 -1 afterwards
};

// Negative indexes count from the tail: on five elements -2 is 5 - 2 = 3, so -2 to -1 is "d", "e".
// Ranges are cut to the list, so -100 to 100 is everything, while -10 to -6 ends before the head
// and is empty. LINDEX and LSET do not cut: 5 and -6 are out of range. Surplus arguments are
// ignored, except by RPUSH, which stores them all.
TEST_F(ListCommandsTest, OnFiveElementsAToE) {
  const std::string all = Array({"a", "b", "c", "d", "e"});
  const std::vector<Case> cases = {
      {"LRANGE k 0 -1", all, all},
      {"LRANGE k -2 -1", Array({"d", "e"}), all},
      {"LRANGE k 3 1", "*\r\n", all},
      {"LRANGE k 5 10", "*\r\n", all},
      {"LRANGE k -10 -6", "*\r\n", all},
      {"LRANGE k -100 100", all, all},
      {"LRANGE k 0 0", Array({"a"}), all},
      {"LRANGE k 1 2 extra", Array({"b", "c"}), all},
      {"LINDEX k 0", "+a\r\n", all},
      {"LINDEX k -1", "+e\r\n", all},
      {"LINDEX k 4", "+e\r\n", all},
      {"LINDEX k 5", kNil, all},
      {"LINDEX k -6", kNil, all},
      {"LSET k -1 z", kOk, Array({"a", "b", "c", "d", "z"})},
      {"LSET k 0 z extra", kOk, Array({"z", "b", "c", "d", "e"})},
      {"LSET k 5 z", "-ERR index out of range\r\n", all},
      {"LSET k -6 z", "-ERR index out of range\r\n", all},
      {"LTRIM k 1 3", kOk, Array({"b", "c", "d"})},
      {"LTRIM k -2 -1", kOk, Array({"d", "e"})},
      {"LTRIM k 0 -1", kOk, all},
      {"LTRIM k -100 100", kOk, all},
      {"LTRIM k 3 1", kOk, "*\r\n"},
      {"LTRIM k 5 10", kOk, "*\r\n"},
      {"LPOP k", "+a\r\n", Array({"b", "c", "d", "e"})},
      {"LPOP k other", "+a\r\n", Array({"b", "c", "d", "e"})},
      {"RPOP k", "+e\r\n", Array({"a", "b", "c", "d"})},
      {"LPUSH k z y x", ":6\r\n", Array({"z", "a", "b", "c", "d", "e"})},
      {"RPUSH k x y", ":7\r\n", Array({"a", "b", "c", "d", "e", "x", "y"})},
      {"LLEN k", ":5\r\n", all},
      {"llen k", ":5\r\n", all},
      // The first argument is trimmed of Unicode white space (a no-break space here).
      {"LLEN \xC2\xA0k", ":5\r\n", all},
      {"LPOP k\xC2\xA0", "+a\r\n", Array({"b", "c", "d", "e"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Many of the commands change the list, so each case gets a fresh one.
    Pelorin::ResetKeyspaceForTests();
    Load("a b c d e");
    EXPECT_EQ(Send(c.command), c.reply);
    EXPECT_EQ(Contents("k"), c.contents_after);
  }
}

TEST_F(ListCommandsTest, TrimsThatRemoveOrKeepEverything) {
  struct TrimCase {
    std::string command;
    bool key_remains;
    // A trim that keeps everything is no change and must not mark. One that removes everything
    // marks and takes the key away too.
    bool marks;
  };
  const std::vector<TrimCase> cases = {
      {"LTRIM k 0 -1", true, false}, {"LTRIM k -100 100", true, false}, {"LTRIM k 1 3", true, true},
      {"LTRIM k 3 1", false, true},  {"LTRIM k 5 10", false, true},
  };
  for (const TrimCase& c : cases) {
    SCOPED_TRACE(c.command);
    Pelorin::ResetKeyspaceForTests();
    Load("a b c d e");
    // Loading the list raised the flag; it is lowered so that only the trim can raise it again.
    Pelorin::DataModified().store(false);
    EXPECT_EQ(Send(c.command), kOk);
    EXPECT_EQ(Exists("k"), c.key_remains);
    EXPECT_EQ(Pelorin::DataModified().load(), c.marks);
  }
}

TEST_F(ListCommandsTest, LPosOnABACA) {
  // "a" stands at 0, 2 and 4. RANK picks the match, counted from 1 at the head or from -1 at the
  // tail, but the reply is always an index from the head: RANK -2 passes 4 and gives 2. MAXLEN
  // limits how many elements are looked at: 2 sees "a b" with a single "a", so RANK 2 finds
  // nothing, while 3 reaches index 2. A MAXLEN of 0 or below sets no limit.
  const std::vector<Case> cases = {
      {"LPOS k a", ":0\r\n", ""},
      {"LPOS k b", ":1\r\n", ""},
      {"LPOS k z", kNil, ""},
      {"LPOS k A", kNil, ""},
      {"LPOS k a RANK 2", ":2\r\n", ""},
      {"LPOS k a RANK -2", ":2\r\n", ""},
      {"LPOS k a RANK 3", ":4\r\n", ""},
      {"LPOS k a RANK 4", kNil, ""},
      {"LPOS k a RANK 0", kNil, ""},
      {"LPOS k a MAXLEN 2 RANK 2", kNil, ""},
      {"LPOS k a MAXLEN 3 RANK 2", ":2\r\n", ""},
      {"LPOS k a MAXLEN 0 RANK 3", ":4\r\n", ""},
      {"LPOS k a MAXLEN -1 RANK 3", ":4\r\n", ""},
      {"LPOS k a RANK x", ":0\r\n", ""},
      {"LPOS k a RANK", ":0\r\n", ""},
      {"LPOS k a rank 1", ":0\r\n", ""},
      {"LPOS k a RaNk 2", ":2\r\n", ""},
      {"LPOS k a maxLEN 1 RANK 2", kNil, ""},
      {"LPOS k a RANK 2 RANK 3", ":4\r\n", ""},  // the later value wins
      {"LPOS k a RANK 3 RANK x", ":4\r\n", ""},  // an unparsable later value is ignored
      {"LPOS k a RANK MAXLEN 2", ":0\r\n", ""},  // MAXLEN is RANK's (unparsable) value
      {"LPOS k a RANKS 2", ":0\r\n", ""},        // not an option name: skipped
      {"LPOS k a junk RANK 2", ":2\r\n", ""},
      {"LPOS k a RANK +3", ":4\r\n", ""},
      {"LPOS k a RANK -2147483648", kNil, ""},
      {"LPOS k a RANK 2147483647", kNil, ""},
      {"LPOS k a RANK 2147483648", ":0\r\n", ""},  // does not parse, so ignored
  };
  // One load serves the whole table because LPOS only reads.
  Load("a b a c a");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(Send(c.command), c.reply);
  }
}

TEST_F(ListCommandsTest, LRemOnABACA) {
  // The sign of the count gives the direction and 0 means every match. Count 2 removes the
  // elements at 0 and 2 and leaves "b c a"; -2 removes those at 4 and 2 and leaves "a b c". The
  // smallest 32-bit integer has no positive counterpart in that type, so its case makes sure that
  // the count's size is not found by a plain negation.
  const std::vector<Case> cases = {
      {"LREM k 2 a", ":2\r\n", Array({"b", "c", "a"})},
      {"LREM k -2 a", ":2\r\n", Array({"a", "b", "c"})},
      {"LREM k 0 a", ":3\r\n", Array({"b", "c"})},
      {"LREM k 1 z", ":0\r\n", Array({"a", "b", "a", "c", "a"})},
      {"LREM k 10 a", ":3\r\n", Array({"b", "c"})},
      {"LREM k -1 a", ":1\r\n", Array({"a", "b", "a", "c"})},
      {"LREM k 1 b", ":1\r\n", Array({"a", "a", "c", "a"})},
      {"LREM k -2147483648 a", ":3\r\n", Array({"b", "c"})},
      {"LREM k 2147483647 a", ":3\r\n", Array({"b", "c"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Pelorin::ResetKeyspaceForTests();
    Load("a b a c a");
    EXPECT_EQ(Send(c.command), c.reply);
    EXPECT_EQ(Contents("k"), c.contents_after);
  }
}

TEST_F(ListCommandsTest, RemovingEveryElementRemovesTheKey) {
  // All three counts cover the three elements, once without a limit, once from the tail and once
  // from the head.
  for (const std::string command : {"LREM k 0 a", "LREM k -3 a", "LREM k 3 a"}) {
    SCOPED_TRACE(command);
    Pelorin::ResetKeyspaceForTests();
    Load("a a a");
    EXPECT_EQ(Send(command), ":3\r\n");
    EXPECT_FALSE(Exists("k"));
  }
  // RPUSH adds to a list that is already there, so a single "x" here relies on the loop above
  // having removed the key.
  Load("x");
  EXPECT_EQ(Send("LPOP k"), "+x\r\n");
  EXPECT_EQ(Send("TYPE k"), "+none\r\n");
  EXPECT_EQ(Send("LLEN k"), ":0\r\n");
  Load("y");
  EXPECT_EQ(Send("RPOP k"), "+y\r\n");
  EXPECT_FALSE(Exists("k"));
}

TEST_F(ListCommandsTest, IntegerArguments) {
  struct IntegerCase {
    std::string number;
    std::string reply;  // of LINDEX k <number> on a..e
  };
  // Signs and leading zeros are accepted, so "-01" is -1 and gives "e". The limits are those of a
  // 32-bit integer: 2147483647 parses and is merely past the end, which gives nil, while
  // 2147483648 does not parse and gives the error.
  const std::vector<IntegerCase> cases = {
      {"+1", "+b\r\n"},
      {"01", "+b\r\n"},
      {"-0", "+a\r\n"},
      {"0004", "+e\r\n"},
      {"-01", "+e\r\n"},
      {"1.5", kNotInteger},
      {"0x10", kNotInteger},
      {"1a", kNotInteger},
      {"\"1\"", kNotInteger},
      {"2147483648", kNotInteger},
      {"-2147483649", kNotInteger},
      {"+", kNotInteger},
      {"--1", kNotInteger},
      {"2147483647", kNil},
      {"-2147483648", kNil},
  };
  Load("a b c d e");
  for (const IntegerCase& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(Send("LINDEX k " + c.number), c.reply);
  }
  // Every integer of every command goes through the same rules, first integer first.
  for (const std::string command :
       {"LRANGE k x 1", "LRANGE k 0 x", "LTRIM k 1.5 2", "LTRIM k 0 0x1", "LSET k 1.5 v",
        "LREM k \"1\" a", "LRANGE missing 0 2147483648", "LSET missing x v"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(Send(command), kNotInteger);
  }
  // None of the refused writes touched the list. The lines with the key "missing" got the integer
  // error too, so the numbers are checked whether or not the key exists.
  EXPECT_EQ(Contents("k"), Array({"a", "b", "c", "d", "e"}));
  EXPECT_FALSE(Exists("missing"));
}

TEST_F(ListCommandsTest, WrongNumberOfArguments) {
  // Pairs a line with the name its error quotes, which is in lower case. A first argument that is
  // only Unicode white space is trimmed to nothing and counts as absent, even with a "k" after it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"LPUSH", "lpush"},
      {"LPUSH k", "lpush"},
      {"RPUSH k", "rpush"},
      {"LPOP", "lpop"},
      {"RPOP", "rpop"},
      {"LLEN", "llen"},
      {"LPOP \xC2\xA0 k", "lpop"},  // a first argument of white space only
      {"LLEN \xE2\x80\x83 k", "llen"},
      {"RPOP \xC2\xA0", "rpop"},
      {"LRANGE k 0", "lrange"},
      {"LINDEX k", "lindex"},
      {"LSET k 0", "lset"},
      {"LPOS k", "lpos"},
      {"LTRIM k 0", "ltrim"},
      {"LREM k 0", "lrem"},
  };
  for (const auto& [line, command] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Send(line), "-ERR wrong number of arguments for '" + command + "' command\r\n");
  }
  // The refused pushes must not leave an empty list behind.
  EXPECT_FALSE(Exists("k"));
}

TEST_F(ListCommandsTest, PushesStoreWordsAsGiven) {
  EXPECT_EQ(Send("LPUSH k a b c"), ":1\r\n");  // one element per LPUSH
  EXPECT_EQ(Contents("k"), Array({"a"}));
  EXPECT_EQ(Send("RPUSH r a b c"), ":3\r\n");
  EXPECT_EQ(Contents("r"), Array({"a", "b", "c"}));

  // Words inside double quotes form one element and the quotes are stored with it. That is why
  // searching for two finds nothing, and why LREM matches only when the quotes are given as well.
  EXPECT_EQ(Send("RPUSH q \"two words\" x"), ":2\r\n");
  EXPECT_EQ(Send("LINDEX q 0"), "+\"two words\"\r\n");
  EXPECT_EQ(Send("LPOS q two"), kNil);
  EXPECT_EQ(Send("LPOS q \"two words\""), ":0\r\n");
  EXPECT_EQ(Send("LREM q 0 two words"), ":0\r\n");
  EXPECT_EQ(Send("LREM q 0 \"two words\""), ":1\r\n");
  EXPECT_EQ(Contents("q"), Array({"x"}));
}

TEST_F(ListCommandsTest, MissingKeysStayMissing) {
  // None of these commands creates the key. LTRIM still answers OK, and LSET reports the index,
  // not the missing key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"LPOP m", kNil},
      {"RPOP m", kNil},
      {"LSET m 0 v", "-ERR index out of range\r\n"},
      {"LLEN m", ":0\r\n"},
      {"LRANGE m 0 -1", "*\r\n"},
      {"LINDEX m 0", kNil},
      {"LPOS m a", kNil},
      {"LTRIM m 0 1", kOk},
      {"LREM m 0 a", ":0\r\n"},
  };
  for (const auto& [command, reply] : cases) {
    SCOPED_TRACE(command);
    EXPECT_EQ(Send(command), reply);
    EXPECT_FALSE(Exists("m"));
  }
}

// A snapshot file can hold an empty list; the commands treat it as holding nothing, and the
// ones that write remove its key.
TEST_F(ListCommandsTest, AnEmptyListInTheStore) {
  // Puts the empty list into the store directly, because the list commands remove a key once its
  // list is empty and so cannot produce this state.
  const auto load_empty = [] { Pelorin::ListStoreRestore("e", std::make_shared<Pelorin::List>()); };
  const std::vector<std::pair<std::string, std::string>> readers = {
      {"LLEN e", ":0\r\n"}, {"LRANGE e 0 -1", "*\r\n"}, {"LINDEX e 0", kNil}, {"LPOS e a", kNil}};
  // Loaded once: the readers must leave the empty list where it is.
  load_empty();
  for (const auto& [command, reply] : readers) {
    SCOPED_TRACE(command);
    EXPECT_EQ(Send(command), reply);
  }
  struct WriterCase {
    std::string command;
    std::string reply;
    bool marks;
  };
  // Each of these marks although its reply reports nothing removed or even an error, because
  // taking the key away is itself a change to the data.
  const std::vector<WriterCase> writers = {
      {"LPOP e", kNil, true},
      {"RPOP e", kNil, true},
      {"LSET e 0 v", "-ERR index out of range\r\n", true},
      {"LTRIM e 0 -1", kOk, true},
      {"LREM e 0 a", ":0\r\n", true},
  };
  for (const WriterCase& c : writers) {
    SCOPED_TRACE(c.command);
    // The command before has removed the key, so it is put back for each case.
    load_empty();
    Pelorin::DataModified().store(false);
    EXPECT_EQ(Send(c.command), c.reply);
    EXPECT_FALSE(Exists("e"));
    EXPECT_EQ(Pelorin::DataModified().load(), c.marks);
  }
}

// The commands fall into three groups. LPUSH names the kind in its reply. RPUSH, LPOP, RPOP and
// LSET run into the conflict error, which comes back as an internal server error and is also
// printed to the console. The rest act as if the key held no list and answer as they do for a
// missing key.
TEST_F(ListCommandsTest, KeysOfAnotherKind) {
  ASSERT_EQ(Send("SET s v"), kOk);
  ASSERT_EQ(Send("HSET h f v"), ":1\r\n");
  const std::string conflict = "Key 's' already exists with a different type";
  struct KindCase {
    std::string command;
    std::string reply;
    std::string console;
  };
  const std::vector<KindCase> cases = {
      {"LPUSH s x", "-ERR key 's' already exists as type 'string'\r\n", ""},
      {"LPUSH h x", "-ERR key 'h' already exists as type 'hash'\r\n", ""},
      {"RPUSH s x", "-ERR internal server error: " + conflict + "\r\n",
       "Error processing command: " + conflict + "\n"},
      {"LPOP s", "-ERR internal server error: " + conflict + "\r\n",
       "Error processing command: " + conflict + "\n"},
      {"RPOP s", "-ERR internal server error: " + conflict + "\r\n",
       "Error processing command: " + conflict + "\n"},
      {"LSET s 0 x", "-ERR internal server error: " + conflict + "\r\n",
       "Error processing command: " + conflict + "\n"},
      {"LLEN s", ":0\r\n", ""},
      {"LRANGE s 0 -1", "*\r\n", ""},
      {"LINDEX s 0", kNil, ""},
      {"LPOS s v", kNil, ""},
      {"LTRIM s 0 0", kOk, ""},
      {"LREM s 0 v", ":0\r\n", ""},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.command);
    // Covers just the one command. It is finished before the checks, so a failure message from
    // them cannot end up in the captured text.
    testing_support::ConsoleCapture capture;
    const std::string reply = Send(c.command);
    const std::string console = capture.Finish();
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(console, c.console);
  }
  // The refused commands left the string and the hash with their values.
  EXPECT_EQ(Send("GET s"), "+v\r\n");
  EXPECT_EQ(Send("HGET h f"), "+v\r\n");
  // The stripe lock was released on the error path: the list store still works.
  EXPECT_EQ(Send("RPUSH l a"), ":1\r\n");
}

TEST_F(ListCommandsTest, ConcurrentPushesLoseNoElement) {
  constexpr int kThreads = 8;
  constexpr int kPushes = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPushes; ++i) {
        Send("RPUSH k " + std::to_string(t) + ":" + std::to_string(i));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 8 * 500 = 4000 elements. An element that a race dropped would show here first, before the
  // order is looked at.
  ASSERT_EQ(Send("LLEN k"), Pelorin::IntegerReply(kThreads * kPushes));
  // Each thread's elements appear once each, in the order that thread pushed them.
  std::vector<int> next(kThreads, 0);
  const std::string contents = Contents("k");
  std::size_t position = 3;  // after "*\r\n"
  // Walks the reply one element at a time, with position on the "+". For "+3:17\r\n" the element
  // is "3:17", so thread 3 must be at index 17; position then moves past the line end.
  while (position < contents.size()) {
    const std::size_t end = contents.find("\r\n", position);
    const std::string element = contents.substr(position + 1, end - position - 1);
    const int thread = std::stoi(element.substr(0, element.find(':')));
    EXPECT_EQ(std::stoi(element.substr(element.find(':') + 1)), next[thread]++);
    position = end + 2;
  }
  // The loop above checks the order only; this makes sure that each thread's count reached the
  // end.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPushes);
}

// Writers push whole groups "a b c d" and trim the list to its last ten groups; a reader must
// only ever see whole groups.
TEST_F(ListCommandsTest, ReadersNeverSeeAHalfChangedList) {
  constexpr int kRounds = 1000;
  // Two pushers and one trimmer. Each counts itself out when done, and the reader goes on until
  // none is left.
  std::atomic<int> writers_left{3};
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) Send("RPUSH k a b c d");
      --writers_left;
    });
  }
  writers.emplace_back([&] {
    // Forty elements are ten groups of four. The length is a multiple of four before every trim,
    // so the cut falls between groups; a shorter list is kept whole.
    for (int i = 0; i < kRounds; ++i) Send("LTRIM k -40 -1");
    --writers_left;
  });
  const std::string group = "+a\r\n+b\r\n+c\r\n+d\r\n";
  // Makes the reader do at least ten reads even if the writers are done early. The loop also stops
  // at the first failure, which would otherwise be repeated for each further read.
  int reads = 0;
  // EXPECT rather than ASSERT: the writers must be joined whatever happens.
  while ((writers_left.load() > 0 || reads < 10) && !HasFailure()) {
    ++reads;
    const std::string contents = Contents("k");
    // The 3 is the length of "*\r\n". A group is 4 elements of 4 bytes, 16 in all, so a remainder
    // means that part of a group was seen.
    EXPECT_EQ((contents.size() - 3) % group.size(), 0u) << contents;
    for (std::size_t at = 3; at < contents.size(); at += group.size()) {
      EXPECT_EQ(contents.compare(at, group.size(), group), 0) << contents;
    }
    // The list may change between these commands, so each reply is checked by itself and not
    // against the one before.
    const std::string length = Send("LLEN k");
    EXPECT_EQ(std::stoi(length.substr(1)) % 4, 0) << length;
    const std::string last = Send("LINDEX k -1");
    // Nil is right as well: the first reads may come before the first push.
    EXPECT_TRUE(last == "+d\r\n" || last == kNil) << last;
  }
  for (std::thread& writer : writers) writer.join();
}

}  // namespace
