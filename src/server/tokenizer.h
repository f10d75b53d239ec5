// Splitting a command line into words: words are separated by space characters
// (U+0020 only, so a tab is part of a word) outside double quotes; quotes stay
// in the words; a quote left open runs to the end of the text; empty words are
// dropped.
//
// Pure functions over views of the caller's text; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace Pelorin {

// Yields the words of a text one at a time, as views into it, without
// allocating.
class WordScanner {
 public:
  explicit WordScanner(std::string_view text) : text_(text) {}

  // The next word, or an empty view when there is none (a word is never empty).
  std::string_view Next();

  // True when every separator passed so far was exactly one space, so that the
  // words passed since some word w are, joined by single spaces, the text from
  // w to the last of them.
  bool SingleSpaced() const { return single_spaced_; }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
  bool single_spaced_ = true;
  bool first_ = true;
};

// All words of `text`. The views point into `text`.
std::vector<std::string_view> SplitRespectingQuotes(std::string_view text);

}  // namespace Pelorin
