#include "server/command_words.h"

#include <absl/strings/match.h>
#include <absl/strings/string_view.h>

#include <cstddef>

#include "platform/unicode_text.h"

namespace Pelorin {
namespace {

// `text` up to its first space character.
std::string_view FirstWord(std::string_view text) {
  const std::size_t space = text.find(' ');
  return space == std::string_view::npos ? text : text.substr(0, space);
}

// The first word of `line` trimmed. A line that starts with visible ASCII has nothing to trim
// in front, and when it holds a space its first word ends there, whatever its end holds.
std::string_view FirstWordOfLine(std::string_view line) {
  if (!line.empty() && IsVisibleAscii(line.front())) {
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos) return line.substr(0, space);
  }
  return FirstWord(TrimLine(line));
}

}  // namespace

bool EqualsIgnoreCase(std::string_view text, std::string_view word) {
  return absl::EqualsIgnoreCase(absl::string_view(text.data(), text.size()),
                                absl::string_view(word.data(), word.size()));
}

UpperCaseWord::UpperCaseWord(std::string_view word) {
  if (word.size() <= sizeof(buffer_)) {
    bool ascii = true;
    for (std::size_t i = 0; i < word.size() && ascii; ++i) {
      const char c = word[i];
      ascii = static_cast<unsigned char>(c) < 0x80;
      buffer_[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
    }
    if (ascii) {
      view_ = std::string_view(buffer_, word.size());
      return;
    }
  }
  mapped_ = platform::ToUpperInvariant(word);
  view_ = mapped_;
}

std::string UpperCaseFirstWord(std::string_view line) {
  return platform::ToUpperInvariant(FirstWord(platform::TrimWhiteSpace(line)));
}

FirstWordUpperCased::FirstWordUpperCased(std::string_view line) : word_(FirstWordOfLine(line)) {}

}  // namespace Pelorin
