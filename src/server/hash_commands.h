// The hash commands: HSET, HGET, HDEL, HEXISTS, HGETALL, HMSET.
//
// Each handler takes its argument form from the dispatch table (the argument
// text, or the first argument for HGETALL) and returns the complete reply. HSET
// answers a key held by another kind with an error of its own; HMSET lets that
// error reach the dispatcher but answers every error raised while it writes its
// pairs itself. Readers treat a key of another kind as missing.
//
// Thread-safety: every handler may run concurrently with every other command.
// Each single field operation is atomic; a command's several steps are not one
// unit, except that a field written while HDEL removes its hash as empty is
// never lost (see hash_value.h).
#pragma once

#include <string>
#include <string_view>

namespace Pelorin {

std::string HandleHSetCommand(std::string_view argument_text);
std::string HandleHGetCommand(std::string_view argument_text);
std::string HandleHDelCommand(std::string_view argument_text);
std::string HandleHExistsCommand(std::string_view argument_text);
std::string HandleHGetAllCommand(std::string_view first_argument);
std::string HandleHMSetCommand(std::string_view argument_text);

}  // namespace Pelorin
