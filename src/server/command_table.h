// The dispatch table: for each command word after the authentication gate, the
// argument form handed to its handler and the handler itself. Each command
// family adds its rows in command_table.cpp, one row per command.
//
// The table is constant; lookups are thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace Pelorin {

enum class ArgumentForm {
  kFirstArgument,        // The second word of the line, or the empty text.
  kFirstArgumentOrStar,  // The second word of the line, or "*".
  kArgumentText,         // All words after the command word joined by single spaces.
  kNone,                 // Nothing (the handler receives the empty text).
};

// Takes the row's argument form, returns the complete reply.
using CommandHandler = std::string (*)(std::string_view argument);

struct CommandRow {
  std::string_view word;  // Upper case.
  ArgumentForm form;
  CommandHandler handler;
};

// The row of an upper-cased command word, or null.
const CommandRow* FindCommand(std::string_view upper_word);

// Adapts a handler that takes nothing to the table's handler type.
template <std::string (*Handler)()>
std::string IgnoringArgument(std::string_view) {
  return Handler();
}

}  // namespace Pelorin
