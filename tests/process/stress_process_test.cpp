// Many connections at once running a random mix of every command on a small shared key set,
// with PIPELINE/EXEC batches, SAVE and BGSAVE in between, against the server as a child process.
// In the ThreadSanitizer build the child is instrumented too and ends with a non-zero status on
// any data race, so the clean exit at the end is part of the check.
//
// Checked: every reply arrives (no deadlock; every read has a deadline), one reply per line
// (see RunRound for how they are counted), no error reply other
// than those that a key of another kind, a missing index or a lost race legitimately give,
// and afterwards the keyspace's invariants hold over the wire: no key in two stores (KEYS would
// list it twice), no empty list or hash stored.
//
// Size: PELORIN_STRESS_CONNECTIONS (default 64) connections of PELORIN_STRESS_ROUNDS (default
// 150) rounds each; `make stress` runs a larger size.
#include <absl/strings/str_cat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.h"
#include "wire_client.h"

namespace {

using testing_support::ChildServer;
using testing_support::WireClient;

int EnvironmentNumber(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::atoi(text);
}

// Keys, fields and values never start with a reply-form character, so every reply line can be
// told apart by its first byte.
constexpr const char* kKeys[] = {"k0", "k1", "k2", "k3", "k4", "k5"};
constexpr const char* kWords[] = {"a", "b", "c", "dd", "e1"};

std::string RandomCommand(std::mt19937& random, bool allow_saves) {
  auto pick = [&](auto& table) {
    return std::string(table[random() % (sizeof(table) / sizeof(table[0]))]);
  };
  const std::string key = pick(kKeys);
  const std::string word = pick(kWords);
  const std::string other = pick(kWords);
  const int index = static_cast<int>(random() % 7) - 3;
  switch (random() % (allow_saves ? 29 : 27)) {
    case 0:
      return "SET " + key + " " + word;
    case 1:
      return "GET " + key;
    case 2:
      return "DEL " + key;
    case 3:
      return "TYPE " + key;
    case 4:
      return "KEYS k*";
    case 5:
      return "HSET " + key + " " + word + " " + other;
    case 6:
      return "HGET " + key + " " + word;
    case 7:
      return "HDEL " + key + " " + word;
    case 8:
      return "HEXISTS " + key + " " + word;
    case 9:
      return "HGETALL " + key;
    case 10:
      return "HMSET " + key + " " + word + " 1 " + other + " 2";
    case 11:
      return "LPUSH " + key + " " + word + " " + other;
    case 12:
      return "RPUSH " + key + " " + word;
    case 13:
      return "LPOP " + key;
    case 14:
      return "RPOP " + key;
    case 15:
      return "LLEN " + key;
    case 16:
      return "LRANGE " + key + " 0 -1";
    case 17:
      return "LINDEX " + key + " " + std::to_string(index);
    case 18:
      return "LSET " + key + " " + std::to_string(index) + " " + word;
    case 19:
      return "LPOS " + key + " " + word + " RANK -1 MAXLEN 5";
    case 20:
      return "LTRIM " + key + " 0 " + std::to_string(index + 3);
    case 21:
      return "LREM " + key + " " + std::to_string(index) + " " + word;
    case 22:
      return "ECHO " + word;
    case 23:
      return "PING";
    case 24:
      return "TYPE " + key;
    case 25:
      return "lpush " + key + " " + word;
    case 26:
      return "  hset " + key + " f v  ";
    case 27:
      return "BGSAVE";
    default:
      return "SAVE";
  }
}

// The error replies that this mix may legitimately produce.
bool IsExpectedError(std::string_view line) {
  for (std::string_view allowed : {
           "-ERR key '",                         // SET, HSET, LPUSH on another kind
           "-ERR Key '",                         // the same, when the other kind just left
           "-ERR internal server error: Key '",  // RPUSH, LLEN..., HMSET on another kind
           "-ERR operation failed",              // SET while the other kind just left
           "-ERR index out of range",            // LSET
       }) {
    if (line.substr(0, allowed.size()) == allowed) return true;
  }
  return false;
}

struct Findings {
  std::mutex mutex;
  std::vector<std::string> problems;
  void Add(std::string problem) {
    std::lock_guard<std::mutex> lock(mutex);
    if (problems.size() < 20) problems.push_back(std::move(problem));
  }
};

// Whether `line` is answered with an array: a "*" line and then one "+" line per element.
bool AnswersWithAnArray(std::string_view line) {
  return line.starts_with("KEYS ") || line.starts_with("HGETALL ") || line.starts_with("LRANGE ");
}

// Checks the form of one reply line.
void CheckLineForm(std::string_view line, Findings& findings) {
  if (line.empty()) {
    findings.Add("empty reply line");
    return;
  }
  switch (line.front()) {
    case '+':
    case ':':
    case '*':
      break;
    case '$':
      if (line != "$-1") findings.Add("bad nil form: " + std::string(line));
      break;
    case '-':
      if (!IsExpectedError(line)) findings.Add("unexpected error: " + std::string(line));
      break;
    default:
      findings.Add("unknown reply form: " + std::string(line));
  }
}

// The reply lines of `replies`, or nothing when one lacks its CRLF.
std::optional<std::vector<std::string_view>> SplitLines(const std::string& replies) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < replies.size();) {
    const std::size_t end = replies.find("\r\n", start);
    if (end == std::string::npos) return std::nullopt;
    lines.emplace_back(replies.data() + start, end - start);
    start = end + 2;
  }
  return lines;
}

// Sends one round and checks each reply line's form and the number of replies.
//
// Without pipeline mode every line is followed by a sentinel ECHO ("#..." never starts an
// element), and the replies come in request order: between two sentinels there must be exactly
// one reply, one line or an array. In pipeline mode the replies come group by group, and an
// array's elements cannot be told from the next reply, so the count is exact for a batch
// without arrays and a lower bound otherwise; the batch ends with a sentinel and EXEC.
bool RunRound(WireClient& client, const std::vector<std::string>& lines, bool pipeline,
              const std::string& sentinel, Findings& findings) {
  std::string bytes = pipeline ? "PIPELINE\r\n" : "";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    bytes += lines[i] + "\r\n";
    if (!pipeline) bytes += absl::StrCat("ECHO ", sentinel, "_", i, "\r\n");
  }
  if (pipeline) bytes += "ECHO " + sentinel + "\r\nEXEC\r\n";
  if (!client.Send(bytes)) {
    findings.Add("send failed");
    return false;
  }
  const std::string ending = pipeline ? "+" + sentinel + "\r\n+OK\r\n"
                                      : absl::StrCat("+", sentinel, "_", lines.size() - 1, "\r\n");
  const auto replies = client.ReadUntilEnding(ending, std::chrono::seconds(120));
  if (!replies) {
    findings.Add("no complete reply within the deadline (deadlock?) after: " + bytes);
    return false;
  }
  const auto reply_lines = SplitLines(*replies);
  if (!reply_lines) {
    findings.Add("reply without CRLF");
    return false;
  }
  for (const std::string_view line : *reply_lines) CheckLineForm(line, findings);

  if (!pipeline) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string mark = absl::StrCat("+", sentinel, "_", i);
      if (at < reply_lines->size() && (*reply_lines)[at].starts_with('*')) {
        ++at;
        while (at < reply_lines->size() && (*reply_lines)[at].starts_with('+') &&
               !(*reply_lines)[at].starts_with("+#")) {
          ++at;
        }
      } else {
        ++at;
      }
      if (at >= reply_lines->size() || (*reply_lines)[at] != mark) {
        findings.Add("not exactly one reply to: " + lines[i] + " in: " + *replies);
        return true;
      }
      ++at;
    }
    if (at != reply_lines->size()) findings.Add("more replies than lines: " + *replies);
    return true;
  }
  // PIPELINE's "+OK", one reply per line, the sentinel and EXEC's "+OK".
  const std::size_t expected = lines.size() + 3;
  const bool arrays = std::any_of(lines.begin(), lines.end(), AnswersWithAnArray);
  if (arrays ? reply_lines->size() < expected : reply_lines->size() != expected) {
    findings.Add(absl::StrCat(reply_lines->size(), " reply lines where ", expected,
                              " replies were due: ", *replies));
  }
  return true;
}

class StressProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "pelorin_stress_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::string directory_;
};

TEST_F(StressProcessTest, RandomMixOnSharedKeysKeepsTheKeyspaceSound) {
  const int connections = EnvironmentNumber("PELORIN_STRESS_CONNECTIONS", 64);
  const int rounds = EnvironmentNumber("PELORIN_STRESS_ROUNDS", 150);
  ChildServer server(PELORIN_BINARY, directory_, {"--max-backups", "3"});
  ASSERT_TRUE(server.WaitUntilListening()) << server.Output();

  Findings findings;
  std::atomic<int> completed{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      std::mt19937 random(static_cast<unsigned>(1000 + c));
      WireClient client;
      if (!client.Connect(server.port())) {
        findings.Add("connect failed");
        return;
      }
      for (int round = 0; round < rounds; ++round) {
        const bool pipeline = random() % 3 == 0;
        std::vector<std::string> lines;
        const int count = 1 + static_cast<int>(random() % (pipeline ? 40 : 4));
        // Snapshots are rare: a few per connection, so that many overlap with the others' work.
        const bool allow_saves = random() % 8 == 0;
        for (int i = 0; i < count; ++i) lines.push_back(RandomCommand(random, allow_saves));
        const std::string sentinel = absl::StrCat("#", c, "_", round);
        if (!RunRound(client, lines, pipeline, sentinel, findings)) return;
      }
      client.Command("QUIT");
      ++completed;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& problem : findings.problems) ADD_FAILURE() << problem;
  EXPECT_EQ(completed.load(), connections);

  // The invariants, read over the wire once everything has settled.
  WireClient checker(server.port());
  ASSERT_TRUE(checker.connected());
  const auto keys_reply = checker.Command("KEYS *");
  ASSERT_TRUE(keys_reply.has_value());
  std::vector<std::string> keys;
  const std::string joined = keys_reply->substr(1, keys_reply->size() - 3);
  for (std::size_t start = 0; !joined.empty() && start <= joined.size();) {
    const std::size_t end = std::min(joined.find('\n', start), joined.size());
    keys.push_back(joined.substr(start, end - start));
    start = end + 1;
  }
  std::set<std::string> distinct(keys.begin(), keys.end());
  EXPECT_EQ(distinct.size(), keys.size()) << "a key is held by two stores: " << joined;
  for (const std::string& key : distinct) {
    const auto type = checker.Command("TYPE " + key);
    ASSERT_TRUE(type.has_value());
    if (*type == "+list\r\n") {
      const auto length = checker.Command("LLEN " + key);
      EXPECT_NE(length, ":0\r\n") << "empty list stored under " << key;
    } else if (*type == "+hash\r\n") {
      ASSERT_TRUE(checker.Send("HGETALL " + key + "\r\nECHO #end\r\n"));
      const auto all = checker.ReadUntilEnding("+#end\r\n");
      ASSERT_TRUE(all.has_value());
      EXPECT_NE(*all, "*\r\n+#end\r\n") << "empty hash stored under " << key;
    } else {
      EXPECT_EQ(*type, "+string\r\n") << key;
    }
  }

  // An orderly end: exit code 0, which the sanitizers turn into a failure status on a report.
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(std::chrono::seconds(120)), 0) << server.Output().substr(0, 4000);
}

}  // namespace
