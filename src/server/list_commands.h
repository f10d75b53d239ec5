// The list commands: LPUSH, RPUSH, LPOP, RPOP, LLEN, LRANGE, LINDEX, LSET,
// LPOS, LTRIM, LREM.
//
// Each handler takes its argument form from the dispatch table (the argument
// text, or the first argument for LPOP, RPOP and LLEN) and returns the complete
// reply. Wrong arguments are error replies; integers are parsed before any lock
// is taken. A key held by a string or a hash makes LPUSH answer an error of its
// own, while RPUSH, LPOP, RPOP and LSET let KeyTypeConflictError reach the
// dispatcher; the read-only commands, LTRIM and LREM treat such a key as having
// no list.
//
// Thread-safety: every handler may run concurrently with every other command.
// Each holds exactly one stripe lock (taken itself or through the keyspace) for
// the list work and, where the reply shows the list, for building the reply; no
// list is copied to answer.
#pragma once

#include <string>
#include <string_view>

namespace Pelorin {

std::string HandleLPushCommand(std::string_view argument_text);
std::string HandleRPushCommand(std::string_view argument_text);
std::string HandleLPopCommand(std::string_view first_argument);
std::string HandleRPopCommand(std::string_view first_argument);
std::string HandleLLengthCommand(std::string_view first_argument);
std::string HandleLRangeCommand(std::string_view argument_text);
std::string HandleLIndexCommand(std::string_view argument_text);
std::string HandleLSetCommand(std::string_view argument_text);
std::string HandleLPosCommand(std::string_view argument_text);
std::string HandleLTrimCommand(std::string_view argument_text);
std::string HandleLRemCommand(std::string_view argument_text);

}  // namespace Pelorin
