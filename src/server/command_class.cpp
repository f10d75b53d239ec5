#include "server/command_class.h"

#include <array>

#include "server/command_words.h"

namespace Pelorin {

std::string_view CommandKindName(CommandKind kind) {
  static constexpr std::array<std::string_view, kCommandKindCount> kNames = {"string", "list",
                                                                             "hash", "other"};
  return kNames[static_cast<std::size_t>(kind)];
}

namespace {

// The longest word that has a class of its own ("PIPELINE").
constexpr std::size_t kLongestClassWord = 8;

// The class of an upper-cased first word.
CommandClass ClassOfWord(std::string_view word) {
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

}  // namespace

CommandClass ClassifyCommandLine(std::string_view line) {
  // The usual line starts with a plain ASCII word ended by a space: that word is the first
  // word as it is, and upper-cases byte by byte. Only its first kLongestClassWord + 1 bytes are
  // looked at: a longer word is classed by its first letter alone.
  if (!line.empty() && IsVisibleAscii(line.front())) {
    char upper[kLongestClassWord + 1];
    std::size_t size = 0;
    while (size < line.size() && size <= kLongestClassWord && IsVisibleAscii(line[size])) {
      const char c = line[size];
      upper[size++] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
    }
    // Ended by a space or by the end of the line, the word is whole; past the longest word it
    // only has its first letter to go by. Anything else (a tab, a control or non-ASCII byte)
    // takes the full rules below.
    if (size == line.size() || line[size] == ' ' || size > kLongestClassWord) {
      return ClassOfWord(std::string_view(upper, size));
    }
  }
  const FirstWordUpperCased first_word(line);
  return ClassOfWord(first_word.view());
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
