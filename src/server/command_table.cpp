#include "server/command_table.h"

#include <iterator>

#include "server/replies.h"
#include "server/string_commands.h"

namespace Pelorin {
namespace {

std::string HandleEchoCommand(std::string_view word) {
  if (word.empty()) return ErrorReply("wrong number of arguments for 'echo' command");
  return SimpleStringReply(word);
}

constexpr CommandRow kCommands[] = {
    {"ECHO", ArgumentForm::kFirstArgument, &HandleEchoCommand},
    {"SET", ArgumentForm::kArgumentText, &HandleSetCommand},
    {"GET", ArgumentForm::kFirstArgument, &HandleGetCommand},
    {"DEL", ArgumentForm::kFirstArgument, &HandleDelCommand},
    {"TYPE", ArgumentForm::kFirstArgument, &HandleTypeCommand},
    {"KEYS", ArgumentForm::kFirstArgumentOrStar, &HandleKeysCommand},
};

}  // namespace

const CommandRow* FindCommand(std::string_view upper_word) {
  // A few dozen short words: a scan that mostly stops at the length test beats
  // hashing.
  for (const CommandRow& row : kCommands) {
    if (row.word == upper_word) return &row;
  }
  return nullptr;
}

}  // namespace Pelorin
