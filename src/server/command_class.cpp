#include "server/command_class.h"

#include <array>

#include "server/command_words.h"

namespace Pelorin {

std::string_view CommandKindName(CommandKind kind) {
  static constexpr std::array<std::string_view, kCommandKindCount> kNames = {"string", "list",
                                                                             "hash", "other"};
  return kNames[static_cast<std::size_t>(kind)];
}

CommandClass ClassifyCommandLine(std::string_view line) {
  const FirstWordUpperCased first_word(line);
  const std::string_view word = first_word.view();
  CommandClass result;
  if (word.empty()) return result;
  switch (word.front()) {
    case 'S':
      if (word == "SET") {
        result.kind = CommandKind::kString;
      } else if (word == "SAVE") {
        result.long_running = true;
      }
      break;
    case 'G':
      if (word == "GET") result.kind = CommandKind::kString;
      break;
    case 'D':
      if (word == "DEL") result.kind = CommandKind::kString;
      break;
    case 'L':
      result.kind = CommandKind::kList;
      break;
    case 'R':
      if (word == "RPUSH" || word == "RPOP") result.kind = CommandKind::kList;
      break;
    case 'H':
      result.kind = CommandKind::kHash;
      break;
    case 'K':
      result.long_running = word == "KEYS";
      break;
    case 'A':
      result.runs_queue = word == "AUTH";
      break;
    case 'P':
      result.runs_queue = word == "PING" || word == "PIPELINE";
      break;
    case 'Q':
      result.runs_queue = word == "QUIT";
      break;
    case 'E':
      result.runs_queue = word == "EXEC";
      break;
    default:
      break;
  }
  return result;
}

bool IsLongCommand(std::string_view line) {
  // A first byte that is visible ASCII and starts neither word settles it without
  // upper-casing. White space and non-ASCII bytes take the full test.
  if (!line.empty()) {
    const auto first = static_cast<unsigned char>(line.front());
    const auto lower = static_cast<unsigned char>(first | 0x20);
    if (first > 0x20 && first < 0x80 && lower != 's' && lower != 'k') return false;
  }
  return ClassifyCommandLine(line).long_running;
}

}  // namespace Pelorin
