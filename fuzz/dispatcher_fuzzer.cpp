// Arbitrary bytes as one command line through the dispatcher, on a small preloaded keyspace.
//
// The first input byte chooses the situation: bit 0 sets a password, bit 1 authenticates the
// connection first, bit 2 makes the rest a short sequence (up to eight lines, split at "\n",
// run one after another on the same keyspace, so that one line meets what the ones before it
// left) instead of one line. Every run starts from the same preloaded keys (a few strings,
// lists and hashes), so a finding replays the same way.
//
// Checked after every line: the reply is one of the wire's reply forms; without authentication
// nothing but the pre-gate commands gets past the gate; every key the line can have touched
// keeps the keyspace's invariants (no key in two stores, no empty list or hash stored), and
// every key of the keyspace is checked now and then. The tokeniser yields only non-empty words, and
// joining the words after the first by single spaces and splitting again gives back the same
// words (the handlers that re-split their argument text rely on it).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "backup/save_commands.h"
#include "platform/unicode_text.h"
#include "server/authentication.h"
#include "server/dispatcher.h"
#include "server/keyspace.h"
#include "server/settings.h"
#include "server/tokenizer.h"

namespace {

constexpr std::string_view kClientId = "127.0.0.1:40000";
constexpr std::string_view kPassword = "s3cret";

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

constexpr const char* kPreloadedKeys[] = {"s1", "s2", "n",  "empty", "l1",
                                          "l2", "l3", "h1", "h2",    "h3"};

void Preload() {
  const std::string client(kClientId);
  // Through the dispatcher, so the keyspace is built the way clients build it.
  for (const char* line : {
           "SET s1 hello",
           "SET s2 \"two words\"",
           "SET n 12345",
           "SET empty \"\"",
           "RPUSH l1 a b c a",
           "RPUSH l2 x",
           "LPUSH l3 1 2 3 4 5 6 7 8 9 10",
           "HSET h1 f1 v1",
           "HMSET h2 a 1 b 2 c 3",
           "HSET h3 x \"y z\"",
       }) {
    Pelorin::ProcessCommand(line, client);
  }
}

void CheckReplyForm(std::string_view reply) {
  Check(reply.size() >= 3, "reply too short");
  Check(reply.substr(reply.size() - 2) == "\r\n", "reply not ended by CRLF");
  const char kind = reply.front();
  Check(kind == '+' || kind == '-' || kind == ':' || kind == '$' || kind == '*',
        "unknown reply form");
  if (kind == '-') {
    Check(reply.starts_with("-ERR ") || reply == "-NOAUTH Authentication required.\r\n",
          "error reply of unknown form");
  }
  if (kind == '$') Check(reply == "$-1\r\n", "bulk reply other than nil");
}

bool IsPreGate(std::string_view line) {
  const std::string trimmed(platform::TrimWhiteSpace(line));
  const auto words = Pelorin::SplitRespectingQuotes(trimmed);
  if (words.empty()) return true;  // "no command specified" comes before the gate.
  const std::string word = platform::ToUpperInvariant(words.front());
  return word == "AUTH" || word == "PING" || word == "QUIT" || word == "PIPELINE" || word == "EXEC";
}

void CheckTokeniser(std::string_view line) {
  const std::vector<std::string_view> words = Pelorin::SplitRespectingQuotes(line);
  std::string rest;
  for (std::size_t i = 0; i < words.size(); ++i) {
    Check(!words[i].empty(), "empty word");
    if (i == 0) continue;
    if (!rest.empty()) rest.push_back(' ');
    rest.append(words[i]);
  }
  const std::vector<std::string_view> again = Pelorin::SplitRespectingQuotes(rest);
  if (words.size() > 1) {
    Check(std::equal(again.begin(), again.end(), words.begin() + 1, words.end()),
          "argument text does not split back into its words");
  }
}

void CheckKey(const std::string& key) {
  const bool list = Pelorin::ListStoreExists(key);
  const bool hash = Pelorin::HashStoreExists(key);
  Check(!(list && hash), "key both a list and a hash");
  if (list) {
    Check(!Pelorin::StringStoreExists(key), "list key also a string");
    const std::int32_t length = Pelorin::ListStoreWithReadLock(
        key, [](const Pelorin::List& list) { return static_cast<std::int32_t>(list.size()); });
    Check(length > 0, "empty list stored");
  }
  if (hash) {
    Check(!Pelorin::StringStoreExists(key), "hash key also a string");
    const auto found = Pelorin::FindHash(key);
    Check(found != nullptr && !found->Empty(), "empty hash stored");
  }
}

// Every key of every store.
void CheckWholeKeyspace() {
  Pelorin::ForEachKey([](std::string& key) { CheckKey(key); });
}

// The keys a line can have touched: the preloaded ones, its words and its space-separated
// pieces (SET's key ends at the first space even inside quotes), each also trimmed.
std::vector<std::string> TouchedKeys(std::string_view line) {
  std::vector<std::string> keys(std::begin(kPreloadedKeys), std::end(kPreloadedKeys));
  auto add = [&](std::string_view piece) {
    keys.emplace_back(piece);
    keys.emplace_back(platform::TrimWhiteSpace(piece));
  };
  for (std::string_view word : Pelorin::SplitRespectingQuotes(line)) add(word);
  for (std::size_t start = 0; start <= line.size();) {
    const std::size_t end = std::min(line.find(' ', start), line.size());
    add(line.substr(start, end - start));
    start = end + 1;
  }
  return keys;
}

void RemoveKeys(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    Pelorin::StringStoreRemove(key);
    Pelorin::ListStoreRemove(key);
    Pelorin::HashStoreRemove(key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Console lines (AUTH notices, handler errors) would drown the fuzzer's own output.
  const int null_device = ::open("/dev/null", O_WRONLY);
  if (null_device >= 0) ::dup2(null_device, STDOUT_FILENO);
  // SAVE and BGSAVE are dispatched as in the server, and answer without touching the disk.
  Pelorin::InstallSaveCommands();
  Pelorin::BackupEnabled = false;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string client(kClientId);
  std::vector<std::string_view> lines;
  if ((mode & 4) != 0) {
    constexpr std::size_t kMaxSequenceLines = 8;
    for (std::size_t start = 0; start <= input.size() && lines.size() < kMaxSequenceLines;) {
      const std::size_t end = std::min(input.find('\n', start), input.size());
      lines.push_back(input.substr(start, end - start));
      start = end + 1;
    }
  } else {
    lines.push_back(input);
  }

  Pelorin::ResetSettingsForTests();
  Pelorin::BackupEnabled = false;
  // The same keyspace before every run: what the previous run touched is removed and the
  // preloaded keys are written again; now and then everything is checked and wiped.
  static int runs = 0;
  static std::vector<std::string> touched;
  if (++runs % 256 == 0) {
    CheckWholeKeyspace();
    Pelorin::ResetKeyspaceForTests();
  } else {
    RemoveKeys(touched);
  }
  Preload();
  const bool with_password = (mode & 1) != 0;
  const bool authenticated = (mode & 2) != 0;
  if (with_password) {
    Pelorin::Password = std::string(kPassword);
    if (authenticated) Pelorin::ProcessCommand("AUTH " + std::string(kPassword), client);
  }

  touched.clear();
  for (const std::string_view line : lines) {
    CheckTokeniser(line);
    const bool gated = !Pelorin::IsAuthenticated(client);
    const std::string reply = Pelorin::ProcessCommand(line, client);
    CheckReplyForm(reply);
    if (gated && !IsPreGate(line)) {
      Check(reply == "-NOAUTH Authentication required.\r\n", "command passed the gate");
    }
    const std::vector<std::string> keys = TouchedKeys(line);
    for (const std::string& key : keys) CheckKey(key);
    touched.insert(touched.end(), keys.begin(), keys.end());
  }
  return 0;
}
