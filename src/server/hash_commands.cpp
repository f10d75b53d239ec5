#include "server/hash_commands.h"

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unicode_text.h"
#include "server/change_notification.h"
#include "server/hash_value.h"
#include "server/keyspace.h"
#include "server/kind_conflict_reply.h"
#include "server/poller_work.h"
#include "server/replies.h"
#include "server/tokenizer.h"

namespace Pelorin {
namespace {

// HMSET stores a value given in double quotes without them.
std::string_view StripOneQuotePair(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

std::string HandleHSetCommand(std::string_view argument_text) {
  const std::vector<std::string_view> words = SplitRespectingQuotes(argument_text);
  if (words.size() < 3) return WrongArgumentsReply("hset");
  const std::string_view key = words[0];
  const std::string_view field = words[1];
  std::string joined;
  std::string_view value = words[2];
  if (words.size() > 3) {
    // A value of several unquoted words is their text joined by single spaces.
    for (std::size_t i = 2; i < words.size(); ++i) {
      if (i > 2) joined.push_back(' ');
      joined.append(words[i]);
    }
    value = joined;
  }
  try {
    for (;;) {
      const std::shared_ptr<Hash> hash = GetOrCreateHash(key);
      const Hash::WriteResult result = hash->Write(field, value);
      if (result == Hash::WriteResult::kRetired) continue;  // removed meanwhile: start over
      MarkDataAsModified();
      return IntegerReply(result == Hash::WriteResult::kAdded ? 1 : 0);
    }
  } catch (const KeyTypeConflictError& error) {
    return KindConflictReply(key, error.message());
  }
}

std::string HandleHGetCommand(std::string_view argument_text) {
  const std::vector<std::string_view> words = SplitRespectingQuotes(argument_text);
  if (words.size() < 2) return WrongArgumentsReply("hget");
  const std::string_view key = words[0];
  // Looked up in place, under the shard's lock and then the hash's (the lock order of
  // keyspace.h).
  std::string reply;
  HashStoreVisit(key, [&](const Hash& hash) {
    hash.VisitValue(words[1], [&](std::string_view value) { reply = SimpleStringReply(value); });
  });
  return reply.empty() ? std::string(kNilReply) : reply;
}

std::string HandleHDelCommand(std::string_view argument_text) {
  const std::vector<std::string_view> words = SplitRespectingQuotes(argument_text);
  if (words.size() < 2) return WrongArgumentsReply("hdel");
  const std::string_view key = words[0];
  const std::shared_ptr<Hash> hash = FindHash(key);
  if (hash == nullptr) return IntegerReply(0);
  const bool removed = hash->Remove(words[1]);
  // From here on the line has changed the hash and cannot run again elsewhere: it waits here.
  const PollerWaitAllowed settled;
  if (removed) MarkDataAsModified();
  if (hash->Empty()) RemoveHashIfEmpty(key, hash);
  return IntegerReply(removed ? 1 : 0);
}

std::string HandleHExistsCommand(std::string_view argument_text) {
  const std::vector<std::string_view> words = SplitRespectingQuotes(argument_text);
  if (words.size() < 2) return WrongArgumentsReply("hexists");
  const std::string_view key = words[0];
  bool exists = false;
  HashStoreVisit(key, [&](const Hash& hash) { exists = hash.Contains(words[1]); });
  return IntegerReply(exists ? 1 : 0);
}

std::string HandleHGetAllCommand(std::string_view first_argument) {
  const std::string_view key = platform::TrimWhiteSpace(first_argument);
  if (key.empty()) return WrongArgumentsReply("hgetall");
  std::string reply(kArrayHeader);
  const std::shared_ptr<Hash> hash = FindHash(key);
  if (hash == nullptr) return reply;
  LeavePollerIfCostly(hash->Size());
  // Built whole under the hash's lock: the reply is the one consistent copy of
  // the hash, and no other copy is made.
  hash->ForEach([&reply](std::string_view field, std::string_view value) {
    AppendSimpleString(reply, field);
    AppendSimpleString(reply, value);
  });
  return reply;
}

std::string HandleHMSetCommand(std::string_view argument_text) {
  const std::vector<std::string_view> words = SplitRespectingQuotes(argument_text);
  if (words.size() < 3 || words.size() % 2 == 0) return WrongArgumentsReply("hmset");
  const std::string_view key = words[0];
  // Outside the catch below: a key of another kind reaches the dispatcher.
  std::shared_ptr<Hash> hash = GetOrCreateHash(key);
  std::size_t next = 1;
  // A write that would wait on the poller makes the whole line run again elsewhere, also after
  // some pairs were written: writing the same pairs again leaves the hash as one run would.
  for (;;) {
    bool retired = false;
    try {
      for (; next + 1 < words.size(); next += 2) {
        const Hash::WriteResult result =
            hash->Write(words[next], StripOneQuotePair(words[next + 1]));
        if (result == Hash::WriteResult::kRetired) {
          retired = true;
          break;
        }
      }
    } catch (const std::exception& error) {
      std::string reply = "-ERR internal error: ";
      reply.append(error.what());
      reply.append("\r\n");
      return reply;
    }
    if (!retired) break;
    // The hash was removed as empty meanwhile: write the remaining pairs into
    // the key's current hash.
    hash = GetOrCreateHash(key);
  }
  MarkDataAsModified();
  return std::string(kOkReply);
}

}  // namespace Pelorin
