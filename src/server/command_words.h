// Command words as the connection loop, the batch executor, the dispatcher and the commands'
// option words read them: a line trimmed of white space, its first word, a word upper-cased by
// invariant rules, and a caseless compare of ASCII words. The trim and the upper-casing have a
// fast path for the usual plain-ASCII line that allocates nothing, and fall back to the full
// Unicode rules of platform/unicode_text.h for anything else, with the same result.
//
// Thread-safety: pure functions; the classes are values owned by their caller.
#pragma once

#include <string>
#include <string_view>

#include "platform/unicode_text.h"

namespace Pelorin {

// A byte that is an ASCII character other than white space and control characters: one that
// neither trimming nor upper-casing by the full rules can treat otherwise than plain ASCII.
inline bool IsVisibleAscii(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x80;
}

// `line` without its leading and trailing white space. A line that starts and ends with a
// visible ASCII character, the usual case, has nothing to trim and is returned as it is, here
// in the caller: this runs for every line, more than once.
inline std::string_view TrimLine(std::string_view line) {
  if (line.empty() || (IsVisibleAscii(line.front()) && IsVisibleAscii(line.back()))) return line;
  return platform::TrimWhiteSpace(line);
}

// Whether `text` equals `word` with ASCII letters compared without regard to case and every
// other byte exactly (absl::EqualsIgnoreCase, which the abseil build here offers only for its
// own string_view type).
bool EqualsIgnoreCase(std::string_view text, std::string_view word);

// `word` upper-cased by invariant rules. ASCII words that fit the buffer (every command word
// does) are mapped on the stack; anything else goes through the full Unicode mapping.
class UpperCaseWord {
 public:
  explicit UpperCaseWord(std::string_view word);
  UpperCaseWord(const UpperCaseWord&) = delete;
  UpperCaseWord& operator=(const UpperCaseWord&) = delete;

  std::string_view view() const { return view_; }

 private:
  char buffer_[16];
  std::string mapped_;
  std::string_view view_;
};

// The first word of `line` upper-cased: the line trimmed of white space, up to its first
// space character (U+0020; a tab does not end the word). The reference form, which
// FirstWordUpperCased must agree with.
std::string UpperCaseFirstWord(std::string_view line);

// UpperCaseFirstWord(line) without allocating in the usual case.
class FirstWordUpperCased {
 public:
  explicit FirstWordUpperCased(std::string_view line);
  FirstWordUpperCased(const FirstWordUpperCased&) = delete;
  FirstWordUpperCased& operator=(const FirstWordUpperCased&) = delete;

  std::string_view view() const { return word_.view(); }

 private:
  UpperCaseWord word_;
};

}  // namespace Pelorin
