/*
 * Turns a refused write into error text: GetKeyType probes the stores once, and that single answer
 * both chooses the reply and names the kind.
 */
#include "server/kind_conflict_reply.h"

#include <optional>

#include "server/keyspace.h"
#include "server/replies.h"

namespace Pelorin {

std::string KindConflictReply(std::string_view key, std::string_view message_when_gone) {
  const std::optional<std::string_view> kind = GetKeyType(key);
  if (!kind) return ErrorReply(message_when_gone);
  std::string reply = "-ERR key '";
  reply.append(key).append("' already exists as type '").append(*kind).append("'\r\n");
  return reply;
}

}  // namespace Pelorin
