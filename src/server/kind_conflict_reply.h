// The reply of SET, HSET and LPUSH when another kind of value holds their key.
//
// Thread-safe: looks the key's kind up again, without a lock, when the reply is built.
#pragma once

#include <string>
#include <string_view>

namespace Pelorin {

// "-ERR key '<key>' already exists as type '<kind>'\r\n" for the kind that holds `key` now,
// or the error reply of `message_when_gone` when the other value has gone meanwhile.
std::string KindConflictReply(std::string_view key, std::string_view message_when_gone);

}  // namespace Pelorin
