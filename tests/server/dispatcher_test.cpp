/*
 * Feeds single command lines to the dispatcher and compares each reply byte for byte, adding the
 * console text and the pipeline flag where they matter. The tests go from word parsing, through
 * the commands the dispatcher answers itself and the password gate, to errors that escape a
 * handler. The rows of one Run build on each other, because keys, flags and logins left by a line
 * are seen by the next. The client id passed along with a line decides whose login and flag it
 * uses.
 */
#include "server/dispatcher.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "console_capture.h"
#include "fresh_keyspace_test.h"
#include "server/change_notification.h"
#include "server/keyspace.h"
#include "server/settings.h"

namespace {

struct Exchange {
  std::string line;
  std::string reply;
};

class DispatcherTest : public testing_support::FreshKeyspaceTest {
 protected:
  // Sends each line in order as client `client` and checks each reply.
  static void Run(const std::vector<Exchange>& exchanges, const std::string& client = "c1") {
    // Order matters: a SET in one row supplies the value a later GET expects. A mismatch is
    // recorded without stopping the rows after it.
    for (const Exchange& exchange : exchanges) {
      EXPECT_EQ(Pelorin::ProcessCommand(exchange.line, client), exchange.reply)
          << "line: " << exchange.line;
    }
  }
};

TEST_F(DispatcherTest, CommandWordsAndSpacing) {
  // The second SET, in mixed case, changes k to w, so both GETs also prove that it ran. Spaces
  // separate words but an inner tab does not: "GET\tk" is one unknown word, reported in upper
  // case. Upper-casing reaches beyond ASCII too, turning C3 A9 into C3 89.
  Run({
      {"set k v", "+OK\r\n"},
      {"SeT k w", "+OK\r\n"},
      {"   GET    k   ", "+w\r\n"},
      {"\t\xC2\xA0GET k\r\n\xE3\x80\x80", "+w\r\n"},  // Unicode white space at both ends.
      {"", "-ERR no command specified\r\n"},
      {" \t \r\n", "-ERR no command specified\r\n"},
      {"SETX k v", "-ERR unknown command 'SETX'\r\n"},
      {"GET\tk", "-ERR unknown command 'GET\tK'\r\n"},
      {"\xC3\xA9t\xC3\xA9 x", "-ERR unknown command '\xC3\x89T\xC3\x89'\r\n"},
      {"averyveryverylongcommandword", "-ERR unknown command 'AVERYVERYVERYLONGCOMMANDWORD'\r\n"},
  });
}

TEST_F(DispatcherTest, CommandsAnsweredByTheDispatcher) {
  // ECHO answers with its first argument alone. An argument in quotes runs to the closing quote
  // and keeps both the quotes and the double space inside.
  Run({
      {"PING", "+PONG\r\n"},
      {"ping extra words", "+PONG\r\n"},
      {"QUIT now", "+OK\r\n"},
      {"ECHO hello world", "+hello\r\n"},
      {"ECHO \"hello  world\" x", "+\"hello  world\"\r\n"},
      {"ECHO", "-ERR wrong number of arguments for 'echo' command\r\n"},
  });
}

TEST_F(DispatcherTest, PipelineAndExecSetTheClientsFlag) {
  Run({{"PIPELINE x", "+OK\r\n"}});
  // Run sends as "c1" by default, so that is the id to look up.
  EXPECT_EQ(Pelorin::PipelineModeClients().Find(std::string_view("c1")), true);
  Run({{"exec x", "+OK\r\n"}});
  EXPECT_EQ(Pelorin::PipelineModeClients().Find(std::string_view("c1")), false);
}

TEST_F(DispatcherTest, AuthWithoutAConfiguredPassword) {
  testing_support::ConsoleCapture console;
  Run({
      {"AUTH", "-ERR wrong number of arguments for 'auth' command\r\n"},
      {"AUTH anything", "-ERR this server does not require authentication\r\n"},
      {"GET k", "$-1\r\n"},
  });
  // The comparison is exact, so the AUTH without an argument must have printed nothing: its arity
  // error comes before the check for a configured password.
  EXPECT_EQ(console.Finish(), "AUTH command received but server has no password set\n");
}

TEST_F(DispatcherTest, GateRefusesAllButThePreGateCommands) {
  Pelorin::Password = "s3cret";
  // AUTH without an argument gets its own arity error, which shows that it passes the gate. An
  // unknown word gets the same refusal as a real command, so the gate must act before the word is
  // reported as unknown.
  Run({
      {"PING", "+PONG\r\n"},
      {"QUIT x", "+OK\r\n"},
      {"PIPELINE x", "+OK\r\n"},
      {"EXEC x", "+OK\r\n"},
      {"AUTH", "-ERR wrong number of arguments for 'auth' command\r\n"},
      {"ECHO hi", "-NOAUTH Authentication required.\r\n"},
      {"SET k v", "-NOAUTH Authentication required.\r\n"},
      {"GET k", "-NOAUTH Authentication required.\r\n"},
      {"DEL k", "-NOAUTH Authentication required.\r\n"},
      {"TYPE k", "-NOAUTH Authentication required.\r\n"},
      {"KEYS", "-NOAUTH Authentication required.\r\n"},
      {"SAVE", "-NOAUTH Authentication required.\r\n"},
      {"BGSAVE", "-NOAUTH Authentication required.\r\n"},
      {"HSET h f v", "-NOAUTH Authentication required.\r\n"},
      {"LPUSH l a", "-NOAUTH Authentication required.\r\n"},
      {"NOSUCHCOMMAND", "-NOAUTH Authentication required.\r\n"},
  });
}

TEST_F(DispatcherTest, AuthenticationIsPerClientAndSurvivesAWrongAttempt) {
  Pelorin::Password = "s3cret";
  testing_support::ConsoleCapture console;
  // Case, quotes and a missing last letter each make the password differ, while a further word
  // after it is ignored. The wrong attempt after the login leaves the client logged in, as the
  // last GET shows.
  Run({
      {"AUTH wrong", "-ERR invalid password\r\n"},
      {"AUTH S3CRET", "-ERR invalid password\r\n"},
      {"AUTH \"s3cret\"", "-ERR invalid password\r\n"},
      {"AUTH s3cre", "-ERR invalid password\r\n"},
      {"GET k", "-NOAUTH Authentication required.\r\n"},
      {"auth s3cret extra", "+OK\r\n"},
      {"SET k v", "+OK\r\n"},
      {"AUTH wrong", "-ERR invalid password\r\n"},
      {"GET k", "+v\r\n"},
  });
  // Key k exists by now, yet c2 is refused, because the login belongs to c1 alone.
  Run({{"GET k", "-NOAUTH Authentication required.\r\n"}}, "c2");
  const std::string output = console.Finish();
  EXPECT_NE(output.find("Client c1 successfully authenticated\n"), std::string::npos);
  EXPECT_NE(output.find("Client c1 failed"), std::string::npos);
  // Attempted passwords must stay out of the console text, whether right or wrong.
  for (std::string_view secret : {"s3cret", "S3CRET", "wrong", "s3cre"}) {
    EXPECT_EQ(output.find(secret), std::string::npos) << secret;
  }
}

TEST_F(DispatcherTest, QuotedPasswordMatchesOnlyWithItsQuotes) {
  Pelorin::Password = "\"pass word\"";
  // The quoted argument stays one word with its quotes, and equals the setting only because the
  // setting holds the quotes too.
  Run({
      {"AUTH pass word", "-ERR invalid password\r\n"},
      {"AUTH \"pass word\"", "+OK\r\n"},
  });
}

TEST_F(DispatcherTest, ErrorEscapingAHandlerBecomesAnErrorReplyAndOneConsoleLine) {
  testing_support::ConsoleCapture console;
  Run({
      {"RPUSH l a", ":1\r\n"},
      // HMSET lets the error of a key of another kind through to the dispatcher.
      {"HMSET l f v",
       "-ERR internal server error: Key 'l' already exists with a different type\r\n"},
      {"LLEN l", ":1\r\n"},
  });
  // Exact equality also rules out a second line. The LLEN before it shows that the refused HMSET
  // left the list as it was.
  EXPECT_EQ(console.Finish(),
            "Error processing command: Key 'l' already exists with a different type\n");
}

TEST_F(DispatcherTest, KeyTypeConflictKeepsAKeyWithANulWhole) {
  using namespace std::string_literals;
  // The s suffix keeps all three characters; built from a plain C string, the key would end at the
  // NUL and be just "a".
  const std::string key = "a\0b"s;
  const std::string conflict = "Key '" + key + "' already exists with a different type";
  struct Case {
    std::string line;
    std::string reply;
    std::string console;
  };
  // Every command that meets a key of another kind: those that let the error through to the
  // dispatcher, and those that answer it themselves.
  const std::vector<Case> cases = {
      {"RPUSH " + key + " x", "-ERR internal server error: " + conflict + "\r\n",
       "Error processing command: " + conflict + "\n"},
      {"LPOP " + key, "-ERR internal server error: " + conflict + "\r\n",
       "Error processing command: " + conflict + "\n"},
      {"RPOP " + key, "-ERR internal server error: " + conflict + "\r\n",
       "Error processing command: " + conflict + "\n"},
      {"LSET " + key + " 0 x", "-ERR internal server error: " + conflict + "\r\n",
       "Error processing command: " + conflict + "\n"},
      {"HMSET " + key + " f v", "-ERR internal server error: " + conflict + "\r\n",
       "Error processing command: " + conflict + "\n"},
      {"HSET " + key + " f v", "-ERR key '" + key + "' already exists as type 'string'\r\n", ""},
      {"LPUSH " + key + " x", "-ERR key '" + key + "' already exists as type 'string'\r\n", ""},
  };
  // One SET serves all cases, since each is refused and leaves the key a string. Without it there
  // would be no conflict to test, hence the ASSERT.
  ASSERT_EQ(Pelorin::ProcessCommand("SET " + key + " v", "c1"), "+OK\r\n");
  for (const Case& c : cases) {
    testing_support::ConsoleCapture console;
    const std::string reply = Pelorin::ProcessCommand(c.line, "c1");
    // Taken before the checks, so that nothing a failing check prints can end up in the compared
    // text.
    const std::string console_text = console.Finish();
    EXPECT_EQ(reply, c.reply) << "line: " << c.line;
    EXPECT_EQ(console_text, c.console) << "line: " << c.line;
  }
}

}  // namespace
