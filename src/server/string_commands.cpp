#include "server/string_commands.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/unicode_text.h"
#include "server/keyspace.h"
#include "server/kind_conflict_reply.h"
#include "server/poller_work.h"
#include "server/replies.h"

namespace Pelorin {
namespace {

// The anchored expression of a KEYS pattern: the pattern escaped as a literal,
// then the escaped "*" and "?" turned back into wildcards. Walking the escaped
// text one escape at a time keeps an escaped backslash from being read as the
// start of an escaped wildcard.
std::string KeysExpression(std::string_view pattern) {
  const std::string quoted = RE2::QuoteMeta(re2::StringPiece(pattern.data(), pattern.size()));
  std::string expression = "^";
  expression.reserve(quoted.size() + 2);
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 1 < quoted.size()) {
      const char escaped = quoted[++i];
      if (escaped == '*') {
        expression.append(".*");
      } else if (escaped == '?') {
        expression.push_back('.');
      } else {
        expression.push_back('\\');
        expression.push_back(escaped);
      }
    } else {
      expression.push_back(quoted[i]);
    }
  }
  expression.push_back('$');
  return expression;
}

std::string KeysReply(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);  // A bad pattern is answered, never logged.
  // "*" stands for any run of characters, line feeds included.
  options.set_dot_nl(true);
  const RE2 expression(KeysExpression(pattern), options);
  if (!expression.ok()) throw std::runtime_error(expression.error());

  std::vector<std::string> keys;
  ForEachKey([&](std::string& key) {
    if (RE2::FullMatch(key, expression)) keys.push_back(std::move(key));
  });
  // std::string orders by unsigned bytes: ordinal, code point order for UTF-8.
  std::sort(keys.begin(), keys.end());

  std::size_t size = 3;
  for (const std::string& key : keys) size += key.size() + 1;
  std::string reply;
  reply.reserve(size);
  reply.push_back('+');
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) reply.push_back('\n');
    reply.append(keys[i]);
  }
  reply.append("\r\n");
  return reply;
}

}  // namespace

std::string HandleSetCommand(std::string_view argument_text) {
  // The key ends at the first space even inside quotes; the value is everything
  // after it.
  const std::size_t space = argument_text.find(' ');
  if (space == std::string_view::npos) {
    return WrongArgumentsReply("set");
  }
  const std::string_view key = argument_text.substr(0, space);
  const std::string_view value = argument_text.substr(space + 1);
  if (StringStoreSet(key, value)) return std::string(kOkReply);
  return KindConflictReply(key, "operation failed");
}

std::string HandleGetCommand(std::string_view first_argument) {
  const std::string_view key = platform::TrimWhiteSpace(first_argument);
  if (key.empty()) return WrongArgumentsReply("get");
  std::string reply;
  // The reply is built under the map's reader lock, so the value is copied only
  // once.
  const bool found = StringStoreVisit(key, [&reply](std::string_view value) {
    LeavePollerIfCostly(0, value.size());
    AppendSimpleString(reply, value);
  });
  return found ? reply : std::string(kNilReply);
}

std::string HandleDelCommand(std::string_view key) {
  if (key.empty()) return WrongArgumentsReply("del");
  int removed = 0;
  if (StringStoreRemove(key)) ++removed;
  // A line that has changed the keyspace cannot run again elsewhere, so after a removal the
  // later steps wait where they are. They find the key absent without a lock unless another
  // kind was created under it meanwhile.
  std::optional<PollerWaitAllowed> settled;
  if (removed > 0) settled.emplace();
  if (ListStoreRemove(key)) ++removed;
  if (removed == 0) {
    // Freeing a large hash takes as long as walking it.
    if (const std::shared_ptr<Hash> hash = FindHash(key)) LeavePollerIfCostly(hash->Size());
  }
  if (HashStoreRemove(key)) ++removed;
  return IntegerReply(removed);
}

std::string HandleTypeCommand(std::string_view key) {
  if (key.empty()) return WrongArgumentsReply("type");
  if (StringStoreExists(key)) return "+string\r\n";
  if (ListStoreExists(key)) return "+list\r\n";
  if (HashStoreExists(key)) return "+hash\r\n";
  return "+none\r\n";
}

std::string HandleKeysCommand(std::string_view pattern) {
  try {
    return KeysReply(pattern);
  } catch (const std::exception& error) {
    return ErrorReply(std::string("error executing KEYS command: ").append(error.what()));
  }
}

}  // namespace Pelorin
