// The string commands SET and GET and the key commands DEL, TYPE and KEYS,
// which act on keys of every kind. Each takes its argument form from the
// dispatch table and returns the reply.
//
// Thread-safety: called concurrently from pool threads; no state of their own;
// the stores give the guarantees of the keyspace.
#pragma once

#include <string>
#include <string_view>

namespace Pelorin {

std::string HandleSetCommand(std::string_view argument_text);
std::string HandleGetCommand(std::string_view first_argument);
std::string HandleDelCommand(std::string_view first_argument);
std::string HandleTypeCommand(std::string_view first_argument);
// `pattern`: "*" matches any run of characters, "?" exactly one, everything
// else itself.
std::string HandleKeysCommand(std::string_view pattern);

}  // namespace Pelorin
