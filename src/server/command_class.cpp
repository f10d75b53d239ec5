#include "server/command_class.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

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

// An upper-cased word of at most kLongestClassWord bytes packed into one integer, first byte
// lowest, with its length: compared with the class words in registers, without going through
// memory byte by byte.
struct PackedWord {
  std::uint64_t bytes = 0;
  std::size_t size = 0;

  constexpr PackedWord() = default;
  constexpr explicit PackedWord(std::string_view word) : size(word.size()) {
    for (std::size_t i = 0; i < word.size() && i < kLongestClassWord; ++i) {
      bytes |= std::uint64_t{static_cast<unsigned char>(word[i])} << (8 * i);
    }
  }
  constexpr bool Is(std::string_view word) const {
    return size == word.size() && bytes == PackedWord(word).bytes;
  }
  char First() const { return static_cast<char>(bytes & 0xFF); }
};

// The class of an upper-cased first word.
CommandClass ClassOfWord(const PackedWord& word) {
  CommandClass result;
  if (word.size == 0) return result;
  switch (word.First()) {
    case 'S':
      if (word.Is("SET")) {
        result.kind = CommandKind::kString;
      } else if (word.Is("SAVE")) {
        result.long_running = true;
      }
      break;
    case 'G':
      if (word.Is("GET")) result.kind = CommandKind::kString;
      break;
    case 'D':
      if (word.Is("DEL")) result.kind = CommandKind::kString;
      break;
    case 'L':
      result.kind = CommandKind::kList;
      break;
    case 'R':
      if (word.Is("RPUSH") || word.Is("RPOP")) result.kind = CommandKind::kList;
      break;
    case 'H':
      result.kind = CommandKind::kHash;
      break;
    case 'K':
      result.long_running = word.Is("KEYS");
      break;
    case 'A':
      result.runs_queue = word.Is("AUTH");
      break;
    case 'P':
      result.runs_queue = word.Is("PING") || word.Is("PIPELINE");
      break;
    case 'Q':
      result.runs_queue = word.Is("QUIT");
      break;
    case 'E':
      result.runs_queue = word.Is("EXEC");
      break;
    default:
      break;
  }
  return result;
}

}  // namespace

CommandClass ClassifyCommandLine(std::string_view line) {
  // The usual line starts with a plain ASCII word ended by a space: that word is the first
  // word as it is, and upper-cases byte by byte. Its first kLongestClassWord bytes are read at
  // once and tested and upper-cased together; a longer word is classed by its first letter.
  constexpr std::uint64_t kEach = 0x0101010101010101;
  std::uint64_t bytes = 0;
  if (line.size() >= kLongestClassWord) {
    std::memcpy(&bytes, line.data(), kLongestClassWord);  // one load
  } else {
    for (std::size_t i = 0; i < line.size(); ++i) {
      bytes |= std::uint64_t{static_cast<unsigned char>(line[i])} << (8 * i);
    }
  }
  // A byte is visible ASCII when its high bit is clear and its low seven bits exceed 0x20 (a
  // byte past the line's end is 0, so never visible).
  const std::uint64_t visible = ((bytes & (0x7F * kEach)) + 0x5F * kEach) & ~bytes & (0x80 * kEach);
  const std::uint64_t stops = ~visible & (0x80 * kEach);
  const std::size_t size =
      stops == 0 ? kLongestClassWord : static_cast<std::size_t>(std::countr_zero(stops)) / 8;
  if (size > 0) {
    // Ended by a space or by the end of the line, the word is whole; past the longest word it
    // only has its first letter to go by. Anything else (a tab, a control or non-ASCII byte)
    // takes the full rules below.
    const bool whole = size == line.size() || line[size] == ' ';
    const bool longer = size == kLongestClassWord && !whole && IsVisibleAscii(line[size]);
    if (whole || longer) {
      PackedWord word;
      word.size = longer ? kLongestClassWord + 1 : size;
      const std::uint64_t kept =
          size == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * size)) - 1;
      bytes &= kept;
      // Every kept byte is below 0x80, so these sums carry into no other byte: the high bit of
      // each shows whether it is at least 'a', and at least '{'.
      const std::uint64_t from_a = bytes + (0x80 - 'a') * kEach;
      const std::uint64_t past_z = bytes + (0x80 - 'z' - 1) * kEach;
      const std::uint64_t lower = from_a & ~past_z & (0x80 * kEach) & kept;
      word.bytes = bytes ^ (lower >> 2);  // 0x80 >> 2 is the case bit, 0x20
      return ClassOfWord(word);
    }
  }
  const FirstWordUpperCased first_word(line);
  return ClassOfWord(PackedWord(first_word.view()));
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
