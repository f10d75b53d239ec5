// The dispatch table: for each command word after the authentication gate, the
// argument form handed to its handler and the handler itself. Each command
// family of the server core adds its rows in command_table.cpp, one row per
// command. The backup system's SAVE and BGSAVE are the edge the other way: the
// server core does not depend on the backup system, so their rows are
// installed from start-up (InstallCommandRows), which knows both.
//
// Thread-safety: the core table is constant; lookups and installs are
// thread-safe.
#pragma once

#include <span>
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

// Adds `rows` after the core table, replacing rows installed earlier. The rows
// must outlive every lookup (static tables).
void InstallCommandRows(std::span<const CommandRow> rows);

// Adapts a handler that takes nothing to the table's handler type.
template <std::string (*Handler)()>
std::string IgnoringArgument(std::string_view) {
  return Handler();
}

}  // namespace Pelorin
